/*
 * Speaks ONC RPC over one TCP socket: send() encodes a call with the stored credentials into one
 * record, and recv() finds the reply by transaction id and decodes it into the caller's result. A
 * connection must be made before send(), and changes to program or credentials affect later calls.
 * Replies to other calls wait in early_, so several calls can be sent and collected in any order.
 * The last two functions manage the library's own client instead.
 */
#include "qzsim_client.h"

#include "qzsim_io.h"

#include "rpc/clnt_async.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qzsim {

namespace {
// 16 MiB, passed to read_record as the limit for one reply.
constexpr std::size_t MAX_REPLY_RECORD = 16u << 20;
}  // namespace

rpc_client::~rpc_client() { close(); }

bool rpc_client::connect(std::uint16_t port, bool ipv6, int timeout_ms)
{
    (void)timeout_ms;  // loopback connects finish or fail at once
    return connect_to(ipv6 ? "::1" : "127.0.0.1", port);
}

bool rpc_client::connect_to(const std::string &addr, std::uint16_t port)
{
    close();
    // Credentials survive close(), so a reconnect keeps those the caller set; the default fills in
    // only when there are none.
    if (cred_.empty())
        set_cred(0, 0, "qzsim-test");
    bool v6 = addr.find(':') != std::string::npos;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Stays -1 when inet_pton rejects the text, so a malformed address takes the same failure path
    // as a refused connection.
    int rc = -1;
    if (v6) {
        struct sockaddr_in6 a {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        if (inet_pton(AF_INET6, addr.c_str(), &a.sin6_addr) == 1)
            rc = ::connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    } else {
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (inet_pton(AF_INET, addr.c_str(), &a.sin_addr) == 1)
            rc = ::connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd);
        return false;
    }
    // Sends small calls at once instead of letting TCP hold them back to merge with later data.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
    // Replies kept from the previous connection must not be matched to calls on this one.
    early_.clear();
    return true;
}

void rpc_client::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void rpc_client::set_cred(std::uint32_t uid, std::uint32_t gid, const std::string &machine)
{
    struct authunix_parms aup {};
    aup.aup_time = 0;
    aup.aup_machname = const_cast<char *>(machine.c_str());
    aup.aup_uid = uid;
    aup.aup_gid = gid;
    aup.aup_len = 0;
    aup.aup_gids = nullptr;
    // Encoded once at the largest size allowed, then cut to the bytes used; send() copies the
    // result into each call header. A failed encode leaves cred_ empty, which connect_to() takes
    // as not set.
    cred_.assign(MAX_AUTH_BYTES, 0);
    XDR x;
    xdrmem_create(&x, cred_.data(), MAX_AUTH_BYTES, XDR_ENCODE);
    if (xdr_authunix_parms(&x, &aup))
        cred_.resize(xdr_getpos(&x));
    else
        cred_.clear();
    xdr_destroy(&x);
}

std::uint32_t rpc_client::send(std::uint32_t proc, xdrproc_t xargs, const void *args)
{
    if (fd_ < 0)
        return 0;
    std::uint32_t xid = next_xid_++;
    struct rpc_msg m {};
    m.rm_xid = xid;
    m.rm_direction = CALL;
    m.rm_call.cb_rpcvers = 2;
    m.rm_call.cb_prog = prog_;
    m.rm_call.cb_vers = vers_;
    m.rm_call.cb_proc = proc;
    m.rm_call.cb_cred.oa_flavor = AUTH_UNIX;
    m.rm_call.cb_cred.oa_base = cred_.data();
    m.rm_call.cb_cred.oa_length = static_cast<u_int>(cred_.size());
    m.rm_call.cb_verf = _null_auth;
    // Both parts are measured first, so one buffer holds the 4-byte record mark, the call header
    // and the arguments.
    u_long hs = xdr_sizeof(xp(xdr_callmsg), &m);
    u_long as = xdr_sizeof(xargs, const_cast<void *>(args));
    std::vector<char> buf(4 + hs + as);
    XDR x;
    xdrmem_create(&x, buf.data() + 4, static_cast<u_int>(hs + as), XDR_ENCODE);
    bool ok = xdr_callmsg(&x, &m) && xargs(&x, const_cast<void *>(args));
    u_int used = xdr_getpos(&x);
    xdr_destroy(&x);
    if (!ok)
        return 0;
    // The top bit marks the last fragment and the rest is the length without the mark itself: 100
    // bytes used gives 0x80000064, sent in network order.
    std::uint32_t mark = htonl(LAST_FRAG | used);
    std::memcpy(buf.data(), &mark, 4);
    return send_raw(buf.data(), used + 4) ? xid : 0;
}

bool rpc_client::send_raw(const void *p, std::size_t n) { return fd_ >= 0 && write_full(fd_, p, n); }

bool rpc_client::recv_record(std::vector<char> *rec) { return read_record(fd_, -1, timeout_ms_, MAX_REPLY_RECORD, rec); }

rpc_result rpc_client::recv(std::uint32_t xid, xdrproc_t xres, void *res)
{
    rpc_result r;
    std::vector<char> rec;
    // A reply kept earlier is already off the socket, so waiting for it there would not find it.
    auto early = early_.find(xid);
    if (early != early_.end()) {
        rec = std::move(early->second);
        early_.erase(early);
    } else {
        for (;;) {
            if (!recv_record(&rec)) {
                r.stat = RPC_CANTRECV;
                r.closed = true;
                return r;
            }
            // A record too short to hold an xid counts as xid 0, the value send() returns for
            // failure.
            std::uint32_t got = 0;
            if (rec.size() >= 4) {
                std::memcpy(&got, rec.data(), 4);
                got = ntohl(got);
            }
            if (got == xid)
                break;
            early_[got] = std::move(rec);
        }
    }
    struct rpc_msg m {};
    // The null verifier base makes the decoder allocate the body, which is freed below. Results go
    // straight into res through xres, so both must be set before decoding.
    m.acpted_rply.ar_verf = _null_auth;
    m.acpted_rply.ar_results.where = static_cast<caddr_t>(res);
    m.acpted_rply.ar_results.proc = xres;
    XDR x;
    xdrmem_create(&x, rec.data(), static_cast<u_int>(rec.size()), XDR_DECODE);
    bool ok = xdr_replymsg(&x, &m);
    xdr_destroy(&x);
    // Done before ok is tested, so a verifier decoded ahead of faulty results is released too.
    if (m.rm_reply.rp_stat == MSG_ACCEPTED) {
        r.accept_stat = m.acpted_rply.ar_stat;
        // The verifier body, if any, was allocated by the decode.
        if (m.acpted_rply.ar_verf.oa_base != nullptr && m.acpted_rply.ar_verf.oa_length > 0)
            mem_free(m.acpted_rply.ar_verf.oa_base, m.acpted_rply.ar_verf.oa_length);
    }
    if (!ok) {
        r.stat = RPC_CANTDECODERES;
        return r;
    }
    // A denied reply carries no accept status, so accept_stat stays -1.
    if (m.rm_reply.rp_stat == MSG_DENIED) {
        r.stat = m.rjcted_rply.rj_stat == RPC_MISMATCH ? RPC_VERSMISMATCH : RPC_AUTHERROR;
        return r;
    }
    switch (r.accept_stat) {
    case SUCCESS: r.stat = RPC_SUCCESS; break;
    case PROG_UNAVAIL: r.stat = RPC_PROGUNAVAIL; break;
    case PROG_MISMATCH: r.stat = RPC_PROGVERSMISMATCH; break;
    case PROC_UNAVAIL: r.stat = RPC_PROCUNAVAIL; break;
    case GARBAGE_ARGS: r.stat = RPC_CANTDECODEARGS; break;
    default: r.stat = RPC_SYSTEMERROR; break;
    }
    return r;
}

rpc_result rpc_client::call(std::uint32_t proc, xdrproc_t xargs, const void *args, xdrproc_t xres,
                            void *res)
{
    std::uint32_t xid = send(proc, xargs, args);
    // Covers a missing connection, a failed encode and a failed write alike, since send() returns
    // 0 for each.
    if (xid == 0) {
        rpc_result r;
        r.stat = RPC_CANTSEND;
        r.closed = true;
        return r;
    }
    return recv(xid, xres, res);
}

CLIENT *library_client(const std::string &addr, std::uint16_t port, std::uint32_t prog, std::uint32_t vers,
                       std::uint32_t timeout_s)
{
    qz_sockaddr_t a{};
    if (addr.find(':') != std::string::npos) {
        a.sin6.sin6_family = AF_INET6;
        a.sin6.sin6_port = htons(port);
        if (inet_pton(AF_INET6, addr.c_str(), &a.sin6.sin6_addr) != 1)
            return nullptr;
    } else {
        a.sin.sin_family = AF_INET;
        a.sin.sin_port = htons(port);
        if (inet_pton(AF_INET, addr.c_str(), &a.sin.sin_addr) != 1)
            return nullptr;
    }
    clnt_async_createerr_t ce{};
    CLIENT *c = clnt_async_create(&a, prog, vers, timeout_s, 16, &ce, 0, 0, nullptr, nullptr, nullptr, 0, nullptr,
                                  nullptr);
    if (c != nullptr)
        c->cl_auth = authunix_create(const_cast<char *>("qzsim-test"), 0, 0, 0, nullptr);
    return c;
}

void destroy_library_client(CLIENT *c)
{
    if (c == nullptr)
        return;
    // Read before clnt_destroy(), after which c is no longer valid; the credential handle is
    // separate and needs its own destroy.
    AUTH *a = c->cl_auth;
    clnt_destroy(c);
    if (a)
        auth_destroy(a);
}

}  // namespace qzsim
