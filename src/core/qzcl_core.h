// The client core's state: the process-wide record, its connection slots,
// file slots, page buffers and their replay (NV) records, and the calls
// that start, stop, pin and release them.
#pragma once

#include <cstddef>

#include "remote/qzcl_nfs3.h"
#include "runtime/qz_alloc.h"  // qz_safe_strncat, qz_strnlen
#include "runtime/qz_error.h"
#include "runtime/qz_list.h"
#include "runtime/qz_mutex.h"
#include "runtime/qz_page.h"
#include "runtime/qz_pool.h"
#include "runtime/qz_types.h"

#define QZCL_MAX_CONNS 2048
#define QZCL_SHM_SEGS_MAX 65
#define QZCL_PAGE_SIZE 32768u
#define QZCL_SHM_SEG_BYTES (32u * 1024u * 1024u)
#define QZCL_MAX_PATH 1024
// Segments of file slots: the first, then at least one slot per growth up
// to the open-file limit (at most 1024).
#define QZCL_MAX_FSEGS 1056
#define QZCL_NV_MAGIC 0x5FDD2312u
#define QZCL_NV_VERSION 4u

// Keys and start flags.
#define QZCL_KEY_NONE 0
#define QZCL_KEY_REMOTE (-1)
#define QZCL_INIT_STICKY 0x1u
#define QZCL_INIT_REINIT 0x2u
#define QZCL_INIT_WRITE_PROTECT 0x4u
#define QZCL_INIT_NET_TRANSPORT 0x8u

// Replay record states of a connection slot.
#define QZCL_NV_CONN_FREE 0u
#define QZCL_NV_CONN_CLAIMED 1u
#define QZCL_NV_CONN_OPEN 2u
#define QZCL_NV_CONN_CLOSING 3u
// ... and of a file slot.
#define QZCL_NV_FILE_FREE 0u
#define QZCL_NV_FILE_CLAIMED 1u
#define QZCL_NV_FILE_OPEN 2u

// Open flags of a file's replay record (those read here).
#define QZCL_OF_READ 0x1u
#define QZCL_OF_WRITE 0x2u
#define QZCL_OF_DIR 0x8u
#define QZCL_OF_KRN 0x80u
#define QZCL_OF_REMOTE 0x200u

// Page-buffer replay states.
#define QZCL_NV_BUF_FREE 0u
#define QZCL_NV_BUF_OWNED 1u
#define QZCL_NV_BUF_STICKY 2u
#define QZCL_NV_BUF_DIRTY 3u

// Parameter flags (parameter block word `flags`).
#define QZCL_PARAM_CUSTOM_BUFSIZE 0x2u

#define QZCL_CAP_MASK 0x1d608b3bu
#define QZCL_DEFAULT_FILE_BUFS 776u
#define QZCL_BUF_WAIT_MIN_SECS 600u

struct qzcl_file;
struct qzcl_conn_stats;
struct qzcl_cache;

// ---- Replay (NV) records: no pointers, exact sizes. ----

typedef struct qzcl_nv_conn {
    qz_uint32_t state;
    qzcl_fh_t root_fh;
    char host[257];
    char mount_path[QZCL_MAX_PATH + 1];
} qzcl_nv_conn_t;
static_assert(sizeof(qzcl_nv_conn_t) == 1356, "NV connection record");
static_assert(offsetof(qzcl_nv_conn_t, root_fh) == 4 && offsetof(qzcl_nv_conn_t, host) == 72 &&
                  offsetof(qzcl_nv_conn_t, mount_path) == 329,
              "NV connection record fields");

typedef struct qzcl_shm_ent {
    qz_uint32_t key;
    qz_int32_t id; // -1: private memory
    qz_uint32_t size;
} qzcl_shm_ent_t;
static_assert(sizeof(qzcl_shm_ent_t) == 12, "segment entry");

typedef struct qzcl_nv_buf {
    qz_uint32_t state;
    qz_uint64_t seq;
    qz_uint32_t dfd;
    qz_uint64_t offset;
    qz_uint32_t dirty_len;
} qzcl_nv_buf_t;
static_assert(sizeof(qzcl_nv_buf_t) == 40, "NV buffer record");

typedef struct qzcl_priv {
    qz_uint32_t len; // at most 128
    qz_uint8_t data[128];
} qzcl_priv_t;
static_assert(sizeof(qzcl_priv_t) == 132, "private data record");

typedef struct qzcl_nv_file {
    qz_uint32_t state;
    qz_uint32_t cd;
    qzcl_fh_t fh;
    qz_uint32_t open_flags;
    qz_uint32_t buffer_bytes;
    qz_uint32_t async_err;
    qz_uint32_t open_kind;
    qz_uint32_t cur_priv;
    qzcl_priv_t priv[2];
    qz_uint64_t priv_seq[2];
    char path[QZCL_MAX_PATH + 1];
} qzcl_nv_file_t;

// The NV region header.  The pointer-free part keeps its offsets; the two
// pointers and the buffer array follow at their natural LP64 places.
typedef struct qzcl_nv {
    qz_uint32_t magic;
    qz_uint32_t state; // 0 while built, 1 ready
    qz_uint32_t version;
    qz_uint32_t npages;
    qz_uint32_t nfiles;
    qzcl_shm_ent_t shms[QZCL_SHM_SEGS_MAX];
    qzcl_nv_conn_t conns[QZCL_MAX_CONNS];
    qzcl_nv_file_t *nv_files;
    qzcl_nv_buf_t *nv_bufs;
    qzcl_nv_buf_t bufs[1]; // npages records
} qzcl_nv_t;
static_assert(offsetof(qzcl_nv_t, shms) == 20 && offsetof(qzcl_nv_t, conns) == 800, "NV header");
static_assert(offsetof(qzcl_nv_t, nv_files) == 2777888 && offsetof(qzcl_nv_t, nv_bufs) == 2777896 &&
                  offsetof(qzcl_nv_t, bufs) == 2777904,
              "NV header pointers");

// ---- Page buffers. ----

typedef struct qzcl_buf {
    qz_page_t page;     // links (0xdeadbeef off any list), pool 0, size, data, refcnt 0
    qz_int32_t seg_id;  // -1: private memory
    qz_uint32_t region_off;
    qz_uint8_t writeverf[8];
    qzcl_nv_buf_t *nv;
    dl_list_t *owner;   // the free list it returns to
    dl_list_t *ha_list; // its file's ha_bufs
    qz_uint32_t ha_retain;
    qz_uint64_t ha_offset;
    qz_uint32_t ha_len;
    qz_uint32_t ha_seq;
} qzcl_buf_t;

inline qzcl_buf_t *qzcl_buf_from_elem(dl_elem_t *e) { return reinterpret_cast<qzcl_buf_t *>(e); }

// ---- Connection statistics. ----

#define QZCL_STAT_COUNT 68
typedef struct qzcl_conn_stats {
    qz_uint64_t c[QZCL_STAT_COUNT];
    qz_uint32_t max_outstanding_rpcs;
} qzcl_conn_stats_t;
static_assert(sizeof(qzcl_conn_stats_t) == 552, "statistics block");

enum qzcl_stat_idx {
    QZCL_ST_async_sends = 0, QZCL_ST_async_completes, QZCL_ST_async_commits, QZCL_ST_async_commit_completes,
    QZCL_ST_async_commit_errs, QZCL_ST_async_read_local, QZCL_ST_async_read_remote, QZCL_ST_async_read_completes,
    QZCL_ST_async_rpc_errs, QZCL_ST_async_rpc_retries, QZCL_ST_async_errs, QZCL_ST_overlap_writes,
    QZCL_ST_buf_waits, QZCL_ST_buf_waits_poll, QZCL_ST_sync_commit_async_waits, QZCL_ST_poll_errs,
    QZCL_ST_n_ras, QZCL_ST_n_ra_cbs, QZCL_ST_n_ra_buf_waits, QZCL_ST_ra_buf_wait_time, QZCL_ST_ra_data_latency,
    QZCL_ST_qzcp_n_bytes = 36, QZCL_ST_qzcp_n_identical_bytes = 37, QZCL_ST_qzcp_n_post_lc_bytes = 38,
    QZCL_ST_qzcp_total_us = 67,
};
extern const char *const qzcl_stat_names[QZCL_STAT_COUNT];

// ---- Connection slots. ----

typedef struct qzcl_apd_defaults {
    qz_uint64_t data_threshold;
    qz_uint64_t region_size_mib;
    qz_uint32_t pattern;
    qz_uint32_t regions;
    qz_uint32_t pct[3];
} qzcl_apd_defaults_t;

// Pin state of a slot, one word: the count of shared holders, and a flag
// for the exclusive holder.  The mode (0 none, 1 shared, 2 exclusive) is
// read from it, never stored beside it, so that a release dropping the last
// holder cannot overwrite another thread's new pin.
#define QZCL_PIN_EXCL_FLAG (1u << 31)
#define QZCL_PIN_HOLDERS_MASK (QZCL_PIN_EXCL_FLAG - 1u)
#define QZCL_PIN_SHARED 1u
#define QZCL_PIN_EXCL 2u

typedef struct qzcl_conn {
    qzcl_nfs_conn_t nfs_conn;
    qzcl_apd_defaults_t apd;
    qzcl_nv_conn_t *nv;
    qz_int32_t num_open_files;
    qz_rwlock_t rwlock;
    qz_uint32_t pin; // see QZCL_PIN_*; beside the lock it goes with
    char rwlock_name[32];
    char mutex_names[2][32];
    qz_mutex_t rpc_mutex;
    qz_uint32_t max_async_rpcs;
    qz_uint32_t outstanding_rpcs; // atomic
    struct qzcl_file *cur_file;
    qzcl_server_info_t *server_info;
    qzcl_conn_stats_t *stats; // allocated once per slot, zeroed at every connect
    qzcl_client_version_t version;
    qzcl_location_t md_loc, data_loc;
    qz_int32_t *cds; // the logical connection's 16 descriptors
    qz_int32_t cd;
    char system_name[68];
    qz_uint32_t flags;
    void *fisl_config;
    qz_uint32_t features; // 0x1: write and commit failures leave no sticky error
} qzcl_conn_t;

inline qz_uint32_t qzcl_conn_pin_mode(const qzcl_conn_t *c)
{
    qz_uint32_t w = __atomic_load_n(&c->pin, __ATOMIC_ACQUIRE);
    return (w & QZCL_PIN_EXCL_FLAG) != 0 ? QZCL_PIN_EXCL : (w & QZCL_PIN_HOLDERS_MASK) != 0 ? QZCL_PIN_SHARED : 0;
}
inline qz_uint32_t qzcl_conn_pin_holders(const qzcl_conn_t *c)
{
    return __atomic_load_n(&c->pin, __ATOMIC_ACQUIRE) & QZCL_PIN_HOLDERS_MASK;
}

// ---- File slots. ----

typedef struct qzcl_file {
    qz_rwlock_t rwlock;
    qz_int32_t dfd;
    qz_uint32_t writeverf_valid;
    qz_uint8_t writeverf[8];
    qzcl_nv_file_t *nv;
    qz_uint32_t high_water, low_water;
    qzcl_buf_t *sticky_bufp; // guarded by "qzcl mutex"
    qz_mutex_t async_mutex;
    dl_list_t async_pending_bufs;
    qz_uint32_t async_pending_count;
    qz_cond_t async_wait_cond;
    // The private pool.
    void *pool_region;
    size_t pool_region_bytes;
    qzcl_buf_t *pool_bufs;
    qz_uint32_t pool_nbufs;
    dl_list_t pool_free; // guarded by "qzcl mutex"
    qz_uint64_t lock_owner;
    // HA part.
    qz_uint32_t ha_state; // 0 none, 1 scheduled, 2 in progress, 3 failed
    qz_uint64_t ha_owner;
    qz_uint32_t ha_enabled;
    qz_uint32_t ha_recoveries;
    qz_uint32_t ha_pages;
    dl_list_t ha_bufs;
    qz_uint32_t ha_seq;
    qz_uint32_t ha_include_source;
    qz_uint64_t ha_synced_offset;
    dl_list_t ha_synth_parms;     // recorded includes (core/qzcl_ha.h), with ha_bufs
    qz_uint32_t ha_sync_active;   // an HA sync check runs on a file with a stream
    qz_uint32_t ha_include_seq;   // the include sequence: 1 at open, raised by each INCLUDE
    void *qzcp_ctx;
    void *marker_ctx;
    qz_uint32_t gone;
    char *remote_host;
    dl_list_t pending_bufs, written_bufs;
    qz_uint32_t pending_count;
    char lock_names[3][32];
    qz_mutex_t ra_mutex;
    dl_list_t ra_list;
    qzcl_location_t md_loc, data_loc;
    qz_uint32_t sticky_error;

    // ---- Open, the write path, commit and periodic sync (qzcl_write.h). ----
    dl_list_t async_ctx_list;     // contexts of WRITEs in flight, under async_mutex
    qz_pool_t *async_ctx_pool;    // made by the first NFS write of an open
    qz_uint32_t written_count;    // under "qzcl mutex", as the two below
    qz_uint32_t committing_count;
    qz_uint32_t writing_in_progress;
    qz_uint32_t flush_busy;       // a flush runs; under async_mutex, waited on async_commit_cond
    qz_uint32_t needs_flush;
    qz_uint32_t conds_made;
    qz_cond_t async_read_cond;    // "qzcl file-async-read"
    qz_cond_t async_commit_cond;  // "qzcl file-async-commit"
    qz_uint32_t krn_reentry_count, krn_reentry_allowed;
    qz_uint32_t fss_requested, fss_value, fss_write_code;
    qz_uint32_t qzcp_setting;     // the deduplicating writer's setting (open flag 0x8000000)
    qz_uint32_t sync_size;        // MiB
    qz_uint64_t sync_mark;        // MiB
    qz_uint32_t ha_ctx_idx;       // the include stream, sent with the commit
    qz_uint64_t ha_bytes;
    qz_uint32_t repl_write;       // 0x1 replicate while writing, 0x2 announced by a write
    qz_uint32_t read_compress;
    qz_uint32_t ra_on;            // read-ahead switched on by the open
    qz_uint64_t write_stats[6];
    // Read path, detection and read-ahead (core/qzcl_read.h): made on first
    // need, released with the slot.
    struct qzcl_file_read *rd;
    // Active statistics (cleared at open): reads, bytes read, of them served
    // by read-ahead, and read-ahead on at the last read; the write figures
    // last reported, which never fall.
    qz_uint64_t read_counts[4];
    qz_uint32_t read_flag;
    qz_uint64_t write_reported[6];
} qzcl_file_t;

typedef struct qzcl_fseg {
    dl_elem_t link;
    qz_int32_t num_files;
    qzcl_file_t *files;
    qzcl_nv_file_t *nv_files; // null when the records use the NV file pool
} qzcl_fseg_t;

typedef struct qzcl_fseg_itr {
    qzcl_fseg_t *cur_fseg;
    qz_int32_t cur_idx_in_fseg;
} qzcl_fseg_itr_t;

typedef struct qzcl_init_config {
    qz_uint32_t init_files;
    qz_uint32_t max_files;
    qz_uint32_t incr_files;
    qz_uint32_t create_threads;
    qz_uint32_t rpc_jobs;
} qzcl_init_config_t;

typedef struct qzcl_params {
    qz_uint32_t sync_size;
    qz_uint32_t ha_buffer_size;
    qz_uint32_t flags;
    qz_uint32_t buffer_size; // MiB
    qz_uint32_t api_timeout; // seconds, 0 for none
    qz_uint32_t bypass_cache_lock;
    qz_uint32_t no_flag_0x20;
    qz_uint32_t trace_ring_mib;
} qzcl_params_t;

typedef struct qzcl_global {
    qz_uint32_t inited;
    qz_mutex_t mutex; // "qzcl mutex"
    qz_mutex_t multi_job_mutex;
    qz_uint32_t write_protect;
    qz_uint32_t net_transport;
    qz_int32_t num_open_files;
    qz_int32_t num_files;
    qzcl_nv_t *nv;
    dl_list_t free_pages;
    qz_uint64_t write_seq;
    qz_uint32_t num_shmptrs;
    void *shmptrs[QZCL_SHM_SEGS_MAX];
    size_t shm_sizes[QZCL_SHM_SEGS_MAX];
    qzcl_conn_t conn[QZCL_MAX_CONNS];
    qz_int32_t conn_count;
    dl_list_t fsegs;
    // The segments in dfd order, for lookups by dfd without "qzcl mutex":
    // a segment is published (nfsegs, then num_files, released) only once
    // its records are set up, and none goes before shutdown.
    qzcl_fseg_t *fseg_index[QZCL_MAX_FSEGS];
    qz_uint32_t nfsegs;
    qzcl_init_config_t config;
    struct qzcl_cache *fh_cache;
    qz_mutex_t cache_mutex; // "qzcl cache mutex"
    struct qzcl_cache *conn_cache;
    qzcl_buf_t *bufs;
    qz_uint32_t sse2;
    qz_pool_t *marker_auto_detection_subctx_pool;
    qz_pool_t *marker_oracle1_subctx_pool;
    qz_cond_t buf_cond; // signalled when a buffer returns to the global pool
    qz_mutex_t ha_mutex; // "ha recovery mutex"
    dl_list_t ha_list;
    qz_mutex_t ssl_ctx_mutex; // "qzcl ssl ctx mutex"
    qz_uint32_t reconnect_cancel;
    qzcl_params_t params;
    // Start-up progress, for undoing a start that failed part way.
    qz_uint32_t slots_made;
    qz_uint32_t npages;
    qz_uint32_t flags;
} qzcl_global_t;

extern qzcl_global_t *const qzcl;
extern qz_uint32_t qzcl_max_conn_allowed;
extern qz_uint32_t qzcl_max_open_file_limit;

// ---- Start-up and shutdown. ----

qz_err_t *qzcl_init(int key, qz_uint32_t pool_size, qz_uint32_t flags, qz_uint32_t *ret);
qz_err_t *qzcl_init_dynamic(int key, qz_uint64_t buffer_pool_size, qz_uint32_t flags, qz_uint32_t *ret,
                            const qzcl_init_config_t *config);
// Refused (5008) while a file or connection is open.
qz_err_t *qzcl_uninit(void);
void qzcl_dec_conn_count(void);
// The application's API time-out in seconds (0 for none), for the API
// layer's time-out source.
qz_uint32_t qzcl_api_timeout_secs(void);

qz_err_t *qzcl_fseg_grow(void);
qzcl_file_t *qzcl_fseg_get_first(qzcl_fseg_itr_t *itr);
qzcl_file_t *qzcl_fseg_get_next(qzcl_fseg_itr_t *itr);
qzcl_file_t *qzcl_fseg_get_file(qz_int32_t dfd, qzcl_fseg_itr_t *itr);

void qzcl_openssl_init(void);
void qzcl_openssl_uninit(void);
void qzcl_ssl_locking_function(int mode, int n, const char *file, int line);

// ---- Connection slots. ----

qz_err_t *qzcl_get_conn(qz_int32_t cd, qzcl_conn_t **conn);
void qzcl_put_conn(qzcl_conn_t *conn);
qz_err_t *qzcl_get_conn_excl(qz_int32_t cd, qzcl_conn_t **conn);
void qzcl_put_conn_excl(qzcl_conn_t *conn);
qzcl_conn_t *qzcl_get_conn_from_file(const qzcl_file_t *file);
void qzcl_init_slot(qzcl_conn_t *conn, qzcl_nv_conn_t *nv_conn, qz_int32_t cd);
void qzcl_destroy_slot(qzcl_conn_t *conn);
void qzcl_init_conn_for_ksv(qzcl_conn_t *conn, qz_uint32_t timeout_minutes);
qz_err_t *qzcl_get_capability(qz_int32_t cd, qz_uint32_t *cap);
qz_err_t *qzcl_find_indexof_cd(const qz_int32_t *cds, qz_int32_t cd, qz_int32_t *index);
qz_err_t *qzcl_set_ports(qz_uint32_t nfs_port, qz_uint32_t mount_port);
qz_err_t *qzcl_set_version(qz_int32_t cd, const qzcl_client_version_t *version);
qz_err_t *qzcl_set_conn_max_rpcs(qz_int32_t cd, qz_uint32_t max);
void qzcl_rpc_complete(void *ctx, qzcl_conn_t *conn);
qz_err_t *qzcl_remote_test_point(qz_int32_t cd, qz_uint32_t a, qz_uint32_t b, const char *text);
qz_err_t *_qzcl_update_krn_vs_capabilities(qzcl_file_t *file, qzcl_conn_t *conn);

void qz_monotonic_timespec(struct timespec *ts);
qz_uint64_t qz_timeofday_usec(void);
qz_uint64_t qz_get_time_msec(void);

// ---- File slots. ----

qz_err_t *qzcl_check_and_grow_file_slots(void);
qz_err_t *qzcl_alloc_file_slot(qzcl_conn_t *conn, qzcl_file_t **file, const char *path);
qz_err_t *qzcl_alloc_file_slot_nonduplicate(qzcl_conn_t *conn, qzcl_file_t **file, const char *path,
                                            const char *host, int mode);
void qzcl_dealloc_file_slot(qzcl_file_t *file);
qz_err_t *qzcl_get_file(qz_int32_t dfd, qzcl_file_t **file);
void qzcl_put_file(qzcl_file_t *file);
qz_err_t *qzcl_get_file_excl(qz_int32_t dfd, qzcl_file_t **file);
void qzcl_put_file_excl(qzcl_file_t *file);
qz_err_t *qzcl_ha_get_file_excl(qz_int32_t dfd, qzcl_file_t **file);
qz_err_t *qzcl_get_file_nolock(qz_int32_t dfd, qzcl_file_t **file);
qz_err_t *qzcl_get_file_rdlock(qzcl_file_t *file);
qz_err_t *qzcl_get_file_wrlock(qzcl_file_t *file);
qz_err_t *qzcl_get_file_by_pathname(qz_int32_t cd, const char *path, qzcl_file_t **file);
qzcl_file_t *qzcl_get_file_under_path(const char *host, const char *path, int exact, int first,
                                      qzcl_fseg_itr_t *itr);
qz_err_t *qzcl_get_file_locked_by_thread(qz_uint64_t thread, qzcl_file_t **file);
int qzcl_mark_files_under_path(const char *host, const char *path, int exact);
void qzcl_set_filep_error(qz_int32_t dfd, qz_errno_t err);
qz_err_t *qzcl_get_filep_error(qz_int32_t dfd);
// The active statistics of an open file: cleared at open, a finished read
// counted, and where the remote layer's statistics calls find them (its
// operations table).
void qzcl_file_stats_clear(qzcl_file_t *file);
void qzcl_file_stats_read(qzcl_file_t *file, qz_uint32_t bytes, int from_read_ahead);
void qzcl_file_stats_ref(qzcl_file_t *file, struct qzcl_file_stats_ref *out);
void qzcl_do_priv_set(qzcl_file_t *file, const qzcl_priv_t *data);
void qzcl_initialize_file(qzcl_file_t *file, qz_int32_t dfd);
void qzcl_destroy_file(qzcl_file_t *file);

// ---- Page buffers and private pools. ----

qz_uint32_t qzcl_max_file_bufs(const qzcl_file_t *file);
qz_uint32_t qzcl_HA_max_file_bufs(const qzcl_file_t *file);
qz_err_t *qzcl_establish_file_buffer_pool(qzcl_file_t *file);
qz_err_t *qzcl_new_client_buffers(qzcl_file_t *file, qz_uint32_t n);
void qzcl_release_client_buffers(qzcl_file_t *file);
// Frees the regions closed files' pools left for the next opens.
void qzcl_buf_stash_drain(void);
// What the kept regions hold in memory, in bytes, and (out) how many.
size_t qzcl_buf_stash_held(int *regions);
qz_err_t *qzcl_alloc_fd_pages(qz_int32_t dfd, dl_list_t *pages, qz_uint32_t count);
// Hands out the most recently freed buffers of the private pool (an HA
// file's the oldest), so a writer's working set stays what it holds.
qz_err_t *qzcl_alloc_file_pages(qzcl_file_t *file, dl_list_t *pages, qz_uint32_t count, int wait);
void qzcl_alloc_file_pages_nowait(qzcl_file_t *file, dl_list_t *pages, qz_uint32_t count);
// The most recently freed `count` buffers of the file's private pool, in
// list order: a reader freeing what it read keeps touching the same pages
// instead of walking the whole pool. False (nothing taken) for an HA file,
// a file without a private pool or fewer free buffers.
bool qzcl_alloc_file_pages_warm(qzcl_file_t *file, dl_list_t *pages, qz_uint32_t count);
void qzcl_alloc_pages_global(dl_list_t *pages, qz_uint32_t count);
qz_err_t *qzcl_alloc_pages_with_reserve(dl_list_t *pages, qz_uint32_t count);
qz_err_t *qzcl_free_pages(dl_list_t *pages);
int qzcl_free_pages_locked(dl_list_t *pages);
void qzcl_append_to_free_list(qzcl_buf_t *buf);
// One step of a wait for a buffer of the global pool, entered and left with
// "qzcl mutex" held: polls every connection with the mutex released and,
// when that returned nothing, waits a slice for a buffer to come back.
// *start_ns is the monotonic time of the first step (0 before it); past
// 600 seconds from it the wait fails with 5040.
qz_err_t *qzcl_wait_for_buf(qz_uint64_t *start_ns);
qz_uint32_t qzcl_alloc_pages_from_list(dl_list_t *free_list, dl_list_t *pages, qz_uint32_t count, int partial,
                                       qz_uint32_t reserve);

// ---- Statistics. ----

void qzcl_stat_add(qzcl_conn_t *conn, int idx, qz_uint64_t n);
qzcl_conn_stats_t *qzcl_get_stats(qz_int32_t cd);
int qzcl_print_stats(qz_int32_t cd, char *buf, size_t size, size_t *len);
int _qzcl_print_stats_internal(const qzcl_conn_stats_t *stats, char *buf, size_t size, size_t *len);
