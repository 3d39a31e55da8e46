#include "appliance/qzsim_io.h"

#include "appliance/qzsim_transport.h"

#include <algorithm>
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

void record_reader::room(std::size_t need)
{
    if (rec_.size() >= need)
        return;
    // Doubling keeps the copies of a growing record below its length; the
    // bytes past fill_ are not the record's, so they are not carried over.
    if (need > rec_.capacity()) {
        std::vector<char> bigger;
        bigger.reserve(std::max(need, 2 * rec_.capacity()));
        bigger.assign(rec_.begin(), rec_.begin() + static_cast<std::ptrdiff_t>(fill_));
        rec_.swap(bigger);
    }
    rec_.resize(need);
}

record_reader::result record_reader::step(transport &t)
{
    // Bytes move in pieces of at most this much, so that what a client
    // announces costs nothing until it sends it.
    constexpr std::size_t PIECE = 64u << 10;
    for (;;) {
        if (!in_frag_) {
            long got = t.ops->read(t, mark_ + mark_got_, 4 - mark_got_);
            if (got < 0)
                return closed;
            if (got == 0)
                return more;
            mark_got_ += static_cast<unsigned>(got);
            if (mark_got_ < 4)
                continue;
            std::uint32_t mark;
            std::memcpy(&mark, mark_, 4);
            mark = ntohl(mark);
            mark_got_ = 0;
            last_ = (mark & LAST_FRAG) != 0;
            frag_left_ = mark & ~LAST_FRAG;
            // The total of the record's fragments, not each one.
            if (frag_left_ > max_ - fill_)
                return too_big;
            in_frag_ = true;
        }
        while (frag_left_ > 0) {
            std::size_t want = std::min(frag_left_, PIECE);
            room(fill_ + want);
            long got = t.ops->read(t, rec_.data() + fill_, want);
            if (got < 0)
                return closed;
            if (got == 0)
                return more;
            fill_ += static_cast<std::size_t>(got);
            frag_left_ -= static_cast<std::size_t>(got);
        }
        in_frag_ = false;
        if (last_)
            return done;
    }
}

std::vector<char> record_reader::take()
{
    std::vector<char> r;
    rec_.resize(fill_);
    r.swap(rec_);
    fill_ = 0;
    in_frag_ = false;
    last_ = false;
    mark_got_ = 0;
    return r;
}

void record_reader::recycle(std::vector<char> &&buf)
{
    // Up to this much (what a 1 MiB write's record grows to) serves the
    // usual calls without pinning a 4 MiB record's buffer.
    constexpr std::size_t KEEP = 2u << 20;
    if (fill_ != 0 || rec_.capacity() >= buf.capacity() || buf.capacity() > KEEP)
        return;
    rec_.swap(buf);
}

}  // namespace qzsim
