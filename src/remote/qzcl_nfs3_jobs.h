// Jobs the appliance runs and the library follows: clones and fast copy,
// diffs of two open files, recursive deletes, files on another appliance,
// image sets, and file copies with their statistics and hints.  Each has a
// client half (qzcl_<op>: pins, gates, path resolution) and a procedure
// half (qzcl_nfs_<op>: one call through the engine).  What they need of
// the client core's file records, path resolution and caches comes
// through the client core's remote-operations table (qzcl_remote_ops.h).
// Errors are records, none for success.
#pragma once

#include "remote/qzcl_nfs3.h"
#include "remote/qzcl_remote_ops.h"
#include "runtime/qz_error.h"
#include "runtime/qz_types.h"

// ---- Records shared with the Public API ----

// Server-side job keys (clone, recursive delete): at most 255 characters
// kept in the caller's buffer of at least this many bytes.
#define QZCL_JOB_KEY_MIN 256u

#define QZCL_CLONE_FLAG_FORCE 0x1u
#define QZCL_CLONE_FLAG_UPDATE 0x10u

typedef struct qzcl_diff_region {
    qz_uint64_t v[3];
} qzcl_diff_region_t;
static_assert(sizeof(qzcl_diff_region_t) == 24, "diff region");

// The array is allocated by qzcl_diff_status (qz_free by the caller).
typedef struct qzcl_diff_result {
    qzcl_diff_region_t *regions;
    qz_uint32_t count;
} qzcl_diff_result_t;

typedef struct qzcl_remote_fileop_args {
    qz_uint32_t op; // 0, 1 or 2
    qz_uint64_t value;
    char target_host[256];
    char target_path[1025];
    char local_path[1025];
    qzcl_fh_t fh1;
    qzcl_fh_t fh2;
} qzcl_remote_fileop_args_t;

typedef struct qzcl_remote_fileop_result {
    qzcl_fh_t fh1;
    qzcl_fh_t fh2;
    qz_uint64_t value[2];
} qzcl_remote_fileop_result_t;

typedef struct qzcl_imageset_args {
    qz_uint32_t op;
    qz_uint64_t value;
    char text1[64];
    char text2[256];
    char text3[256];
    char text4[256];
    char path[3][1025];
    qzcl_fh_t fh1;
    qzcl_fh_t fh2;
    qz_uint64_t values[3];
    qz_uint8_t block64[64];
    qz_uint8_t block32[32];
    qz_uint8_t block4096[4096];
} qzcl_imageset_args_t;

// The answer's two u64 as four words (high, low of each).
typedef struct qzcl_imageset_result {
    qz_uint32_t w[4];
} qzcl_imageset_result_t;

// The caller's statistics record; version 1 asks for the extended form.
typedef struct qzcl_filecopy_stats {
    qz_uint32_t version;
    qz_uint64_t size;
    qz_uint64_t pre_lc_bytes;
    qz_uint64_t post_lc_bytes;
    qz_uint64_t nw_bytes;
    qz_uint64_t duration;
} qzcl_filecopy_stats_t;
static_assert(sizeof(qzcl_filecopy_stats_t) == 48, "file-copy statistics");

// ---- What the jobs need of the client core ----

// The open flags of qzcl_file_view_t.
#define QZCL_JOBS_OF_READ 0x1u
#define QZCL_JOBS_OF_WRITE 0x2u
#define QZCL_JOBS_OF_DIR 0x8u
#define QZCL_JOBS_OF_DEDUP 0x80u

// Resolution flags.
#define QZCL_JOBS_RESOLVE_NOCACHE 0x1u
#define QZCL_JOBS_RESOLVE_REFERRAL 0x2u

// ---- Clone and fast copy ----

qz_err_t *qzcl_clone_start(int cd, const char *src, const char *dst, qz_uint32_t flags, char *key,
                           qz_uint32_t key_size);
qz_err_t *qzcl_clone_status(int cd, const char *key, qz_uint32_t *done, const char *src, const char *dst);
qz_err_t *qzcl_fastcopy(int src_fd, int dst_fd);
// Pins an open file as source (open for reading) or destination (open for
// writing); a directory is refused.  *file is none on failure.
qz_err_t *fd_to_file(int fd, struct qzcl_file **file, int source);

qz_err_t *qzcl_nfs_clone_start(struct qzcl_conn **conn, const char *src, const char *dst, qz_uint32_t flags,
                               char *key, qz_uint32_t key_size);
qz_err_t *qzcl_nfs_clone_status(struct qzcl_conn **conn, const char *key, qz_uint32_t *done);

// ---- Diff, recursive delete, remote files, image sets ----

qz_err_t *qzcl_diff_start(int fd1, qz_uint64_t off1, int fd2, qz_uint64_t off2, qz_uint64_t len, qz_uint64_t size,
                          qz_uint32_t flags);
qz_err_t *qzcl_diff_status(int fd1, int fd2, qz_uint64_t off1, qz_uint64_t last_diff_num, qz_uint32_t flags,
                           qzcl_diff_result_t *out, qz_uint32_t *done);
qz_err_t *qzcl_diff_stop(int fd1, int fd2, qz_uint64_t off1, qz_uint32_t flags);
qz_err_t *qzcl_rmdir_rf_start(int cd, const char *path, char *key, qz_uint32_t key_size);
qz_err_t *qzcl_rmdir_rf_status(int cd, const char *key, qz_uint32_t *state, const char *path);
qz_err_t *qzcl_remfilecreate(int cd, const char *path, const char *host, int *dst_fd);
qz_err_t *qzcl_remfiledelete(int cd, const char *path, const char *host);
qz_err_t *qzcl_remote_fileop(int cd, qzcl_remote_fileop_args_t *args, qzcl_remote_fileop_result_t *result);
qz_err_t *qzcl_imageset_op(int cd, const qzcl_imageset_args_t *args, qzcl_imageset_result_t *result);

qz_err_t *qzcl_nfs_diff_start(struct qzcl_conn **conn, const qzcl_fh_t *fh1, qz_uint64_t off1, const qzcl_fh_t *fh2,
                              qz_uint64_t off2, qz_uint64_t len, qz_uint64_t size, qz_uint32_t flags);
qz_err_t *qzcl_nfs_diff_status(struct qzcl_conn **conn, const qzcl_fh_t *fh1, const qzcl_fh_t *fh2,
                               qz_uint64_t off1, qz_uint64_t last_diff_num, qz_uint32_t flags,
                               qzcl_diff_result_t *out, qz_uint32_t *done);
qz_err_t *qzcl_nfs_diff_stop(struct qzcl_conn **conn, const qzcl_fh_t *fh1, const qzcl_fh_t *fh2, qz_uint64_t off1,
                             qz_uint32_t flags);
qz_err_t *qzcl_nfs_rmdir_rf_start(struct qzcl_conn **conn, const char *path, char *key, qz_uint32_t key_size);
qz_err_t *qzcl_nfs_rmdir_rf_status(struct qzcl_conn **conn, const char *key, qz_uint32_t *state);
qz_err_t *qzcl_nfs_remfilecreate(struct qzcl_conn **conn, const char *path, const char *host, qzcl_fh_t *fh);
qz_err_t *qzcl_nfs_remfiledelete(struct qzcl_conn **conn, const char *path, const char *host);
qz_err_t *qzcl_nfs_remote_fileop(struct qzcl_conn **conn, const qzcl_remote_fileop_args_t *args,
                                 qzcl_remote_fileop_result_t *result);
qz_err_t *qzcl_nfs_imageset_op(struct qzcl_conn **conn, const qzcl_imageset_args_t *args,
                               qzcl_imageset_result_t *result);

// ---- File copy, statistics and hints ----

qz_err_t *qzcl_filecopy_region_start(int src_fd, qz_uint64_t src_offset, qz_uint64_t length, int dst_fd,
                                     const char *alternate_dst_host);
qz_err_t *qzcl_filecopy_status_by_fd(int src_fd, int dst_fd, qz_uint64_t start_offset, qz_uint64_t length,
                                     qz_uint64_t *bytes_copied, int use_cache);
qz_err_t *qzcl_filecopy_status(int src_cd, int dst_fd, qz_uint64_t start_offset, qz_uint64_t length,
                               qz_uint64_t *bytes_copied, int use_cache);
qz_err_t *qzcl_filecopy_status_no_wait(int cd, int dst_fd, const char *dst_host, qz_uint64_t *done_len,
                                       qz_uint64_t *total_len);
qz_err_t *qzcl_filecopy_stop(int cd, int dst_fd);
qz_err_t *qzcl_get_filecopy_stats_by_fd(int src_fd, int dst_fd, qzcl_filecopy_stats_t *stats);
qz_err_t *qzcl_get_filecopy_stats(int src_cd, int dst_fd, qzcl_filecopy_stats_t *stats);
qz_err_t *qzcl_filecopy_record_replica(int cd, const char *src, const char *dst, const char *dst_host);
qz_err_t *qzcl_set_base_file(int cd, const char *base, const char *src);
qz_err_t *qzcl_filecopy_synth_info(int cd, const char *src, const char *dst_host, qz_uint32_t *synth_repl,
                                   qz_uint64_t *num_basefiles, qz_uint64_t *basefiles_usable);

qz_err_t *qzcl_nfs_filecopy_start(struct qzcl_conn **conn, const qzcl_fh_t *src, qz_uint64_t offset,
                                  qz_uint64_t length, const qzcl_fh_t *dst, const char *host);
qz_err_t *qzcl_nfs_filecopy_status(struct qzcl_conn **conn, const qzcl_fh_t *dst, const char *host,
                                   qz_uint64_t *bytes_copied, qz_uint64_t *size);
qz_err_t *qzcl_nfs_filecopy_stop(struct qzcl_conn **conn, const qzcl_fh_t *dst, const char *host);
qz_err_t *qzcl_nfs_get_filecopy_stats(struct qzcl_conn **conn, const qzcl_fh_t *dst, const char *host,
                                      qzcl_filecopy_stats_t *stats);
qz_err_t *qzcl_nfs_get_filecopy_stats_ext(struct qzcl_conn **conn, const qzcl_fh_t *dst, const char *host,
                                          qzcl_filecopy_stats_t *stats);
qz_err_t *qzcl_nfs_filecopy_record_replica(struct qzcl_conn **conn, const char *src, const char *dst,
                                           const char *dst_host);
qz_err_t *qzcl_nfs_set_base_file(struct qzcl_conn **conn, const char *base, const char *src);
qz_err_t *qzcl_nfs_get_filecopy_synth_info(struct qzcl_conn **conn, const char *src, const char *dst_host,
                                           qz_uint32_t *synth_repl, qz_uint64_t *num_basefiles,
                                           qz_uint64_t *basefiles_usable);

// ---- What the three wrapper files share ----

namespace qzcl_jobs {

constexpr qz_uint32_t ST_NOENT = 2, ST_EXIST = 17, ST_INVAL = 22;

// The client core's table when it has every call the jobs use, or 5045 in
// *err.
const qzcl_remote_core_ops_t *ops_or(qz_err_t **err, const char *func);

using file_pin = qzcl_remote_file_pin;
// Pins an open file as source (1) or destination (0) as fd_to_file does.
qz_err_t *pin(file_pin &p, int fd, int source);
// A source and a destination pinned (the destination only once the source is).
qz_err_t *pin_pair(file_pin &src, int src_fd, file_pin &dst, int dst_fd);

// The appliance path of a storage-unit path ("/data/col1/%s", or after the
// mount path on version 5); 5008 when it does not fit.
qz_err_t *api_path(struct qzcl_conn *conn, const char *path, char *out, size_t size);
// A destination host as sent: a QFC pseudo address becomes its appliance's
// name (5004 when it has none).
qz_err_t *dest_host(const char *host, char *out, size_t size);
// The storage unit a path names (its first component) must be the one a
// restricted connection is for: else 5075.
qz_err_t *check_su(struct qzcl_conn *conn, const char *path, const char *what);
// The "already done" answer: that status, and the connection reconnected
// during the call.
bool already(qz_uint32_t status, qz_uint32_t done_status, qz_uint64_t gen_before, struct qzcl_conn **conn);
// A key from the appliance into the caller's buffer, terminated; 5003
// (logged) when it does not fit.
qz_err_t *copy_key(const char *func, const char *key, char *out, qz_uint32_t size);
// Between the passes of a waiting loop: 5203 once the API deadline passed.
qz_err_t *deadline_passed(const char *func);
// A destination's copy progress back to nothing known (a new copy, a new
// remote file).
void progress_reset(const struct qzcl_file *f);
// The connection's host name for the marks and logs.
const char *conn_host(struct qzcl_conn *conn);

}  // namespace qzcl_jobs
