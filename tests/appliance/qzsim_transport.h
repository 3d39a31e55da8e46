// The byte stream of one appliance connection behind a small operations
// table: plain TCP at first, TLS 1.2 (OpenSSL, server side) after a switch
// on the same socket. Also the connection context every procedure can reach:
// who is logged in, the TLS mode, open streams and whatever later
// procedures keep per connection. Both go with the connection.
#pragma once

#include <openssl/ssl.h>

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qzsim {

struct transport;

// An in-memory byte stream in place of a socket: a feeder outside the
// server (a simulated Fibre-Channel circuit) puts the client's bytes in and
// takes the server's out; the connection on the other end reads and writes
// it through mem_transport_ops. The connection waits on `fd`, an eventfd
// that is readable while input waits or the feeder has hung up.
class mem_stream {
  public:
    mem_stream();
    ~mem_stream();
    mem_stream(const mem_stream &) = delete;
    mem_stream &operator=(const mem_stream &) = delete;
    bool ok() const { return fd_ >= 0; }

    // ---- the feeder's side ----
    // The client's bytes; dropped once the connection has closed.
    void put(const void *p, std::size_t n);
    // Takes at most n of the server's bytes.
    std::size_t take(void *p, std::size_t n);
    std::size_t available();
    // The client has gone: the connection reads the end of the stream.
    void hang_up();
    bool closed();  // the connection has closed its end
    // Called whenever the connection wrote or closed (with none of the
    // stream's buffers locked); once on_output has replaced it, the old
    // callback is not running and never runs again.
    void on_output(std::function<void()> fn);

    // ---- the connection's side ----
    long read(void *p, std::size_t n, short *want);
    long write(const void *p, std::size_t n);
    void close();
    int fd() const { return fd_; }

  private:
    std::mutex mu_;
    int fd_ = -1;
    std::vector<std::uint8_t> in_, out_;  // to the server, to the client
    std::size_t in_at_ = 0, out_at_ = 0;  // bytes of them already taken
    bool feeder_gone_ = false, conn_gone_ = false;
    std::mutex notify_mu_;  // held while notify_ runs or changes
    std::function<void()> notify_;
    void notify();
};

struct transport_ops {
    const char *name;
    // Reads at most n bytes that are ready: the count, 0 when nothing is
    // ready yet (wait for t.want), -1 at the end of the stream or on error.
    long (*read)(transport &t, void *p, std::size_t n);
    // Bytes already inside the transport (decrypted, not yet read).
    bool (*pending)(transport &t);
    // Writes what it can: the count, 0 when it would block, -1 on error.
    long (*write)(transport &t, const void *p, std::size_t n);
    void (*close)(transport &t);
};

struct transport {
    const transport_ops *ops = nullptr;
    int fd = -1;
    SSL *ssl = nullptr;
    short want = 0;  // POLLIN / POLLOUT the last operation waits for
    std::shared_ptr<mem_stream> mem;  // the in-memory stream (fd is its eventfd)
};

extern const transport_ops plain_transport_ops;
extern const transport_ops tls_transport_ops;
extern const transport_ops mem_transport_ops;

// TLS authentication modes, numbered as the appliance's SSL query numbers them.
enum tls_mode : int {
    TLS_NONE = 0,
    TLS_CERT_1WAY = 1,  // the server's certificate
    TLS_CERT_2WAY = 2,  // certificates both ways
    TLS_ANON = 3,       // anonymous Diffie-Hellman
    TLS_PSK = 4,        // pre-shared key from the login
};

// The appliance's TLS configuration.
struct tls_settings {
    // PEM files of the server's certificate and key; a self-signed
    // certificate for "localhost" is made when they are empty.
    std::string cert_file, key_file;
    // CA file client certificates are checked against (two-way mode).
    std::string client_ca_file;
    // Pre-shared key of an identity when the connection has none of its
    // own (the login sets one per connection); false refuses the identity.
    std::function<bool(const std::string &identity, std::vector<unsigned char> *key)> psk;
    int handshake_timeout_ms = 30000;
};

// The server-side contexts of every mode, made once.
class tls_contexts {
  public:
    tls_contexts() = default;
    ~tls_contexts();
    tls_contexts(const tls_contexts &) = delete;
    tls_contexts &operator=(const tls_contexts &) = delete;
    // False with a reason when a context cannot be made.
    bool init(const tls_settings &s, std::string *why);
    SSL_CTX *get(int mode) const { return mode >= 1 && mode <= 4 ? ctx_[mode] : nullptr; }
    // The server certificate in PEM, for clients that must trust it.
    const std::string &certificate_pem() const { return cert_pem_; }

  private:
    SSL_CTX *ctx_[5] = {};
    std::string cert_pem_;
};

// The context of one accepted connection.
struct connection {
    std::uint64_t id = 0;
    int node = 0;            // the node that accepted it
    std::string peer;        // the client's address and port
    transport tr;
    const tls_settings *tls = nullptr;  // for the PSK look-up of the server
    // Waits until the socket is ready for events (POLLIN / POLLOUT), at most
    // timeout_ms; false when the server stops or closes the connection.
    std::function<bool(short events, int timeout_ms)> wait;

    // Protocol state, kept by the procedures for the connection's life.
    bool logged_in = false;
    std::string user;
    std::vector<std::string> roles;
    std::uint32_t login_uid = 0, login_gid = 0;
    int tls_mode = TLS_NONE;               // the TLS mode in force
    std::string psk_identity;              // the key the login settled on
    std::vector<unsigned char> psk_key;
    std::map<std::uint32_t, std::any> streams;   // open deduplicating streams by index
    std::map<std::string, std::any> state;       // anything else a procedure keeps
};

// Runs the server side of a TLS handshake on the connection's socket and
// moves its transport to TLS. The plain transport never reads ahead, so the
// client's first TLS bytes are still in the socket. False with a reason
// on failure (the connection must then close).
bool start_tls(connection &c, const tls_contexts &ctxs, int mode, std::string *why);

}  // namespace qzsim
