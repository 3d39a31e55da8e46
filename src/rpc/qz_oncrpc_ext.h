// What the library expects of its ONC RPC runtime beyond libtirpc:
// extended record streams that keep room around their buffers for the
// Fibre-Channel carriage, the registration of that transport's callbacks,
// the runtime's start and end, and its panic report.
//
// Its callers come with the layers that need them: the RPC client creates
// extended streams only for a Fibre-Channel circuit, whose transport reads
// the staging areas and registers its callbacks; the client core starts and
// ends the runtime and hands its panic report to the runtime's panic
// (qz_panic_set_report_fn).  Until those land nothing else calls it.
#ifndef QZ_RPC_QZ_ONCRPC_EXT_H
#define QZ_RPC_QZ_ONCRPC_EXT_H

#include <rpc/rpc.h>

#include "runtime/qz_types.h"

extern "C" {

typedef int (*xdrrec_io_fn)(void *handle, void *buf, int len);

// A record stream like xdrrec_create's whose callbacks see their buffer
// inside a staging area with pre bytes of room before it and post bytes
// after it (the send side when writeit is given, the receive side when
// readit is given).  FALSE when memory is short.  XDR_DESTROY releases it,
// also through a copy of the XDR (a copy is the same stream).
bool_t xdrrec_ext_create(XDR *xdrs, u_int sendsz, u_int send_pre, u_int send_post,
			 u_int recvsz, u_int recv_pre, u_int recv_post, void *handle,
			 xdrrec_io_fn readit, xdrrec_io_fn writeit);

// The staging areas of an extended stream (whole area, room included);
// null and 0 for a side without one or a stream that is not extended.
void xdrrec_ext_get_staging_areas(XDR *xdrs, char **send_area, u_int *send_size,
				  char **recv_area, u_int *recv_size);

// The eight callbacks of the Fibre-Channel transport, in registration order.
typedef struct ct_custom_xport {
	void (*get_sizes)(u_int *send_pre, u_int *send_post, u_int *recv_pre, u_int *recv_post);
	int (*is_tgt_v4addr)(const void *addr);
	int (*fd_in_range)(int fd);
	int (*vc_create)(void);
	int (*vc_connect)(int fd, const void *addr, int port);
	int (*vc_read)(int fd, void *buf, int len, int wait, void *staging, u_int staging_size);
	int (*vc_write)(int fd, const void *buf, int len, int wait, void *staging,
			u_int staging_size);
	int (*vc_close)(int fd);
} ct_custom_xport_t;

// Records the callbacks (nothing else in the library calls them through the
// runtime; the RPC client calls the transport directly).  Returns 0.
int Ct_custom_xport_init(const ct_custom_xport_t *callbacks);
// The callbacks registered last, or null.
const ct_custom_xport_t *Ct_custom_xport_get(void);

// Start and end of the runtime: nothing to prepare on this platform; 0.
int rpc_nt_init(void);
int rpc_nt_exit(void);

// Receives the panic text once before the process aborts: written to
// standard error (async-signal-safe).
void nt_panic_report(const char *text);

} // extern "C"

#endif
