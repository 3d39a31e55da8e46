// Record transport of the asynchronous RPC client: reads and writes over a
// non-blocking socket in 400 ms slices, plain or through a TLS session, the
// record reader, and the switch of a client to TLS.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/plat.h"
#include "runtime/qz_panic.h"
#include "rpc/clnt_async_priv.h"
#include "rpc/clnt_rec.h"

namespace {

constexpr uint64_t kNsPerMs = 1000000ull;
constexpr uint64_t kNsPerSec = 1000000000ull;

bool is_retry(int e) { return e == EINTR || e == EWOULDBLOCK || e == EAGAIN; }

// The job layer's verdicts and the sticky error, through its policy.
void stream_fail(cat_t *cat, enum clnt_stat status, int detail)
{
    cat->cat_give_up.fail(cat->cat_give_up.ctx, status, detail);
}

bool stream_idle_stop(cat_t *cat) { return cat->cat_give_up.idle_stop(cat->cat_give_up.ctx); }

// Some reply waits longer than the RPC time-out: RPC_TIMEDOUT is recorded.
bool cat_overdue(cat_t *cat)
{
    if (!cat->cat_give_up.overdue(cat->cat_give_up.ctx)) return false;
    stream_fail(cat, RPC_TIMEDOUT, 0);
    return true;
}

// True (with RPC_TIMEDOUT recorded and the line logged) once more than the
// RPC time-out has passed since `since`.
bool cat_time_exceeded(cat_t *cat, uint64_t since, int level, const char *who, const char *fmt)
{
    uint64_t elapsed = qz_time_diff_ns(qz_time_now_ns(), since);
    uint64_t tmo = cat->cat_timeout.load();
    if (elapsed <= tmo) return false;
    cat_log(level, fmt, who, static_cast<unsigned long long>(elapsed), static_cast<unsigned long long>(tmo));
    stream_fail(cat, RPC_TIMEDOUT, 0);
    return true;
}

// The TLS library writes to the socket itself, without MSG_NOSIGNAL: a peer
// that has gone must not raise SIGPIPE in the host process.  The signal is
// held for the calling thread and a SIGPIPE raised meanwhile is consumed.
struct sigpipe_guard {
    sigset_t set, old;
    bool was_pending;
    sigpipe_guard()
    {
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        sigset_t pend;
        sigpending(&pend);
        was_pending = sigismember(&pend, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, &old);
    }
    ~sigpipe_guard()
    {
        if (!was_pending) {
            struct timespec zero = {0, 0};
            int e = errno;
            while (sigtimedwait(&set, nullptr, &zero) > 0) {}
            errno = e;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
};

// --- plain socket operations ----------------------------------------------

void default_free(cat_t *cat) { QZ_ASSERT(cat->cat_socket_state == nullptr); }

ssize_t default_read(cat_t *cat, void *buf, size_t len)
{
    return recv(cat->cat_sock, buf, len, 0);
}

ssize_t default_write(cat_t *cat, const void *buf, size_t len, size_t *sent);

int default_pending(cat_t *) { return 0; }

// --- TLS socket operations ---------------------------------------------------

void dump_ssl_errors_impl()
{
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char text[201];
        ERR_error_string_n(e, text, sizeof(text));
        cat_log(4, "ssl error: %s %d", text, errno);
    }
}

// One TLS read or write.  The session is used by one thread at a time
// (sender and reader would otherwise touch it together); the lock is never
// held while waiting for the socket.
ssize_t qz_clnt_async_ssl_io(bool reading, cat_t *cat, void *buf, size_t len)
{
    SSL *ssl = static_cast<SSL *>(cat->cat_socket_state);
    const int n = static_cast<int>(std::min<size_t>(len, 1u << 30));
    // A write the socket refused leaves the session holding a record it has
    // encrypted and maybe partly sent; the session sends it ahead of the
    // next write and counts it as that write's bytes.  Giving up on it cuts
    // the call record (the send lock is held).
    bool retrying = false;
    auto give_up = [&] {
        if (!reading && retrying && !cat->cat_send_torn) {
            int e = errno;
            cat->cat_send_torn = true;
            cat_log(3, "%s: TLS record of a call left unsent; no further call is sent", cat->cat_addr_str);
            errno = e;
        }
        return ssize_t(-1);
    };
    for (;;) {
        int r, err;
        {
            cat_guard g(cat->cat_ssl_mutex);
            sigpipe_guard sp;
            ERR_clear_error();
            r = reading ? SSL_read(ssl, buf, n) : SSL_write(ssl, buf, n);
            err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
            if (r <= 0 && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                unsigned long code = ERR_peek_error();
                char text[256];
                ERR_error_string_n(code, text, sizeof(text));
                int sys = errno;
                cat_log(4, "%s: %s ssl_error is %lu [%s]", __func__,
                        reading ? "SSL_read" : "SSL_write", code, text);
                dump_ssl_errors_impl();
                if (err == SSL_ERROR_ZERO_RETURN && reading) return 0;
                cat->cat_peer_gone = true;  // a session in error is not resumed
                stream_fail(cat, reading ? RPC_CANTRECV : RPC_CANTSEND, sys);
                errno = sys && !is_retry(sys) ? sys : EIO;
                return -1;
            }
        }
        if (r > 0) return r;
        if (!reading && err == SSL_ERROR_WANT_WRITE) retrying = true;
        // Writes are timed from the start of the send, reads from the start
        // of the record read.
        uint64_t since = reading ? cat->cat_recv_start.load() : cat->cat_send_start.load();
        if (cat_time_exceeded(cat, since, 4, __func__,
                              "%s: reached connection timeout.  elapsed = %llu max_time = %llu")) {
            errno = ETIMEDOUT;
            return give_up();
        }
        // The reader's own deadline (a sender waiting for a free job), as
        // between the reads of a record.
        if (reading && cat->cat_read_deadline && qz_time_now_ns() > cat->cat_read_deadline) {
            stream_fail(cat, RPC_TIMEDOUT, 0);
            errno = ETIMEDOUT;
            return -1;
        }
        // Bounded by one slice, so that a closing client and overdue replies
        // are noticed by the callers' loops.
        int pr = cat_stream_wait(cat, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT));
        if (pr < 0) {
            int sys = errno;
            stream_fail(cat, reading ? RPC_CANTRECV : RPC_CANTSEND, sys);
            return give_up();
        }
        if (pr == 0) {
            if (cat->cat_state.load() != CAT_STATE_OPEN) {
                errno = ECONNABORTED;
                return give_up();
            }
            if (reading && stream_idle_stop(cat)) {
                errno = EAGAIN;
                return give_up();
            }
            if (cat_overdue(cat)) {
                errno = ETIMEDOUT;
                return give_up();
            }
        }
    }
}

void ssl_free(cat_t *cat)
{
    if (cat->cat_socket_state) SSL_free(static_cast<SSL *>(cat->cat_socket_state));
    cat->cat_socket_state = nullptr;
}

ssize_t ssl_read(cat_t *cat, void *buf, size_t len) { return qz_clnt_async_ssl_io(true, cat, buf, len); }

ssize_t ssl_write(cat_t *cat, const void *buf, size_t len, size_t *sent);

int ssl_pending(cat_t *cat)
{
    cat_guard g(cat->cat_ssl_mutex);
    // Decrypted bytes, and records already read off the socket: poll()
    // sees neither.
    SSL *ssl = static_cast<SSL *>(cat->cat_socket_state);
    return SSL_pending(ssl) > 0 || SSL_has_pending(ssl) ? 1 : 0;
}

}  // namespace


void dump_ssl_errors() { dump_ssl_errors_impl(); }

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
    stream_fail(cat, RPC_CANTRECV, e);
    CAT_COUNT(cant_recv_errs);
    return -1;
}

}  // namespace

ssize_t readtcp(void *handle, void *buf, size_t len)
{
    cat_t *cat = static_cast<cat_t *>(handle);
    cat->cat_recv_start.store(qz_time_now_ns());
    if (len == 0) return 0;
    for (;;) {
        if (cat_time_exceeded(cat, cat->cat_recv_start.load(), 6, __func__,
                              "%s: reached connection timeout. elapsed = %llu max_time = %llu"))
            return -1;
        bool readable = cat->cat_socket_ops->pending(cat) > 0;  // decrypted already
        if (!readable) {
            int r = cat_stream_wait(cat, POLLIN);
            if (r == 0) {
                if (cat->cat_state.load() != CAT_STATE_OPEN) return -1;
                if (stream_idle_stop(cat)) return -1;
                if (cat->cat_read_deadline && qz_time_now_ns() > cat->cat_read_deadline) {
                    stream_fail(cat, RPC_TIMEDOUT, 0);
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
                stream_fail(cat, RPC_CANTRECV, ECONNRESET);
                CAT_COUNT(cant_recv_errs);
                return -1;
            }
            if (cat->cat_read_idle) return -1;
            int e = errno;
            if (!is_retry(e)) return recv_failed(cat, e);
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

void send_failed(cat_t *cat, const char *who, int e)
{
    cat_log(6, "%s: RPC_CANTSEND errno=%d", who, e);
    cat->cat_peer_gone = true;
    stream_fail(cat, RPC_CANTSEND, e);
    CAT_COUNT(cant_send_errs);
}

struct write_wait_t {
    cat_t *cat;
    bool gave_up;
};

ssize_t default_write(cat_t *cat, const void *buf, size_t len, size_t *sent)
{
    write_wait_t w = {cat, false};
    plat_wait_policy_t pol = {CAT_SLICE_MS * kNsPerMs, 0,
                              [](void *ctx, int why) -> int {
                                  auto *ww = static_cast<write_wait_t *>(ctx);
                                  ww->gave_up = write_gives_up(ww->cat, why) != 0;
                                  return ww->gave_up;
                              },
                              &w};
    ssize_t r = plat_send_policy(cat->cat_sock, buf, len, &pol, sent);
    if (r < 0 && !w.gave_up) send_failed(cat, "writetcp", errno);
    return r;
}

// TLS records: the session writes them whole; each write waits for room
// first, as the session cannot take back a record it could not send.
ssize_t ssl_write(cat_t *cat, const void *buf, size_t len, size_t *sent)
{
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < len) {
        if (poll_for_write(cat) != 0) break;
        ssize_t n = qz_clnt_async_ssl_io(false, cat, const_cast<char *>(p + done), len - done);
        if (n >= 0) {
            if (n == 0) CAT_COUNT(nwrite_zeros);
            done += static_cast<size_t>(n);
            continue;
        }
        int e = errno;
        if (is_retry(e)) {
            if (cat_overdue(cat)) break;
            continue;
        }
        send_failed(cat, "writetcp", e);
        break;
    }
    *sent = done;
    return done == len ? static_cast<ssize_t>(len) : -1;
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
            stream_fail(cat, RPC_CANTSEND, e);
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

namespace {

int socket_wait(cat_t *cat, short events, uint64_t deadline_ns) { return plat_wait_fd(cat->cat_sock, events, deadline_ns); }
int socket_close(cat_t *cat) { return close(cat->cat_sock); }

}  // namespace

const cat_socket_ops_t default_async_client_socket_ops = {
    default_free, default_read, default_write, default_pending, socket_wait, socket_close, {0, 0}, {0, 0}};
const cat_socket_ops_t ssl_async_client_socket_ops = {
    ssl_free, ssl_read, ssl_write, ssl_pending, socket_wait, socket_close, {0, 0}, {0, 0}};

// --- record reader ---------------------------------------------------------------

namespace {

// A peer that keeps sending (replies for no job, empty fragments, a record
// in driblets) never lets a read slice time out: the overdue check must run
// between reads as well, or the reader would never give up.
bool cat_read_expired(cat_t *cat)
{
    if (cat->cat_read_deadline && qz_time_now_ns() > cat->cat_read_deadline) {
        stream_fail(cat, RPC_TIMEDOUT, 0);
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
        if (n >= cat->cat_inbuf.size()) {
            // Large bodies go straight to their place.
            r = readtcp(cat, dst, n);
            if (r < 0) return false;
            cat->cat_rec_start = false;
            dst += r;
            n -= static_cast<size_t>(r);
        } else {
            cat->cat_in_start = cat->cat_in_end = 0;
            r = readtcp(cat, cat->cat_inbuf.data(), cat->cat_inbuf.size());
            if (r < 0) return false;
            cat->cat_in_end = static_cast<size_t>(r);
        }
    }
    return true;
}

}  // namespace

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
    switch (clnt_rec_read(src, cat->cat_record, cat->cat_recv_max, &len)) {
    case CLNT_REC_OK:
        cat->cat_record_len = len;
        return true;
    case CLNT_REC_TOO_LARGE:
        // A record larger than any reply we accept: the stream is not
        // usable any more (and the size may be garbage).
        cat_log(3, "%s: record of %zu bytes exceeds %zu", __func__, len, cat->cat_recv_max);
        stream_fail(cat, RPC_CANTRECV, EMSGSIZE);
        return false;
    default:
        return false;
    }
}

// --- switch to TLS ---------------------------------------------------------------

qz_err_t *cat_stream_switch_tls(cat_t *cat, SSL *ssl)
{
    const char *refusal = cat_input_ready(cat) ? "input waiting in plain text" : nullptr;
    {
        cat_guard g(cat->cat_ssl_mutex);
        cat->cat_socket_state = ssl;  // the client's from here on, also when refused
        cat->cat_socket_ops = &ssl_async_client_socket_ops;
    }
    if (refusal) {
        // The stream can no longer be trusted in either mode.
        cat_log(3, "%s: TLS switch refused: %s", cat->cat_addr_str, refusal);
        cat->cat_recv_torn = true;
        cat->cat_send_torn = true;
        stream_fail(cat, RPC_CANTRECV, EPROTO);
        return qz_err_fmt(QZ_ERR_SSL, "TLS switch refused: %s", refusal);
    }
    cat_log(6, "qz_async_clnttcp_enable_ssl fd: %d", cat->cat_sock);
    QZ_ASSERT(SSL_set_fd(ssl, cat->cat_sock) == 1);

    // Each wait is at most 330 s and the whole handshake no longer than the
    // RPC time-out (which creation bounds by the API deadline).
    const uint64_t start = qz_time_now_ns();
    const uint64_t limit = std::min<uint64_t>(cat->cat_timeout.load(), 8 * 330 * kNsPerSec);
    for (int loop = 0;; loop++) {
        int r, err;
        unsigned long code;
        {
            cat_guard g(cat->cat_ssl_mutex);
            sigpipe_guard sp;
            ERR_clear_error();
            r = SSL_connect(ssl);
            err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
            code = ERR_peek_error();
        }
        if (r == 1) {
            cat_log(6, "SSL_connect success in loop %d", loop);
            cat_log(6, "SSL_version is %s", SSL_get_version(ssl));
            break;
        }
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            char text[256];
            ERR_error_string_n(code, text, sizeof(text));
            cat_log(4, "%s: SSL_connect for socket %d failed: %lu [%s], errno: %d", __func__,
                    cat->cat_sock, code, text, errno);
            dump_ssl_errors_impl();
            return qz_err_fmt(QZ_ERR_SSL, "SSL_connect returned %lu", code);
        }
        uint64_t used = qz_time_diff_ns(qz_time_now_ns(), start);
        if (loop >= 8 || used >= limit) {
            cat_log(4, "select timedout in loop %d", loop);
            return qz_err_fmt(QZ_ERR_SSL, "SSL_connect failed returned %lu (handshake timed out)", code);
        }
        uint64_t wait_ns = std::min<uint64_t>(limit - used, 330 * kNsPerSec);
        bool ready = plat_wait_fd(cat->cat_sock, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT),
                                  qz_time_now_ns() + wait_ns) > 0;
        if (!ready) {
            cat_log(4, "select timedout in loop %d", loop);
            return qz_err_fmt(QZ_ERR_SSL, "SSL_connect failed returned %lu (handshake timed out)", code);
        }
    }
    int fl = fcntl(cat->cat_sock, F_GETFL, 0);
    if (fl < 0 || fcntl(cat->cat_sock, F_SETFL, fl | O_NONBLOCK) < 0)
        return qz_err_fmt(QZ_ERR_ABORTED, "Changing socket blocking state failed");
    return nullptr;
}
