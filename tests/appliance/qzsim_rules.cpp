#include "appliance/qzsim_rules.h"

namespace qzsim {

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
        act = r.n > 0 && m % r.n == 0;
        break;
    }
    if (act)
        e.c.acted++;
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
        if (e.c.spent || r.action == fault_action::refuse_connect)
            continue;
        if ((r.prog != fault_rule::ANY && r.prog != prog) || (r.proc != fault_rule::ANY && r.proc != proc) ||
            (r.conn != 0 && r.conn != conn) || (r.node >= 0 && r.node != node))
            continue;
        if (!pick(e))
            continue;
        switch (r.action) {
        // One answer per call: the rule added last decides it.
        case fault_action::status:
            p.status = true;
            p.status_value = r.value;
            p.rpc_error = 0;
            p.auth_error = -1;
            break;
        case fault_action::rpc_error:
            p.status = false;
            p.rpc_error = r.value;
            p.auth_error = -1;
            break;
        case fault_action::auth_error:
            p.status = false;
            p.rpc_error = 0;
            p.auth_error = r.value;
            break;
        case fault_action::drop_before: p.drop_before = true; break;
        case fault_action::drop_after: p.drop_after = true; break;
        case fault_action::cut_reply: p.cut = true; break;
        case fault_action::delay: p.delay_ms += r.delay_ms; break;
        case fault_action::hold: p.holds.push_back(id); break;
        case fault_action::reorder: p.reorder = true; break;
        case fault_action::none:
        case fault_action::refuse_connect:
            break;
        }
    }
    return p;
}

bool fault_rules::on_connect(int node)
{
    std::lock_guard<std::mutex> g(mu_);
    bool refuse = false;
    for (auto &[id, e] : rules_) {
        if (e.c.spent || e.rule.action != fault_action::refuse_connect || (e.rule.node >= 0 && e.rule.node != node))
            continue;
        refuse = pick(e) || refuse;
    }
    return refuse;
}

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

}  // namespace qzsim
