// The appliance as one node of an HA pair (see qzsim_ha.h).
//
// The pair watches WRITE (7, which the vendor writes call), COMMIT (21,
// which KSVCOMMIT calls) and INCLUDE (55): a file written or included into
// since its last COMMIT is "unmirrored", and remembers the size it had at
// that COMMIT.  A failover cuts such files back to that size, reboots the
// namespace and arms the 5549 answers.
#include "appliance/qzsim_ha.h"

#include "appliance/qzsim_fs.h"
#include "appliance/qzsim_meta.h"
#include "appliance/qzsim_stream.h"
#include "appliance/qzsim_wire.h"

#include <map>
#include <mutex>
#include <utility>

namespace qzsim {

namespace {

struct pair_state {
    std::mutex mu;  // taken before the namespace's
    ha_pair_state pub;
    ha_pair cfg;
    // Unmirrored files: file id -> size at their last COMMIT.
    std::map<std::uint64_t, std::uint64_t> unmirrored;
    // Sizes the last COMMIT of each file left.
    std::map<std::uint64_t, std::uint64_t> committed;
};

std::mutex g_mu;
std::map<const server *, std::unique_ptr<pair_state>> g_pairs;

pair_state &pair_of(server &s)
{
    std::lock_guard<std::mutex> g(g_mu);
    auto &p = g_pairs[&s];
    if (!p)
        p = std::make_unique<pair_state>();
    return *p;
}

bool enabled(server &s)
{
    pair_state &P = pair_of(s);
    std::lock_guard<std::mutex> g(P.mu);
    return P.pub.enabled;
}

// The file a handle names and its size now, under the namespace's lock.
bool file_of(server &s, const nfs_fh3 &fh, std::uint64_t *id, std::uint64_t *size)
{
    fs &f = s.namespace_();
    std::lock_guard<std::mutex> g(f.mu);
    node *n = nullptr;
    if (f.from_fh(fh_val(fh), fh_len(fh), &n) != S_OK || n->type != T_REG)
        return false;
    *id = n->fileid;
    *size = n->data.size;
    return true;
}

// Before a file changes: it becomes unmirrored, keeping the size its last
// COMMIT left (or the size it has now, before its first change).
void before_change(server &s, const nfs_fh3 &fh)
{
    if (!enabled(s))
        return;
    std::uint64_t id = 0, size = 0;
    if (!file_of(s, fh, &id, &size))
        return;
    pair_state &P = pair_of(s);
    std::lock_guard<std::mutex> g(P.mu);
    if (!P.pub.enabled || P.unmirrored.count(id) != 0)
        return;
    auto c = P.committed.find(id);
    P.unmirrored[id] = c != P.committed.end() ? c->second : size;
}

void after_commit(server &s, const nfs_fh3 &fh)
{
    if (!enabled(s))
        return;
    std::uint64_t id = 0, size = 0;
    if (!file_of(s, fh, &id, &size))
        return;
    pair_state &P = pair_of(s);
    std::lock_guard<std::mutex> g(P.mu);
    P.unmirrored.erase(id);
    P.committed[id] = size;
}

void wrap(server &s, std::uint32_t num, std::function<int(call_ctx &, void *, void *, const procedure &)> fn)
{
    procedure p;
    if (!s.find_proc(NFS_PROG, NFS_VERS, num, &p))
        return;
    procedure inner = p;
    p.fn = [fn, inner](call_ctx &c, void *a, void *r) { return fn(c, a, r, inner); };
    s.register_proc(NFS_PROG, NFS_VERS, num, std::move(p));
}

void wrap_procs(server &s)
{
    wrap(s, 7, [](call_ctx &c, void *av, void *rv, const procedure &inner) {
        auto *a = static_cast<WRITE3args *>(av);
        before_change(*c.srv, a->file);
        pair_state &P = pair_of(*c.srv);
        bool stable;
        {
            std::lock_guard<std::mutex> g(P.mu);
            stable = P.pub.enabled && P.cfg.stable_writes;
        }
        // A pair that mirrors before it answers answers FILE_SYNC (the
        // NVRAM-bypass request, 3, keeps its own answer).
        if (stable && a->stable != 3)
            a->stable = FILE_SYNC;
        return inner.fn(c, av, rv);
    });
    wrap(s, 21, [](call_ctx &c, void *av, void *rv, const procedure &inner) {
        auto *a = static_cast<READ3args *>(av);
        int st = inner.fn(c, av, rv);
        if (st == S_OK)
            after_commit(*c.srv, a->file);
        return st;
    });
    wrap(s, 55, [](call_ctx &c, void *av, void *rv, const procedure &inner) {
        auto *a = static_cast<QZP_SYN_WR3args *>(av);
        if (a->extents.extents_len != 0)
            before_change(*c.srv, a->file);
        return inner.fn(c, av, rv);
    });
}

}  // namespace

void register_ha_procs(server &s)
{
    {
        // A server made at the address of an earlier one starts afresh.
        std::lock_guard<std::mutex> g(g_mu);
        g_pairs[&s] = std::make_unique<pair_state>();
    }
    wrap_procs(s);
}

void enable_ha_pair(server &s, const ha_pair &p)
{
    pair_state &P = pair_of(s);
    {
        std::lock_guard<std::mutex> g(P.mu);
        P.cfg = p;
        P.pub.enabled = true;
        P.pub.active = p.active;
    }
    {
        meta_state &m = meta(s);
        std::lock_guard<std::mutex> g(m.mu);
        m.s.ha_words[1] = 1;  // the local state: HA on
        m.s.ha_words[3] = p.buffer_mib;
        m.s.ha_texts[0] = p.active;
        m.s.ha_texts[1] = p.partner;
    }
    profile prof = s.get_profile();
    if (prof.capabilities.empty())
        prof.capabilities.push_back(0);
    prof.capabilities.front() |= CAP_HA;
    s.set_profile(prof);
}

std::vector<int> failover(server &s, const failover_plan &plan)
{
    pair_state &P = pair_of(s);
    std::map<std::uint64_t, std::uint64_t> cut;
    const std::uint64_t when = fs::now().sec;
    {
        std::lock_guard<std::mutex> g(P.mu);
        if (plan.lose_since_commit)
            cut.swap(P.unmirrored);
        P.unmirrored.clear();
        P.pub.failovers++;
        P.pub.failover_time = when;
        P.pub.active = P.pub.active == P.cfg.active ? P.cfg.partner : P.cfg.active;
    }
    s.reboot();
    {
        fs &f = s.namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        for (auto [id, size] : cut) {
            node *n = f.get(id);
            if (n == nullptr || n->type != T_REG || n->data.size <= size)
                continue;
            const std::uint64_t lost = n->data.size - size;
            if (f.truncate(n, size) == S_OK) {
                std::lock_guard<std::mutex> pg(P.mu);
                P.pub.bytes_lost += lost;
            }
        }
    }
    {
        // The partner answers with its own node name first.
        meta_state &m = meta(s);
        std::lock_guard<std::mutex> g(m.mu);
        std::swap(m.s.ha_texts[0], m.s.ha_texts[1]);
    }
    set_failover_time(s, when);
    std::vector<int> rules;
    for (std::uint32_t proc : plan.answer_5549)
        rules.push_back(s.add_rule(fault_rule{}.call(NFS_PROG, proc).nth(1).answer_status(HA_FAILOVER_STATUS)));
    return rules;
}

ha_pair_state ha_state(server &s)
{
    pair_state &P = pair_of(s);
    std::lock_guard<std::mutex> g(P.mu);
    return P.pub;
}

}  // namespace qzsim
