// Scripted ONC RPC peer on loopback for the asynchronous client's tests: it
// accepts one connection, collects call records and answers as each test
// scripts it (out of order, unknown xids, errors, garbage, stalls, closes),
// optionally inside TLS.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <rpc/rpc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/qz_sockaddr.h"

struct clnt_async_peer_call {
    uint32_t xid = 0, prog = 0, vers = 0, proc = 0;
    std::vector<uint8_t> cred;  // the credential's body
    std::vector<uint8_t> args;  // bytes after the verifier
};

// A call argument of opaque bytes over the caller's buffer.
struct clnt_async_bytes_arg {
    char *p;
    u_int len;
    explicit clnt_async_bytes_arg(std::vector<char> &v) : p(v.data()), len(u_int(v.size())) {}
    static bool_t xdr(XDR *x, void *a)
    {
        auto *b = static_cast<clnt_async_bytes_arg *>(a);
        return xdr_bytes(x, &b->p, &b->len, ~0u);
    }
};

class clnt_async_peer {
public:
    // v6: bind ::1 instead of 127.0.0.1.  tls: a server context; the peer
    // then runs the handshake and all I/O on its own thread (answer from
    // on_call only).
    // port: a fixed port, 0 for any free one.
    explicit clnt_async_peer(bool v6 = false, SSL_CTX *tls = nullptr, uint16_t port = 0);
    ~clnt_async_peer();

    const qz_sockaddr_t *addr() const { return &addr_; }
    uint16_t port() const { return port_; }
    bool listening() const { return listening_; }

    // Runs on the peer thread for every call received.
    std::function<void(clnt_async_peer &, const clnt_async_peer_call &)> on_call;

    bool wait_calls(size_t n, int real_ms = 10000);
    std::vector<clnt_async_peer_call> calls();
    size_t bytes_received() const { return bytes_.load(); }
    // Waits (bounded) until the peer has taken in everything that reached it
    // and waits for more.
    bool wait_drained(int real_ms = 10000);
    // Bytes that have arrived on the connection and are not read yet.
    int unread() const;
    // Bytes the peer wrote that the client's side has not acknowledged yet.
    int unsent() const;

    // Reply builders (bytes of one record, without record mark).
    static std::vector<uint8_t> accepted(uint32_t xid, enum accept_stat st,
                                         const std::vector<uint8_t> &body = {},
                                         uint32_t verf_flavor = 0);
    static std::vector<uint8_t> denied_auth(uint32_t xid, enum auth_stat why);
    static std::vector<uint8_t> u32(uint32_t v);
    // Sends records (each with one last-fragment mark) in one write.
    void send_records(const std::vector<std::vector<uint8_t>> &recs);
    void send_raw(const std::vector<uint8_t> &bytes);
    void reply(uint32_t xid, const std::vector<uint8_t> &body = {})
    {
        send_records({accepted(xid, SUCCESS, body)});
    }
    void close_conn();
    // Ends the peer thread and closes the connection's descriptor: later
    // data from the client gets a reset.  For a peer whose thread waits in a
    // read (TLS tests).
    void drop_conn();

private:
    void run();
    bool read_exact(void *buf, size_t n);
    void write_all(const void *buf, size_t n);

    qz_sockaddr_t addr_{};
    uint16_t port_ = 0;
    bool listening_ = false;
    int lfd_ = -1;
    std::atomic<int> cfd_{-1};
    SSL_CTX *tls_;
    SSL *ssl_ = nullptr;
    std::thread thr_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<clnt_async_peer_call> calls_;
    std::mutex wmu_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> bytes_{0};
    std::atomic<bool> waiting_{false};  // waiting for input
};

// Waits (at most `real_ms` of real time) until `pred` holds.
template <typename Pred>
bool clnt_async_wait_until(Pred pred, int real_ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// After the test clock was moved: waits (bounded) until the waits on it
// have looked at it `rounds` more times.  With one waiting thread, 3 rounds
// mean that it has seen the new time, acted on it and waits again.
bool clnt_async_waiters_saw_clock(int rounds = 3);
