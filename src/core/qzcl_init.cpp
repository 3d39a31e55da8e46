// Start-up and shutdown of the client core, the file-slot segments and the
// NV replay region.
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstring>
#include <mutex>

#include "core/qzcl_core.h"
#include "core/qzcl_fhcache.h"
#include "core/qzcl_log.h"
#include "core/qzcl_path.h"
#include "core/qzcl_remote_calls.h"
#include "core/qzcl_write.h"
#include "rpc/qz_oncrpc_ext.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_init.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"

namespace {
qzcl_global_t g_qzcl;

// TLS library locks.  OpenSSL 3 locks for itself and takes no callback, so
// the array only backs qzcl_ssl_locking_function's range check.
qz_mutex_t *g_ssl_mutexes;
// Zero until the table is built and again after uninit. With zero, the destroy loop does nothing
// and the assert in qzcl_ssl_locking_function rejects every index.
int g_ssl_num_mutexes;
// Not reset at uninit, so a later start in the same process rebuilds the mutex table but does not
// call OPENSSL_init_ssl a second time.
std::once_flag g_openssl_once;
} // namespace

qzcl_global_t *const qzcl = &g_qzcl;
qz_uint32_t qzcl_max_conn_allowed = 128;
// Ceiling that qzcl_fseg_grow measures against the number of open files. qzcl_init also copies its
// present value into the config it builds.
qz_uint32_t qzcl_max_open_file_limit = 512;

// ---- The TLS library. ----

qz_err_t *qzcl_openssl_init_checked(void)
{
    std::call_once(g_openssl_once, [] { OPENSSL_init_ssl(0, nullptr); });
    qz_log(0, QZ_LOG_DEBUG, nullptr, "%s: AES-NI support enabled via call OPENSSL_add_all_algorithms_noconf",
           __func__);
    // In OpenSSL 3 CRYPTO_num_locks() is the constant 1, so n is 2 and the valid indexes are 0 and
    // 1.
    int n = CRYPTO_num_locks() + 1;
    auto *locks = static_cast<qz_mutex_t *>(qz_calloc(static_cast<size_t>(n), sizeof(qz_mutex_t), QZ_MTYPE_BUF));
    if (locks == nullptr)
        return qz_err_fmt(QZ_ERR_NOMEM, "no memory for TLS locks");
    for (int i = 0; i < n; i++)
        qz_mutex_init(&locks[i], "qzcl_ssl_mutex");
    // The globals are set only once every mutex is ready. The out-of-memory return above leaves
    // them as they were, so qzcl_openssl_uninit can still run after a failed start.
    g_ssl_mutexes = locks;
    g_ssl_num_mutexes = n;
    return nullptr;
}

// Drops the error. A caller that must know whether the table was built has to use the checked
// form.
void qzcl_openssl_init(void) { (void)qzcl_openssl_init_checked(); }

void qzcl_openssl_uninit(void)
{
    // OPENSSL_cleanup would leave the library unusable for a later start.
    for (int i = 0; i < g_ssl_num_mutexes; i++)
        qz_mutex_destroy(&g_ssl_mutexes[i]);
    qz_free(g_ssl_mutexes);
    g_ssl_mutexes = nullptr;
    g_ssl_num_mutexes = 0;
}

void qzcl_ssl_locking_function(int mode, int n, const char * /*file*/, int /*line*/)
{
    // Needs a table built by qzcl_openssl_init_checked. The CRYPTO_LOCK bit of mode selects
    // locking, and a mode without it unlocks, so calls must come in pairs on the same n.
    QZ_ASSERT(n >= 0 && n < g_ssl_num_mutexes);
    if (mode & CRYPTO_LOCK)
        qz_mutex_lock(&g_ssl_mutexes[n]);
    else
        qz_mutex_unlock(&g_ssl_mutexes[n]);
}

// ---- File-slot segments. ----

namespace {
// Builds a zeroed segment with room for n records but neither sets the records up nor links the
// segment; add_file_segment does both. On failure it frees what it had made, sets *err and returns
// null. The entries of texts match the three allocations in order: segment, NV records, file
// records. With own_nv false, nv_files stays null and the NV records must come from elsewhere.
qzcl_fseg_t *allocate_file_segment(qz_int32_t n, bool own_nv, const char *const texts[3], qz_err_t **err)
{
    auto *seg = static_cast<qzcl_fseg_t *>(qz_calloc(1, sizeof(qzcl_fseg_t), QZ_MTYPE_BUF));
    if (seg == nullptr) {
        *err = qz_err_fmt(QZ_ERR_NOMEM, "%s", texts[0]);
        return nullptr;
    }
    // Marks the segment as being on no list. qzcl_fseg_get_next also takes DL_POISON as the end of
    // the chain.
    seg->link.next = seg->link.prev = DL_POISON;
    seg->num_files = n;
    if (own_nv) {
        seg->nv_files = static_cast<qzcl_nv_file_t *>(qz_calloc(static_cast<size_t>(n), sizeof(qzcl_nv_file_t),
                                                                QZ_MTYPE_BUF));
        if (seg->nv_files == nullptr) {
            *err = qz_err_fmt(QZ_ERR_NOMEM, "%s", texts[1]);
            qz_free(seg);
            return nullptr;
        }
    }
    seg->files = static_cast<qzcl_file_t *>(qz_calloc(static_cast<size_t>(n), sizeof(qzcl_file_t), QZ_MTYPE_BUF));
    if (seg->files == nullptr) {
        *err = qz_err_fmt(QZ_ERR_NOMEM, "%s", texts[2]);
        qz_free(seg->nv_files);
        qz_free(seg);
        return nullptr;
    }
    return seg;
}

// The segment must already be off qzcl->fsegs or never have been on it. Records are destroyed by
// num_files, so a caller whose records were never initialised sets that to 0 first, as
// qzcl_fseg_grow does.
void free_file_segment(qzcl_fseg_t *seg)
{
    for (qz_int32_t i = 0; i < seg->num_files; i++)
        qzcl_destroy_file(&seg->files[i]);
    qz_free(seg->files);
    qz_free(seg->nv_files);
    qz_free(seg);
}

// Initialises the segment's records as dfd base.. and appends it.
bool add_file_segment(qzcl_fseg_t *seg, qz_int32_t base)
{
    qz_uint32_t n = qzcl->nfsegs;
    // fseg_index is a fixed array. The limit is tested before anything changes, so on false the
    // segment is still unlinked and belongs to the caller.
    if (n >= QZCL_MAX_FSEGS)
        return false;
    for (qz_int32_t i = 0; i < seg->num_files; i++) {
        // Descriptors run on across segments: with base 32, record 5 becomes dfd 37.
        qzcl_initialize_file(&seg->files[i], base + i);
        if (seg->nv_files != nullptr)
            seg->files[i].nv = &seg->nv_files[i];
    }
    dl_enqueue(&qzcl->fsegs, &seg->link);
    // The index entry must be in place before nfsegs is raised, and nfsegs before num_files.
    // qzcl_fseg_get_file loads num_files and then nfsegs with acquire, so a dfd that passes its
    // range check finds its segment already counted and its records set up. Both counters are read
    // and then stored back, which allows only one thread to add segments at a time.
    qzcl->fseg_index[n] = seg;
    __atomic_store_n(&qzcl->nfsegs, n + 1, __ATOMIC_RELEASE);
    __atomic_store_n(&qzcl->num_files, qzcl->num_files + seg->num_files, __ATOMIC_RELEASE);
    return true;
}

qz_err_t *qzcl_fseg_initialize(void)
{
    static const char *const texts[3] = {"Failed to allocate memory for file_seg",
                                         "Failed to allocate memory for file_seg->nv_files",
                                         "Failed to allocate memory for file_seg->files"};
    qz_err_t *err = nullptr;
    // With incr_files zero the segment gets no NV records of its own; qzcl_start_locked later
    // points the files at the pool in the NV region.
    qzcl_fseg_t *seg = allocate_file_segment(static_cast<qz_int32_t>(qzcl->config.init_files),
                                             qzcl->config.incr_files != 0, texts, &err);
    if (seg == nullptr)
        return err;
    // The result can be ignored: qzcl_initialize_qzcl has zeroed nfsegs, so this is the first
    // segment and takes index 0.
    add_file_segment(seg, 0);
    return nullptr;
}

void qzcl_fseg_destroy(void)
{
    dl_elem_t *e;
    // The cast from list element to segment holds only while link is the first member of
    // qzcl_fseg_t; the two get functions below rely on the same layout.
    while ((e = _dl_dequeue(&qzcl->fsegs)) != nullptr)
        free_file_segment(reinterpret_cast<qzcl_fseg_t *>(e));
    // The old pointers stay in fseg_index. Zero counters are what keep qzcl_fseg_get_file from
    // following them.
    __atomic_store_n(&qzcl->nfsegs, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&qzcl->num_files, 0, __ATOMIC_RELEASE);
}
} // namespace

qz_err_t *qzcl_fseg_grow(void)
{
    // Without an increment the NV records live in a pool sized once for init_files, so there is no
    // room for further files.
    if (qzcl->config.incr_files == 0)
        return qz_err_fmt(QZ_ERR_ILLEGAL, "Can not grow when NV shm is in use");
    // Room is measured against open files, not existing slots. With a limit of 512, 500 files open
    // and an increment of 32, room is 12 and the new segment gets 12 slots; with 512 open it is 0
    // and the call fails.
    qz_int32_t room = static_cast<qz_int32_t>(qzcl_max_open_file_limit) - qzcl->num_open_files;
    qz_int32_t n = static_cast<qz_int32_t>(qzcl->config.incr_files);
    if (room < n)
        n = room;
    if (n <= 0)
        return qz_err_fmt(QZ_ERR_OVERFLOW, "max files exceeded, increment limit reached");
    qz_log(0, QZ_LOG_INFO, nullptr, "%s:Growing file slots by %d", __func__, n);
    static const char *const texts[3] = {"Failed to allocated memory for file_seg",
                                         "Failed to allocated memory for nv_files",
                                         "Failed to allocated memory for files"};
    qz_err_t *err = nullptr;
    qzcl_fseg_t *seg = allocate_file_segment(n, true, texts, &err);
    if (seg == nullptr)
        return err;
    // The current total is the base, so the new descriptors follow the existing ones: after 32
    // slots the next segment starts at dfd 32.
    if (!add_file_segment(seg, qzcl->num_files)) {
        seg->num_files = 0; // no records were set up
        free_file_segment(seg);
        return qz_err_fmt(QZ_ERR_OVERFLOW, "max files exceeded, increment limit reached");
    }
    return nullptr;
}

// Starts a walk over every slot, open or not. When it returns null the iterator has not been
// written, so it must not be passed to qzcl_fseg_get_next.
qzcl_file_t *qzcl_fseg_get_first(qzcl_fseg_itr_t *itr)
{
    auto *seg = reinterpret_cast<qzcl_fseg_t *>(_dl_first(&qzcl->fsegs));
    if (seg == nullptr || seg->num_files == 0)
        return nullptr;
    if (itr != nullptr)
        *itr = {seg, 0};
    return &seg->files[0];
}

qzcl_file_t *qzcl_fseg_get_next(qzcl_fseg_itr_t *itr)
{
    qzcl_fseg_t *seg = itr->cur_fseg;
    if (seg == nullptr)
        return nullptr;
    qz_int32_t idx = itr->cur_idx_in_fseg + 1;
    // A loop rather than a single step, so that segments with no files are passed over.
    while (idx >= seg->num_files) {
        dl_elem_t *next = seg->link.next;
        if (next == nullptr || next == DL_POISON) {
            // Clearing the segment makes the end stick: further calls with this iterator return
            // null again.
            itr->cur_fseg = nullptr;
            return nullptr;
        }
        seg = reinterpret_cast<qzcl_fseg_t *>(next);
        idx = 0;
    }
    *itr = {seg, idx};
    return &seg->files[idx];
}

// Finds a slot by descriptor, or returns null when dfd is out of range. It walks fseg_index rather
// than the linked list, because the array is what add_file_segment publishes. The iterator is
// optional and is filled only on success, so a walk can go on from the slot found.
qzcl_file_t *qzcl_fseg_get_file(qz_int32_t dfd, qzcl_fseg_itr_t *itr)
{
    if (dfd < 0 || dfd >= __atomic_load_n(&qzcl->num_files, __ATOMIC_ACQUIRE))
        return nullptr;
    qz_uint32_t n = __atomic_load_n(&qzcl->nfsegs, __ATOMIC_ACQUIRE);
    for (qz_uint32_t i = 0; i < n; i++) {
        qzcl_fseg_t *seg = qzcl->fseg_index[i];
        if (dfd < seg->num_files) {
            if (itr != nullptr)
                *itr = {seg, dfd};
            return &seg->files[dfd];
        }
        // Turns dfd into an offset within the remaining segments. With segments of 32 and 12
        // files, dfd 37 becomes 5 here and picks files[5] of the second one.
        dfd -= seg->num_files;
    }
    return nullptr;
}

// ---- The NV region. ----

namespace {
size_t nv_header_bytes(qz_uint32_t npages)
{
    size_t h = offsetof(qzcl_nv_t, bufs) + static_cast<size_t>(npages) * sizeof(qzcl_nv_buf_t);
    // Rounds up to whole pages, so the data pages behind the header stay page-aligned. One byte
    // over a page takes two pages.
    return (h + QZCL_PAGE_SIZE - 1) / QZCL_PAGE_SIZE * QZCL_PAGE_SIZE;
}

void qzcl_uninit_shm(void)
{
    // The file pool goes first because its pointer is stored in the header, which lies in segment
    // 0 and is freed by the loop below.
    if (qzcl->nv != nullptr && qzcl->nv->nv_files != nullptr)
        qz_numa_free_aligned(qzcl->nv->nv_files, QZCL_PAGE_SIZE, 0, 0);
    // num_shmptrs counts only the segments really obtained, so this also cleans up after
    // qzcl_new_shm stops half-way.
    for (qz_uint32_t i = qzcl->num_shmptrs; i-- > 0;) {
        qz_numa_free_aligned(qzcl->shmptrs[i], QZCL_PAGE_SIZE, qzcl->shm_sizes[i], 0);
        qzcl->shmptrs[i] = nullptr;
    }
    qzcl->nv = nullptr;
    qzcl->num_shmptrs = 0;
    // The buffers on this list point into the memory just freed, so the list is emptied without
    // walking it.
    dl_init(&qzcl->free_pages);
}

void *alloc_region(size_t bytes)
{
    return qz_numa_malloc_aligned_pc(bytes, QZCL_PAGE_SIZE, __FILE__, __LINE__, __func__, -1, QZ_MTYPE_BUF, 0,
                                     __builtin_return_address(0), 0, nullptr, nullptr);
}

// Lays out the region as a header followed by npages data pages, cut into segments of at most
// QZCL_SHM_SEG_BYTES, and then puts every page on the free list. qzcl->bufs must already hold
// npages entries, which qzcl_initialize_qzcl sees to. If an allocation fails it releases the whole
// region before returning the error.
qz_err_t *qzcl_new_shm(int key, qz_uint32_t npages)
{
    size_t header = nv_header_bytes(npages);
    size_t total = header + static_cast<size_t>(npages) * QZCL_PAGE_SIZE;
    size_t nseg = (total + QZCL_SHM_SEG_BYTES - 1) / QZCL_SHM_SEG_BYTES;
    QZ_ASSERT(nseg <= QZCL_SHM_SEGS_MAX);
    for (size_t i = 0; i < nseg; i++) {
        // What is left from this segment on, capped below. A total of two and a half segments
        // gives two full ones and a half-size last one.
        size_t size = total - i * QZCL_SHM_SEG_BYTES;
        if (size > QZCL_SHM_SEG_BYTES)
            size = QZCL_SHM_SEG_BYTES;
        void *p = alloc_region(size);
        if (p == nullptr) {
            qzcl_uninit_shm();
            return qz_err_fmt(QZ_ERR_NOMEM, "Unable to allocate qzcl page buffer");
        }
        qzcl->shmptrs[i] = p;
        qzcl->shm_sizes[i] = size;
        // Raised after each success so that qzcl_uninit_shm frees exactly what exists.
        qzcl->num_shmptrs = static_cast<qz_uint32_t>(i + 1);
    }
    auto *nv = static_cast<qzcl_nv_t *>(qzcl->shmptrs[0]);
    // Only the header is cleared, not the data pages. It is written through segment 0 alone, so it
    // has to fit in that segment.
    std::memset(nv, 0, header);
    qzcl->nv = nv;
    nv->magic = QZCL_NV_MAGIC;
    nv->state = 0;
    nv->version = QZCL_NV_VERSION;
    nv->npages = npages;
    nv->nfiles = qzcl->config.init_files;
    size_t pool = static_cast<size_t>(qzcl->config.init_files) * sizeof(qzcl_nv_file_t);
    pool = (pool + QZCL_PAGE_SIZE - 1) / QZCL_PAGE_SIZE * QZCL_PAGE_SIZE;
    // With init_files zero the pool size is 0; one page is requested instead, so that a null
    // result can only mean lack of memory.
    nv->nv_files = static_cast<qzcl_nv_file_t *>(alloc_region(pool ? pool : QZCL_PAGE_SIZE));
    if (nv->nv_files == nullptr) {
        qzcl_uninit_shm();
        return qz_err_fmt(QZ_ERR_NOMEM, "Unable to allocate qzcl nv file pool");
    }
    std::memset(nv->nv_files, 0, pool);
    for (size_t i = 0; i < nseg; i++)
        nv->shms[i] = {static_cast<qz_uint32_t>(key), -1, static_cast<qz_uint32_t>(qzcl->shm_sizes[i])};
    nv->nv_bufs = nv->bufs;
    for (qz_uint32_t i = 0; i < npages; i++) {
        // Splits the page's offset in the whole region into a segment and an offset in it. With a
        // one-page header and four-page segments, page 3 has offset 4 pages and lands at the start
        // of segment 1.
        size_t off = header + static_cast<size_t>(i) * QZCL_PAGE_SIZE;
        size_t seg = off / QZCL_SHM_SEG_BYTES, seg_off = off % QZCL_SHM_SEG_BYTES;
        // A page must not straddle two segments, since they are separate allocations. As the
        // header is whole pages, this holds when the segment size is a multiple of the page size.
        QZ_ASSERT(seg_off + QZCL_PAGE_SIZE <= qzcl->shm_sizes[seg]);
        qzcl_buf_t *b = &qzcl->bufs[i];
        std::memset(b, 0, sizeof(*b));
        b->page.dlink.next = b->page.dlink.prev = DL_POISON;
        b->page.size = QZCL_PAGE_SIZE;
        b->page.data = static_cast<qz_uint8_t *>(qzcl->shmptrs[seg]) + seg_off;
        b->seg_id = -1;
        b->region_off = static_cast<qz_uint32_t>(seg_off);
        b->nv = &nv->bufs[i];
        b->owner = &qzcl->free_pages;
        dl_enqueue(&qzcl->free_pages, &b->page.dlink);
    }
    // State stays 0 while the region is being built and becomes 1 only when each page has its
    // buffer.
    nv->state = 1;
    return nullptr;
}

// ---- The state record. ----

bool g_locks_made;

// Undoes qzcl_initialize_qzcl and does nothing if that has not run since the last call. It also
// serves that function's own failure paths, so bufs and the pools may still be null here. The
// caller must not hold "qzcl mutex", which is taken and then destroyed below.
void qzcl_destroy_qzcl(void)
{
    if (!g_locks_made)
        return;
    qz_mutex_lock(&qzcl->mutex);
    qz_mutex_unregister(&qzcl->mutex);
    qz_mutex_unlock(&qzcl->mutex);
    qz_mutex_destroy(&qzcl->multi_job_mutex);
    qz_mutex_destroy(&qzcl->cache_mutex);
    qz_mutex_destroy(&qzcl->mutex);
    qz_mutex_destroy(&qzcl->ssl_ctx_mutex);
    qz_cond_destroy(&qzcl->buf_cond);
    qz_mutex_lock(&qzcl->ha_mutex);
    dl_elem_t *e;
    // Frees the list element itself, so the link must sit at the very start of each allocation
    // queued on ha_list.
    while ((e = _dl_dequeue(&qzcl->ha_list)) != nullptr)
        qz_free(e);
    qz_mutex_unlock(&qzcl->ha_mutex);
    qz_mutex_destroy(&qzcl->ha_mutex);
    qz_free(qzcl->bufs);
    qzcl->bufs = nullptr;
    // The marker pools exist only where the marker engine is linked in.
    if (qzcl->marker_auto_detection_subctx_pool != nullptr)
        qz_pool_destroy(qzcl->marker_auto_detection_subctx_pool);
    if (qzcl->marker_oracle1_subctx_pool != nullptr)
        qz_pool_destroy(qzcl->marker_oracle1_subctx_pool);
    qzcl->marker_auto_detection_subctx_pool = qzcl->marker_oracle1_subctx_pool = nullptr;
    g_locks_made = false;
}

qz_err_t *qzcl_initialize_qzcl(qz_uint32_t flags, qz_uint32_t npages)
{
    // Wipes the whole record, mutexes included, so it may run only while the core is down.
    // qzcl_init_dynamic tests inited before it calls this.
    std::memset(qzcl, 0, sizeof(*qzcl));
    qz_mutex_init(&qzcl->mutex, "qzcl mutex");
    qz_mutex_init(&qzcl->multi_job_mutex, "stravo multi job mutex");
    qz_mutex_init(&qzcl->cache_mutex, "qzcl cache mutex");
    qz_mutex_lock(&qzcl->mutex);
    qz_mutex_register(&qzcl->mutex);
    qz_mutex_unlock(&qzcl->mutex);
    qz_mutex_init(&qzcl->ssl_ctx_mutex, "qzcl ssl ctx mutex");
    qz_mutex_init(&qzcl->ha_mutex, "ha recovery mutex");
    qz_cond_init(&qzcl->buf_cond, "qzcl buf cond");
    // Set before the first step that can fail, since qzcl_destroy_qzcl returns at once without it.
    g_locks_made = true;
    dl_init(&qzcl->ha_list);
    dl_init(&qzcl->free_pages);
    dl_init(&qzcl->fsegs);
    qzcl->flags = flags;
    qzcl->write_protect = (flags & QZCL_INIT_WRITE_PROTECT) != 0;
    qzcl->net_transport = (flags & QZCL_INIT_NET_TRANSPORT) != 0;
    qzcl->params.no_flag_0x20 = 1;
    qzcl->params.trace_ring_mib = 1;
    qzcl->npages = npages;
    qzcl->bufs = static_cast<qzcl_buf_t *>(qz_calloc(npages, sizeof(qzcl_buf_t), QZ_MTYPE_BUF));
    if (qzcl->bufs == nullptr) {
        qzcl_destroy_qzcl();
        return qz_err_fmt(QZ_ERR_NOMEM, "no memory for qzcl buffers");
    }
    // The two size functions are optional symbols. The pools are made only when both are present,
    // and take their count from qzcl_max_conn_allowed as it stands now; changing that later does
    // not resize them.
    if (qz_marker_auto_subctx_size != nullptr && qz_marker_oracle1_subctx_size != nullptr) {
        qzcl->marker_auto_detection_subctx_pool = qz_pool_create(
            "marker_auto_detection_subctx_pool", qz_marker_auto_subctx_size(), qzcl_max_conn_allowed, 0, 0,
            QZ_MTYPE_BUF);
        qzcl->marker_oracle1_subctx_pool = qz_pool_create("marker_oracle1_subctx_pool",
                                                          qz_marker_oracle1_subctx_size(), qzcl_max_conn_allowed,
                                                          0, 0, QZ_MTYPE_BUF);
        if (qzcl->marker_auto_detection_subctx_pool == nullptr || qzcl->marker_oracle1_subctx_pool == nullptr) {
            qzcl_destroy_qzcl();
            return qz_err_fmt(QZ_ERR_NOMEM, "no memory for marker pools");
        }
    }
    return nullptr;
}

// Everything start-up made after the state record: the slots' locks and
// statistics blocks, the file records and segments, the NV region and the
// TLS library's locks.
void qzcl_teardown_contents(void)
{
    // The log hook goes first: qzcl_qzos_log_sender reads connection slots, which are destroyed
    // further down.
    qz_log_set_qzos_fn(nullptr);
    qzcl_qzcp_ops_core_unregister();
    qzcl_remote_ops_core_unregister();
    qzcl_remote_file_ops_core_unregister();
    // After "qzcl mutex" is released: the cache mutex comes before it.
    qzcl_cache_connection_fini(qzcl->conn_cache);
    if (qzcl->fh_cache != nullptr)
        qzcl_cache_destroy(qzcl->fh_cache);
    qzcl->conn_cache = qzcl->fh_cache = nullptr;
    // Only slots counted in slots_made were initialised; a start that failed early leaves it at
    // zero or part-way.
    for (qz_uint32_t cd = 0; cd < qzcl->slots_made; cd++)
        qzcl_destroy_slot(&qzcl->conn[cd]);
    qzcl->slots_made = 0;
    qzcl_uninit_shm();
    qzcl_fseg_destroy();
    qzcl_openssl_uninit();
}

// Runs with "qzcl mutex" held and the config already copied in. It stops at the first error and
// cleans up nothing; qzcl_init_dynamic does that once the mutex is released. The region has to
// exist before the slots are made, because each slot is given its record in nv->conns.
qz_err_t *qzcl_start_locked(int key)
{
    if (qzcl->config.incr_files == 0)
        qzcl->config.max_files = qzcl->config.init_files;
    if (qz_err_t *err = qzcl_fseg_initialize())
        return err;
    if (qz_err_t *err = qzcl_openssl_init_checked())
        return err;
    if (qz_err_t *err = qzcl_new_shm(key, qzcl->npages))
        return err;
    for (qz_int32_t cd = 0; cd < QZCL_MAX_CONNS; cd++) {
        qzcl_init_slot(&qzcl->conn[cd], &qzcl->nv->conns[cd], cd);
        qzcl->slots_made = static_cast<qz_uint32_t>(cd + 1);
    }
    if (qzcl->config.incr_files == 0) {
        qzcl_fseg_itr_t itr;
        // The segment was made without NV records, so each file takes the pool entry numbered by
        // its dfd. The pool has init_files entries, the same number as the segment has files.
        for (qzcl_file_t *f = qzcl_fseg_get_first(&itr); f != nullptr; f = qzcl_fseg_get_next(&itr))
            f->nv = &qzcl->nv->nv_files[f->dfd];
    }
    if (rpc_nt_init() != 0)
        return qz_err_fmt(QZ_ERR_RPC_OP, "rpc_nt_init failed");
    qzcl->sse2 = qz_cpu_has_sse2() ? 1 : 0;
    qzcl->reconnect_cancel = 0;
    qzcl->conn_cache = qzcl_cache_connection_init();
    qzcl->fh_cache = qzcl_cache_fh_init();
    if (qzcl->conn_cache == nullptr || qzcl->fh_cache == nullptr)
        return qz_err_fmt(QZ_ERR_NOMEM, "no memory for qzcl caches");
    // Installed once the slots exist. The sender still refuses messages until inited is set.
    qz_log_set_qzos_fn(qzcl_qzos_log_sender);
    qzcl_remote_ops_core_register();
    qzcl_qzcp_ops_core_register();
    qzcl_remote_file_ops_core_register();
    return nullptr;
}
} // namespace

// Checks the arguments, builds the state record, then starts the contents under the mutex.
// Everything refused before qzcl_initialize_qzcl leaves the global state untouched, including a
// call made while the core is running. A failure after that takes everything down again, so the
// caller may simply retry.
qz_err_t *qzcl_init_dynamic(int key, qz_uint64_t buffer_pool_size, qz_uint32_t flags, qz_uint32_t *ret,
                            const qzcl_init_config_t *config)
{
    if (config == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "qzcl config pointer cannot be NULL");
    if (config->create_threads != 0)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "config create threads flag cannot be TRUE");
    if (key != QZCL_KEY_NONE && key != QZCL_KEY_REMOTE && config->incr_files != 0)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Non zero Incr File (%d) and QZCL_KEY_VTL are mutually exclusive",
                          static_cast<int>(config->incr_files));
    if (config->incr_files != 0 && config->max_files < config->init_files)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Max file size (%d) <  Min file size (%d)",
                          static_cast<int>(config->max_files), static_cast<int>(config->init_files));
    if (buffer_pool_size < QZCL_PAGE_SIZE)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "buffer_pool_size < min (%d)", static_cast<int>(QZCL_PAGE_SIZE));
    if (buffer_pool_size > 0x80000000ull)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "buffer_pool_size > max (%u)", 0x80000000u);
    // Only the private-memory region exists on this platform.
    if (key != QZCL_KEY_REMOTE && key != QZCL_KEY_NONE)
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "shared-memory keys are not supported");
    if (flags & QZCL_INIT_REINIT)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "QZCL_INIT_REINIT and QZCL_KEY_NONE/QZCL_KEY_REMOTE mutually exclusive");
    if (flags & QZCL_INIT_STICKY)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "QZCL_INIT_STICKY and QZCL_KEY_NONE/QZCL_KEY_REMOTE mutually exclusive");
    if (__atomic_load_n(&qzcl->inited, __ATOMIC_ACQUIRE))
        return qz_err_fmt(QZ_ERR_ILLEGAL, "qzcl already inited");
    if (ret != nullptr)
        *ret = 0;
    // Rounds up, so a pool one byte over a page gets two pages. The range checks above keep the
    // size between one page and 2 GiB.
    auto npages = static_cast<qz_uint32_t>((buffer_pool_size + QZCL_PAGE_SIZE - 1) / QZCL_PAGE_SIZE);
    if (key == QZCL_KEY_REMOTE)
        flags |= QZCL_INIT_NET_TRANSPORT;
    if (qz_err_t *err = qzcl_initialize_qzcl(flags, npages))
        return err;
    qz_mutex_lock(&qzcl->mutex);
    qzcl->config = *config;
    qz_err_t *err = qzcl_start_locked(key);
    // Set last. The release store pairs with the acquire loads in qzcl_uninit and the log sender,
    // so whoever sees 1 also sees the finished start-up.
    if (err == nullptr)
        __atomic_store_n(&qzcl->inited, 1u, __ATOMIC_RELEASE);
    // Must come before the teardown, which ends by locking and destroying this same mutex.
    qz_mutex_unlock(&qzcl->mutex);
    if (err != nullptr) {
        qzcl_teardown_contents();
        qzcl_destroy_qzcl();
    }
    return err;
}

// pool_size is ignored. The pool is always a single page, the smallest qzcl_init_dynamic accepts.
qz_err_t *qzcl_init(int key, qz_uint32_t /*pool_size*/, qz_uint32_t flags, qz_uint32_t *ret)
{
    qzcl_init_config_t config = {32, qzcl_max_open_file_limit, 32, 0, 0};
    return qzcl_init_dynamic(key, QZCL_PAGE_SIZE, flags, ret, &config);
}

// Returns success when the core is not running. With a file or connection still open it returns an
// error and leaves the core running untouched.
qz_err_t *qzcl_uninit(void)
{
    if (!__atomic_load_n(&qzcl->inited, __ATOMIC_ACQUIRE))
        return nullptr;
    qz_mutex_lock(&qzcl->mutex);
    // Tested again under the mutex, since another thread may have cleared the flag after the check
    // above.
    if (!qzcl->inited) {
        qz_mutex_unlock(&qzcl->mutex);
        return nullptr;
    }
    qzcl_fseg_itr_t itr;
    for (qzcl_file_t *f = qzcl_fseg_get_first(&itr); f != nullptr; f = qzcl_fseg_get_next(&itr))
        if (f->nv->state != QZCL_NV_FILE_FREE) {
            qz_mutex_unlock(&qzcl->mutex);
            return qz_err_fmt(QZ_ERR_INVALID_ARG, "one or more files still open");
        }
    for (const qzcl_nv_conn_t &c : qzcl->nv->conns)
        if (c.state != QZCL_NV_CONN_FREE) {
            qz_mutex_unlock(&qzcl->mutex);
            return qz_err_fmt(QZ_ERR_INVALID_ARG, "one or more connections still open");
        }
    // Cleared before anything is taken apart, so the log sender turns new messages away first.
    __atomic_store_n(&qzcl->inited, 0u, __ATOMIC_RELEASE);
    qz_mutex_unlock(&qzcl->mutex);
    qz_err_t *err = nullptr;
    // A failure here is only remembered. The teardown goes on, and the error is returned at the
    // end with the core down.
    if (rpc_nt_exit() != 0)
        err = qz_err_fmt(QZ_ERR_RPC_OP, "rpc_nt_exit failed");
    qzcl_teardown_contents();
    qzcl_buf_stash_drain();
    qzcl_destroy_qzcl();
    return err;
}

void qzcl_dec_conn_count(void)
{
    qz_mutex_lock(&qzcl->mutex);
    qzcl->conn_count--;
    qz_mutex_unlock(&qzcl->mutex);
}

// Relaxed is enough: the value stands alone and no other data is read on the strength of it.
qz_uint32_t qzcl_api_timeout_secs(void) { return __atomic_load_n(&qzcl->params.api_timeout, __ATOMIC_RELAXED); }
