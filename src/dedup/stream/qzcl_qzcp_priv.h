// What the stream's modules share: the client core's operations, log lines,
// stopwatches, the rings' record access, bounded drains and the statuses of
// the stream's procedures.
#pragma once

#include <cstdarg>

#include "dedup/stream/qzcl_qzcp.h"
#include "runtime/qz_log.h"
#include "runtime/qz_time.h"

// The registered table, or null (callers report 5045).
const qzcl_qzcp_core_ops_t *qzcp_ops(void);
// 5045 naming the missing operation.
qz_err_t *qzcp_no_core(const char *op);

// Calls into the core that have a harmless answer without it.
const char *qzcp_host(struct qzcl_conn *conn);
void qzcp_stat_add(struct qzcl_conn *conn, const char *name, qz_uint64_t v);
qz_uint32_t qzcp_ha_max_bufs(struct qzcl_file *file);
qz_uint32_t qzcp_free_bufs(struct qzcl_file *file);
void qzcp_free_page_list(dl_list_t *pages);
void qzcp_set_stream_open(struct qzcl_conn *conn, int open);
qz_err_t *qzcp_wait_all(struct qzcl_file *file);
qz_err_t *qzcp_wait_max(struct qzcl_file *file);
qz_err_t *qzcp_wait_one(struct qzcl_conn *conn);

// A line at a level to the local log, and with to_qzr also to the
// appliance's log.
void qzcp_log(qzcl_qzcp_ctx_t *ctx, int to_qzr, int level, const char *fmt, ...) QZ_PRINTF_FMT(4, 5);
void qzcp_logc(struct qzcl_conn *conn, int to_qzr, int level, const char *fmt, ...) QZ_PRINTF_FMT(4, 5);

inline void qzcp_sw_start(qzcl_qzcp_ctx_t *ctx, int i) { ctx->stats.sw[i].start = qz_get_cycles(); }
void qzcp_sw_stop(qzcl_qzcp_sw_t *sw);
inline void qzcp_sw_stop(qzcl_qzcp_ctx_t *ctx, int i) { qzcp_sw_stop(&ctx->stats.sw[i]); }

inline qzcl_qzcp_seg_t *qzcp_rec(qz_ringbuf_t *rb, qz_uint32_t i)
{
    return reinterpret_cast<qzcl_qzcp_seg_t *>(rb->buf + static_cast<size_t>((rb->head + i) % rb->capacity) * rb->size);
}
inline qz_uint32_t qzcp_free_recs(const qz_ringbuf_t *rb) { return rb->capacity - rb->count; }
inline void qzcp_ring_empty(qz_ringbuf_t *rb)
{
    rb->head = 0;
    rb->count = 0;
}

inline bool seg_ref_is_full(const seg_ref_t *r)
{
    return seg_ref_kind(r) == SEG_REF_FULL || r->type != SEG_TYPE_L0;
}
inline bool seg_ref_is_right(const seg_ref_t *r)
{
    return seg_ref_kind(r) == SEG_REF_RIGHT && r->type == SEG_TYPE_L0;
}
inline bool seg_ref_is_left(const seg_ref_t *r)
{
    return seg_ref_kind(r) == SEG_REF_LEFT && r->type == SEG_TYPE_L0;
}
// Records of these kinds hold page references.
inline bool qzcp_rec_holds_pages(const seg_ref_t *r)
{
    const qz_uint32_t k = seg_ref_kind(r);
    return r->type != SEG_TYPE_L0 || k == SEG_REF_FULL || k == SEG_REF_LEFT || k == SEG_REF_EMBEDDED;
}
bool qzcl_qzcp_has_right_ref(qz_ringbuf_t *rb, qz_uint32_t n);

// HA failover seen since `before` (the file's count rose or it lost its
// context).
bool qzcp_failed_over(qzcl_qzcp_ctx_t *ctx, qz_uint32_t before);
inline qz_uint32_t qzcp_failover_cnt(qzcl_qzcp_ctx_t *ctx) { return __atomic_load_n(ctx->ff->ha_failover_cnt, __ATOMIC_SEQ_CST); }

// A bound on the repeated runs of a drain: 5203 at the API deadline, 5009
// once the connection's time-out passed without progress.
struct qzcp_drain_t {
    qz_uint64_t last_progress_ns;
    qz_uint64_t limit_ns;
    qz_uint64_t mark;
};
void qzcp_drain_start(qzcl_qzcp_ctx_t *ctx, qzcp_drain_t *d);
// mark: any value that changes when the drain made progress.
qz_err_t *qzcp_drain_check(qzcl_qzcp_ctx_t *ctx, qzcp_drain_t *d, qz_uint64_t mark, const char *what);
inline qz_uint64_t qzcp_progress_mark(const qzcl_qzcp_ctx_t *c)
{
    return c->send_offset * 31u + c->num_refs_pending_at_server * 7u + c->resend.seq + c->write_offset;
}

// The connection's reconnect counter.
inline qz_uint64_t qzcp_reconnects(qzcl_qzcp_ctx_t *ctx)
{
    return __atomic_load_n(&qzcl_nfs_of(ctx->conn)->reconnect_gen, __ATOMIC_SEQ_CST);
}
inline qz_uint32_t qzcp_caps(struct qzcl_conn *conn)
{
    const qzcl_caps_t *caps = qzcl_nfs_of(conn)->caps;
    return caps != nullptr ? caps->cap_flags : 0u;
}
// The stream's file handle as a protocol handle (data inside the replay record).
inline void qzcp_fh3(qzcl_qzcp_ctx_t *ctx, nfs_fh3 *out)
{
    out->data.data_len = ctx->ff->fh->len;
    out->data.data_val = reinterpret_cast<char *>(ctx->ff->fh->data);
}
// Error of a non-zero status of a stream procedure: 9 is 5057.
qz_err_t *qzcp_status_err(qz_uint32_t status, const char *fmt, ...) QZ_PRINTF_FMT(2, 3);
// 5029 of an RPC status.
qz_err_t *qzcp_rpc_err(enum clnt_stat st);
// Appends a piece known by its checksum and length to a stream checksum:
// what seg_chksum_combine_t0 gives, with the CRC's shift by the piece's
// length taken from tables (two multiplications, not one per length bit).
void qzcp_chksum_add(seg_chksum_ctx_t *ctx, qz_uint32_t piece_checksum, qz_uint32_t piece_len);
// Selects the carry-less multiply for the shift (the default where the
// processor has it) or the bitwise one; returns the previous choice.
int qzcp_chksum_use_clmul(int enable);
// Publishes the running identical counts.
void qzcp_publish_identical(qzcl_qzcp_ctx_t *ctx);
// The file's running statistics from the stream's.
void qzcp_refresh_file_stats(qzcl_qzcp_ctx_t *ctx);
// Adds the stream's statistics to the file and the connection (close).
void qzcp_account_close(qzcl_qzcp_ctx_t *ctx);
// The gather of a record's bytes (a LEFT's right part after its left).
qz_err_t *qzcp_gather(const qzcl_qzcp_seg_t *rec, qz_uint8_t *dst);
// Fills and checks one SEND_SEGS message: the check words, compression.
qz_err_t *qzcp_seal_message(qzcl_qzcp_ctx_t *ctx, QZP_SEND_SEGS3args *a, qz_uint8_t *data, qz_uint32_t len,
                            qz_uint8_t *comp_buf, int recovering);
// Releases acknowledged records at the head of resend.segs_to_send_rb.
void qzcp_release_acked(qzcl_qzcp_ctx_t *ctx);
// After a wait for outstanding sends (its error, or null): messages left
// unacknowledged once every completion ran (a transport failure failed
// them) are resent, over a new connection when the client holds an error.
qz_err_t *qzcp_settle(qzcl_qzcp_ctx_t *ctx, qz_err_t *wait_err);
// Closes the stream after a refused non-sequential write or include.
qz_err_t *qzcp_refuse_nonseq(qzcl_qzcp_ctx_t *ctx, const char *msg);
