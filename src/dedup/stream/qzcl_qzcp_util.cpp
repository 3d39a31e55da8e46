// The stream's shared helpers: the client core's table, log lines,
// stopwatches, bounded drains and status errors.
#include <immintrin.h>

#include <cstdio>

#include "dedup/stream/qzcl_qzcp_priv.h"
#include "runtime/qz_crc32c.h"
#include "runtime/qz_init.h"
#include "runtime/qz_log.h"

namespace {
// Null until a core registers. Only the pointer is kept, so the table must stay valid for as long
// as streams may call through it.
const qzcl_qzcp_core_ops_t *g_ops = nullptr;
}

void qzcl_qzcp_core_ops_register(const qzcl_qzcp_core_ops_t *ops)
{
    // The release store pairs with the acquire load in the getter: a thread that sees the pointer
    // also sees the table's contents written before it.
    __atomic_store_n(&g_ops, ops, __ATOMIC_RELEASE);
}
const qzcl_qzcp_core_ops_t *qzcl_qzcp_core_ops(void) { return __atomic_load_n(&g_ops, __ATOMIC_ACQUIRE); }

// A table with the wrong magic counts as no table at all. The wrappers below go through this
// check, so without a usable core they fall back to a default or an error instead of calling
// through a bad pointer.
const qzcl_qzcp_core_ops_t *qzcp_ops(void)
{
    const qzcl_qzcp_core_ops_t *ops = qzcl_qzcp_core_ops();
    return ops != nullptr && ops->magic == QZCL_QZCP_CORE_OPS_MAGIC ? ops : nullptr;
}

qz_err_t *qzcp_no_core(const char *op)
{
    return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "%s: no client core registered", op);
}

// Never returns null, so the result can go straight into a %s format; an unknown host gives an
// empty string.
const char *qzcp_host(struct qzcl_conn *conn)
{
    const qzcl_qzcp_core_ops_t *ops = qzcp_ops();
    const char *h = ops != nullptr && conn != nullptr ? ops->host_text(conn) : nullptr;
    return h != nullptr ? h : "";
}

void qzcp_stat_add(struct qzcl_conn *conn, const char *name, qz_uint64_t v)
{
    if (const qzcl_qzcp_core_ops_t *ops = qzcp_ops())
        ops->conn_stat_add(conn, name, v);
}

qz_uint32_t qzcp_ha_max_bufs(struct qzcl_file *file)
{
    const qzcl_qzcp_core_ops_t *ops = qzcp_ops();
    return ops != nullptr ? ops->ha_max_file_bufs(file) : 776u;
}

// Without a core there are no buffers to offer, hence zero.
qz_uint32_t qzcp_free_bufs(struct qzcl_file *file)
{
    const qzcl_qzcp_core_ops_t *ops = qzcp_ops();
    return ops != nullptr ? ops->free_bufs(file) : 0u;
}

void qzcp_free_page_list(dl_list_t *pages)
{
    if (const qzcl_qzcp_core_ops_t *ops = qzcp_ops())
        ops->free_pages(pages);
}

void qzcp_set_stream_open(struct qzcl_conn *conn, int open)
{
    if (const qzcl_qzcp_core_ops_t *ops = qzcp_ops())
        ops->set_stream_open(conn, open);
}

// The three waits report an error when the core is absent. Returning null would tell the caller
// that its calls had completed.
qz_err_t *qzcp_wait_all(struct qzcl_file *file)
{
    const qzcl_qzcp_core_ops_t *ops = qzcp_ops();
    return ops != nullptr ? ops->wait_all_rpcs(file) : qzcp_no_core("qzcl_wait_all_rpcs");
}
qz_err_t *qzcp_wait_max(struct qzcl_file *file)
{
    const qzcl_qzcp_core_ops_t *ops = qzcp_ops();
    return ops != nullptr ? ops->wait_max_rpcs(file) : qzcp_no_core("qzcl_wait_max_rpcs");
}
qz_err_t *qzcp_wait_one(struct qzcl_conn *conn)
{
    const qzcl_qzcp_core_ops_t *ops = qzcp_ops();
    return ops != nullptr ? ops->wait_for_rpc(conn) : qzcp_no_core("qzcl_wait_for_rpc");
}

namespace {
// Lines longer than 1023 characters are cut. The formatted text is passed on as an argument to
// "%s", so percent signs in it are not interpreted again. Without a core or connection, a line
// meant for the core's log goes to the local one.
void vlog(struct qzcl_conn *conn, int to_qzr, int level, const char *fmt, va_list ap)
{
    char line[1024];
    std::vsnprintf(line, sizeof(line), fmt, ap);
    const qzcl_qzcp_core_ops_t *ops = qzcp_ops();
    if (to_qzr && ops != nullptr && conn != nullptr)
        ops->log_qzr(conn, level, line);
    else
        qz_log(0, level, nullptr, "%s", line);
}
} // namespace

void qzcp_log(qzcl_qzcp_ctx_t *ctx, int to_qzr, int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(ctx != nullptr ? ctx->conn : nullptr, to_qzr, level, fmt, ap);
    va_end(ap);
}

void qzcp_logc(struct qzcl_conn *conn, int to_qzr, int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(conn, to_qzr, level, fmt, ap);
    va_end(ap);
}

// A start of zero means the watch is not running, so an unmatched stop adds nothing. A counter
// reading below the start is skipped, as the unsigned difference would be huge.
void qzcp_sw_stop(qzcl_qzcp_sw_t *sw)
{
    const qz_uint64_t now = qz_get_cycles();
    if (sw->start != 0 && now >= sw->start)
        sw->total += now - sw->start;
    sw->start = 0;
}

// Two signs are checked: the failover count has moved since before, or the file now points to
// another context than this one.
bool qzcp_failed_over(qzcl_qzcp_ctx_t *ctx, qz_uint32_t before)
{
    return qzcp_failover_cnt(ctx) != before || *ctx->ff->qzcp_ctx != ctx;
}

// A connection time-out of zero is replaced by 330 seconds, which gives 330000000000 ns. The cast
// comes before the multiplication because 32 bits would overflow from 5 seconds on.
void qzcp_drain_start(qzcl_qzcp_ctx_t *ctx, qzcp_drain_t *d)
{
    d->last_progress_ns = qz_clock_monotonic_ns();
    qz_uint32_t t = qzcl_nfs_of(ctx->conn)->conn_timeout;
    if (t == 0)
        t = 330;
    d->limit_ns = static_cast<qz_uint64_t>(t) * 1000000000ull;
    d->mark = qzcp_progress_mark(ctx);
}

// Limits the time without progress, not the whole wait: with a limit of 330 seconds, a drain that
// advances every 300 seconds may go on. Progress is tested first, so a changed mark restarts the
// clock and returns success even if the API time-out has passed.
qz_err_t *qzcp_drain_check(qzcl_qzcp_ctx_t *ctx, qzcp_drain_t *d, qz_uint64_t mark, const char *what)
{
    const qz_uint64_t now = qz_clock_monotonic_ns();
    if (mark != d->mark) {
        d->mark = mark;
        d->last_progress_ns = now;
        return nullptr;
    }
    if (_qzp_api_timed_out())
        return qz_err_fmt(5203, "qzcp %s: API time-out for stream %u", what, ctx->ctx_idx);
    if (now - d->last_progress_ns >= d->limit_ns)
        return qz_err_fmt(QZ_ERR_IO, "qzcp %s: no progress of stream %u within the connection's time-out", what,
                          ctx->ctx_idx);
    return nullptr;
}

// Status 9 gets a fixed text, and the caller's format is then ignored.
qz_err_t *qzcp_status_err(qz_uint32_t status, const char *fmt, ...)
{
    if (status == 9)
        return qz_err_fmt(QZ_ERR_STALE, "File handle is stale");
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    const qz_errno_t code = static_cast<qz_errno_t>(status);
    // Codes from 5000 to 6037 are kept so that callers can still test for them. Others become a
    // system error with the number in the text only: 5549 stays 5549, while 13 ends as
    // QZ_ERR_SYSTEM with "(status 13)".
    return qz_err_fmt(code >= 5000 && code <= 6037 ? code : QZ_ERR_SYSTEM, "%s (status %u)", text, status);
}

qz_err_t *qzcp_rpc_err(enum clnt_stat st)
{
    return qz_err_fmt(QZ_ERR_RPC_OP, "RPC error %d: %s", static_cast<int>(st), clnt_sperrno(st));
}

namespace {
// x^(8i) and x^(2048j) modulo the CRC-32C polynomial, reflected: the shift
// by n bytes is their product for the low and high bytes of n.
struct crc_shift_tables {
    qz_uint32_t lo[256], hi[256];
    crc_shift_tables()
    {
        // In reflected form the top bit is x^0 and powers grow to the right, so x^8 is 0x80000000
        // shifted right by 8, the 0x00800000 used below.
        lo[0] = hi[0] = 0x80000000u; // x^0
        for (int i = 1; i < 256; ++i)
            lo[i] = qz_crc32c_gf2_multiply(lo[i - 1], 0x00800000u); // times x^8
        // lo[255] is x^2040, and one more factor x^8 gives x^2048, a shift by 256 bytes. Each
        // further hi entry adds another 256 bytes.
        hi[1] = qz_crc32c_gf2_multiply(lo[255], 0x00800000u);
        for (int j = 2; j < 256; ++j)
            hi[j] = qz_crc32c_gf2_multiply(hi[j - 1], hi[1]);
    }
};
const crc_shift_tables &shift_tables()
{
    // Built on first use; the language makes this initialisation thread-safe.
    static const crc_shift_tables t;
    return t;
}

// The product modulo the polynomial in a few instructions: the carry-less
// product (reflected, so one bit short) reduced by the crc32 instruction of
// its low word. The bitwise multiply cost more than the rest of a
// reference's bookkeeping.
__attribute__((target("sse4.2,pclmul"))) qz_uint32_t clmul_multiply(qz_uint32_t a, qz_uint32_t b)
{
    // Two 32-bit factors give a product of at most 63 bits, with x^0 at bit 62.
    const __m128i p = _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(a)),
                                           _mm_cvtsi32_si128(static_cast<int>(b)), 0);
    // The shift by one brings x^0 to bit 63, where a reflected 64-bit value has it.
    const qz_uint64_t acc = static_cast<qz_uint64_t>(_mm_cvtsi128_si64(p)) << 1;
    // The upper word now holds the powers below x^32 and needs no reduction. The lower word holds
    // x^32 and up; the crc32 instruction with a zero start multiplies by x^32 and reduces, which
    // is just what that word needs. For 1 times 1, both factors 0x80000000, the lower word is zero
    // and the upper one gives 0x80000000 again.
    return static_cast<qz_uint32_t>(_mm_crc32_u32(0, static_cast<qz_uint32_t>(acc))) ^
           static_cast<qz_uint32_t>(acc >> 32);
}

const bool g_have_clmul = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.2");
}();
// Has to stay below g_have_clmul, since initialisers in one source file run in order. Until then
// the flag is zero and the bitwise multiply is used.
int g_use_clmul = g_have_clmul;

// Both ways give the same product, so the flag may change at any moment. It guards no other data,
// which makes relaxed access enough.
inline qz_uint32_t multiply(qz_uint32_t a, qz_uint32_t b)
{
    return __atomic_load_n(&g_use_clmul, __ATOMIC_RELAXED) ? clmul_multiply(a, b) : qz_crc32c_gf2_multiply(a, b);
}
} // namespace

// Returns the previous setting so that a caller can restore it. Enabling has no effect on a
// processor without the instructions.
int qzcp_chksum_use_clmul(int enable)
{
    return __atomic_exchange_n(&g_use_clmul, enable != 0 && g_have_clmul, __ATOMIC_RELAXED);
}

// Appends a piece to a running checksum without its data: the old CRC is shifted by the length of
// the piece, then the CRC of the piece is XORed in. Pieces must be added in data order.
void qzcp_chksum_add(seg_chksum_ctx_t *ctx, qz_uint32_t piece_checksum, qz_uint32_t piece_len)
{
    // The length limit keeps the table index in range: 65535 >> 8 is 255, the last entry, while
    // 65536 would give 256. Longer pieces and other checksum or segment types take the general
    // routine.
    if ((ctx->flags & SEG_REF_CHKSUM_CRC32C) == 0 || piece_len > 0xFFFFu || ctx->seg_type != SEG_TYPE_L0) {
        seg_chksum_combine_t0(ctx, piece_checksum, piece_len);
        return;
    }
    qz_crc32c_ctx_t &crc = ctx->u.crc;
    crc.length += piece_len;
    // Zero stays zero under any shift, so the first piece normally skips the multiplication.
    if (crc.crc != 0) {
        const crc_shift_tables &t = shift_tables();
        const qz_uint32_t hi = piece_len >> 8;
        // A length of 4660 is 0x1234: lo[0x34] shifts by 52 bytes and hi[0x12] by 18 * 256 = 4608,
        // together 4660. Below 256 bytes a single lookup does.
        const qz_uint32_t shift = hi == 0 ? t.lo[piece_len & 0xFFu] : multiply(t.lo[piece_len & 0xFFu], t.hi[hi]);
        crc.crc = multiply(crc.crc, shift);
    }
    crc.crc ^= piece_checksum;
}

// Moves the counts of the current run into the totals. The run is zeroed, so a repeated call adds
// nothing.
void qzcp_publish_identical(qzcl_qzcp_ctx_t *c)
{
    c->stats.n_identical_segments += c->stats.run_identical_segments;
    c->stats.n_identical_bytes += c->stats.run_identical_bytes;
    c->stats.run_identical_segments = 0;
    c->stats.run_identical_bytes = 0;
}

// Overwrites the file's running values with the context's totals, so it can be called as often as
// wanted.
void qzcp_refresh_file_stats(qzcl_qzcp_ctx_t *c)
{
    qz_uint64_t *r = c->ff->stats_running;
    r[QZCL_FST_BYTES] = c->stats.n_bytes;
    r[QZCL_FST_POST_LC] = c->stats.n_post_lc_bytes;
    r[QZCL_FST_SEGS] = c->stats.n_segments;
    r[QZCL_FST_IDENT_SEGS] = c->stats.n_identical_segments;
    r[QZCL_FST_IDENT_BYTES] = c->stats.n_identical_bytes;
    r[QZCL_FST_WIRE] = c->stats.n_wire_bytes;
}

// Meant to run once per context. c->stats is not cleared, so a second call would add the same
// numbers to the file and the connection again.
void qzcp_account_close(qzcl_qzcp_ctx_t *c)
{
    qzcp_refresh_file_stats(c);
    // The refresh above must come first, or work since the last one would be lost from the totals.
    // Zeroing the running values keeps the same work from standing in both places.
    for (int i = 0; i < QZCL_FST_COUNT; ++i) {
        c->ff->stats_total[i] += c->ff->stats_running[i];
        c->ff->stats_running[i] = 0;
    }
    const qzcl_qzcp_stats_t &s = c->stats;
    const struct {
        const char *name;
        qz_uint64_t v;
    } add[] = {
        {"qzcp_n_segments", s.n_segments},
        {"qzcp_n_identical_segments", s.n_identical_segments},
        {"qzcp_n_bytes", s.n_bytes},
        {"qzcp_n_identical_bytes", s.n_identical_bytes},
        {"qzcp_n_post_lc_bytes", s.n_post_lc_bytes},
        {"qzcp_n_inlined_markers", s.n_inlined_markers},
        {"qzcp_n_embedded_markers", s.n_embedded_markers},
        {"qzcp_n_resegmentations", s.n_resegmentations},
        {"qzcp_n_partial_marker_not_sent", s.n_partial_marker_not_sent},
        {"qzcp_n_forced_resegmentations", s.n_forced_resegmentations},
        {"qzcp_n_open_file_calls", s.n_open_file_calls},
        {"qzcp_n_send_refs_calls", s.n_send_refs_calls},
        {"qzcp_n_pauses", s.n_pauses},
        {"qzcp_n_recv_refs_calls", s.n_recv_refs_calls},
        {"qzcp_n_compress_calls", s.n_compress_calls},
        {"qzcp_n_send_segs_calls", s.n_send_segs_calls},
        {"qzcp_n_write_calls", s.n_write_calls},
        {"qzcp_n_close_file_calls", s.n_close_file_calls},
    };
    for (const auto &a : add)
        qzcp_stat_add(c->conn, a.name, a.v);
    if (const qzcl_qzcp_core_ops_t *ops = qzcp_ops()) {
        qz_marker_stats_t *ms = c->ff->marker_stats;
        // These three set the connection's value, unlike the counters above, which are added to
        // it.
        ops->conn_stat_set(c->conn, "qzcp_n_segs_natural", ms->w[QZ_MSTAT_REASONS + 0]);
        ops->conn_stat_set(c->conn, "qzcp_n_segs_forced", ms->w[QZ_MSTAT_REASONS + 7]);
        ops->conn_stat_set(c->conn, "qzcp_n_segs_t1_forced", ms->w[QZ_MSTAT_REASONS + 2]);
    }
    static const struct {
        const char *name;
        int sw;
    } times[] = {{"qzcp_open_file_us", QZSW_OPEN},   {"qzcp_anchor_us", QZSW_ANCHOR},
                 {"qzcp_fp_us", QZSW_FP},            {"qzcp_send_refs_us", QZSW_SEND_REFS},
                 {"qzcp_pause_us", QZSW_PAUSE},      {"qzcp_recv_refs_us", QZSW_RECV_REFS},
                 {"qzcp_compress_us", QZSW_COMPRESS}, {"qzcp_send_segs_us", QZSW_SEND_SEGS},
                 {"qzcp_write_us", QZSW_WRITE},      {"qzcp_close_file_us", QZSW_CLOSE},
                 {"qzcp_total_us", QZSW_TOTAL}};
    // Cycles are turned into microseconds, multiplying first to keep the precision: at 3000000
    // cycles per millisecond, 6000000 cycles give 2000. An uncalibrated rate of zero reports 0
    // instead of dividing by it.
    const qz_uint32_t cpm = qz_cycles_per_msec;
    for (const auto &t : times)
        qzcp_stat_add(c->conn, t.name, cpm != 0 ? s.sw[t.sw].total * 1000u / cpm : 0);
}

// Accepts null. Values are printed by position without names, so format and argument list must
// change together. No mutex is taken, so eno and resend.seq may be changed by a completion
// meanwhile.
void print_qzcl_qzcp_ctx_details(const qzcl_qzcp_ctx_t *c)
{
    if (c == nullptr) {
        qz_log(0, QZ_LOG_INFO, nullptr, "%s(): Invalid QZCP Context.", __func__);
        return;
    }
    qz_log(0, QZ_LOG_INFO, nullptr,
           "%s(): QZCP Context details. [%u:%u:%u:%u++%u:%u:%u:%u++%u:%u:%u:%u++:%u:%llu:%u:%llu++%llu:%llu:%u:%u++:%u:%u:"
           "%u:%llu++%u:seg_seq=%u:resend.seq=%u:%u:%u++%u:%llu:%u:%llu++%u]",
           __func__, c->anchor_restart_interval, c->t1_fanout_max, c->seg_min_size, c->seg_avg_size, c->seg_max_size,
           c->anchor_size, c->anchor_version, c->max_data_size, c->max_refs_per_send, c->detect_markers,
           c->pause_anchoring, c->chk.chksum_disabled, static_cast<unsigned>(c->eno),
           static_cast<unsigned long long>(c->write_offset), c->offset_rebased,
           static_cast<unsigned long long>(c->anchor_offset), static_cast<unsigned long long>(c->prev_anchor_offset),
           static_cast<unsigned long long>(c->send_offset), c->window_reserve, c->server_ref_limit, c->refs_window,
           c->client_window, c->num_refs_pending_at_server, static_cast<unsigned long long>(c->recv_retry_at),
           c->ctx_idx, c->seg_seq, c->resend.seq, c->send_refs_seq, c->recv_refs_seq, c->retry_count,
           static_cast<unsigned long long>(c->synced_offset), c->client_fanout,
           static_cast<unsigned long long>(c->forced_reseg_offset), c->server_fanout_forced_reseg);
}
