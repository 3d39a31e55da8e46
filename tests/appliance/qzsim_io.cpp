#include "appliance/qzsim_io.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace qzsim {

namespace {

bool read_full(int fd, int wake_fd, int timeout_ms, char *p, std::size_t n)
{
    while (n > 0) {
        struct pollfd pf[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int r = poll(pf, wake_fd >= 0 ? 2 : 1, timeout_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0 || (wake_fd >= 0 && pf[1].revents))
            return false;
        ssize_t got = recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

bool write_full(int fd, const void *p, std::size_t n)
{
    auto *c = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t put = send(fd, c, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        c += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

bool read_record(int fd, int wake_fd, int timeout_ms, std::size_t max, std::vector<char> *rec)
{
    rec->clear();
    for (bool last = false; !last;) {
        std::uint32_t mark;
        if (fd < 0 || !read_full(fd, wake_fd, timeout_ms, reinterpret_cast<char *>(&mark), 4))
            return false;
        mark = ntohl(mark);
        last = (mark & LAST_FRAG) != 0;
        std::size_t len = mark & ~LAST_FRAG;
        if (len > max - rec->size())
            return false;
        std::size_t at = rec->size();
        rec->resize(at + len);
        if (len > 0 && !read_full(fd, wake_fd, timeout_ms, rec->data() + at, len))
            return false;
    }
    return true;
}

}  // namespace qzsim
