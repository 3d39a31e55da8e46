// The calls the API makes into the client core, the remote operations and
// the login layer.  Each is re-declared weak and hidden with the type its
// own layer's header gives it, so a program without that layer (the API's
// unit tests meet a double) still links and the call reports 5045.  Calls
// no layer provides yet keep a declaration of their own below.
#pragma once

#include "auth/qzcl_ksv_auth.h"
#include "auth/qzcl_ksv_auth_ssl.h"
#include "core/qzcl_core.h"
#include "core/qzcl_ha.h"
#include "core/qzcl_log.h"
#include "core/qzcl_path.h"
#include "remote/qzcl_nfs3.h"
#include "remote/qzcl_nfs3_files.h"
#include "remote/qzcl_nfs3_jobs.h"
#include "remote/qzcl_nfs3_meta.h"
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
QZ_OPTIONAL_DECL(qzcl_ksv_cred_init_kerberos_info);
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
QZ_OPTIONAL_DECL(qzcl_qzp_get_node_identifier);
QZ_OPTIONAL_DECL(qzcl_get_file_stream_info);
QZ_OPTIONAL_DECL(qzcl_get_file_location);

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


QZ_OPTIONAL_DECL(qzcl_location_lookup);
QZ_OPTIONAL_DECL(qzcl_qzp_get_sd);
QZ_OPTIONAL_DECL(qzcl_qzp_set_sd);

// ==== Calls no layer provides yet ====

// The Fibre-Channel transport's targets.
qz_bool_t qfc_sio_is_tgt_registered(const char *target) QZ_OPTIONAL;
qz_err_t *qfc_sio_tgt_register(const char *target, qz_uint32_t *pseudo_addr) QZ_OPTIONAL;


// ---- Paths: the extended set-attribute request, the appliance's
// recursive delete and clone (the clone serves the rename fallback) ----

QZ_OPTIONAL_DECL(qzcl_ext_setattr);
QZ_OPTIONAL_DECL(qzcl_rmdir_rf_start);
QZ_OPTIONAL_DECL(qzcl_rmdir_rf_status);
QZ_OPTIONAL_DECL(qzcl_clone_start);
QZ_OPTIONAL_DECL(qzcl_clone_status);

// ---- Copies, snapshots, tokens, checksums and HA ----

QZ_OPTIONAL_DECL(qzcl_fastcopy);
QZ_OPTIONAL_DECL(qzcl_filecopy_region_start);
QZ_OPTIONAL_DECL(qzcl_filecopy_status_by_fd);
QZ_OPTIONAL_DECL(qzcl_filecopy_status_no_wait);
QZ_OPTIONAL_DECL(qzcl_filecopy_stop);
QZ_OPTIONAL_DECL(qzcl_get_filecopy_stats_by_fd);
QZ_OPTIONAL_DECL(qzcl_filecopy_record_replica);
QZ_OPTIONAL_DECL(qzcl_set_base_file);
QZ_OPTIONAL_DECL(qzcl_filecopy_synth_info);
QZ_OPTIONAL_DECL(qzcl_qzp_snapshot_create_ext);
QZ_OPTIONAL_DECL(qzcl_qzp_snapshot_expire);
QZ_OPTIONAL_DECL(qzcl_qzp_snapshot_rename);
QZ_OPTIONAL_DECL(qzcl_qzp_snapshot_list);
QZ_OPTIONAL_DECL(qzcl_get_token);
QZ_OPTIONAL_DECL(qzcl_extend_token);
QZ_OPTIONAL_DECL(qzcl_get_ha_info);
QZ_OPTIONAL_DECL(qzcl_checksum_file);
// A file's job-log entry by its file number (the file's path as the
// description), and the forced failover of an appliance pair.
QZ_OPTIONAL_DECL(qzcl_vplovi_set_job_by_fd);
QZ_OPTIONAL_DECL(qzcl_failover_qzr);

// ---- Extended attributes, tags, retention, tiers, synthesis, diff and
// remote files ----

QZ_OPTIONAL_DECL(qzcl_set_file_xattr);
QZ_OPTIONAL_DECL(qzcl_get_file_xattr);
QZ_OPTIONAL_DECL(qzcl_delete_file_xattr);
QZ_OPTIONAL_DECL(qzcl_set_file_xattr_by_filepath);
QZ_OPTIONAL_DECL(qzcl_get_file_xattr_by_filepath);
QZ_OPTIONAL_DECL(qzcl_generate_xattr_value);
QZ_OPTIONAL_DECL(qzcl_mdtag_operation);
QZ_OPTIONAL_DECL(qzcl_set_retention_time);
QZ_OPTIONAL_DECL(qzcl_set_retention_time_ext);
QZ_OPTIONAL_DECL(qzcl_get_retention_time_ext);
QZ_OPTIONAL_DECL(qzcl_get_retention_info);
QZ_OPTIONAL_DECL(qzcl_move_to_tier_start);
QZ_OPTIONAL_DECL(qzcl_move_to_tier_stop);
QZ_OPTIONAL_DECL(qzcl_move_to_tier_status);
QZ_OPTIONAL_DECL(qzcl_mark_for_movement);
QZ_OPTIONAL_DECL(qzcl_get_file_tier);
QZ_OPTIONAL_DECL(qzcl_include);
QZ_OPTIONAL_DECL(qzcl_diff_start);
QZ_OPTIONAL_DECL(qzcl_diff_status);
QZ_OPTIONAL_DECL(qzcl_diff_stop);
QZ_OPTIONAL_DECL(qzcl_remfilecreate);
QZ_OPTIONAL_DECL(qzcl_remfiledelete);
QZ_OPTIONAL_DECL(qzcl_remote_fileop);
QZ_OPTIONAL_DECL(qzcl_imageset_op);
