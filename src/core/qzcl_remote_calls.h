// Calls from the client core into the remote operations, the deduplicating
// writer and the HA recovery, for programs where those are not linked in:
// the references are weak and hidden (an absent provider stays absent
// rather than being looked up in the host process), and each call reports
// 5045 when its provider is missing.
#pragma once

#include "core/qzcl_core.h"
#include "remote/qzcl_nfs3.h"

qz_err_t *qzcl_poll_conn(struct qzcl_conn *conn, int may_block, qz_uint32_t msec) QZ_OPTIONAL;
void qzcl_poll_all_conns(void) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_set_ports(qz_uint32_t nfs_port, qz_uint32_t mount_port) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_remote_test_point(struct qzcl_conn **conn, qz_uint32_t a, qz_uint32_t b,
                                     const char *text) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_ksv2_getinfo(struct qzcl_conn **conn, const qzcl_client_version_t *version,
                                QZP_STRAVO_INFO3resok **info) QZ_OPTIONAL;
void qzcl_nfs_ksv2_getinfo_free(QZP_STRAVO_INFO3resok *info) QZ_OPTIONAL;

// The deduplicating writer and the HA recovery (no headers of their own yet).
qz_err_t *qzcl_retry_send_loop(qzcl_file_t *file) QZ_OPTIONAL;
qz_err_t *qzcl_HA_sync_file(qzcl_file_t *file) QZ_OPTIONAL;
qz_uint32_t qz_marker_auto_subctx_size(void) QZ_OPTIONAL;
qz_uint32_t qz_marker_oracle1_subctx_size(void) QZ_OPTIONAL;
void qz_marker_ctx_free(void *ctx) QZ_OPTIONAL;

// The remote calls of the appliance log and trace-log services.
qz_err_t *qzcl_nfs_ksv2_log(struct qzcl_conn *conn, int kind, int level, const char *text) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_get_fisl_config(struct qzcl_conn *conn, void *record32) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_send_compressed_fisl_logbuf(struct qzcl_conn *conn, const void *buf) QZ_OPTIONAL;
// The Fibre-Channel transport's name of a server's pseudo address (network
// order): non-zero when known.
int qfc_sio_tgt_get_qfc_qzr_name(qz_uint32_t addr, char *name, size_t size) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_getattr_v2(struct qzcl_conn *conn, const qzcl_fh_t *fh, qzcl_stat_t *attr,
                              qzcl_location_t *md_node, qzcl_location_t *data_node) QZ_OPTIONAL;

// ---- Paths, attributes, namespace, directories, disconnect and redirect ----
#include "auth/qzcl_ksv_auth_ssl.h"
#include "remote/qzcl_remote_ops.h"

qz_err_t *qzcl_nfs_lookup(struct qzcl_conn *conn, qzcl_fh_t *fh, const char *name) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_getattr(struct qzcl_conn *conn, const qzcl_fh_t *fh, qzcl_stat_t *attr) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_getattr64(struct qzcl_conn *conn, const qzcl_fh_t *fh, qzcl_stat64_t *attr) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_extgetattr(struct qzcl_conn *conn, qz_uint32_t flags, const qzcl_fh_t *fh,
                              qzcl_ext_stat_t *attr) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_setattr(struct qzcl_conn *conn, const qzcl_fh_t *fh, const qzcl_sattr_t *sattr) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_access(struct qzcl_conn *conn, const qzcl_fh_t *fh, qz_uint32_t bits) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_access_ext(struct qzcl_conn *conn, const qzcl_fh_t *fh, qz_uint32_t mask) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_statfs(struct qzcl_conn *conn, const qzcl_fh_t *fh, struct qzcl_statfs *out) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_compstats(struct qzcl_conn *conn, const qzcl_fh_t *fh, struct qzcl_compstats *out) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_ksvchecksum(struct qzcl_conn *conn, const qzcl_fh_t *fh, qz_uint32_t mode,
                               struct qzcl_checksum_region *region, qz_uint64_t *checksum,
                               qz_uint32_t *kind) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_sync(struct qzcl_conn *conn, const qzcl_fh_t *fh) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_mkdir(struct qzcl_conn *conn, const qzcl_fh_t *parent, const char *name,
                         qz_uint32_t mode) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_rmdir(struct qzcl_conn *conn, const qzcl_fh_t *parent, const char *name) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_remove(struct qzcl_conn *conn, const qzcl_fh_t *parent, const char *name) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_link(struct qzcl_conn *conn, const qzcl_fh_t *target, const qzcl_fh_t *parent,
                        const char *name) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_symlink(struct qzcl_conn *conn, const qzcl_fh_t *parent, const char *name,
                           const char *target) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_rename(struct qzcl_conn *conn, const qzcl_fh_t *from_parent, const char *from_name,
                          const qzcl_fh_t *to_parent, const char *to_name) QZ_OPTIONAL;
// Copies at most *size bytes of the target (no terminator); *size becomes
// the count copied.  Flags 1: an object that is not a link answers with its
// own attributes.
qz_err_t *qzcl_nfs_readlink(struct qzcl_conn *conn, const qzcl_fh_t *fh, char *buf, qz_uint64_t *size,
                            qzcl_stat64_t *attr, qz_uint32_t flags) QZ_OPTIONAL;
// At most *count entries after cookie; *count becomes the number filled.
qz_err_t *qzcl_nfs_choose_readdir(struct qzcl_conn *conn, const qzcl_fh_t *dir, qz_uint64_t cookie,
                                  qz_uint8_t verifier[8], qzcl_dir_entry_t *entries, qz_uint32_t *count,
                                  qz_uint32_t *eof) QZ_OPTIONAL;
int qzcl_nfs_validate_su_name(struct qzcl_conn *conn, const char *su_name) QZ_OPTIONAL;
void qzcl_nfs_disconnect(struct qzcl_conn *conn) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_redirect_from_dispatch(struct qzcl_conn **conn, const char *log_name,
                                          qz_uint32_t proc) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_ksv_reauth(qzcl_nfs_conn_t *conn, int recovery) QZ_OPTIONAL;
qz_uint32_t qzcl_vplovi_get_job(qz_int32_t cd) QZ_OPTIONAL;
qz_err_t *qzcl_vplovi_set_job(qz_int32_t cd, qz_uint32_t job, const char *text) QZ_OPTIONAL;
qz_err_t *qzcl_ksv2_connect_ext(const qzcl_ksv_ssl_info_t *tls, qz_int32_t *cd,
                                qzcl_ksv_auth_connection_info_t *cred, void **reserved, qz_uint32_t family_pref,
                                qz_int32_t *cds, qz_uint32_t flags, qz_uint32_t slot_param, qz_uint32_t conn_flags,
                                qz_uint32_t bind_type, const char *bind_text) QZ_OPTIONAL;
void qzcl_send_clientinfo(qz_int32_t cd, const char *version, const char *app_version) QZ_OPTIONAL;
void qzcl_remote_core_ops_register(const qzcl_remote_core_ops_t *ops) QZ_OPTIONAL;

// Open and close, flush and writeback, and the HA buffers of a file (built
// beside these calls).
qz_err_t *qzcl_open(qz_int32_t cd, const char *path, qz_uint32_t flags, qz_uint32_t create_mode, qz_uint32_t kind,
                    qz_int32_t *dfd) QZ_OPTIONAL;
qz_err_t *qzcl_close(qz_int32_t fd) QZ_OPTIONAL;
qz_err_t *qzcl_do_sync_write_and_commit(qzcl_file_t *file, int force) QZ_OPTIONAL;
qz_err_t *qzcl_do_sync_writeback(qzcl_file_t *file) QZ_OPTIONAL;
qz_err_t *qzcl_fsync(qz_int32_t fd, int flags) QZ_OPTIONAL;
void qzcl_HA_free_bufs(qzcl_file_t *file) QZ_OPTIONAL;

// ---- Open and close, the write path, commit and sync. ----
// The remote operations' file, write and commit calls.
typedef void (*qzcl_nfs_write_cb_t)(void *ctx, int rpc_status, qz_uint32_t nfs_status, qz_uint32_t committed,
                                    qz_uint32_t count, const qz_uint8_t *verf);
qz_err_t *qzcl_nfs_write_remote_async(qzcl_file_t *file, const void *data, qz_uint32_t len, qz_uint64_t offset,
                                      qz_uint32_t stable, qz_uint32_t fss_code, qzcl_nfs_write_cb_t cb,
                                      void *ctx) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_write_remote(struct qzcl_conn *conn, const qzcl_fh_t *fh, qzcl_file_t *file, const void *data,
                                qz_uint32_t len, qz_uint64_t offset, qz_uint32_t *stable, qz_uint32_t fss_code,
                                qz_uint32_t *written, qz_uint8_t *verf) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_ksv_commit(struct qzcl_conn *conn, const qzcl_fh_t *fh, qz_uint8_t *verf,
                              qz_uint32_t *ha_ctx_idx, qz_uint32_t *size_valid, qz_uint64_t *size) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_sync(struct qzcl_conn *conn, const qzcl_fh_t *fh) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_setattr(struct qzcl_conn *conn, const qzcl_fh_t *fh, const sattr3 *attr) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_get_file_xattr(struct qzcl_conn *conn, const qzcl_fh_t *fh, const char *name, void **value,
                                  qz_uint32_t *len) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_delete_file_xattr(struct qzcl_conn *conn, const qzcl_fh_t *fh, const char *name) QZ_OPTIONAL;
qz_err_t *qzcl_set_file_xattr(qz_int32_t cd, qz_int32_t dfd, const char *name, const void *value, qz_uint32_t size,
                              qz_uint32_t flags) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_access(struct qzcl_conn *conn, const qzcl_fh_t *fh, qz_uint32_t bits) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_access_ext(struct qzcl_conn *conn, const qzcl_fh_t *fh, qz_uint32_t mask) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_getattr(struct qzcl_conn *conn, const qzcl_fh_t *fh, qzcl_stat_t *attr) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_create_ext(struct qzcl_conn **conn, const qzcl_fh_t *parent, const char *name, qz_uint32_t flags,
                              qz_uint32_t mode, const void *attr_config, qzcl_fh_t *fh) QZ_OPTIONAL;
// The HA information record as far as the client core reads it.
typedef struct qzcl_ha_info {
    qz_uint32_t version;
    qz_uint32_t buffer_mib;
    qz_uint32_t enabled;
    char node[2][64];
} qzcl_ha_info_t;
qz_err_t *qzcl_nfs_qzp_ha_info(struct qzcl_conn *conn, qzcl_ha_info_t *info) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_special_close(struct qzcl_conn **conn, const qzcl_fh_t *fh) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_redirect_from_dispatch(struct qzcl_conn **conn, const char *log_name, qz_uint32_t proc) QZ_OPTIONAL;
qz_err_t *qzcl_vplovi_connect(qzcl_file_t *file, qz_uint32_t job) QZ_OPTIONAL;
qz_err_t *qzcl_vplovi_set_job(qz_int32_t cd, qz_uint32_t job, const char *text) QZ_OPTIONAL;
// The deduplicating stream.
qz_err_t *qzcl_qzcp_open(struct qzcl_conn **conn, const qzcl_fh_t *fh, qzcl_file_t *file,
                         qz_uint32_t nv_flags) QZ_OPTIONAL;
qz_err_t *qzcl_qzcp_close(struct qzcl_conn *conn, qzcl_file_t *file, int final_close) QZ_OPTIONAL;
void qzcl_qzcp_cleanup(qzcl_file_t *file) QZ_OPTIONAL;
qz_err_t *qzcl_qzcp_pwrite(struct qzcl_conn *conn, qzcl_file_t *file, dl_list_t *pages, qz_uint32_t count,
                           qz_uint64_t offset, qz_uint32_t *written) QZ_OPTIONAL;
qz_err_t *qzcl_qzcp_commit(struct qzcl_conn *conn, qzcl_file_t *file, int force) QZ_OPTIONAL;
qz_err_t *qzcl_qzcp_send_file_recover(qzcl_file_t *file, int reconnect) QZ_OPTIONAL;
int is_true_overwrite(qzcl_file_t *file, qz_uint64_t offset) QZ_OPTIONAL;
void qz_marker_add_bytes(void *ctx, qz_uint64_t n) QZ_OPTIONAL;
// The read path.
qz_err_t *qzcl_init_apd_ctx(struct qzcl_conn *conn, qzcl_file_t *file) QZ_OPTIONAL;
qz_err_t *qzcl_profiles_apd_apply(qz_int32_t cd, struct qzcl_conn *conn, const char *path) QZ_OPTIONAL;
void qzcl_ra_cleanup(qzcl_file_t *file, qz_uint32_t drain) QZ_OPTIONAL;
void qzcl_pread_async_drain_pending(qzcl_file_t *file) QZ_OPTIONAL;
// Outstanding read-ahead bytes of the file (its ra_count).
qz_uint32_t qzcl_ra_outstanding(qzcl_file_t *file) QZ_OPTIONAL;
// Paths (the same layer, built beside this).
qz_err_t *qzcl_resolve_pathname_flags(struct qzcl_conn **conn, const char *path, qz_uint32_t flags,
                                      qzcl_fh_t *fh) QZ_OPTIONAL;
qz_err_t *qzcl_basename(const char *path, char **dir, char **base) QZ_OPTIONAL;
qz_err_t *qzcl_follow_symlinks(qz_int32_t cd, struct qzcl_conn **conn, const char *path, qzcl_fh_t *fh,
                               qzcl_file_t *file, qz_uint32_t open_flags, qz_uint32_t kind, char *name,
                               size_t size) QZ_OPTIONAL;
qz_err_t *qzcl_referral_redirect_connection(struct qzcl_conn **conn, qzcl_fh_t *fh, const char *path,
                                            qzcl_stat_t *attr, int metadata) QZ_OPTIONAL;
qz_err_t *qzcl_get_referral_info(struct qzcl_conn *conn, const qzcl_fh_t *fh, const char *path,
                                 qzcl_stat_t *attr) QZ_OPTIONAL;
// HA recovery.
void qzcl_HA_free_bufs(qzcl_file_t *file) QZ_OPTIONAL;
void qzcl_HA_sync_point(qzcl_file_t *file, qz_uint64_t size) QZ_OPTIONAL;
void qzcl_HA_disable_file(qzcl_file_t *file, qz_err_t *err) QZ_OPTIONAL;
qz_err_t *qzcl_HA_fss_sync_after_recovery(qzcl_file_t *file) QZ_OPTIONAL;
void qzcl_HA_recovery(const char *host) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_err_fmt(qz_uint32_t status, const char *fmt, ...) QZ_OPTIONAL;

// ---- Read path, read-ahead and profiles ----
// Completion of an asynchronous READ / READEXT, run once per call sent on
// the thread that polls the connection.
typedef void (*qzcl_read_cb_t)(void *ctx, qz_err_t *err, qz_uint32_t bytes);
qz_err_t *qzcl_nfs_read_remote(struct qzcl_conn *conn, const qzcl_fh_t *fh, void *buf, qz_uint32_t count,
                               qz_uint64_t offset, qz_uint32_t *bytes_read) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_readext_remote(struct qzcl_conn *conn, const qzcl_fh_t *fh, dl_list_t *pages, qz_uint32_t count,
                                  qz_uint64_t offset, struct qzcl_file *file, qz_uint32_t options,
                                  qz_uint32_t *bytes_read) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_read_remote_async(struct qzcl_conn *conn, const qzcl_fh_t *fh, void *buf, qz_uint32_t count,
                                     qz_uint64_t offset, qzcl_read_cb_t cb, void *ctx) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_readext_remote_async(struct qzcl_conn *conn, const qzcl_fh_t *fh, dl_list_t *pages,
                                        qz_uint32_t count, qz_uint64_t offset, qz_uint32_t options, qzcl_read_cb_t cb,
                                        void *ctx) QZ_OPTIONAL;
qz_err_t *qzcl_rpc_poll_conn_and_recover(struct qzcl_conn *conn, int flag, void *unused) QZ_OPTIONAL;
// Drops the RPC client (its outstanding calls complete with an error) and
// connects again.
qz_err_t *qzcl_nfs_bounce_connection(struct qzcl_conn *conn) QZ_OPTIONAL;
// Metadata tags of a storage unit or a path under it; the caller's tags are
// freed and replaced by the answer's.
qz_err_t *qzcl_mdtag_operation(qz_int32_t cd, const char *target, qz_uint32_t cmd, struct qzp_tagset_t *tagset,
                               qz_uint64_t *more_data, qz_uint32_t op) QZ_OPTIONAL;
