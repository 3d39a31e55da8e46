// The calls the API makes into the client core, the remote operations and
// the login layer.  Each is re-declared weak and hidden with the type its
// own layer's header gives it, so a program without that layer (the API's
// unit tests meet a double) still links and the call reports 5045.  Calls
// no layer provides yet keep a declaration of their own below.
#pragma once

#include "auth/qzcl_ksv_auth.h"
#include "auth/qzcl_ksv_auth_ssl.h"
#include "core/qzcl_core.h"
#include "core/qzcl_log.h"
#include "core/qzcl_path.h"
#include "remote/qzcl_nfs3.h"
#include "remote/qzcl_nfs3_files.h"
#include "remote/qzcl_nfs3_query.h"
#include "remote/qzcl_remote_ops.h"
#include "runtime/qz_error.h"
#include "runtime/qz_types.h"

// ---- Trace ring and files ----

QZ_OPTIONAL_DECL(qzcl_send_compressed_fisl_logbuf);
QZ_OPTIONAL_DECL(qzcl_get_fisl_config_by_conn);
QZ_OPTIONAL_DECL(qzcl_get_filep_error);

// ---- Parameters (qzcl_param_block_t, words indexed by QZCL_PARAM_*) ----

QZ_OPTIONAL_DECL(qzcl_get_params);
QZ_OPTIONAL_DECL(qzcl_set_params);
QZ_OPTIONAL_DECL(qzcl_cancel_reconnect);
QZ_OPTIONAL_DECL(qzcl_get_cancel_reconnect);

// ---- Connect and disconnect ----

QZ_OPTIONAL_DECL(qzcl_ksv2_connect_ext);
QZ_OPTIONAL_DECL(qzcl_ksv2_connect_no_cred);
QZ_OPTIONAL_DECL(qzcl_send_clientinfo);
QZ_OPTIONAL_DECL(qzcl_disconnect);
QZ_OPTIONAL_DECL(qzcl_qzp_is_conn_host_qznrs);

// ---- Appliance information ----

QZ_OPTIONAL_DECL(qzcl_qzp_get_system_info);
QZ_OPTIONAL_DECL(qzcl_qzos_compatible);
QZ_OPTIONAL_DECL(qzcl_get_qzr_max_version);
QZ_OPTIONAL_DECL(qzcl_ksv_get_server_property);
QZ_OPTIONAL_DECL(qzcl_get_qfc_server_name);

// ---- Storage units (the API reads qzcl_su_info_t as six u64 figures and
// twelve stream words) ----

QZ_OPTIONAL_DECL(qzcl_qzp_create_su);
QZ_OPTIONAL_DECL(qzcl_qzp_delete_su);
QZ_OPTIONAL_DECL(qzcl_qzp_rename_su);
QZ_OPTIONAL_DECL(qzcl_qzp_get_su);
QZ_OPTIONAL_DECL(qzcl_ksv_get_lsu_property);
QZ_OPTIONAL_DECL(qzcl_ksv_get_lsu_streams);
QZ_OPTIONAL_DECL(qzcl_qzp_get_stream_counts);

// ---- The internal interface's remote calls ----

QZ_OPTIONAL_DECL(qzcl_ksv_get_lsu_replication);
QZ_OPTIONAL_DECL(qzcl_ksv_get_event);

// ---- Paths, attributes, the namespace and directory streams ----

QZ_OPTIONAL_DECL(qzcl_stat);
QZ_OPTIONAL_DECL(qzcl_stat64);
QZ_OPTIONAL_DECL(qzcl_lstat);
QZ_OPTIONAL_DECL(qzcl_lstat64);
QZ_OPTIONAL_DECL(qzcl_ext_lstat);
QZ_OPTIONAL_DECL(qzcl_fstat);
QZ_OPTIONAL_DECL(qzcl_fstat64);
QZ_OPTIONAL_DECL(qzcl_ext_fstat);
QZ_OPTIONAL_DECL(qzcl_statfs);
QZ_OPTIONAL_DECL(qzcl_chmod);
QZ_OPTIONAL_DECL(qzcl_fchmod);
QZ_OPTIONAL_DECL(qzcl_fchown);
QZ_OPTIONAL_DECL(qzcl_utime);
QZ_OPTIONAL_DECL(qzcl_access);
QZ_OPTIONAL_DECL(qzcl_access_ext);
QZ_OPTIONAL_DECL(qzcl_link);
QZ_OPTIONAL_DECL(qzcl_symlink);
QZ_OPTIONAL_DECL(qzcl_readlink);
QZ_OPTIONAL_DECL(qzcl_rename);
QZ_OPTIONAL_DECL(qzcl_unlink);
QZ_OPTIONAL_DECL(qzcl_mkdir_ext);
QZ_OPTIONAL_DECL(qzcl_rmdir);
QZ_OPTIONAL_DECL(qzcl_find_indexof_cd);
QZ_OPTIONAL_DECL(qzcl_vplovi_set_job);
QZ_OPTIONAL_DECL(qzcl_opendir);
QZ_OPTIONAL_DECL(qzcl_readdir);
QZ_OPTIONAL_DECL(qzcl_telldir);
QZ_OPTIONAL_DECL(qzcl_seekdir);
QZ_OPTIONAL_DECL(qzcl_rewinddir);
QZ_OPTIONAL_DECL(qzcl_closedir);

// ==== Calls no layer provides yet ====

// Fills the credential's Kerberos fields: the flag, user, host and service
// names and the three words in the order given.
qz_err_t *qzcl_ksv_cred_init_kerberos_info(qzcl_ksv_auth_connection_info_t *cred, const char *user,
                                           const char *host, const char *service, qz_uint32_t word1,
                                           qz_uint32_t word3, qz_uint32_t word2) QZ_OPTIONAL;

// The Fibre-Channel transport's targets.
qz_bool_t qfc_sio_is_tgt_registered(const char *target) QZ_OPTIONAL;
qz_err_t *qfc_sio_tgt_register(const char *target, qz_uint32_t *pseudo_addr) QZ_OPTIONAL;

// The lookup service: where a storage unit lives (flags 3 lookup, 7 forced
// lookup, 2 access verification on a node); 6001 while it is not ready.
struct qzp_location_info;
qz_err_t *qzcl_location_lookup(qz_int32_t cd, const char *su_name, const char *user, struct qzp_location_info *info,
                               qz_uint32_t flags) QZ_OPTIONAL;

// ---- Security descriptors: the protocol's record is the remote form ----

typedef struct qzp_sd qzcl_sd_t;
// Fills sd (its variable parts freed with the protocol's free routine).
qz_err_t *qzcl_qzp_get_sd(qz_int32_t cd, qz_int32_t fd, qz_uint32_t security_information, qzcl_sd_t *sd) QZ_OPTIONAL;
qz_err_t *qzcl_qzp_set_sd(qz_int32_t cd, qz_int32_t fd, qz_uint32_t security_information, qzcl_sd_t *sd) QZ_OPTIONAL;

// ---- Paths: the extended set-attribute request, the appliance's
// recursive delete and clone (the clone serves the rename fallback) ----

qz_err_t *qzcl_ext_setattr(int cd, qzcl_attr_config_t *config, const char *path) QZ_OPTIONAL;
// key: at least 256 bytes; it begins "dynamic.sfs.rmdirrf.".
qz_err_t *qzcl_rmdir_rf_start(int cd, const char *path, char *key, qz_uint32_t key_size) QZ_OPTIONAL;
// *state 1 once the job has finished.
qz_err_t *qzcl_rmdir_rf_status(int cd, const char *key, qz_uint32_t *state, const char *path) QZ_OPTIONAL;
// flags 1: replace an existing destination; key: "dynamic.sfs.clone." and digits.
qz_err_t *qzcl_clone_start(int cd, const char *src, const char *dst, qz_uint32_t flags, char *key,
                           qz_uint32_t key_size) QZ_OPTIONAL;
// *done 1 once the clone is complete.
qz_err_t *qzcl_clone_status(int cd, const char *key, qz_uint32_t *done, const char *src, const char *dst) QZ_OPTIONAL;
