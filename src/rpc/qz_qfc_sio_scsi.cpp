/*
 * Carries one operation in a single SCSI READ(10) or WRITE(10): header, two data pieces and zero
 * padding go through one contiguous buffer, and the operation's parameters travel in the LBA. The
 * buffer is planned first, since the LBA needs the padding length worked out there. Data is then
 * copied in for a write, the command issued with its retries, and an answer copied out before an
 * allocated buffer is freed. A large piece that already lies in the caller's staging area stays in
 * place, and the other pieces are laid around it. Counters are kept per thread.
 */
#include "rpc/qz_qfc_sio_scsi.h"

#include <cstring>

#include "rpc/qz_qfc_sio_ops.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"

#define QZ_MTYPE_QFC 36

namespace {

// Source of the padding for writes, shared by all threads. Reads must not store into it, so both
// ways of copying out leave the padding out.
alignas(64) uint8_t g_pad_block[QFC_LUN_BLOCK_SIZE];
thread_local qfc_sio_scsi_stats_t t_stats;

struct piece_t {
    uint8_t *addr;
    uint32_t len;
};

// Order of the pieces in the transfer; plan_staging relies on it when it compares indexes to tell
// what lies before the piece in place.
enum { P_HDR, P_1, P_2, P_PAD, P_COUNT };

struct plan_t {
    piece_t p[P_COUNT];
    uint32_t n, s;
    int strategy;
    uint8_t *xfer;  // start of the transfer
    qfc_sio_sa_entry_t sa[P_COUNT];
    int sa_count;
    uint32_t payload_copied;  // bytes of pieces 1 and 2 the plan copies
};

// Compares the length with the room left instead of adding it to `a`, which could run past the
// address range. An empty piece is never inside.
bool inside(const uint8_t *a, uint32_t len, const uint8_t *sa, size_t size)
{
    return len > 0 && a >= sa && a <= sa + size && len <= static_cast<size_t>(sa + size - a);
}

// Lays the transfer out in the staging area when a piece lies in it and the
// other pieces fit around it; false otherwise.
bool plan_staging(plan_t *pl, bool read, uint8_t *sa, size_t size)
{
    int k = -1;
    for (int i = P_HDR; i <= P_2; ++i) {
        if (inside(pl->p[i].addr, pl->p[i].len, sa, size)) {
            if (k >= 0)
                return false;  // two pieces in the area: their places would overlap
            k = i;
        }
    }
    // The piece in place must make up about 90 percent of the transfer: for 65536 bytes, 655 * 90
    // = 58950. Dividing first keeps the product within 32 bits.
    if (k < 0 || pl->p[k].len < (pl->s / 100) * 90)
        return false;
    uint32_t before = 0, after = 0;
    for (int i = 0; i < P_COUNT; ++i)
        (i < k ? before : after) += i == k ? 0 : pl->p[i].len;
    uint8_t *at = pl->p[k].addr;
    if (before > static_cast<size_t>(at - sa) || after > static_cast<size_t>(sa + size - (at + pl->p[k].len)))
        return false;
    uint32_t saved = 0;
    // With a 48-byte header, 65000 bytes in place and 488 of padding, the transfer starts 48 bytes
    // ahead of the piece and is 65536 long.
    uint8_t *pos = at - before;
    pl->xfer = pos;
    pl->sa_count = 0;
    pl->payload_copied = 0;
    for (int i = 0; i < P_COUNT; ++i) {
        piece_t &pc = pl->p[i];
        if (i != k && pc.len > 0) {
            // What gets overwritten around the piece is restored on one side only: ahead of it for
            // reads, behind it for writes. The caller must not keep anything it needs on the other
            // side.
            uint32_t f;
            if (read)
                f = i < k ? (QFC_SIO_SA_SAVE | QFC_SIO_SA_COPY_OUT) : QFC_SIO_SA_COPY_OUT;
            else
                f = i < k ? QFC_SIO_SA_COPY_IN : (QFC_SIO_SA_SAVE | QFC_SIO_SA_COPY_IN);
            if (read && i == P_PAD)
                f &= ~static_cast<uint32_t>(QFC_SIO_SA_COPY_OUT);  // padding read is dropped
            if (f & QFC_SIO_SA_SAVE)
                saved += pc.len;
            if (i == P_1 || i == P_2)
                pl->payload_copied += pc.len;
            pl->sa[pl->sa_count++] = {pc.addr, pc.len, pos, nullptr, f};
        }
        pos += pc.len;
    }
    if (saved > QFC_SIO_SCSI_SAVE_BUF_SIZE)
        return false;
    pl->strategy = QFC_SIO_SCSI_BUF_STAGING;
    return true;
}

void plan(plan_t *pl, bool read, const void *hdr, uint32_t hl, const void *p1, uint32_t l1, const void *p2, uint32_t l2,
          uint8_t *sa, size_t sa_size, uint8_t *local)
{
    pl->p[P_HDR] = {static_cast<uint8_t *>(const_cast<void *>(hdr)), hl};
    pl->p[P_1] = {static_cast<uint8_t *>(const_cast<void *>(p1)), l1};
    pl->p[P_2] = {static_cast<uint8_t *>(const_cast<void *>(p2)), l2};
    pl->n = hl + l1 + l2;
    uint32_t pad = qfc_sio_qfcop_pad_len(pl->n);
    pl->p[P_PAD] = {g_pad_block, pad};
    pl->s = pl->n + pad;
    QZ_ASSERT(pl->s > 0);
    pl->sa_count = 0;
    pl->payload_copied = l1 + l2;
    if (pl->s <= QFC_SIO_SCSI_LOCAL_BUF_SIZE) {
        pl->strategy = QFC_SIO_SCSI_BUF_FLAT_LOCAL;
        pl->xfer = local;
        return;
    }
    ++t_stats.large_transfers;
    if (sa != nullptr && sa_size > 0 && plan_staging(pl, read, sa, sa_size)) {
        t_stats.large_payload_copied += pl->payload_copied;
        return;
    }
    // plan_staging may have lowered the count before it refused, so it is set again.
    pl->payload_copied = l1 + l2;
    t_stats.large_payload_copied += pl->payload_copied;
    pl->strategy = QFC_SIO_SCSI_BUF_ALLOCATED;
    pl->xfer = static_cast<uint8_t *>(qz_malloc_failhard(pl->s, QZ_MTYPE_QFC));
}

void flat_in(plan_t *pl)
{
    uint8_t *pos = pl->xfer;
    for (auto &pc : pl->p) {
        // An empty piece may have a null address, which memcpy must not be given even for zero
        // bytes.
        if (pc.len > 0)
            std::memcpy(pos, pc.addr, pc.len);
        pos += pc.len;
        t_stats.bytes_copied += pc.len;
    }
}

void flat_out(plan_t *pl)
{
    uint8_t *pos = pl->xfer;
    for (int i = P_HDR; i <= P_2; ++i) {
        if (pl->p[i].len > 0)
            std::memcpy(pl->p[i].addr, pos, pl->p[i].len);
        pos += pl->p[i].len;
        t_stats.bytes_copied += pl->p[i].len;
    }
    QZ_ASSERT(static_cast<uint32_t>(pos - pl->xfer) == pl->n);
}

void finish(plan_t *pl)
{
    t_stats.last_strategy = static_cast<uint32_t>(pl->strategy);
    if (pl->strategy == QFC_SIO_SCSI_BUF_ALLOCATED)
        qz_free(pl->xfer);
}

const char *opname(uint8_t op) { return qfc_sio_qfcop_name(op); }

// Same command, same buffer: after a device reset up to three more times, after
// a transient error once more.
template <class Issue>
void with_retries(Issue issue, const char *srvname, const char *devname, uint8_t opcode,
                  qfc_sio_scsireq_result_t *res)
{
    // The two limits count separately, so a command is issued at most 1 + 3 + 1 = 5 times. An I/O
    // error or host status is tried again only when `word1` is not 0.
    int resets = 0, transient = 0;
    for (;;) {
        issue(res);
        ++t_stats.commands;
        const bool reset = res->kind == QFC_SIO_SCSIREQ_DEV_RESET && resets < 3;
        const bool trans = (res->kind == QFC_SIO_SCSIREQ_IO_ERROR || res->kind == QFC_SIO_SCSIREQ_HOST_STATUS) &&
                           res->word1 != 0 && transient < 1;
        if (!reset && !trans)
            return;
        qz_err_t *e = qfc_sio_create_scsireq_result_err(res, srvname, devname, opname(opcode));
        qz_log(QFC_SIO_LOG_MODULE, reset ? 6 : 4, nullptr, "%s -- RETRY", qz_errstr(e));
        (reset ? resets : transient)++;
    }
}

}  // namespace

void qfc_sio_pad_block_init(void) { std::memset(g_pad_block, 0, sizeof g_pad_block); }

qfc_sio_scsi_stats_t *qfc_sio_scsi_thread_stats(void) { return &t_stats; }

// Each field is masked, so a large value loses its upper bits instead of spilling into its
// neighbour. Circuit 5, sequence 7, tag 0x1A, padding 488 and class 2 give 0x140000 | 0x30000 |
// 0xA000 | 0xF40 | 2 = 0x17AF42.
uint32_t qfc_sio_qfcop_lba(uint32_t vcid, uint64_t op_seq, uint32_t vc_tag, uint32_t pad, uint32_t wait_class)
{
    return ((vcid & 0x3FFFu) << 18) | ((static_cast<uint32_t>(op_seq) & 3u) << 16) | ((vc_tag & 0xFu) << 12) |
           ((pad & 0x1FFu) << 3) | (wait_class & 7u);
}

// For n = 65048, (65048 + 511) & ~511 is 65536, which leaves 488; a multiple of 512 gives 0.
uint32_t qfc_sio_qfcop_pad_len(uint32_t n) { return ((n + 511u) & ~511u) - n; }

uint32_t qfc_sio_get_wait_class(uint32_t wait)
{
    if (wait == 0)
        return 0;
    if (wait <= 10)
        return 1;
    if (wait <= 20)
        return 2;
    return 3;
}

// Phase 1 runs before the command, any other value after it. The same entries and `save` must go
// through both, as phase 1 notes in each entry where its saved bytes went.
void qfc_sio_scsi_sa_copy(qfc_sio_sa_entry_t *e, int count, int phase, uint8_t *save, size_t save_size)
{
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        if (phase == 1) {
            // Saving has to come before copying in, which overwrites the same bytes. Saved blocks
            // are packed one after another.
            if (e[i].flags & QFC_SIO_SA_SAVE) {
                QZ_ASSERT(used + e[i].len <= save_size);
                e[i].save_buf_addr = save + used;
                std::memcpy(e[i].save_buf_addr, e[i].staging_buf_addr, e[i].len);
                used += e[i].len;
            }
            if (e[i].flags & QFC_SIO_SA_COPY_IN) {
                std::memcpy(e[i].staging_buf_addr, e[i].payload_data_addr, e[i].len);
                t_stats.bytes_copied += e[i].len;
            }
        } else {
            // The answer has to leave the staging area before the old bytes are put back over it.
            if (e[i].flags & QFC_SIO_SA_COPY_OUT) {
                std::memcpy(e[i].payload_data_addr, e[i].staging_buf_addr, e[i].len);
                t_stats.bytes_copied += e[i].len;
            }
            if (e[i].flags & QFC_SIO_SA_SAVE)
                std::memcpy(e[i].staging_buf_addr, e[i].save_buf_addr, e[i].len);
        }
    }
}

namespace {

// One operation in a READ(10) (read) or a WRITE(10): its pieces planned
// into one transfer, the save areas of a staged one kept aside around it.
void do_qfcop10(bool read, qfc_sio_gsdev_openinfo_t *od, const char *srvname, const char *devname, uint8_t opcode,
                uint32_t vcid, uint32_t vc_tag, uint32_t op_seq_lo, uint32_t wait_class, const void *hdr,
                uint32_t hdr_len, const void *p1, uint32_t l1, const void *p2, uint32_t l2, uint8_t *staging,
                size_t staging_size, unsigned timeout_s, qfc_sio_scsireq_result_t *res)
{
    alignas(64) uint8_t local[QFC_SIO_SCSI_LOCAL_BUF_SIZE];
    alignas(64) uint8_t save[QFC_SIO_SCSI_SAVE_BUF_SIZE];
    plan_t pl;
    plan(&pl, read, hdr, hdr_len, p1, l1, p2, l2, staging, staging_size, local);
    const uint32_t lba = qfc_sio_qfcop_lba(vcid, op_seq_lo, vc_tag, pl.p[P_PAD].len, wait_class);
    if (pl.strategy == QFC_SIO_SCSI_BUF_STAGING)
        qfc_sio_scsi_sa_copy(pl.sa, pl.sa_count, 1, save, sizeof save);
    else if (!read)
        flat_in(&pl);
    // All attempts use the buffer as prepared, so restoring the staging area waits until the last
    // one is over.
    with_retries(
        [&](qfc_sio_scsireq_result_t *r) {
            if (read)
                qfc_sio_plat_do_read10(od, lba, pl.xfer, pl.s, timeout_s, r);
            else
                qfc_sio_plat_do_write10(od, lba, pl.xfer, pl.s, timeout_s, r);
        },
        srvname, devname, opcode, res);
    if (pl.strategy == QFC_SIO_SCSI_BUF_STAGING)
        qfc_sio_scsi_sa_copy(pl.sa, pl.sa_count, 2, save, sizeof save);
    else if (read)
        flat_out(&pl);
    finish(&pl);
}

}  // namespace

// `op_seq_hi` goes unused because the LBA has room for just the two lowest sequence bits.
void qfc_sio_scsi_do_qfcop_read10(qfc_sio_gsdev_openinfo_t *od, const char *srvname, const char *devname,
                                  uint8_t opcode, uint32_t vcid, uint32_t vc_tag, uint32_t op_seq_lo,
                                  uint32_t op_seq_hi, uint32_t wait_class, void *hdr, uint32_t hdr_len, void *p1,
                                  uint32_t l1, void *p2, uint32_t l2, uint8_t *staging, size_t staging_size,
                                  unsigned timeout_s, qfc_sio_scsireq_result_t *res)
{
    (void)op_seq_hi;
    do_qfcop10(true, od, srvname, devname, opcode, vcid, vc_tag, op_seq_lo, wait_class, hdr, hdr_len, p1, l1, p2, l2,
               staging, staging_size, timeout_s, res);
}

void qfc_sio_scsi_do_qfcop_write10(qfc_sio_gsdev_openinfo_t *od, const char *srvname, const char *devname,
                                   uint8_t opcode, uint32_t vcid, uint32_t vc_tag, uint32_t op_seq_lo,
                                   uint32_t op_seq_hi, uint32_t wait_class, const void *hdr, uint32_t hdr_len,
                                   const void *p1, uint32_t l1, const void *p2, uint32_t l2, uint8_t *staging,
                                   size_t staging_size, unsigned timeout_s, qfc_sio_scsireq_result_t *res)
{
    (void)op_seq_hi;
    do_qfcop10(false, od, srvname, devname, opcode, vcid, vc_tag, op_seq_lo, wait_class, hdr, hdr_len, p1, l1, p2,
               l2, staging, staging_size, timeout_s, res);
}
