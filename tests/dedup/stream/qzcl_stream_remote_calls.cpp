// The remote operations the stream calls, as its unit tests meet them: the
// fake appliance of tests/support/qzcl_stream_remote_fake.h. Linked only
// into this folder's tests (weak: a real provider wins).
#include "dedup/stream/qzcl_qzcp_remote.h"
#include "support/qzcl_stream_remote_fake.h"

// Each remote call the stream makes is defined here as a weak symbol that hands its arguments on
// unchanged to the matching qzs_ function and returns that function's error pointer. The redirect
// hook is the exception and answers by itself. The definitions keep no state of their own, so what
// a test sets up or inspects lives behind the qzs_ functions. A strong definition of the same name
// replaces the weak one at link time without a duplicate-symbol error.
#define QZS_WEAK __attribute__((weak))

QZS_WEAK qz_err_t *qzcl_do_nfs_proc(struct qzcl_conn **conn, qzcl_nfs_stub_t stub, void *args,
                                    enum clnt_stat *rpc_stat, void *res, int use_root, const char *log_name,
                                    qz_uint32_t proc)
{
    return qzs_do_nfs_proc(conn, stub, args, rpc_stat, res, use_root, log_name, proc);
}
// Ignores its arguments and reports no error, so the connection pointer stays as it was and the
// fake appliance never hears of a redirect.
QZS_WEAK qz_err_t *qzcl_nfs_redirect_from_dispatch(struct qzcl_conn **, const char *, qz_uint32_t) { return nullptr; }
QZS_WEAK qz_err_t *qzcl_nfs_getmarkerinfo(struct qzcl_conn **conn, qzp_marker_info *info, qz_uint32_t idx)
{
    return qzs_nfs_getmarkerinfo(conn, info, idx);
}
QZS_WEAK qz_err_t *qzcl_nfs_send_marker_stats(struct qzcl_conn **conn, const qzcl_fh_t *fh,
                                              const qz_marker_stats_t *stats)
{
    return qzs_nfs_send_marker_stats(conn, fh, stats);
}
QZS_WEAK qz_err_t *qzcl_nfs_include(struct qzcl_conn **conn, const qzcl_fh_t *fh, const qzcl_fh_t *src,
                                    qz_uint64_t to_offset, qz_uint32_t flags, qz_uint32_t *stream, qz_uint32_t n,
                                    const qzp_extent *extents, qz_uint32_t *checksum, qz_uint64_t *result1,
                                    qz_uint64_t *result2, qz_uint64_t *max_len, qz_uint32_t *counter)
{
    return qzs_nfs_include(conn, fh, src, to_offset, flags, stream, n, extents, checksum, result1, result2, max_len,
                           counter);
}
QZS_WEAK qz_err_t *qzcl_nfs_getattr(struct qzcl_conn **conn, const qzcl_fh_t *fh, qzcl_stat_t *attr)
{
    return qzs_nfs_getattr(conn, fh, attr);
}
QZS_WEAK qz_err_t *qzcl_nfs_bounce_connection(struct qzcl_conn *conn) { return qzs_nfs_bounce_connection(conn); }
