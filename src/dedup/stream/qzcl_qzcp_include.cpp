// Include (synthetic write) through the stream, the flush before it with
// the raw tail write, the file checksum and the deduplicating-path test.
#include <unistd.h>

#include <cstring>

#include "dedup/stream/qzcl_qzcp_priv.h"
#include "dedup/stream/qzcl_qzcp_remote.h"

namespace {

// Null when the core operations are absent, the file is null, or the file's context slot is empty.
// Callers that get null report a closed stream.
qzcl_qzcp_ctx_t *ctx_of(struct qzcl_file *file)
{
    const qzcl_qzcp_core_ops_t *ops = qzcp_ops();
    if (ops == nullptr || file == nullptr)
        return nullptr;
    return static_cast<qzcl_qzcp_ctx_t *>(*ops->file_fields(file)->qzcp_ctx);
}

// Runs the send loop forced until everything written was sent and
// answered (all: nothing pending either).
qz_err_t *drain(qzcl_qzcp_ctx_t *c, bool all, const char *what)
{
    qzcp_drain_t d;
    qzcp_drain_start(c, &d);
    bool first = true;
    // With all false, unanswered references do not hold the loop. If send_offset and write_offset
    // are both 100 and 3 references are pending, a call with all false returns at once, while one
    // with all true keeps looping until the 3 are answered.
    while (c->send_offset < c->write_offset || (all && c->num_refs_pending_at_server != 0)) {
        // The pause falls between passes, so a stream that drains in one pass never waits.
        if (!first)
            qzcl_qzcp_pause(c);
        first = false;
        if (qz_err_t *e = qzcl_qzcp_send_file_loop(c, 1))
            return e;
        if (qz_err_t *e = qzcp_drain_check(c, &d, qzcp_progress_mark(c), what))
            return e;
    }
    return nullptr;
}

} // namespace

qz_err_t *qzcl_qzcp_write(qzcl_qzcp_ctx_t *c, qz_uint64_t offset, qz_uint64_t length, const qz_uint8_t *data)
{
    // Must come before the cast to u_int below, which would cut a larger length short.
    if (length > QZ_XDR_DATA_MAX)
        return qz_err_fmt(QZ_ERR_OVERFLOW, "qzcp raw write of %llu bytes", static_cast<unsigned long long>(length));
    QZCP_WRITE3args a;
    QZP_CLOSE_FILE3res r;
    std::memset(&a, 0, sizeof(a));
    std::memset(&r, 0, sizeof(r));
    qzcp_fh3(c, &a.file);
    a.offset = offset;
    a.length = length;
    a.data.data_len = static_cast<u_int>(length);
    a.data.data_val = reinterpret_cast<char *>(const_cast<qz_uint8_t *>(data));
    a.idx = c->ctx_idx;
    // Counted before the call, so a write that fails is in these figures too.
    c->stats.n_bytes += length;
    c->stats.n_write_calls++;
    // Starts as a failure, so a call that leaves it untouched cannot read as RPC success.
    enum clnt_stat st = RPC_FAILED;
    // The engine turns a failover into success: the count shows it.
    const qz_uint32_t before = qzcp_failover_cnt(c);
    qzcp_sw_start(c, QZSW_WRITE);
    qz_err_t *err =
        qzcl_do_nfs_proc(&c->conn, qzcl_nfs_stub(nfsproc3_qzcp_write_3), &a, &st, &r, 0, "QZCP_WRITE", 92);
    qzcp_sw_stop(c, QZSW_WRITE);
    if (err != nullptr)
        return err;
    // 5549 is the code the callers test for to tell a failover from other errors. It is checked
    // ahead of st and r.status, which may look successful after a failover.
    if (qzcp_failed_over(c, before))
        return qz_err_fmt(5549, "HA failover during QZCP_WRITE");
    if (st != RPC_SUCCESS) {
        qzcp_log(c, 0, QZ_LOG_WARNING, "%s: Error on QZCP_WRITE %d: %s", __func__, static_cast<int>(st),
                 clnt_sperrno(st));
        return qzcp_rpc_err(st);
    }
    if (r.status != 0)
        return qzcp_status_err(static_cast<qz_uint32_t>(r.status), "server error %d: failed to write",
                               static_cast<int>(r.status));
    return nullptr;
}

// Leaves nothing unsent or unanswered. A tail too short to be a segment goes out as one raw write;
// everything else goes through the forced send loop, followed by a wait for the asynchronous
// sends.
qz_err_t *qzcl_qzcp_flush_refs(qzcl_qzcp_ctx_t *c)
{
    const qz_uint64_t pending = c->write_offset - c->anchor_offset;
    // The raw write needs the whole unsent tail in a single page, starting at its first byte, with
    // no reference queued in either ring. With offsets anchored and sent at 8192, write_offset at
    // 8692 and seg_min_size at 1024, the 500 bytes qualify; with a tail of 1024 or more, or a
    // second page, the loop is used.
    if (qzcl_nfs_of(c->conn)->qzr_max_version > 12 && c->anchor_pp.page != nullptr && c->anchor_pp.offset == 0 &&
        c->send_offset == c->anchor_offset && pending > 0 && pending < c->seg_min_size && c->page_list.count == 1 &&
        c->refs_anchored_rb->count == 0 && c->refs_to_send_rb->count == 0) {
        qz_page_t *pg = c->anchor_pp.page;
        if (qz_err_t *e = qzcl_qzcp_write(c, c->anchor_offset, pending, pg->data))
            return e;
        // This path bypasses qzcl_qzcp_send_refs, which otherwise adds the checksums, so the tail
        // is folded in here. It has to happen before the page is freed.
        qz_uint32_t sum = 0;
        qz_pointer_t p = c->anchor_pp;
        if (qz_err_t *e = seg_chksum_pages_t0(&p, static_cast<qz_uint32_t>(pending), c->chksum_flags, &sum))
            return e;
        seg_chksum_combine_t0(&c->chk.chksum_ctx, sum, pending);
        // Reloaded so that the free starts at the same byte as the checksum did, whatever the
        // previous call left in p.
        p = c->anchor_pp;
        if (qz_err_t *e = qzcl_qzcp_free_pages(&p, static_cast<qz_uint32_t>(pending), 1))
            return e;
        // The three page positions are cleared next, so a page still listed here would no longer
        // be reachable through them.
        if (!dl_is_empty(&c->page_list))
            return qz_err_fmt(QZ_ERR_ILLEGAL, "page list is not empty(%u) after free", c->page_list.count);
        c->prev_anchor_offset = c->anchor_offset = c->send_offset = c->write_offset;
        std::memset(&c->anchor_pp, 0, sizeof(c->anchor_pp));
        std::memset(&c->prev_anchor_pp, 0, sizeof(c->prev_anchor_pp));
        std::memset(&c->write_pp, 0, sizeof(c->write_pp));
        return nullptr;
    }
    if (qz_err_t *e = drain(c, true, "flush"))
        return e;
    // Taken before the wait so that a failover during it is noticed. That result takes precedence
    // over the error of the wait itself.
    const qz_uint32_t before = qzcp_failover_cnt(c);
    qz_err_t *we = qzcp_wait_all(c->file);
    if (qzcp_failed_over(c, before))
        return qz_err_fmt(5549, "ha_failover_cnt was incremented, HA failover occurred");
    if (qz_err_t *e = qzcp_settle(c, we))
        return e;
    qzcp_release_acked(c);
    return nullptr;
}

// Needs offset to equal the stream's write offset. It flushes, asks the server for the include,
// then moves the stream past the range as if those bytes had been written, joining their checksum
// to the running one. *length stays 0 on errors, except for the failover case below.
qz_err_t *qzcl_qzcp_include(struct qzcl_conn *conn, struct qzcl_file *src, struct qzcl_file *dst, qz_uint64_t offset,
                            qz_uint32_t flags, qz_uint32_t n, qzp_extent *extents, qz_uint32_t checksum,
                            qz_uint32_t chksum_algo, qz_uint64_t *length, qz_uint64_t *word1, qz_uint64_t *word2)
{
    const qzcl_qzcp_core_ops_t *ops = qzcp_ops();
    if (ops == nullptr)
        return qzcp_no_core("qzcl_qzcp_include");
    qzcl_qzcp_ctx_t *c = ctx_of(dst);
    if (c == nullptr)
        return qz_err_fmt(QZ_ERR_OVERFLOW, "qzcp connection to %s closed", qzcp_host(conn));
    if (length == nullptr || (n != 0 && extents == nullptr) || src == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "qzcl_qzcp_include: missing arguments");
    const qzcl_qzcp_file_fields_t *ff = c->ff;
    *length = 0;
    if (offset != c->write_offset) {
        qzcp_log(c, 1, QZ_LOG_WARNING,
                 "%s(): shut down qzcp context; Non-sequential include offset=%llu pid=%d write offset in dst qzcp "
                 "ctx=%llu",
                 __func__, static_cast<unsigned long long>(offset), static_cast<int>(getpid()),
                 static_cast<unsigned long long>(c->write_offset));
        return qzcp_refuse_nonseq(c, "Non-sequential includes are not supported");
    }
    // Has to precede the include: on success all the stream offsets jump past the included range,
    // so data still unsent at that point would be skipped.
    if (qz_err_t *e = qzcl_qzcp_flush_refs(c))
        return e;
    const qz_uint32_t before = qzcp_failover_cnt(c);
    qzcp_sw_start(c, QZSW_INCLUDE);
    qz_uint64_t got = 0;
    qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_nfs_include, &c->conn, ff->fh, ops->file_fields(src)->fh, offset,
                                     flags | 0x2u, &c->ctx_idx, n, extents, nullptr, &got, word1, word2,
                                     ff->include_seq);
    qzcp_sw_stop(c, QZSW_INCLUDE);
    // Replaces whatever the call returned, success included, so a range is not counted as included
    // when a failover came in between.
    if (qzcp_failed_over(c, before)) {
        qzcp_log(c, 1, QZ_LOG_INFO, "%s() ha_failover_cnt incremented. Must be in HA recovery.", __func__);
        err = qz_err_fmt(5549, "failover");
    }
    if (err != nullptr) {
        // The error is still returned, but with ha_state at 0 the caller also learns the full size
        // requested: extents of 4096 and 8192 bytes give 12288.
        if (qz_errno(err) == 5549 && *ff->ha_state == 0) {
            qz_uint64_t sum = 0;
            for (qz_uint32_t i = 0; i < n; ++i)
                sum += extents[i].length;
            *length = sum;
        }
        return err;
    }
    const qz_uint64_t len = got;
    const qz_uint32_t mine = (c->chksum_flags & SEG_REF_CHKSUM_CRC32C) != 0 ? QZ_CKSUM_CRC32C : QZ_CKSUM_XOR32;
    // Checksums can be combined only when both use the same algorithm. Otherwise the running value
    // no longer describes the file, so verification is switched off for the rest of the stream,
    // and the message is logged just the first time.
    if (chksum_algo == mine) {
        seg_chksum_combine_t0(&c->chk.chksum_ctx, checksum, len);
    } else if (!c->chk.chksum_disabled) {
        qzcp_log(c, 0, QZ_LOG_INFO, "%s: invalid or no checksum specified at offset %llu, disabling checksum verification",
                 __func__, static_cast<unsigned long long>(offset));
        c->chk.chksum_disabled = 1;
    }
    // Nothing is left between the offsets: an include of 500 bytes at 1000 sets all four to 1500,
    // where the next write or include must start.
    c->write_offset = c->anchor_offset = c->send_offset = c->prev_anchor_offset = offset + len;
    c->stats.n_include_bytes += len;
    c->stats.n_bytes += len;
    c->stats.n_identical_bytes += len;
    *length = len;
    return nullptr;
}

qz_err_t *qzcl_qzcp_checksum_file(struct qzcl_file *file, qz_uint32_t *checksum, qz_uint32_t *flags,
                                  qz_uint32_t *offset)
{
    const qzcl_qzcp_core_ops_t *ops = qzcp_ops();
    qzcl_qzcp_ctx_t *c = ctx_of(file);
    if (c == nullptr)
        return qz_err_fmt(QZ_ERR_NOTIMPL, "qzcp connection closed");
    for (int round = 0;; ++round) {
        // Answers need not be awaited, because a reference's checksum is added when it is sent,
        // not when it is answered.
        qz_err_t *err = drain(c, false, "checksum");
        if (err == nullptr) {
            seg_chksum_final_t0(&c->chk.chksum_ctx, checksum);
            *flags = c->chksum_flags;
            *offset = static_cast<qz_uint32_t>(c->send_offset);
            return nullptr;
        }
        // One retry at most, and only for a failover with ha_state at 0. A second failover, or any
        // other error, goes to the caller.
        if (qz_errno(err) != 5549 || *c->ff->ha_state != 0 || round > 0)
            return err;
        // The context survived the recovery, so the drain is simply run again on it.
        if (ctx_of(file) == c)
            continue;
        // The HA recovery closed the stream: a new one tells the appliance's
        // checksum of the file so far.
        const qzcl_qzcp_file_fields_t *ff = ops->file_fields(file);
        struct qzcl_conn *conn = c->conn;
        err = qzcl_qzcp_open(&conn, ff->fh, file, *ff->open_flags);
        if (err == nullptr && (c = ctx_of(file)) != nullptr) {
            seg_chksum_final_t0(&c->chk.chksum_ctx, checksum);
            *flags = c->chksum_flags;
            *offset = static_cast<qz_uint32_t>(c->send_offset);
        }
        qzcp_logc(conn, 1, QZ_LOG_DEBUG, "%s: detected that an HA failover recovery occurred", __func__);
        return err;
    }
}

// Returns 0 just for a non-KRN file with reentry_flag set, fewer than 4 re-entries, and a nonzero
// offset at or past recorded_size. With a recorded size of 4096, offset 4096 gives 0, while 4095
// or 0 gives 1. Missing operations or a null file also give 1.
qz_uint32_t is_true_overwrite(struct qzcl_file *file, qz_uint64_t offset)
{
    const qzcl_qzcp_core_ops_t *ops = qzcp_ops();
    if (ops == nullptr || file == nullptr)
        return 1;
    const qzcl_qzcp_file_fields_t *ff = ops->file_fields(file);
    if ((*ff->open_flags & QZCL_OF_KRN) == 0 && *ff->reentry_flag && *ff->reentry_count < 4 && offset > 0 &&
        offset >= *ff->recorded_size) {
        qz_log(0, QZ_LOG_INFO, nullptr, "%s(): file=%s file_size:%llu offset=%lu krn_re_entry_count=%u", __func__,
               ff->path, static_cast<unsigned long long>(*ff->recorded_size), static_cast<unsigned long>(offset),
               *ff->reentry_count);
        return 0;
    }
    return 1;
}
