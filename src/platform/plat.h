// The platform layer: the few calls the system needs beyond what Linux
// offers as it is.  POSIX calls Linux has (gettimeofday, sleep, usleep,
// strsep, getopt, inet_aton, getuid, vsyslog, ...) are used directly.
// Socket calls return -1 with Linux's errno on failure and never raise
// SIGPIPE.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include "runtime/qz_types.h"

// The IPv6 family number callers of the exported interface use.
#define PLAT_IFACE_AF_INET6 23

// Interface family number <-> Linux's.
int plat_family_to_native(int family);
int plat_family_from_native(int family);

// A stream socket with TCP no-delay and close-on-exec.  Closing it lets
// unsent bytes drain (no linger 0).
int plat_socket(int family, int type, int protocol);
int plat_connect(int sock, const struct sockaddr *addr, socklen_t len);
// Connects `sock` without blocking (it is left non-blocking) and waits until
// the runtime clock (qz_time_now_ns) reaches `deadline_ns`: 0 when connected,
// else the errno (ETIMEDOUT at the deadline).
int plat_connect_bounded(int sock, const struct sockaddr *addr, socklen_t len,
                         qz_uint64_t deadline_ns);

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT; an error or a
// hang-up counts as ready) or the runtime clock reaches `deadline_ns`:
// 1 ready, 0 deadline, -1 with errno.  Under a test clock it looks at the
// clock about once a real millisecond, so moving that clock ends the wait.
int plat_wait_fd(int fd, short events, qz_uint64_t deadline_ns);
// Rounds of waiting done under a test clock (each looks at the clock once):
// a test that moves the clock waits for two more to know that a waiter has
// seen the new time and gone on waiting.
qz_uint64_t plat_wait_rounds(void);

// How a transfer waits: in slices of `slice_ns` (0: one slice up to the
// deadline), asking `check` whether to give up at the end of each slice
// without progress (PLAT_WAIT_SLICE) and when the socket said ready but took
// nothing (PLAT_WAIT_RETRY).  `check` returns non-zero to stop, with errno
// set; a null `check` stops at the end of the first empty slice with
// ETIMEDOUT.  `deadline_ns` (0: none) bounds every slice.
enum { PLAT_WAIT_SLICE = 1, PLAT_WAIT_RETRY = 2 };
typedef struct plat_wait_policy {
    qz_uint64_t slice_ns;
    qz_uint64_t deadline_ns;
    int (*check)(void *ctx, int why);
    void *ctx;
} plat_wait_policy_t;
int plat_select(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, struct timeval *tv);
int plat_recv(int sock, void *buf, size_t len);
// Sends the whole buffer, looping over partial sends and waiting for room
// (also on non-blocking sockets) at most the send time-out; returns len, or
// -1 with errno (ETIMEDOUT when the peer stopped reading).
ssize_t plat_send(int sock, const void *buf, size_t len);
// The same under the caller's policy; `*sent` (may be null) tells how many
// bytes went out, also on failure.
ssize_t plat_send_policy(int sock, const void *buf, size_t len, const plat_wait_policy_t *policy,
                         size_t *sent);
// The same for the bytes of up to 64 pieces in order, sent as one stream.
ssize_t plat_sendv_policy(int sock, const struct iovec *iov, int n, const plat_wait_policy_t *policy,
                          size_t *sent);
// Receives exactly `len` bytes under the policy: len, or -1 with errno
// (ECONNRESET when the peer closed first); `*got` as `*sent` above.
ssize_t plat_recv_all(int sock, void *buf, size_t len, const plat_wait_policy_t *policy, size_t *got);
int plat_close(int sock);
// Closes with a reset (linger 0): only for connections already broken.
int plat_close_reset(int sock);
// The longest plat_send waits for the peer to take more bytes (ms).
void plat_set_send_timeout_ms(int ms);
int plat_get_send_timeout_ms(void);

// Only F_SETFL with 0 or O_NONBLOCK; anything else stops the process.
int plat_fcntl(int sock, int cmd, int arg);
// poll(2); every entry must ask for POLLIN or POLLOUT.  An entry in error or
// hung up is also reported ready for what it asked, as select would.
int plat_poll(struct pollfd *fds, nfds_t n, int timeout_ms);
// Whole-file lock of a descriptor: only F_SETLKW with F_WRLCK or F_UNLCK;
// never waits (a file locked through another open fails at once); -1 for
// every other request.
int plat_fcntl_lock(int fd, int cmd, struct flock *lk);

// Monotonic time of the runtime's clock (the one tests replace); null does
// nothing.
void plat_gettime_monotonic(struct timeval *tv);

int plat_popcount32(qz_uint32_t w);
// Index of the lowest set bit of a non-zero word (-1 for 0).
int plat_bsf32(qz_uint32_t w);

// The calling thread's signal mask.
int plat_sigmask_get(sigset_t *saved);
int plat_sigmask_set(const sigset_t *mask);
