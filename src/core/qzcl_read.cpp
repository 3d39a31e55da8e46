// The read call: checks, the flush of the file's own writes, detection,
// read-ahead when it serves the read, else synchronous READEXT (appliance
// version 17 and up, eight pages a call) or READ into the caller's pages.
#include "core/qzcl_read.h"

#include <cstring>

#include "core/qzcl_log.h"
#include "core/qzcl_path.h"
#include "core/qzcl_read_priv.h"
#include "core/qzcl_remote_calls.h"
#include "core/qzcl_write.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_init.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"

namespace {
// Brings file data into lists of pages and owns the per-file state behind it, kept in file->rd.
// qzcl_pread pins the file and then its connection, and runs its steps in a chain where each one
// starts only if no error is set. The synchronous helpers take the connection by address, because
// following a moved file can replace it. The remote layer and the read-ahead completions reach the
// same state through the view functions, so it may be freed only once async_reads is 0, which
// qzcl_pread_async_drain_pending waits for.
constexpr const char *kReadextName = "QZP_READEXT";
constexpr qz_uint32_t kReadextProc = 110;
constexpr qz_uint64_t kUsPerSec = 1000000ull;

// Rounds up: 32768 bytes need 1 page and 32769 need 2. The sum would wrap for a count near the
// 32-bit limit, but pread_checks caps the count before this is used.
qz_uint32_t pages_for(qz_uint32_t count) { return (count + QZCL_PAGE_SIZE - 1) / QZCL_PAGE_SIZE; }

// Gives n bytes to the pages of a list in order, 32768 a page; pages left
// without data are unlinked into *unused.  5011 when n is more than the
// pages hold.
qz_err_t *spread_bytes(dl_list_t *pages, qz_uint32_t n, dl_list_t *unused)
{
    // The product is taken in 64 bits so that it cannot wrap and let an oversized reply through.
    if (static_cast<qz_uint64_t>(pages->count) * QZCL_PAGE_SIZE < n)
        return qz_err_fmt(QZ_ERR_CORRUPTED, "reply of %u bytes exceeds its %u pages", n, pages->count);
    qz_uint32_t left = n;
    dl_elem_t *e = pages->head;
    while (e != nullptr) {
        // Taken before the element may be moved to the other list, which changes its links.
        dl_elem_t *next = e->next;
        qz_page_t *pg = qz_page_from_elem(e);
        if (left == 0) {
            dl_remove_elem(pages, e);
            dl_enqueue(unused, e);
        } else {
            // For 40000 bytes over three pages the sizes are 32768 and 7232, and the third page
            // goes to unused. With n equal to 0 all the pages go there.
            pg->size = left < QZCL_PAGE_SIZE ? left : QZCL_PAGE_SIZE;
            left -= pg->size;
        }
        e = next;
    }
    return nullptr;
}

void free_list(dl_list_t *pages)
{
    if (pages->count != 0)
        (void)qzcl_free_pages(pages);
}

// Follows the file to the node it moved to: the referral, the file made
// current, its path resolved again (a failure there is only logged).
qz_err_t *follow_moved_file(qzcl_conn_t **conn, qzcl_file_t *file, const char *who)
{
    qzcl_stat_t attr{};
    qz_err_t *err = qzcl_referral_redirect_connection(conn, &file->nv->fh, file->nv->path, &attr, 0);
    if (err != nullptr) {
        qz_log(0, QZ_LOG_INFO, nullptr, "%s: Unable to redirect connection, error = %d (%s)", who, qz_errno(err),
               qz_errstr(err));
        return err;
    }
    qz_log(0, QZ_LOG_INFO, nullptr, "%s: Connection redirected to the new location (%s) where the file has moved", who,
           (*conn)->nfs_conn.host_ip);
    (*conn)->cur_file = file;
    // Resolved into a local handle, so a failed lookup leaves the file's old handle in place.
    qzcl_fh_t fh{};
    qz_err_t *rerr = qzcl_resolve_pathname_flags(conn, file->nv->path, 0, &fh);
    if (rerr != nullptr)
        qz_log(0, QZ_LOG_INFO, nullptr, "%s: Unable to resolve_pathname: %s, error = %d (%s)", who, file->nv->path,
               qz_errno(rerr), qz_errstr(rerr));
    else
        file->nv->fh = fh;
    // Success here means only that the connection was redirected; the caller's repeated read shows
    // whether the handle works there.
    return nullptr;
}

// READEXT in batches of eight pages into fresh pages appended to *pages.
qz_err_t *read_sync_readext(qzcl_conn_t **conn, qzcl_file_t *file, qzcl_file_read_t *rd, dl_list_t *pages,
                            qz_uint32_t count, qz_uint64_t offset, qz_uint32_t *done)
{
    // The caller's pages serve only as a page count and are then freed. For 300000 bytes and an
    // empty list this gives 10 pages, read as a batch of 8 asking for 262144 bytes and a batch of
    // 2 asking for the remaining 37856.
    qz_uint32_t npages = pages->count != 0 ? pages->count : pages_for(count);
    free_list(pages);
    while (*done < count && npages > 0) {
        qz_uint32_t n = npages < QZCL_READ_BATCH_PAGES ? npages : QZCL_READ_BATCH_PAGES;
        dl_list_t batch;
        dl_init(&batch);
        // Failing here on a later batch leaves the earlier batches in *pages and *done above 0;
        // qzcl_pread then clears the count and frees the list.
        if (qz_err_t *err = qzcl_alloc_file_pages(file, &batch, n, 1))
            return err;
        qz_uint32_t want = count - *done;
        if (want > n * QZCL_PAGE_SIZE)
            want = n * QZCL_PAGE_SIZE;
        qz_uint32_t got = 0;
        qz_err_t *err = nullptr;
        for (qz_uint32_t tries = 0;; tries++) {
            // Reset for each try, so a count left by a failed call cannot be taken for the result
            // of the next one.
            got = 0;
            err = QZ_CALL_OPTIONAL(qzcl_nfs_readext_remote, conn, &file->nv->fh, &batch, want, offset + *done, file,
                                   rd->readext_opts, &got);
            // Only a moved file is retried. The last permitted try returns its error without
            // another redirect.
            if (qz_errno(err) != QZ_ERR_FILE_MOVED || tries + 1 >= QZCL_READ_MOVED_TRIES)
                break;
            qz_log(0, QZ_LOG_INFO, nullptr,
                   "%s: nfs sync remote readext returned %d. Possible file movement. Attempting to redirect..",
                   __func__, QZ_ERR_FILE_MOVED);
            if ((err = follow_moved_file(conn, file, __func__)) != nullptr)
                break;
        }
        dl_list_t unused;
        dl_init(&unused);
        // Compared with want, because the capacity check in spread_bytes is looser: 37856 bytes
        // asked into two pages would let up to 65536 pass.
        if (err == nullptr && got > want)
            err = qz_err_fmt(QZ_ERR_CORRUPTED, "READEXT answered %u bytes of %u asked", got, want);
        if (err == nullptr)
            err = spread_bytes(&batch, got, &unused);
        // Done before the error test so that success and failure share it; when spread_bytes
        // refuses a reply, this list is still empty.
        free_list(&unused);
        if (err != nullptr) {
            qz_log(0, QZ_LOG_WARNING, nullptr, "%s()%d: err: [%d-%s]", __func__, __LINE__, qz_errno(err),
                   qz_errstr(err));
            free_list(&batch);
            return err;
        }
        // Appending keeps the pages in file order, since batches are read at rising offsets.
        dl_concat(&batch, pages);
        *done += got;
        npages -= n;
        // A short reply ends the read. Going on would place later data behind a gap that the
        // returned byte count could not express.
        if (got < want) {
            qz_log(0, QZ_LOG_INFO, nullptr, "%s()%d: short read: (%ld of %ld)", __func__, __LINE__,
                   static_cast<long>(got), static_cast<long>(want));
            break;
        }
    }
    return nullptr;
}

// READ into the caller's pages, one call per run of up to eight pages
// that lie back to back in memory.
qz_err_t *read_sync_read(qzcl_conn_t **conn, qzcl_file_t *file, dl_list_t *pages, qz_uint32_t count,
                         qz_uint64_t offset, qz_uint32_t *done)
{
    // An empty list is filled here, while a list with pages must be large enough for the whole
    // count.
    if (pages->count == 0)
        if (qz_err_t *err = qzcl_alloc_file_pages(file, pages, pages_for(count), 1))
            return err;
    if (static_cast<qz_uint64_t>(pages->count) * QZCL_PAGE_SIZE < count)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "count > page list total");
    // All pages are checked before the first call, so a page the client does not own is refused
    // before anything is written into memory.
    for (dl_elem_t *e = pages->head; e != nullptr; e = e->next)
        if (__atomic_load_n(&qzcl_buf_from_elem(e)->nv->state, __ATOMIC_ACQUIRE) != QZCL_NV_BUF_OWNED)
            return qz_err_fmt(QZ_ERR_INVALID_ARG, "client not page owner");
    dl_elem_t *e = pages->head;
    while (*done < count && e != nullptr) {
        // Gather a run.
        qz_page_t *first = qz_page_from_elem(e);
        qz_page_t *run[QZCL_READ_BATCH_PAGES];
        qz_uint32_t nrun = 0, len = 0;
        qz_uint32_t left = count - *done;
        while (e != nullptr && nrun < QZCL_READ_BATCH_PAGES && len < left) {
            qz_page_t *pg = qz_page_from_elem(e);
            // One READ writes len bytes from first->data onwards, so a page may join only if its
            // memory begins where the previous page ends. Otherwise it starts the next run.
            if (nrun > 0 && pg->data != run[nrun - 1]->data + QZCL_PAGE_SIZE)
                break;
            // The last page may be partly used: with 40000 bytes left, two adjoining pages take
            // 32768 and 7232.
            qz_uint32_t take = left - len < QZCL_PAGE_SIZE ? left - len : QZCL_PAGE_SIZE;
            run[nrun++] = pg;
            len += take;
            e = e->next;
        }
        qz_uint32_t got = 0;
        qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_nfs_read_remote, conn, &file->nv->fh, first->data, len, offset + *done,
                                         &got);
        // Tested before the sizes are handed out, because the loop below can place no more than
        // the run's pages hold.
        if (err == nullptr && got > len)
            err = qz_err_fmt(QZ_ERR_CORRUPTED, "READ answered %u bytes of %u asked", got, len);
        if (err != nullptr) {
            qz_log(0, QZ_LOG_WARNING, nullptr, "%s()%d: err: [%d-%s]", __func__, __LINE__, qz_errno(err),
                   qz_errstr(err));
            return err;
        }
        qz_uint32_t rest = got;
        for (qz_uint32_t i = 0; i < nrun; i++) {
            // After a short reply the run's remaining pages get size 0 but stay in the list,
            // unlike in the READEXT path, which unlinks them.
            run[i]->size = rest < QZCL_PAGE_SIZE ? rest : QZCL_PAGE_SIZE;
            rest -= run[i]->size;
        }
        *done += got;
        if (got < len)
            break;
    }
    return nullptr;
}

// 5009 unless the flush left nothing of the file's writes outstanding:
// another thread's writes under a shared pin must not stop the process.
qz_err_t *check_flushed(qzcl_file_t *file)
{
    // The lists and their counters are read under one hold of the mutex, so they belong to the
    // same moment. The asynchronous count is kept atomically and is loaded that way.
    qz_mutex_lock(&qzcl->mutex);
    bool clean = file->pending_bufs.count == 0 && file->written_bufs.count == 0 && file->pending_count == 0 &&
                 file->written_count == 0 && file->writing_in_progress == 0 &&
                 __atomic_load_n(&file->async_pending_count, __ATOMIC_ACQUIRE) == 0;
    qz_mutex_unlock(&qzcl->mutex);
    return clean ? nullptr : qz_err_fmt(QZ_ERR_IO, "writes of the file still outstanding after the flush");
}

// Step of the first read: private pool, decompression pages, context pool.
qz_err_t *first_read_setup(qzcl_conn_t *conn, qzcl_file_t *file, qzcl_file_read_t *rd)
{
    // This runs on every read that gets this far; the tests below skip the parts that already
    // exist, so a step that failed earlier is tried again.
    if (qz_err_t *err = qzcl_establish_file_buffer_pool(file))
        return err;
    if ((file->nv->open_flags & QZCL_OF_COMPRESSED_READ) && rd->decomp_pages.count == 0) {
        qzcl_alloc_file_pages_nowait(file, &rd->decomp_pages, QZCL_READ_BATCH_PAGES);
        // The allocation does not wait and may return fewer pages than asked. A partial set is
        // given back, which returns the count to 0 and lets the next read try again.
        if (rd->decomp_pages.count < QZCL_READ_BATCH_PAGES) {
            qzcl_stat_add(conn, QZCL_ST_n_ra_no_bufs, 1);
            free_list(&rd->decomp_pages);
            qz_log(0, QZ_LOG_INFO, nullptr, "%s(): memory alloc qzcl buffers for decompression failed", __func__);
            return qz_err_fmt(QZ_ERR_NOMEM, "memory alloc qzcl buffers for decompression failed");
        }
    }
    if (rd->ctx_pool == nullptr) {
        // The pool is sized by the file's buffer limit and is created once, then kept until
        // qzcl_read_file_release destroys it.
        qz_uint32_t n = qzcl_HA_max_file_bufs(file);
        rd->ctx_pool = qz_pool_create("qzcl_file_read_ctx_pool", sizeof(qzcl_ra_ctx_t), n, 0, 0, QZ_MTYPE_BUF);
        if (rd->ctx_pool == nullptr)
            return qz_err_fmt(QZ_ERR_NOMEM, "No memory for read context");
        qz_log(0, QZ_LOG_INFO, nullptr, "Allocated read_ctx_pool of size %llu",
               static_cast<unsigned long long>(n) * sizeof(qzcl_ra_ctx_t));
    }
    return nullptr;
}

qz_err_t *pread_checks(qzcl_file_t *file, dl_list_t *pages, qz_uint32_t count)
{
    // These checks run before the connection is pinned or a page is touched, so a refused call
    // leaves the caller's list as it was.
    if (file->nv->open_flags & QZCL_OF_DIR)
        return qz_err_fmt(QZ_ERR_FILE_IS_DIR, "is a directory");
    qz_uint32_t limit = qzcl_max_file_bufs(file);
    if (count / QZCL_PAGE_SIZE > limit)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "page count exceeds max (%ld)", static_cast<long>(limit));
    if (count > QZCL_READ_MAX_COUNT)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "count exceeds max (%d)", static_cast<int>(QZCL_READ_MAX_COUNT));
    if (count == 0)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "zero length read requested");
    if (pages == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "page list is NULL");
    if (!(file->nv->open_flags & QZCL_OF_READ))
        return qz_err_fmt(QZ_ERR_PRIVILEGE, "file not opened for reading");
    return nullptr;
}

void ra_disable_by_flag(qzcl_file_t *file, qzcl_file_read_t *rd)
{
    qz_log(0, QZ_LOG_DEBUG, nullptr, "Warning: read ahead disabled");
    // Both words are set together: ra_on is what qzcl_pread tests, and ra_stopped records that
    // read-ahead was halted. The reconnect path in qzcl_pread sets them the other way round.
    __atomic_store_n(&file->ra_on, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&rd->ra_stopped, 1u, __ATOMIC_RELEASE);
}
} // namespace

// ---- The read state ----

qzcl_file_read_t *qzcl_file_read_state(qzcl_file_t *file)
{
    // Returns the file's read state, creating it on first use, or null when memory runs out. No
    // lock is taken; the acquire load pairs with the exchange below, so a thread that sees the
    // pointer also sees the initialized fields.
    qzcl_file_read_t *rd = __atomic_load_n(&file->rd, __ATOMIC_ACQUIRE);
    if (rd != nullptr)
        return rd;
    rd = static_cast<qzcl_file_read_t *>(qz_calloc(1, sizeof(qzcl_file_read_t), QZ_MTYPE_BUF));
    if (rd == nullptr)
        return nullptr;
    dl_init(&rd->decomp_pages);
    dl_init(&rd->spare_pages);
    rd->ra_unit = QZCL_PAGE_SIZE;
    qz_cond_init(&rd->ra_cond, "qzcl ra cond");
    qzcl_file_read_t *expected = nullptr;
    // If two threads create the state at once, one exchange succeeds. The loser destroys its own
    // copy and returns the winner's, which the failed exchange has stored in expected.
    if (!__atomic_compare_exchange_n(&file->rd, &expected, rd, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        qz_cond_destroy(&rd->ra_cond);
        qz_free(rd);
        return expected;
    }
    return rd;
}

void qzcl_read_file_release(qzcl_file_t *file)
{
    qzcl_file_read_t *rd = file->rd;
    if (rd == nullptr)
        return;
    // Detached first, so the file no longer leads to a state that is about to be freed.
    file->rd = nullptr;
    if (__atomic_load_n(&rd->async_reads, __ATOMIC_ACQUIRE) != 0) {
        // Completions still to come would touch the state: keep it (and its
        // contexts) rather than free memory under them.
        qz_log(0, QZ_LOG_ERR, nullptr, "%s: %s: %u read-ahead calls outstanding at release, state kept", __func__,
               file->nv->path, rd->async_reads);
        return;
    }
    if (rd->apd != nullptr)
        qzcl_print_apd_summary_of(rd->apd);
    // Contexts a clean-up did not reach (all done): their pages go back.
    while (dl_elem_t *e = _dl_dequeue(&file->ra_list)) {
        // Each context owns its pages, condition and mutex, which must go before the context
        // returns to its pool. The pool itself is destroyed only after this loop.
        auto *ctx = DL_ENTRY(e, qzcl_ra_ctx_t, link);
        qzcl_free_pages_locked(&ctx->pages);
        qz_cond_destroy(&ctx->cond);
        qz_mutex_destroy(&ctx->mutex);
        qz_pool_free(rd->ctx_pool, ctx);
    }
    qzcl_free_pages_locked(&rd->spare_pages);
    qzcl_free_pages_locked(&rd->decomp_pages);
    if (rd->ctx_pool != nullptr)
        qz_pool_destroy2(rd->ctx_pool, 0, QZ_FALSE);
    if (rd->apd != nullptr) {
        apd_file_ctx_destroy(rd->apd);
        qz_free(rd->apd);
    }
    qz_cond_destroy(&rd->ra_cond);
    qz_free(rd);
}

void qzcl_read_counters(qzcl_file_t *file, qz_uint64_t *requested, qz_uint64_t *read)
{
    // A file that was never read has no state and reports 0 for both counters.
    qzcl_file_read_t *rd = file->rd;
    *requested = rd != nullptr ? __atomic_load_n(&rd->bytes_requested, __ATOMIC_RELAXED) : 0;
    *read = rd != nullptr ? __atomic_load_n(&rd->bytes_read, __ATOMIC_RELAXED) : 0;
}

// ---- The remote layer's view ----

bool qzcl_read_file_view(qzcl_file_t *file, qzcl_remote_file_view_t *out)
{
    if (file == nullptr || file->nv == nullptr)
        return false;
    // Every read makes the state first; a file only written has none and
    // needs none of these.
    qzcl_file_read_t *rd = __atomic_load_n(&file->rd, __ATOMIC_ACQUIRE);
    if (rd == nullptr)
        return false;
    // The view hands out pointers into the file and its read state, not copies, so it must not be
    // used after qzcl_read_file_release.
    out->conn = qzcl_get_conn_from_file(file);
    out->fh = &file->nv->fh;
    out->spare_pages = &rd->decomp_pages;
    out->readext_replies = &rd->readext_replies;
    out->wire_bytes = &rd->wire_bytes;
    out->read_bytes = &rd->remote_read_bytes;
    out->read_seq = &rd->read_seq;
    return true;
}

bool qzcl_read_ra_view(void *ra_ctx, qzcl_file_t **file, dl_list_t **pages)
{
    // The pointer must be a qzcl_ra_ctx_t, since its type cannot be checked here. On false the
    // outputs are left unset, and on success pages points into the context itself.
    auto *ctx = static_cast<qzcl_ra_ctx_t *>(ra_ctx);
    if (ctx == nullptr || ctx->file == nullptr)
        return false;
    *file = ctx->file;
    *pages = &ctx->pages;
    return true;
}

// ---- qzcl_pread ----

qz_err_t *qzcl_pread(qz_int32_t fd, dl_list_t *pages, qz_uint32_t count, qz_uint64_t offset,
                     qz_uint32_t *bytes_read)
{
    // Set before the first check, so an early return also reports 0 bytes.
    if (bytes_read != nullptr)
        *bytes_read = 0;
    qzcl_file_t *file;
    if (qz_err_t *err = qzcl_get_file(fd, &file))
        return err;
    if (qz_err_t *err = pread_checks(file, pages, count)) {
        qzcl_put_file(file);
        return err;
    }
    qzcl_conn_t *conn;
    if (qz_err_t *err = qzcl_get_conn(static_cast<qz_int32_t>(file->nv->cd), &conn)) {
        qzcl_put_file(file);
        return err;
    }
    // Remembered before any remote call, so that a reconnect during this read can be noticed at
    // the end.
    qz_uint64_t reconnects = __atomic_load_n(&conn->nfs_conn.reconnect_gen, __ATOMIC_ACQUIRE);
    qz_uint32_t done = 0;
    qz_err_t *err = nullptr;
    qzcl_file_read_t *rd = qzcl_file_read_state(file);
    bool served = false;
    if (rd == nullptr)
        err = qz_err_fmt(QZ_ERR_NOMEM, "No memory for read context");
    if (err == nullptr) {
        // The file's own writes must reach the server before the read, or it could return older
        // data. A failed flush is also recorded on the descriptor, not just returned.
        if ((err = qzcl_do_sync_write_and_commit(file, 0)) != nullptr)
            qzcl_set_filep_error(fd, qz_errno(err));
        else
            err = check_flushed(file);
    }
    if (err == nullptr && (conn->nfs_conn.server_flags & 0x2u)) {
        // May replace conn, so the steps below and the final put use whatever connection is
        // current by then.
        if (qz_err_t *rerr = QZ_CALL_OPTIONAL(qzcl_nfs_redirect_from_dispatch, &conn, kReadextName, kReadextProc))
            err = qz_err_fmt(qz_errno(rerr), "Cannot redirect RPC name=%s (%lu), Error: %d-%s.",
                             "NFSPROC3_QZP_READEXT", static_cast<unsigned long>(kReadextProc), qz_errno(rerr),
                             qz_errstr(rerr));
    }
    if (err == nullptr)
        err = QZ_CALL_OPTIONAL(qzcl_vplovi_connect, conn, QZCL_READ_JOB);
    if (err == nullptr)
        err = first_read_setup(conn, file, rd);
    if (err == nullptr) {
        // The setter is an optional symbol and may be null, hence the test before calling it.
        if (__atomic_load_n(&conn->nfs_conn.job, __ATOMIC_RELAXED) != QZCL_READ_JOB && qzcl_vplovi_set_job != nullptr)
            qzcl_vplovi_set_job(conn->cd, QZCL_READ_JOB, file->nv->path);
        // The unlocked comparison only saves taking the mutex on reads where the limit is already
        // right; the change itself is made under the lock.
        if (conn->max_async_rpcs != QZCL_READ_MAX_RPCS) {
            qz_mutex_lock(&conn->rpc_mutex);
            conn->max_async_rpcs = QZCL_READ_MAX_RPCS;
            qz_mutex_unlock(&conn->rpc_mutex);
        }
        // Counted before the data is fetched, so requested bytes include reads that later fail,
        // while bytes_read grows only on success.
        __atomic_fetch_add(&rd->bytes_requested, count, __ATOMIC_RELAXED);
        if (file->nv->open_flags & QZCL_OF_RA_DISABLED)
            ra_disable_by_flag(file, rd);
        else
            qzcl_apd_update_access(file, offset, count);
        // Tested after the flag and the detector were handled, so turning read-ahead off takes
        // effect for this very read.
        if (__atomic_load_n(&file->ra_on, __ATOMIC_ACQUIRE)) {
            qz_uint32_t fallback = 0;
            err = qzcl_get_readahead_data(file, pages, count, offset, &done, &fallback);
            // A set fallback without an error means read-ahead did not serve the request, and the
            // synchronous path below takes over.
            if (err == nullptr && !fallback) {
                __atomic_fetch_add(&rd->bytes_read, done, __ATOMIC_RELAXED);
                served = true;
            }
            if (err != nullptr)
                done = 0;
        }
    }
    if (err == nullptr && !served) {
        // The synchronous read starts again at offset, so a partial count from read-ahead must not
        // be added to it.
        done = 0;
        if (conn->nfs_conn.qzr_max_version >= QZCL_READEXT_MIN_VERSION)
            err = read_sync_readext(&conn, file, rd, pages, count, offset, &done);
        else
            err = read_sync_read(&conn, file, pages, count, offset, &done);
        // A failure returns no bytes and no pages.
        if (err != nullptr)
            done = 0;
        // Covers a successful read of 0 bytes as well as a failure; in both cases the caller gets
        // an empty list.
        if (done == 0)
            free_list(pages);
        qz_log(0, QZ_LOG_DEBUG, nullptr, "%s(): SYNC READ offset=%llu count_done=%ld", __func__,
               static_cast<unsigned long long>(offset), static_cast<long>(done));
        if (err == nullptr) {
            // A changed generation means the connection was re-established during this read. Since
            // the synchronous read then succeeded, read-ahead is allowed again, unless the file
            // was opened with it disabled.
            if (__atomic_load_n(&conn->nfs_conn.reconnect_gen, __ATOMIC_ACQUIRE) != reconnects) {
                if (file->nv->open_flags & QZCL_OF_RA_DISABLED) {
                    qz_log(0, QZ_LOG_DEBUG, nullptr, "Warning: read ahead disabled");
                } else {
                    qz_log(0, QZ_LOG_INFO, nullptr, "%s(): re-enabling readahead after successful reconnect",
                           __func__);
                    __atomic_store_n(&file->ra_on, 1u, __ATOMIC_RELEASE);
                    __atomic_store_n(&rd->ra_stopped, 0u, __ATOMIC_RELEASE);
                }
            }
            rd->last_sync_end = offset + done;
            __atomic_fetch_add(&rd->bytes_read, done, __ATOMIC_RELAXED);
        }
    }
    if (err != nullptr) {
        // Logging to the appliance may itself set the error record, so number and message are
        // copied to the stack and raised again afterwards.
        qz_err_t saved;
        qz_err_init_record(&saved, __FILE__, __func__, __LINE__, qz_errno(err));
        std::memcpy(saved.msg, err->msg, sizeof saved.msg);
        qzcl_log_qzr(conn, 0, QZ_LOG_WARNING, "%s returned the following error: [%d] %s", "qzcl_pread", qz_errno(err),
                     qz_errstr(err));
        err = qz_err_raise_saved(&saved);
    } else {
        qzcl_file_stats_read(file, done, served);
    }
    // The connection is released before the file, the reverse of the order in which they were
    // pinned.
    qzcl_put_conn(conn);
    qzcl_put_file(file);
    if (bytes_read != nullptr)
        *bytes_read = err == nullptr ? done : 0;
    return err;
}

// ---- Drains ----

qz_err_t *qzcl_read_poll_until(qzcl_file_t *file, const char *who, qz_uint32_t *count)
{
    qzcl_conn_t *conn = qzcl_get_conn_from_file(file);
    // The time limit covers the whole wait, not a single poll.
    qz_uint64_t start = qzcl_get_time_usecs();
    while (__atomic_load_n(count, __ATOMIC_ACQUIRE) != 0) {
        if (qz_err_t *perr = QZ_CALL_OPTIONAL(qzcl_poll_conn, conn, 0, 500)) {
            // Sending the log message may disturb the current error, so it is saved and raised
            // again around the call.
            qz_err_t saved;
            qz_err_get_last(&saved);
            qzcl_log_qzr_msg(conn, 0, QZ_LOG_INFO, perr->msg);
            (void)qz_err_raise_saved(&saved);
            // Without poll support the count could not fall through this loop, so waiting ends at
            // once. Other poll errors are logged and polling goes on until the count reaches 0 or
            // a limit strikes.
            if (qz_errno(perr) == QZ_ERR_NOT_SUPPORTED)
                return perr;
        }
        // Tested again before the time limits, so a completion delivered by the last poll counts
        // as success and not as a time-out.
        if (__atomic_load_n(count, __ATOMIC_ACQUIRE) == 0)
            break;
        if (qzcl_get_time_usecs() - start > QZCL_READ_WAIT_SECS * kUsPerSec)
            return qz_err_fmt(QZ_ERR_IO, "%s(): qzcl_poll_conn timed out; remain-count= %u", who,
                              __atomic_load_n(count, __ATOMIC_ACQUIRE));
        if (_qzp_api_timed_out())
            return qz_err_fmt(5203, "%s(): API time-out with %u outstanding", who,
                              __atomic_load_n(count, __ATOMIC_ACQUIRE));
    }
    return nullptr;
}

void qzcl_pread_async_drain_pending(qzcl_file_t *file)
{
    qzcl_file_read_t *rd = file->rd;
    if (rd == nullptr)
        return;
    // A failed wait is only logged. Calls may then still be outstanding, which is why
    // qzcl_read_file_release checks async_reads itself before freeing the state.
    if (qz_err_t *err = qzcl_read_poll_until(file, __func__, &rd->async_reads))
        qz_log(0, QZ_LOG_WARNING, nullptr, "%s: %s: %s", __func__, file->nv->path, qz_errstr(err));
}
