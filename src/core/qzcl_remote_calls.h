// Calls from the client core into the layers below it (remote operations,
// login, the deduplicating stream and markers), for programs where those are
// not linked in (the core's unit tests meet them in doubles): each is
// re-declared weak and hidden with the type its own header gives it, so an
// absent provider stays absent rather than being looked up in the host
// process, and QZ_CALL_OPTIONAL reports 5045 for it.  Calls no layer
// provides yet keep a declaration of their own below.
#pragma once

#include "auth/qzcl_ksv_auth.h"
#include "auth/qzcl_ksv_auth_ssl.h"
#include "core/qzcl_core.h"
#include "core/qzcl_ha.h"
#include "dedup/marker/qz_marker.h"
#include "dedup/stream/qzcl_qzcp.h"
#include "remote/qzcl_nfs3.h"
#include "remote/qzcl_nfs3_dedup.h"
#include "remote/qzcl_nfs3_files.h"
#include "remote/qzcl_nfs3_meta.h"
#include "remote/qzcl_remote_ops.h"

// Connections, polls, capabilities, the appliance log.
QZ_OPTIONAL_DECL(qzcl_poll_conn);
QZ_OPTIONAL_DECL(qzcl_poll_all_conns);
QZ_OPTIONAL_DECL(qzcl_rpc_poll_conn_and_recover);
QZ_OPTIONAL_DECL(qzcl_nfs_set_ports);
QZ_OPTIONAL_DECL(qzcl_nfs_remote_test_point);
QZ_OPTIONAL_DECL(qzcl_nfs_ksv2_getinfo);
QZ_OPTIONAL_DECL(qzcl_nfs_ksv2_getinfo_free);
QZ_OPTIONAL_DECL(qzcl_nfs_ksv2_log);
QZ_OPTIONAL_DECL(qzcl_nfs_get_fisl_config);
QZ_OPTIONAL_DECL(qzcl_nfs_send_compressed_fisl_logbuf);
QZ_OPTIONAL_DECL(qzcl_nfs_validate_su_name);
QZ_OPTIONAL_DECL(qzcl_nfs_disconnect);
QZ_OPTIONAL_DECL(qzcl_nfs_redirect_from_dispatch);
QZ_OPTIONAL_DECL(qzcl_nfs_bounce_connection);
QZ_OPTIONAL_DECL(qzcl_nfs_ksv_reauth);
QZ_OPTIONAL_DECL(qzcl_nfs_err_fmt);
QZ_OPTIONAL_DECL(qzcl_vplovi_get_job);
QZ_OPTIONAL_DECL(qzcl_vplovi_set_job);
QZ_OPTIONAL_DECL(qzcl_vplovi_connect);
QZ_OPTIONAL_DECL(qzcl_ksv2_connect_ext);
QZ_OPTIONAL_DECL(qzcl_send_clientinfo);
QZ_OPTIONAL_DECL(qzcl_remote_core_ops_register);

// Files, directories, attributes, reads, writes and commits.
QZ_OPTIONAL_DECL(qzcl_nfs_lookup);
QZ_OPTIONAL_DECL(qzcl_nfs_getattr);
QZ_OPTIONAL_DECL(qzcl_nfs_getattr64);
QZ_OPTIONAL_DECL(qzcl_nfs_getattr_v2);
QZ_OPTIONAL_DECL(qzcl_nfs_extgetattr);
QZ_OPTIONAL_DECL(qzcl_nfs_setattr);
QZ_OPTIONAL_DECL(qzcl_nfs_access);
QZ_OPTIONAL_DECL(qzcl_nfs_access_ext);
QZ_OPTIONAL_DECL(qzcl_nfs_statfs);
QZ_OPTIONAL_DECL(qzcl_nfs_compstats);
QZ_OPTIONAL_DECL(qzcl_nfs_ksvchecksum);
QZ_OPTIONAL_DECL(qzcl_nfs_special_close);
QZ_OPTIONAL_DECL(qzcl_nfs_sync);
QZ_OPTIONAL_DECL(qzcl_nfs_mkdir);
QZ_OPTIONAL_DECL(qzcl_nfs_rmdir);
QZ_OPTIONAL_DECL(qzcl_nfs_remove);
QZ_OPTIONAL_DECL(qzcl_nfs_link);
QZ_OPTIONAL_DECL(qzcl_nfs_symlink);
QZ_OPTIONAL_DECL(qzcl_nfs_rename);
QZ_OPTIONAL_DECL(qzcl_nfs_readlink);
QZ_OPTIONAL_DECL(qzcl_nfs_choose_readdir);
QZ_OPTIONAL_DECL(qzcl_nfs_create_ext);
QZ_OPTIONAL_DECL(qzcl_nfs_read_remote);
QZ_OPTIONAL_DECL(qzcl_nfs_readext_remote);
QZ_OPTIONAL_DECL(qzcl_nfs_read_remote_async);
QZ_OPTIONAL_DECL(qzcl_nfs_readext_remote_async);
QZ_OPTIONAL_DECL(qzcl_nfs_write_remote);
QZ_OPTIONAL_DECL(qzcl_nfs_write_remote_async);
QZ_OPTIONAL_DECL(qzcl_nfs_ksv_commit);

// File extended attributes, HA information and metadata tags.
QZ_OPTIONAL_DECL(qzcl_nfs_get_file_xattr);
QZ_OPTIONAL_DECL(qzcl_nfs_delete_file_xattr);
QZ_OPTIONAL_DECL(qzcl_set_file_xattr);
QZ_OPTIONAL_DECL(qzcl_nfs_qzp_ha_info);
QZ_OPTIONAL_DECL(qzcl_mdtag_operation);

// The deduplicating stream and the markers.
QZ_OPTIONAL_DECL(qzcl_qzcp_open);
QZ_OPTIONAL_DECL(qzcl_qzcp_close);
QZ_OPTIONAL_DECL(qzcl_qzcp_cleanup);
QZ_OPTIONAL_DECL(qzcl_qzcp_pwrite);
QZ_OPTIONAL_DECL(qzcl_qzcp_commit);
QZ_OPTIONAL_DECL(qzcl_qzcp_send_file_recover);
QZ_OPTIONAL_DECL(qzcl_retry_send_loop);
QZ_OPTIONAL_DECL(is_true_overwrite);
QZ_OPTIONAL_DECL(qz_marker_add_bytes);
QZ_OPTIONAL_DECL(qz_marker_auto_subctx_size);
QZ_OPTIONAL_DECL(qz_marker_oracle1_subctx_size);
QZ_OPTIONAL_DECL(qz_marker_ctx_free);

// ---- Calls no layer provides yet ----

// The Fibre-Channel transport's name of a server's pseudo address (network
// order): non-zero when known.
int qfc_sio_tgt_get_qfc_qzr_name(qz_uint32_t addr, char *name, size_t size) QZ_OPTIONAL;
