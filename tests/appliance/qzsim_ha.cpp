// The appliance as one node of an HA pair (see qzsim_ha.h).
//
// The pair keeps the partner's copy of every file changed since its last
// COMMIT, taken before the first change: WRITEs answered FILE_SYNC and
// size changes are applied to it as they are answered (mirrored), a COMMIT
// drops it (the partner has the whole file then); UNSTABLE writes and
// INCLUDEs (55) are not applied.  A failover reboots the namespace (the
// uncommitted data goes) and puts each such file back to the partner's
// copy.  The pair also hands out the include streams and answers their
// recovery requests (131 with options 5 to 7).
#include "appliance/qzsim_ha.h"

#include "appliance/qzsim_fs.h"
#include "appliance/qzsim_meta.h"
#include "appliance/qzsim_stream.h"
#include "appliance/qzsim_wire.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qzsim {

namespace {

struct include_stream {
    std::uint64_t fileid = 0;
    bool failed_over = false;      // a failover came while it was open, not recovered yet
    bool used_after = false;       // and it carried includes after that failover
    bool lost = false;             // that failover put its file back (lost includes)
    bool recovering = false;       // a begin was answered 0, no done or failure yet
};

struct pair_state {
    std::mutex mu;  // taken before the namespace's
    ha_pair_state pub;
    ha_pair cfg;
    // The partner's copy of each file changed since its last COMMIT.
    std::map<std::uint64_t, std::vector<std::uint8_t>> partner;
    std::map<std::uint32_t, include_stream> streams;
    std::map<std::uint64_t, std::uint32_t> stream_of_file;
    std::uint32_t next_stream = HA_FIRST_INCLUDE_STREAM;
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

// The regular file a handle names, under the namespace's lock.
node *file_node(fs &f, const nfs_fh3 &fh)
{
    node *n = nullptr;
    if (f.from_fh(fh_val(fh), fh_len(fh), &n) != S_OK || n->type != T_REG)
        return nullptr;
    return n;
}

bool file_id(server &s, const nfs_fh3 &fh, std::uint64_t *id)
{
    fs &f = s.namespace_();
    std::lock_guard<std::mutex> g(f.mu);
    node *n = file_node(f, fh);
    if (n != nullptr)
        *id = n->fileid;
    return n != nullptr;
}

// Before a file changes: the partner's copy is what it holds now, unless a
// copy was taken since the file's last COMMIT.  Under P.mu.
void copy_before_change(server &s, pair_state &P, const nfs_fh3 &fh)
{
    fs &f = s.namespace_();
    std::lock_guard<std::mutex> g(f.mu);
    node *n = file_node(f, fh);
    if (n == nullptr || P.partner.count(n->fileid) != 0)
        return;
    std::vector<std::uint8_t> &c = P.partner[n->fileid];
    c.resize(n->data.size);
    n->data.read(0, c.size(), c.data());
}

void before_change(server &s, const nfs_fh3 &fh)
{
    pair_state &P = pair_of(s);
    std::lock_guard<std::mutex> g(P.mu);
    if (P.pub.enabled)
        copy_before_change(s, P, fh);
}

// Applies a mirrored change to the partner's copy of the file.
void mirror(server &s, const nfs_fh3 &fh, const std::function<void(std::vector<std::uint8_t> &)> &fn)
{
    std::uint64_t id = 0;
    if (!file_id(s, fh, &id))
        return;
    pair_state &P = pair_of(s);
    std::lock_guard<std::mutex> g(P.mu);
    auto it = P.partner.find(id);
    if (it != P.partner.end())
        fn(it->second);
}

void after_commit(server &s, const nfs_fh3 &fh)
{
    std::uint64_t id = 0;
    if (!file_id(s, fh, &id))
        return;
    pair_state &P = pair_of(s);
    std::lock_guard<std::mutex> g(P.mu);
    P.partner.erase(id);
}

// SETATTR (2, and its vendor twin 98): a size change is mirrored.
int setattr(call_ctx &c, void *av, void *rv, const procedure &inner)
{
    auto *a = static_cast<SETATTR3args *>(av);
    const bool sized = a->new_attributes.size.set_it != 0;
    if (sized)
        before_change(*c.srv, a->object);
    int st = inner.fn(c, av, rv);
    if (sized && st == S_OK && static_cast<SETATTR3res *>(rv)->status == 0) {
        const std::uint64_t size = a->new_attributes.size.set_size3_u.size;
        mirror(*c.srv, a->object, [size](std::vector<std::uint8_t> &v) { v.resize(size); });
    }
    return st;
}

// INCLUDE: the included bytes are the active node's only until a COMMIT;
// an include stream asked for (0x40) is the pair's own, one per file.
int include(call_ctx &c, void *av, void *rv, const procedure &inner)
{
    auto *a = static_cast<QZP_SYN_WR3args *>(av);
    auto *r = static_cast<QZP_SYN_WR3res *>(rv);
    if (a->extents.extents_len != 0)
        before_change(*c.srv, a->file);
    int st = inner.fn(c, av, rv);
    if (st != S_OK || r->status != 0)
        return st;
    pair_state &P = pair_of(*c.srv);
    std::uint64_t id = 0;
    if (!file_id(*c.srv, a->file, &id))
        return st;
    std::lock_guard<std::mutex> g(P.mu);
    if (!P.pub.enabled)
        return st;
    auto known = P.streams.find(a->stream);
    if (known != P.streams.end() && known->second.fileid == id && known->second.failed_over &&
        !known->second.recovering && a->extents.extents_len != 0)
        known->second.used_after = true;
    if ((static_cast<std::uint32_t>(a->include_flags) & 0x40u) != 0) {
        auto mine = P.stream_of_file.find(id);
        if (mine == P.stream_of_file.end()) {
            const std::uint32_t idx = P.next_stream++;
            P.streams[idx].fileid = id;
            mine = P.stream_of_file.emplace(id, idx).first;
            P.pub.include_streams++;
        }
        r->new_stream = mine->second;
    }
    return st;
}

// KSVCOMMIT names the file's include stream (its one option word): the
// stream ends with a successful commit.
int ksv_commit(call_ctx &c, void *av, void *rv, const procedure &inner)
{
    auto *a = static_cast<QZP_COMMIT3args *>(av);
    int st = inner.fn(c, av, rv);
    if (st != S_OK || static_cast<QZP_COMMIT3res *>(rv)->reply.status != 0 || a->ext_words.ext_words_len == 0)
        return st;
    pair_state &P = pair_of(*c.srv);
    std::lock_guard<std::mutex> g(P.mu);
    auto it = P.streams.find(a->ext_words.ext_words_val[0]);
    if (it != P.streams.end()) {
        P.stream_of_file.erase(it->second.fileid);
        P.streams.erase(it);
    }
    return st;
}

// HA_RECOVERY of include streams (options 5, 6, 7 naming one of the
// pair's); everything else goes to the stream layer's handler.
int ha_recovery(call_ctx &c, void *av, void *rv, const procedure &inner)
{
    auto *a = static_cast<HA_RECOVERY3args *>(av);
    auto *r = static_cast<HA_RECOVERY3res *>(rv);
    const std::uint32_t op = static_cast<std::uint32_t>(a->option);
    if ((op < 5 || op > 7) || a->files.files_len != 1)
        return inner.fn(c, av, rv);
    pair_state &P = pair_of(*c.srv);
    std::unique_lock<std::mutex> g(P.mu);
    auto it = P.streams.find(a->files.files_val[0]);
    if (!P.pub.enabled || it == P.streams.end()) {
        g.unlock();
        return inner.fn(c, av, rv);
    }
    c.arg("option", std::to_string(op));
    c.arg("include_stream", std::to_string(it->first));
    include_stream &is = it->second;
    int st = S_OK;
    if (op == 5) {
        if (is.used_after || !is.lost) {
            st = HA_SKIP_STATUS;
            P.pub.include_skips++;
            is.failed_over = is.used_after = false;
        } else {
            is.recovering = true;
            P.pub.include_begins++;
        }
    } else {
        (op == 6 ? P.pub.include_dones : P.pub.include_fails)++;
        is.recovering = is.failed_over = is.used_after = is.lost = false;
    }
    r->version = a->version;
    r->status = static_cast<nfsstat3>(st);
    return st;
}

void wrap_procs(server &s)
{
    s.wrap_proc(7, [](call_ctx &c, void *av, void *rv, const procedure &inner) {
        auto *a = static_cast<WRITE3args *>(av);
        pair_state &P = pair_of(*c.srv);
        bool stable;
        {
            std::lock_guard<std::mutex> g(P.mu);
            if (!P.pub.enabled)
                return inner.fn(c, av, rv);
            stable = P.cfg.stable_writes;
            copy_before_change(*c.srv, P, a->file);
        }
        // A pair that mirrors before it answers answers FILE_SYNC (the
        // NVRAM-bypass request, 3, keeps its own answer).
        if (stable && a->stable != 3)
            a->stable = FILE_SYNC;
        int st = inner.fn(c, av, rv);
        auto *r = static_cast<WRITE3res *>(rv);
        if (st == S_OK && r->status == 0 && r->WRITE3res_u.resok.committed == FILE_SYNC) {
            const std::uint64_t off = a->offset;
            const std::uint8_t *p = reinterpret_cast<const std::uint8_t *>(a->data.data_val);
            const std::size_t n = r->WRITE3res_u.resok.count;
            mirror(*c.srv, a->file, [off, p, n](std::vector<std::uint8_t> &v) {
                if (v.size() < off + n)
                    v.resize(off + n);
                std::copy(p, p + n, v.begin() + static_cast<std::ptrdiff_t>(off));
            });
        }
        return st;
    });
    s.wrap_proc(21, [](call_ctx &c, void *av, void *rv, const procedure &inner) {
        auto *a = static_cast<READ3args *>(av);
        int st = inner.fn(c, av, rv);
        if (st == S_OK && static_cast<COMMIT3res *>(rv)->status == 0)
            after_commit(*c.srv, a->file);
        return st;
    });
    s.wrap_proc(2, setattr);
    s.wrap_proc(98, setattr);
    s.wrap_proc(55, include);
    s.wrap_proc(97, ksv_commit);
    s.wrap_proc(131, ha_recovery);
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
    const std::uint64_t when = fs::now().sec;
    {
        // Held throughout, so that no call changes a file between the
        // restart and its copy being put back.
        std::lock_guard<std::mutex> g(P.mu);
        std::map<std::uint64_t, std::vector<std::uint8_t>> back;
        if (plan.lose_since_commit)
            back.swap(P.partner);
        P.partner.clear();
        for (auto &[idx, is] : P.streams) {
            (void)idx;
            is.failed_over = true;
            is.used_after = is.recovering = is.lost = false;
        }
        P.pub.failovers++;
        P.pub.failover_time = when;
        P.pub.active = P.pub.active == P.cfg.active ? P.cfg.partner : P.cfg.active;
        s.reboot();
        // The partner serves its own copies.
        fs &f = s.namespace_();
        std::lock_guard<std::mutex> fg(f.mu);
        for (auto &[id, copy] : back) {
            node *n = f.get(id);
            if (n == nullptr || n->type != T_REG)
                continue;
            std::vector<std::uint8_t> now(n->data.size);
            n->data.read(0, now.size(), now.data());
            if (now == copy)
                continue;
            std::uint64_t changed = now.size() > copy.size() ? now.size() - copy.size() : 0;
            for (std::size_t i = 0; i < now.size() && i < copy.size(); i++)
                changed += now[i] != copy[i];
            if (f.truncate(n, copy.size()) == S_OK &&
                (copy.empty() || f.write(n, 0, copy.data(), copy.size(), true) == S_OK))
                P.pub.bytes_lost += changed;
            auto it = P.stream_of_file.find(id);
            if (it != P.stream_of_file.end())
                P.streams[it->second].lost = true;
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
