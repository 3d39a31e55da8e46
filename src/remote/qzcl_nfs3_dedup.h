// The remote procedures that serve the deduplicating writer, the synthetic
// write (include) and the file checksum: marker information and
// statistics, the appliance's checksum of a stored file, the include, and
// the close of a stream the client holds no context for.
#pragma once

#include "dedup/marker/qz_marker.h"
#include "remote/qzcl_nfs3.h"

// The appliance's marker configuration for the stream of the given index,
// copied whole.
qz_err_t *qzcl_nfs_getmarkerinfo(struct qzcl_conn **conn, qzp_marker_info *out, qz_uint32_t idx);
// A closed stream's marker statistics, in the layout of the appliance's
// version; the caller's record is left as it is.
qz_err_t *qzcl_nfs_send_marker_stats(struct qzcl_conn **conn, const qzcl_fh_t *fh, const qz_marker_stats_t *stats);
// The checksum of a stored file: its size (all 64 bits), checksum and
// checksum type (1 XOR32, 2 CRC-32C).
qz_err_t *qzcl_nfs_ksvchecksum(struct qzcl_conn **conn, const qzcl_fh_t *fh, qz_uint32_t kind, qz_uint64_t *size,
                               qz_uint32_t *checksum, qz_uint32_t *type);
// The synthetic write: extents of from_fh written into fh at to_offset.
// Every output may be null; *counter, when given, is sent and raised.
qz_err_t *qzcl_nfs_include(struct qzcl_conn **conn, const qzcl_fh_t *fh, const qzcl_fh_t *from_fh,
                           qz_uint64_t to_offset, qz_uint32_t flags, qz_uint32_t *stream, qz_uint32_t n_ext,
                           const qzp_extent *ext, qz_uint32_t *checksum, qz_uint64_t *result1,
                           qz_uint64_t *result2, qz_uint64_t *max_len, qz_uint32_t *counter);
// Closes a stream for which no deduplicating-write context exists.
qz_err_t *qzcl_nfs_special_close(struct qzcl_conn **conn, const nfs_fh3 *fh);
