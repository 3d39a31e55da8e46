// Page buffers: the global pool, each file's private pool, taking buffers
// (waiting while a pool is short) and giving them back.
//
// Every free list and every buffer's return to one is guarded by "qzcl
// mutex"; completions on polling threads return buffers under it.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/qzcl_core.h"
#include "core/qzcl_remote_calls.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_init.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"
#include "runtime/qz_time.h"

namespace {
constexpr qz_uint64_t kNsPerSec = 1000000000ull;

// The regions of closed files' private pools, kept for the next opens: a
// new region's every page is a first touch (a fault and a zeroed page) as
// the pool's buffers come round, which cost a writer opening file after
// file a third of its time, and one writing many files at once more. What a
// kept region costs is only its resident pages (a file that wrote 4 MiB
// left 4 MiB of its 25 MiB touched), so the stash is bounded by those: at
// most kStashResidentBytes in at most kStashRegions regions, all of them
// freed when the core stops. The descriptor array goes with its region.
constexpr int kStashRegions = 32;
constexpr size_t kStashResidentBytes = size_t(4) * QZCL_DEFAULT_FILE_BUFS * QZCL_PAGE_SIZE;
struct stashed_region {
    void *region;
    size_t bytes;
    qzcl_buf_t *bufs;
    size_t resident;
};
std::mutex g_stash_mu;
stashed_region g_stash[kStashRegions];

void free_region(const stashed_region &r)
{
    qz_numa_free_aligned(r.region, QZCL_PAGE_SIZE, r.bytes, 0);
    qz_free(r.bufs);
}

// Bytes of the region in memory now; all of it when the kernel cannot say.
size_t resident_bytes(void *region, size_t bytes)
{
    const size_t sys_page = _qz_get_system_page_size();
    if (reinterpret_cast<uintptr_t>(region) % sys_page != 0)
        return bytes;
    // In steps of a stack vector: no allocation on the close path.
    unsigned char in[4096];
    size_t pages = 0;
    for (size_t off = 0; off < bytes; off += sizeof(in) * sys_page) {
        const size_t len = std::min(bytes - off, sizeof(in) * sys_page);
        if (mincore(static_cast<char *>(region) + off, len, in) != 0)
            return bytes;
        for (size_t i = 0; i < (len + sys_page - 1) / sys_page; i++)
            pages += in[i] & 1u;
    }
    return pages * sys_page;
}

// The warmest kept region of this size (and its descriptors), or none.
stashed_region stash_take(size_t bytes)
{
    std::lock_guard<std::mutex> g(g_stash_mu);
    stashed_region *best = nullptr;
    for (stashed_region &r : g_stash)
        if (r.region != nullptr && r.bytes == bytes && (best == nullptr || r.resident > best->resident))
            best = &r;
    if (best == nullptr)
        return {nullptr, 0, nullptr, 0};
    stashed_region out = *best;
    *best = {nullptr, 0, nullptr, 0};
    return out;
}

// Keeps the region; while the kept ones exceed the bounds the one with the
// most resident pages goes (freeing the most memory for the fewest regions:
// many small writers keep all their regions, one large writer one or two).
// What goes is freed outside the lock.
void stash_put(stashed_region in)
{
    in.resident = resident_bytes(in.region, in.bytes);
    stashed_region out[kStashRegions + 1];
    int nout = 0;
    {
        std::lock_guard<std::mutex> g(g_stash_mu);
        size_t total = in.resident;
        int used = 1;
        for (const stashed_region &r : g_stash)
            if (r.region != nullptr) {
                total += r.resident;
                used++;
            }
        while (total > kStashResidentBytes || used > kStashRegions) {
            stashed_region *largest = nullptr;
            for (stashed_region &r : g_stash)
                if (r.region != nullptr && (largest == nullptr || r.resident > largest->resident))
                    largest = &r;
            if (largest == nullptr || largest->resident <= in.resident) {
                out[nout++] = in;
                in.region = nullptr;
                break;
            }
            total -= largest->resident;
            used--;
            out[nout++] = *largest;
            *largest = {nullptr, 0, nullptr, 0};
        }
        if (in.region != nullptr)
            for (stashed_region &r : g_stash)
                if (r.region == nullptr) {
                    r = in;
                    break;
                }
    }
    for (int i = 0; i < nout; i++)
        free_region(out[i]);
}

inline bool qzcl_inited() { return __atomic_load_n(&qzcl->inited, __ATOMIC_ACQUIRE) != 0; }

void take_buf(qzcl_buf_t *b, dl_list_t *pages)
{
    QZ_ASSERT_AS(__atomic_load_n(&b->nv->state, __ATOMIC_ACQUIRE) == QZCL_NV_BUF_FREE,
                 "qz_atomic32_read(&buf->nv->state) != QZCL_NV_BUF_FREE");
    __atomic_store_n(&b->nv->state, QZCL_NV_BUF_OWNED, __ATOMIC_RELEASE);
    dl_enqueue(pages, &b->page.dlink);
}

// The last `count` buffers of free_list (the most recently freed), in list
// order; the caller holds "qzcl mutex" and has checked there are that many.
void take_newest(dl_list_t *free_list, dl_list_t *pages, qz_uint32_t count)
{
    dl_elem_t *e = free_list->tail;
    for (qz_uint32_t i = 1; i < count; i++)
        e = e->prev;
    while (e != nullptr) {
        dl_elem_t *next = dl_remove_elem(free_list, e);
        take_buf(qzcl_buf_from_elem(e), pages);
        e = next;
    }
}

size_t pool_nv_bytes(qz_uint32_t n)
{
    size_t b = static_cast<size_t>(n) * sizeof(qzcl_nv_buf_t);
    return (b + QZCL_PAGE_SIZE - 1) / QZCL_PAGE_SIZE * QZCL_PAGE_SIZE;
}
} // namespace

qz_uint32_t qzcl_max_file_bufs(const qzcl_file_t *file)
{
    if ((qzcl->params.flags & QZCL_PARAM_CUSTOM_BUFSIZE) && !(file->nv->open_flags & QZCL_OF_KRN))
        return qzcl->params.buffer_size * 32u;
    return QZCL_DEFAULT_FILE_BUFS;
}

qz_uint32_t qzcl_HA_max_file_bufs(const qzcl_file_t *file)
{
    if (file->ha_enabled && file->ha_pages != 0)
        return file->ha_pages;
    return qzcl_max_file_bufs(file);
}

qz_err_t *qzcl_new_client_buffers(qzcl_file_t *file, qz_uint32_t n)
{
    qz_mutex_lock(&file->async_mutex);
    if (file->pool_region != nullptr || n == 0) {
        qz_mutex_unlock(&file->async_mutex);
        return nullptr;
    }
    size_t nv_bytes = pool_nv_bytes(n);
    size_t bytes = nv_bytes + static_cast<size_t>(n) * QZCL_PAGE_SIZE;
    stashed_region kept = stash_take(bytes);
    void *region = kept.region;
    if (region == nullptr)
        region = qz_numa_malloc_aligned_pc(bytes, QZCL_PAGE_SIZE, __FILE__, __LINE__, __func__, -1, QZ_MTYPE_BUF, 0,
                                           __builtin_return_address(0), 0, nullptr, nullptr);
    if (region == nullptr) {
        qz_mutex_unlock(&file->async_mutex);
        return qz_err_fmt(QZ_ERR_NOMEM, "Unable to allocate file qzcl buffers");
    }
    auto *bufs = kept.bufs;
    if (bufs != nullptr)
        std::memset(static_cast<void *>(bufs), 0, static_cast<size_t>(n) * sizeof(qzcl_buf_t));
    else
        bufs = static_cast<qzcl_buf_t *>(qz_calloc(n, sizeof(qzcl_buf_t), QZ_MTYPE_BUF));
    if (bufs == nullptr) {
        qz_numa_free_aligned(region, QZCL_PAGE_SIZE, bytes, 0);
        qz_mutex_unlock(&file->async_mutex);
        return qz_err_fmt(QZ_ERR_NOMEM, "Unable to allocate file qzcl descriptors");
    }
    std::memset(region, 0, nv_bytes);
    auto *nv = static_cast<qzcl_nv_buf_t *>(region);
    auto *data = static_cast<qz_uint8_t *>(region) + nv_bytes;
    qz_mutex_lock(&qzcl->mutex);
    for (qz_uint32_t i = 0; i < n; i++) {
        qzcl_buf_t *b = &bufs[i];
        b->page.dlink.next = b->page.dlink.prev = DL_POISON;
        b->page.size = QZCL_PAGE_SIZE;
        b->page.data = data + static_cast<size_t>(i) * QZCL_PAGE_SIZE;
        b->seg_id = -1;
        b->region_off = static_cast<qz_uint32_t>(nv_bytes + static_cast<size_t>(i) * QZCL_PAGE_SIZE);
        b->nv = &nv[i];
        b->owner = &file->pool_free;
        b->ha_list = &file->ha_bufs;
        dl_enqueue(&file->pool_free, &b->page.dlink);
    }
    file->pool_region = region;
    file->pool_region_bytes = bytes;
    file->pool_bufs = bufs;
    file->pool_nbufs = n;
    qz_mutex_unlock(&qzcl->mutex);
    qz_mutex_unlock(&file->async_mutex);
    qz_log(0, QZ_LOG_INFO, nullptr, "%s created private pool with %d QZCL buffers", file->nv->path,
           static_cast<int>(n));
    return nullptr;
}

void qzcl_release_client_buffers(qzcl_file_t *file)
{
    // Only a whole pool is kept: a buffer someone still holds must not turn
    // up in another file's pool.
    const bool whole = file->pool_free.count == file->pool_nbufs;
    dl_init(&file->pool_free);
    dl_init(&file->ha_bufs);
    if (file->pool_region != nullptr && !whole)
        free_region({file->pool_region, file->pool_region_bytes, file->pool_bufs, 0});
    else if (file->pool_region != nullptr)
        stash_put({file->pool_region, file->pool_region_bytes, file->pool_bufs, 0});
    else
        qz_free(file->pool_bufs);
    file->pool_region = nullptr;
    file->pool_region_bytes = 0;
    file->pool_bufs = nullptr;
    file->pool_nbufs = 0;
}

void qzcl_buf_stash_drain(void)
{
    stashed_region out[kStashRegions];
    {
        std::lock_guard<std::mutex> g(g_stash_mu);
        for (int i = 0; i < kStashRegions; i++) {
            out[i] = g_stash[i];
            g_stash[i] = {nullptr, 0, nullptr, 0};
        }
    }
    for (const stashed_region &r : out)
        if (r.region != nullptr)
            free_region(r);
}

size_t qzcl_buf_stash_held(int *regions)
{
    std::lock_guard<std::mutex> g(g_stash_mu);
    size_t bytes = 0;
    int n = 0;
    for (const stashed_region &r : g_stash)
        if (r.region != nullptr) {
            bytes += r.resident;
            n++;
        }
    if (regions != nullptr)
        *regions = n;
    return bytes;
}

qz_err_t *qzcl_establish_file_buffer_pool(qzcl_file_t *file)
{
    if (file->pool_region != nullptr)
        return nullptr;
    qz_uint32_t n = qzcl_HA_max_file_bufs(file);
    qz_err_t *err = qzcl_new_client_buffers(file, n);
    if (err != nullptr)
        qz_log(0, QZ_LOG_ERR, nullptr, "%s: error creating file private pool %s", file->nv->path, qz_errstr(err));
    else
        qz_log(0, QZ_LOG_DEBUG, nullptr, "%s Setting: file_buffers=%d", file->nv->path, static_cast<int>(n));
    return err;
}

qz_uint32_t qzcl_alloc_pages_from_list(dl_list_t *free_list, dl_list_t *pages, qz_uint32_t count, int partial,
                                       qz_uint32_t reserve)
{
    if (!partial && free_list->count < count + reserve)
        return 0;
    qz_uint32_t taken = 0;
    while (taken < count && free_list->count > (partial ? 0u : reserve)) {
        take_buf(qzcl_buf_from_elem(_dl_dequeue(free_list)), pages);
        taken++;
    }
    return taken;
}

void qzcl_alloc_file_pages_nowait(qzcl_file_t *file, dl_list_t *pages, qz_uint32_t count)
{
    qz_mutex_lock(&qzcl->mutex);
    qzcl_alloc_pages_from_list(&file->pool_free, pages, count, 1, 0);
    qz_mutex_unlock(&qzcl->mutex);
}

bool qzcl_alloc_file_pages_warm(qzcl_file_t *file, dl_list_t *pages, qz_uint32_t count)
{
    if (file->pool_region == nullptr || file->ha_enabled || count == 0)
        return false;
    qz_mutex_lock(&qzcl->mutex);
    bool enough = file->pool_free.count >= count;
    if (enough)
        take_newest(&file->pool_free, pages, count);
    qz_mutex_unlock(&qzcl->mutex);
    return enough;
}

void qzcl_alloc_pages_global(dl_list_t *pages, qz_uint32_t count)
{
    qz_mutex_lock(&qzcl->mutex);
    qzcl_alloc_pages_from_list(&qzcl->free_pages, pages, count, 1, 0);
    qz_mutex_unlock(&qzcl->mutex);
}

qz_err_t *qzcl_wait_for_buf(qz_uint64_t *start_ns)
{
    qz_uint64_t now = qz_clock_monotonic_ns();
    if (*start_ns == 0)
        *start_ns = now != 0 ? now : 1;
    else if (qz_time_diff_ns(now, *start_ns) > QZCL_BUF_WAIT_MIN_SECS * kNsPerSec)
        return qz_err_fmt(QZ_ERR_SYSTEM, "out of free buffers");
    qz_uint32_t before = qzcl->free_pages.count;
    qz_mutex_unlock(&qzcl->mutex);
    if (qzcl_poll_all_conns != nullptr)
        qzcl_poll_all_conns();
    qz_mutex_lock(&qzcl->mutex);
    // TCP polls do not block: after a round that returned nothing, wait a
    // slice for a buffer instead of spinning.
    if (qzcl->free_pages.count <= before && qzcl->free_pages.count == 0) {
        struct timespec abs;
        qz_clock_deadline(&abs, 10);
        (void)qz_cond_timedwait(&qzcl->buf_cond, &qzcl->mutex, &abs);
    }
    return nullptr;
}

qz_err_t *qzcl_alloc_pages_with_reserve(dl_list_t *pages, qz_uint32_t count)
{
    if (!qzcl_inited())
        return qz_err_fmt(QZ_ERR_ILLEGAL, "qzcl not inited");
    if (pages == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "NULL pages pointer");
    if (count > qzcl->npages)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "page_count exceeds max (%ld)", static_cast<long>(qzcl->npages));
    if (count == 0)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "page_count == 0");
    dl_list_t taken;
    dl_init(&taken);
    qz_uint64_t start = 0;
    qz_err_t *err = nullptr;
    qz_mutex_lock(&qzcl->mutex);
    while (taken.count < count) {
        if (qzcl->free_pages.count > 0) {
            take_buf(qzcl_buf_from_elem(_dl_dequeue(&qzcl->free_pages)), &taken);
            continue;
        }
        if ((err = qzcl_wait_for_buf(&start)) != nullptr)
            break;
    }
    // A failed wait hands out nothing.
    if (err != nullptr)
        qzcl_free_pages_locked(&taken);
    else
        dl_concat(&taken, pages);
    qz_mutex_unlock(&qzcl->mutex);
    return err;
}

qz_err_t *qzcl_alloc_file_pages(qzcl_file_t *file, dl_list_t *pages, qz_uint32_t count, int wait)
{
    qz_uint64_t start = qz_clock_monotonic_ns();
    if (file->pool_region == nullptr) {
        qz_log(0, QZ_LOG_INFO, nullptr, "%s: No file buffers found", file->nv->path);
        return qzcl_alloc_pages_with_reserve(pages, count);
    }
    if (pages == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "NULL pages pointer");
    if (count == 0 || count > file->pool_nbufs)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "invalid page_count %d max (%u)", static_cast<int>(count),
                          file->pool_nbufs);
    auto free_count = [file] {
        qz_mutex_lock(&qzcl->mutex);
        qz_uint32_t n = file->pool_free.count;
        qz_mutex_unlock(&qzcl->mutex);
        return n;
    };
    if (file->ha_enabled && free_count() < count + 40) {
        if (qz_err_t *err = qzcl_HA_sync_file(file)) {
            qz_log(0, 1, nullptr, "qzcl_HA_sync_file() failed %d for file %s", qz_errno(err), file->nv->path);
            return err;
        }
    }
    qzcl_conn_t *conn = qzcl_get_conn_from_file(file);
    qz_uint64_t limit = conn->nfs_conn.conn_timeout;
    if (limit < QZCL_BUF_WAIT_MIN_SECS)
        limit = QZCL_BUF_WAIT_MIN_SECS;
    qz_err_t *err = nullptr;
    while (wait && free_count() < count) {
        if (qz_time_diff_ns(qz_clock_monotonic_ns(), start) > limit * kNsPerSec)
            break;
        // Completions of this file's writes run only inside a poll of its
        // connection: without one a lone writer would never see its
        // buffers come back.
        if (qzcl_poll_conn != nullptr) {
            qz_err_t *perr = qzcl_poll_conn(conn, 0, 0);
            (void)perr;
            if (free_count() >= count)
                break;
        }
        qzcl_stat_add(conn, QZCL_ST_buf_waits_poll, 1);
        qz_sleep(1);
        // Only a deduplicating stream holds buffers a sender can push on; a
        // plain file's come back with its WRITEs' completions.
        if (file->qzcp_ctx != nullptr && qzcl_retry_send_loop != nullptr &&
            (err = qzcl_retry_send_loop(file)) != nullptr)
            break;
    }
    qz_mutex_lock(&qzcl->mutex);
    if (err != nullptr || file->pool_free.count < count) {
        qz_mutex_unlock(&qzcl->mutex);
        qz_log(0, QZ_LOG_WARNING, nullptr, "%s out of free file buffers page_count=%d cd=%d", file->nv->path,
               static_cast<int>(count), conn->cd);
        // An error of the sender is the caller's to see; no buffers with it.
        return err != nullptr ? err : qz_err_fmt(QZ_ERR_SYSTEM, "out of free file buffers");
    }
    // Writers take the most recently freed buffers, as readers do: a file's
    // working set stays what it has in flight and unstable, and the rest of
    // its pool (or of a reused region) is never touched. HA files keep
    // taking the oldest, as the readers' warm take leaves them too.
    if (file->ha_enabled)
        qzcl_alloc_pages_from_list(&file->pool_free, pages, count, 1, 0);
    else
        take_newest(&file->pool_free, pages, count);
    qz_mutex_unlock(&qzcl->mutex);
    return nullptr;
}

qz_err_t *qzcl_alloc_fd_pages(qz_int32_t dfd, dl_list_t *pages, qz_uint32_t count)
{
    qzcl_file_t *file;
    if (qz_err_t *err = qzcl_get_file(dfd, &file)) {
        qz_log(0, QZ_LOG_ERR, nullptr, "%s: No file found", __func__);
        return err;
    }
    if (qz_err_t *err = qzcl_establish_file_buffer_pool(file)) {
        qz_log(0, QZ_LOG_ERR, nullptr, "%s: No file found, OUT of MEMORY", __func__);
        qzcl_put_file(file);
        return err;
    }
    qz_err_t *err = qzcl_alloc_file_pages(file, pages, count, 1);
    qzcl_put_file(file);
    return err;
}

void qzcl_append_to_free_list(qzcl_buf_t *buf)
{
    buf->ha_retain = 0;
    buf->ha_offset = 0;
    buf->ha_len = 0;
    buf->ha_seq = 0;
    dl_enqueue(buf->owner, &buf->page.dlink);
    buf->page.size = QZCL_PAGE_SIZE;
    __atomic_store_n(&buf->nv->state, QZCL_NV_BUF_FREE, __ATOMIC_RELEASE);
    if (buf->owner == &qzcl->free_pages)
        qz_cond_broadcast(&qzcl->buf_cond);
}

int qzcl_free_pages_locked(dl_list_t *pages)
{
    dl_elem_t *e;
    while ((e = _dl_dequeue(pages)) != nullptr) {
        qzcl_buf_t *b = qzcl_buf_from_elem(e);
        qz_uint32_t state = __atomic_load_n(&b->nv->state, __ATOMIC_ACQUIRE);
        if (state == QZCL_NV_BUF_FREE || state > QZCL_NV_BUF_DIRTY)
            QZ_PANIC_TEXT("buf_state/pagelist invalid in free");
        if (state == QZCL_NV_BUF_STICKY) {
            // The sticky pointer is guarded by this mutex: no file pin here,
            // which would take the file lock after "qzcl mutex".
            qzcl_file_t *f = qzcl_fseg_get_file(static_cast<qz_int32_t>(b->nv->dfd), nullptr);
            if (f == nullptr || f->nv->state != QZCL_NV_FILE_OPEN)
                QZ_PANIC_TEXT("no file for sticky page");
            if (f->sticky_bufp != b)
                QZ_PANIC_TEXT("sticky page pointer mismatch in free");
            f->sticky_bufp = nullptr;
        }
        if (b->ha_retain) {
            b->ha_retain = 0;
            dl_enqueue(b->ha_list, &b->page.dlink);
        } else {
            qzcl_append_to_free_list(b);
        }
    }
    return 0;
}

qz_err_t *qzcl_free_pages(dl_list_t *pages)
{
    if (!qzcl_inited())
        return qz_err_fmt(QZ_ERR_ILLEGAL, "qzcl not inited");
    if (pages == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "NULL pages pointer");
    qz_mutex_lock(&qzcl->mutex);
    qzcl_free_pages_locked(pages);
    qz_mutex_unlock(&qzcl->mutex);
    return nullptr;
}
