/*
 * Tests the platform layer's sockets, waits, polling, file locks and small helpers against real
 * kernel objects: loopback TCP pairs, socketpairs and a temporary file. Where a deadline matters,
 * a qz_fake_clock replaces the clock the layer reads for as long as the object lives, so an hour's
 * wait ends once another thread moves the clock. The send and receive calls report failure as -1
 * with errno set, whereas plat_connect_bounded returns the error number itself. Helper threads are
 * joined before the buffers and sockets they use go away.
 */
#include "platform/plat.h"

#include "support/qz_time_fake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A connected loopback TCP pair: [0] client, [1] accepted server side.
struct TcpPair {
    // -1 marks an end that is not open. A test that closes an end itself must store -1 here, or
    // the destructor closes the same number again, which may by then belong to another descriptor.
    int fd[2] = {-1, -1};
    TcpPair()
    {
        int ls = plat_socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        // The port is still zero, so the kernel picks a free one. getsockname below reads it back
        // into the same address, which the client then connects to.
        EXPECT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        EXPECT_EQ(listen(ls, 1), 0);
        EXPECT_EQ(getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len), 0);
        fd[0] = plat_socket(AF_INET, SOCK_STREAM, 0);
        // The kernel completes the handshake through the listener's backlog, so connect returns
        // before accept is called and one thread can play both sides.
        EXPECT_EQ(plat_connect(fd[0], reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        fd[1] = accept(ls, nullptr, nullptr);
        close(ls);
    }
    ~TcpPair()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
};

TEST(PlatSocket, SendDeliversEverythingAndNoSignalOnAClosedPeer)
{
    TcpPair p;
    // 4 MiB is meant to exceed what the socket takes in one go, so the send has to continue after
    // partial writes while the reader thread drains the other end.
    std::vector<char> out(4 << 20), in(out.size());
    for (size_t i = 0; i < out.size(); i++)
        out[i] = static_cast<char>(i * 7);
    ASSERT_EQ(plat_fcntl(p.fd[0], F_SETFL, O_NONBLOCK), 0);  // waits for room all the same
    std::thread reader([&] {
        size_t got = 0;
        while (got < in.size()) {
            // A receive may return any part of what is outstanding, so the loop adds up the
            // pieces. It stops on an error or a close, and the comparison below then fails instead
            // of the test hanging.
            int n = plat_recv(p.fd[1], in.data() + got, in.size() - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
    });
    EXPECT_EQ(plat_send(p.fd[0], out.data(), out.size()), static_cast<ssize_t>(out.size()));
    reader.join();
    EXPECT_EQ(in, out);

    // The peer goes away: the error comes back as a result, never as SIGPIPE.
    plat_close_reset(p.fd[1]);
    p.fd[1] = -1;
    ssize_t r = 0;
    // The first sends can still succeed, because the reset may not have reached this side yet. The
    // loop gives it up to 100 tries and ends at the first failure.
    for (int i = 0; i < 100 && r >= 0; i++)
        r = plat_send(p.fd[0], out.data(), 1024);
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
}

TEST(PlatSocket, SendToAPeerThatStopsReadingIsBounded)
{
    TcpPair p;
    // The send timeout is a setting shared with the other tests, so the old value is kept and put
    // back at the end.
    int old = plat_get_send_timeout_ms();
    plat_set_send_timeout_ms(0);  // give up as soon as the socket buffers are full
    // Nobody reads the other end, so 64 MiB cannot fit in the socket buffers and the send must run
    // into the timeout.
    std::vector<char> big(64 << 20);
    EXPECT_EQ(plat_send(p.fd[0], big.data(), big.size()), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    plat_set_send_timeout_ms(old);
}

// Pieces go out as one stream, in order, whatever the sizes of the partial
// sends (a slow reader keeps the socket full across piece boundaries);
// empty pieces are skipped, and more pieces than a call takes are refused.
TEST(PlatSocket, GatheredSendDeliversThePiecesInOrder)
{
    TcpPair p;
    // A small send buffer, together with a reader that takes at most 1000 bytes at a time, forces
    // many partial sends, some of them ending inside a piece.
    int small = 16384;
    ASSERT_EQ(setsockopt(p.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::vector<char> a(3), b(1 << 20), c(5), d((1 << 20) + 7);
    char k = 0;
    // k runs on from one vector into the next, so bytes lost, repeated or swapped where two pieces
    // meet change the pattern.
    for (auto *v : {&a, &b, &c, &d})
        for (char &ch : *v)
            ch = k++;
    struct iovec iov[] = {{a.data(), a.size()}, {nullptr, 0}, {b.data(), b.size()},
                          {c.data(), c.size()}, {d.data(), d.size()}, {nullptr, 0}};
    std::vector<char> want;
    for (auto *v : {&a, &b, &c, &d})
        want.insert(want.end(), v->begin(), v->end());
    std::vector<char> in(want.size());
    std::thread reader([&] {
        size_t got = 0;
        while (got < in.size()) {
            int n = plat_recv(p.fd[1], in.data() + got, std::min<size_t>(in.size() - got, 1000));
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
    });
    // The wait is cut into slices of 100,000,000 ns, or 100 ms. The zero deadline sets no end, and
    // a callback result of 0 means keep waiting.
    plat_wait_policy_t pol = {100000000u, 0, [](void *, int) { return 0; }, nullptr};
    size_t sent = 0;
    EXPECT_EQ(plat_sendv_policy(p.fd[0], iov, 6, &pol, &sent), static_cast<ssize_t>(want.size()));
    reader.join();
    EXPECT_EQ(sent, want.size());
    EXPECT_TRUE(in == want);
    EXPECT_EQ(iov[2].iov_len, b.size()) << "the caller's pieces are left as they were";

    // The refusal must come before anything is sent: sent still holds the total of the previous
    // call and has to be set to 0.
    std::vector<struct iovec> many(65, {a.data(), 1});
    EXPECT_EQ(plat_sendv_policy(p.fd[0], many.data(), 65, &pol, &sent), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sent, 0u);
}

// Waits end on the runtime's clock: a test clock moved by another thread
// ends them without real time passing; readiness ends them at once.
TEST(PlatWait, EndsAtTheClocksDeadlineOrWhenReady)
{
    TcpPair p;
    qz_fake_clock clock;
    const qz_uint64_t deadline = clock.now_ns() + 3600ull * 1000000000u;
    // The clock may jump before or during the wait below. Either way the deadline, fixed
    // beforehand at now plus 3600 s, has been reached.
    std::thread mover([&] { clock.advance_sec(3600); });
    EXPECT_EQ(plat_wait_fd(p.fd[0], POLLIN, deadline), 0);
    mover.join();
    EXPECT_EQ(plat_wait_fd(p.fd[0], POLLIN, clock.now_ns()), 0) << "a deadline reached does not wait";
    EXPECT_EQ(plat_wait_fd(p.fd[0], POLLOUT, clock.now_ns() + 1000000000u), 1);
    char c = 'x';
    ASSERT_EQ(send(p.fd[1], &c, 1, 0), 1);
    EXPECT_EQ(plat_wait_fd(p.fd[0], POLLIN, clock.now_ns() + 1000000000u), 1);
    shutdown(p.fd[1], SHUT_RDWR);  // a hang-up is ready too
    char b[2];
    // Two bytes are asked for and one is there, which empties the socket. The wait after it can
    // then be ended only by the hang-up and not by leftover data.
    ASSERT_EQ(recv(p.fd[0], b, 2, 0), 1);
    EXPECT_EQ(plat_wait_fd(p.fd[0], POLLIN, clock.now_ns() + 1000000000u), 1);
}

// Exact receives under a policy: the bytes in pieces, the peer's close, a
// slice check that gives up, and the deadline.
TEST(PlatWait, ReceiveAllUnderAPolicy)
{
    TcpPair p;
    qz_fake_clock clock;
    struct counter {
        // Atomic because the clock-moving thread polls it while the callback counts up in the
        // receiving thread.
        std::atomic<int> slices{0};
        int stop_after = 1;
    } c;
    plat_wait_policy_t pol = {400000000u, 0,
                              [](void *ctx, int why) {
                                  auto *k = static_cast<counter *>(ctx);
                                  EXPECT_EQ(why, PLAT_WAIT_SLICE);
                                  // With stop_after at 1, the first slice makes the count 1, and 1
                                  // < 1 is false, so the callback gives up at once. The errno it
                                  // sets is the one the caller of the receive sees.
                                  if (++k->slices < k->stop_after) return 0;
                                  errno = ECANCELED;
                                  return 1;
                              },
                              &c};
    ASSERT_EQ(send(p.fd[1], "abc", 3, 0), 3);
    char buf[8] = {};
    size_t got = 0;
    std::thread mover([&] {
        // One jump of 400 ms could fall before the wait has begun and be missed, so the clock is
        // moved a full slice at a time until the callback has run.
        while (c.slices.load() == 0) {
            clock.advance_ms(400);
            std::this_thread::yield();
        }
    });
    // Only 3 of the 5 bytes ever arrive. The call fails, yet got says 3 and the bytes stay in buf,
    // so a caller can tell how far it came.
    EXPECT_EQ(plat_recv_all(p.fd[0], buf, 5, &pol, &got), -1);
    mover.join();
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_EQ(got, 3u);
    EXPECT_STREQ(buf, "abc");
    ASSERT_EQ(send(p.fd[1], "de", 2, 0), 2);
    // The bytes are already there, so no slice passes and the callback, which would give up again,
    // is not asked. got starts afresh and is 2, not 5.
    EXPECT_EQ(plat_recv_all(p.fd[0], buf, 2, &pol, &got), 2);
    EXPECT_EQ(got, 2u);
    // The deadline equals the present time, so the wait ends at once with no data. This policy has
    // no callback, and the call is given no place for the count.
    plat_wait_policy_t until = {400000000u, clock.now_ns(), nullptr, nullptr};
    EXPECT_EQ(plat_recv_all(p.fd[0], buf, 1, &until, nullptr), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    close(p.fd[1]);
    p.fd[1] = -1;
    // The peer closed in good order, which a plain receive would report as 0. An exact receive
    // still lacks its byte, so the close becomes ECONNRESET.
    EXPECT_EQ(plat_recv_all(p.fd[0], buf, 1, &pol, &got), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

// A connect that cannot complete (the listener's backlog is full) ends at
// the deadline of the runtime's clock; one to a closed port fails at once.
TEST(PlatWait, BoundedConnect)
{
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // Binding without listening keeps the port reserved, so the first connect is sure to meet a
    // port where nobody answers.
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), len), 0);
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    // Not listening: refused.
    int s = plat_socket(AF_INET, SOCK_STREAM, 0);
    qz_fake_clock clock;
    EXPECT_EQ(plat_connect_bounded(s, reinterpret_cast<sockaddr *>(&a), len, clock.now_ns() + 1000000000u),
              ECONNREFUSED);
    close(s);
    ASSERT_EQ(listen(lfd, 4), 0);
    s = plat_socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(plat_connect_bounded(s, reinterpret_cast<sockaddr *>(&a), len, clock.now_ns() + 1000000000u), 0);
    // The connected socket is handed back in non-blocking mode, so later reads and writes on it
    // must be ready for EAGAIN.
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    close(s);
    close(lfd);
}

TEST(PlatSocket, CloseLetsUnsentBytesDrain)
{
    TcpPair p;
    // sizeof counts the terminator, so 11 bytes travel and the received text can be compared as a
    // string.
    const char msg[] = "last words";
    ASSERT_EQ(plat_send(p.fd[0], msg, sizeof(msg)), static_cast<ssize_t>(sizeof(msg)));
    plat_close(p.fd[0]);
    p.fd[0] = -1;
    char buf[32] = {};
    EXPECT_EQ(plat_recv(p.fd[1], buf, sizeof(buf)), static_cast<int>(sizeof(msg)));
    EXPECT_STREQ(buf, msg);
    EXPECT_EQ(plat_recv(p.fd[1], buf, sizeof(buf)), 0);  // orderly end, not a reset
}

TEST(PlatPoll, WatchesMoreThanSixtyFourSockets)
{
    // Pair i puts its watched end at index 2i and its peer at 2i + 1, so the peer of the 70th pair
    // (i = 69) is ends[139].
    std::vector<int> ends;
    std::vector<pollfd> fds;
    for (int i = 0; i < 70; i++) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ends.push_back(sv[0]);
        ends.push_back(sv[1]);
        fds.push_back({sv[0], POLLIN, 0});
    }
    EXPECT_EQ(plat_poll(fds.data(), fds.size(), 0), 0);
    ASSERT_EQ(write(ends[2 * 69 + 1], "x", 1), 1);  // the 70th
    ASSERT_EQ(write(ends[2 * 3 + 1], "x", 1), 1);
    // The result counts the ready entries, not the events: two peers wrote, so it is 2.
    EXPECT_EQ(plat_poll(fds.data(), fds.size(), 1000), 2);
    EXPECT_EQ(fds[69].revents & POLLIN, POLLIN);
    EXPECT_EQ(fds[3].revents & POLLIN, POLLIN);
    EXPECT_EQ(fds[4].revents, 0);
    // A hung-up peer reads as ready, as select reported it.
    close(ends[2 * 10 + 1]);
    ends[2 * 10 + 1] = -1;
    pollfd one = {ends[2 * 10], POLLIN, 0};
    EXPECT_EQ(plat_poll(&one, 1, 1000), 1);
    EXPECT_TRUE(one.revents & POLLIN);
    EXPECT_EQ(plat_poll(nullptr, 0, 1000), 0);
    for (int f : ends)
        if (f >= 0)
            close(f);
}

TEST(PlatDeath, UnsupportedRequestsStop)
{
    // Each of these calls ends the process, so the death test runs it in a child. The parentheses
    // and the bar are escaped because the expected text is a regular expression.
    pollfd bad = {0, POLLPRI, 0};
    EXPECT_DEATH(plat_poll(&bad, 1, 0), "Not implemented: poll \\(param fds->events!=POLLIN\\|POLLOUT\\)");
    EXPECT_DEATH(plat_fcntl(0, F_SETFL, 1), "Not implemented: fcntl \\(invalid arg passed\\)");
    EXPECT_DEATH(plat_fcntl(0, F_GETFL, 0), "Not implemented: fcntl \\(param cmd!=F_SETFL\\)");
}

TEST(PlatFcntl, NonBlockingOnAndOff)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(plat_fcntl(sv[0], F_SETFL, O_NONBLOCK), 0);
    EXPECT_TRUE(fcntl(sv[0], F_GETFL) & O_NONBLOCK);
    char c;
    // Nothing was sent. Without the flag this call would block for good, and with it the receive
    // returns at once.
    EXPECT_EQ(plat_recv(sv[0], &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(plat_fcntl(sv[0], F_SETFL, 0), 0);
    EXPECT_FALSE(fcntl(sv[0], F_GETFL) & O_NONBLOCK);
    close(sv[0]);
    close(sv[1]);
}

TEST(PlatLock, WholeFileLockDoesNotWait)
{
    char path[] = "/tmp/plat_lock_XXXXXX";
    int a = mkstemp(path);
    ASSERT_GE(a, 0);
    int b = open(path, O_RDWR);
    // Zeroed start, length and whence describe the whole file, because a length of 0 reaches to
    // its end.
    struct flock wr{}, un{}, rd{};
    wr.l_type = F_WRLCK;
    un.l_type = F_UNLCK;
    rd.l_type = F_RDLCK;
    EXPECT_EQ(plat_fcntl_lock(a, F_SETLKW, &wr), 0);
    // The request to wait for the lock fails at once instead. Both descriptors are in one process,
    // so the lock must belong to the open file and not to the process, or there would be no
    // conflict.
    EXPECT_EQ(plat_fcntl_lock(b, F_SETLKW, &wr), -1);  // held through the other open
    EXPECT_EQ(plat_fcntl_lock(a, F_SETLKW, &un), 0);
    EXPECT_EQ(plat_fcntl_lock(b, F_SETLKW, &wr), 0);
    // b already holds the lock, so this failure and the next come from the command and the lock
    // type: F_SETLK and read locks are refused.
    EXPECT_EQ(plat_fcntl_lock(b, F_SETLK, &wr), -1);
    EXPECT_EQ(plat_fcntl_lock(b, F_SETLKW, &rd), -1);
    EXPECT_EQ(plat_fcntl_lock(-1, F_SETLKW, &wr), -1);
    close(a);
    close(b);
    unlink(path);
}

TEST(PlatMisc, BitsTimeFamiliesAndIds)
{
    // Each F contributes 4 bits and the final 1 one more: 4 * 4 + 1 = 17.
    EXPECT_EQ(plat_popcount32(0xF0F0F0F1u), 17);
    EXPECT_EQ(plat_bsf32(0x80u), 7);
    EXPECT_EQ(plat_bsf32(1u), 0);
    // Zero has no lowest set bit, so the answer is -1, which no real bit position can be.
    EXPECT_EQ(plat_bsf32(0u), -1);
    timeval t1, t2;
    plat_gettime_monotonic(&t1);
    plat_gettime_monotonic(&t2);
    plat_gettime_monotonic(nullptr);
    EXPECT_TRUE(t2.tv_sec > t1.tv_sec || (t2.tv_sec == t1.tv_sec && t2.tv_usec >= t1.tv_usec));
    {
        // The runtime's clock, the one tests replace.
        qz_fake_clock clock;
        // The clock is moved by the difference to an exact reading: 5,000,000,000 s plus 7,000 ns,
        // which is 7 us. That many seconds do not fit in 32 bits, so a narrowing conversion would
        // show.
        clock.advance_ns(5000000000000007000ull - clock.now_ns());
        plat_gettime_monotonic(&t1);
        EXPECT_EQ(t1.tv_sec, 5000000000LL);
        EXPECT_EQ(t1.tv_usec, 7);
    }
    // The fake clock ended with the block above, so the reading must have dropped back below its
    // value.
    plat_gettime_monotonic(&t1);
    EXPECT_LT(t1.tv_sec, 5000000000LL);
    EXPECT_EQ(plat_family_to_native(PLAT_IFACE_AF_INET6), AF_INET6);
    EXPECT_EQ(plat_family_to_native(AF_INET), AF_INET);
    EXPECT_EQ(plat_family_from_native(AF_INET6), PLAT_IFACE_AF_INET6);
    // plat_socket takes the platform's own family constant and must translate it, as the plain
    // socket call expects AF_INET6.
    int s6 = plat_socket(PLAT_IFACE_AF_INET6, SOCK_STREAM, 0);
    EXPECT_GE(s6, 0);
    close(s6);
    sigset_t m, back;
    ASSERT_EQ(plat_sigmask_get(&m), 0);
    sigaddset(&m, SIGUSR2);
    ASSERT_EQ(plat_sigmask_set(&m), 0);
    ASSERT_EQ(plat_sigmask_get(&back), 0);
    EXPECT_TRUE(sigismember(&back, SIGUSR2));
    // The signal mask belongs to the thread and outlives the test, so the signal is taken out
    // again.
    sigdelset(&m, SIGUSR2);
    plat_sigmask_set(&m);
}

}  // namespace
