// Client stubs of the one-way procedures.  They differ from the generated
// stubs only in their result routine, xdr_qz_oneway, by which the RPC client
// knows not to wait for a reply.
#include "proto/ksv_common.h"

namespace {
struct timeval TIMEOUT = {25, 0};

template <typename Args>
enum clnt_stat call_oneway(CLIENT *clnt, rpcproc_t proc, xdrproc_t xargs, Args *argp,
			   void *clnt_res)
{
	return clnt_call(clnt, proc, xargs, reinterpret_cast<caddr_t>(argp),
			 reinterpret_cast<xdrproc_t>(xdr_qz_oneway),
			 reinterpret_cast<caddr_t>(clnt_res), TIMEOUT);
}
} // namespace

extern "C" {

enum clnt_stat nfsproc3_qzp_log_3(QZP_LOG3args *argp, void *clnt_res, CLIENT *clnt)
{
	return call_oneway(clnt, NFSPROC3_QZP_LOG, reinterpret_cast<xdrproc_t>(xdr_QZP_LOG3args),
			   argp, clnt_res);
}

enum clnt_stat nfsproc3_qzp_client_info_3(QZP_CLIENT_INFO3args *argp, void *clnt_res,
					  CLIENT *clnt)
{
	return call_oneway(clnt, NFSPROC3_QZP_CLIENT_INFO,
			   reinterpret_cast<xdrproc_t>(xdr_QZP_CLIENT_INFO3args), argp, clnt_res);
}

enum clnt_stat nfsproc3_qzp_send_fisl_log_3(QZP_SEND_FISL_LOG3args *argp, void *clnt_res,
					    CLIENT *clnt)
{
	return call_oneway(clnt, NFSPROC3_QZP_SEND_FISL_LOG,
			   reinterpret_cast<xdrproc_t>(xdr_QZP_SEND_FISL_LOG3args), argp, clnt_res);
}

} // extern "C"
