// One wrapper per remote procedure for files, directories, reads, writes
// and attributes: the records they fill for the client core, the context of
// an asynchronous call, and what they need of the client core's file
// records (an operations table the client core registers at start-up).
#pragma once

#include "remote/qzcl_nfs3.h"
#include "runtime/qz_list.h"
#include "runtime/qz_page.h"

// ---- Records filled for the client core ----

// Seconds and nanoseconds of one time.
typedef struct qzcl_time64 {
    qz_uint32_t sec;
    qz_uint32_t nsec;
} qzcl_time64_t;

// The 64-bit stat record: as qzcl_stat_t, with whole times.
typedef struct qzcl_stat64 {
    qz_uint32_t dev;
    qz_uint64_t ino;
    qz_uint32_t nlink;
    qz_uint32_t mode;
    qz_uint32_t uid, gid;
    qz_uint32_t rdev;
    qz_uint64_t size;
    qz_uint64_t blksize;
    qz_uint64_t blocks;
    qzcl_time64_t atime, mtime, ctime;
} qzcl_stat64_t;

// The extended stat record: mask bit 1 fills st, 4 ext_time, 8 ext_word.
typedef struct qzcl_ext_stat {
    qzcl_stat64_t st;
    qzcl_time64_t ext_time;
    qz_uint32_t ext_word;
} qzcl_ext_stat_t;
#define QZCL_EXT_STAT_MASK 0xFu

// File-system figures (FSSTAT and PATHCONF).
typedef struct qzcl_statfs {
    qz_uint32_t bsize;   // 512
    qz_uint64_t blocks;  // tbytes / 512
    qz_uint64_t bfree;   // fbytes / 512
    qz_uint64_t bavail;  // abytes / 512
    qz_uint64_t files;
    qz_uint64_t ffree;
    qz_uint64_t unused;
    qz_uint32_t fsid;    // low 32 bits of the attributes' fsid
    qz_uint32_t namelen; // PATHCONF name_max
} qzcl_statfs_t;
static_assert(sizeof(qzcl_statfs_t) == 64 || sizeof(qzcl_statfs_t) == 72, "file-system figures");

// The create attributes the open hands to the create request.
typedef struct qzcl_create_attr {
    qz_uint32_t version; // 1
    qz_uint64_t location_tag;
    qz_uint32_t tag_given;
    qz_uint32_t file_mode;
    qz_uint32_t file_attr_flag;     // bit 0: DOS mode flags
    qz_uint32_t dos_mode_flag;      // bits 28 to 31
    qz_uint32_t dos_mode_flag_mask; // bits 0 to 3
} qzcl_create_attr_t;

// The attribute configuration of the extended set-attribute request.
typedef struct qzcl_attr_config {
    qz_uint32_t attr_version; // 1
    qz_uint64_t file_time[3]; // access, modification, third time
    qz_uint32_t file_time_mask; // 2 access, 1 modification, 4 third
    qz_uint64_t location_tag;
    const char *tag_string;
    qz_uint64_t size;
    qz_uint32_t file_mode;
    qz_uint32_t file_attr_flag; // 1 DOS, 2 times, 4 mode, 8 size, 16 owner, 32 relocate
    qz_uint32_t dos_mode_flag;
    qz_uint32_t dos_mode_flag_mask;
    qz_uint32_t uid, gid;
} qzcl_attr_config_t;

// A storage unit's figures: 24 u32 words.
typedef struct qzcl_su_info {
    qz_uint32_t w[24];
} qzcl_su_info_t;
static_assert(sizeof(qzcl_su_info_t) == 96, "storage-unit information");


// ---- Asynchronous calls ----

// Completion of a read (argument, error or none, bytes read).
typedef void (*qzcl_read_cb_t)(void *arg, qz_err_t *err, qz_uint32_t bytes);
// Completion of a write (argument, RPC status, reply status, committed,
// bytes written, the reply's verifier: valid while the routine runs).
typedef void (*qzcl_write_cb_t)(void *arg, qz_uint32_t rpc_stat, qz_uint32_t status, qz_uint32_t committed,
                                qz_uint32_t bytes, const qz_uint64_t *verf);

#define QZCL_READEXT_CHUNKS 8
#define QZCL_READEXT_UNIT 32768u
#define QZCL_READEXT_SPARES 8u

// The context of one asynchronous call, an element of the connection's
// ctx_pool (sized by sizeof).
typedef struct qzcl_nfs_ctx {
    union {
        READ3args read;
        QZP_READEXT3args readext;
        WRITE3args write;
        QZP_ENHANCED_WRITE3args ewrite;
    } args;
    union {
        READ3res read;
        QZP_READEXT3res readext;
        WRITE3res write;
        QZP_ENHANCED_WRITE3res ewrite;
    } res;
    qzp_readext_chunk chunks[QZCL_READEXT_CHUNKS];
    qz_uint32_t rpc_stat;
    qz_uint32_t proc;
    qzcl_read_cb_t read_cb;
    qzcl_write_cb_t write_cb;
    void *cb_arg;
    qzcl_nfs_conn_t *conn;
    struct qzcl_file *file; // the extended read's file
    dl_list_t *pages;       // the extended read's page list
    void *read_buf;         // where a READ's data was placed
    xdrproc_t xdr_res;
} qzcl_nfs_ctx_t;

// Contexts a connection's pool holds (the RPC client's jobs, less one for
// synchronous calls).
#define QZCL_NFS_CTX_COUNT 79u
// Makes and frees a connection's ctx_pool.
qz_err_t *qzcl_nfs_ctx_pool_create(qzcl_nfs_conn_t *conn, qz_uint32_t count);
void qzcl_nfs_ctx_pool_destroy(qzcl_nfs_conn_t *conn);

// ---- What these wrappers need of the client core ----

// The fields of an open file's record the reads and writes use.
typedef struct qzcl_remote_file_view {
    struct qzcl_conn *conn;     // the file's connection slot
    const qzcl_fh_t *fh;        // the handle of its replay record
    dl_list_t *spare_pages;     // the 8 spare pages of the extended read
    qz_uint64_t *readext_replies;
    qz_uint64_t *wire_bytes;
    qz_uint64_t *read_bytes;
    qz_uint64_t *read_seq;
    qz_uint32_t *open_state;    // bit 0: mark writes for HA replay; bit 1: marked write sent
    qz_uint32_t *ha_on;
    qz_uint32_t *include_stream;
} qzcl_remote_file_view_t;

#define QZCL_REMOTE_FILE_OPS_MAGIC 0x5A524649u

struct qzcl_remote_file_ops_t {
    qz_uint32_t magic;
    // Fills the view of an open file; false when there is none.
    bool (*file_view)(struct qzcl_file *file, qzcl_remote_file_view_t *out);
    // Appends up to n of the file's free pages to the list without waiting.
    void (*alloc_file_pages_nowait)(struct qzcl_file *file, dl_list_t *list, qz_uint32_t n);
    // The read-ahead context's file and page list.
    bool (*ra_view)(void *ra_ctx, struct qzcl_file **file, dl_list_t **pages);
};

// Registers the table (null withdraws it); kept by pointer.
void qzcl_remote_file_ops_register(const qzcl_remote_file_ops_t *ops);
const qzcl_remote_file_ops_t *qzcl_remote_file_ops(void);

// ---- Files and directories ----

qz_err_t *qzcl_nfs_lookup(struct qzcl_conn **conn, qzcl_fh_t *fh, const char *name);
qz_err_t *qzcl_nfs_create_ext(struct qzcl_conn **conn, const qzcl_fh_t *dir, const char *name, qz_uint32_t flags,
                              qz_uint32_t mode, const qzcl_create_attr_t *attr, qzcl_fh_t *out);
qz_err_t *qzcl_nfs_mkdir(struct qzcl_conn **conn, const qzcl_fh_t *dir, const char *name, qz_uint32_t mode);
qz_err_t *qzcl_nfs_remove(struct qzcl_conn **conn, const qzcl_fh_t *dir, const char *name);
qz_err_t *qzcl_nfs_rmdir(struct qzcl_conn **conn, const qzcl_fh_t *dir, const char *name);
qz_err_t *qzcl_nfs_rename(struct qzcl_conn **conn, const qzcl_fh_t *from_dir, const char *from,
                          const qzcl_fh_t *to_dir, const char *to);
qz_err_t *qzcl_nfs_link(struct qzcl_conn **conn, const qzcl_fh_t *fh, const qzcl_fh_t *dir, const char *name);
qz_err_t *qzcl_nfs_symlink(struct qzcl_conn **conn, const qzcl_fh_t *dir, const char *name, const char *target);
qz_err_t *qzcl_nfs_readlink(struct qzcl_conn **conn, const qzcl_fh_t *fh, char *buf, qz_uint64_t *len,
                            qzcl_stat64_t *st, qz_uint32_t follow);
qz_err_t *qzcl_nfs_readdir(struct qzcl_conn **conn, const qzcl_fh_t *dir, qz_uint64_t cookie, qz_uint64_t *verf,
                           qzcl_dir_entry_t *entries, qz_uint32_t *count, qz_uint32_t *eof);
qz_err_t *qzcl_nfs_readdirplus(struct qzcl_conn **conn, const qzcl_fh_t *dir, qz_uint64_t cookie,
                               qz_uint64_t *verf, qz_uint32_t capacity, qzcl_dir_entry_t *entries,
                               qz_uint32_t *count, qz_uint32_t *eof);
// READDIRPLUS on a connection that is not scale-out from version 33, else
// READDIR; *count holds the capacity on entry.
qz_err_t *qzcl_nfs_choose_readdir(struct qzcl_conn **conn, const qzcl_fh_t *dir, qz_uint64_t cookie,
                                  qz_uint64_t *verf, qzcl_dir_entry_t *entries, qz_uint32_t *count,
                                  qz_uint32_t *eof);
qz_err_t *qzcl_nfs_sync(struct qzcl_conn **conn, const qzcl_fh_t *fh);

// ---- Reading and writing ----

qz_err_t *qzcl_nfs_read_remote(struct qzcl_conn **conn, const qzcl_fh_t *fh, void *buf, qz_uint32_t count,
                               qz_uint64_t offset, qz_uint32_t *bytes);
qz_err_t *qzcl_nfs_read_remote_async(qzcl_nfs_conn_t *conn, const qzcl_fh_t *fh, void *buf, qz_uint32_t count,
                                     qz_uint64_t offset, qzcl_read_cb_t cb, void *arg);
qz_err_t *qzcl_nfs_readext_remote(struct qzcl_conn **conn, const qzcl_fh_t *fh, dl_list_t *pages,
                                  qz_uint32_t count, qz_uint64_t offset, struct qzcl_file *file,
                                  qz_uint32_t read_flags, qz_uint32_t *bytes);
qz_err_t *qzcl_nfs_readext_remote_async(qzcl_nfs_conn_t *conn, const qzcl_fh_t *fh, dl_list_t *pages,
                                        qz_uint32_t count, qz_uint64_t offset, qz_uint32_t read_flags,
                                        qzcl_read_cb_t cb, void *ra_ctx);
qz_err_t *qzcl_nfs_write_remote(struct qzcl_conn **conn, const qzcl_fh_t *fh, struct qzcl_file *file,
                                const void *data, qz_uint32_t count, qz_uint64_t offset, qz_uint32_t *stable,
                                qz_uint32_t kind, qz_uint32_t *bytes, qz_uint64_t *verf);
qz_err_t *qzcl_nfs_write_remote_async(struct qzcl_file *file, const void *data, qz_uint32_t count,
                                      qz_uint64_t offset, qz_uint32_t stable, qz_uint32_t kind, qzcl_write_cb_t cb,
                                      void *arg);
qz_err_t *qzcl_nfs_ksv_commit(struct qzcl_conn **conn, const qzcl_fh_t *fh, qz_uint64_t *verf,
                              qz_uint32_t *option, qz_uint32_t *size_valid, qz_uint64_t *size);
// The shared-memory forms: no shared memory in this library (network
// transport always), so they carry no data.
qz_err_t *qzcl_nfs_read_shm(struct qzcl_conn **conn, const qzcl_fh_t *fh, const qzp_shm_extent *ext,
                            qz_uint32_t n_ext, qz_uint32_t count, qz_uint64_t offset, qz_uint32_t *bytes);
qz_err_t *qzcl_nfs_write_shm(struct qzcl_conn **conn, const qzcl_fh_t *fh, const qzp_shm_extent *ext,
                             qz_uint32_t n_ext, qz_uint32_t count, qz_uint64_t offset, qz_uint32_t *stable,
                             qz_uint32_t *bytes, qz_uint64_t *verf);
qz_err_t *qzcl_nfs_write_shm_async(qzcl_nfs_conn_t *conn, const qzcl_fh_t *fh, const qzp_shm_extent *ext,
                                   qz_uint32_t n_ext, qz_uint32_t count, qz_uint64_t offset, qz_uint32_t *stable,
                                   qzcl_write_cb_t cb, void *arg);

// ---- Attributes ----

qz_err_t *qzcl_attr_to_stat(const fattr3 *a, qzcl_stat_t *st);
qz_err_t *qzcl_attr_to_stat64(const fattr3 *a, qzcl_stat64_t *st);
qz_err_t *qzcl_attr_to_ext_stat(qz_uint32_t mask, const qzp_ext_attr_v1 *a, qzcl_ext_stat_t *st);
qz_uint32_t qzcl_ext_access_mask(qz_uint32_t mode, qz_uint32_t mask);

qz_err_t *qzcl_nfs_getattr(struct qzcl_conn **conn, const qzcl_fh_t *fh, qzcl_stat_t *st);
qz_err_t *qzcl_nfs_getattr64(struct qzcl_conn **conn, const qzcl_fh_t *fh, qzcl_stat64_t *st);
qz_err_t *qzcl_nfs_extgetattr(struct qzcl_conn **conn, qz_uint32_t mask, const qzcl_fh_t *fh, qzcl_ext_stat_t *st);
qz_err_t *qzcl_nfs_setattr(struct qzcl_conn **conn, const qzcl_fh_t *fh, const sattr3 *attr);
qz_err_t *qzcl_nfs_ext_setattr(struct qzcl_conn **conn, const qzcl_attr_config_t *config, const qzcl_fh_t *fh);
qz_err_t *qzcl_nfs_relocate_file(struct qzcl_conn **conn, const qzcl_fh_t *base, const qzcl_fh_t *target);
qz_err_t *qzcl_nfs_access(struct qzcl_conn **conn, const qzcl_fh_t *fh, qz_uint32_t bits);
qz_err_t *qzcl_nfs_access_ext(struct qzcl_conn **conn, const qzcl_fh_t *fh, qz_uint32_t mask);
qz_err_t *qzcl_get_fs_pathconf(struct qzcl_conn **conn, qz_uint32_t *name_max);
qz_err_t *qzcl_nfs_statfs(struct qzcl_conn **conn, const nfs_fh3 *fh, qzcl_statfs_t *out);
qz_err_t *qzcl_nfs_compstats(struct qzcl_conn **conn, const qzcl_fh_t *fh, qz_uint64_t out[5]);
qz_err_t *qzcl_nfs_ksv2_getlsuinfo(struct qzcl_conn **conn, const char *su_name, qzcl_su_info_t *out);
qz_err_t *qzcl_qzos_compatible(qz_int32_t cd, qz_uint32_t *flag);

// The extended read's steps (the synchronous and asynchronous forms share
// them): the arguments with the caller's pages preset as the reply's
// chunks, and the reply's checks, expansion and page exchange.
void _qzcl_nfs_setup_readext_args(QZP_READEXT3args *args, QZP_READEXT3res *res, const qzcl_fh_t *fh,
                                  qz_uint32_t count, qz_uint64_t offset, qz_uint32_t read_flags, dl_list_t *pages,
                                  qzp_readext_chunk *chunks);
qz_err_t *_qzcl_nfs_readext(struct qzcl_file *file, const QZP_READEXT3args *args, QZP_READEXT3res *res,
                            dl_list_t *pages, qz_uint32_t *bytes, const char *label);

// Process-wide counts of the read wrappers (tests and benchmarks): data
// bytes of successful READ and READEXT replies; of them the bytes the
// decoder left in the caller's memory where the request placed them (any
// other byte would need a copy); bytes written by expanding compressed
// replies into the spare pages; polls spent waiting for a free
// asynchronous context.
typedef struct qzcl_nfs_read_counts {
    qz_uint64_t payload_bytes, in_place_bytes, expanded_bytes, ctx_waits;
} qzcl_nfs_read_counts_t;
void qzcl_nfs_read_counts(qzcl_nfs_read_counts_t *out);
