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
