// Open and close, the write path, asynchronous and synchronous NFS writes,
// commit with its write verifiers, the flush, the waits for outstanding
// calls, and the periodic sync of files with a fixed segment size.
//
// Lock order: connection pin, file pin, the file's async mutex, "qzcl
// mutex".  Completions of WRITEs run on whichever thread polls the
// connection and take the async mutex before "qzcl mutex".
#pragma once

#include "core/qzcl_core.h"
#include "remote/qzcl_nfs3_files.h"

// Open flags of qzcl_open_ext.
#define QZCL_O_ACCMODE 0x3u
#define QZCL_O_CREAT 0x100u
#define QZCL_O_TRUNC 0x200u
#define QZCL_O_EXCL 0x400u
#define QZCL_O_NVRAM_BYPASS 0x10000u
#define QZCL_O_ASYNC 0x80000u
#define QZCL_O_READAHEAD 0x100000u
#define QZCL_O_KRN 0x400000u
#define QZCL_O_KRN_SUB 0x800000u
#define QZCL_O_READ_COMPRESS 0x1000000u
#define QZCL_O_FSS1 0x2000000u
#define QZCL_O_FSS2 0x4000000u
#define QZCL_O_QZCP_SETTING 0x8000000u
#define QZCL_O_NODEDUP 0x10000000u
#define QZCL_O_FSS 0x20000000u
#define QZCL_O_REFUSED 0xc026e8fcu
// The read bits of a Windows access mask.
#define QZCL_ACCESS_READ_BITS 0xb0000021u

// Open flags of the file's replay record beside those of qzcl_core.h.
#define QZCL_OF_SYNC_WRITES 0x4u
#define QZCL_OF_ASYNC 0x10u
#define QZCL_OF_NVRAM_BYPASS 0x20u
#define QZCL_OF_KRN_SUB 0x400u
#define QZCL_OF_READ_COMPRESS 0x800u
#define QZCL_OF_KRN_CAPS_FRESH 0x4000u
#define QZCL_OF_NODEDUP 0x8000u
#define QZCL_OF_NO_READAHEAD 0x10000u
#define QZCL_OF_FSS 0x20000u
#define QZCL_OF_XATTR_DONE 0x40000u

// Capability bits of the server information.
#define QZCL_CAP_KRN 0x10u
#define QZCL_CAP_READ_COMPRESS 0x200u
#define QZCL_CAP_FSS_4K 0x20000u
#define QZCL_CAP_FSS_8K 0x40000u
#define QZCL_CAP_HA 0x100000u
#define QZCL_CAP_READAHEAD 0x8000000u

#define QZCL_NFS_MAX_BUFS 8u
#define QZCL_ASYNC_CTX_COUNT 63u
#define QZCL_MAX_WRITE 1048576u
#define QZCL_RPC_WAIT_SECS 300u
// Resends of one flush's COMMIT loop after verifier mismatches before it
// gives up with the buffers kept.
#define QZCL_COMMIT_MAX_RESENDS 4u

// Statistics beyond those named in qzcl_core.h.
#define QZCL_ST_n_wb_calls 26
#define QZCL_ST_n_unstable_write_reqs 27
#define QZCL_ST_n_unstable_writes 28
#define QZCL_ST_n_max_rpc_waits 29
#define QZCL_ST_max_rpc_wait_time 30

// Stabilities as RFC 1813 numbers them, and the NVRAM-bypass request.
#define QZCL_UNSTABLE 0u
#define QZCL_DATA_SYNC 1u
#define QZCL_FILE_SYNC 2u
#define QZCL_NVRAM_BYPASS 3u

// The context of one asynchronous WRITE.
typedef struct qzcl_seg_desc {
    qz_uint32_t loc[2];
    qz_uint32_t len;
} qzcl_seg_desc_t;

typedef struct qzcl_async_ctx {
    dl_elem_t link; // next, prev
    qz_uint64_t offset;
    qz_uint32_t length;
    qz_uint32_t num_bufs;
    qzcl_buf_t *bufs[QZCL_NFS_MAX_BUFS];
    qzcl_seg_desc_t segs[QZCL_NFS_MAX_BUFS];
    qzcl_file_t *file;
    qz_uint32_t waiter;
    qz_cond_t cond; // "qzcl ctx cond"
    qzcl_conn_t *conn;
} qzcl_async_ctx_t;

// ---- Open and close. ----

qz_err_t *qzcl_open_ext(qz_int32_t *cd_ptr, const char *path, qz_uint32_t flags, qz_uint32_t desired_access,
                        qz_uint32_t create_mode, qz_uint32_t kind, const void *attr_config, qz_int32_t *dfd);
qz_err_t *qzcl_open(qz_int32_t cd, const char *path, qz_uint32_t flags, qz_uint32_t create_mode, qz_uint32_t kind,
                    qz_int32_t *dfd);
qz_err_t *qzcl_close(qz_int32_t dfd);
// The caller holds the file exclusively.
qz_err_t *qzcl_do_close(qzcl_file_t *file);

// ---- Write path. ----

qz_err_t *qzcl_pwrite(qz_int32_t dfd, dl_list_t *pages, qz_uint32_t count, qz_uint64_t offset,
                      const qzcl_priv_t *priv, qz_uint32_t *written);
qz_uint32_t qzcl_setup_write_bufs(qzcl_file_t *file, dl_list_t *pages, qz_uint32_t count, qz_uint64_t offset,
                                  const qzcl_priv_t *priv, dl_list_t *target, qz_uint32_t send_now);
void qzcl_overlap_write_check(qzcl_file_t *file, qz_uint32_t count, qz_uint64_t offset);
qz_uint32_t qzcl_get_unstable_count(qzcl_file_t *file);

// ---- NFS writes. ----

// The file's pool of write contexts, made once per open.
qz_err_t *qzcl_make_ctx_pool(qzcl_file_t *file);
qzcl_async_ctx_t *qzcl_alloc_pwrite_ctx(qzcl_file_t *file, qz_err_t **err);
void qzcl_append_to_async_list(qzcl_file_t *file, qzcl_buf_t **bufs, qz_uint32_t n);
void qzcl_remove_from_async_list(qzcl_file_t *file, qzcl_buf_t **bufs, qz_uint32_t n);
// mode 1 to pending_bufs, 2 released, 3 to written_bufs; "qzcl mutex" held.
void qzcl_move_sent_bufs(qzcl_file_t *file, qzcl_buf_t **bufs, qz_uint32_t n, int mode);
qz_err_t *qzcl_pwrite_do_async(qzcl_file_t *file, dl_list_t *writing);
// The completion of one asynchronous WRITE (a qzcl_write_cb_t).
void qzcl_pwrite_do_async_cb(void *ctx, qz_uint32_t rpc_status, qz_uint32_t nfs_status, qz_uint32_t committed,
                             qz_uint32_t count, const qz_uint64_t *verf);
qz_err_t *qzcl_pwrite_do_sync(qzcl_file_t *file, dl_list_t *pages, qz_uint32_t count, qz_uint64_t offset,
                              const qzcl_priv_t *priv, qz_uint32_t *written);
qz_err_t *qzcl_send_bufs(qzcl_conn_t *conn, qzcl_file_t *file, dl_list_t *list, int release_as_sent,
                         qz_uint32_t *stable, qz_uint32_t *count);
// 1 for the RPC statuses a resend may cure (3, 4, 5, 8, 15, 16).
int qzcl_rpc_recoverable(int rpc_status);

// Fills the write members of the remote layer's view of an open file (its
// connection and handle, the HA-on word and the include stream); the HA
// replay mark has no word in this core and stays none.
void qzcl_write_file_view(qzcl_file_t *file, qzcl_remote_file_view_t *out);
// Registers the client core's file-operations table with the remote layer
// (reads and writes take the file's fields through it); null withdraws it.
// Called once at start-up beside qzcl_remote_ops_core_register.
void qzcl_remote_file_ops_core_register(void);
void qzcl_remote_file_ops_core_unregister(void);

// ---- Commit, verifiers and flush. ----

qz_err_t *qzcl_do_sync_write_and_commit(qzcl_file_t *file, int force);
qz_err_t *do_write_and_commit_setup(qzcl_file_t *file, int force);
qz_err_t *qzcl_do_commit(qzcl_file_t *file);
qz_err_t *qzcl_do_sync_writeback(qzcl_file_t *file);
qz_err_t *qzcl_check_and_set_writeverf(qzcl_file_t *file, const qz_uint8_t *verf);
void qzcl_reset_writeverf(qzcl_file_t *file);
qz_err_t *qzcl_fsync(qz_int32_t dfd, int send_sync);
qz_err_t *qzcl_do_truncate(qzcl_conn_t *conn, const qzcl_fh_t *fh, qz_uint64_t size);

// ---- Waits. ----

// The file's own calls in NFS mode (its WRITEs and read-ahead); the
// connection's for KRN files.
qz_err_t *qzcl_wait_all_rpcs(qzcl_file_t *file);
qz_err_t *qzcl_wait_all_rpcs_conn(qzcl_conn_t *conn);
qz_err_t *qzcl_wait_for_rpc(qzcl_conn_t *conn);
qz_err_t *qzcl_wait_max_rpcs(qzcl_file_t *file);

// ---- Periodic sync and FSS block size. ----

qz_uint32_t qzcl_fss_block_size(qz_uint32_t code);
// The connection's own code: 1 for capability 0x20000, else 2 for 0x40000.
qz_uint32_t qzcl_conn_fss_code(const qzcl_conn_t *conn);
qz_err_t *qzcl_get_file_fss_attr_value(qzcl_conn_t *conn, qzcl_file_t *file);
qz_err_t *qzcl_set_file_fss_value(qzcl_conn_t *conn, qzcl_file_t *src, qzcl_file_t *file, qz_uint64_t offset);
int qzcl_fss_periodic_sync_check(qz_int32_t dfd, qz_uint64_t count, qz_uint64_t offset, qz_uint32_t *block_size);
qz_err_t *qzcl_fss_periodic_sync_force(qz_int32_t dfd);
// The write path's periodic flush after a write ending at `end`.
qz_err_t *qzcl_sync_after_write(qzcl_file_t *file, qz_uint64_t end);

// An appliance status as a library error with the caller's text; codes of
// the library's table stay as they are.
qz_err_t *qzcl_write_status_err(qz_uint32_t status, const char *text);
// A result whose code is outside the library's table, made one with text.
qz_err_t *qzcl_write_norm_err(qz_err_t *err, const char *text);
// Releases one buffer (its HA list when retained, else its free list);
// "qzcl mutex" held.
void qzcl_release_buf_locked(qzcl_buf_t *buf);

// The replay record's open flags: read by completions of the file's
// WRITEs on polling threads (atomically) and by other opens' slot scans
// (under "qzcl mutex"); changed only under that mutex, atomically.
inline qz_uint32_t qzcl_nv_flags(const qzcl_file_t *f) { return __atomic_load_n(&f->nv->open_flags, __ATOMIC_ACQUIRE); }
inline void qzcl_nv_flags_set(qzcl_file_t *f, qz_uint32_t bits)
{
    qz_mutex_lock(&qzcl->mutex);
    __atomic_fetch_or(&f->nv->open_flags, bits, __ATOMIC_ACQ_REL);
    qz_mutex_unlock(&qzcl->mutex);
}
inline void qzcl_nv_flags_clear(qzcl_file_t *f, qz_uint32_t bits)
{
    qz_mutex_lock(&qzcl->mutex);
    __atomic_fetch_and(&f->nv->open_flags, ~bits, __ATOMIC_ACQ_REL);
    qz_mutex_unlock(&qzcl->mutex);
}
