// Counted fault rules of the simulated appliance. A rule matches calls (a
// procedure or any, a connection or any, a node or any), picks among the
// calls it matches (the n-th, every k-th, or the first n), acts on the ones
// it picks, and expires once spent. Each rule counts on its own.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qzsim {

enum class fault_action {
    none,
    status,            // answer with this status in the result record (the procedure does not run)
    refuse,            // the procedure checks the call, answers this status and takes nothing of it
                       // (a refused SEND_REFS uses up its sequence number, as a fan-out refusal
                       // does); procedures without such an answer take it as status
    rpc_error,         // answer with this accept_stat (PROC_UNAVAIL, SYSTEM_ERR, ...)
    auth_error,        // deny with this auth_stat
    drop_before,       // carry the call out, close the connection instead of answering
    drop_after,        // answer, then close the connection
    cut_reply,         // send half of the reply record, then close the connection
    delay,             // send the reply after delay_ms (later calls are answered meanwhile)
    hold,              // keep the reply until the test releases it (server::release)
    reorder,           // send the reply after the connection's next reply
    refuse_connect,    // matches connects, not calls: accept and close at once
};

struct fault_rule {
    static constexpr std::uint32_t ANY = 0xffffffffu;
    // Matching
    std::uint32_t prog = ANY, proc = ANY;
    std::uint64_t conn = 0;   // connection id, 0: any
    int node = -1;            // node index, -1: any
    // Picking among the matches
    enum class pick { nth, every, first } how = pick::first;
    std::uint64_t n = 1;
    std::uint64_t limit = 0;  // every k-th: acts at most this often (0: until removed)
    // Acting
    fault_action action = fault_action::none;
    int value = 0;
    int delay_ms = 0;

    fault_rule &call(std::uint32_t pg, std::uint32_t pc) { prog = pg; proc = pc; return *this; }
    fault_rule &on_conn(std::uint64_t id) { conn = id; return *this; }
    fault_rule &on_node(int i) { node = i; return *this; }
    fault_rule &nth(std::uint64_t k) { how = pick::nth; n = k; return *this; }
    fault_rule &every(std::uint64_t k, std::uint64_t times = 0) { how = pick::every; n = k; limit = times; return *this; }
    fault_rule &first(std::uint64_t k) { how = pick::first; n = k; return *this; }
    fault_rule &answer_status(int st) { action = fault_action::status; value = st; return *this; }
    fault_rule &refuse(int st) { action = fault_action::refuse; value = st; return *this; }
    fault_rule &answer_rpc_error(int accept_stat) { action = fault_action::rpc_error; value = accept_stat; return *this; }
    fault_rule &answer_auth_error(int why) { action = fault_action::auth_error; value = why; return *this; }
    fault_rule &drop_before() { action = fault_action::drop_before; return *this; }
    fault_rule &drop_after() { action = fault_action::drop_after; return *this; }
    fault_rule &cut_reply() { action = fault_action::cut_reply; return *this; }
    fault_rule &delay(int ms) { action = fault_action::delay; delay_ms = ms; return *this; }
    fault_rule &hold() { action = fault_action::hold; return *this; }
    fault_rule &reorder() { action = fault_action::reorder; return *this; }
    fault_rule &refuse_connects() { action = fault_action::refuse_connect; return *this; }
};

// What the rules do to one call.
struct fault_plan {
    bool status = false;
    int status_value = 0;
    int refuse = 0;        // status of a refusal, 0: none
    int rpc_error = 0;     // accept_stat, 0: none
    int auth_error = -1;   // auth_stat, -1: none
    bool drop_before = false, drop_after = false, cut = false, reorder = false;
    int delay_ms = 0;
    std::vector<int> holds;  // ids of the rules that hold the reply
};

struct rule_count {
    std::uint64_t matched = 0;  // calls (or connects) the rule matched
    std::uint64_t acted = 0;    // of those, the ones it acted on
    bool spent = false;         // expired
};

// A rule from its text, the form qzsim's --fault takes: words separated by
// blanks, in any order, each at most once:
//   matching  prog=N proc=N conn=N node=N          (absent: any)
//   picking   nth=N | every=N [limit=N] | first=N  (absent: first=1)
//   acting    status=N | refuse=N | rpc_error=N | auth_error=N | delay=MS |
//             drop_before | drop_after | cut_reply | reorder | refuse_connect
// Exactly one action. Numbers are decimal or 0x-hexadecimal. Holds are not
// offered (nothing outside a test could release them). False, with the
// reason, for any word it does not know or any value it cannot take whole.
bool parse_fault_rule(const std::string &text, fault_rule *out, std::string *why);

class fault_rules {
  public:
    int add(const fault_rule &r);
    // The plan for one call; counts it in every live rule it matches.
    fault_plan on_call(std::uint32_t prog, std::uint32_t proc, std::uint64_t conn, int node);
    // True when a rule refuses this connect.
    bool on_connect(int node);
    rule_count count(int id) const;
    bool exists(int id) const;
    void remove(int id);
    void clear();

  private:
    struct entry {
        fault_rule rule;
        rule_count c;
    };
    bool pick(entry &e);
    mutable std::mutex mu_;
    std::map<int, entry> rules_;  // in the order they were added
    int next_ = 1;
};

}  // namespace qzsim
