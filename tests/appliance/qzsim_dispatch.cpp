// One call record in, its reply out: the RPC frame (header, credentials,
// program, version, procedure), the fault rules, the call log; and the
// server's settings.
#include "appliance/qzsim_fs.h"
#include "appliance/qzsim_io.h"
#include "appliance/qzsim_server.h"
#include "appliance/qzsim_server_conn.h"

#include <arpa/inet.h>
#include <cstring>
#include <ctime>

namespace qzsim {

namespace {

// Credential and verifier bodies of one call; xdr_callmsg decodes into them.
struct call_bodies {
    // As long as the longest body xdr_callmsg accepts, so whatever it decodes fits.
    char cred[MAX_AUTH_BYTES];
    char verf[MAX_AUTH_BYTES];
};

// Index into progs_: program in the upper 32 bits, version in the lower, so procedures() and the
// mismatch scan can take both back out of a key.
std::uint64_t key(std::uint32_t hi, std::uint32_t lo) { return (std::uint64_t(hi) << 32) | lo; }

// Encodes a reply record (header and, for SUCCESS, the results).
bool encode_reply(struct rpc_msg *reply, std::vector<char> *out)
{
    u_long n = xdr_sizeof(reinterpret_cast<xdrproc_t>(xdr_replymsg), reply);
    if (n == 0)
        return false;
    // The four spare bytes in front are for the record mark, filled in once the encoded length is
    // known.
    out->assign(n + 4, 0);
    XDR x;
    xdrmem_create(&x, out->data() + 4, static_cast<u_int>(n), XDR_ENCODE);
    bool ok = xdr_replymsg(&x, reply);
    u_int used = xdr_getpos(&x);
    xdr_destroy(&x);
    if (!ok)
        return false;
    out->resize(used + 4);
    // RPC over TCP puts a mark before each fragment: the top bit for the last one, the other 31
    // for the length without the mark. A plain success with no results is 24 bytes, so its mark is
    // 0x80000018.
    std::uint32_t mark = htonl(LAST_FRAG | used);
    std::memcpy(out->data(), &mark, 4);
    return true;
}

// The AUTH_UNIX body (RFC 5531): stamp, machine name of at most 255 bytes,
// uid, gid, at most 16 more gids, and nothing after. Decoded here rather than
// by libtirpc's routine, which is not safe on several threads at once.
bool parse_auth_unix(const char *p, std::size_t n, call_record *cr)
{
    std::size_t at = 0;
    auto word = [&](std::uint32_t *w) {
        // at never passes n, here or in the name check below, so the subtraction cannot wrap.
        if (n - at < 4)
            return false;
        std::memcpy(w, p + at, 4);
        *w = ntohl(*w);
        at += 4;
        return true;
    };
    std::uint32_t stamp, len, uid, gid, ngids, g;
    // The limit of 255 is tested before the rounding, so len + 3 cannot overflow. XDR pads to four
    // bytes: a name of 5 takes 8.
    if (!word(&stamp) || !word(&len) || len > 255 || (len + 3) / 4 * 4 > n - at)
        return false;
    cr->machine.assign(p + at, len);
    at += (len + 3) / 4 * 4;
    if (!word(&uid) || !word(&gid) || !word(&ngids) || ngids > 16)
        return false;
    std::vector<std::uint32_t> gids;
    for (std::uint32_t i = 0; i < ngids; i++) {
        if (!word(&g))
            return false;
        gids.push_back(g);
    }
    // Stored only after the whole list was read. The machine name is set earlier, so a call
    // refused for a short gid list is still logged with it.
    cr->uid = uid;
    cr->gid = gid;
    cr->gids = std::move(gids);
    return at == n;
}

std::uint64_t wall_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Values longer than this are shortened in the log (names and paths run to
// 4 KiB; the log keeps a head and the length).
constexpr std::size_t LOG_VALUE_MAX = 128;
constexpr std::size_t LOG_SUMMARY_MAX = 512;

// Keeps max - 32 bytes, which leaves room for the longest tail (31 bytes with a 20-digit length),
// so the result never exceeds max and a second pass changes nothing. 4096 bytes with max 128
// become 96 bytes plus "...(4096 bytes)", 111 in all. max has to be at least 32.
std::string shorten(const std::string &v, std::size_t max)
{
    if (v.size() <= max)
        return v;
    return v.substr(0, max - 32) + "...(" + std::to_string(v.size()) + " bytes)";
}

bool key_char(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-'; }

// "fh=12 name=a b off=0": a word "key=" starts a field, other words go on
// with the value before.
std::vector<std::pair<std::string, std::string>> split_summary(const std::string &s)
{
    // The example above gives fh=12, name="a b", off=0. Two spaces in a row make an empty word,
    // which is appended like any other, so the inner spacing of a value survives.
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t at = 0;
    while (at < s.size()) {
        std::size_t sp = s.find(' ', at);
        std::string word = s.substr(at, sp == std::string::npos ? std::string::npos : sp - at);
        std::size_t eq = word.find('=');
        bool is_key = eq != std::string::npos && eq > 0;
        for (std::size_t i = 0; is_key && i < eq; i++)
            is_key = key_char(word[i]);
        if (is_key)
            out.emplace_back(word.substr(0, eq), word.substr(eq + 1));
        else if (!out.empty())
            out.back().second += " " + word;
        else
            out.emplace_back("", word);
        if (sp == std::string::npos)
            break;
        at = sp + 1;
    }
    return out;
}

// Counts sizes, not capacities, so the log's copy weighs the same when log_call drops it as when
// it was added, and log_bytes_ does not drift.
std::size_t record_bytes(const call_record &r)
{
    std::size_t n = sizeof r + r.name.size() + r.args.size() + r.machine.size() + 4 * r.gids.size();
    for (auto &f : r.fields)
        n += sizeof f + f.first.size() + f.second.size();
    return n;
}

}  // namespace

// Decodes one call record and produces its reply.
server::outcome server::handle_record(connection *cn, int node, const std::vector<char> &rec)
{
    outcome o;
    call_bodies bodies;
    struct rpc_msg call {};
    // With buffers given, xdr_callmsg fills them instead of allocating, so neither body has to be
    // freed.
    call.rm_call.cb_cred.oa_base = bodies.cred;
    call.rm_call.cb_verf.oa_base = bodies.verf;
    XDR x;
    // Decoding only reads the record, so the cast does not let it be changed. The stream stays
    // open after the header, because the arguments follow it and are decoded from that position
    // further down.
    xdrmem_create(&x, const_cast<char *>(rec.data()), static_cast<u_int>(rec.size()), XDR_DECODE);
    // xdr_callmsg refuses any RPC version but 2; answer those with
    // RPC_MISMATCH instead of dropping the client.
    std::uint32_t head[3] = {0, 0, 0};
    if (rec.size() >= sizeof head)
        std::memcpy(head, rec.data(), sizeof head);
    bool other_version = rec.size() >= sizeof head && ntohl(head[1]) == CALL && ntohl(head[2]) != 2;
    if (other_version) {
        // Only the id and the RPC version are taken from such a call; program, procedure and
        // credentials stay zero in its log entry.
        call.rm_xid = ntohl(head[0]);
        call.rm_call.cb_rpcvers = ntohl(head[2]);
    } else if (!xdr_callmsg(&x, &call) || call.rm_direction != CALL) {
        xdr_destroy(&x);
        o.keep = false;  // garbage: the connection closes
        return o;
    }

    call_record cr;
    cr.xid = call.rm_xid;
    cr.prog = static_cast<std::uint32_t>(call.rm_call.cb_prog);
    cr.vers = static_cast<std::uint32_t>(call.rm_call.cb_vers);
    cr.proc = static_cast<std::uint32_t>(call.rm_call.cb_proc);
    cr.flavor = static_cast<std::uint32_t>(call.rm_call.cb_cred.oa_flavor);
    cr.name = "?";
    cr.conn = cn ? cn->id : 0;
    cr.node = node;
    cr.tls_mode = cn ? cn->tls_mode : 0;
    cr.time_ns = wall_ns();

    struct rpc_msg reply {};
    reply.rm_xid = call.rm_xid;
    reply.rm_direction = REPLY;
    reply.rm_reply.rp_stat = MSG_ACCEPTED;
    reply.acpted_rply.ar_verf = _null_auth;
    reply.acpted_rply.ar_stat = SUCCESS;
    reply.acpted_rply.ar_results.proc = xp(xdr_proc_none);
    reply.acpted_rply.ar_results.where = nullptr;

    // Turns the reply into a denial and marks the record. Adding 100 keeps these codes apart from
    // accept_stat values and from the 200 used for a version mismatch: AUTH_TOOWEAK, 5, is logged
    // as 105.
    auto deny_auth = [&](enum auth_stat why) {
        reply.rm_reply.rp_stat = MSG_DENIED;
        reply.rjcted_rply.rj_stat = AUTH_ERROR;
        reply.rjcted_rply.rj_why = why;
        cr.status = -1;
        cr.rpc_error = 100 + why;
    };

    bool auth_ok = true;
    // Comes before the flavours: with another RPC version xdr_callmsg was not run and bodies.cred
    // holds nothing to parse.
    if (call.rm_call.cb_rpcvers != 2) {
        reply.rm_reply.rp_stat = MSG_DENIED;
        reply.rjcted_rply.rj_stat = RPC_MISMATCH;
        reply.rjcted_rply.rj_vers.low = 2;
        reply.rjcted_rply.rj_vers.high = 2;
        cr.status = -1;
        cr.rpc_error = 200;
        auth_ok = false;
    } else if (cr.flavor == AUTH_UNIX) {
        if (!parse_auth_unix(bodies.cred, call.rm_call.cb_cred.oa_length, &cr)) {
            deny_auth(AUTH_BADCRED);
            auth_ok = false;
        }
    } else if (cr.flavor == AUTH_NONE && cr.proc == 0) {
        // NULL stays callable without credentials (RFC 2623), as on any
        // sec=sys server.
    } else {
        // sec=sys: no other flavour is served, AUTH_NONE included (it would
        // run as root).
        deny_auth(cr.flavor == AUTH_NONE ? AUTH_TOOWEAK : AUTH_REJECTEDCRED);
        auth_ok = false;
    }

    const procedure *p = nullptr;
    bool dropping = false;
    {
        // Covers the listeners and the procedure table, and ends before the procedure runs:
        // log_call below takes mu_ again, which would deadlock on a std::mutex.
        std::lock_guard<std::mutex> g(mu_);
        if (static_cast<std::size_t>(node) < listeners_.size())
            dropping = listeners_[static_cast<std::size_t>(node)]->info.state == node_state::dropping;
        if (auth_ok && !dropping) {
            bool prog_known = false;
            // Start crossed over, so the first version found sets both; PROG_MISMATCH then reports
            // the range. With versions 3 and 4 registered, a call for 2 is answered low 3, high 4.
            std::uint32_t lo = ~0u, hi = 0;
            for (auto &[k, procs] : progs_) {
                if ((k >> 32) == cr.prog) {
                    prog_known = true;
                    lo = std::min(lo, static_cast<std::uint32_t>(k));
                    hi = std::max(hi, static_cast<std::uint32_t>(k));
                }
            }
            auto vit = progs_.find(key(cr.prog, cr.vers));
            if (!prog_known) {
                reply.acpted_rply.ar_stat = PROG_UNAVAIL;
            } else if (vit == progs_.end()) {
                reply.acpted_rply.ar_stat = PROG_MISMATCH;
                reply.acpted_rply.ar_vers.low = lo;
                reply.acpted_rply.ar_vers.high = hi;
            } else {
                auto it = vit->second.find(cr.proc);
                // A procedure outside the appliance's protocol versions is
                // one the appliance does not have.
                if (it == vit->second.end() || !it->second.has_version(version_.load()))
                    reply.acpted_rply.ar_stat = PROC_UNAVAIL;
                else
                    p = &it->second;
            }
        }
    }
    // The node acts dead: the call is logged, no reply is produced, the connection closes, and the
    // fault rules are not asked.
    if (dropping) {
        xdr_destroy(&x);
        log_call(cr);
        o.keep = false;
        return o;
    }
    // Rules see only calls whose credentials passed, so a refused call cannot match one.
    if (auth_ok)
        o.plan = rules_.on_call(cr.prog, cr.proc, cr.conn, node);
    if (o.plan.auth_error >= 0)
        deny_auth(static_cast<enum auth_stat>(o.plan.auth_error));
    // Once such a procedure is found, nothing is sent back, not even an error or a rule's denial.
    bool oneway = p != nullptr && (p->flags & PROC_NO_REPLY) != 0;

    // Records are at most a few hundred bytes of fixed part; keep them in
    // 8-byte aligned zeroed storage.
    std::vector<std::uint64_t> args, res;
    if (p != nullptr && o.plan.auth_error < 0) {
        cr.name = p->name;
        // Dividing by 8 and adding 1 rounds up and never gives zero words: 20 bytes become 3
        // words, or 24 bytes. The zeros matter as well, since XDR allocates where it finds a null
        // pointer and xdr_free skips one.
        args.assign(p->args_size / 8 + 1, 0);
        res.assign(p->res_size / 8 + 1, 0);
        // Arguments are decoded before an error or status rule acts, so garbage is answered as
        // GARBAGE_ARGS even when a rule names another error.
        if (!p->xargs(&x, args.data())) {
            reply.acpted_rply.ar_stat = GARBAGE_ARGS;
            cr.args = "<garbage>";
        } else if (o.plan.rpc_error != 0) {
            reply.acpted_rply.ar_stat = static_cast<enum accept_stat>(o.plan.rpc_error);
        } else if (o.plan.status || (o.plan.refuse != 0 && (p->flags & PROC_REFUSES) == 0)) {
            // Every status-first result starts with its 32-bit status; the
            // zeroed arms that follow encode as "nothing present".
            std::int32_t st = o.plan.status ? o.plan.status_value : o.plan.refuse;
            // The procedure does not run in this branch. A scripted status wins over a refusal,
            // and a refusal is answered here only for procedures without PROC_REFUSES; the others
            // run and find it in ctx.refuse.
            std::memcpy(res.data(), &st, sizeof st);
            cr.status = st;
            reply.acpted_rply.ar_results.proc = p->xres;
            reply.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(res.data());
        } else {
            call_ctx ctx;
            ctx.srv = this;
            ctx.rec = &cr;
            ctx.conn = cn;
            ctx.refuse = o.plan.refuse;
            cr.status = p->fn(ctx, args.data(), res.data());
            o.after = std::move(ctx.after);
            reply.acpted_rply.ar_results.proc = p->xres;
            reply.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(res.data());
        }
    }
    if (reply.rm_reply.rp_stat == MSG_ACCEPTED && reply.acpted_rply.ar_stat != SUCCESS) {
        cr.status = -1;
        cr.rpc_error = reply.acpted_rply.ar_stat;
    }
    xdr_destroy(&x);

    if (!oneway) {
        // Must run before the xdr_free calls below, since the encoder reads texts and arrays that
        // the result still points to.
        bool enc_ok = encode_reply(&reply, &o.reply);
        if (!enc_ok) {
            // A result the server cannot encode is its own fault: say so.
            reply.acpted_rply.ar_stat = SYSTEM_ERR;
            reply.acpted_rply.ar_results.proc = xp(xdr_proc_none);
            cr.status = -1;
            cr.rpc_error = SYSTEM_ERR;
            if (!encode_reply(&reply, &o.reply))
                o.reply.clear();
        }
    }
    if (p != nullptr) {
        // Also after a failed decode: what it allocated before failing.
        xdr_free(p->xargs, reinterpret_cast<char *>(args.data()));
        xdr_free(p->xres, reinterpret_cast<char *>(res.data()));
    }
    // A plan with drop_after still counts as replied; one-way calls and those dropped before the
    // reply or cut do not.
    cr.replied = !o.reply.empty() && !o.plan.drop_before && !o.plan.cut;
    log_call(cr);
    return o;
}

std::vector<char> server::serve_record(const void *p, std::size_t n, bool *close)
{
    // Runs a record without a socket: no connection, node 0. The reply is returned even when a
    // drop rule sets *close; acting on that is left to the caller.
    std::vector<char> rec(static_cast<const char *>(p), static_cast<const char *>(p) + n);
    outcome o = handle_record(nullptr, 0, rec);
    *close = !o.keep || o.plan.drop_before || o.plan.drop_after || o.plan.cut || n > MAX_CALL_RECORD;
    return std::move(o.reply);
}

std::vector<server::proc_id> server::procedures() const
{
    std::lock_guard<std::mutex> g(mu_);
    std::vector<proc_id> out;
    for (auto &[k, procs] : progs_)
        for (auto &[n, p] : procs)
            out.push_back({static_cast<std::uint32_t>(k >> 32), static_cast<std::uint32_t>(k), n});
    return out;
}

void server::register_proc(std::uint32_t prog, std::uint32_t vers, std::uint32_t proc, procedure p)
{
    std::lock_guard<std::mutex> g(mu_);
    progs_[key(prog, vers)][proc] = std::move(p);
}

bool server::find_proc(std::uint32_t prog, std::uint32_t vers, std::uint32_t proc, procedure *out) const
{
    // *out is written only on success, as a copy, so it stays usable after a later register_proc
    // replaces the entry.
    std::lock_guard<std::mutex> g(mu_);
    auto vit = progs_.find(key(prog, vers));
    if (vit == progs_.end())
        return false;
    auto it = vit->second.find(proc);
    if (it == vit->second.end())
        return false;
    *out = it->second;
    return true;
}

void server::wrap_proc(std::uint32_t proc, std::function<int(call_ctx &, void *, void *, const procedure &)> fn)
{
    // fn receives the procedure as it was and decides whether to call its function. Wrapping twice
    // nests, the latest wrapper outermost; a number not registered for NFS is left alone.
    procedure p;
    if (!find_proc(NFS_PROG, NFS_VERS, proc, &p))
        return;
    // Copied before p.fn is replaced; otherwise the wrapper would be handed itself and never reach
    // the real function.
    procedure inner = p;
    p.fn = [fn = std::move(fn), inner](call_ctx &c, void *a, void *r) { return fn(c, a, r, inner); };
    register_proc(NFS_PROG, NFS_VERS, proc, std::move(p));
}

// Keeps the entry short (values and summary shortened, fields from the
// summary when the procedure gave none) and bounded in count and bytes.
void server::log_call(call_record &r)
{
    if (r.fields.empty() && !r.args.empty())
        r.fields = split_summary(r.args);
    std::string sum;
    // The summary is rebuilt from the shortened fields, so both views of a record agree: a name of
    // 4096 bytes takes 111 bytes in each, before the summary's own limit applies.
    for (auto &f : r.fields) {
        f.second = shorten(f.second, LOG_VALUE_MAX);
        if (!sum.empty())
            sum += ' ';
        sum += f.first.empty() ? f.second : f.first + "=" + f.second;
    }
    r.args = shorten(sum, LOG_SUMMARY_MAX);
    r.machine = shorten(r.machine, LOG_VALUE_MAX);
    std::function<void(const call_record &)> cb;
    {
        std::lock_guard<std::mutex> g(mu_);
        log_.push_back(r);
        log_bytes_ += record_bytes(r);
        // A count limit of 0 empties the log, while the byte limit always leaves the newest
        // record, however large.
        while (log_.size() > opts_.call_log_limit || (log_bytes_ > opts_.call_log_bytes && log_.size() > 1)) {
            log_bytes_ -= record_bytes(log_.front());
            log_.pop_front();
        }
        // Copied under the lock and called after it, so the callback may itself use calls() or
        // clear_calls().
        cb = on_call_;
    }
    if (cb)
        cb(r);
}

// Safe with the server's mutex held: it takes only the log's own.
void server::log(int level, const std::string &text)
{
    if (level > log_level_.load())
        return;
    // on_log_ runs with log_mu_ held, so lines come out one at a time, and the callback must not
    // log to this server itself.
    std::lock_guard<std::mutex> g(log_mu_);
    if (on_log_)
        on_log_(level, text);
}

std::vector<call_record> server::calls() const
{
    std::lock_guard<std::mutex> g(mu_);
    return std::vector<call_record>(log_.begin(), log_.end());
}

void server::clear_calls()
{
    std::lock_guard<std::mutex> g(mu_);
    log_.clear();
    log_bytes_ = 0;
}

void server::on_call(std::function<void(const call_record &)> cb)
{
    std::lock_guard<std::mutex> g(mu_);
    on_call_ = std::move(cb);
}

void server::on_log(std::function<void(int, const std::string &)> cb)
{
    std::lock_guard<std::mutex> g(log_mu_);
    on_log_ = std::move(cb);
}

// ---- profile and nodes ----

profile server::get_profile() const
{
    std::lock_guard<std::mutex> g(mu_);
    return prof_;
}

void server::set_profile(const profile &p)
{
    std::lock_guard<std::mutex> g(mu_);
    prof_ = p;
    log_level_ = p.log_level;
    for (auto &u : p.units)
        unit_nodes_[u.name] = u.node;
    for (auto &l : listeners_)
        l->info.name = prof_.node_name(l->info.index);
}

bool server::add_user(const std::string &name, const std::string &password, const std::vector<std::string> &roles,
                      std::string *why)
{
    std::lock_guard<std::mutex> g(mu_);
    return prof_.add_user(name, password, roles, why);
}

std::vector<node_info> server::nodes() const
{
    std::lock_guard<std::mutex> g(mu_);
    std::vector<node_info> out;
    for (auto &l : listeners_)
        out.push_back(l->info);
    return out;
}

node_info server::node(int i) const
{
    std::lock_guard<std::mutex> g(mu_);
    if (i < 0 || static_cast<std::size_t>(i) >= listeners_.size())
        return node_info{-1, "", "", 0, node_state::refusing, false};
    return listeners_[static_cast<std::size_t>(i)]->info;
}

bool server::set_node_state(int i, node_state s)
{
    std::unique_lock<std::mutex> g(mu_);
    if (i < 0 || static_cast<std::size_t>(i) >= listeners_.size())
        return false;
    listener &l = *listeners_[static_cast<std::size_t>(i)];
    // want is the request, info.state what holds now. Before the start there is no acceptor to
    // carry the request out, so the state is set directly.
    l.want = s;
    if (!started_) {
        l.info.state = s;
        return true;
    }
    // Only the acceptor opens and closes listeners (it polls them).
    std::uint64_t gen = ++control_gen_;
    g.unlock();
    std::uint64_t one = 1;
    if (write(reap_fd_, &one, sizeof one) < 0) {
        // Already signalled.
    }
    g.lock();
    // Generations only grow, so the completion of a later request also ends this wait. After ten
    // seconds or at shutdown it ends anyway, and the return value tells whether the state took
    // hold.
    stop_cv_.wait_for(g, std::chrono::seconds(10), [&] { return applied_gen_ >= gen || stopping_; });
    return l.info.state == s;
}

void server::set_lookup_service(int i, bool on)
{
    std::lock_guard<std::mutex> g(mu_);
    if (i >= 0 && static_cast<std::size_t>(i) < listeners_.size())
        listeners_[static_cast<std::size_t>(i)]->info.lookup_service = on;
}

node_info server::unit_location(const std::string &unit) const
{
    // A unit without an entry is reported on node 0. The lock ends before node(), which takes mu_
    // itself.
    int n = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = unit_nodes_.find(unit);
        if (it != unit_nodes_.end())
            n = it->second;
    }
    return node(n);
}

void server::set_unit_node(const std::string &unit, int n)
{
    std::lock_guard<std::mutex> g(mu_);
    unit_nodes_[unit] = n;
}

// ---- fault rules ----

int server::add_rule(const fault_rule &r) { return rules_.add(r); }

rule_count server::rule_counts(int id) const { return rules_.count(id); }

void server::remove_rule(int id)
{
    rules_.remove(id);
    release(id);
}

int server::held_replies(int rule_id) const
{
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (auto &c : conns_)
        for (auto &r : c->parked)
            for (int h : r.holds)
                n += h == rule_id ? 1 : 0;
    return n;
}

void server::release(int rule_id)
{
    std::lock_guard<std::mutex> g(mu_);
    for (auto &c : conns_) {
        bool any = false;
        for (auto &r : c->parked) {
            auto before = r.holds.size();
            // Takes off holds, nothing more: a reply held by rules 3 and 7 still lists 7 after
            // release(3). Rule id 0 takes off all of them. The write below signals the connection
            // that owns the replies.
            std::erase_if(r.holds, [&](int h) { return rule_id == 0 || h == rule_id; });
            any = any || r.holds.size() != before;
        }
        if (any && c->evfd >= 0) {
            std::uint64_t one = 1;
            if (write(c->evfd, &one, sizeof one) < 0) {
                // Already signalled.
            }
        }
    }
}

void server::force_status(std::uint32_t prog, std::uint32_t proc, int status)
{
    // The rule's id is not returned, so clear_faults is what takes it off again.
    rules_.add(fault_rule{}.call(prog, proc).every(1).answer_status(status));
}

void server::force_rpc_error(std::uint32_t prog, std::uint32_t proc, int accept_stat)
{
    rules_.add(fault_rule{}.call(prog, proc).every(1).answer_rpc_error(accept_stat));
}

void server::refuse_connects(int n)
{
    rules_.add(fault_rule{}.first(static_cast<std::uint64_t>(n)).refuse_connects());
}

void server::clear_faults()
{
    rules_.clear();
    release(0);
}

void server::change_write_verifier() { fs_->new_verifier(); }

void server::reboot() { fs_->reboot(); }

std::uint64_t server::write_verifier() const { return fs_->verifier(); }

}  // namespace qzsim
