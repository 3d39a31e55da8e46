#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "platform/plat.h"
#include "runtime/qz_panic.h"

namespace {
std::atomic<int> send_timeout_ms{300000};

qz_int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<qz_int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

int plat_family_to_native(int family) { return family == PLAT_IFACE_AF_INET6 ? AF_INET6 : family; }
int plat_family_from_native(int family) { return family == AF_INET6 ? PLAT_IFACE_AF_INET6 : family; }

void plat_set_send_timeout_ms(int ms) { send_timeout_ms.store(ms); }
int plat_get_send_timeout_ms(void) { return send_timeout_ms.load(); }

int plat_socket(int family, int type, int protocol)
{
    int s = socket(plat_family_to_native(family), type | SOCK_CLOEXEC, protocol);
    if (s < 0)
        return -1;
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
    do {
        n = recv(sock, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

ssize_t plat_send(int sock, const void *buf, size_t len)
{
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    qz_int64_t deadline = -1;
    while (done < len) {
        ssize_t n = send(sock, p + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            deadline = -1;  // progress: the wait starts again
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (deadline < 0)
            deadline = now_ms() + send_timeout_ms.load();
        qz_int64_t left = deadline - now_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        struct pollfd pfd = {sock, POLLOUT, 0};
        int r = poll(&pfd, 1, left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left));
        if (r < 0 && errno != EINTR)
            return -1;
    }
    return static_cast<ssize_t>(done);
}

int plat_close(int sock) { return close(sock); }

int plat_close_reset(int sock)
{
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
    int r = poll(fds, n, timeout_ms < 0 ? -1 : timeout_ms);
    if (r <= 0)
        return r;
    for (nfds_t i = 0; i < n; i++)
        if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL))
            fds[i].revents |= static_cast<short>(fds[i].events & (POLLIN | POLLOUT));
    return r;
}
