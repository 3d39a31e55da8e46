// The simulated appliance: an ONC RPC server over TCP on loopback that
// answers the NFS program (100003 v3) and the MOUNT program (100005 v3) over
// an in-memory namespace. Tests start it in-process on an ephemeral port;
// the qzsim program runs the same server from the command line.
//
// One server is one appliance: one namespace served by one or more nodes,
// each its own listener (127.0.0.1, 127.0.0.2, ... on one port, or ::1 on
// one port each) with its own name and state. Every accepted connection
// has its context (qzsim_transport.h) and its own thread; its stream is
// plain TCP until a procedure switches it to TLS after its reply. A
// connection may also come in over an in-memory stream (attach(), fed by a
// simulated Fibre-Channel circuit) and is then served the same way.
//
// Arguments are decoded and results encoded with the protocol's own XDR
// routines (the protocol definition is shared on purpose); everything else
// (record marking, credentials, TLS, password hashes) is the appliance's
// own, straight from libtirpc's header coding, OpenSSL and libxcrypt, never
// the library's code. Fault rules and the call log are reachable only
// through this interface, never through the network.
#pragma once

#include "appliance/qzsim_proc.h"
#include "appliance/qzsim_profile.h"
#include "appliance/qzsim_rules.h"
#include "appliance/qzsim_transport.h"

#include <rpc/rpc.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qzsim {

// For a process that does nothing but serve: keeps the memory calls are
// served with, as a server would.  With the allocator's defaults each
// connection's thread gives its large buffers (and a truncated file's
// content) back and faults them in again, so the appliance's speed, and
// the kernel's for its clients, would hang on which arena a connection
// landed in and on what was freed last.
void keep_served_memory();

constexpr std::uint32_t NFS_PROG = 100003;
constexpr std::uint32_t NFS_VERS = 3;
constexpr std::uint32_t MOUNT_PROG = 100005;
constexpr std::uint32_t MOUNT_VERS = 3;

// The export root that clients mount; storage units are its top-level
// directories.
constexpr const char *EXPORT_ROOT = "/data/col1";

// Largest record the server accepts from a client (a 1 MiB write plus its
// header fits many times over), counted over all of a record's fragments;
// a longer record closes the connection.
constexpr std::size_t MAX_CALL_RECORD = 4u << 20;
// Largest READ / WRITE payload the server offers (FSINFO rtmax / wtmax).
constexpr std::uint32_t MAX_IO = 1u << 20;

struct options {
    std::uint16_t port = 0;        // 0: an ephemeral port
    bool ipv6 = false;             // bind ::1 instead of 127.0.0.x
    int nodes = 1;                 // appliance nodes over the one namespace
    std::uint32_t protocol_version = 60;  // what the appliance reports
    std::string data_dir;          // where qzsim keeps its call log and port file
    std::uint64_t max_file_size = 1ull << 30;  // memory limits of the namespace
    std::uint64_t capacity = 16ull << 30;
    std::size_t max_nodes = 1000000;           // namespace nodes (files), not appliance nodes
    std::size_t call_log_limit = 100000;       // entries; the oldest go first
    std::size_t call_log_bytes = 64u << 20;    // and at most about this much memory
    std::size_t max_connections = 256;  // beyond it the longest idle one is closed, else the new one
    profile prof;                  // protocol version, users, units, time-outs ...
    tls_settings tls;
};

// State of one appliance node.
enum class node_state {
    up,        // accepts and serves
    refusing,  // connects are refused (its listener is closed); open connections stay
    dropping,  // connects are accepted, every call closes its connection unanswered
};

struct node_info {
    int index = 0;
    std::string name;
    std::string address;   // "127.0.0.2" or "::1"
    std::uint16_t port = 0;
    node_state state = node_state::up;
    bool lookup_service = false;  // the node answers which node holds a storage unit
};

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
    // Closes the listeners and every connection and joins every thread.
    void stop();

    // The port of node 0 (every IPv4 node listens on it).
    std::uint16_t port() const { return port_; }
    const options &opts() const { return opts_; }
    std::uint32_t protocol_version() const { return version_.load(); }
    void set_protocol_version(std::uint32_t v) { version_.store(v); }

    // ---- profile ----
    profile get_profile() const;
    void set_profile(const profile &p);
    bool add_user(const std::string &name, const std::string &password, const std::vector<std::string> &roles,
                  std::string *why);

    // ---- nodes ----
    std::vector<node_info> nodes() const;
    node_info node(int i) const;
    // False when there is no such node or its listener cannot be opened again.
    bool set_node_state(int i, node_state s);
    void set_lookup_service(int i, bool on);
    // Which node holds a storage unit (the profile's, else node 0); the
    // lookup-service role answers with it.
    node_info unit_location(const std::string &unit) const;
    void set_unit_node(const std::string &unit, int node);

    // Adds or replaces a procedure of a program (later vendor procedures
    // register here).
    void register_proc(std::uint32_t prog, std::uint32_t vers, std::uint32_t proc, procedure p);
    // A copy of a registered procedure (vendor twins reuse the standard
    // ones); false when there is none.
    bool find_proc(std::uint32_t prog, std::uint32_t vers, std::uint32_t proc, procedure *out) const;
    // Puts fn in place of the NFS procedure proc, handing it the procedure
    // it replaces (name and coding unchanged); nothing when there is none.
    void wrap_proc(std::uint32_t proc, std::function<int(call_ctx &, void *, void *, const procedure &)> fn);

    fs &namespace_() { return *fs_; }
    const tls_contexts &tls() const { return tls_; }
    // Moves a connection to TLS of a mode (TLS_CERT_1WAY ... TLS_PSK): the
    // action a procedure leaves with call_ctx::after_reply. False when the
    // handshake fails (the connection then closes).
    bool start_tls(connection &c, int mode);

    // ---- call log ----
    std::vector<call_record> calls() const;
    void clear_calls();
    // Called for every logged call (qzsim writes them to its log file).
    void on_call(std::function<void(const call_record &)> cb);
    // Called for the server's own messages at or below the profile's log level.
    void on_log(std::function<void(int level, const std::string &)> cb);

    // ---- fault rules ----
    int add_rule(const fault_rule &r);
    rule_count rule_counts(int id) const;
    void remove_rule(int id);
    // Replies a hold rule keeps now, and their release: they go out at once.
    int held_replies(int rule_id) const;
    void release(int rule_id);
    // Shorthands kept for the procedure tests: rules without end.
    void force_status(std::uint32_t prog, std::uint32_t proc, int status);
    void force_rpc_error(std::uint32_t prog, std::uint32_t proc, int accept_stat);
    void refuse_connects(int n);
    // Removes every rule (held replies go out).
    void clear_faults();

    // A new write verifier; uncommitted data stays.
    void change_write_verifier();
    // A simulated reboot: a new write verifier and all uncommitted data lost.
    void reboot();
    std::uint64_t write_verifier() const;

    // A connection of node `node` over an in-memory stream instead of a
    // socket (a simulated Fibre-Channel circuit feeds it), served like an
    // accepted one: the same records, call log, fault rules and cap. Null
    // when the server does not run, the node refuses connects, a rule
    // refuses it or the cap leaves no room. Hanging the stream up closes
    // the connection.
    std::shared_ptr<mem_stream> attach(int node = 0, const std::string &peer = "mem");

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

    // Connections whose resources are still held (0 once every closed one
    // has been freed), and the ids of the open ones in order of arrival.
    int open_connections() const;
    std::vector<std::uint64_t> connection_ids() const;
    // Connections accepted and given a context since the start.
    std::uint64_t connections_accepted() const { return next_conn_id_.load() - 1; }
    // Buffer bytes the open connections hold for records being read.
    std::size_t input_buffered() const;

  private:
    struct conn;
    struct listener;
    struct outcome;
    void accept_loop();
    void accept_one(int node);
    // Gives a new connection its context and thread; false when the cap
    // leaves no room or the server stops.
    bool admit(int node, transport tr, const std::string &peer);
    void serve(const std::shared_ptr<conn> &c);
    outcome handle_record(connection *cn, int node, const std::vector<char> &rec);
    bool send_reply(conn &c, outcome &o);
    bool write_all(conn &c, const char *p, std::size_t n);
    bool wait_io(conn &c, short events, int timeout_ms);
    bool flush_parked(conn &c, bool all_reorders);
    void finish(const std::shared_ptr<conn> &c);
    bool open_listener(listener &l, std::string *why);
    void apply_node_states();
    void reap();
    void log_call(call_record &r);
    void log(int level, const std::string &text);

    options opts_;
    std::unique_ptr<fs> fs_;
    std::atomic<std::uint32_t> version_;
    tls_contexts tls_;
    fault_rules rules_;
    int wake_fd_ = -1;      // written once at stop: every poll wakes
    int reap_fd_ = -1;      // a connection ended: the acceptor joins it
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    bool started_ = false;
    std::thread acceptor_;
    std::uint64_t control_gen_ = 0, applied_gen_ = 0;  // node-state changes asked / applied (under mu_)
    std::atomic<std::uint64_t> next_conn_id_{1};

    mutable std::mutex mu_;          // guards everything below
    std::condition_variable stop_cv_;
    profile prof_;
    std::vector<std::unique_ptr<listener>> listeners_;
    std::map<std::uint64_t, std::map<std::uint32_t, procedure>> progs_;  // (prog << 32 | vers) -> procs
    std::vector<std::shared_ptr<conn>> conns_;
    std::deque<call_record> log_;
    std::size_t log_bytes_ = 0;
    std::function<void(const call_record &)> on_call_;
    std::mutex log_mu_;              // guards on_log_ alone
    std::function<void(int, const std::string &)> on_log_;
    std::atomic<int> log_level_{1};
    std::map<std::string, int> unit_nodes_;
};

}  // namespace qzsim
