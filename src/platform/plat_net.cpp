/*
 * Wraps Linux socket calls. The policy-driven sends and exact-length receives share one loop,
 * transfer, which tries a non-blocking call and, when the socket has no room or no data, waits in
 * plat_wait_fd. Deadlines are compared with the runtime clock, so a replaced clock governs them
 * too. The state shared between threads is the send time-out and the count of wait rounds, both
 * atomic.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "platform/plat.h"
#include "runtime/qz_panic.h"
#include "runtime/qz_time.h"

namespace {
// Five minutes. plat_send reads it once at its start, so a change applies from the next send on.
std::atomic<int> send_timeout_ms{300000};

constexpr qz_uint64_t kNsPerMs = 1000000u;
std::atomic<qz_uint64_t> wait_rounds{0};

// Moves exactly the bytes of the pieces in one direction, waiting under the
// policy; `iov` is used up as the bytes go.  A send takes all the pieces at
// once, a receive fills one piece at a time.
ssize_t transfer(int sock, struct iovec *iov, int n, bool sending, const plat_wait_policy_t *pol, size_t *moved)
{
    size_t done = 0;
    // Every return goes through here, so *moved is set on failure as well.
    auto finish = [&](ssize_t r) {
        if (moved)
            *moved = done;
        return r;
    };
    // Empty pieces must go first: a recv of length 0 returns 0, which would be taken for a closed
    // peer. If nothing is left, the result is 0 without touching the socket.
    while (n > 0 && iov->iov_len == 0) {
        iov++;
        n--;
    }
    bool waited = false;  // the last wait said ready
    while (n > 0) {
        ssize_t got;
        if (sending) {
            struct msghdr mh {};
            mh.msg_iov = iov;
            // sendmsg refuses more than IOV_MAX pieces; the rest would go in a later round.
            mh.msg_iovlen = static_cast<size_t>(std::min(n, IOV_MAX));
            // MSG_DONTWAIT keeps even a blocking socket from waiting here, outside the policy.
            // MSG_NOSIGNAL turns a broken connection into EPIPE instead of a signal.
            got = sendmsg(sock, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        } else {
            got = recv(sock, iov->iov_base, iov->iov_len, MSG_DONTWAIT);
        }
        if (got > 0) {
            done += static_cast<size_t>(got);
            // Takes the moved bytes off the front. With pieces of 10 and 20 bytes and 15 moved,
            // the first is used up and the second goes on at its byte 5 with 15 left. Emptied
            // pieces are skipped, so iov points at a non-empty one while n is above 0.
            for (size_t left = static_cast<size_t>(got); left > 0;) {
                const size_t c = std::min(left, iov->iov_len);
                iov->iov_base = static_cast<char *>(iov->iov_base) + c;
                iov->iov_len -= c;
                left -= c;
                while (n > 0 && iov->iov_len == 0) {
                    iov++;
                    n--;
                }
            }
            waited = false;
            continue;
        }
        if (got == 0) {  // only a receive: the peer closed
            errno = ECONNRESET;
            return finish(-1);
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return finish(-1);
        // The socket was reported ready but the call moved nothing. Asking here lets the caller
        // end a run of such rounds, which would otherwise never reach the end of a slice.
        if (waited && pol->check && pol->check(pol->ctx, PLAT_WAIT_RETRY))
            return finish(-1);
        for (;;) {
            qz_uint64_t now = qz_time_now_ns();
            if (pol->deadline_ns && now >= pol->deadline_ns) {
                errno = ETIMEDOUT;
                return finish(-1);
            }
            qz_uint64_t end = now + pol->slice_ns;
            // A slice is cut at the deadline: 5 s with 2 s left waits 2 s.
            if (pol->deadline_ns && end > pol->deadline_ns)
                end = pol->deadline_ns;
            int r = plat_wait_fd(sock, sending ? POLLOUT : POLLIN, end);
            if (r > 0)
                break;
            if (r < 0)
                return finish(-1);
            // The deadline is tested before check is asked, so running out of time gives ETIMEDOUT
            // whatever check would say.
            if (pol->deadline_ns && qz_time_now_ns() >= pol->deadline_ns) {
                errno = ETIMEDOUT;
                return finish(-1);
            }
            if (!pol->check) {
                errno = ETIMEDOUT;
                return finish(-1);
            }
            if (pol->check(pol->ctx, PLAT_WAIT_SLICE))
                return finish(-1);
        }
        waited = true;
    }
    return finish(static_cast<ssize_t>(done));
}

ssize_t transfer(int sock, char *p, size_t len, bool sending, const plat_wait_policy_t *pol, size_t *moved)
{
    struct iovec one = {p, len};
    return transfer(sock, &one, 1, sending, pol, moved);
}
}  // namespace

int plat_wait_fd(int fd, short events, qz_uint64_t deadline_ns)
{
    for (;;) {
        qz_uint64_t now = qz_time_now_ns();
        // Rounded up, so 1.2 ms left becomes 2. Rounding down would give poll a time-out of 0
        // during the last fraction and end the wait early.
        qz_uint64_t left_ms = deadline_ns > now ? (deadline_ns - now + kNsPerMs - 1) / kNsPerMs : 0;
        // A test clock moves by hand: look at it again every real millisecond.
        const bool hooked = qz_clock_is_hooked();
        if (hooked)
            wait_rounds.fetch_add(1, std::memory_order_relaxed);
        // A deadline already past still polls once without blocking, so a ready descriptor wins
        // over the time-out.
        int step = left_ms == 0 ? 0 : hooked ? 1 : static_cast<int>(left_ms < INT_MAX ? left_ms : INT_MAX);
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, step);
        if (r > 0)
            return 1;
        if (r < 0 && errno != EINTR)
            return -1;
        // An empty poll with time left, from a one-millisecond step or a capped one, goes round
        // again to read the clock.
        if (r == 0 && left_ms == 0)
            return 0;
    }
}

qz_uint64_t plat_wait_rounds(void) { return wait_rounds.load(); }

int plat_connect_bounded(int sock, const struct sockaddr *addr, socklen_t len, qz_uint64_t deadline_ns)
{
    int fl = fcntl(sock, F_GETFL, 0);
    if (fl < 0 || fcntl(sock, F_SETFL, fl | O_NONBLOCK) < 0)
        return errno;
    if (connect(sock, addr, len) == 0)
        return 0;
    // On a non-blocking socket EINPROGRESS means the connection is under way; other errors are
    // final.
    if (errno != EINPROGRESS)
        return errno;
    for (;;) {
        int r = plat_wait_fd(sock, POLLOUT, deadline_ns);
        if (r == 0)
            return ETIMEDOUT;
        if (r < 0)
            return errno;
        // Readiness only says that the attempt has ended. SO_ERROR holds its outcome, 0 for
        // connected.
        int soerr = 0;
        socklen_t sl = sizeof(soerr);
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0)
            return errno;
        return soerr;
    }
}

// Only the IPv6 number differs; other families pass through unchanged in both directions.
int plat_family_to_native(int family) { return family == PLAT_IFACE_AF_INET6 ? AF_INET6 : family; }
int plat_family_from_native(int family) { return family == AF_INET6 ? PLAT_IFACE_AF_INET6 : family; }

void plat_set_send_timeout_ms(int ms) { send_timeout_ms.store(ms); }
int plat_get_send_timeout_ms(void) { return send_timeout_ms.load(); }

int plat_socket(int family, int type, int protocol)
{
    int s = socket(plat_family_to_native(family), type | SOCK_CLOEXEC, protocol);
    if (s < 0)
        return -1;
    // The mask removes flags such as SOCK_NONBLOCK that Linux lets callers add to the type. A
    // stream socket that is not TCP refuses the option, so the result is ignored and the socket is
    // still returned.
    if ((type & 0xf) == SOCK_STREAM) {
        int one = 1;
        (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    return s;
}

int plat_connect(int sock, const struct sockaddr *addr, socklen_t len) { return connect(sock, addr, len); }

int plat_select(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, struct timeval *tv)
{
    return select(nfds, rd, wr, ex, tv);
}

int plat_recv(int sock, void *buf, size_t len)
{
    ssize_t n;
    // Only interruptions are retried. A result of 0 means the peer closed or len was 0.
    do {
        n = recv(sock, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

ssize_t plat_send(int sock, const void *buf, size_t len)
{
    // Each wait for room may last the send time-out; progress starts it anew.
    plat_wait_policy_t pol = {static_cast<qz_uint64_t>(send_timeout_ms.load()) * kNsPerMs, 0, nullptr,
                              nullptr};
    return plat_send_policy(sock, buf, len, &pol, nullptr);
}

ssize_t plat_send_policy(int sock, const void *buf, size_t len, const plat_wait_policy_t *policy, size_t *sent)
{
    // The cast is needed because an iovec has no const pointer; the sending branch only reads
    // through it.
    return transfer(sock, static_cast<char *>(const_cast<void *>(buf)), len, true, policy, sent);
}

ssize_t plat_sendv_policy(int sock, const struct iovec *iov, int n, const plat_wait_policy_t *policy, size_t *sent)
{
    // A copy of the pieces to use up; calls hand over a few.
    constexpr int kMax = 64;
    // The bound protects the fixed array below. An n of 0 is accepted and returns 0.
    if (n < 0 || n > kMax) {
        errno = EINVAL;
        if (sent)
            *sent = 0;
        return -1;
    }
    struct iovec left[kMax];
    std::copy(iov, iov + n, left);
    return transfer(sock, left, n, true, policy, sent);
}

ssize_t plat_recv_all(int sock, void *buf, size_t len, const plat_wait_policy_t *policy, size_t *got)
{
    return transfer(sock, static_cast<char *>(buf), len, false, policy, got);
}

int plat_close(int sock) { return close(sock); }

int plat_close_reset(int sock)
{
    // Linger with zero seconds makes close drop unsent bytes and reset the connection.
    struct linger lg = {1, 0};
    (void)setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    return close(sock);
}

int plat_fcntl(int sock, int cmd, int arg)
{
    if (arg != 0 && arg != O_NONBLOCK) {
        qz_panic_prepare();
        qz_panic("%s: %s: %d: Not implemented: fcntl (invalid arg passed)\n", __FILE__, __func__, __LINE__);
    }
    if (cmd != F_SETFL) {
        qz_panic_prepare();
        qz_panic("%s: %s: %d: Not implemented: fcntl (param cmd!=F_SETFL)\n", __FILE__, __func__, __LINE__);
    }
    int fl = fcntl(sock, F_GETFL);
    if (fl < 0)
        return -1;
    // Only O_NONBLOCK changes; the other status flags are read first and written back.
    fl = arg ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    return fcntl(sock, F_SETFL, fl);
}

int plat_poll(struct pollfd *fds, nfds_t n, int timeout_ms)
{
    if (n == 0)
        return 0;
    for (nfds_t i = 0; i < n; i++) {
        fds[i].revents = 0;
        if ((fds[i].events & (POLLIN | POLLOUT)) == 0) {
            qz_panic_prepare();
            qz_panic("%s: %s: %d: Not implemented: poll (param fds->events!=POLLIN|POLLOUT)\n", __FILE__, __func__,
                     __LINE__);
        }
    }
    // Any negative time-out becomes -1, which waits without limit.
    int r = poll(fds, n, timeout_ms < 0 ? -1 : timeout_ms);
    if (r <= 0)
        return r;
    // A caller that tests only for what it asked would miss a hang-up. POLLHUP on an entry that
    // asked for POLLIN is therefore reported as both.
    for (nfds_t i = 0; i < n; i++)
        if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL))
            fds[i].revents |= static_cast<short>(fds[i].events & (POLLIN | POLLOUT));
    return r;
}
