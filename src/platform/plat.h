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
int plat_select(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, struct timeval *tv);
int plat_recv(int sock, void *buf, size_t len);
// Sends the whole buffer, looping over partial sends and waiting for room
// (also on non-blocking sockets) at most the send time-out; returns len, or
// -1 with errno (ETIMEDOUT when the peer stopped reading).
ssize_t plat_send(int sock, const void *buf, size_t len);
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

// Monotonic time; null does nothing.
void plat_gettime_monotonic(struct timeval *tv);
// Replaces the monotonic source (tests drive time with it); null restores
// the system's clock.
typedef void (*plat_monotonic_fn_t)(struct timeval *tv);
void plat_set_monotonic_source(plat_monotonic_fn_t fn);

int plat_popcount32(qz_uint32_t w);
// Index of the lowest set bit of a non-zero word (-1 for 0).
int plat_bsf32(qz_uint32_t w);

// The calling thread's signal mask.
int plat_sigmask_get(sigset_t *saved);
int plat_sigmask_set(const sigset_t *mask);
