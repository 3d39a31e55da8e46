// Asynchronous ONC RPC client: many calls in flight on one connection,
// replies matched by transaction id, completions run by whichever thread
// processes replies (the library starts no thread of its own).
#pragma once

#include <rpc/rpc.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "runtime/qz_error.h"
#include "runtime/qz_sockaddr.h"
#include "runtime/qz_time.h"

typedef struct ssl_st SSL;

// Completion of one asynchronous call; runs exactly once per call.  `err` is
// the client's sticky connection error at that moment.
typedef void (*clnt_async_cb_t)(CLIENT *cl, uint32_t proc, void *args,
                                void *res, void *cb_arg, struct rpc_err err);

// Process-wide counters, in this fixed order.
struct clnt_async_stats_t {
    uint64_t nxdr_data_avail;
    uint64_t npoll;
    uint64_t npoll_timeouts;
    uint64_t npoll_data;
    uint64_t npoll_errs;
    uint64_t nsends;
    uint64_t nsync_sends;
    uint64_t nupcalls;
    uint64_t no_jobs;
    uint64_t errs;
    uint64_t cant_recv_errs;
    uint64_t cant_send_errs;
    uint64_t cant_decode_errs;
    uint64_t autherrs;
    uint64_t cant_encode_errs;
    uint64_t nwrite_zeros;
};
static_assert(sizeof(clnt_async_stats_t) == 16 * 8, "16 u64 counters");

enum { CLNT_ASYNC_POLL_MAX_SOCKETS = 24 };

// Creation error, filled when creation fails ({status; error record}).
struct clnt_async_createerr_t {
    enum clnt_stat cf_stat;
    struct rpc_err cf_error;
};

// XDR routines of any signature as the runtime's routine type.
template <typename F>
inline xdrproc_t cat_xdrproc(F *f)
{
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(f));
}

// A reply header's status word as the integer the peer sent: loading an
// enum field that holds a value outside its enumerators is undefined.
template <typename E>
inline int32_t cat_enum_int(const E &e)
{
    static_assert(sizeof(E) == sizeof(int32_t));
    int32_t v;
    std::memcpy(&v, &e, sizeof(v));
    return v;
}

// Result routine of one-way procedures (defined with the protocol's XDR
// routines).  The client recognises a one-way call by it and never waits for
// a reply to it.
extern "C" bool_t xdr_qz_oneway(XDR *xdrs, void *res);

// `addr` is an IPv4 or IPv6 address; port 0 means: ask the server's port
// mapper.  timeout_s 0 gives 30 s, max_jobs 0
// gives 200; sendsz/recvsz 0 let the client choose.  bind_type, bind_param and
// the reserved arguments carry nothing.
CLIENT *clnt_async_create(const qz_sockaddr_t *addr, uint32_t prog,
                          uint32_t vers, uint32_t timeout_s, uint32_t max_jobs,
                          clnt_async_createerr_t *createerr, uint32_t sendsz,
                          uint32_t recvsz, void *reserved1, void *reserved2,
                          void *reserved3, int bind_type,
                          const char *bind_param, void *reserved4);

void clnt_async_send(CLIENT *cl, uint32_t proc, xdrproc_t xdr_args, void *args,
                     xdrproc_t xdr_res, void *res, clnt_async_cb_t cb,
                     void *cb_arg);

enum clnt_stat clnt_async_call(CLIENT *cl, rpcproc_t proc, xdrproc_t xdr_args,
                               void *args, xdrproc_t xdr_res, void *res,
                               struct timeval timeout);
void clnt_async_geterr(CLIENT *cl, struct rpc_err *out);
bool_t clnt_async_freeres(CLIENT *cl, xdrproc_t xdr_res, void *res);
bool_t clnt_async_control(CLIENT *cl, u_int request, void *info);
void clnt_async_destroy(CLIENT *cl);

// Replaces the credential of later calls (under the send lock: no call is
// being encoded meanwhile) and returns the one before.  Each call keeps the
// credential it was sent with until it completes.
AUTH *clnt_async_set_auth(CLIENT *cl, AUTH *auth);
// Destroys a credential that is no longer the client's once no call sent
// with it is in flight (at once when none is).
void clnt_async_retire_auth(CLIENT *cl, AUTH *auth);

// True when the stream is cut for good: a record was cut short or left
// halfway, or the peer has gone.  Every later call fails, also after a
// reset: such a client must be recreated.
bool clnt_async_stream_cut(CLIENT *cl);

// Clears the sticky error and fails the calls queued unsent while it stood.
void clnt_async_reset_error(CLIENT *cl);

// Mode 1: wait for and process one reply.  Other modes: process what has
// arrived, waiting up to timeout_ms when nothing is ready yet.
qz_err_t *clnt_async_poll(CLIENT *cl, int mode, int timeout_ms);
qz_err_t *clnt_async_poll_msgs(CLIENT **clients, int count, int wait,
                               int timeout_ms);
qz_err_t *clnt_async_process_msgs(CLIENT *cl);

// 1 and a copy of the counters when one of them is not 0, else 0.
int clnt_async_get_stats(clnt_async_stats_t *out);

// Switches a connected client to TLS over `ssl` (handshake included).  The
// client takes `ssl` on every path, refusals included (it is freed then).
// The client must be quiet: with calls in flight the switch is refused
// (5341) and the stream is left as it was; input that arrived in plain text
// before the switch refuses it too (5341), and the stream is then cut
// (clnt_async_stream_cut).
qz_err_t *qz_async_clnttcp_enable_ssl(CLIENT *cl, SSL *ssl);

// The API time-out and the calling thread's API start time come from the
// runtime's registered time-out source (runtime/qz_init.h).
