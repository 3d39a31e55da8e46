// Creation of asynchronous RPC clients: port lookup, socket, bounded
// non-blocking connect, and the API-time rule for the RPC time-out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/plat.h"
#include "runtime/qz_init.h"
#include "rpc/clnt_async_priv.h"
#include "rpc/clnt_async_qfc.h"
#include "rpc/qz_rpcb_clnt.h"

// Takes every family other than AF_INET for IPv6, so callers must have checked the family first,
// as clnt_async_create does.
socklen_t cat_addr_len(const struct sockaddr *sa)
{
    return sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

namespace {

uint16_t addr_port(const struct sockaddr *sa)
{
    return ntohs(sa->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in *>(sa)->sin_port
                                          : reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_port);
}

// Decides whether a connect time-out earns a second attempt in clnt_async_tcp_connect.
bool is_v6_loopback(const struct sockaddr *sa)
{
    return sa->sa_family == AF_INET6 &&
           IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr);
}

// A failed close is logged and goes no further: callers have already saved the error they report.
void close_logged(int fd)
{
    if (close(fd) != 0)
        cat_log(3, "%s: Socket closed with error: ErrStr=%s Errno=%d", __func__, strerror(errno),
                errno);
}

// Returns an unconnected socket, or -1 with errno still that of socket(), which the caller reads
// at once. The bind arguments are logged and nothing else; no bind takes place.
int clnt_async_init_sock(const struct sockaddr *addr, int bind_type, const char *bind_param)
{
    cat_log(7, "%s: socket init and bind request for bindtype = %d bind_param = %s", __func__,
            bind_type, bind_param ? bind_param : "(null)");
    int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return -1;
    // Buffer sizes are set before connect because TCP agrees its window scaling in the handshake.
    // The results are ignored: a refused option leaves a usable socket.
    int one = 1, snd = 1048576, rcv = 2097152;
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof(snd));
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    return fd;
}

// Time a connect may take: the RPC time-out, and no more than the API call
// has left.
uint64_t connect_budget_ns(uint32_t timeout_s)
{
    uint64_t budget = uint64_t(timeout_s ? timeout_s : 30) * 1000000000ull;
    // An API time-out of 0 means no API limit. Otherwise the smaller limit wins: with timeout_s 0
    // (30 s), an API limit of 20 s and 5 s elapsed, the budget is 15 s. A negative elapsed time
    // counts as 0, and a used-up limit leaves 1 ns, so the deadline is practically now.
    if (uint32_t t = cat_api_timeout()) {
        int64_t el = _qzp_api_elapsed_time(_qzp_api_get_time());
        int64_t left = int64_t(t) - (el > 0 ? el : 0);
        uint64_t l = left > 0 ? uint64_t(left) * 1000000000ull : 1;
        budget = std::min(budget, l);
    }
    return budget;
}

}  // namespace

// Writes a printable peer name for log lines, cut to `size` by snprintf. Any family but AF_INET is
// printed as IPv6.
void qz_sockaddr_to_qzrnamestr(const struct sockaddr *addr, char *buf, size_t size)
{
    char num[INET6_ADDRSTRLEN] = "";
    if (addr->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr, num, sizeof(num));
        // QFC targets are looked up among IPv4 addresses only. One without a known name still gets
        // a description with its number.
        if (clnt_async_is_qfc_addr(addr)) {
            char name[512];
            if (clnt_async_qfc_target_name(addr, name, sizeof(name)) == 0) {
                snprintf(buf, size, "QFCserver=%s (%s)", name, num);
                cat_log(7, "%s: Returning %s for ip_addr %u", __func__, buf,
                        ntohl(reinterpret_cast<const sockaddr_in *>(addr)->sin_addr.s_addr));
            } else {
                snprintf(buf, size, "QFCserver=Unknown QFC Server (%s)", num);
            }
            return;
        }
        snprintf(buf, size, "ip=%s", num);
    } else {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr, num, sizeof(num));
        snprintf(buf, size, "ip6=%s", num);
    }
}

// Returns a connected stream, or -1 with the creation error filled.
int clnt_async_tcp_connect(struct sockaddr *addr, uint32_t prog, uint32_t vers,
                           uint32_t timeout_s, clnt_async_createerr_t *ce, int bind_type,
                           const char *bind_param)
{
    // Runs first because the log lines and the connect below take the port from `addr`, which the
    // caller passes as a writable copy for this purpose.
    if (qz_rpcb_getport(addr, prog, vers, IPPROTO_TCP) < 0) {
        ce->cf_stat = RPC_SYSTEMERROR;
        ce->cf_error.re_errno = 2;
        return -1;
    }
    // Holds the longest description: a name of 511 characters, an IPv4 address of 15 and the fixed
    // text around them come to 539.
    char desc[600];
    qz_sockaddr_to_qzrnamestr(addr, desc, sizeof(desc));
    if (clnt_async_is_qfc_addr(addr)) {
        // The Fibre-Channel transport fills these hooks; without it no QFC
        // target is registered.
        int fd = clnt_async_qfc_connect(addr);
        if (fd < 0) {
            // Saved before the log call, which may change errno.
            int e = errno;
            cat_log(6, "%s: failed connect() with %s on port=%d %s", __func__, strerror(e),
                    addr_port(addr), desc);
            ce->cf_stat = RPC_SYSTEMERROR;
            ce->cf_error.re_errno = e;
            return -1;
        }
        cat_log(6, "%s: Socket created for QFC", __func__);
        return fd;
    }
    // At most two rounds, each on a new socket. Only a time-out on the IPv6 loopback address leads
    // to the second; every other outcome returns.
    for (int attempt = 1;; attempt++) {
        int fd = clnt_async_init_sock(addr, bind_type, bind_param);
        if (fd < 0) {
            ce->cf_stat = RPC_SYSTEMERROR;
            ce->cf_error.re_errno = errno;
            return -1;
        }
        cat_log(7, "%s: attempting to connect() on port =%d %s", __func__, addr_port(addr), desc);
        // The deadline is absolute and worked out anew for each attempt. With no API limit and a
        // 30 s time-out, two attempts can therefore take about 60 s; with one, the second gets
        // only what the API call has left.
        int e = plat_connect_bounded(fd, addr, cat_addr_len(addr), qz_time_now_ns() + connect_budget_ns(timeout_s));
        if (e == 0) {
            struct sockaddr_storage ss;
            socklen_t sl = sizeof(ss);
            if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &sl) == 0) {
                char loc[INET6_ADDRSTRLEN] = "?";
                uint16_t lport;
                if (ss.ss_family == AF_INET6) {
                    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr, loc, sizeof(loc));
                    lport = ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
                } else {
                    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&ss)->sin_addr, loc, sizeof(loc));
                    lport = ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
                }
                cat_log(6, "%s: Source IP:port(%s:%u)", __func__, loc, lport);
                return fd;
            }
            // A connected socket whose local address can't be read counts as a failed connect: it
            // is closed below and this errno is reported.
            e = errno;
            cat_log(3, "%s: Failed to getsocketname with ErrStr=%s Errno=%d", __func__, strerror(e), e);
        } else {
            cat_log(6, "%s: failed connect() with %s on port=%d %s", __func__, strerror(e),
                    addr_port(addr), desc);
        }
        close_logged(fd);
        if (e == ETIMEDOUT && is_v6_loopback(addr) && attempt < 2) continue;
        if (e == ETIMEDOUT && is_v6_loopback(addr))
            cat_log(6, "%s: Exceeded maximum connection attempts after connect-timeout error.", __func__);
        ce->cf_stat = RPC_SYSTEMERROR;
        ce->cf_error.re_errno = e;
        return -1;
    }
}

CLIENT *clnt_async_create(const qz_sockaddr_t *addr_in, uint32_t prog, uint32_t vers,
                          uint32_t timeout_s, uint32_t max_jobs, clnt_async_createerr_t *ce,
                          uint32_t sendsz, uint32_t recvsz, void *, void *, void *, int bind_type,
                          const char *bind_param, void *)
{
    // Refuses other families before any address helper runs, since those would read them as IPv6.
    // Without `ce` the refusal shows only as the null result.
    if (!addr_in || !ce || (addr_in->sa.sa_family != AF_INET && addr_in->sa.sa_family != AF_INET6)) {
        if (ce) {
            ce->cf_stat = RPC_UNKNOWNADDR;
            ce->cf_error.re_errno = EINVAL;
        }
        return nullptr;
    }
    // A private copy, so that the port lookup leaves the caller's address alone. Only the bytes of
    // the given family are read from the caller; the rest stay zero.
    qz_sockaddr_t addr;
    std::memset(&addr, 0, sizeof(addr));
    std::memcpy(&addr, addr_in, cat_addr_len(&addr_in->sa));
    auto *sa = &addr.sa;

    // The start time is fetched only under an API limit and serves the log lines and the time left
    // computed after the connect.
    uint32_t api_tmo = cat_api_timeout();
    int64_t api_start = api_tmo ? _qzp_api_get_time() : 0;
    if (api_tmo && _qzp_api_timed_out()) {
        cat_log(3, "%s: API timedout before TCP connect. API_START_TIME:%ld", __func__,
                static_cast<long>(api_start));
        return nullptr;
    }
    int fd = clnt_async_tcp_connect(sa, prog, vers, timeout_s, ce, bind_type, bind_param);
    if (fd < 0) return nullptr;
    // Asked once, while the descriptor is open: the answer decides on keep-alive here and on which
    // close routine fits later.
    const bool qfc = clnt_async_is_qfc_fd(fd);
    if (!qfc) {
        int one = 1;
        (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    }
    auto close_stream = [&] {
        if (qfc) clnt_async_qfc_close(fd); else close_logged(fd);
    };
    if (api_tmo) {
        // Checked again because the port lookup and the connect may have used up the API call's
        // time. The stream has no client yet, so it is closed here.
        if (_qzp_api_timed_out()) {
            cat_log(3, "%s: API timedout before RPC Client connection. API_START_TIME:%ld",
                    __func__, static_cast<long>(api_start));
            close_stream();
            return nullptr;
        }
        // The API call's time left becomes the RPC time-out.
        int64_t el = _qzp_api_elapsed_time(api_start);
        // Replaces the caller's time-out even when that was shorter: an API limit of 60 s with 12
        // s elapsed gives 48. The floor is 1 because a timeout_s of 0 would select the 30 s
        // default.
        int64_t left = int64_t(api_tmo) - (el > 0 ? el : 0);
        timeout_s = left > 0 ? static_cast<uint32_t>(left) : 1;
    }
    // On failure the descriptor still belongs to this function, which closes it; on success it
    // stays open for the client.
    CLIENT *cl = clnt_async_create_by_sock(fd, prog, vers, sa, timeout_s, max_jobs, ce, sendsz, recvsz);
    if (!cl) close_stream();
    return cl;
}
