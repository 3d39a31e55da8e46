// Read-ahead: asynchronous READ / READEXT calls kept 64, then 32, buffers
// ahead of a sequential reader; their completions (on the polling thread);
// the consumer that hands their pages to the reader; the clean-up.
#include <cstring>

#include "core/qzcl_log.h"
#include "core/qzcl_path.h"
#include "core/qzcl_read.h"
#include "core/qzcl_read_priv.h"
#include "core/qzcl_remote_calls.h"
#include "core/qzcl_write.h"
#include "runtime/qz_init.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"

namespace {
constexpr qz_uint64_t kUsPerSec = 1000000ull;

// Holds a lock for the length of a scope, so an early return in the middle still releases it.
// Copying is deleted because a second copy would unlock the same mutex twice.
struct mutex_guard {
    qz_mutex_t *m;
    explicit mutex_guard(qz_mutex_t *mu) : m(mu) { qz_mutex_lock(m); }
    ~mutex_guard() { qz_mutex_unlock(m); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;
};

// The acquire load pairs with the release store below: a thread that sees ra_stopped or ra_err set
// also sees what the setting thread wrote before it.
qz_uint32_t load(const qz_uint32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store(qz_uint32_t *p, qz_uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

bool below_rpc_limit(qzcl_conn_t *conn)
{
    // A connection without a limit of its own (0) gets 16. The test is strict, so with 16 calls
    // outstanding the answer is already false.
    qz_uint32_t max = conn->max_async_rpcs != 0 ? conn->max_async_rpcs : QZCL_READ_MAX_RPCS;
    return load(&conn->outstanding_rpcs) < max;
}

// The count is only a snapshot, since the lock is dropped before the caller acts on it; trigger
// therefore checks again how many pages it really received.
qz_uint32_t free_bufs(qzcl_file_t *file, const qzcl_file_read_t *rd)
{
    qz_mutex_lock(&qzcl->mutex);
    qz_uint32_t n = file->pool_region != nullptr ? file->pool_free.count : qzcl->free_pages.count;
    qz_mutex_unlock(&qzcl->mutex);
    // A file with decompression pages keeps one batch of 8 in reserve: 20 free pages count as 12,
    // and 8 or fewer count as none, which also keeps the unsigned subtraction from wrapping.
    if (rd->decomp_pages.count != 0)
        n = n > QZCL_READ_BATCH_PAGES ? n - QZCL_READ_BATCH_PAGES : 0;
    return n;
}

// May leave fewer than n pages on the list, even none, so the caller must look at pages->count. A
// file without its own pool region draws on the global list.
void take_pages_nowait(qzcl_file_t *file, dl_list_t *pages, qz_uint32_t n)
{
    if (file->pool_region == nullptr)
        qzcl_alloc_pages_global(pages, n);
    else if (!qzcl_alloc_file_pages_warm(file, pages, n))
        qzcl_alloc_file_pages_nowait(file, pages, n);
}

// Sends one context's call (pages already on the context).
void send_ctx(qzcl_conn_t *conn, qzcl_file_t *file, qzcl_file_read_t *rd, qzcl_ra_ctx_t *ctx, bool readext)
{
    qz_uint32_t bytes = ctx->sent_pages * QZCL_PAGE_SIZE;
    // Each call takes its offset from ra_offset and moves it on by the bytes asked, so contexts
    // stand in ra_list in rising file order. The consumer relies on this when it looks at the head
    // alone.
    ctx->offset = rd->ra_offset;
    rd->ra_offset += bytes;
    {
        mutex_guard g(&file->ra_mutex);
        // The context is listed and counted before the call goes out, because the completion may
        // run inside the send, as it does below without a remote layer. Counting afterwards would
        // let the completion subtract bytes not yet added.
        dl_enqueue(&file->ra_list, &ctx->link);
        rd->ra_count += bytes;
    }
    qzcl_stat_add(conn, QZCL_ST_n_ras, 1);
    __atomic_fetch_add(&conn->outstanding_rpcs, 1u, __ATOMIC_ACQ_REL);
    __atomic_fetch_add(&rd->async_reads, 1u, __ATOMIC_ACQ_REL);
    ctx->send_time = qzcl_get_time_usecs();
    bool sent = readext ? qzcl_nfs_readext_remote_async != nullptr : qzcl_nfs_read_remote_async != nullptr;
    if (!sent) {
        // No remote layer: the call completes at once with its absence.
        qzcl_read_async_cb(ctx, qz_err_absent(readext ? "qzcl_nfs_readext_remote_async" : "qzcl_nfs_read_remote_async"),
                           0);
        // The completion has already run, so the context must not be touched again here; a
        // consumer may free it once its lock is released.
        return;
    }
    // The completion runs once for every call sent, also for one refused
    // on sending, so the result needs no handling here.
    if (readext)
        (void)qzcl_nfs_readext_remote_async(qzcl_nfs_of(conn), &file->nv->fh, &ctx->pages, bytes, ctx->offset,
                                            rd->readext_opts, qzcl_read_async_cb, ctx);
    else
        (void)qzcl_nfs_read_remote_async(qzcl_nfs_of(conn), &file->nv->fh, qz_page_first(&ctx->pages)->data, bytes,
                                         ctx->offset, qzcl_read_async_cb, ctx);
}

// Tops the calls in flight up to the window, in contexts of at most 8 pages, and does nothing when
// the room is less than one batch. It takes ra_mutex itself, directly and through send_ctx, so the
// caller must not hold it.
void trigger(qzcl_conn_t *conn, qzcl_file_t *file, bool readext)
{
    qzcl_file_read_t *rd = file->rd;
    if (rd->ra_offset >= rd->ra_file_size) {
        store(&rd->ra_stopped, 1);
        return;
    }
    // ra_offset equals ra_start only until the first call is sent, so the 64-page window applies
    // to the start and 32 pages from then on.
    qz_uint32_t window = rd->ra_offset == rd->ra_start ? QZCL_RA_FIRST_WINDOW : QZCL_RA_WINDOW;
    qz_uint32_t outstanding;
    {
        mutex_guard g(&file->ra_mutex);
        outstanding = rd->ra_count / QZCL_PAGE_SIZE;
    }
    // With 20 pages outstanding of 32, 12 are asked for and go out as calls of 8 and 4 pages if
    // the memory allows. With 25 outstanding the room is 7, below a batch, and nothing is sent.
    // The first comparison keeps the unsigned subtraction from wrapping.
    if (window <= outstanding || window - outstanding < QZCL_READ_BATCH_PAGES)
        return;
    qz_uint64_t n = window - outstanding;
    // Rounded up so that a partial last page still gets a buffer; a file with one byte beyond
    // ra_offset has one page left.
    qz_uint64_t left = (rd->ra_file_size - rd->ra_offset + QZCL_PAGE_SIZE - 1) / QZCL_PAGE_SIZE;
    if (n > left)
        n = left;
    dl_list_t pages;
    dl_init(&pages);
    take_pages_nowait(file, &pages, static_cast<qz_uint32_t>(n));
    // A short allocation is used only if it fills at least one batch: 9 pages of 12 wanted are
    // sent, 5 of 12 are given back. Fewer than 8 are accepted when that is all that was wanted, as
    // at the end of the file.
    if (pages.count == 0 || (pages.count < n && pages.count < QZCL_READ_BATCH_PAGES)) {
        qzcl_stat_add(conn, QZCL_ST_n_ra_no_bufs, 1);
        if (pages.count != 0)
            (void)qzcl_free_pages(&pages);
        return;
    }
    if (readext && rd->ra_moved) {
        qzcl_stat_t attr{};
        // The reader's pin moves with the connection (and with the lookup
        // below); once there it is given back to the slot the reader
        // releases, and the sends go to the new node.
        qzcl_conn_t *held = conn;
        qz_err_t *err = qzcl_referral_redirect_connection(&conn, &file->nv->fh, file->nv->path, &attr, 0);
        if (err != nullptr) {
            qz_log(0, QZ_LOG_INFO, nullptr, "%s: Unable to redirect connection, error = %d (%s)", __func__,
                   qz_errno(err), qz_errstr(err));
        } else {
            qz_log(0, QZ_LOG_INFO, nullptr, "%s: Connection redirected to the new location (%s) where the file has moved",
                   __func__, conn->nfs_conn.host_ip);
            conn->cur_file = file;
            qzcl_fh_t fh{};
            if (qzcl_resolve_pathname_flags(&conn, file->nv->path, 0, &fh) == nullptr)
                file->nv->fh = fh;
        }
        (void)qzcl_redirect_pin_back(held, conn);
    }
    while (pages.count != 0) {
        qzcl_ra_ctx_t *ctx = qzcl_alloc_ra_ctx(file);
        if (ctx == nullptr)
            break;
        qz_uint32_t k = 0;
        while (k < QZCL_READ_BATCH_PAGES && pages.count != 0) {
            qz_page_t *pg = qz_page_first(&pages);
            // A plain READ receives one data pointer for the whole call, so its pages must be
            // adjacent in memory. At a gap the context is sent with what it has and the next page
            // starts another one; READEXT takes the page list and needs no such check.
            if (!readext && k > 0) {
                qz_page_t *prev = qz_page_from_elem(ctx->pages.tail);
                if (pg->data != prev->data + QZCL_PAGE_SIZE) {
                    qz_log(0, QZ_LOG_DEBUG, nullptr, "Found a gap after %d buffers cd=%d", static_cast<int>(k),
                           conn->cd);
                    break;
                }
            }
            dl_enqueue(&ctx->pages, _dl_dequeue(&pages));
            k++;
        }
        ctx->sent_pages = k;
        send_ctx(conn, file, rd, ctx, readext);
    }
    // Pages remain here only when no context could be had; those already sent belong to their
    // contexts.
    if (pages.count != 0)
        (void)qzcl_free_pages(&pages);
}

qzcl_conn_t *open_conn(qzcl_file_t *file, qz_err_t **err)
{
    qzcl_conn_t *conn = qzcl_get_conn_from_file(file);
    *err = __atomic_load_n(&conn->nv->state, __ATOMIC_ACQUIRE) == QZCL_NV_CONN_OPEN
               ? nullptr
               : qz_err_fmt(QZ_ERR_SYSTEM, "connection no longer valid");
    return conn;
}

// Hands up to want bytes of a ready context's pages to the caller.
// Entered with the context's lock held.
qz_err_t *hand_out(qzcl_file_t *file, qzcl_file_read_t *rd, qzcl_ra_ctx_t *ctx, dl_list_t *out, qz_uint32_t want,
                   qz_uint32_t *done)
{
    // A short reply limits what is taken. With two full pages in the context and one and a half
    // wanted, the first page moves to the caller whole and half of the second is copied, leaving
    // first_consumed at half a page; the next read is copied from there.
    qz_uint32_t take = ctx->count < want ? ctx->count : want;
    while (take > 0) {
        if (ctx->pages.count == 0) {
            qz_log(0, QZ_LOG_DEBUG, nullptr, "Unexpected short read");
            return qz_err_fmt(QZ_ERR_EMPTY, "Unexpected short read");
        }
        qz_page_t *pg = qz_page_first(&ctx->pages);
        qz_uint32_t unread = pg->size - static_cast<qz_uint32_t>(ctx->first_consumed);
        qz_uint32_t n = unread < take ? unread : take;
        // Pages change lists only as a whole, so one that is partly read, or that holds more than
        // is wanted, stays with the context until its last byte is consumed. Only then does it
        // return to the free list.
        if (ctx->first_consumed != 0 || unread > take) {
            // A part of a page goes out through a spare page.
            if (rd->spare_pages.count == 0)
                qzcl_alloc_file_pages_nowait(file, &rd->spare_pages, 1);
            if (rd->spare_pages.count == 0)
                return nullptr; // no spare: the caller falls back
            qz_page_t *sp = qz_page_from_elem(_dl_dequeue(&rd->spare_pages));
            std::memcpy(sp->data, pg->data + ctx->first_consumed, n);
            sp->size = n;
            dl_enqueue(out, &sp->dlink);
            ctx->first_consumed += n;
            if (ctx->first_consumed == pg->size) {
                (void)_dl_dequeue(&ctx->pages);
                ctx->first_consumed = 0;
                qz_mutex_lock(&qzcl->mutex);
                qzcl_append_to_free_list(qzcl_buf_from_elem(&pg->dlink));
                qz_mutex_unlock(&qzcl->mutex);
            }
        } else {
            dl_enqueue(out, _dl_dequeue(&ctx->pages));
        }
        *done += n;
        // Offset, count and the caller's done advance together. That keeps ctx->offset equal to
        // the next byte the reader needs, which the consumer checks before taking more from the
        // context.
        ctx->offset += n;
        ctx->count -= n;
        take -= n;
    }
    return nullptr;
}
} // namespace

// ---- Contexts ----

qzcl_ra_ctx_t *qzcl_alloc_ra_ctx(qzcl_file_t *file)
{
    qzcl_file_read_t *rd = file->rd;
    if (rd == nullptr || rd->ctx_pool == nullptr)
        return nullptr;
    qz_mutex_lock(&file->async_mutex);
    // There are never more contexts than pages: a free one is always there
    // for pages in hand, so no wait is needed (none under this mutex).
    auto *ctx = static_cast<qzcl_ra_ctx_t *>(qz_pool_alloc(rd->ctx_pool, QZ_TRUE));
    qz_mutex_unlock(&file->async_mutex);
    if (ctx == nullptr)
        return nullptr;
    std::memset(static_cast<void *>(ctx), 0, sizeof *ctx);
    // A fresh context is in no list; the poison marks this until send_ctx links it, and it is put
    // back whenever the context is unlinked.
    ctx->link.next = ctx->link.prev = DL_POISON;
    dl_init(&ctx->pages);
    ctx->file = file;
    qz_mutex_init(&ctx->mutex, "qzcl ra ctx mutex");
    qz_cond_init(&ctx->cond, "qzcl ra ctx cond");
    return ctx;
}

// The context must already be out of ra_list with its lock released, since the lock is destroyed
// here. The contention figures are read before that, and the pool gets the memory back last
// because it can then be reused at once. Takes async_mutex.
void qzcl_free_ra_ctx(qzcl_ra_ctx_t *ctx)
{
    qzcl_file_t *file = ctx->file;
    if (ctx->pages.count != 0)
        (void)qzcl_free_pages(&ctx->pages);
    __atomic_fetch_add(&file->rd->ctx_lock_contended, ctx->mutex.contended, __ATOMIC_RELAXED);
    __atomic_fetch_add(&file->rd->ctx_lock_wait_cycles, ctx->mutex.wait_cycles, __ATOMIC_RELAXED);
    qz_cond_destroy(&ctx->cond);
    qz_mutex_destroy(&ctx->mutex);
    qz_mutex_lock(&file->async_mutex);
    qz_pool_free(file->rd->ctx_pool, ctx);
    qz_mutex_unlock(&file->async_mutex);
}

// ---- Triggers ----

void qzcl_trigger_sn_readahead(qzcl_conn_t *conn, qzcl_file_t *file) { trigger(conn, file, false); }
void qzcl_trigger_sn_readahead_readext(qzcl_conn_t *conn, qzcl_file_t *file) { trigger(conn, file, true); }

void qzcl_trigger_readahead(qzcl_conn_t *conn, qzcl_file_t *file)
{
    // At the limit nothing is queued for later: the attempt is only counted, and a later read has
    // to trigger again.
    if (!below_rpc_limit(conn)) {
        qzcl_stat_add(conn, QZCL_ST_n_ra_pending_max, 1);
        return;
    }
    trigger(conn, file, conn->nfs_conn.qzr_max_version >= QZCL_READEXT_MIN_VERSION);
}

// ---- Completion ----

void qzcl_read_async_cb(void *arg, qz_err_t *err, qz_uint32_t bytes)
{
    auto *ctx = static_cast<qzcl_ra_ctx_t *>(arg);
    qzcl_file_t *file = ctx->file;
    qzcl_file_read_t *rd = file->rd;
    qzcl_conn_t *conn = qzcl_get_conn_from_file(file);
    if (conn->stats != nullptr) {
        qzcl_stat_add(conn, QZCL_ST_ra_data_latency, qzcl_get_time_usecs() - ctx->send_time);
        qzcl_stat_add(conn, QZCL_ST_n_ra_cbs, 1);
    }
    qzcl_rpc_complete(ctx, conn);
    qz_log(0, QZ_LOG_DEBUG, nullptr, "%s(): ret_count: %lu", __func__, static_cast<unsigned long>(bytes));
    // Copied while the context still exists, because the accounting at the end needs it after the
    // consumer may have freed the context.
    qz_uint32_t sent = ctx->sent_pages * QZCL_PAGE_SIZE;
    qz_err_t *bad = nullptr;
    if (err == nullptr && bytes > sent)
        bad = qz_err_fmt(QZ_ERR_CORRUPTED, "read-ahead reply of %u bytes exceeds the %u asked", bytes, sent);
    {
        mutex_guard g(&ctx->mutex);
        // Both flags are set at the start of the locked section but can be seen under the lock
        // only after its end. A consumer or clean-up that finds them set therefore also finds
        // sizes, count and error in place.
        ctx->flags |= QZCL_RA_DONE | QZCL_RA_READY;
        if (bad != nullptr)
            err = bad;
        bool moved = qz_errno(err) == QZ_ERR_FILE_MOVED;
        // A failure other than 5545, or a reply without data, stops further triggers. The pages go
        // back at once, so the consumer finds an empty context and looks at its error.
        if ((err != nullptr && !moved) || bytes == 0) {
            store(&rd->ra_stopped, 1);
            (void)qzcl_free_pages(&ctx->pages);
            bytes = 0;
        }
        // Bytes to the pages in order; pages without data go back.
        qz_uint32_t left = bytes;
        qz_uint32_t used = 0;
        // A reply of two pages and 100 bytes to an 8-page call sets the sizes to full, full and
        // 100; used ends at 3 and the last five pages are returned below. Without this trimming
        // the consumer would not see the context as emptied when its data is gone.
        for (dl_elem_t *e = ctx->pages.head; e != nullptr && left > 0; e = e->next, used++) {
            qz_page_t *pg = qz_page_from_elem(e);
            pg->size = left < QZCL_PAGE_SIZE ? left : QZCL_PAGE_SIZE;
            left -= pg->size;
        }
        if (ctx->pages.count > used) {
            qz_mutex_lock(&qzcl->mutex);
            while (ctx->pages.count > used) {
                dl_elem_t *e = ctx->pages.tail;
                dl_remove_elem(&ctx->pages, e);
                qzcl_buf_t *b = qzcl_buf_from_elem(e);
                qz_log(0, QZ_LOG_DEBUG, nullptr, "readahead is freeing buffer %d (%d)",
                       static_cast<int>(b - file->pool_bufs), static_cast<int>(ctx->pages.count));
                qzcl_append_to_free_list(b);
            }
            qz_mutex_unlock(&qzcl->mutex);
        }
        if (err != nullptr) {
            std::memcpy(&ctx->err_rec, err, sizeof ctx->err_rec);
            ctx->err = &ctx->err_rec;
        }
        if (err == nullptr || moved)
            ctx->count = bytes;
        if (ctx->waiters != 0)
            qz_cond_broadcast(&ctx->cond);
    }
    // ctx may be freed by the consumer from here on.
    mutex_guard g(&file->ra_mutex);
    // The file's lock is taken only after the context's was released, since the consumer nests
    // them the other way round. An unsigned ra_count below sent would wrap to a huge value and
    // block every later trigger, so it is set to 0 instead.
    if (rd->ra_count < sent) {
        qz_log(0, QZ_LOG_ERR, nullptr, "%s(): ra_count %u below the %u bytes completed", __func__, rd->ra_count, sent);
        rd->ra_count = 0;
    } else {
        rd->ra_count -= sent;
    }
    if (rd->ra_count == 0 && rd->ra_waiters != 0)
        qz_cond_signal(&rd->ra_cond);
    // Dropped last, because the drain waits on this counter: once it reads 0, the context has been
    // filled in and ra_count settled.
    __atomic_fetch_sub(&rd->async_reads, 1u, __ATOMIC_ACQ_REL);
}

// ---- Consumer ----

qz_err_t *qzcl_get_readahead_data(qzcl_file_t *file, dl_list_t *pages, qz_uint32_t count, qz_uint64_t offset,
                                  qz_uint32_t *bytes_done, qz_uint32_t *fallback)
{
    *bytes_done = 0;
    *fallback = 0;
    // The list must start empty because a fallback frees everything on it.
    if (pages->count != 0)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "page list not empty");
    qz_uint64_t t0 = qzcl_get_time_usecs();
    if (!(file->nv->open_flags & QZCL_OF_READ))
        return qz_err_fmt(QZ_ERR_PRIVILEGE, "file not opened for reading");
    qzcl_file_read_t *rd = file->rd;
    qzcl_conn_t *conn = qzcl_get_conn_from_file(file);
    // Runs for the first read and for the first one after a clean-up. ra_started is set only once
    // the size and the spare pages are there, so a failure here leaves the start to be tried again
    // by the next read.
    if (!rd->ra_started) {
        qzcl_stat_t attr{};
        if (qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_nfs_getattr, &conn, &file->nv->fh, &attr))
            return err;
        rd->ra_file_size = attr.size;
        if (qz_err_t *err = qzcl_alloc_file_pages(file, &rd->spare_pages, QZCL_RA_SPARE_PAGES, 1))
            return err;
        rd->ra_offset = rd->ra_start = offset;
        store(&rd->ra_err, 0);
        rd->ra_moved = 0;
        rd->ra_started = 1;
        rd->ra_unit = QZCL_PAGE_SIZE;
    }
    // Rounds up to whole pages, so a page and one byte count as two. The cast comes first so that
    // a count near the 32-bit limit does not wrap.
    qz_uint64_t count_r = (static_cast<qz_uint64_t>(count) + QZCL_PAGE_SIZE - 1) / QZCL_PAGE_SIZE * QZCL_PAGE_SIZE;
    if (!load(&rd->ra_stopped) && static_cast<qz_uint64_t>(free_bufs(file, rd)) * QZCL_PAGE_SIZE >= rd->ra_unit) {
        qz_err_t *err;
        conn = open_conn(file, &err);
        if (err != nullptr)
            return err;
        // Large reads always try to trigger; smaller ones do so when less than eight reads are
        // asked ahead. With one-page reads and 64 pages asked from offset 0, the next trigger
        // comes with the read at page 57, as 64 is below 57 + 8.
        if (count >= QZCL_READ_BATCH_PAGES * QZCL_PAGE_SIZE || rd->ra_offset < offset + 8 * count_r)
            qzcl_trigger_readahead(conn, file);
    }
    if (load(&rd->async_reads) != 0)
        (void)QZ_CALL_OPTIONAL(qzcl_poll_conn, conn, 0, 0);
    qz_err_t *err = nullptr;
    if (qz_uint32_t fatal = load(&file->nv->async_err))
        return qz_err_fmt(static_cast<qz_errno_t>(fatal), "unrecoverable error");
    qz_uint32_t done = 0;
    qz_uint64_t wait_start = 0;
    // Each pass takes what is ready from the head of the list. If the head is still in flight, the
    // pass ends with waiting set, the lock is dropped, and a poll lets completions run before the
    // next pass. Any other way out of the inner loop ends the outer one.
    for (;;) {
        if (qz_uint32_t raerr = load(&rd->ra_err)) {
            err = qz_err_fmt(static_cast<qz_errno_t>(raerr), "unrecoverable read-ahead error");
            break;
        }
        qz_mutex_lock(&file->ra_mutex);
        rd->ra_moved = 0;
        bool waiting = false;
        while (file->ra_list.count != 0) {
            auto *ctx = DL_ENTRY(file->ra_list.head, qzcl_ra_ctx_t, link);
            qz_mutex_lock(&ctx->mutex);
            qz_log(0, QZ_LOG_DEBUG, nullptr, "%s():  ra->offset=%lld ra->count=%d offset=%lld err=%s count_done=%d",
                   __func__, static_cast<long long>(ctx->offset), static_cast<int>(ctx->count),
                   static_cast<long long>(offset), qz_errstr(ctx->err), static_cast<int>(done));
            // The head must begin exactly where the reader stands, counting what this call has
            // already delivered. A mismatch leaves waiting false, so the read falls back and all
            // read-ahead data is discarded.
            if (ctx->offset != offset + done) {
                qz_log(0, QZ_LOG_DEBUG, nullptr,
                       "%s(): Non sequential read detected file->ra_count=%d offset=%lld count=%d cd=%d", __func__,
                       static_cast<int>(rd->ra_count), static_cast<long long>(offset), static_cast<int>(count),
                       conn->cd);
                qz_mutex_unlock(&ctx->mutex);
                break;
            }
            if (!(ctx->flags & QZCL_RA_READY)) {
                qz_log(0, QZ_LOG_DEBUG, nullptr,
                       "waiting for context offset %lld  ra->offset=%lld ra->count=%d offset=%lld cd=%d",
                       static_cast<long long>(offset + done), static_cast<long long>(ctx->offset),
                       static_cast<int>(ctx->count), static_cast<long long>(offset), conn->cd);
                qz_mutex_unlock(&ctx->mutex);
                waiting = true;
                break;
            }
            qz_uint32_t before = done;
            // Data goes out before an error is considered. A move (5545) is not raised here; it is
            // only noted in ra_moved below.
            if (ctx->pages.count != 0) {
                err = hand_out(file, rd, ctx, pages, count - done, &done);
                qz_log(0, QZ_LOG_DEBUG, nullptr,
                       "%s(): Got buffer: file->ra_offset=%lld file->ra_count=%d  ra->offset=%lld ra->count=%d, "
                       "count_done=%d count=%d  cd=%d",
                       __func__, static_cast<long long>(rd->ra_offset), static_cast<int>(rd->ra_count),
                       static_cast<long long>(ctx->offset), static_cast<int>(ctx->count), static_cast<int>(done),
                       static_cast<int>(count), conn->cd);
            } else if (ctx->err != nullptr && qz_errno(ctx->err) != QZ_ERR_FILE_MOVED) {
                err = qz_err_raise_saved(ctx->err);
            }
            // A context with pages left stays at the head, so the next sequential read continues
            // in it. An emptied one is unlinked under both locks, and its own lock is released
            // before it is freed.
            bool emptied = ctx->pages.count == 0;
            if (emptied) {
                dl_remove_elem(&file->ra_list, &ctx->link);
                ctx->link.next = ctx->link.prev = DL_POISON;
            }
            qz_mutex_unlock(&ctx->mutex);
            if (emptied) {
                if (err == nullptr && ctx->count != 0)
                    err = qz_err_fmt(QZ_ERR_OVERFLOW, "Done with context, not empty");
                qz_log(0, QZ_LOG_DEBUG, nullptr,
                       "%s(): Done with context;  file size=%llu, offset+count_done=%lld ra_list=%d", __func__,
                       static_cast<unsigned long long>(rd->ra_file_size), static_cast<long long>(offset + done),
                       static_cast<int>(file->ra_list.count));
                if (qz_errno(ctx->err) == QZ_ERR_FILE_MOVED) {
                    qz_log(0, QZ_LOG_INFO, nullptr, "%s: An async ra ctx found with error %d. Possible file movement.",
                           __func__, QZ_ERR_FILE_MOVED);
                    rd->ra_moved = 1;
                }
                qzcl_free_ra_ctx(ctx);
            }
            if (err != nullptr)
                break;
            if (offset + done >= rd->ra_file_size) {
                qz_log(0, QZ_LOG_DEBUG, nullptr, "%s(): Done with file", __func__);
                break;
            }
            // No progress means an empty context or no spare page for a partial copy; leaving here
            // sends the read to the fallback instead of looping on the same context.
            if (done == before || done == count)
                break;
            // A read larger than one call takes several contexts; once the
            // data asked ahead of the reader leaves room for a whole call in
            // the window, it is filled again at once: waiting until the list
            // is empty would leave the appliance idle for a round trip per
            // read of the window's size.  (The trigger counts calls in
            // flight only; asked ahead stays within the first window.)
            const qz_uint64_t at = offset + done;
            // With 24 pages asked ahead of the reader, 24 + 8 fits the window of 32 and there is
            // room; with 25 there is not. Testing ra_offset against the position first keeps the
            // subtraction from wrapping.
            const bool room = rd->ra_offset <= at || rd->ra_offset - at + QZCL_READ_BATCH_PAGES * QZCL_PAGE_SIZE <=
                                                         static_cast<qz_uint64_t>(QZCL_RA_WINDOW) * QZCL_PAGE_SIZE;
            if ((file->ra_list.count == 0 || (emptied && room)) && rd->ra_offset < rd->ra_file_size &&
                !load(&rd->ra_stopped)) {
                const bool empty = file->ra_list.count == 0;
                // The trigger and the polls can run completions on this thread, and those take
                // ra_mutex, so it must be free here. The list may change meanwhile, which is why
                // the loop fetches the head afresh each time.
                qz_mutex_unlock(&file->ra_mutex);
                if (empty)
                    qz_log(0, QZ_LOG_DEBUG, nullptr, "%s(): Need more requests for data", __func__);
                qzcl_trigger_readahead(conn, file);
                qz_mutex_lock(&file->ra_mutex);
            }
            if (load(&rd->async_reads) != 0) {
                qz_mutex_unlock(&file->ra_mutex);
                qz_log(0, QZ_LOG_DEBUG, nullptr, "%s(): Need extra poll for data", __func__);
                err = QZ_CALL_OPTIONAL(qzcl_rpc_poll_conn_and_recover, conn, 1, nullptr);
                qz_mutex_lock(&file->ra_mutex);
                if (err != nullptr)
                    break;
            }
        }
        qz_mutex_unlock(&file->ra_mutex);
        if (!waiting || err != nullptr)
            break;
        // The first context is not back yet: poll (never with a lock held),
        // within the read wait's limits.
        qz_uint64_t w0 = qzcl_get_time_usecs();
        // Set at the first wait only, so the 300 seconds cover all waits of this call together and
        // do not start over when a context arrives.
        if (wait_start == 0)
            wait_start = w0;
        if ((err = QZ_CALL_OPTIONAL(qzcl_rpc_poll_conn_and_recover, conn, 1, nullptr)) != nullptr)
            break;
        qzcl_stat_add(conn, QZCL_ST_n_ra_buf_waits, 1);
        qzcl_stat_add(conn, QZCL_ST_ra_buf_wait_time, qzcl_get_time_usecs() - w0);
        if (qz_uint32_t fatal = load(&file->nv->async_err)) {
            err = qz_err_fmt(static_cast<qz_errno_t>(fatal), "unrecoverable error");
            break;
        }
        if (qzcl_get_time_usecs() - wait_start > QZCL_READ_WAIT_SECS * kUsPerSec) {
            err = qz_err_fmt(QZ_ERR_IO, "%s(): timed out waiting for read-ahead data at offset %llu", __func__,
                             static_cast<unsigned long long>(offset + done));
            break;
        }
        if (_qzp_api_timed_out()) {
            err = qz_err_fmt(5203, "%s(): API time-out waiting for read-ahead data", __func__);
            break;
        }
    }
    *bytes_done = done;
    if (err == nullptr) {
        qzcl_stat_add(conn, QZCL_ST_pread_async_time, qzcl_get_time_usecs() - t0);
        qzcl_stat_add(conn, QZCL_ST_npread_async, 1);
    }
    if (err == nullptr && done == count)
        return nullptr;
    // Fall back: discard everything; without an error the read goes
    // synchronous.  So does a read reaching the size seen when read-ahead
    // started: the file may have grown since, and only the appliance knows
    // where it ends now.
    qz_err_t saved{};
    // The clean-up below makes calls that can raise errors of their own; the copy keeps the first
    // one to be returned at the end.
    if (err != nullptr)
        std::memcpy(&saved, err, sizeof saved);
    qz_log(0, QZ_LOG_DEBUG, nullptr, "%s() count_done = %d, count = %d\n", __func__, static_cast<int>(done),
           static_cast<int>(count));
    (void)qzcl_wait_all_rpcs(file);
    if (pages->count != 0)
        (void)qzcl_free_pages(pages);
    // Drains the calls and resets ra_started, so the next read through here begins again at its
    // own offset with a newly fetched file size.
    qzcl_ra_cleanup(file, 1);
    qz_log(0, QZ_LOG_DEBUG, nullptr, "%s(): Non sequential read detected at offset=0x%llx count_done=%d count=%d errno=%d",
           __func__, static_cast<unsigned long long>(offset), static_cast<int>(done), static_cast<int>(count),
           err != nullptr ? saved.code : 0);
    *fallback = 1;
    *bytes_done = 0;
    qzcl_stat_add(conn, QZCL_ST_n_ra_out_of_seq, 1);
    // With fallback set, bytes_done is 0 and the page list is empty even if part of the data had
    // been delivered; a null result then tells the caller to read the whole range synchronously.
    return err != nullptr ? qz_err_raise_saved(&saved) : nullptr;
}

// ---- Clean-up ----

qz_uint32_t qzcl_ra_outstanding(qzcl_file_t *file)
{
    qzcl_file_read_t *rd = file->rd;
    if (rd == nullptr)
        return 0;
    mutex_guard g(&file->ra_mutex);
    return rd->ra_count;
}

qz_err_t *qzcl_ra_drain_pending(qzcl_file_t *file)
{
    qzcl_file_read_t *rd = file->rd;
    if (rd == nullptr)
        return nullptr;
    return qzcl_read_poll_until(file, __func__, &rd->async_reads);
}

void qzcl_ra_cleanup(qzcl_file_t *file, qz_uint32_t drain)
{
    qzcl_file_read_t *rd = file->rd;
    if (rd == nullptr)
        return;
    // A drain that reports an error although the counter has reached 0 needs no reset; the
    // connection is bounced only while completions are really missing.
    if (drain && qzcl_ra_drain_pending(file) != nullptr && load(&rd->async_reads) != 0) {
        // The drain gave up: fail the connection's calls so that their
        // completions run (with an error), then collect them.
        qzcl_conn_t *conn = qzcl_get_conn_from_file(file);
        qz_log(0, QZ_LOG_WARNING, nullptr, "%s: %s: %u read-ahead calls still outstanding, resetting the connection",
               __func__, file->nv->path, load(&rd->async_reads));
        (void)QZ_CALL_OPTIONAL(qzcl_nfs_bounce_connection, conn);
        (void)qzcl_ra_drain_pending(file);
    }
    bool kept = false;
    {
        mutex_guard g(&file->ra_mutex);
        dl_elem_t *e = file->ra_list.head;
        while (e != nullptr) {
            auto *ctx = DL_ENTRY(e, qzcl_ra_ctx_t, link);
            qz_mutex_lock(&ctx->mutex);
            // Reading the flag under the context's lock also waits for a completion that is inside
            // its locked section. Once it reads as done, the completion no longer uses the context
            // and it can be freed.
            bool done = (ctx->flags & QZCL_RA_DONE) != 0;
            qz_mutex_unlock(&ctx->mutex);
            if (!done) {
                // Its completion is still to come: never free it under it.
                kept = true;
                e = e->next;
                continue;
            }
            // The removal yields the following element, so the walk never reads the link of a
            // context already returned to the pool.
            e = dl_remove_elem(&file->ra_list, e);
            ctx->link.next = ctx->link.prev = DL_POISON;
            qzcl_free_ra_ctx(ctx);
        }
        if (rd->spare_pages.count != 0)
            (void)qzcl_free_pages(&rd->spare_pages);
        rd->last_sync_end = 0;
    }
    if (kept) {
        qz_log(0, QZ_LOG_ERR, nullptr, "%s: %s: read-ahead contexts kept until their calls complete", __func__,
               file->nv->path);
        // With contexts still in the list, ra_stopped keeps the consumer from sending further
        // calls behind them.
        store(&rd->ra_stopped, 1);
    }
    rd->ra_started = 0;
}
