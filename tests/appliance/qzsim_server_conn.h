// The server's private records of connections, listeners and call outcomes,
// shared by its source files.
#pragma once

#include "appliance/qzsim_server.h"

#include <chrono>

namespace qzsim {

using steady = std::chrono::steady_clock;

// A reply on its way out, with what must happen once it is written.
struct out_reply {
    std::vector<char> bytes;
    std::vector<std::function<bool(connection &)>> after;
    bool drop_after = false;
    std::vector<int> holds;                 // hold rules still keeping it
    steady::time_point due{};               // delayed until then (epoch: not delayed)
    bool reorder = false;                   // goes after the connection's next reply
    steady::time_point reorder_until{};     // ... or at this time, whichever is first
};

struct server::conn {
    connection ctx;
    std::thread th;
    int evfd = -1;          // wakes the connection: a release, a kill (closed with the connection)
    // Guarded by the server's mutex:
    bool done = false;      // the thread has freed the connection's resources
    bool kill = false;      // close it
    steady::time_point idle_since{};  // waiting for a record since then
    bool idle = false;
    std::deque<out_reply> parked;     // delayed, held and reordered replies
    std::atomic<std::size_t> buffered{0};  // input bytes held for the record being read
};

struct server::listener {
    int fd = -1;
    node_info info;
    node_state want = node_state::up;  // applied by the acceptor
};

struct server::outcome {
    bool keep = true;          // false: the connection closes (garbage, a dropping node)
    std::vector<char> reply;   // empty: no reply (one-way, dropped)
    fault_plan plan;
    std::vector<std::function<bool(connection &)>> after;
};

}  // namespace qzsim
