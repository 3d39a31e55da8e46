// Remote calls this stream makes that come from the remote operations'
// wrappers (they may not be linked in: references weak and hidden, each
// call made through QZ_CALL_OPTIONAL, 5045 when absent).
#pragma once

#include "proto/ksv_common.h"
#include "dedup/marker/qz_marker.h"
#include "remote/qzcl_nfs3.h"
#include "remote/qzcl_remote_ops.h"

// ---- remote calls this stream makes ----
qz_err_t *qzcl_nfs_getmarkerinfo(struct qzcl_conn **conn, qzp_marker_info *info, qz_uint32_t idx) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_send_marker_stats(struct qzcl_conn **conn, const qzcl_fh_t *fh,
                                     qz_marker_stats_t *stats) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_include(struct qzcl_conn **conn, const qzcl_fh_t *fh, const qzcl_fh_t *src, qz_uint64_t to_offset,
                           qz_uint32_t flags, qz_uint32_t *stream, qz_uint32_t n, qzp_extent *extents,
                           qz_uint32_t *checksum, qz_uint64_t *result1, qz_uint64_t *result2, qz_uint64_t *max_len,
                           qz_uint32_t *counter) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_getattr(struct qzcl_conn **conn, const qzcl_fh_t *fh, qzcl_stat_t *attr) QZ_OPTIONAL;
