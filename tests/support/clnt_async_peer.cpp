/*
 * Runs a one-connection RPC server on its own thread. The constructor binds, listens and starts
 * run(), which accepts, shakes hands if TLS is on, then parses each call record, appends it to the
 * list under mu_, signals cv_ and hands it to on_call. Test threads meet it through that list, the
 * atomics and write_all, whose mutex keeps replies apart. Ending always goes in one order: stop_
 * and a socket shutdown, then the join, then the close of the connection.
 */
#include "support/clnt_async_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/plat.h"
#include "rpc/clnt_async.h"
#include "rpc/clnt_rec.h"

namespace {

void put32(std::vector<uint8_t> &v, uint32_t x)
{
    // The most significant byte goes first: 0x01020304 is stored as 01 02 03 04.
    for (int i = 3; i >= 0; i--) v.push_back(uint8_t(x >> (8 * i)));
}

uint32_t get32(const uint8_t *p) { return clnt_rec_get32(p); }

}  // namespace

clnt_async_peer::clnt_async_peer(bool v6, SSL_CTX *tls, uint16_t port) : tls_(tls)
{
    lfd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    socklen_t len;
    if (v6) {
        addr_.sin6.sin6_family = AF_INET6;
        addr_.sin6.sin6_addr = in6addr_loopback;
        addr_.sin6.sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
    } else {
        addr_.sin.sin_family = AF_INET;
        addr_.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr_.sin.sin_port = htons(port);
        len = sizeof(sockaddr_in);
    }
    listening_ = bind(lfd_, &addr_.sa, len) == 0 && listen(lfd_, 64) == 0;
    // With port 0 the kernel picks the port during bind, so the address is read back to give
    // addr() and port() the real one.
    getsockname(lfd_, &addr_.sa, &len);
    port_ = ntohs(v6 ? addr_.sin6.sin6_port : addr_.sin.sin_port);
    // on_call is a plain member that this thread reads, so a test must set it before a client
    // sends its first call.
    thr_ = std::thread([this] { run(); });
}

clnt_async_peer::~clnt_async_peer()
{
    // stop_ is set first so that a poll which times out or is woken by the shutdown sees it. After
    // drop_conn the thread is already joined and cfd_ is -1, so those steps do nothing.
    stop_ = true;
    close_conn();
    shutdown(lfd_, SHUT_RDWR);
    if (thr_.joinable()) thr_.join();
    if (ssl_) SSL_free(ssl_);
    close(lfd_);
    int fd = cfd_.exchange(-1);
    if (fd >= 0) close(fd);
}

bool clnt_async_peer::read_exact(void *buf, size_t n)
{
    char *p = static_cast<char *>(buf);
    while (n > 0) {
        int fd = cfd_.load();
        if (fd < 0) return false;
        struct pollfd pf = {fd, POLLIN, 0};
        // Bytes that OpenSSL has already taken from the socket no longer show in poll, which would
        // then wait for data that may not come.
        if (!(ssl_ && (SSL_pending(ssl_) > 0 || SSL_has_pending(ssl_)))) {
            waiting_ = true;
            int r = poll(&pf, 1, 100);
            waiting_ = false;
            if (stop_) return false;
            // A timeout or an interrupted poll only goes round again, so stop_ and cfd_ are looked
            // at about every 100 ms.
            if (r <= 0) continue;
        }
        // A TLS read may wait inside for the rest of a record.
        waiting_ = ssl_ != nullptr;
        ssize_t got = ssl_ ? SSL_read(ssl_, p, int(n)) : recv(fd, p, n, 0);
        waiting_ = false;
        if (got <= 0) return false;
        p += got;
        n -= size_t(got);
        bytes_ += size_t(got);
    }
    return true;
}

void clnt_async_peer::write_all(const void *buf, size_t n)
{
    // Held over the whole loop: a send may take only part of the buffer, and another thread's
    // bytes must not land in the gap. On an error the rest is dropped and the caller is not told.
    std::lock_guard<std::mutex> g(wmu_);
    const char *p = static_cast<const char *>(buf);
    while (n > 0) {
        int fd = cfd_.load();
        if (fd < 0) return;
        ssize_t w = ssl_ ? SSL_write(ssl_, p, int(n)) : send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return;
        p += w;
        n -= size_t(w);
    }
}

void clnt_async_peer::run()
{
    // The peer's own TLS writes after the client has gone: never a signal,
    // whatever the test sets for the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct pollfd pf = {lfd_, POLLIN, 0};
    while (!stop_ && poll(&pf, 1, 100) <= 0) {}
    if (stop_) return;
    int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Published before the handshake, so that close_conn can end an SSL_accept that blocks.
    cfd_ = fd;
    if (tls_) {
        ssl_ = SSL_new(tls_);
        SSL_set_fd(ssl_, fd);
        if (SSL_accept(ssl_) != 1) return;
    }
    std::vector<uint8_t> buf;
    const clnt_rec_source_t src = {
        [](void *p, void *dst, size_t n) { return static_cast<clnt_async_peer *>(p)->read_exact(dst, n); }, this};
    while (!stop_) {
        size_t len = 0;
        if (clnt_rec_read(src, buf, SIZE_MAX, &len) != CLNT_REC_OK) return;
        const std::vector<uint8_t> rec(buf.begin(), buf.begin() + long(len));
        clnt_async_peer_call c;
        // Six 4-byte words come before the credential. A shorter record is skipped and does not
        // count as a call.
        if (rec.size() < 24) continue;
        c.xid = get32(&rec[0]);
        c.prog = get32(&rec[12]);
        c.vers = get32(&rec[16]);
        c.proc = get32(&rec[20]);
        size_t off = 24;
        for (int i = 0; i < 2 && off + 8 <= rec.size(); i++) {  // credential, verifier
            uint32_t l = get32(&rec[off + 4]);
            if (i == 0 && off + 8 + l <= rec.size()) c.cred.assign(rec.begin() + long(off + 8), rec.begin() + long(off + 8 + l));
            // The body is padded to a multiple of 4: a length of 5 moves off by 8 + 8 = 16.
            off += 8 + ((l + 3) & ~3u);
        }
        if (off <= rec.size()) c.args.assign(rec.begin() + long(off), rec.end());
        {
            // The call is listed before on_call runs, and the lock is released by then, so the
            // callback may use calls() itself.
            std::lock_guard<std::mutex> g(mu_);
            calls_.push_back(c);
        }
        cv_.notify_all();
        if (on_call) on_call(*this, c);
    }
}

bool clnt_async_peer::wait_calls(size_t n, int real_ms)
{
    std::unique_lock<std::mutex> g(mu_);
    // n is a total since the start: after two calls, waiting for 3 waits for one more.
    return cv_.wait_for(g, std::chrono::milliseconds(real_ms), [&] { return calls_.size() >= n; });
}

bool clnt_async_peer::wait_drained(int real_ms)
{
    // Both conditions are needed: with nothing unread the thread may still be handling a call, and
    // while it waits bytes may have just arrived.
    return clnt_async_wait_until([this] { return waiting_.load() && unread() == 0; }, real_ms);
}

bool clnt_async_waiters_saw_clock(int rounds)
{
    const qz_uint64_t r0 = plat_wait_rounds();
    return clnt_async_wait_until([&] { return plat_wait_rounds() >= r0 + qz_uint64_t(rounds); });
}

std::vector<clnt_async_peer_call> clnt_async_peer::calls()
{
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
}

std::vector<uint8_t> clnt_async_peer::accepted(uint32_t xid, enum accept_stat st,
                                               const std::vector<uint8_t> &body, uint32_t verf)
{
    std::vector<uint8_t> v;
    put32(v, xid);
    put32(v, 1);  // REPLY
    put32(v, 0);  // MSG_ACCEPTED
    put32(v, verf);
    // A non-zero flavor carries a 4-byte body, which the client has to step over to find the
    // status.
    if (verf) {
        put32(v, 4);
        put32(v, 0xDEADBEEF);
    } else {
        put32(v, 0);
    }
    put32(v, uint32_t(st));
    // This status is followed by the lowest and highest supported version, here 2 and 4.
    if (st == PROG_MISMATCH) {
        put32(v, 2);
        put32(v, 4);
    }
    v.insert(v.end(), body.begin(), body.end());
    return v;
}

std::vector<uint8_t> clnt_async_peer::denied_auth(uint32_t xid, enum auth_stat why)
{
    std::vector<uint8_t> v;
    put32(v, xid);
    put32(v, 1);
    put32(v, 1);  // MSG_DENIED
    put32(v, 1);  // AUTH_ERROR
    put32(v, uint32_t(why));
    return v;
}

std::vector<uint8_t> clnt_async_peer::u32(uint32_t x)
{
    std::vector<uint8_t> v;
    put32(v, x);
    return v;
}

void clnt_async_peer::send_records(const std::vector<std::vector<uint8_t>> &recs)
{
    std::vector<uint8_t> out;
    for (auto &r : recs) {
        // Each record is a single fragment, so a 24-byte one gets the mark 0x80000018.
        put32(out, CLNT_REC_LAST | uint32_t(r.size()));
        out.insert(out.end(), r.begin(), r.end());
    }
    write_all(out.data(), out.size());
}

void clnt_async_peer::send_raw(const std::vector<uint8_t> &bytes) { write_all(bytes.data(), bytes.size()); }

int clnt_async_peer::unread() const
{
    int n = 0, fd = cfd_.load();
    return fd >= 0 && ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

int clnt_async_peer::unsent() const
{
    int n = 0, fd = cfd_.load();
    return fd >= 0 && ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

void clnt_async_peer::close_conn()
{
    int fd = cfd_.load();
    // The descriptor stays open and in cfd_; only drop_conn and the destructor close it.
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void clnt_async_peer::drop_conn()
{
    // The peer thread may be reading the descriptor: the shutdown ends its
    // read and the thread, and only then is the descriptor closed (closing
    // it under a reader could hand its number to another file meanwhile).
    stop_ = true;
    close_conn();
    if (thr_.joinable()) thr_.join();
    // Waits for a writer that is still using the descriptor; later writers load -1 and return.
    std::lock_guard<std::mutex> g(wmu_);
    int fd = cfd_.exchange(-1);
    if (fd >= 0) close(fd);
}
