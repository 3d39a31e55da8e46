// TLS transport of the asynchronous RPC client: the operations of a stream
// over a TLS session (read, write, pending, free; wait and close are the
// socket's) and the switch of a quiet client's stream to a session.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>

#include "platform/plat.h"
#include "runtime/qz_panic.h"
#include "rpc/clnt_async_stream.h"

namespace {

constexpr uint64_t kNsPerSec = 1000000000ull;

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
                cat_stream_fail(cat, reading ? RPC_CANTRECV : RPC_CANTSEND, sys);
                errno = sys && !cat_is_retry(sys) ? sys : EIO;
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
            cat_stream_fail(cat, RPC_TIMEDOUT, 0);
            errno = ETIMEDOUT;
            return -1;
        }
        // Bounded by one slice, so that a closing client and overdue replies
        // are noticed by the callers' loops.
        int pr = cat_stream_wait(cat, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT));
        if (pr < 0) {
            int sys = errno;
            cat_stream_fail(cat, reading ? RPC_CANTRECV : RPC_CANTSEND, sys);
            return give_up();
        }
        if (pr == 0) {
            if (cat->cat_state.load() != CAT_STATE_OPEN) {
                errno = ECONNABORTED;
                return give_up();
            }
            if (reading && cat_stream_idle_stop(cat)) {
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
        if (cat_is_retry(e)) {
            if (cat_overdue(cat)) break;
            continue;
        }
        cat_send_failed(cat, "writetcp", e);
        break;
    }
    *sent = done;
    return done == len ? static_cast<ssize_t>(len) : -1;
}

}  // namespace

void dump_ssl_errors() { dump_ssl_errors_impl(); }

const cat_socket_ops_t ssl_async_client_socket_ops = {
    ssl_free, ssl_read, ssl_write, ssl_pending, cat_socket_wait, cat_socket_close, {0, 0}, {0, 0}, nullptr};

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
        cat_stream_fail(cat, RPC_CANTRECV, EPROTO);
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
