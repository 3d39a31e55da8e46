// Device layer of the Fibre-Channel transport over the platform's SCSI
// pass-through: opening, the three commands, and what their outcomes mean.
#include "rpc/qz_qfc_sio_dev.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "rpc/qz_qfc_sio_ops.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"
#include "runtime/qz_time.h"

#define QZ_MTYPE_QFC 36

// Dividing nanoseconds by 1,000,000 drops the fraction: 1,999,999 ns reads as 1 ms.
uint64_t qfc_sio_now_ms(void) { return qz_time_now_ns() / 1000000u; }

bool qfc_sio_plat_init(char *host, size_t host_size, char *pid, size_t pid_size)
{
    if (host == nullptr || host_size == 0 || pid == nullptr || pid_size == 0)
        return false;
    if (gethostname(host, host_size) != 0)
        return false;
    // POSIX leaves it open whether a host name cut to fit the buffer is terminated, so the last
    // byte is forced to NUL; a name that filled the buffer loses its tail.
    host[host_size - 1] = '\0';
    std::snprintf(pid, pid_size, "%d", static_cast<int>(getpid()));
    return true;
}

bool qfc_sio_plat_gsdev_name_valid(const char *name) { return plat_scsi_name_valid(name); }

// On success the caller owns the returned record and gives it back through
// qfc_sio_plat_gsdev_close(). On failure *out stays null, so there is nothing to close.
qz_err_t *qfc_sio_plat_gsdev_open(const char *name, qfc_sio_gsdev_openinfo_t **out)
{
    *out = nullptr;
    if (!qfc_sio_plat_gsdev_name_valid(name))
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "QFC_SIO: Invalid SCSI generic device name %s", name ? name : "");
    const plat_scsi_ops_t *ops = plat_scsi_get_ops();
    int h = ops->open(ops->ctx, name);
    // The platform's open returns a handle, or a negated error number that is turned positive
    // again for the message.
    if (h < 0)
        return qz_err_fmt(QZ_ERR_SYSTEM, "QFC_SIO: open device(%s) failed, error %d", name, -h);
    auto *od = static_cast<qfc_sio_gsdev_openinfo_t *>(qz_malloc_failhard(sizeof(qfc_sio_gsdev_openinfo_t), QZ_MTYPE_QFC));
    std::memset(od, 0, sizeof *od);
    od->magic = QFC_SIO_GSDEV_OPENINFO_MAGIC;
    // The record holds 32 bytes with the terminator, so a name of 31 characters is the longest
    // that fits. A cut name would denote another device in later messages.
    QZ_ASSERT(std::strlen(name) < QFC_SIO_GSDEV_NAME_LEN);
    qz_safe_strncpy(od->devname, name, sizeof od->devname);
    od->handle = h;
    *out = od;
    return nullptr;
}

void qfc_sio_plat_gsdev_close(qfc_sio_gsdev_openinfo_t *od)
{
    if (od == nullptr)
        return;
    QZ_ASSERT(od->magic == QFC_SIO_GSDEV_OPENINFO_MAGIC);
    const plat_scsi_ops_t *ops = plat_scsi_get_ops();
    // The handle must be closed before the record is overwritten, as the fill below destroys it
    // along with the magic.
    ops->close(ops->ctx, od->handle);
    std::memset(od, 0xFF, sizeof *od);
    qz_free(od);
}

// Sorts an outcome by the outermost layer that reports trouble: system call, then host adapter,
// then driver, then the device's SCSI status, and last its sense data. The order matters because
// an inner layer's fields say nothing useful when an outer one failed. The first match decides the
// kind.
void qfc_sio_plat_scsireq_result(const plat_scsi_io_t *io, bool rw, qfc_sio_scsireq_result_t *res)
{
    // Fields that a branch below leaves alone read as zero, which for word1 of an I/O or host
    // status error means not retryable.
    std::memset(res, 0, sizeof *res);
    if (io->sys_errno != 0) {
        res->kind = QFC_SIO_SCSIREQ_IO_ERROR;
        res->word1 = io->sys_errno == EINTR || io->sys_errno == EAGAIN;
        res->word2 = static_cast<uint32_t>(io->sys_errno);
        return;
    }
    if (io->host_status != 0) {
        unsigned h = io->host_status;
        res->kind = QFC_SIO_SCSIREQ_HOST_STATUS;
        // Bus busy, time-out, and the transport's own transient states.
        res->word1 = h == 0x02 || h == 0x03 || (h >= 0x0B && h <= 0x0E);
        res->word2 = h;
        return;
    }
    // A driver status shares the host status kind but leaves word1 at 0, so it is reported as not
    // retryable. Value 0x08 falls through, since the SCSI status and sense below describe that
    // outcome better.
    if (io->driver_status != 0 && io->driver_status != 0x08) {  // 0x08: sense follows
        res->kind = QFC_SIO_SCSIREQ_HOST_STATUS;
        res->word2 = io->driver_status;
        return;
    }
    // A residue that is negative or larger than the request counts as none. With len 1024, a
    // residue of 512 is kept and one of 2048 becomes 0.
    unsigned resid = io->resid > 0 && static_cast<unsigned>(io->resid) <= io->len ? static_cast<unsigned>(io->resid) : 0;
    if (io->scsi_status == 0) {
        // Good status with bytes left over is still not OK: it becomes a SCSI status result with
        // b4[0] at 0, which is how the INQUIRY function recognizes a short answer.
        if (resid > 0) {
            res->kind = QFC_SIO_SCSIREQ_SCSI_STATUS;
            res->word2 = resid;
        } else {
            res->kind = QFC_SIO_SCSIREQ_OK;
        }
        return;
    }
    if (io->scsi_status != 0x02) {
        res->kind = QFC_SIO_SCSIREQ_SCSI_STATUS;
        // The shift drops the unused low bit, so busy (0x08) is stored as 4. b4 overlays word1, so
        // word1 must not be read as a retry flag for this kind.
        res->b4[0] = static_cast<uint8_t>((io->scsi_status & 0xFF) >> 1);
        res->word2 = resid;
        return;
    }
    // Fixed-format sense, read only within the bytes written.
    const unsigned n = io->sense_len <= PLAT_SCSI_SENSE_MAX ? io->sense_len : PLAT_SCSI_SENSE_MAX;
    // Bytes past the sense actually delivered read as 0, so a truncated answer cannot match the
    // vendor codes or the reset code below by way of stale data.
    auto sb = [&](unsigned i) -> uint8_t { return i < n ? io->sense[i] : 0; };
    // The top bit of byte 0 only tells whether the information field is valid, so it is masked
    // off: 0xF0 and 0x70 both give code 0x70.
    const uint8_t code = sb(0) & 0x7F, key = sb(2) & 0x0F, asc = sb(12), ascq = sb(13);
    // The information field is big-endian in bytes 3 to 6 and needs 7 bytes of sense; 00 00 04 00
    // gives 1024. For a partial write this is the number of bytes accepted.
    const uint32_t info = n >= 7 ? (uint32_t{sb(3)} << 24) | (uint32_t{sb(4)} << 16) | (uint32_t{sb(5)} << 8) | sb(6) : 0;
    // Sense key 9 is vendor specific, so these codes carry the appliance's meaning only on its
    // data commands. An INQUIRY that returns them ends up as a plain check condition.
    if (rw && code == 0x70 && key == 0x09 && asc >= 0x80 && asc <= 0x85) {
        if (asc == 0x82) {
            res->kind = QFC_SIO_SCSIREQ_PARTIAL_WRITE;
            res->word2 = info;
        } else if (asc == 0x83) {
            res->kind = QFC_SIO_SCSIREQ_NO_DATA;
        } else {
            res->kind = QFC_SIO_SCSIREQ_QFC_CHKCOND;
            res->b4[0] = asc;
            res->b4[1] = ascq;
            res->word2 = info;
        }
        return;
    }
    if (rw && code == 0x70 && key == 0x0B) {
        res->kind = QFC_SIO_SCSIREQ_ABORTED;
        return;
    }
    // Unit attention with ASC 0x29 reports a reset or power-on. It is tested for INQUIRY too,
    // because validation retries on this kind.
    if (code == 0x70 && key == 0x06 && asc == 0x29) {
        res->kind = QFC_SIO_SCSIREQ_DEV_RESET;
        return;
    }
    res->kind = QFC_SIO_SCSIREQ_CHKCOND;
    // The residue goes to word1 because b8 overlays word2; storing it there would be overwritten
    // by the sense bytes that follow.
    res->word1 = resid;
    res->b8[0] = code;
    res->b8[1] = key;
    res->b8[2] = asc;
    res->b8[3] = ascq;
}

namespace {

// Common path of the three commands: builds the platform request, executes it synchronously from
// the caller's view and classifies the outcome into *res. Errors are reported there and not by a
// return value.
void run(qfc_sio_gsdev_openinfo_t *od, const uint8_t *cdb, unsigned cdb_len, int dir, void *buf, unsigned len,
         unsigned timeout_s, bool rw, qfc_sio_scsireq_result_t *res, unsigned *valid)
{
    QZ_ASSERT(od != nullptr && od->magic == QFC_SIO_GSDEV_OPENINFO_MAGIC);
    plat_scsi_io_t io{};
    io.cdb = cdb;
    io.cdb_len = cdb_len;
    io.dir = dir;
    io.buf = buf;
    io.len = len;
    io.timeout_ms = timeout_s * 1000u;
    const plat_scsi_ops_t *ops = plat_scsi_get_ops();
    ops->execute(ops->ctx, od->handle, &io);
    qfc_sio_plat_scsireq_result(&io, rw, res);
    if (valid != nullptr) {
        // Bytes transferred are the length less the residue: 36 requested with 4 left over gives
        // 32. A failed system call, or a residue of the whole length or more, gives 0.
        unsigned r = io.sys_errno == 0 && io.resid > 0 ? static_cast<unsigned>(io.resid) : 0;
        *valid = io.sys_errno != 0 ? 0 : (r < len ? len - r : 0);
    }
}

void rw10_cdb(uint8_t *cdb, uint8_t opcode, uint32_t lba, unsigned len)
{
    // The block count field has 16 bits, and a count of 0 would transfer nothing, so both ends are
    // checked before the division is stored.
    QZ_ASSERT(len != 0 && len % QFC_LUN_BLOCK_SIZE == 0 && len / QFC_LUN_BLOCK_SIZE <= 0xFFFF);
    std::memset(cdb, 0, 10);
    cdb[0] = opcode;
    qfc_put32(cdb + 2, lba);
    // The count is in blocks, not bytes: 1024 bytes at 512 a block are stored as 2.
    qfc_put16(cdb + 7, len / QFC_LUN_BLOCK_SIZE);
}

}  // namespace

void qfc_sio_plat_do_std_inquiry(qfc_sio_gsdev_openinfo_t *od, uint8_t *buf36, unsigned timeout_s,
                                 qfc_sio_scsireq_result_t *res, unsigned *valid)
{
    const uint8_t cdb[6] = {0x12, 0, 0, 0, QFC_SIO_INQUIRY_LEN, 0};
    // Cleared first so that bytes a short answer does not fill hold zero instead of stack
    // contents; the caller still needs *valid to know how far the data reaches.
    std::memset(buf36, 0, QFC_SIO_INQUIRY_LEN);
    run(od, cdb, sizeof cdb, PLAT_SCSI_DIR_IN, buf36, QFC_SIO_INQUIRY_LEN, timeout_s, false, res, valid);
    // A short answer is not a failure here: the caller reads only what came.
    if (res->kind == QFC_SIO_SCSIREQ_SCSI_STATUS && res->b4[0] == 0)
        res->kind = QFC_SIO_SCSIREQ_OK, res->word1 = res->word2 = 0;
}

void qfc_sio_plat_do_read10(qfc_sio_gsdev_openinfo_t *od, uint32_t lba, void *buf, unsigned len,
                            unsigned timeout_s, qfc_sio_scsireq_result_t *res)
{
    uint8_t cdb[10];
    rw10_cdb(cdb, 0x28, lba, len);
    run(od, cdb, sizeof cdb, PLAT_SCSI_DIR_IN, buf, len, timeout_s, true, res, nullptr);
}

void qfc_sio_plat_do_write10(qfc_sio_gsdev_openinfo_t *od, uint32_t lba, const void *buf, unsigned len,
                             unsigned timeout_s, qfc_sio_scsireq_result_t *res)
{
    uint8_t cdb[10];
    rw10_cdb(cdb, 0x2A, lba, len);
    // The platform request has one non-const buffer pointer for both directions, hence the cast.
    run(od, cdb, sizeof cdb, PLAT_SCSI_DIR_OUT, const_cast<void *>(buf), len, timeout_s, true, res, nullptr);
}

// Leaves the device open on success and failure alike; closing it stays with the caller. The three
// outputs may be used only when null is returned.
qz_err_t *qfc_sio_openhandle_validate(const char *devname, qfc_sio_gsdev_openinfo_t *od,
                                      char server_id[QFC_SRV_ID_LEN], char server_name[QFC_SRV_NAME_LEN],
                                      uint8_t path_id[QFC_PATH_ID_LEN])
{
    uint8_t inq[QFC_SIO_INQUIRY_LEN];
    qfc_sio_scsireq_result_t res;
    unsigned valid = 0;
    for (int attempt = 0;; ++attempt) {
        qfc_sio_plat_do_std_inquiry(od, inq, QFC_SIO_TMO_INQUIRY, &res, &valid);
        // A device reports a pending reset once on the next command, so INQUIRY is sent up to
        // three times; a third reset result is returned as an error.
        if (res.kind == QFC_SIO_SCSIREQ_DEV_RESET && attempt < 2)
            continue;
        if (res.kind != QFC_SIO_SCSIREQ_OK)
            return qfc_sio_create_scsireq_result_err(&res, nullptr, devname, "STD_INQUIRY");
        break;
    }
    // Only the appliance's own processor devices take READ(10)/WRITE(10)s at
    // computed LBAs: anything else may be an ordinary disk.
    const bool ours = valid >= 32 && (inq[0] & 0x1F) == 3 && (inq[0] >> 5) == 0 &&
                      std::memcmp(inq + 8, "PENTAR  ", 8) == 0 && std::memcmp(inq + 16, "Orvalta QFC     ", 16) == 0;
    if (!ours)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "QFC_SIO: %s not a QZ QFC device", devname);
    if (!qfc_sio_get_srv_info_op(od, devname, &res, server_id, server_name, path_id)) {
        if (res.kind != QFC_SIO_SCSIREQ_OK)
            return qfc_sio_create_scsireq_result_err(&res, nullptr, devname, "GET_SRV_INFO");
        // Carried out, but its answer was refused.
        return qz_err_fmt(QZ_ERR_IO, "QFC(srv=n/a, %s, GET_SRV_INFO), answer refused", devname);
    }
    return nullptr;
}
