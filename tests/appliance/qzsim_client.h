// A small synchronous ONC RPC client over TCP for the appliance's own tests:
// one connection, record marking, AUTH_UNIX credentials, calls matched to
// replies by transaction id so that many can be in flight. It talks to the
// simulated appliance and to real NFSv3 servers alike.
#pragma once

#include "appliance/qzsim_server.h"

#include <rpc/rpc.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <string>
#include <vector>

namespace qzsim {

struct rpc_result {
    enum clnt_stat stat = RPC_FAILED;  // RPC_SUCCESS when results were decoded
    int accept_stat = -1;              // the server's accept_stat, when accepted
    bool closed = false;               // the connection ended
};

class rpc_client {
  public:
    rpc_client() = default;
    ~rpc_client();
    rpc_client(const rpc_client &) = delete;
    rpc_client &operator=(const rpc_client &) = delete;

    // Connects to 127.0.0.1:port (or ::1:port); false when refused.
    bool connect(std::uint16_t port, bool ipv6 = false, int timeout_ms = 5000);
    // Connects to a numeric loopback address (another appliance node).
    bool connect_to(const std::string &addr, std::uint16_t port);
    void close();
    bool connected() const { return fd_ >= 0; }
    // Hands the socket over to the caller (who closes it).
    int release_fd()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void set_program(std::uint32_t prog, std::uint32_t vers) { prog_ = prog; vers_ = vers; }
    void set_cred(std::uint32_t uid, std::uint32_t gid, const std::string &machine);
    void set_timeout_ms(int ms) { timeout_ms_ = ms; }

    // Sends one call and returns its xid (0 when the send failed).
    std::uint32_t send(std::uint32_t proc, xdrproc_t xargs, const void *args);
    // Waits for the reply to xid and decodes its results into res. Replies to
    // other calls that arrive first are kept for their own recv.
    rpc_result recv(std::uint32_t xid, xdrproc_t xres, void *res);
    // send + recv.
    rpc_result call(std::uint32_t proc, xdrproc_t xargs, const void *args, xdrproc_t xres, void *res);

    // Raw access for tests of garbage handling.
    bool send_raw(const void *p, std::size_t n);
    // Reads one whole record; false on EOF, error or time-out.
    bool recv_record(std::vector<char> *rec);

  private:
    int fd_ = -1;
    std::uint32_t prog_ = 100003;
    std::uint32_t vers_ = 3;
    std::uint32_t next_xid_ = 0x1000;
    int timeout_ms_ = 10000;
    std::vector<char> cred_;  // encoded AUTH_UNIX body
    std::map<std::uint32_t, std::vector<char>> early_;  // replies not yet asked for
};

// Waits until cond holds (another thread's point reached), at most
// limit_ms; false when it never did.
inline bool wait_until(const std::function<bool()> &cond, int limit_ms = 30000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// The library's own asynchronous RPC client to 127.0.0.x or ::1 (addr as
// text), with AUTH_UNIX credentials (uid 0 on "qzsim-test"); null when it
// cannot connect. timeout_s bounds every call.
CLIENT *library_client(const std::string &addr, std::uint16_t port, std::uint32_t prog = 100003,
                       std::uint32_t vers = 3, std::uint32_t timeout_s = 20);
// Destroys a client (any kind) and its credential handle.
void destroy_library_client(CLIENT *c);

}  // namespace qzsim
