// Record transport of the asynchronous RPC client: the plain stream over a
// non-blocking socket, read and written in 400 ms slices, its one wait, and
// the record reader.  The TLS operations are in clnt_async_tls.cpp.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/plat.h"
#include "runtime/qz_panic.h"
#include "rpc/clnt_async_stream.h"
#include "rpc/clnt_rec.h"

// True (with RPC_TIMEDOUT recorded and the line logged) once more than the
// RPC time-out has passed since `since`.
bool cat_time_exceeded(cat_t *cat, uint64_t since, int level, const char *who, const char *fmt)
{
    uint64_t elapsed = qz_time_diff_ns(qz_time_now_ns(), since);
    uint64_t tmo = cat->cat_timeout.load();
    if (elapsed <= tmo) return false;
    cat_log(level, fmt, who, static_cast<unsigned long long>(elapsed), static_cast<unsigned long long>(tmo));
    cat_stream_fail(cat, RPC_TIMEDOUT, 0);
    return true;
}

namespace {

constexpr uint64_t kNsPerMs = 1000000ull;

// --- plain socket operations ----------------------------------------------

void default_free(cat_t *cat) { QZ_ASSERT(cat->cat_socket_state == nullptr); }

ssize_t default_read(cat_t *cat, void *buf, size_t len)
{
    return recv(cat->cat_sock, buf, len, 0);
}

ssize_t default_write(cat_t *cat, const void *buf, size_t len, size_t *sent);

int default_pending(cat_t *) { return 0; }

}  // namespace



int cat_stream_wait(cat_t *cat, short events)
{
    return cat->cat_socket_ops->wait(cat, events, qz_time_now_ns() + CAT_SLICE_MS * kNsPerMs);
}

namespace {

// A receive error that no retry mends fails the connection.
ssize_t recv_failed(cat_t *cat, int e)
{
    cat_log(6, "readtcp: RPC_CANTRECV with errno=%s (%d)", strerror(e), e);
    cat->cat_peer_gone = true;
    cat_stream_fail(cat, RPC_CANTRECV, e);
    CAT_COUNT(cant_recv_errs);
    return -1;
}

}  // namespace

ssize_t readtcp(void *handle, void *buf, size_t len)
{
    cat_t *cat = static_cast<cat_t *>(handle);
    cat->cat_recv_start.store(qz_time_now_ns());
    if (len == 0) return 0;
    // A plain socket is non-blocking: inside a record its first read takes
    // what has arrived (the rest mostly has) and only an empty one waits,
    // which saves a poll(2) per read.  At a record's start the reply may
    // not be there yet (a call just sent): wait first.  Other transports
    // wait inside their read.
    bool try_first = cat->cat_socket_ops == &default_async_client_socket_ops && !cat->cat_rec_start;
    for (;;) {
        if (cat_time_exceeded(cat, cat->cat_recv_start.load(), 6, __func__,
                              "%s: reached connection timeout. elapsed = %llu max_time = %llu"))
            return -1;
        bool readable = try_first || cat->cat_socket_ops->pending(cat) > 0;  // decrypted already
        try_first = false;
        if (!readable) {
            int r = cat_stream_wait(cat, POLLIN);
            if (r == 0) {
                if (cat->cat_state.load() != CAT_STATE_OPEN) return -1;
                if (cat_stream_idle_stop(cat)) return -1;
                if (cat->cat_read_deadline && qz_time_now_ns() > cat->cat_read_deadline) {
                    cat_stream_fail(cat, RPC_TIMEDOUT, 0);
                    return -1;
                }
                if (cat->cat_long_pending) print_long_rpc_stats(cat);
                if (cat_overdue(cat)) return -1;
                continue;
            }
            if (r < 0) return recv_failed(cat, errno);
        }
        {
            ssize_t n = cat->cat_socket_ops->read(cat, buf, len);
            if (n > 0) return n;
            if (n == 0) {
                cat->cat_peer_gone = true;
                cat_stream_fail(cat, RPC_CANTRECV, ECONNRESET);
                CAT_COUNT(cant_recv_errs);
                return -1;
            }
            if (cat->cat_read_idle) return -1;
            int e = errno;
            if (!cat_is_retry(e)) return recv_failed(cat, e);
        }
        if (cat->cat_state.load() != CAT_STATE_OPEN) return -1;
        if (cat_overdue(cat)) return -1;
    }
}

namespace {

// Whether a write waiting for room gives up (errno set): at the end of an
// empty slice when the client is closing or the send has lasted longer than
// the RPC time-out; after a wake-up that brought no room when some reply is
// overdue.
int write_gives_up(cat_t *cat, int why)
{
    if (why == PLAT_WAIT_RETRY) {
        if (!cat_overdue(cat)) return 0;
        errno = ETIMEDOUT;
        return 1;
    }
    if (cat->cat_state.load() != CAT_STATE_OPEN) {
        errno = ECONNABORTED;
        return 1;
    }
    if (cat_time_exceeded(cat, cat->cat_send_start.load(), 6, "poll_for_write",
                          "%s: RPC_TIMEOUT elapsed time = %llu max_time =%llu")) {
        errno = ETIMEDOUT;
        return 1;
    }
    return 0;
}

}  // namespace

void cat_send_failed(cat_t *cat, const char *who, int e)
{
    cat_log(6, "%s: RPC_CANTSEND errno=%d", who, e);
    cat->cat_peer_gone = true;
    cat_stream_fail(cat, RPC_CANTSEND, e);
    CAT_COUNT(cant_send_errs);
}

namespace {

struct write_wait_t {
    cat_t *cat;
    bool gave_up;
};

ssize_t default_writev(cat_t *cat, const struct iovec *iov, int n, size_t *sent)
{
    write_wait_t w = {cat, false};
    plat_wait_policy_t pol = {CAT_SLICE_MS * kNsPerMs, 0,
                              [](void *ctx, int why) -> int {
                                  auto *ww = static_cast<write_wait_t *>(ctx);
                                  ww->gave_up = write_gives_up(ww->cat, why) != 0;
                                  return ww->gave_up;
                              },
                              &w};
    ssize_t r = plat_sendv_policy(cat->cat_sock, iov, n, &pol, sent);
    if (r < 0 && !w.gave_up) cat_send_failed(cat, "writetcp", errno);
    return r;
}

ssize_t default_write(cat_t *cat, const void *buf, size_t len, size_t *sent)
{
    struct iovec one = {const_cast<void *>(buf), len};
    return default_writev(cat, &one, 1, sent);
}

}  // namespace

int poll_for_write(cat_t *cat)
{
    for (;;) {
        int r = cat_stream_wait(cat, POLLOUT);
        if (r > 0) return 0;
        if (r < 0) {
            int e = errno;
            cat_log(6, "%s: RPC_CANTSEND with errno=%s (%d)", __func__, strerror(e), e);
            cat_stream_fail(cat, RPC_CANTSEND, e);
            CAT_COUNT(cant_send_errs);
            return -1;
        }
        if (write_gives_up(cat, PLAT_WAIT_SLICE)) return -1;
    }
}

namespace {

// A record partly written cannot be completed: the peer would take the next
// record's bytes for its rest.
ssize_t write_failed(cat_t *cat, size_t left, size_t len)
{
    if (left < len && !cat->cat_send_torn) {
        cat->cat_send_torn = true;
        cat_log(3, "%s: call record cut short after %zu of %zu bytes; no further call is sent",
                cat->cat_addr_str, len - left, len);
    }
    return -1;
}

}  // namespace

ssize_t writetcp(void *handle, const void *buf, size_t len)
{
    cat_t *cat = static_cast<cat_t *>(handle);
    size_t sent = 0;
    if (cat->cat_socket_ops->write(cat, buf, len, &sent) == static_cast<ssize_t>(len))
        return static_cast<ssize_t>(len);
    return write_failed(cat, len - sent, len);
}

ssize_t writetcpv(cat_t *cat, const struct iovec *iov, int n)
{
    size_t len = 0, sent = 0;
    for (int i = 0; i < n; i++) len += iov[i].iov_len;
    if (cat->cat_socket_ops->writev(cat, iov, n, &sent) == static_cast<ssize_t>(len))
        return static_cast<ssize_t>(len);
    return write_failed(cat, len - sent, len);
}

int cat_socket_wait(cat_t *cat, short events, uint64_t deadline_ns) { return plat_wait_fd(cat->cat_sock, events, deadline_ns); }
int cat_socket_close(cat_t *cat) { return close(cat->cat_sock); }

const cat_socket_ops_t default_async_client_socket_ops = {
    default_free, default_read, default_write, default_pending, cat_socket_wait, cat_socket_close, {0, 0}, {0, 0},
    default_writev};

// --- record reader ---------------------------------------------------------------

namespace {

// A peer that keeps sending (replies for no job, empty fragments, a record
// in driblets) never lets a read slice time out: the overdue check must run
// between reads as well, or the reader would never give up.
bool cat_read_expired(cat_t *cat)
{
    if (cat->cat_read_deadline && qz_time_now_ns() > cat->cat_read_deadline) {
        cat_stream_fail(cat, RPC_TIMEDOUT, 0);
        return true;
    }
    return cat_overdue(cat);
}

bool stream_get(cat_t *cat, uint8_t *dst, size_t n)
{
    while (n > 0) {
        size_t avail = cat->cat_in_end - cat->cat_in_start;
        if (avail) {
            size_t c = std::min(avail, n);
            std::memcpy(dst, cat->cat_inbuf.data() + cat->cat_in_start, c);
            cat->cat_in_start += c;
            cat->cat_rec_start = false;
            dst += c;
            n -= c;
            continue;
        }
        ssize_t r;
        // The first read of a reply takes what has arrived, overdue or not.
        if (cat->cat_reads++ && cat_read_expired(cat)) return false;
        const size_t cap = cat_inbuf_cap(cat);
        if (n >= cap) {
            // Large bodies go straight to their place.
            r = readtcp(cat, dst, n);
            if (r < 0) return false;
            cat->cat_rec_start = false;
            dst += r;
            n -= static_cast<size_t>(r);
        } else {
            const size_t at = cat->cat_recv_room[0];
            cat->cat_in_start = cat->cat_in_end = at;
            r = readtcp(cat, cat->cat_inbuf.data() + at, cap);
            if (r < 0) return false;
            cat->cat_in_end = at + static_cast<size_t>(r);
        }
    }
    return true;
}

}  // namespace

uint8_t *cat_staging_area(cat_t *cat, const void *p, size_t len, bool send, size_t *size)
{
    const auto at = reinterpret_cast<uintptr_t>(p);
    auto holds = [&](uint8_t *b, size_t n) {
        const auto lo = reinterpret_cast<uintptr_t>(b);
        return n > 0 && at >= lo && len <= n && at - lo <= n - len;
    };
    uint8_t *b = nullptr;
    size_t n = 0;
    if (send) {
        b = reinterpret_cast<uint8_t *>(cat->cat_send_buf.data());
        n = cat->cat_send_buf.size();
    } else if (holds(cat->cat_record.data(), cat->cat_record.size())) {
        b = cat->cat_record.data();
        n = cat->cat_record.size();
    } else {
        b = cat->cat_inbuf.data();
        n = cat->cat_inbuf.size();
    }
    if (!holds(b, n)) {
        *size = 0;
        return nullptr;
    }
    *size = n;
    return b;
}

bool cat_input_buffered(cat_t *cat)
{
    return cat->cat_in_end > cat->cat_in_start || cat->cat_socket_ops->pending(cat) > 0;
}

bool cat_input_ready(cat_t *cat)
{
    if (cat_input_buffered(cat)) return true;
    return cat->cat_socket_ops->wait(cat, POLLIN, 0) > 0;
}

bool cat_read_record(cat_t *cat)
{
    cat->cat_rec_start = true;  // cleared by the first byte taken
    cat->cat_read_idle = false;
    const clnt_rec_source_t src = {
        [](void *c, void *dst, size_t n) { return stream_get(static_cast<cat_t *>(c), static_cast<uint8_t *>(dst), n); },
        cat};
    // The buffer keeps its size: a record of the same size again costs no
    // clearing of new bytes.
    size_t len = 0;
    switch (clnt_rec_read(src, cat->cat_record, cat->cat_recv_max, &len, cat->cat_recv_room[0],
                          cat->cat_recv_room[1])) {
    case CLNT_REC_OK:
        cat->cat_record_len = len;
        return true;
    case CLNT_REC_TOO_LARGE:
        // A record larger than any reply we accept: the stream is not
        // usable any more (and the size may be garbage).
        cat_log(3, "%s: record of %zu bytes exceeds %zu", __func__, len, cat->cat_recv_max);
        cat_stream_fail(cat, RPC_CANTRECV, EMSGSIZE);
        return false;
    default:
        return false;
    }
}
