// The simulated appliance: an ONC RPC server over TCP on loopback that
// answers the NFS program (100003 v3) and the MOUNT program (100005 v3) over
// an in-memory namespace. Tests start it in-process on an ephemeral port;
// the qzsim program runs the same server from the command line.
//
// Arguments are decoded and results encoded with the protocol's own XDR
// routines, so the server and the library agree on every byte by
// construction. Fault hooks and the call log are reachable only through
// this interface, never through the network.
#pragma once

#include <rpc/rpc.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qzsim {

constexpr std::uint32_t NFS_PROG = 100003;
constexpr std::uint32_t NFS_VERS = 3;
constexpr std::uint32_t MOUNT_PROG = 100005;
constexpr std::uint32_t MOUNT_VERS = 3;

// The export root that clients mount; storage units are its top-level
// directories.
constexpr const char *EXPORT_ROOT = "/data/col1";

// Largest record the server accepts from a client (a 1 MiB write plus its
// header fits many times over); a longer record closes the connection.
constexpr std::size_t MAX_CALL_RECORD = 4u << 20;
// Largest READ / WRITE payload the server offers (FSINFO rtmax / wtmax).
constexpr std::uint32_t MAX_IO = 1u << 20;

struct options {
    std::uint16_t port = 0;        // 0: an ephemeral port
    bool ipv6 = false;             // bind ::1 instead of 127.0.0.1
    std::uint32_t protocol_version = 60;  // what the appliance reports
    std::string data_dir;          // where qzsim keeps its call log and port file
    std::uint64_t max_file_size = 1ull << 30;  // memory limits of the namespace
    std::uint64_t capacity = 16ull << 30;
    std::size_t max_nodes = 1000000;
    std::size_t call_log_limit = 100000;  // oldest entries go first
    std::size_t max_connections = 256;    // more are accepted and closed at once
};

// One entry of the call log.
struct call_record {
    std::uint32_t xid = 0;
    std::uint32_t prog = 0;
    std::uint32_t vers = 0;
    std::uint32_t proc = 0;
    std::string name;       // procedure name, "?" when unknown
    std::string args;       // short summary of the arguments
    int status = 0;         // status of the result record, or -1 for an RPC error
    int rpc_error = 0;      // accept_stat (PROC_UNAVAIL ...) when not SUCCESS
    std::uint32_t flavor = 0;   // credential flavour
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::vector<std::uint32_t> gids;  // AUTH_UNIX supplementary groups
    std::string machine;
};

class server;

// Context of one call as a procedure sees it.
struct call_ctx {
    server *srv = nullptr;
    call_record *rec = nullptr;
};

// A procedure: its records, their XDR routines and its handler. The handler
// fills the zeroed result record (allocating variable parts with malloc, so
// that xdr_free releases them) and returns the status for the call log.
struct procedure {
    const char *name = nullptr;
    xdrproc_t xargs = nullptr;
    std::size_t args_size = 0;
    xdrproc_t xres = nullptr;
    std::size_t res_size = 0;
    std::function<int(call_ctx &, void *args, void *res)> fn;
};

// Converts any XDR routine with a typed second argument to xdrproc_t.
template <typename F> inline xdrproc_t xp(F f)
{
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

// The namespace is defined in qzsim_fs.h.
struct fs;

class server {
  public:
    explicit server(const options &o);
    ~server();
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    // Binds, listens and starts serving. False with a reason on failure.
    bool start(std::string *why);
    // Closes the listener and every connection and joins every thread.
    void stop();

    std::uint16_t port() const { return port_; }
    const options &opts() const { return opts_; }
    std::uint32_t protocol_version() const { return version_.load(); }
    void set_protocol_version(std::uint32_t v) { version_.store(v); }

    // Adds or replaces a procedure of a program (later vendor procedures
    // register here).
    void register_proc(std::uint32_t prog, std::uint32_t vers, std::uint32_t proc, procedure p);

    fs &namespace_() { return *fs_; }

    // ---- call log ----
    std::vector<call_record> calls() const;
    void clear_calls();
    // Called for every logged call (qzsim writes them to its log file).
    void on_call(std::function<void(const call_record &)> cb);

    // ---- fault hooks ----
    // Every reply waits this long before it is sent.
    void set_reply_delay_ms(int ms);
    // Replies are held until n of them are ready (or the client has nothing
    // more in flight) and then sent in reverse order.
    void set_reorder_window(int n);
    // The n-th call from now (1 = the next one) is not answered: the
    // connection closes instead, after half of the reply when mid_record.
    void drop_connection_after(int n, bool mid_record = false);
    // Answers procedure proc of prog with this status in the result record.
    void force_status(std::uint32_t prog, std::uint32_t proc, int status);
    // Answers procedure proc of prog with this RPC accept_stat (PROG_UNAVAIL,
    // PROC_UNAVAIL, GARBAGE_ARGS, SYSTEM_ERR ...).
    void force_rpc_error(std::uint32_t prog, std::uint32_t proc, int accept_stat);
    // The next n connections are accepted and closed at once.
    void refuse_connects(int n);
    // A new write verifier; uncommitted data stays.
    void change_write_verifier();
    // A simulated reboot: a new write verifier and all uncommitted data lost.
    void reboot();
    std::uint64_t write_verifier() const;
    void clear_faults();

    // Processes one call record (without its record mark) as a connection
    // would, without a socket: the encoded reply record (with its mark) or
    // empty when there is none; *close says whether the connection would
    // end. For fuzzing and tests of bad input.
    std::vector<char> serve_record(const void *p, std::size_t n, bool *close);

    // Every registered (program, version, procedure).
    struct proc_id {
        std::uint32_t prog, vers, proc;
    };
    std::vector<proc_id> procedures() const;

    // Number of connections currently open.
    int open_connections() const;

  private:
    struct conn;
    struct forced {
        int status = 0;
        int rpc_error = 0;   // 0: status forced, else accept_stat
    };
    void accept_loop();
    void serve(std::shared_ptr<conn> c);
    bool handle_record(const std::vector<char> &rec, std::vector<std::vector<char>> *out, bool *drop_mid);
    bool write_reply(conn &c, const std::vector<char> &rep, bool half);
    void log_call(const call_record &r);
    bool interruptible_sleep(int ms);

    options opts_;
    std::unique_ptr<fs> fs_;
    std::atomic<std::uint32_t> version_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;

    mutable std::mutex mu_;          // guards everything below
    std::condition_variable stop_cv_;
    std::map<std::uint64_t, std::map<std::uint32_t, procedure>> progs_;  // (prog << 32 | vers) -> procs
    std::vector<std::shared_ptr<conn>> conns_;
    std::deque<call_record> log_;
    std::function<void(const call_record &)> on_call_;
    int reply_delay_ms_ = 0;
    int reorder_window_ = 0;
    int drop_countdown_ = 0;
    bool drop_mid_record_ = false;
    int refuse_connects_ = 0;
    std::map<std::uint64_t, forced> forced_;  // (prog << 32 | proc)
};

}  // namespace qzsim
