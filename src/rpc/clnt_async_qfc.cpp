// Branch points of the asynchronous RPC client for QFC addresses, and the
// record stream's transport over a virtual circuit.
#include "rpc/clnt_async_qfc.h"

#include <netinet/in.h>

#include <atomic>
#include <cerrno>

#include "platform/plat.h"
#include "rpc/clnt_async_priv.h"
#include "runtime/qz_time.h"

// Steers QFC pseudo addresses, circuit descriptors and record stream traffic to one registered
// table of hooks. An address in the pseudo range leads to a connect hook, whose descriptor then
// marks itself as a circuit by its top byte. The record stream reads, writes, waits and closes
// through a transport table whose functions call the same hooks. Each function loads the shared
// pointer once into a local, so that its null check and its call see the same table. Only the
// pointer is stored, so a registered table must outlive its use.
static std::atomic<const clnt_async_qfc_ops_t *> g_qfc_ops{nullptr};

void clnt_async_set_qfc_ops(const clnt_async_qfc_ops_t *ops) { g_qfc_ops.store(ops); }

bool clnt_async_is_qfc_addr(const struct sockaddr *addr)
{
    if (addr->sa_family != AF_INET) return false;
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in *>(addr)->sin_addr.s_addr);
    return (a >> 24) == 127 && ((a >> 16) & 0xFF) > 127;
}

// For example 0x7F000003 is a circuit, while descriptor 3 has a zero top byte and is a socket.
bool clnt_async_is_qfc_fd(int fd) { return fd >= 0 && (static_cast<unsigned>(fd) >> 24) == 0x7F; }

int clnt_async_qfc_target_name(const struct sockaddr *addr, char *buf, size_t size)
{
    const clnt_async_qfc_ops_t *ops = g_qfc_ops.load();
    return ops && ops->tgt_get_name ? ops->tgt_get_name(addr, buf, size) : -1;
}

int clnt_async_qfc_connect(const struct sockaddr *addr)
{
    const clnt_async_qfc_ops_t *ops = g_qfc_ops.load();
    if (!ops || !ops->vc_create_connect) {
        errno = EHOSTUNREACH;  // no QFC target registered
        return -1;
    }
    return ops->vc_create_connect(addr);
}

// With no hook there is nothing to close, and 0 keeps the caller from logging a failed close.
int clnt_async_qfc_close(int vc)
{
    const clnt_async_qfc_ops_t *ops = g_qfc_ops.load();
    return ops && ops->vc_close ? ops->vc_close(vc) : 0;
}

namespace {

constexpr uint32_t kQfcWaitMs = 2000;

// The patience a read or write passes: 2,000 ms, less near the reader's
// deadline.
uint32_t qfc_wait(cat_t *cat)
{
    if (cat->cat_read_nowait) return 0;
    const uint64_t dl = cat->cat_read_deadline;
    if (dl == 0) return kQfcWaitMs;
    // Rounded down to whole milliseconds: 750,400,000 ns left gives 750, and 5 s left gives 5000,
    // which is cut to 2000.
    const uint64_t left = qz_time_diff_ns(dl, qz_time_now_ns()) / 1000000u;
    return left < kQfcWaitMs ? static_cast<uint32_t>(left) : kQfcWaitMs;
}

// Circuits keep no state of their own on the stream, but clnt_async_destroy calls this entry
// without a null check.
void qfc_free(cat_t *) {}

ssize_t readqfc(cat_t *cat, void *buf, size_t len)
{
    const clnt_async_qfc_ops_t *ops = g_qfc_ops.load();
    if (!ops || !ops->vc_read) {
        errno = EBADF;
        return -1;
    }
    // Large transfers go in place inside the buffer's reserved room.
    size_t area_size = 0;
    uint8_t *area = cat_staging_area(cat, buf, len, false, &area_size);
    int r = ops->vc_read(cat->cat_sock, buf, len, qfc_wait(cat), area, area_size);
    // From a socket read 0 would mean the end of the stream, so a quiet circuit must not pass it
    // on.
    if (r == 0) {
        errno = EAGAIN;  // nothing yet: the stream waits and asks again
        return -1;
    }
    return r;
}

ssize_t writeqfc(cat_t *cat, const void *buf, size_t len, size_t *sent)
{
    const clnt_async_qfc_ops_t *ops = g_qfc_ops.load();
    *sent = 0;
    if (!ops || !ops->vc_write) {
        errno = EBADF;
        return -1;
    }
    const auto *p = static_cast<const uint8_t *>(buf);
    size_t area_size = 0;
    uint8_t *area = cat_staging_area(cat, buf, len, true, &area_size);
    // Taken once for the whole write and not renewed when bytes move.
    const uint64_t start = qz_time_now_ns();
    // The hook may take part of the data: of 10,000 bytes it takes 4,096, and the next round
    // offers 5,904 from offset 4,096. On failure *sent still tells how much went out.
    while (*sent < len) {
        int w = ops->vc_write(cat->cat_sock, p + *sent, len - *sent, kQfcWaitMs, area, area_size);
        if (w < 0) return -1;
        *sent += static_cast<size_t>(w);
        if (w == 0) {
            // The appliance took nothing: give up as a socket send would.
            if (cat->cat_state.load() != CAT_STATE_OPEN) {
                errno = ECONNABORTED;
                return -1;
            }
            // Looked at only after a round that moved nothing, so a slow write that keeps moving
            // is not cut off here.
            if (qz_time_diff_ns(qz_time_now_ns(), start) > cat->cat_timeout.load()) {
                errno = ETIMEDOUT;
                return -1;
            }
        }
    }
    return static_cast<ssize_t>(len);
}

// readqfc hands on what the hook delivers and holds nothing back.
int qfc_pending(cat_t *) { return 0; }

int qfc_wait_ready(cat_t *cat, short events, uint64_t deadline_ns)
{
    if (!(events & POLLIN)) return 1;  // a circuit takes writes at any time
    struct pollfd p = {cat->cat_sock, POLLIN, 0};
    const uint64_t now = qz_time_now_ns();
    // Here a zero deadline means one look without waiting, whereas in qfc_wait it means the full
    // 2,000 ms.
    const int ms = deadline_ns == 0 ? 0 : static_cast<int>(qz_time_diff_ns(deadline_ns, now) / 1000000u);
    // The poll waits a second at most, so a 0 can come back before the deadline and does not prove
    // that it has passed.
    int r = clnt_async_qfc_poll(&p, 1, ms);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

int qfc_close(cat_t *cat) { return clnt_async_qfc_close(cat->cat_sock); }

// Filled by position, so the order must follow cat_socket_ops_t. No gathering write is given, so a
// call is encoded whole in the send buffer.
const cat_socket_ops_t qfc_socket_ops = {qfc_free, readqfc, writeqfc, qfc_pending, qfc_wait_ready, qfc_close,
                                         {1104, 512}, {80, 512}, nullptr};

}  // namespace

const cat_socket_ops_t *clnt_async_qfc_socket_ops(void) { return &qfc_socket_ops; }

// clnt_async_create_by_sock sizes a client's buffers from these numbers, so the layer has to be
// registered before the client is created for its own sizes to count.
void clnt_async_qfc_staging_sizes(uint32_t send[2], uint32_t recv[2])
{
    const clnt_async_qfc_ops_t *ops = g_qfc_ops.load();
    if (ops && ops->get_sizes) {
        ops->get_sizes(&send[0], &send[1], &recv[0], &recv[1]);
        return;
    }
    send[0] = qfc_socket_ops.send_staging[0];
    send[1] = qfc_socket_ops.send_staging[1];
    recv[0] = qfc_socket_ops.recv_staging[0];
    recv[1] = qfc_socket_ops.recv_staging[1];
}

// Splits the entries into circuits and sockets, asks each side in turn and writes the answers back
// through the saved indexes. Returns the number of ready entries, 0 once the time is up, or -1
// with errno.
int clnt_async_qfc_poll(struct pollfd *fds, nfds_t n, int timeout_ms)
{
    int vcs[64], idx[64], nv = 0;
    for (nfds_t i = 0; i < n; ++i) {
        fds[i].revents = 0;
        if (clnt_async_is_qfc_fd(fds[i].fd) && nv < 64) {
            vcs[nv] = fds[i].fd;
            idx[nv++] = static_cast<int>(i);
        }
    }
    // Without circuits the caller's time-out goes through whole, free of the one second limit
    // below.
    if (nv == 0) return plat_poll(fds, n, timeout_ms);
    // Circuits are polled in slices of at most a second.
    if (timeout_ms > 1000) timeout_ms = 1000;
    const clnt_async_qfc_ops_t *ops = g_qfc_ops.load();
    if (!ops || !ops->vc_poll) {
        errno = EBADF;
        return -1;
    }
    struct pollfd socks[64];
    int sidx[64], ns = 0;
    for (nfds_t i = 0; i < n && ns < 64; ++i) {
        if (!clnt_async_is_qfc_fd(fds[i].fd)) {
            socks[ns] = fds[i];
            sidx[ns++] = static_cast<int>(i);
        }
    }
    const uint64_t end = qz_time_now_ns() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0) * 1000000u;
    for (;;) {
        int ready = 0;
        if (ns > 0) {
            // Sockets are only looked at, never waited for; the waiting is done in the circuit
            // poll.
            int r = plat_poll(socks, static_cast<nfds_t>(ns), 0);
            if (r < 0) return -1;
            for (int k = 0; k < ns; ++k)
                if ((fds[sidx[k]].revents = socks[k].revents) != 0) ++ready;
        }
        // With sockets beside the circuits, the circuits are asked in short
        // slices so that neither side waits for the other.
        const uint64_t now = qz_time_now_ns();
        // With 250 ms left and no sockets the circuits get all 250 ms; with a socket present they
        // get 10 ms before the sockets are looked at again.
        int slice = static_cast<int>(qz_time_diff_ns(end, now) / 1000000u);
        if (ns > 0 && slice > 10) slice = 10;
        // A ready socket ends the waiting, but the circuits are still asked once so that their
        // state is reported too.
        if (ready > 0) slice = 0;
        int flags[64] = {};
        int r = ops->vc_poll(vcs, nv, slice, flags);
        if (r < 0) {
            // A failed circuit is reported ready: its read gives the error.
            for (int k = 0; k < nv; ++k) fds[idx[k]].revents = POLLERR;
            return nv;
        }
        for (int k = 0; k < nv; ++k)
            if (flags[k]) {
                fds[idx[k]].revents = POLLIN;
                ++ready;
            }
        if (ready > 0 || timeout_ms <= 0 || qz_time_now_ns() >= end) return ready;
    }
}
