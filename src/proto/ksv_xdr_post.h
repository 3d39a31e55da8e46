// Hand-written declarations that follow the generated records: the one-way
// client stubs and the helpers that read fields whose meaning needs care.  Appended to ksv_common.h by the
// build; include "proto/ksv_common.h", not this file.
#ifndef QZ_PROTO_KSV_XDR_POST_H
#define QZ_PROTO_KSV_XDR_POST_H

#ifdef __cplusplus
extern "C" {
#endif

// One-way procedures (52, 53, 170): sent without waiting for a reply, with
// xdr_qz_oneway as result routine; the result pointer is not used.
enum clnt_stat nfsproc3_qzp_log_3(QZP_LOG3args *argp, void *clnt_res, CLIENT *clnt);
enum clnt_stat nfsproc3_qzp_client_info_3(QZP_CLIENT_INFO3args *argp, void *clnt_res,
					  CLIENT *clnt);
enum clnt_stat nfsproc3_qzp_send_fisl_log_3(QZP_SEND_FISL_LOG3args *argp, void *clnt_res,
					    CLIENT *clnt);

#ifdef __cplusplus
}
#endif

// The handle of an enhanced create reply, or null when the reply carries
// none: it exists only when create_status is 0 and the handle follows.
const nfs_fh3 *qzp_enhanced_create_fh(const QZP_ENHANCED_CREATE3res *res);

// The include reply's size limit in bytes (max_len is in MiB; widened to 64
// bits before it is scaled).
qz_uint64_t qzp_syn_wr_max_len_bytes(const QZP_SYN_WR3res *res);

#endif
