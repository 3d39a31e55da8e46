// Reading and writing: plain and extended reads (the extended read's reply
// may carry compressed data, expanded into the file's spare pages, which
// are then exchanged with the caller's), synchronous and asynchronous
// writes (plain or enhanced), commit, and the shared-memory forms, which
// carry nothing in this library.  Data is decoded straight into the
// caller's buffer or pages; their pointers leave the decoded reply before
// it is released.  Every call goes with the user's credential.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "dedup/codec/qz_comp.h"
#include "remote/qzcl_nfs3_files_call.h"
#include "runtime/qz_init.h"
#include "runtime/qz_panic.h"
#include "runtime/qz_time.h"

using namespace qzcl_nfs_wrap;

namespace {

// Holds the caller's pointer, not a copy of the table, so a registered table has to stay valid
// while it is in use. Null means that no file layer is attached.
std::atomic<const qzcl_remote_file_ops_t *> g_file_ops{nullptr};

// payload counts bytes delivered to callers, in_place those that were decoded directly into the
// caller's memory, expanded those produced by decompression, and ctx_waits the polls made for want
// of a free context.
struct read_counts {
    std::atomic<qz_uint64_t> payload{0}, in_place{0}, expanded{0}, ctx_waits{0};
} g_counts;

// Relaxed order is enough because the totals guard no other data; they just must not lose
// increments.
void count(std::atomic<qz_uint64_t> &c, qz_uint64_t n) { c.fetch_add(n, std::memory_order_relaxed); }

constexpr qz_uint32_t KSV_COMMIT_MIN = 14;
// Extended reads of fewer bytes than this go out with their read flags set to 0.
constexpr qz_uint32_t READEXT_FLAGS_MIN_COUNT = 64;
// Added to the stable word on top of the NFSv3 values 0 to 2, so FILE_SYNC (2) goes out as 18.
constexpr qz_uint32_t HA_STABLE = 16;
constexpr qz_uint32_t OPEN_STATE_HA_MARK = 0x1;
constexpr qz_uint32_t OPEN_STATE_HA_SENT = 0x2;
// Comes with a request that succeeded but was redirected by the server. The data and byte counts
// beside it are valid, so it must not be handled like an ordinary failure.
constexpr qz_errno_t NOT_LOCAL = 5545;
// Polls while waiting for a free context, each this long at most.
constexpr int CTX_WAIT_POLL_MS = 100;

bool vendor(const qzcl_nfs_conn_t *nc) { return nc->nfs_protocol == 1; }
bool scale_out(const qzcl_nfs_conn_t *nc) { return (nc->server_flags & SCALE_OUT) != 0; }

// The view is zeroed before anything is tested, so after a false return each of its pointers is
// null. False means no file, no registered table, no file_view entry, or a refusal by that entry.
bool file_view(qzcl_file *file, qzcl_remote_file_view_t *v)
{
    const qzcl_remote_file_ops_t *ops = qzcl_remote_file_ops();
    std::memset(v, 0, sizeof *v);
    return file != nullptr && ops != nullptr && ops->file_view != nullptr && ops->file_view(file, v);
}

void log_err(const char *func, const qz_err_t *e)
{
    qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "%s(): err: [%d-%s]", func, static_cast<int>(qz_errno(e)), e->msg);
}

void log_err_line(const char *func, int line, const qz_err_t *e)
{
    qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "%s()%d: err: [%d-%s]", func, line, static_cast<int>(qz_errno(e)),
           e->msg);
}

// The caller's buffer leaves a READ reply before it is released.
void detach_read(READ3res *r)
{
    // Releasing the reply would otherwise free memory that belongs to the caller. The resok arm
    // holds the buffer only under a good status; with another status the union means something
    // else and is left alone.
    if (r->status == NFS3_OK) {
        r->READ3res_u.resok.data.data_val = nullptr;
        r->READ3res_u.resok.data.data_len = 0;
    }
}

// Has to run before the request is sent: the decoder writes into a pointer that is already set and
// allocates its own memory only for a null one. detach_read undoes it.
void preset_read(READ3res *r, void *buf, qz_uint32_t count)
{
    r->READ3res_u.resok.data.data_val = static_cast<char *>(buf);
    r->READ3res_u.resok.data.data_len = count;
}

// A READ answer's count must be what its data carried.
qz_err_t *read_count(const READ3resok &ok, qz_uint32_t *bytes, const void *preset)
{
    // A reply that claims 4096 bytes but carried 4000 is refused, since the caller would otherwise
    // read 96 bytes that were never written. *bytes is not set in that case.
    if (ok.count != ok.data.data_len)
        return qz_err_fmt(QZ_ERR_CORRUPTED, "nfs read: reply count %u with %u bytes of data",
                          static_cast<unsigned>(ok.count), static_cast<unsigned>(ok.data.data_len));
    *bytes = ok.count;
    count(g_counts.payload, ok.count);
    // Equal pointers show that the data landed in the caller's buffer and was not placed
    // elsewhere.
    if (ok.data.data_val == preset)
        count(g_counts.in_place, ok.count);
    return nullptr;
}

// ---- The context pool ----

// A free context, without waiting while the connection can give one back:
// when none is free the caller processes the connection's replies (whose
// completions return contexts), bounded by the API deadline and the
// connection's time-out.
qz_err_t *take_ctx(qzcl_nfs_conn_t *nc, qzcl_nfs_ctx_t **out)
{
    *out = nullptr;
    // ctx_pool is null before the pool is created and again after it is destroyed, so this also
    // turns away requests on a connection being taken down.
    if (nc->ctx_pool == nullptr || nc->nfs_client == nullptr)
        return qz_err_fmt(QZ_ERR_RPC_CONN_FAIL, "connection no longer valid");
    const qz_int64_t t0 = qz_time_now();
    const qz_uint32_t api_timeout = _get_api_timeout();
    const qz_int64_t api_start = _qzp_api_get_time();
    for (;;) {
        void *p = qz_pool_alloc_aff(nc->ctx_pool, QZ_TRUE, 0, 0, 0);
        if (p != nullptr) {
            // The pool hands out used memory. Clearing it removes the previous request's pointers,
            // and leaves the reply zeroed as the decoders and the release need it.
            std::memset(p, 0, sizeof(qzcl_nfs_ctx_t));
            *out = static_cast<qzcl_nfs_ctx_t *>(p);
            (*out)->conn = nc;
            return nullptr;
        }
        // The API deadline applies only if both a limit and a start time are set. It is met either
        // by the API's own timed-out state or by the elapsed time reaching the limit.
        if (api_timeout != 0 && api_start != 0 &&
            (_qzp_api_timed_out() || _qzp_api_elapsed_time(api_start) >= static_cast<qz_int64_t>(api_timeout)))
            return qz_err_fmt(5203, "QZP API timed out waiting for an async rpc context");
        // Tested after an allocation attempt, so even a zero time-out gets one try. As each round
        // then polls, the limit can be overrun by about one poll.
        if (qz_time_now() - t0 >= static_cast<qz_int64_t>(nc->conn_timeout))
            return qz_err_fmt(QZ_ERR_IO, "timed out waiting for an async rpc context");
        count(g_counts.ctx_waits, 1);
        // Completions of other requests run inside this poll, on the calling thread. A caller of
        // the asynchronous functions must therefore not hold a lock that such a callback takes.
        qz_err_t *e = clnt_async_poll(nc->nfs_client, 0, CTX_WAIT_POLL_MS);
        // A failed poll may still have completed requests and returned their contexts, so the pool
        // is tried once more before the error is passed on.
        if (e != nullptr) {
            p = qz_pool_alloc_aff(nc->ctx_pool, QZ_TRUE, 0, 0, 0);
            if (p != nullptr) {
                std::memset(p, 0, sizeof(qzcl_nfs_ctx_t));
                *out = static_cast<qzcl_nfs_ctx_t *>(p);
                (*out)->conn = nc;
                return nullptr;
            }
            qz_err_t *w = qz_err_fmt(QZ_ERR_IO, "waiting for an async rpc context: %s", e->msg);
            return w;
        }
    }
}

// The context may be reused by another request as soon as it is back. Whatever is still needed
// from it, such as the callback and its argument, has to be copied out first.
void give_ctx(qzcl_nfs_ctx_t *ctx)
{
    qz_pool_t *pool = ctx->conn->ctx_pool;
    if (pool != nullptr)
        qz_pool_free(pool, ctx);
}

void send(qzcl_nfs_conn_t *nc, qzcl_nfs_ctx_t *ctx, qz_uint32_t proc, xdrproc_t xargs, void *args, xdrproc_t xres,
          void *res, clnt_async_cb_t cb)
{
    // Recorded before sending because the completion can run at once and needs xdr_res to release
    // the reply.
    ctx->proc = proc;
    ctx->xdr_res = xres;
    qz_mutex_lock(&nc->async_mutex);
    // args and res are used after this function returns, which is why the callers keep both inside
    // the context and not on their stack. The caller must not touch the context after this, as the
    // completion may already have given it back.
    clnt_async_send(nc->nfs_client, proc, xargs, args, xres, res, cb, ctx);
    qz_mutex_unlock(&nc->async_mutex);
}

// ---- Extended read ----

qz_uint32_t page_count(dl_list_t *pages) { return pages != nullptr ? std::min(pages->count, 8u) : 0; }

// Detaches the caller's pages from an extended read's reply.
void detach_readext(QZP_READEXT3res *r)
{
    // The chunk array lives in the caller's frame or in the context, and its chunks point into
    // pages, so the release must see none of it. Running this after _qzcl_nfs_readext has already
    // cleared them does no harm.
    if (r->status == NFS3_OK) {
        r->QZP_READEXT3res_u.resok.chunks.chunks_len = 0;
        r->QZP_READEXT3res_u.resok.chunks.chunks_val = nullptr;
    }
}

// Moves the first k pages of src to the tail of dst.
void move_first(dl_list_t *src, dl_list_t *dst, qz_uint32_t k)
{
    // Stops quietly when src runs out, so fewer than k pages may have moved.
    while (k-- > 0) {
        dl_elem_t *e = _dl_dequeue(src);
        if (e == nullptr)
            return;
        dl_enqueue(dst, e);
    }
}

}  // namespace

void qzcl_nfs_read_counts(qzcl_nfs_read_counts_t *out)
{
    // The four values are loaded one by one, so a snapshot taken while reads are running may mix
    // moments.
    out->payload_bytes = g_counts.payload.load(std::memory_order_relaxed);
    out->in_place_bytes = g_counts.in_place.load(std::memory_order_relaxed);
    out->expanded_bytes = g_counts.expanded.load(std::memory_order_relaxed);
    out->ctx_waits = g_counts.ctx_waits.load(std::memory_order_relaxed);
}

void qzcl_remote_file_ops_register(const qzcl_remote_file_ops_t *ops)
{
    // A null table or a wrong magic clears the registration instead of keeping the old one. The
    // release store pairs with the acquire load in the getter, so a reader that sees the pointer
    // also sees the table's contents.
    bool ok = ops != nullptr && ops->magic == QZCL_REMOTE_FILE_OPS_MAGIC;
    g_file_ops.store(ok ? ops : nullptr, std::memory_order_release);
}

const qzcl_remote_file_ops_t *qzcl_remote_file_ops(void) { return g_file_ops.load(std::memory_order_acquire); }

qz_err_t *qzcl_nfs_ctx_pool_create(qzcl_nfs_conn_t *conn, qz_uint32_t count)
{
    if (conn == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid qzcl_nfs_conn_t args");
    // An existing pool is kept, even if another count is asked for, so repeated calls are
    // harmless. A count of 0 means QZCL_NFS_CTX_COUNT.
    if (conn->ctx_pool != nullptr)
        return nullptr;
    conn->ctx_pool = qz_pool_create("qzcl nfs ctx", sizeof(qzcl_nfs_ctx_t), count != 0 ? count : QZCL_NFS_CTX_COUNT,
                                    0, 0, 0);
    return conn->ctx_pool != nullptr ? nullptr : qz_err_fmt(QZ_ERR_NOMEM, "cannot create the async rpc contexts");
}

void qzcl_nfs_ctx_pool_destroy(qzcl_nfs_conn_t *conn)
{
    if (conn == nullptr || conn->ctx_pool == nullptr)
        return;
    // Contexts of completions still to run keep their memory until then.
    qz_pool_destroy2(conn->ctx_pool, 0, QZ_FALSE);
    // From here on take_ctx refuses new requests with QZ_ERR_RPC_CONN_FAIL, and a later create can
    // build a new pool.
    conn->ctx_pool = nullptr;
}

void _qzcl_nfs_setup_readext_args(QZP_READEXT3args *args, QZP_READEXT3res *res, const qzcl_fh_t *fh,
                                  qz_uint32_t count, qz_uint64_t offset, qz_uint32_t read_flags, dl_list_t *pages,
                                  qzp_readext_chunk *chunks)
{
    std::memset(args, 0, sizeof *args);
    std::memset(res, 0, sizeof *res);
    args->file = fh_in(fh);
    args->offset = offset;
    args->unit_size = QZCL_READEXT_UNIT;
    args->count = count;
    // A count of 63 sends no flags, a count of 64 sends the caller's.
    args->read_flags = count < READEXT_FLAGS_MIN_COUNT ? 0 : read_flags;
    const qz_uint32_t n = page_count(pages);
    qz_page_t *pg = n != 0 ? qz_page_first(pages) : nullptr;
    // One chunk for each page, in list order, with the page's size as the room the decoder may
    // fill. chunks must hold page_count(pages) entries and live until the reply has been decoded
    // and detached.
    for (qz_uint32_t i = 0; i < n && pg != nullptr; i++, pg = qz_page_next(pg)) {
        chunks[i].qzp_readext_chunk_len = pg->size;
        chunks[i].qzp_readext_chunk_val = reinterpret_cast<char *>(pg->data);
    }
    // Preset even without pages: a reply's chunks then fail decoding rather
    // than land in memory the decoder allocates.
    res->QZP_READEXT3res_u.resok.chunks.chunks_len = n;
    res->QZP_READEXT3res_u.resok.chunks.chunks_val = chunks;
}

// After a reply with status 0: checks the answer against the request and
// the pages, expands compressed data into the spare pages and exchanges
// them page for page with the caller's.
qz_err_t *_qzcl_nfs_readext(qzcl_file *file, const QZP_READEXT3args *args, QZP_READEXT3res *res, dl_list_t *pages,
                            qz_uint32_t *bytes, const char *label)
{
    qzcl_remote_file_view_t v;
    const bool have_file = file_view(file, &v);
    // Counted for each reply that gets here, even one that the checks below reject.
    if (have_file && v.readext_replies != nullptr)
        (*v.readext_replies)++;
    QZP_READEXT3resok &ok = res->QZP_READEXT3res_u.resok;
    const qz_uint32_t nchunks = ok.chunks.chunks_len;
    qz_uint32_t sizes[QZCL_READEXT_CHUNKS] = {};
    qz_uint64_t carried = 0, in_place = 0;
    qz_page_t *at = page_count(pages) != 0 ? qz_page_first(pages) : nullptr;
    // Walks chunks and pages side by side. The lengths are copied out because the chunk array is
    // detached right after, and their sum is later held against data_len. A chunk whose pointer is
    // still that of its page was decoded in place.
    for (qz_uint32_t i = 0; i < nchunks && i < QZCL_READEXT_CHUNKS; i++) {
        sizes[i] = ok.chunks.chunks_val[i].qzp_readext_chunk_len;
        carried += sizes[i];
        if (at != nullptr) {
            if (ok.chunks.chunks_val[i].qzp_readext_chunk_val == reinterpret_cast<char *>(at->data))
                in_place += sizes[i];
            at = qz_page_next(at);
        }
    }
    ok.chunks.chunks_len = 0;
    ok.chunks.chunks_val = nullptr;
    *bytes = ok.count;

    qz_err_t *err = nullptr;
    const qz_uint32_t npages = page_count(pages);
    // An empty answer is a success with *bytes 0 and leaves before the size checks and the byte
    // counters.
    if (ok.count == 0)
        return nullptr;
    // The answer may hold no more than was asked for and no more than the pages can take, and
    // data_len must equal what the chunks carried. Uncompressed data must also match count: count
    // 8192 with 3000 bytes carried is fine when compressed and corrupt when not. The page product
    // is taken in 64 bits so that it cannot wrap.
    if (ok.count > args->count || static_cast<qz_uint64_t>(ok.count) > qz_uint64_t{npages} * QZCL_READEXT_UNIT ||
        ok.data_len != carried || (ok.comp_type == QZ_LC_NONE && ok.data_len != ok.count)) {
        err = qz_err_fmt(QZ_ERR_CORRUPTED, "%s corrupted data: count %u (asked %u, %u pages), data_len %u, %llu bytes in %u chunks",
                         label, static_cast<unsigned>(ok.count), static_cast<unsigned>(args->count),
                         static_cast<unsigned>(npages), static_cast<unsigned>(ok.data_len),
                         static_cast<unsigned long long>(carried), static_cast<unsigned>(nchunks));
    } else if (ok.comp_type != QZ_LC_NONE) {
        if (npages == 0) {
            err = qz_err_fmt(QZ_ERR_EMPTY, "%s %s", label, "empty");
        } else if (!have_file || v.spare_pages == nullptr || v.spare_pages->count != QZCL_READEXT_SPARES) {
            err = qz_err_fmt(QZ_ERR_UNDERFLOW, "%s %s", label, "not matched");
        } else {
            // The compressed bytes lie chunk after chunk in the caller's pages.
            qz_uint32_t saved[QZCL_READEXT_CHUNKS] = {};
            qz_page_t *pg = qz_page_first(pages);
            // The page sizes are cut to the bytes each chunk really carried, so that the source
            // pointer steps from page to page without reading unused tails. With chunks of 4096
            // and 904 bytes and three pages, the sizes become 4096, 904 and 0.
            for (qz_uint32_t i = 0; i < npages && pg != nullptr; i++, pg = qz_page_next(pg)) {
                saved[i] = pg->size;
                pg->size = i < nchunks ? sizes[i] : 0;
            }
            qz_pointer_t src, dst;
            qz_page_pointer_init(&src, pages);
            qz_page_pointer_init(&dst, v.spare_pages);
            err = _qzlc_decompress_data_intern(ok.comp_type, QZLC_ENC_NONE_ARG, nullptr, &src, ok.data_len, &dst,
                                               ok.count, 0);
            if (err != nullptr) {
                // No page has changed lists yet, so restoring the sizes is enough to give the
                // caller's list back in its former shape. Its contents are still the compressed
                // bytes, and *bytes is set to 0 below.
                pg = qz_page_first(pages);
                for (qz_uint32_t i = 0; i < npages && pg != nullptr; i++, pg = qz_page_next(pg))
                    pg->size = saved[i];
            } else {
                // k expanded pages take the places of the caller's first k.
                const qz_uint32_t k = (ok.count + QZCL_READEXT_UNIT - 1) / QZCL_READEXT_UNIT;
                dl_list_t front, used;
                dl_init(&front);
                dl_init(&used);
                // The expanded pages must come first, so the caller's list is rebuilt by way of
                // front. With pages A B C, spares S T U V and k = 2, front gets S T and used gets
                // A B. Then C goes behind S T, that list moves back into pages as S T C, and A B
                // join the spares U V.
                move_first(v.spare_pages, &front, k);
                move_first(pages, &used, k);
                dl_concat(pages, &front);
                dl_concat(&front, pages);
                dl_concat(&used, v.spare_pages);
                const qzcl_remote_file_ops_t *ops = qzcl_remote_file_ops();
                // Tops the spares up to the exact number that the next compressed read demands.
                // The hook does not wait, so it may deliver fewer.
                if (v.spare_pages->count < QZCL_READEXT_SPARES && ops != nullptr &&
                    ops->alloc_file_pages_nowait != nullptr)
                    ops->alloc_file_pages_nowait(file, v.spare_pages, QZCL_READEXT_SPARES - v.spare_pages->count);
                // The pages just received from the caller still have sizes cut to their chunks.
                // They must offer a full unit again before they serve as a target for expansion.
                for (qz_page_t *s = qz_page_first(v.spare_pages); s != nullptr; s = qz_page_next(s))
                    s->size = QZCL_READEXT_UNIT;
                // Advances only when pages were exchanged; a plain read or a failed expansion
                // leaves it alone.
                if (v.read_seq != nullptr)
                    (*v.read_seq)++;
            }
        }
    }
    // Totals cover accepted answers only. For a compressed read of 8192 bytes that carried 3000,
    // wire_bytes grows by 3000, while read_bytes, payload and expanded grow by 8192.
    if (err == nullptr) {
        count(g_counts.payload, ok.count);
        count(ok.comp_type == QZ_LC_NONE ? g_counts.in_place : g_counts.expanded,
              ok.comp_type == QZ_LC_NONE ? in_place : ok.count);
        if (have_file && v.wire_bytes != nullptr)
            *v.wire_bytes += ok.data_len;
        if (have_file && v.read_bytes != nullptr)
            *v.read_bytes += ok.count;
        // Raised after the counters, because the read itself succeeded and the error just tells
        // the caller about the redirection.
        if (ok.reply_flags.reply_flags_len >= 1 && ok.reply_flags.reply_flags_val[0] == 1)
            err = qz_err_fmt(NOT_LOCAL, "remote readext (%s) succeeded with server side redirection", label);
    }
    if (err != nullptr) {
        log_err(__func__, err);
        // NOT_LOCAL keeps its byte count because the data is good; any other error reports 0
        // bytes.
        if (qz_errno(err) != NOT_LOCAL)
            *bytes = 0;
    }
    return err;
}

qz_err_t *qzcl_nfs_read_remote(qzcl_conn **conn, const qzcl_fh_t *fh, void *buf, qz_uint32_t count,
                               qz_uint64_t offset, qz_uint32_t *bytes)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || fh == nullptr || bytes == nullptr || (buf == nullptr && count != 0))
        return no_conn(__func__);
    *bytes = 0;
    READ3args args{};
    args.file = fh_in(fh);
    args.offset = offset;
    args.count = count;
    // detach_read is handed to the reply so that the caller's buffer is taken out before the
    // release, on the error returns as well.
    reply<READ3res> r(cat_xdrproc(xdr_READ3res), detach_read);
    preset_read(&r.res, buf, count);
    qz_err_t *e = call(conn, vendor(nc) ? nfsproc3_qzp_read_3 : nfsproc3_read_3, &args, &r, "READ", NFSPROC3_READ);
    if (e == nullptr && r.res.status != NFS3_OK)
        e = qzcl_nfs_err_fmt(word(r.res.status), "nfs read remote failed");
    // Each step runs only if the one before left no error, so *bytes stays 0 unless the whole
    // chain succeeded.
    if (e == nullptr)
        e = read_count(r.res.READ3res_u.resok, bytes, buf);
    if (e != nullptr)
        log_err(__func__, e);
    return e;
}

namespace {

void read_async_cb(CLIENT *, uint32_t, void *, void *, void *cb_arg, struct rpc_err err)
{
    qzcl_nfs_ctx_t *ctx = static_cast<qzcl_nfs_ctx_t *>(cb_arg);
    QZ_ASSERT_AS(ctx != nullptr, "ctx == NULL");
    // The steps below keep a fixed order: judge the reply, detach the buffer, release the reply,
    // give the context back, then call the reader. The callback comes last so that it can start
    // another read with the context already free.
    ctx->rpc_stat = err.re_status;
    READ3res &res = ctx->res.read;
    qz_err_t *e = nullptr;
    if (err.re_status != RPC_SUCCESS) {
        e = qzcl_nfs_err_fmt(err.re_status, "nfs async rpc error");
        log_err_line(__func__, __LINE__, e);
    } else if (res.status != NFS3_OK) {
        e = qzcl_nfs_err_fmt(word(res.status), "nfs async remote read error");
        log_err_line(__func__, __LINE__, e);
    }
    qz_uint32_t bytes = 0;
    if (e == nullptr && (e = read_count(res.READ3res_u.resok, &bytes, ctx->read_buf)) != nullptr)
        log_err_line(__func__, __LINE__, e);
    // Needed after an RPC failure as well: the context was zeroed, so its status still reads as
    // NFS3_OK and the preset buffer pointer would otherwise go into the release.
    detach_read(&res);
    qzcl_nfs_free_result(err.re_status, ctx->xdr_res, &res);
    // Copied out because the context belongs to the pool again after give_ctx.
    qzcl_read_cb_t cb = ctx->read_cb;
    void *arg = ctx->cb_arg;
    give_ctx(ctx);
    cb(arg, e, e == nullptr ? bytes : 0);
}

void readext_async_cb(CLIENT *, uint32_t, void *, void *, void *cb_arg, struct rpc_err err)
{
    qzcl_nfs_ctx_t *ctx = static_cast<qzcl_nfs_ctx_t *>(cb_arg);
    QZ_ASSERT_AS(ctx != nullptr, "ctx == NULL");
    ctx->rpc_stat = err.re_status;
    QZP_READEXT3res &res = ctx->res.readext;
    qz_err_t *e = nullptr;
    qz_uint32_t bytes = 0;
    if (err.re_status != RPC_SUCCESS) {
        e = qzcl_nfs_err_fmt(err.re_status, "nfs readext async rpc error");
        log_err_line(__func__, __LINE__, e);
    } else if (res.status != NFS3_OK) {
        e = qzcl_nfs_err_fmt(word(res.status), "nfs async remote readext error");
        log_err_line(__func__, __LINE__, e);
    } else {
        e = _qzcl_nfs_readext(ctx->file, &ctx->args.readext, &res, ctx->pages, &bytes, "async rpc buffer");
        // Only a scale-out connection may report a redirected read. On another one it is turned
        // into QZ_ERR_SYSTEM, so callers do not act on a redirection that cannot be.
        if (e != nullptr && qz_errno(e) == NOT_LOCAL && !scale_out(ctx->conn)) {
            e = qz_err_fmt(QZ_ERR_SYSTEM, "received an unexpected not local error");
        }
    }
    detach_readext(&res);
    qzcl_nfs_free_result(err.re_status, ctx->xdr_res, &res);
    qzcl_read_cb_t cb = ctx->read_cb;
    void *arg = ctx->cb_arg;
    give_ctx(ctx);
    // bytes is passed beside the error, unlike in read_async_cb, because NOT_LOCAL arrives with
    // valid data.
    cb(arg, e, bytes);
}

}  // namespace

qz_err_t *qzcl_nfs_read_remote_async(qzcl_nfs_conn_t *nc, const qzcl_fh_t *fh, void *buf, qz_uint32_t count,
                                     qz_uint64_t offset, qzcl_read_cb_t cb, void *arg)
{
    // Bad arguments are returned and cb is not called. Later failures go to cb and the function
    // returns null, so a caller gets the outcome by one route and must not also clean up on the
    // other.
    if (nc == nullptr || fh == nullptr || cb == nullptr || (buf == nullptr && count != 0))
        return no_conn(__func__);
    qzcl_nfs_ctx_t *ctx;
    if (qz_err_t *e = take_ctx(nc, &ctx)) {
        cb(arg, e, 0);
        return nullptr;
    }
    ctx->read_cb = cb;
    ctx->cb_arg = arg;
    ctx->args.read.file = fh_in(fh);
    ctx->args.read.offset = offset;
    ctx->args.read.count = count;
    preset_read(&ctx->res.read, buf, count);
    // Kept so that the completion can tell whether the data was decoded into this buffer, which
    // has to stay valid until cb runs.
    ctx->read_buf = buf;
    send(nc, ctx, vendor(nc) ? NFSPROC3_QZP_READ : NFSPROC3_READ, cat_xdrproc(xdr_READ3args), &ctx->args.read,
         cat_xdrproc(xdr_READ3res), &ctx->res.read, read_async_cb);
    return nullptr;
}

qz_err_t *qzcl_nfs_readext_remote(qzcl_conn **conn, const qzcl_fh_t *fh, dl_list_t *pages, qz_uint32_t count,
                                  qz_uint64_t offset, qzcl_file *file, qz_uint32_t read_flags, qz_uint32_t *bytes)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || fh == nullptr || bytes == nullptr)
        return no_conn(__func__);
    *bytes = 0;
    QZP_READEXT3args args;
    // Declared before the reply and therefore destroyed after it, so the chunk array still exists
    // while the reply is detached and released.
    qzp_readext_chunk chunks[QZCL_READEXT_CHUNKS];
    reply<QZP_READEXT3res> r(cat_xdrproc(xdr_QZP_READEXT3res), detach_readext);
    _qzcl_nfs_setup_readext_args(&args, &r.res, fh, count, offset, read_flags, pages, chunks);
    qz_err_t *e = call(conn, nfsproc3_qzp_readext_3, &args, &r, "READEXT", NFSPROC3_QZP_READEXT);
    if (e == nullptr && r.res.status != NFS3_OK)
        e = qzcl_nfs_err_fmt(word(r.res.status), "nfs readext remote failed");
    // Logged here because the failure happened before _qzcl_nfs_readext, which logs its own
    // errors.
    if (e != nullptr) {
        log_err(__func__, e);
        return e;
    }
    e = _qzcl_nfs_readext(file, &args, &r.res, pages, bytes, "sync rfc buffer");
    // Asks nc_of(conn) again and not nc, since call() was given conn by address and may have
    // changed the connection.
    if (e != nullptr && qz_errno(e) == NOT_LOCAL && !scale_out(nc_of(conn))) {
        e = qz_err_fmt(QZ_ERR_SYSTEM, "received an unxpected not local error");
    }
    return e;
}

qz_err_t *qzcl_nfs_readext_remote_async(qzcl_nfs_conn_t *nc, const qzcl_fh_t *fh, dl_list_t *pages,
                                        qz_uint32_t count, qz_uint64_t offset, qz_uint32_t read_flags,
                                        qzcl_read_cb_t cb, void *ra_ctx)
{
    if (nc == nullptr || fh == nullptr || cb == nullptr)
        return no_conn(__func__);
    qzcl_file *file = nullptr;
    dl_list_t *ra_pages = nullptr;
    const qzcl_remote_file_ops_t *ops = qzcl_remote_file_ops();
    // The file and the page list both come from the read-ahead context through the registered
    // table. Without them the read cannot be completed, and that is reported through cb.
    if (ops == nullptr || ops->ra_view == nullptr || !ops->ra_view(ra_ctx, &file, &ra_pages)) {
        cb(ra_ctx, qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "%s: no read-ahead context", __func__), 0);
        return nullptr;
    }
    // The read-ahead's own page list is the one the reply fills.
    if (pages == nullptr)
        pages = ra_pages;
    qzcl_nfs_ctx_t *ctx;
    if (qz_err_t *e = take_ctx(nc, &ctx)) {
        cb(ra_ctx, e, 0);
        return nullptr;
    }
    // file and pages are kept as pointers and used again when the reply arrives, so both must
    // remain valid until cb has run.
    ctx->read_cb = cb;
    ctx->cb_arg = ra_ctx;
    ctx->file = file;
    ctx->pages = pages;
    _qzcl_nfs_setup_readext_args(&ctx->args.readext, &ctx->res.readext, fh, count, offset, read_flags, pages,
                                 ctx->chunks);
    send(nc, ctx, NFSPROC3_QZP_READEXT, cat_xdrproc(xdr_QZP_READEXT3args), &ctx->args.readext,
         cat_xdrproc(xdr_QZP_READEXT3res), &ctx->res.readext, readext_async_cb);
    return nullptr;
}

// ---- Writes ----

qz_err_t *qzcl_nfs_write_remote(qzcl_conn **conn, const qzcl_fh_t *fh, qzcl_file *file, const void *data,
                                qz_uint32_t count, qz_uint64_t offset, qz_uint32_t *stable, qz_uint32_t kind,
                                qz_uint32_t *bytes, qz_uint64_t *verf)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || fh == nullptr || stable == nullptr || bytes == nullptr || (data == nullptr && count != 0))
        return no_conn(__func__);
    *bytes = 0;
    qz_uint32_t how = *stable;
    bool ha_write = false;
    qzcl_remote_file_view_t v;
    const bool have_file = file_view(file, &v);
    // A marked file records that such a write was sent and adds HA_STABLE to the stable word,
    // whichever procedure is used. ha_write, which can force the enhanced form, also needs ha_on
    // to be set.
    if (have_file && v.open_state != nullptr && (*v.open_state & OPEN_STATE_HA_MARK) != 0) {
        *v.open_state |= OPEN_STATE_HA_SENT;
        how |= HA_STABLE;
        ha_write = v.ha_on != nullptr && *v.ha_on != 0;
    }
    // The enhanced form needs the vendor protocol and either kind 1 or 2 or an HA write. On a
    // standard connection a write of kind 1 or 2 goes out as a plain WRITE.
    const bool enhanced = vendor(nc) && (kind == 1 || kind == 2 || ha_write);
    const WRITE3resok *ok = nullptr;
    qz_uint32_t status;
    qz_err_t *redirect = nullptr;
    // Both replies are declared outside the branches because ok points into one of them and is
    // read after the branches have ended.
    reply<QZP_ENHANCED_WRITE3res> er(cat_xdrproc(xdr_QZP_ENHANCED_WRITE3res));
    reply<WRITE3res> wr(cat_xdrproc(xdr_WRITE3res));
    if (enhanced) {
        QZP_ENHANCED_WRITE3args args{};
        args.file = fh_in(fh);
        args.offset = offset;
        args.count = count;
        args.stable = static_cast<stable_how>(how);
        args.data.data_len = count;
        args.data.data_val = static_cast<char *>(const_cast<void *>(data));
        // An HA write may get here with another kind, which is sent as 0.
        args.write_kind = kind == 1 || kind == 2 ? kind : 0;
        qz_uint32_t include_word = 0;
        // The extra word is sent only for an HA write with a nonzero include_stream; otherwise the
        // list stays empty. It points at a local, which outlives the call.
        if (ha_write && v.include_stream != nullptr && *v.include_stream != 0) {
            include_word = *v.include_stream;
            args.ext_words.ext_words_len = 1;
            args.ext_words.ext_words_val = &include_word;
        }
        if (qz_err_t *e = call(conn, nfsproc3_qzp_enhanced_write_3, &args, &er, "QZP_ENHANCED_WRITE",
                               NFSPROC3_QZP_ENHANCED_WRITE))
            return e;
        status = word(er.res.reply.status);
        // The write has been done even so. The error is held back until the outputs are filled and
        // is returned only with a good status, so a caller that gets NOT_LOCAL can still use
        // *bytes, *verf and *stable.
        if (scale_out(nc_of(conn)) && er.res.ext_words.ext_words_len >= 1 && er.res.ext_words.ext_words_val[0] == 1)
            redirect = qz_err_fmt(NOT_LOCAL, "nfsproc3_ksv_enhanced_write_3 succeeded with server side redirection");
        if (status == NFS3_OK)
            ok = &er.res.reply.qzp_enhanced_write_reply_u.resok;
    } else {
        WRITE3args args{};
        args.file = fh_in(fh);
        args.offset = offset;
        args.count = count;
        args.stable = static_cast<stable_how>(how);
        args.data.data_len = count;
        args.data.data_val = static_cast<char *>(const_cast<void *>(data));
        if (qz_err_t *e = call(conn, vendor(nc) ? nfsproc3_qzp_write_3 : nfsproc3_write_3, &args, &wr, "WRITE",
                               NFSPROC3_WRITE))
            return e;
        status = word(wr.res.status);
        if (status == NFS3_OK)
            ok = &wr.res.WRITE3res_u.resok;
    }
    if (ok == nullptr) {
        return qzcl_nfs_err_fmt(status, enhanced ? "nfs enhanced write remote failed" : "nfs write remote failed");
    }
    *bytes = ok->count;
    // *stable changes meaning on the way out: it goes in as the stability asked for and comes back
    // as 1 if the server committed with FILE_SYNC, otherwise 0, so DATA_SYNC also gives 0. When
    // the write fails it keeps the request's value.
    if (verf != nullptr)
        *verf = ok->verf;
    *stable = ok->committed == FILE_SYNC ? 1 : 0;
    return redirect;
}

namespace {

// The two specializations find the common WRITE3resok inside either reply type, or give null for a
// bad status. Together with write_status they let write_done serve plain and enhanced writes with
// one body.
template <typename R>
const WRITE3resok *write_ok(R *res);
template <>
const WRITE3resok *write_ok(WRITE3res *res)
{
    return res->status == NFS3_OK ? &res->WRITE3res_u.resok : nullptr;
}
template <>
const WRITE3resok *write_ok(QZP_ENHANCED_WRITE3res *res)
{
    return res->reply.status == NFS3_OK ? &res->reply.qzp_enhanced_write_reply_u.resok : nullptr;
}
qz_uint32_t write_status(const WRITE3res *res) { return word(res->status); }
qz_uint32_t write_status(const QZP_ENHANCED_WRITE3res *res) { return word(res->reply.status); }

template <typename R>
void write_done(void *cb_arg, struct rpc_err err, R *res)
{
    qzcl_nfs_ctx_t *ctx = static_cast<qzcl_nfs_ctx_t *>(cb_arg);
    QZ_ASSERT_AS(ctx != nullptr, "ctx == NULL");
    QZ_ASSERT_AS(ctx->conn != nullptr, "nfs_conn == NULL");
    ctx->rpc_stat = err.re_status;
    // Without an RPC answer the reply holds nothing decoded, so it is not looked at and the
    // callback gets zeros beside the RPC status. A status of 0 therefore means success only if the
    // RPC status is good too.
    const bool replied = err.re_status == RPC_SUCCESS;
    const WRITE3resok *ok = replied ? write_ok(res) : nullptr;
    const qz_uint32_t status = replied ? write_status(res) : 0;
    // A local copy, because the callback receives a pointer to it; that pointer is good only
    // during the callback.
    const qz_uint64_t verf = ok != nullptr ? ok->verf : 0;
    // Here the callback runs before the reply and the context are released, the reverse of the
    // read completions. While it runs, this context is still missing from the pool.
    ctx->write_cb(ctx->cb_arg, err.re_status, status, ok != nullptr ? ok->committed : 0,
                  ok != nullptr ? ok->count : 0, &verf);
    qzcl_nfs_free_result(err.re_status, ctx->xdr_res, res);
    give_ctx(ctx);
}

void write_async_cb(CLIENT *, uint32_t, void *, void *res, void *cb_arg, struct rpc_err err)
{
    // The cast must fit the reply that was sent with this callback: write_async_cb goes with
    // ctx->res.write, ksvwrite_async_cb with ctx->res.ewrite.
    write_done(cb_arg, err, static_cast<WRITE3res *>(res));
}

void ksvwrite_async_cb(CLIENT *, uint32_t, void *, void *res, void *cb_arg, struct rpc_err err)
{
    write_done(cb_arg, err, static_cast<QZP_ENHANCED_WRITE3res *>(res));
}

}  // namespace

qz_err_t *qzcl_nfs_write_remote_async(qzcl_file *file, const void *data, qz_uint32_t count, qz_uint64_t offset,
                                      qz_uint32_t stable, qz_uint32_t kind, qzcl_write_cb_t cb, void *arg)
{
    qzcl_remote_file_view_t v;
    // Only this check is reported by return value. From here on failures reach cb as an RPC status
    // with zero counts and the function returns null.
    if (cb == nullptr || (data == nullptr && count != 0))
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s: null arg", __func__);
    const qz_uint64_t zero = 0;
    // Connection and handle come from the file view, so a file without a view cannot be written
    // and is answered with RPC_FAILED.
    if (!file_view(file, &v) || v.conn == nullptr || v.fh == nullptr) {
        cb(arg, RPC_FAILED, 0, 0, 0, &zero);
        return nullptr;
    }
    qzcl_nfs_conn_t *nc = qzcl_nfs_of(v.conn);
    if (v.open_state != nullptr && (*v.open_state & OPEN_STATE_HA_MARK) != 0) {
        *v.open_state |= OPEN_STATE_HA_SENT;
        stable |= HA_STABLE;
    }
    qzcl_nfs_ctx_t *ctx;
    if (qz_err_t *e = take_ctx(nc, &ctx)) {
        log_err(__func__, e);
        // Whatever kept a context from being had, the callback sees RPC_TIMEDOUT; the actual
        // reason is in the log line.
        cb(arg, RPC_TIMEDOUT, 0, 0, 0, &zero);
        return nullptr;
    }
    ctx->write_cb = cb;
    ctx->cb_arg = arg;
    if (kind == 1 || kind == 2) {
        QZP_ENHANCED_WRITE3args &a = ctx->args.ewrite;
        a.file = fh_in(v.fh);
        a.offset = offset;
        a.count = count;
        a.stable = static_cast<stable_how>(stable);
        a.data.data_len = count;
        // Points at the caller's data and is no copy. The const is cast away to fit the generated
        // type.
        a.data.data_val = static_cast<char *>(const_cast<void *>(data));
        a.write_kind = kind;
        send(nc, ctx, NFSPROC3_QZP_ENHANCED_WRITE, cat_xdrproc(xdr_QZP_ENHANCED_WRITE3args), &a,
             cat_xdrproc(xdr_QZP_ENHANCED_WRITE3res), &ctx->res.ewrite, ksvwrite_async_cb);
        return nullptr;
    }
    WRITE3args &a = ctx->args.write;
    a.file = fh_in(v.fh);
    a.offset = offset;
    a.count = count;
    a.stable = static_cast<stable_how>(stable);
    a.data.data_len = count;
    a.data.data_val = static_cast<char *>(const_cast<void *>(data));
    send(nc, ctx, vendor(nc) ? NFSPROC3_QZP_WRITE : NFSPROC3_WRITE, cat_xdrproc(xdr_WRITE3args), &a,
         cat_xdrproc(xdr_WRITE3res), &ctx->res.write, write_async_cb);
    return nullptr;
}

qz_err_t *qzcl_nfs_ksv_commit(qzcl_conn **conn, const qzcl_fh_t *fh, qz_uint64_t *verf, qz_uint32_t *option,
                              qz_uint32_t *size_valid, qz_uint64_t *size)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || fh == nullptr)
        return no_conn(__func__);
    qz_err_t *e;
    qz_uint32_t status;
    const COMMIT3resok *ok = nullptr;
    reply<QZP_COMMIT3res> kr(cat_xdrproc(xdr_QZP_COMMIT3res));
    reply<COMMIT3res> r(cat_xdrproc(xdr_COMMIT3res));
    // Version 14 and later use the vendor commit, version 13 and earlier the standard COMMIT,
    // which has no place for the option.
    if (nc->qzr_max_version >= KSV_COMMIT_MIN) {
        QZP_COMMIT3args args{};
        args.file = fh_in(fh);
        // An option of 0 or a null pointer sends no extra word. The request points at this local,
        // which stays in scope until call() has returned.
        qz_uint32_t opt = option != nullptr ? *option : 0;
        if (opt != 0) {
            args.ext_words.ext_words_len = 1;
            args.ext_words.ext_words_val = &opt;
        }
        e = call(conn, nfsproc3_qzp_commit_3, &args, &kr, "KSVCOMMIT", NFSPROC3_QZP_COMMIT);
        status = word(kr.res.reply.status);
        if (e == nullptr && status == NFS3_OK)
            ok = &kr.res.reply.qzp_commit_reply_u.resok;
    } else {
        // A COMMIT request has the same three fields, file, offset and count. Zero for the last
        // two asks for the whole file, which in NFSv3 means from offset 0 to the end.
        READ3args args{};
        args.file = fh_in(fh);
        e = call(conn, nfsproc3_commit_3, &args, &r, "COMMIT", NFSPROC3_COMMIT);
        status = word(r.res.status);
        if (e == nullptr && status == NFS3_OK)
            ok = &r.res.COMMIT3res_u.resok;
    }
    // Cleared whether the commit worked or not, so a caller that repeats it has to set the option
    // again.
    if (option != nullptr)
        *option = 0;
    if (e != nullptr)
        return e;
    if (ok == nullptr)
        return qzcl_nfs_err_fmt(status, "nfs ksv commit failed");
    if (verf != nullptr)
        *verf = ok->verf;
    // The size comes from the attributes after the commit, which a server may leave out. Then
    // *size_valid and *size are both 0, so a size of 0 counts only when *size_valid is 1. Both
    // pointers are needed, or neither is written.
    if (size_valid != nullptr && size != nullptr) {
        const post_op_attr &after = ok->file_wcc.after;
        *size_valid = after.attributes_follow == 1 ? 1 : 0;
        *size = after.attributes_follow == 1 ? after.post_op_attr_u.attributes.size : 0;
    }
    return nullptr;
}

// ---- Shared-memory forms: no shared memory in this library ----

qz_err_t *qzcl_nfs_read_shm(qzcl_conn **, const qzcl_fh_t *, const qzp_shm_extent *, qz_uint32_t, qz_uint32_t,
                            qz_uint64_t, qz_uint32_t *bytes)
{
    // Zeroed so that a caller that looks at the count despite the error does not take an old value
    // for progress.
    if (bytes != nullptr)
        *bytes = 0;
    return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "nfs read shm failed: shared memory not implemented");
}

qz_err_t *qzcl_nfs_write_shm(qzcl_conn **, const qzcl_fh_t *, const qzp_shm_extent *, qz_uint32_t, qz_uint32_t,
                             qz_uint64_t, qz_uint32_t *, qz_uint32_t *bytes, qz_uint64_t *)
{
    if (bytes != nullptr)
        *bytes = 0;
    return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "nfs write shm failed: shared memory not implemented");
}

qz_err_t *qzcl_nfs_write_shm_async(qzcl_nfs_conn_t *nc, const qzcl_fh_t *, const qzp_shm_extent *, qz_uint32_t,
                                   qz_uint32_t, qz_uint64_t, qz_uint32_t *, qzcl_write_cb_t cb, void *arg)
{
    const qz_uint64_t zero = 0;
    if (nc != nullptr) {
        // The pool is looked at under async_mutex, and the result serves the log line only; the
        // answer to the caller is the same either way.
        qz_mutex_lock(&nc->async_mutex);
        const bool pool = nc->ctx_pool != nullptr;
        qz_mutex_unlock(&nc->async_mutex);
        if (!pool)
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s: invalid connection detected", __func__);
    }
    // Nothing can be sent without shared memory: the answer of a call that
    // never went out.
    if (cb != nullptr)
        cb(arg, RPC_FAILED, NFS3ERR_IO, 0, 0, &zero);
    return nullptr;
}
