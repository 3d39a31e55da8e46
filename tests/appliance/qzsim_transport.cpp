/*
 * Carries a connection's bytes over plain TCP, TLS 1.2 or an in-memory stream, whichever
 * operations table its transport points to. An operation that cannot go on returns 0 and leaves in
 * want the poll event to wait for, so the caller polls and tries again. tls_contexts::init must
 * have made a mode's context before start_tls can use it; start_tls then swaps the table and runs
 * the handshake on the same socket. In a mem_stream two buffers under one mutex join the feeder to
 * the connection, and an eventfd gives the connection something to poll as it would a socket.
 */
#include "appliance/qzsim_transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qzsim {

namespace {

// ---- plain TCP ----

long plain_read(transport &t, void *p, std::size_t n)
{
    // recv returning 0 means the peer has closed its side, so it ends as -1 like a hard error; 0
    // is kept for a socket with nothing to read yet.
    for (;;) {
        ssize_t got = recv(t.fd, p, n, 0);
        if (got > 0)
            return got;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            t.want = POLLIN;
            return 0;
        }
        return -1;
    }
}

// Unread bytes stay in the kernel, where poll sees them, so none can be waiting in here.
bool plain_pending(transport &) { return false; }

long plain_write(transport &t, const void *p, std::size_t n)
{
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE
        // would by default end the process.
        ssize_t put = send(t.fd, p, n, MSG_NOSIGNAL);
        if (put > 0)
            return put;
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            t.want = POLLOUT;
            return 0;
        }
        return -1;
    }
}

void plain_close(transport &t)
{
    if (t.fd >= 0)
        ::close(t.fd);
    // With -1 a second close does nothing, instead of closing a descriptor number that has since
    // been reused.
    t.fd = -1;
}

// ---- TLS ----

// SSL_read / SSL_write outcome: bytes, 0 with t.want set, or -1.
long tls_result(transport &t, int r)
{
    if (r > 0)
        return r;
    // A TLS read may need the socket writable and a write may need it readable, so want follows
    // the session's answer and not the direction of the call.
    switch (SSL_get_error(t.ssl, r)) {
    case SSL_ERROR_WANT_READ:
        t.want = POLLIN;
        return 0;
    case SSL_ERROR_WANT_WRITE:
        t.want = POLLOUT;
        return 0;
    default:
        return -1;
    }
}

long tls_read(transport &t, void *p, std::size_t n)
{
    // SSL_get_error also looks at the thread's error queue, so an old entry left there could make
    // a plain "try again" look like a failure.
    ERR_clear_error();
    // OpenSSL takes the length as an int, hence the cap at 1 GiB; a larger request just gets a
    // short count.
    return tls_result(t, SSL_read(t.ssl, p, static_cast<int>(std::min<std::size_t>(n, 1u << 30))));
}

// Bytes already decrypted no longer show on the socket, so a caller that only polled could wait
// for them in vain.
bool tls_pending(transport &t) { return SSL_pending(t.ssl) > 0; }

long tls_write(transport &t, const void *p, std::size_t n)
{
    ERR_clear_error();
    return tls_result(t, SSL_write(t.ssl, p, static_cast<int>(std::min<std::size_t>(n, 1u << 30))));
}

void tls_close(transport &t)
{
    // The session goes first; SSL_set_fd left the socket's ownership outside it, so plain_close
    // still has to close the descriptor.
    if (t.ssl != nullptr) {
        SSL_free(t.ssl);
        t.ssl = nullptr;
    }
    plain_close(t);
}

int conn_index()
{
    // Allocated once for the process: start_tls stores the connection under this index and
    // server_psk finds it there.
    static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return idx;
}

unsigned server_psk(SSL *ssl, const char *identity, unsigned char *psk, unsigned max)
{
    auto *c = static_cast<connection *>(SSL_get_ex_data(ssl, conn_index()));
    if (c == nullptr || identity == nullptr)
        return 0;
    std::vector<unsigned char> key;
    // The key kept in the connection wins when the identity matches; otherwise the look-up in the
    // settings decides. Returning 0 refuses the identity.
    if (!c->psk_key.empty() && c->psk_identity == identity)
        key = c->psk_key;
    else if (!(c->tls && c->tls->psk && c->tls->psk(identity, &key)))
        return 0;
    if (key.empty() || key.size() > max)
        return 0;
    std::memcpy(psk, key.data(), key.size());
    // Wipes this local copy of the key; OPENSSL_cleanse is not optimised away as a memset before
    // destruction could be.
    OPENSSL_cleanse(key.data(), key.size());
    return static_cast<unsigned>(key.size());
}

std::string ssl_error_text()
{
    // Takes the oldest queued error, usually nearest the cause, and drops the rest so that they
    // don't colour a later call.
    unsigned long e = ERR_get_error();
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// A self-signed certificate for "localhost" on an EC key (fast to make).
bool make_self_signed(EVP_PKEY **key, X509 **cert)
{
    *key = EVP_EC_gen("P-256");
    *cert = X509_new();
    if (*key == nullptr || *cert == nullptr)
        return false;
    ASN1_INTEGER_set(X509_get_serialNumber(*cert), 1);
    // A start one hour in the past lets a client whose clock runs a little behind accept the
    // certificate; it lasts seven days.
    X509_gmtime_adj(X509_getm_notBefore(*cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(*cert), 7 * 86400);
    X509_set_pubkey(*cert, *key);
    X509_NAME *n = X509_get_subject_name(*cert);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
    X509_set_issuer_name(*cert, n);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, *cert, *cert, nullptr, nullptr, 0);
    X509_EXTENSION *san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    if (san != nullptr) {
        X509_add_ext(*cert, san, -1);
        X509_EXTENSION_free(san);
    }
    // Signing comes last because the signature covers all the fields set above.
    return X509_sign(*cert, *key, EVP_sha256()) > 0;
}

// ---- in memory ----

long mem_read(transport &t, void *p, std::size_t n) { return t.mem ? t.mem->read(p, n, &t.want) : -1; }
bool mem_pending(transport &) { return false; }
long mem_write(transport &t, const void *p, std::size_t n) { return t.mem ? t.mem->write(p, n) : -1; }
void mem_close(transport &t)
{
    if (t.mem)
        t.mem->close();
    // The eventfd belongs to the mem_stream, whose destructor closes it, so fd is only forgotten
    // here.
    t.mem.reset();
    t.fd = -1;
}

}  // namespace

const transport_ops plain_transport_ops = {"tcp", plain_read, plain_pending, plain_write, plain_close};
const transport_ops tls_transport_ops = {"tls", tls_read, tls_pending, tls_write, tls_close};
const transport_ops mem_transport_ops = {"mem", mem_read, mem_pending, mem_write, mem_close};

// The eventfd's count is non-zero exactly while input waits or the feeder
// has hung up: put and hang_up raise it, a read that empties the input
// clears it, both under the mutex.
mem_stream::mem_stream() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

mem_stream::~mem_stream()
{
    if (fd_ >= 0)
        ::close(fd_);
}

namespace {

void raise_fd(int fd)
{
    std::uint64_t one = 1;
    // Adds one to the eventfd's count, which makes it readable.
    if (fd >= 0 && ::write(fd, &one, sizeof one) < 0) {
        // Already raised as far as it goes: still readable.
    }
}

void clear_fd(int fd)
{
    std::uint64_t v;
    // One read takes the whole count back to zero, however often it was raised; the descriptor is
    // non-blocking, so a zero count doesn't stall.
    if (fd >= 0 && ::read(fd, &v, sizeof v) < 0) {
        // Nothing raised: nothing to clear.
    }
}

// Drops the taken front of a buffer once it is most of it.
void compact(std::vector<std::uint8_t> &b, std::size_t &at)
{
    // A partly taken buffer is moved only when over 1 MiB is taken and that is over half: with 2
    // of 3 MiB taken the last one moves to the front, with 1.2 of 3 nothing happens. This keeps
    // small takes from shifting a large buffer each time.
    if (at == b.size()) {
        b.clear();
        at = 0;
    } else if (at > (1u << 20) && at * 2 > b.size()) {
        b.erase(b.begin(), b.begin() + static_cast<long>(at));
        at = 0;
    }
}

}  // namespace

void mem_stream::put(const void *p, std::size_t n)
{
    std::lock_guard<std::mutex> g(mu_);
    // An empty put must stop here too, or it would raise the eventfd with no input behind it.
    if (conn_gone_ || feeder_gone_ || n == 0)
        return;
    // Has to be read before the insert: only the step from empty to non-empty raises the eventfd.
    const bool was_empty = in_at_ == in_.size();
    const auto *b = static_cast<const std::uint8_t *>(p);
    in_.insert(in_.end(), b, b + n);
    if (was_empty)
        raise_fd(fd_);
}

std::size_t mem_stream::take(void *p, std::size_t n)
{
    std::lock_guard<std::mutex> g(mu_);
    n = std::min(n, out_.size() - out_at_);
    if (n == 0)
        return 0;
    std::memcpy(p, out_.data() + out_at_, n);
    out_at_ += n;
    compact(out_, out_at_);
    return n;
}

std::size_t mem_stream::available()
{
    std::lock_guard<std::mutex> g(mu_);
    return out_.size() - out_at_;
}

void mem_stream::hang_up()
{
    std::lock_guard<std::mutex> g(mu_);
    if (feeder_gone_)
        return;
    feeder_gone_ = true;
    // With input still waiting the eventfd is already raised, and read leaves it raised from now
    // on.
    if (in_at_ == in_.size())
        raise_fd(fd_);
}

bool mem_stream::closed()
{
    std::lock_guard<std::mutex> g(mu_);
    return conn_gone_;
}

void mem_stream::on_output(std::function<void()> fn)
{
    // The lock waits out a callback that is running, so a callback must not call on_output itself:
    // it would deadlock.
    std::lock_guard<std::mutex> g(notify_mu_);
    notify_ = std::move(fn);
}

void mem_stream::notify()
{
    std::lock_guard<std::mutex> g(notify_mu_);
    if (notify_)
        notify_();
}

long mem_stream::read(void *p, std::size_t n, short *want)
{
    std::lock_guard<std::mutex> g(mu_);
    const std::size_t avail = in_.size() - in_at_;
    // Input put before the hang-up is still delivered; the end shows only once the buffer is
    // empty.
    if (avail == 0) {
        if (feeder_gone_)
            return -1;  // the end of the stream
        *want = POLLIN;
        return 0;
    }
    n = std::min(n, avail);
    std::memcpy(p, in_.data() + in_at_, n);
    in_at_ += n;
    // After a hang-up the eventfd stays raised, so that the connection wakes once more and reads
    // the end.
    if (in_at_ == in_.size() && !feeder_gone_)
        clear_fd(fd_);
    compact(in_, in_at_);
    return static_cast<long>(n);
}

long mem_stream::write(const void *p, std::size_t n)
{
    {
        // The inner block releases mu_ before notify, so the callback may call take or available
        // on this stream.
        std::lock_guard<std::mutex> g(mu_);
        if (feeder_gone_)
            return -1;  // nobody takes it any more
        const auto *b = static_cast<const std::uint8_t *>(p);
        out_.insert(out_.end(), b, b + n);
    }
    notify();
    return static_cast<long>(n);
}

void mem_stream::close()
{
    {
        std::lock_guard<std::mutex> g(mu_);
        conn_gone_ = true;
        // Only unread input is dropped; out_ stays, so the feeder can still take the server's last
        // bytes.
        in_.clear();
        in_at_ = 0;
    }
    notify();
}

tls_contexts::~tls_contexts()
{
    // Slot 0 and modes that were not made are null, which SSL_CTX_free ignores.
    for (SSL_CTX *c : ctx_)
        SSL_CTX_free(c);
}

bool tls_contexts::init(const tls_settings &s, std::string *why)
{
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    if (s.cert_file.empty()) {
        if (!make_self_signed(&key, &cert)) {
            *why = "cannot make a certificate: " + ssl_error_text();
            EVP_PKEY_free(key);
            X509_free(cert);
            return false;
        }
    }
    bool ok = true;
    for (int mode = 1; mode <= 4 && ok; mode++) {
        SSL_CTX *c = SSL_CTX_new(TLS_server_method());
        ctx_[mode] = c;
        if (c == nullptr) {
            ok = false;
            break;
        }
        // TLS 1.2 only, as the appliance offers it.
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
        // Partial writes let SSL_write report fewer bytes than asked; the moving buffer lets a
        // blocked write be retried from another address with the same bytes.
        SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        if (mode == TLS_ANON) {
            // These suites authenticate nobody, and OpenSSL allows them only at security level 0.
            ok = SSL_CTX_set_cipher_list(c, "ADH-AES256-GCM-SHA384:ADH-AES128-GCM-SHA256:ADH-AES256-SHA256:"
                                            "ADH-AES128-SHA256:ADH-AES256-SHA:ADH-AES128-SHA:@SECLEVEL=0") == 1;
            SSL_CTX_set_dh_auto(c, 1);
        } else if (mode == TLS_PSK) {
            ok = SSL_CTX_set_cipher_list(c, "PSK-AES256-CBC-SHA:PSK-AES128-CBC-SHA") == 1;
            SSL_CTX_set_psk_server_callback(c, server_psk);
        } else {
            if (key != nullptr)
                ok = SSL_CTX_use_certificate(c, cert) == 1 && SSL_CTX_use_PrivateKey(c, key) == 1;
            else
                ok = SSL_CTX_use_certificate_chain_file(c, s.cert_file.c_str()) == 1 &&
                     SSL_CTX_use_PrivateKey_file(c, s.key_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
                     SSL_CTX_check_private_key(c) == 1;
            if (ok && mode == TLS_CERT_2WAY) {
                // A missing or unreadable CA file leaves this slot null, so start_tls refuses the
                // mode while init still succeeds.
                ok = !s.client_ca_file.empty() &&
                     SSL_CTX_load_verify_locations(c, s.client_ca_file.c_str(), nullptr) == 1;
                SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
                // Without a CA the mode stays unusable; the others still work.
                if (!ok) {
                    SSL_CTX_free(c);
                    ctx_[mode] = nullptr;
                    ok = true;
                    ERR_clear_error();
                }
            }
        }
    }
    if (ok) {
        X509 *shown = cert;
        // With certificate files the PEM text comes from the one-way context; that pointer is
        // borrowed and so isn't freed below.
        if (shown == nullptr && ctx_[TLS_CERT_1WAY] != nullptr)
            shown = SSL_CTX_get0_certificate(ctx_[TLS_CERT_1WAY]);
        BIO *b = BIO_new(BIO_s_mem());
        if (b != nullptr && shown != nullptr && PEM_write_bio_X509(b, shown) == 1) {
            char *p = nullptr;
            long n = BIO_get_mem_data(b, &p);
            // Copied out because the memory belongs to the BIO.
            cert_pem_.assign(p, static_cast<std::size_t>(n));
        }
        BIO_free(b);
    } else {
        *why = "TLS context: " + ssl_error_text();
    }
    // The contexts hold their own references, so these can go on success and failure alike.
    EVP_PKEY_free(key);
    X509_free(cert);
    return ok;
}

bool start_tls(connection &c, const tls_contexts &ctxs, int mode, std::string *why)
{
    SSL_CTX *ctx = ctxs.get(mode);
    // Only a plain TCP transport can switch: one already on TLS or in memory is refused.
    if (ctx == nullptr || c.tr.ops != &plain_transport_ops) {
        *why = "no TLS context for mode " + std::to_string(mode);
        return false;
    }
    SSL *ssl = SSL_new(ctx);
    if (ssl == nullptr || SSL_set_fd(ssl, c.tr.fd) != 1) {
        SSL_free(ssl);
        *why = "SSL_new: " + ssl_error_text();
        return false;
    }
    // The session keeps the address of c, so the connection must not move while the session lives.
    SSL_set_ex_data(ssl, conn_index(), &c);
    SSL_set_accept_state(ssl);
    // From here the session owns the stream's reading: the transport closes
    // both together.
    c.tr.ssl = ssl;
    // Swapped before the handshake, so that closing after a failed one also frees the session.
    c.tr.ops = &tls_transport_ops;
    int limit = c.tls ? c.tls->handshake_timeout_ms : 30000;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        ERR_clear_error();
        int r = SSL_accept(ssl);
        if (r == 1)
            break;
        int err = SSL_get_error(ssl, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            *why = "SSL_accept: " + ssl_error_text();
            return false;
        }
        auto used = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // The limit covers the whole handshake, not each wait: with 30000 ms allowed and 12000
        // used, the next wait gets at most 18000.
        if (used.count() >= limit || !c.wait || !c.wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                                           static_cast<int>(limit - used.count()))) {
            *why = "TLS handshake timed out or ended";
            return false;
        }
    }
    // Set only after a completed handshake; on failure the previous mode stays recorded.
    c.tls_mode = mode;
    return true;
}

}  // namespace qzsim
