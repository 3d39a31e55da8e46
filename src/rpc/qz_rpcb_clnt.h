// Port lookup: port mapper version 2 for IPv4, rpcbind version 3 GETADDR
// (built, sent and decoded here) for IPv6.
#pragma once

#include <rpc/rpc.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Keeps a non-zero port (returns 0); otherwise stores the port found into the
// address (network order) and returns it, or returns -1 leaving it unchanged.
int qz_rpcb_getport(struct sockaddr *addr, uint32_t prog, uint32_t vers, int protocol);
uint32_t qz_rpcb_getaddr6(const struct sockaddr *addr, uint32_t prog, uint32_t vers, int protocol);

struct qz_rpcb_args_t {
    uint32_t r_prog;
    uint32_t r_vers;
    char *r_netid;
    char *r_addr;
    char *r_owner;
};
bool_t xdr_rpcb(XDR *xdrs, qz_rpcb_args_t *objp);

// Non-zero when the exchange was carried out and the reply accepted.
int simple_rpcb_call(int sock, uint32_t proc, qz_rpcb_args_t *args, xdrproc_t xdr_res, void *res);
// p1 * 256 + p2 from an RFC 1833 universal address; 0 when it has no valid
// port part (each part must be a decimal number 0-255).
uint32_t qz_rpcb_uaddr2port(const char *uaddr);
// Deadlines are times of the runtime clock (qz_time_now_ns).
int qz_rpcb_send_bytes(int sock, const void *buf, size_t len, uint64_t deadline);
int qz_rpcb_recv_bytes(int sock, void *buf, size_t len, uint64_t deadline);
// One record of at most `max` bytes into `buf`: its length, or -1.
long qz_rpcb_recv_record(int sock, std::vector<uint8_t> &buf, size_t max, uint64_t deadline);
// Transaction id of the last lookup (tests).
uint32_t qz_rpcb_last_xid(void);
// Port of the IPv6 lookup (111); tests point it at a scripted peer.
void qz_rpcb_set_lookup_port(uint16_t port);
