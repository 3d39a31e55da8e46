#include "qzsim_server.h"

#include "qzsim_fs.h"
#include "qzsim_io.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
// libtirpc's opaque decoder reads the pad bytes of every field into one
// static scratch buffer, so any two threads decoding at once "race" on it;
// the bytes are never read. Keep that out of the reports of the threaded
// appliance tests.
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_suppressions()
{
    return "called_from_lib:libtirpc.so.3\n";
}
#endif

namespace qzsim {

namespace {

// Credential and verifier bodies of one call; xdr_callmsg decodes into them.
struct call_bodies {
    char cred[MAX_AUTH_BYTES];
    char verf[MAX_AUTH_BYTES];
};

std::uint64_t key(std::uint32_t hi, std::uint32_t lo) { return (std::uint64_t(hi) << 32) | lo; }

// True when the client has more bytes waiting (another call in flight).
bool input_pending(int fd)
{
    struct pollfd pf = {fd, POLLIN, 0};
    return poll(&pf, 1, 0) > 0;
}

// Encodes a reply record (header and, for SUCCESS, the results).
bool encode_reply(struct rpc_msg *reply, std::vector<char> *out)
{
    u_long n = xdr_sizeof(reinterpret_cast<xdrproc_t>(xdr_replymsg), reply);
    if (n == 0)
        return false;
    out->assign(n + 4, 0);
    XDR x;
    xdrmem_create(&x, out->data() + 4, static_cast<u_int>(n), XDR_ENCODE);
    bool ok = xdr_replymsg(&x, reply);
    u_int used = xdr_getpos(&x);
    xdr_destroy(&x);
    if (!ok)
        return false;
    out->resize(used + 4);
    std::uint32_t mark = htonl(LAST_FRAG | used);
    std::memcpy(out->data(), &mark, 4);
    return true;
}

bool_t xdr_nothing(XDR *, void *) { return TRUE; }

// The AUTH_UNIX body (RFC 5531): stamp, machine name of at most 255 bytes,
// uid, gid, at most 16 more gids, and nothing after. Decoded here rather than
// by libtirpc's routine, which is not safe on several threads at once.
bool parse_auth_unix(const char *p, std::size_t n, call_record *cr)
{
    std::size_t at = 0;
    auto word = [&](std::uint32_t *w) {
        if (n - at < 4)
            return false;
        std::memcpy(w, p + at, 4);
        *w = ntohl(*w);
        at += 4;
        return true;
    };
    std::uint32_t stamp, len, uid, gid, ngids, g;
    if (!word(&stamp) || !word(&len) || len > 255 || (len + 3) / 4 * 4 > n - at)
        return false;
    cr->machine.assign(p + at, len);
    at += (len + 3) / 4 * 4;
    if (!word(&uid) || !word(&gid) || !word(&ngids) || ngids > 16)
        return false;
    for (std::uint32_t i = 0; i < ngids; i++) {
        if (!word(&g))
            return false;
        cr->gids.push_back(g);
    }
    cr->uid = uid;
    cr->gid = gid;
    return at == n;
}

}  // namespace

struct server::conn {
    int fd = -1;
    std::thread th;
    std::atomic<bool> done{false};
};

server::server(const options &o) : opts_(o), fs_(std::make_unique<fs>()), version_(o.protocol_version)
{
    fs_->max_file_size = o.max_file_size;
    fs_->capacity = o.capacity;
    fs_->max_nodes = o.max_nodes;
    register_mount_procs(*this);
    register_nfs3_procs(*this);
}

server::~server() { stop(); }

bool server::start(std::string *why)
{
    int fam = opts_.ipv6 ? AF_INET6 : AF_INET;
    listen_fd_ = socket(fam, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        *why = std::string("socket: ") + strerror(errno);
        return false;
    }
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    // Loopback only: 127.0.0.1 or ::1, never another address.
    if (opts_.ipv6) {
        struct sockaddr_in6 a {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(opts_.port);
        a.sin6_addr = in6addr_loopback;
        setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        rc = bind(listen_fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    } else {
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(opts_.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = bind(listen_fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    }
    if (rc != 0 || listen(listen_fd_, 64) != 0) {
        *why = std::string("bind/listen: ") + strerror(errno);
        close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    struct sockaddr_storage ss {};
    socklen_t sl = sizeof ss;
    getsockname(listen_fd_, reinterpret_cast<struct sockaddr *>(&ss), &sl);
    port_ = ntohs(opts_.ipv6 ? reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port
                             : reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        *why = std::string("eventfd: ") + strerror(errno);
        close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    stopping_ = false;
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void server::stop()
{
    if (listen_fd_ < 0)
        return;
    {
        std::lock_guard<std::mutex> g(mu_);
        stopping_ = true;
        stop_cv_.notify_all();
    }
    std::uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0) {
        // The eventfd cannot be full after one write; nothing to do.
    }
    if (acceptor_.joinable())
        acceptor_.join();
    std::vector<std::shared_ptr<conn>> all;
    {
        std::lock_guard<std::mutex> g(mu_);
        all.swap(conns_);
    }
    for (auto &c : all) {
        shutdown(c->fd, SHUT_RDWR);
        if (c->th.joinable())
            c->th.join();
        close(c->fd);
    }
    close(listen_fd_);
    close(wake_fd_);
    listen_fd_ = wake_fd_ = -1;
}

void server::accept_loop()
{
    for (;;) {
        struct pollfd pf[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(pf, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (pf[1].revents || stopping_)
            return;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> g(mu_);
        if (refuse_connects_ > 0) {
            refuse_connects_--;
            close(fd);
            continue;
        }
        // Reap connections whose thread has ended.
        for (auto it = conns_.begin(); it != conns_.end();) {
            if ((*it)->done) {
                (*it)->th.join();
                close((*it)->fd);
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
        if (conns_.size() >= opts_.max_connections) {
            close(fd);
            continue;
        }
        auto c = std::make_shared<conn>();
        c->fd = fd;
        conns_.push_back(c);
        c->th = std::thread([this, c] { serve(c); });
    }
}

void server::serve(std::shared_ptr<conn> c)
{
    std::vector<char> rec;
    std::vector<std::vector<char>> held;  // replies waiting for the reorder window
    for (;;) {
        // Record marking, bounded in total: an oversized record is garbage.
        if (!read_record(c->fd, wake_fd_, -1, MAX_CALL_RECORD, &rec))
            break;
        std::vector<std::vector<char>> out;
        bool drop_mid = false;
        bool keep = handle_record(rec, &out, &drop_mid);
        int delay, window;
        {
            std::lock_guard<std::mutex> g(mu_);
            delay = reply_delay_ms_;
            window = reorder_window_;
        }
        if (delay > 0 && !interruptible_sleep(delay))
            break;
        if (!keep) {
            if (drop_mid && !out.empty())
                write_reply(*c, out.front(), true);
            break;
        }
        for (auto &r : out)
            held.push_back(std::move(r));
        if (window > 1 && static_cast<int>(held.size()) < window && input_pending(c->fd))
            continue;
        bool sent = true;
        for (auto it = held.rbegin(); it != held.rend() && sent; ++it)
            sent = write_reply(*c, *it, false);
        held.clear();
        if (!sent)
            break;
    }
    shutdown(c->fd, SHUT_RDWR);
    c->done = true;
}

bool server::write_reply(conn &c, const std::vector<char> &rep, bool half)
{
    return write_full(c.fd, rep.data(), half ? rep.size() / 2 : rep.size());
}

bool server::interruptible_sleep(int ms)
{
    std::unique_lock<std::mutex> g(mu_);
    return !stop_cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

// Decodes one call record and produces its reply. Returns false when the
// connection must close (a garbled header, or a drop hook).
bool server::handle_record(const std::vector<char> &rec, std::vector<std::vector<char>> *out, bool *drop_mid)
{
    call_bodies bodies;
    struct rpc_msg call {};
    call.rm_call.cb_cred.oa_base = bodies.cred;
    call.rm_call.cb_verf.oa_base = bodies.verf;
    XDR x;
    xdrmem_create(&x, const_cast<char *>(rec.data()), static_cast<u_int>(rec.size()), XDR_DECODE);
    // xdr_callmsg refuses any RPC version but 2; answer those with
    // RPC_MISMATCH instead of dropping the client.
    std::uint32_t head[3] = {0, 0, 0};
    if (rec.size() >= sizeof head)
        std::memcpy(head, rec.data(), sizeof head);
    bool other_version = rec.size() >= sizeof head && ntohl(head[1]) == CALL && ntohl(head[2]) != 2;
    if (other_version) {
        call.rm_xid = ntohl(head[0]);
        call.rm_call.cb_rpcvers = ntohl(head[2]);
    } else if (!xdr_callmsg(&x, &call) || call.rm_direction != CALL) {
        xdr_destroy(&x);
        return false;
    }

    call_record cr;
    cr.xid = call.rm_xid;
    cr.prog = static_cast<std::uint32_t>(call.rm_call.cb_prog);
    cr.vers = static_cast<std::uint32_t>(call.rm_call.cb_vers);
    cr.proc = static_cast<std::uint32_t>(call.rm_call.cb_proc);
    cr.flavor = static_cast<std::uint32_t>(call.rm_call.cb_cred.oa_flavor);
    cr.name = "?";

    struct rpc_msg reply {};
    reply.rm_xid = call.rm_xid;
    reply.rm_direction = REPLY;
    reply.rm_reply.rp_stat = MSG_ACCEPTED;
    reply.acpted_rply.ar_verf = _null_auth;
    reply.acpted_rply.ar_stat = SUCCESS;
    reply.acpted_rply.ar_results.proc = reinterpret_cast<xdrproc_t>(xdr_nothing);
    reply.acpted_rply.ar_results.where = nullptr;

    auto deny_auth = [&](enum auth_stat why) {
        reply.rm_reply.rp_stat = MSG_DENIED;
        reply.rjcted_rply.rj_stat = AUTH_ERROR;
        reply.rjcted_rply.rj_why = why;
        cr.status = -1;
        cr.rpc_error = 100 + why;
    };

    bool auth_ok = true;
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
    } else if (cr.flavor != AUTH_NONE) {
        deny_auth(AUTH_REJECTEDCRED);
        auth_ok = false;
    }

    const procedure *p = nullptr;
    forced f{};
    bool have_forced = false;
    bool drop = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (drop_countdown_ > 0 && --drop_countdown_ == 0) {
            drop = true;
            *drop_mid = drop_mid_record_;
        }
        if (auth_ok) {
            bool prog_known = false;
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
                if (it == vit->second.end())
                    reply.acpted_rply.ar_stat = PROC_UNAVAIL;
                else
                    p = &it->second;
            }
            auto fit = forced_.find(key(cr.prog, cr.proc));
            if (p != nullptr && fit != forced_.end()) {
                f = fit->second;
                have_forced = true;
            }
        }
    }

    // Records are at most a few hundred bytes of fixed part; keep them in
    // 8-byte aligned zeroed storage.
    std::vector<std::uint64_t> args, res;
    bool decoded = false;
    if (p != nullptr) {
        cr.name = p->name;
        args.assign(p->args_size / 8 + 1, 0);
        res.assign(p->res_size / 8 + 1, 0);
        decoded = p->xargs(&x, args.data());
        if (!decoded) {
            reply.acpted_rply.ar_stat = GARBAGE_ARGS;
            cr.args = "<garbage>";
        } else if (have_forced && f.rpc_error != 0) {
            reply.acpted_rply.ar_stat = static_cast<enum accept_stat>(f.rpc_error);
        } else if (have_forced) {
            // Every status-first result starts with its 32-bit status; the
            // zeroed arms that follow encode as "nothing present".
            std::int32_t st = f.status;
            std::memcpy(res.data(), &st, sizeof st);
            cr.status = st;
            reply.acpted_rply.ar_results.proc = p->xres;
            reply.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(res.data());
        } else {
            call_ctx ctx{this, &cr};
            cr.status = p->fn(ctx, args.data(), res.data());
            reply.acpted_rply.ar_results.proc = p->xres;
            reply.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(res.data());
        }
    }
    if (reply.rm_reply.rp_stat == MSG_ACCEPTED && reply.acpted_rply.ar_stat != SUCCESS) {
        cr.status = -1;
        cr.rpc_error = reply.acpted_rply.ar_stat;
    }
    xdr_destroy(&x);

    std::vector<char> enc;
    bool enc_ok = encode_reply(&reply, &enc);
    if (!enc_ok) {
        // A result the server cannot encode is its own fault: say so.
        reply.acpted_rply.ar_stat = SYSTEM_ERR;
        reply.acpted_rply.ar_results.proc = reinterpret_cast<xdrproc_t>(xdr_nothing);
        cr.status = -1;
        cr.rpc_error = SYSTEM_ERR;
        enc_ok = encode_reply(&reply, &enc);
    }
    if (p != nullptr) {
        // Also after a failed decode: what it allocated before failing.
        xdr_free(p->xargs, reinterpret_cast<char *>(args.data()));
        xdr_free(p->xres, reinterpret_cast<char *>(res.data()));
    }
    log_call(cr);
    if (enc_ok)
        out->push_back(std::move(enc));
    return !drop;
}

std::vector<char> server::serve_record(const void *p, std::size_t n, bool *close)
{
    std::vector<char> rec(static_cast<const char *>(p), static_cast<const char *>(p) + n);
    std::vector<std::vector<char>> out;
    bool drop_mid = false;
    *close = !handle_record(rec, &out, &drop_mid) || n > MAX_CALL_RECORD;
    return out.empty() ? std::vector<char>() : std::move(out.front());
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

void server::log_call(const call_record &r)
{
    std::function<void(const call_record &)> cb;
    {
        std::lock_guard<std::mutex> g(mu_);
        log_.push_back(r);
        while (log_.size() > opts_.call_log_limit)
            log_.pop_front();
        cb = on_call_;
    }
    if (cb)
        cb(r);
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
}

void server::on_call(std::function<void(const call_record &)> cb)
{
    std::lock_guard<std::mutex> g(mu_);
    on_call_ = std::move(cb);
}

void server::set_reply_delay_ms(int ms)
{
    std::lock_guard<std::mutex> g(mu_);
    reply_delay_ms_ = ms;
}

void server::set_reorder_window(int n)
{
    std::lock_guard<std::mutex> g(mu_);
    reorder_window_ = n;
}

void server::drop_connection_after(int n, bool mid_record)
{
    std::lock_guard<std::mutex> g(mu_);
    drop_countdown_ = n;
    drop_mid_record_ = mid_record;
}

void server::force_status(std::uint32_t prog, std::uint32_t proc, int status)
{
    std::lock_guard<std::mutex> g(mu_);
    forced_[key(prog, proc)] = forced{status, 0};
}

void server::force_rpc_error(std::uint32_t prog, std::uint32_t proc, int accept_stat)
{
    std::lock_guard<std::mutex> g(mu_);
    forced_[key(prog, proc)] = forced{0, accept_stat};
}

void server::refuse_connects(int n)
{
    std::lock_guard<std::mutex> g(mu_);
    refuse_connects_ = n;
}

void server::change_write_verifier() { fs_->new_verifier(); }

void server::reboot() { fs_->reboot(); }

std::uint64_t server::write_verifier() const { return fs_->verifier(); }

void server::clear_faults()
{
    std::lock_guard<std::mutex> g(mu_);
    reply_delay_ms_ = 0;
    reorder_window_ = 0;
    drop_countdown_ = 0;
    drop_mid_record_ = false;
    refuse_connects_ = 0;
    forced_.clear();
}

int server::open_connections() const
{
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (auto &c : conns_)
        n += c->done ? 0 : 1;
    return n;
}

}  // namespace qzsim
