/*
 * Turns a set of counted rules into a decision about each call or connect, and builds such rules
 * from text. Lookups walk the rule map under one mutex, pass over spent and non-matching rules,
 * and hand the rest to pick, which counts the match and says whether the rule acts. The counters
 * sit beside each rule in the map, so a rule sees just the traffic that comes after it was added,
 * and its counts are readable until it is removed. The text parser touches no shared state; its
 * result still has to be passed to add.
 */
#include "appliance/qzsim_rules.h"

#include <charconv>
#include <set>
#include <sstream>

namespace qzsim {

// Ids start at 1 and are not reused, even after remove or clear. The map is sorted by id, so
// walking it visits rules in the order they were added, which on_call relies on.
int fault_rules::add(const fault_rule &r)
{
    std::lock_guard<std::mutex> g(mu_);
    int id = next_++;
    rules_[id] = entry{r, {}};
    return id;
}

// Counts a match and says whether the rule acts on it; marks it spent when
// it has done all it was set to do.
bool fault_rules::pick(entry &e)
{
    const fault_rule &r = e.rule;
    // Counted before the test, so the first match is number 1. The caller holds mu_.
    std::uint64_t m = ++e.c.matched;
    bool act = false;
    switch (r.how) {
    case fault_rule::pick::nth:
        act = m == r.n;
        break;
    case fault_rule::pick::first:
        act = m <= r.n;
        break;
    case fault_rule::pick::every:
        // The n > 0 test keeps a zero away from the modulo. With n = 3 the rule acts on matches 3,
        // 6, 9 and so on.
        act = r.n > 0 && m % r.n == 0;
        break;
    }
    if (act)
        e.c.acted++;
    // A spent rule is skipped before matching, so its counts freeze here: nth(2) ends with matched
    // 2, and every(2, 2) acts on matches 2 and 4 and ends with matched 4. An every rule without a
    // limit stays live.
    if ((r.how == fault_rule::pick::nth && m >= r.n) || (r.how == fault_rule::pick::first && m >= r.n) ||
        (r.how == fault_rule::pick::every && r.limit > 0 && e.c.acted >= r.limit))
        e.c.spent = true;
    return act;
}

fault_plan fault_rules::on_call(std::uint32_t prog, std::uint32_t proc, std::uint64_t conn, int node)
{
    fault_plan p;
    std::lock_guard<std::mutex> g(mu_);
    for (auto &[id, e] : rules_) {
        const fault_rule &r = e.rule;
        // Connect rules are left out before they are counted; they count in on_connect.
        if (e.c.spent || r.action == fault_action::refuse_connect)
            continue;
        if ((r.prog != fault_rule::ANY && r.prog != prog) || (r.proc != fault_rule::ANY && r.proc != proc) ||
            (r.conn != 0 && r.conn != conn) || (r.node >= 0 && r.node != node))
            continue;
        // A match counts even when the rule does not act on it, and it counts for this rule
        // whatever other rules decide.
        if (!pick(e))
            continue;
        // The four answers replace one another, while the remaining actions add up: delays of 100
        // and 250 give 350 ms, and a hold or drop joins whichever answer won.
        switch (r.action) {
        // One answer per call: the rule added last decides it.
        case fault_action::status:
            p.status = true;
            p.status_value = r.value;
            p.refuse = 0;
            p.rpc_error = 0;
            // The empty value is -1 because 0 is an auth_stat a rule may ask for.
            p.auth_error = -1;
            break;
        case fault_action::refuse:
            p.status = false;
            p.refuse = r.value;
            p.rpc_error = 0;
            p.auth_error = -1;
            break;
        case fault_action::rpc_error:
            p.status = false;
            p.refuse = 0;
            p.rpc_error = r.value;
            p.auth_error = -1;
            break;
        case fault_action::auth_error:
            p.status = false;
            p.refuse = 0;
            p.rpc_error = 0;
            p.auth_error = r.value;
            break;
        case fault_action::drop_before: p.drop_before = true; break;
        case fault_action::drop_after: p.drop_after = true; break;
        case fault_action::cut_reply: p.cut = true; break;
        case fault_action::delay: p.delay_ms += r.delay_ms; break;
        // The id is kept, not a flag, since replies are released rule by rule; with two hold rules
        // the reply waits for both.
        case fault_action::hold: p.holds.push_back(id); break;
        case fault_action::reorder: p.reorder = true; break;
        case fault_action::none:
        case fault_action::refuse_connect:
            break;
        }
    }
    return p;
}

// Of the matching fields, connects are compared by node alone.
bool fault_rules::on_connect(int node)
{
    std::lock_guard<std::mutex> g(mu_);
    bool refuse = false;
    for (auto &[id, e] : rules_) {
        if (e.c.spent || e.rule.action != fault_action::refuse_connect || (e.rule.node >= 0 && e.rule.node != node))
            continue;
        // pick comes first in the expression so that a second matching rule still counts this
        // connect when an earlier one has already refused it.
        refuse = pick(e) || refuse;
    }
    return refuse;
}

// An unknown or removed id gives all zeros, the same as a rule that has matched nothing; exists
// tells the two apart.
rule_count fault_rules::count(int id) const
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = rules_.find(id);
    return it == rules_.end() ? rule_count{} : it->second.c;
}

bool fault_rules::exists(int id) const
{
    std::lock_guard<std::mutex> g(mu_);
    return rules_.count(id) != 0;
}

void fault_rules::remove(int id)
{
    std::lock_guard<std::mutex> g(mu_);
    rules_.erase(id);
}

void fault_rules::clear()
{
    std::lock_guard<std::mutex> g(mu_);
    rules_.clear();
}

namespace {

// A whole number, decimal or 0x-hexadecimal, no sign, no trailing bytes.
bool whole_number(const std::string &v, std::uint64_t max, std::uint64_t *out)
{
    int base = 10;
    std::size_t at = 0;
    // A bare "0x" is too short for this test, is read as decimal and fails on the x.
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        base = 16;
        at = 2;
    }
    if (at >= v.size())
        return false;
    std::uint64_t n = 0;
    const char *end = v.data() + v.size();
    // from_chars takes no sign or blank for an unsigned value and reports overflow. Comparing the
    // end pointer rejects "62x", where it stops after the 2.
    auto r = std::from_chars(v.data() + at, end, n, base);
    if (r.ec != std::errc() || r.ptr != end || n > max)
        return false;
    *out = n;
    return true;
}

}  // namespace

bool parse_fault_rule(const std::string &text, fault_rule *out, std::string *why)
{
    // Built in a local and copied out at the very end, so a failure leaves *out as it was. The
    // defaults make a lone action act once, on the first match.
    fault_rule r;
    std::set<std::string> seen;
    bool picked = false, acted = false, has_limit = false;
    std::istringstream in(text);
    std::string word;
    auto fail = [why](const std::string &m) {
        *why = m;
        return false;
    };
    while (in >> word) {
        const std::size_t eq = word.find('=');
        const std::string key = word.substr(0, eq);
        const std::string val = eq == std::string::npos ? std::string() : word.substr(eq + 1);
        if (!seen.insert(key).second)
            return fail("\"" + key + "\" given twice");
        // Bare actions.
        const std::pair<const char *, fault_action> bare[] = {
            {"drop_before", fault_action::drop_before}, {"drop_after", fault_action::drop_after},
            {"cut_reply", fault_action::cut_reply},     {"reorder", fault_action::reorder},
            {"refuse_connect", fault_action::refuse_connect},
        };
        bool done = false;
        for (auto &[name, act] : bare) {
            if (key != name)
                continue;
            if (eq != std::string::npos)
                return fail("\"" + key + "\" takes no value");
            if (acted)
                return fail("more than one action");
            r.action = act;
            acted = done = true;
        }
        if (done)
            continue;
        if (eq == std::string::npos)
            return fail("unknown word \"" + word + "\"");
        std::uint64_t n = 0;
        // Ids and counts may use all 64 bits. The rest stop at 2147483647, so the casts to int
        // stay positive and prog cannot come out as ANY.
        const std::uint64_t max = key == "conn" || key == "nth" || key == "every" || key == "first" || key == "limit"
                                      ? ~0ull
                                      : 0x7fffffffull;
        if (!whole_number(val, max, &n))
            return fail("bad number in \"" + word + "\"");
        if (key == "prog") {
            r.prog = static_cast<std::uint32_t>(n);
        } else if (key == "proc") {
            r.proc = static_cast<std::uint32_t>(n);
        } else if (key == "conn") {
            if (n == 0)
                return fail("connection ids start at 1");
            r.conn = n;
        } else if (key == "node") {
            r.node = static_cast<int>(n);
        } else if (key == "nth" || key == "every" || key == "first") {
            if (picked)
                return fail("more than one of nth, every, first");
            if (n == 0)
                return fail("\"" + key + "\" counts from 1");
            picked = true;
            r.how = key == "nth"     ? fault_rule::pick::nth
                    : key == "every" ? fault_rule::pick::every
                                     : fault_rule::pick::first;
            r.n = n;
        } else if (key == "limit") {
            has_limit = true;
            r.limit = n;
        } else if (key == "status" || key == "refuse" || key == "rpc_error" || key == "auth_error" || key == "delay") {
            if (acted)
                return fail("more than one action");
            acted = true;
            r.value = static_cast<int>(n);
            if (key == "status") {
                r.action = fault_action::status;
            } else if (key == "refuse") {
                if (n == 0)
                    return fail("a refusal needs a non-zero status");
                r.action = fault_action::refuse;
            } else if (key == "rpc_error") {
                if (n == 0)
                    return fail("rpc_error 0 is a success");
                r.action = fault_action::rpc_error;
            } else if (key == "auth_error") {
                r.action = fault_action::auth_error;
            } else {
                r.action = fault_action::delay;
                // Milliseconds belong in delay_ms, so the value set for all numeric actions above
                // is taken back.
                r.value = 0;
                r.delay_ms = static_cast<int>(n);
            }
        } else {
            return fail("unknown word \"" + word + "\"");
        }
    }
    if (!acted)
        return fail("no action");
    // Checked after the loop because words come in any order: "limit=2 every=5" is as good as the
    // reverse.
    if (has_limit && r.how != fault_rule::pick::every)
        return fail("limit goes with every");
    *out = r;
    return true;
}

}  // namespace qzsim
