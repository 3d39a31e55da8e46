// Port lookup for the asynchronous RPC client.
#include "rpc/qz_rpcb_clnt.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/pmap_clnt.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/plat.h"
#include "rpc/clnt_async.h"
#include "rpc/clnt_async_qfc.h"
#include "rpc/clnt_rec.h"

namespace {

// Finds the port of an RPC program on a remote host and stores it in the caller's address.
// qz_rpcb_getport is the entry: it sends IPv4 to the library's pmap_getport and IPv6 to
// qz_rpcb_getaddr6, which connects over TCP, has simple_rpcb_call exchange one record-marked call
// and reply, and turns the returned text address into a port. Blocking steps of the IPv6 route are
// bounded by absolute deadlines. The transaction counter and lookup port are process-wide atomics,
// shared by all threads.
constexpr uint32_t kRpcbProg = 100000, kRpcbVers = 3, kRpcbGetaddr = 3;
constexpr size_t kMsgMax = 9000;
constexpr uint64_t kCallSeconds = 60;
constexpr int kSliceMs = 400;

std::atomic<uint32_t> g_rpcb_xid{0};
std::atomic<uint16_t> g_rpcb_port{111};

constexpr uint64_t kNsPerSec = 1000000000ull;

// Every wait of one lookup ends at the lookup's deadline.
plat_wait_policy_t until(uint64_t deadline)
{
    return plat_wait_policy_t{kCallSeconds * kNsPerSec, deadline, nullptr, nullptr};
}

}  // namespace

// The order of the fields is their order on the wire. XDR filters work in both directions, so the
// same function encodes or decodes depending on the stream's x_op.
bool_t xdr_rpcb(XDR *xdrs, qz_rpcb_args_t *o)
{
    return xdr_uint32_t(xdrs, &o->r_prog) && xdr_uint32_t(xdrs, &o->r_vers) &&
           xdr_string(xdrs, &o->r_netid, ~0u) && xdr_string(xdrs, &o->r_addr, ~0u) &&
           xdr_string(xdrs, &o->r_owner, ~0u);
}

// With lookups running in parallel this may be another thread's id, since the counter is shared.
uint32_t qz_rpcb_last_xid(void) { return g_rpcb_xid.load(); }

// Passing 0 restores the standard port 111.
void qz_rpcb_set_lookup_port(uint16_t port) { g_rpcb_port.store(port ? port : 111); }

// A short transfer counts as failure, so callers never have to handle a partly sent message.
int qz_rpcb_send_bytes(int sock, const void *buf, size_t len, uint64_t deadline)
{
    plat_wait_policy_t pol = until(deadline);
    return plat_send_policy(sock, buf, len, &pol, nullptr) == static_cast<ssize_t>(len) ? 0 : -1;
}

int qz_rpcb_recv_bytes(int sock, void *buf, size_t len, uint64_t deadline)
{
    plat_wait_policy_t pol = until(deadline);
    return plat_recv_all(sock, buf, len, &pol, nullptr) == static_cast<ssize_t>(len) ? 0 : -1;
}

// The record reader pulls its bytes through a callback, with socket and deadline passed along in
// ctx. Every piece uses the same absolute deadline, so a peer that trickles data cannot stretch
// the wait.
long qz_rpcb_recv_record(int sock, std::vector<uint8_t> &buf, size_t max, uint64_t deadline)
{
    struct source_t {
        int sock;
        uint64_t deadline;
    } ctx = {sock, deadline};
    const clnt_rec_source_t src = {
        [](void *c, void *dst, size_t n) {
            auto *s = static_cast<source_t *>(c);
            return qz_rpcb_recv_bytes(s->sock, dst, n, s->deadline) == 0;
        },
        &ctx};
    size_t len = 0;
    return clnt_rec_read(src, buf, max, &len) == CLNT_REC_OK ? static_cast<long>(len) : -1;
}

int simple_rpcb_call(int sock, uint32_t proc, qz_rpcb_args_t *args, xdrproc_t xdr_res, void *res)
{
    // fetch_add returns the old value, so adding 1 gives the id now stored in the counter; the
    // first call uses 1.
    uint32_t xid = g_rpcb_xid.fetch_add(1) + 1;
    std::unique_ptr<char[]> buf(new char[kMsgMax + 4]);
    XDR xdrs;
    // Encoding starts four bytes in, leaving room for the record mark, which can only be written
    // once the length is known. Mark and message then go out in one send.
    xdrmem_create(&xdrs, buf.get() + 4, kMsgMax, XDR_ENCODE);
    struct rpc_msg call;
    std::memset(&call, 0, sizeof(call));
    AUTH *auth = authnone_create();
    call.rm_xid = xid;
    call.rm_direction = CALL;
    call.rm_call.cb_rpcvers = RPC_MSG_VERSION;
    call.rm_call.cb_prog = kRpcbProg;
    call.rm_call.cb_vers = kRpcbVers;
    call.rm_call.cb_proc = proc;
    call.rm_call.cb_cred = auth->ah_cred;
    call.rm_call.cb_verf = auth->ah_verf;
    bool ok = xdr_callmsg(&xdrs, &call) && xdr_rpcb(&xdrs, args);
    // The position has to be read before the stream is destroyed.
    uint32_t len = xdr_getpos(&xdrs);
    XDR_DESTROY(&xdrs);
    if (!ok) return 0;
    clnt_rec_put_mark(reinterpret_cast<uint8_t *>(buf.get()), len);
    // One deadline covers both the send and the reply, counted from here and not from the connect
    // made earlier.
    uint64_t deadline = qz_time_now_ns() + kCallSeconds * kNsPerSec;
    if (qz_rpcb_send_bytes(sock, buf.get(), len + 4, deadline) != 0) return 0;
    std::vector<uint8_t> in;
    long got = qz_rpcb_recv_record(sock, in, kMsgMax, deadline);
    if (got < 0) return 0;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(in.data()), static_cast<u_int>(got), XDR_DECODE);
    struct rpc_msg reply;
    std::memset(&reply, 0, sizeof(reply));
    // An empty verifier with a null oa_base makes the decoder allocate the buffer itself; it is
    // released further down.
    reply.acpted_rply.ar_verf = _null_auth;
    reply.acpted_rply.ar_results.where = nullptr;
    // With xdr_void as the result filter, xdr_replymsg stops right before the results, and xdr_res
    // then decodes them from the same stream position.
    reply.acpted_rply.ar_results.proc = cat_xdrproc(xdr_void);
    int result = 0;
    // The id must match this call, and both status levels must be good, before any result bytes
    // are decoded.
    if (xdr_replymsg(&xdrs, &reply) && reply.rm_xid == xid &&
        cat_enum_int(reply.rm_reply.rp_stat) == MSG_ACCEPTED && cat_enum_int(reply.acpted_rply.ar_stat) == SUCCESS)
        result = xdr_res(&xdrs, res) ? 1 : 0;
    // The verifier shares a union with the rejection data, so oa_base may be examined only for an
    // accepted reply. This runs even when decoding the results failed.
    if (cat_enum_int(reply.rm_reply.rp_stat) == MSG_ACCEPTED && reply.acpted_rply.ar_verf.oa_base) {
        XDR fx;
        fx.x_op = XDR_FREE;
        xdr_opaque_auth(&fx, &reply.acpted_rply.ar_verf);
    }
    XDR_DESTROY(&xdrs);
    return result;
}

// The port is the last two dotted parts: "::1.8.1" gives 8 * 256 + 1 = 2049. The search runs from
// the end, so the host part is not examined.
uint32_t qz_rpcb_uaddr2port(const char *uaddr)
{
    if (!uaddr) return 0;
    const char *last = strrchr(uaddr, '.');
    // A dot in first position leaves nothing before it to scan, and last - 1 would point ahead of
    // the string.
    if (!last || last == uaddr) return 0;
    const char *prev = last - 1;
    while (prev > uaddr && *prev != '.') prev--;
    if (*prev != '.') return 0;
    // Each part: 1-3 decimal digits, 0-255, nothing else.
    auto part = [](const char *s, const char *end, uint32_t *out) {
        // Limiting the length to three digits also keeps v from overflowing; an empty part, as in
        // "..5", is refused.
        if (s == end || end - s > 3) return false;
        uint32_t v = 0;
        for (const char *c = s; c < end; c++) {
            if (*c < '0' || *c > '9') return false;
            v = v * 10 + uint32_t(*c - '0');
        }
        if (v > 255) return false;
        *out = v;
        return true;
    };
    uint32_t p1, p2;
    if (!part(prev + 1, last, &p1) || !part(last + 1, last + strlen(last), &p2)) return 0;
    return p1 * 256 + p2;
}

// Returns 0 for every failure. The address is copied at the full size of sockaddr_in6, so the
// caller must supply that much; its own port field is left alone.
uint32_t qz_rpcb_getaddr6(const struct sockaddr *addr, uint32_t prog, uint32_t vers, int protocol)
{
    struct sockaddr_in6 a{};
    std::memcpy(&a, addr, sizeof(a));
    a.sin6_port = htons(g_rpcb_port.load());
    int sock = socket(a.sin6_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return 0;
    uint32_t port = 0;
    uint64_t deadline = qz_time_now_ns() + kCallSeconds * kNsPerSec;
    if (plat_connect_bounded(sock, reinterpret_cast<sockaddr *>(&a), sizeof(a), deadline) == 0) {
        char netid_tcp[] = "tcp6", netid_udp[] = "udp6", empty[] = "", owner[] = "qz_rpcb_clnt";
        // Any protocol other than TCP is looked up as udp6. The lookup itself runs over TCP either
        // way.
        qz_rpcb_args_t args = {prog, vers, protocol == IPPROTO_TCP ? netid_tcp : netid_udp, empty,
                               owner};
        char *text = nullptr;
        if (simple_rpcb_call(sock, kRpcbGetaddr, &args, cat_xdrproc(xdr_wrapstring),
                             &text) &&
            text && *text)
            port = qz_rpcb_uaddr2port(text);
        // The decoder allocates the string, which may exist even when the call failed, so it is
        // freed outside the success branch.
        if (text) xdr_free(cat_xdrproc(xdr_wrapstring), reinterpret_cast<char *>(&text));
    }
    close(sock);
    return port;
}

int qz_rpcb_getport(struct sockaddr *addr, uint32_t prog, uint32_t vers, int protocol)
{
    uint16_t *portp = addr->sa_family == AF_INET
                          ? &reinterpret_cast<sockaddr_in *>(addr)->sin_port
                          : &reinterpret_cast<sockaddr_in6 *>(addr)->sin6_port;
    if (*portp != 0) return 0;
    // A QFC pseudo address has no port mapper behind it: UDP to
    // 127.128.x.y:111 would reach this host's own rpcbind.
    if (clnt_async_is_qfc_addr(addr)) return -1;
    uint32_t port;
    if (addr->sa_family == AF_INET6) {
        port = qz_rpcb_getaddr6(addr, prog, vers, protocol);
    } else {
        // pmap_getport writes the port of the address it is given, so it gets a copy and the
        // caller's address stays unchanged on failure.
        struct sockaddr_in a;
        std::memcpy(&a, addr, sizeof(a));
        port = pmap_getport(&a, prog, vers, static_cast<u_int>(protocol)) & 0xFFFF;
    }
    // Zero is the failure value of both routes, never a usable port.
    if (port == 0) return -1;
    *portp = htons(static_cast<uint16_t>(port));
    return static_cast<int>(port);
}
