// The server's listeners, connections and their threads.
#include "appliance/qzsim_server.h"
#include "appliance/qzsim_query.h"
#include "appliance/qzsim_meta.h"
#include "appliance/qzsim_jobs.h"
#include "appliance/qzsim_connect.h"
#include "appliance/qzsim_login.h"
#include "appliance/qzsim_pmap.h"

#include "appliance/qzsim_fs.h"
#include "appliance/qzsim_ha.h"
#include "appliance/qzsim_io.h"
#include "appliance/qzsim_server_conn.h"
#include "appliance/qzsim_stream.h"
#include "appliance/qzsim_vendor.h"

#include <arpa/inet.h>
#include <malloc.h>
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
    // The entry names the library by file name, so it has to agree with the one that is loaded.
    return "called_from_lib:libtirpc.so.3\n";
}
#endif

namespace qzsim {

// Blocks below 8 MiB come from the heap instead of a mapping of their own, and the heap gives
// memory back once more than 256 MiB lie free at its top. Buffers of served calls are thus reused
// without a trip to the kernel. The setting holds for the whole process.
void keep_served_memory()
{
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

namespace {

// Adds one to the eventfd, which then polls readable until it is drained. Signals sent before a
// drain merge into one wake-up, so the woken thread has to look at all the state it is responsible
// for.
void signal_fd(int fd)
{
    std::uint64_t one = 1;
    if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
        // An eventfd that cannot take one more count is already signalled.
    }
}

// Ends when the read fails on an empty counter, which relies on the descriptor being non-blocking.
void drain_fd(int fd)
{
    std::uint64_t v;
    while (read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    }
}

int ms_until(steady::time_point t)
{
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - steady::now()).count();
    // A time already past gives 0, since poll takes a negative value as no limit. The upper bound
    // of 2^30 ms, about 12 days, keeps the cast within an int.
    return d < 0 ? 0 : static_cast<int>(std::min<long long>(d, 1 << 30));
}

std::string peer_text(const sockaddr_storage &ss)
{
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (ss.ss_family == AF_INET6) {
        auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
}

}  // namespace

// Sets up the file system, the node list and the procedures, but opens no socket; that is left to
// start.
server::server(const options &o)
    : opts_(o), fs_(std::make_unique<fs>()), version_(o.protocol_version), prof_(o.prof)
{
    fs_->max_file_size = o.max_file_size;
    fs_->capacity = o.capacity;
    fs_->max_nodes = o.max_nodes;
    // The profile's handshake limit replaces the one in the TLS options. It has to be set before
    // start hands these options to tls_.init.
    opts_.tls.handshake_timeout_ms = o.prof.handshake_timeout_ms;
    log_level_ = o.prof.log_level;
    // At least one node, and at most 254 so that the last address is 127.0.0.254.
    int n = std::max(1, std::min(o.nodes, 254));
    for (int i = 0; i < n; i++) {
        auto l = std::make_unique<listener>();
        l->info.index = i;
        l->info.name = prof_.node_name(i);
        l->info.address = o.ipv6 ? "::1" : "127.0.0." + std::to_string(i + 1);
        listeners_.push_back(std::move(l));
    }
    // The profile's storage units exist from the start.
    {
        std::lock_guard<std::mutex> g(fs_->mu);
        qzsim::node *root = fs_->get(fs_->export_id);
        for (auto &u : prof_.units) {
            unit_nodes_[u.name] = u.node;
            qzsim::node *n = nullptr;
            // A unit whose name is invalid or already present, or that finds the file system full,
            // gets no new directory, yet it stays in unit_nodes_.
            if (fs::check_name(u.name) == S_OK && fs_->lookup(root, u.name, &n) != S_OK && !fs_->full())
                fs_->link(root, u.name, fs_->create(T_DIR, 0755, 0, 0));
        }
    }
    register_mount_procs(*this);
    register_nfs3_procs(*this);
    register_connect_procs(*this);
    register_login_procs(*this);
    register_vendor_procs(*this);
    register_query_procs(*this);
    register_meta_procs(*this);
    register_jobs_procs(*this);
    register_stream_procs(*this);
    register_pmap_procs(*this);
    // Last: the pair wraps the procedures registered above.
    register_ha_procs(*this);
}

// The threads use this object, and destroying a std::thread that is still joinable ends the
// process.
server::~server() { stop(); }

// On success l.fd is listening and l.info.port holds the real port. On failure the socket is
// closed and l.fd keeps its old value. apply_node_states uses this too, to bring a node back on
// the port it had.
bool server::open_listener(listener &l, std::string *why)
{
    int fam = opts_.ipv6 ? AF_INET6 : AF_INET;
    int fd = socket(fam, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *why = std::string("socket: ") + strerror(errno);
        return false;
    }
    int one = 1;
    // Lets a node listen again on its port while old connections to it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    // Loopback only: 127.0.0.x (never 127.128.0.0/9) or ::1.
    if (opts_.ipv6) {
        struct sockaddr_in6 a {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(l.info.port);
        a.sin6_addr = in6addr_loopback;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        rc = bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    } else {
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(l.info.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(l.info.index));
        rc = bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    }
    if (rc != 0 || listen(fd, 64) != 0) {
        *why = "bind/listen " + l.info.address + ": " + strerror(errno);
        close(fd);
        return false;
    }
    struct sockaddr_storage ss {};
    socklen_t sl = sizeof ss;
    // With port 0 the kernel has picked one. Storing it lets the other IPv4 nodes take the same
    // port and a closed node reopen on it.
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &sl);
    l.info.port = ntohs(opts_.ipv6 ? reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port
                                   : reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port);
    l.fd = fd;
    return true;
}

// Opens the listeners, then the eventfds, then the acceptor thread, which needs both. Does nothing
// when already started, and may be called again after stop.
bool server::start(std::string *why)
{
    if (started_)
        return true;
    // The TLS contexts outlive a stop, so a second start finds them and skips this.
    if (!tls_.get(TLS_ANON) && !tls_.init(opts_.tls, why))
        return false;
    // IPv4 nodes share one port on their own addresses; with an ephemeral
    // port another program may hold it on a later address: try again.
    bool ok = false;
    for (int attempt = 0; attempt < 8 && !ok; attempt++) {
        ok = true;
        for (std::size_t i = 0; i < listeners_.size() && ok; i++) {
            listener &l = *listeners_[i];
            // From a fixed port 5000, three IPv6 nodes get 5000, 5001 and 5002; with port 0 each
            // gets its own. IPv4 nodes after the first copy the port node 0 was given.
            if (opts_.ipv6)
                l.info.port = opts_.port == 0 ? 0 : static_cast<std::uint16_t>(opts_.port + i);
            else
                l.info.port = i == 0 ? opts_.port : listeners_[0]->info.port;
            // A node set to refuse before the start keeps its port, unopened
            // (node 0 opens: the others share its port).
            if (l.want != node_state::refusing || i == 0) {
                ok = open_listener(l, why);
                // Node 0 was opened just to settle the port; it is closed again and
                // apply_node_states can reopen it later.
                if (ok && l.want == node_state::refusing) {
                    close(l.fd);
                    l.fd = -1;
                }
            }
        }
        if (!ok) {
            // Everything is closed before another try, so that node 0 draws a new ephemeral port.
            // A fixed port would fail in the same way, hence the break below.
            for (auto &l : listeners_) {
                if (l->fd >= 0)
                    close(l->fd);
                l->fd = -1;
            }
            if (opts_.port != 0)
                break;
        }
    }
    if (!ok)
        return false;
    port_ = listeners_[0]->info.port;
    // wake_fd_ means stop and is not drained, so one signal reaches every thread that polls it.
    // reap_fd_ gives the acceptor work: finished connections to join and node states to apply.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    reap_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0 || reap_fd_ < 0) {
        *why = std::string("eventfd: ") + strerror(errno);
        return false;
    }
    stopping_ = false;
    started_ = true;
    acceptor_ = std::thread([this] { accept_loop(); });
    log(2, "qzsim: " + std::to_string(listeners_.size()) + " node(s) from port " + std::to_string(port_));
    return true;
}

// The order matters: first no new connections, then the serving threads end, and the descriptors
// those threads poll or signal are closed last.
void server::stop()
{
    if (!started_)
        return;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Set under mu_, so an admit running at the same time has either put its connection in the
        // list joined below or sees the flag and refuses.
        stopping_ = true;
        stop_cv_.notify_all();
    }
    signal_fd(wake_fd_);
    if (acceptor_.joinable())
        acceptor_.join();
    std::vector<std::shared_ptr<conn>> all;
    {
        std::lock_guard<std::mutex> g(mu_);
        // The list is taken out so that the joins run without mu_; each thread needs that mutex in
        // finish and would otherwise block for good.
        all.swap(conns_);
    }
    for (auto &c : all)
        if (c->th.joinable())
            c->th.join();
    for (auto &l : listeners_) {
        if (l->fd >= 0)
            close(l->fd);
        l->fd = -1;
    }
    close(wake_fd_);
    close(reap_fd_);
    wake_fd_ = reap_fd_ = -1;
    started_ = false;
}

// Finished connections leave the list under the lock and are joined outside it. Since they are
// erased first, the acceptor and a thread in attach cannot both join the same one.
void server::reap()
{
    std::vector<std::shared_ptr<conn>> gone;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto it = conns_.begin(); it != conns_.end();) {
            if ((*it)->done) {
                gone.push_back(*it);
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &c : gone)
        c->th.join();
}

// Opens or closes listening sockets to suit each node's wanted state. The acceptor calls it
// between two polls, so no socket is closed while it is being polled there.
void server::apply_node_states()
{
    std::lock_guard<std::mutex> g(mu_);
    for (auto &l : listeners_) {
        bool listening = l->want != node_state::refusing;
        if (!listening && l->fd >= 0) {
            close(l->fd);
            l->fd = -1;
        } else if (listening && l->fd < 0) {
            std::string why;
            if (!open_listener(*l, &why))
                log(1, "qzsim: node " + l->info.name + ": " + why);
        }
        // A node that should listen but could not be opened is reported as refusing, whatever was
        // asked of it.
        l->info.state = l->fd < 0 && l->want != node_state::refusing ? node_state::refusing : l->want;
    }
    // Records that all changes up to this generation are in effect, then wakes those waiting on
    // stop_cv_.
    applied_gen_ = control_gen_;
    stop_cv_.notify_all();
}

void server::accept_loop()
{
    for (;;) {
        // Rebuilt each round because nodes come and go. The two eventfds take the first places, so
        // entry i of the poll set belongs to node_of[i - 2].
        std::vector<struct pollfd> pf = {{wake_fd_, POLLIN, 0}, {reap_fd_, POLLIN, 0}};
        std::vector<int> node_of;
        {
            std::lock_guard<std::mutex> g(mu_);
            for (auto &l : listeners_) {
                if (l->fd >= 0) {
                    pf.push_back({l->fd, POLLIN, 0});
                    node_of.push_back(l->info.index);
                }
            }
        }
        if (poll(pf.data(), pf.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (pf[0].revents || stopping_)
            return;
        // Handled before the listeners, and the round ends here: apply_node_states may have closed
        // sockets that are still in this poll set.
        if (pf[1].revents) {
            drain_fd(reap_fd_);
            reap();
            apply_node_states();
            continue;
        }
        for (std::size_t i = 2; i < pf.size(); i++)
            if (pf[i].revents)
                accept_one(node_of[i - 2]);
    }
}

void server::accept_one(int node)
{
    struct sockaddr_storage ss {};
    socklen_t sl = sizeof ss;
    int fd;
    {
        std::lock_guard<std::mutex> g(mu_);
        listener &l = *listeners_[static_cast<std::size_t>(node)];
        // The node may have been closed since the poll.
        if (l.fd < 0)
            return;
        // The listener is non-blocking, so a client that has already gone gives an error here and
        // does not stall the thread while it holds mu_.
        fd = accept4(l.fd, reinterpret_cast<struct sockaddr *>(&ss), &sl, SOCK_CLOEXEC | SOCK_NONBLOCK);
    }
    if (fd < 0)
        return;
    int one = 1;
    // Small replies go out at once instead of waiting for earlier data to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Asked after the accept, so the client sees its connect succeed and then the connection
    // close.
    if (rules_.on_connect(node)) {
        close(fd);
        return;
    }
    transport tr;
    tr.ops = &plain_transport_ops;
    tr.fd = fd;
    // admit closes nothing when it refuses, so the descriptor is still this function's to close.
    if (!admit(node, std::move(tr), peer_text(ss)))
        close(fd);
}

// The counterpart of accept_one for an in-memory stream. The transport and the caller share
// ownership of the stream. Null means it was refused or could not be made.
std::shared_ptr<mem_stream> server::attach(int node, const std::string &peer)
{
    if (node < 0 || static_cast<std::size_t>(node) >= listeners_.size())
        return nullptr;
    {
        // A refusing node takes no circuit either.
        std::lock_guard<std::mutex> g(mu_);
        if (!started_ || stopping_ || listeners_[static_cast<std::size_t>(node)]->want == node_state::refusing)
            return nullptr;
    }
    // Asked after the node check, so connects that a refusing node turns away do not use up a
    // rule.
    if (rules_.on_connect(node))
        return nullptr;
    auto m = std::make_shared<mem_stream>();
    if (!m->ok())
        return nullptr;
    transport tr;
    tr.ops = &mem_transport_ops;
    tr.fd = m->fd();
    tr.mem = m;
    if (!admit(node, std::move(tr), peer))
        return nullptr;
    return m;
}

bool server::admit(int node, transport tr, const std::string &peer)
{
    // Before mu_ is taken, because reap locks it itself and joins threads that need it to finish.
    reap();
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_)
        return false;  // stop() no longer joins what starts now
    std::size_t live = 0;
    conn *idlest = nullptr;
    for (auto &c : conns_) {
        if (c->done || c->kill)
            continue;
        live++;
        // A connection with parked replies still owes an answer, so it is not offered for closing
        // even when no call is being read.
        if (c->idle && c->parked.empty() && (idlest == nullptr || c->idle_since < idlest->idle_since))
            idlest = c.get();
    }
    if (live >= opts_.max_connections) {
        // At the cap the connection idle the longest makes room; when every
        // one is busy the new one goes.
        if (idlest == nullptr)
            return false;
        // The new connection does not wait for the old one to end. A killed connection no longer
        // counts as live, so the number of threads may pass the cap for a moment.
        idlest->kill = true;
        signal_fd(idlest->evfd);
        log(2, "qzsim: closing idle connection " + std::to_string(idlest->ctx.id) + " at the cap");
    }
    auto c = std::make_shared<conn>();
    c->evfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c->evfd < 0)
        return false;
    // Given out under the same lock as the place in conns_, so the list is in order of id.
    c->ctx.id = next_conn_id_++;
    c->ctx.node = node;
    c->ctx.peer = peer;
    c->ctx.tr = std::move(tr);
    c->ctx.tls = &opts_.tls;
    conn *raw = c.get();
    // Holds a plain pointer: a shared_ptr stored inside the object it points to would keep the
    // connection from ever being freed.
    c->ctx.wait = [this, raw](short events, int ms) { return wait_io(*raw, events, ms); };
    c->idle = true;
    c->idle_since = steady::now();
    conns_.push_back(c);
    log(2, "qzsim: connection " + std::to_string(c->ctx.id) + " from " + c->ctx.peer + " on node " +
               std::to_string(node));
    // Started with mu_ held. The thread's first step takes mu_, so it cannot reach finish and be
    // reaped before c->th is set.
    c->th = std::thread([this, c] { serve(c); });
    return true;
}

// Waits for the socket (or returns false: stop, kill, time-out).
bool server::wait_io(conn &c, short events, int timeout_ms)
{
    // One deadline for the whole wait, so interruptions and wake-ups through evfd do not lengthen
    // it.
    auto until = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        struct pollfd pf[3] = {{c.ctx.tr.fd, events, 0}, {wake_fd_, POLLIN, 0}, {c.evfd, POLLIN, 0}};
        int r = poll(pf, 3, ms_until(until));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0 || pf[1].revents || stopping_)
            return false;
        if (pf[2].revents) {
            // Drained before kill is read. admit sets kill and then signals, so a signal that
            // comes after the drain wakes the next poll.
            drain_fd(c.evfd);
            std::lock_guard<std::mutex> g(mu_);
            if (c.kill)
                return false;
            // A release: the serving loop looks at the parked replies
            // after this write anyway.
            if (!pf[0].revents)
                continue;
        }
        if (pf[0].revents)
            return true;
    }
}

bool server::write_all(conn &c, const char *p, std::size_t n)
{
    int limit;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Without a read time-out the limit is 2^30 ms, about 12 days.
        limit = prof_.read_timeout_ms > 0 ? prof_.read_timeout_ms : 1 << 30;
    }
    while (n > 0) {
        long put = c.ctx.tr.ops->write(c.ctx.tr, p, n);
        if (put < 0)
            return false;
        if (put == 0) {
            // A write of 0 means the transport would block, and tr.want says what to wait for. The
            // limit covers each wait without progress, not the whole reply, so a slow reader that
            // keeps taking bytes is not cut off.
            if (!wait_io(c, c.ctx.tr.want, limit))
                return false;
            continue;
        }
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// Writes a reply, then what must follow it. False: the connection closes.
bool server::send_reply(conn &c, outcome &o)
{
    // The call has been carried out by now; the caller just gets no answer.
    if (o.plan.drop_before || (!o.keep && !o.plan.cut))
        return false;
    if (o.reply.empty()) {
        // One-way: nothing to write; its actions follow at once.
        for (auto &a : o.after)
            if (!a(c.ctx))
                return false;
        return o.keep && !o.plan.drop_after;
    }
    if (o.plan.cut) {
        // Rounded down: of a 129-byte record 64 bytes go out, too few for the length it announces.
        write_all(c, o.reply.data(), o.reply.size() / 2);
        return false;
    }
    out_reply r;
    r.bytes = std::move(o.reply);
    r.after = std::move(o.after);
    r.drop_after = o.plan.drop_after;
    r.holds = o.plan.holds;
    if (o.plan.delay_ms > 0)
        r.due = steady::now() + std::chrono::milliseconds(o.plan.delay_ms);
    r.reorder = o.plan.reorder;
    // If no other reply comes within two seconds this one goes anyway, so a lone call is not left
    // waiting.
    if (r.reorder)
        r.reorder_until = steady::now() + std::chrono::seconds(2);
    // A parked reply takes its after actions and drop_after with it. Returning true lets the
    // serving loop read the next call meanwhile.
    bool park = !r.holds.empty() || o.plan.delay_ms > 0 || r.reorder;
    if (park) {
        std::lock_guard<std::mutex> g(mu_);
        // A hold rule removed since the call was planned has released its
        // replies already (removal releases under this mutex).
        std::erase_if(r.holds, [&](int id) { return !rules_.exists(id); });
        c.parked.push_back(std::move(r));
        return true;
    }
    if (!write_all(c, r.bytes.data(), r.bytes.size()))
        return false;
    // Replies waiting for this one to go first follow it now.
    if (!flush_parked(c, true))
        return false;
    // These wait until the reply and those queued behind it are written, because an action that
    // returns false closes the connection.
    for (auto &a : r.after)
        if (!a(c.ctx))
            return false;
    return !r.drop_after;
}

// Writes the parked replies that may go now (released, due, reordered
// behind a reply just written when all_reorders).
bool server::flush_parked(conn &c, bool all_reorders)
{
    // The lock is given up for each write and the list may change meanwhile, so the search starts
    // again from the front after every reply.
    for (;;) {
        out_reply r;
        bool found = false;
        {
            std::lock_guard<std::mutex> g(mu_);
            auto now = steady::now();
            for (auto it = c.parked.begin(); it != c.parked.end(); ++it) {
                // All conditions must hold: a reply that is both held and delayed needs its
                // release and its time. A due of zero stands for no delay.
                bool ready = it->holds.empty() && (it->due == steady::time_point{} || it->due <= now) &&
                             (!it->reorder || all_reorders || it->reorder_until <= now);
                if (ready) {
                    r = std::move(*it);
                    c.parked.erase(it);
                    found = true;
                    break;
                }
            }
        }
        if (!found)
            return true;
        if (!write_all(c, r.bytes.data(), r.bytes.size()))
            return false;
        for (auto &a : r.after)
            if (!a(c.ctx))
                return false;
        if (r.drop_after)
            return false;
    }
}

// The body of a connection's thread. Each round sends what is due, works out how long it may
// sleep, reads some input and, once a record is whole, runs the call and answers it. Every way out
// of the loop leads to finish.
void server::serve(const std::shared_ptr<conn> &c)
{
    record_reader rd(MAX_CALL_RECORD);
    auto last = steady::now();
    for (;;) {
        if (!flush_parked(*c, false))
            break;
        bool idle = rd.idle();
        steady::time_point next_due = steady::time_point::max();
        int limit;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (c->kill)
                break;
            // Between calls the idle limit applies, in the middle of a record the read limit.
            limit = idle ? prof_.idle_timeout_ms : prof_.read_timeout_ms;
            // Idle time counts from the last activity, not from when this round noticed it; admit
            // compares these times to choose whom to close.
            if (idle && !c->idle)
                c->idle_since = last;
            c->idle = idle;
            for (auto &r : c->parked) {
                // A held reply sets no wake-up time, as its release comes through evfd.
                if (r.holds.empty() && r.due != steady::time_point{})
                    next_due = std::min(next_due, r.due);
                if (r.reorder)
                    next_due = std::min(next_due, r.reorder_until);
            }
        }
        auto give_up = last + std::chrono::milliseconds(limit > 0 ? limit : 1 << 30);
        // Input the transport already holds would not show up in a poll of the socket, so the wait
        // is skipped.
        if (!c->ctx.tr.ops->pending(c->ctx.tr)) {
            short ev = c->ctx.tr.want ? c->ctx.tr.want : POLLIN;
            struct pollfd pf[3] = {{c->ctx.tr.fd, ev, 0}, {wake_fd_, POLLIN, 0}, {c->evfd, POLLIN, 0}};
            int r = poll(pf, 3, ms_until(std::min(give_up, next_due)));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 || pf[1].revents || stopping_)
                break;
            if (pf[2].revents) {
                // Woken to be closed or to send a released reply: look at
                // that before reading the next call.
                drain_fd(c->evfd);
                continue;
            }
            // The time may have run out for a parked reply rather than for the connection; in that
            // case the next round sends it.
            if (r == 0) {
                if (steady::now() >= give_up) {
                    log(2, "qzsim: connection " + std::to_string(c->ctx.id) + (idle ? " idle" : " stalled") +
                               " too long, closed");
                    break;
                }
                continue;
            }
            if (!pf[0].revents)
                continue;
        }
        c->ctx.tr.want = 0;
        record_reader::result res = rd.step(c->ctx.tr);
        c->buffered = rd.buffered();
        if (res == record_reader::closed || res == record_reader::too_big)
            break;
        // Any step that does not end the connection restarts the clock, so the read limit measures
        // silence within a record, not its total length.
        last = steady::now();
        if (res == record_reader::more)
            continue;
        {
            std::lock_guard<std::mutex> g(mu_);
            c->idle = false;
        }
        std::vector<char> rec = rd.take();
        c->buffered = 0;
        // Runs on this thread, so calls on one connection are handled strictly one after another.
        outcome o = handle_record(&c->ctx, c->ctx.node, rec);
        rd.recycle(std::move(rec));
        rec = std::vector<char>();
        {
            // Idle before its answer goes out: a client holding its answer
            // must find the connection counted idle at the cap.
            std::lock_guard<std::mutex> g(mu_);
            // If the start of the next call has already been read, the connection stays busy.
            if (rd.idle() && !c->idle) {
                c->idle = true;
                c->idle_since = steady::now();
            }
        }
        if (!send_reply(*c, o))
            break;
        // The time spent on the call and its answer does not count towards the idle limit.
        last = steady::now();
    }
    finish(c);
}

// Frees what the connection holds at once; the acceptor joins the thread.
void server::finish(const std::shared_ptr<conn> &c)
{
    c->ctx.tr.ops->close(c->ctx.tr);
    c->ctx.streams.clear();
    c->ctx.state.clear();
    // An ordinary memset on a buffer about to be dropped may be optimised away; this call is not.
    if (!c->ctx.psk_key.empty())
        OPENSSL_cleanse(c->ctx.psk_key.data(), c->ctx.psk_key.size());
    c->ctx.psk_key.clear();
    {
        std::lock_guard<std::mutex> g(mu_);
        c->parked.clear();
        // Closed and set to -1 under mu_, the lock admit holds when it signals, so it cannot write
        // to a number the system has since given to another file.
        close(c->evfd);
        c->evfd = -1;
        // From here on reap may take the connection; its join waits for the log line and the
        // signal below.
        c->done = true;
    }
    log(2, "qzsim: connection " + std::to_string(c->ctx.id) + " closed");
    signal_fd(reap_fd_);
}

bool server::start_tls(connection &c, int mode)
{
    std::string why;
    if (qzsim::start_tls(c, tls_, mode, &why))
        return true;
    log(1, "qzsim: connection " + std::to_string(c.id) + ": " + why);
    return false;
}

// A connection told to close still counts until its thread has finished.
int server::open_connections() const
{
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (auto &c : conns_)
        n += c->done ? 0 : 1;
    return n;
}

// The figure falls to 0 when a whole record is taken, so this adds up input of calls that are not
// yet complete.
std::size_t server::input_buffered() const
{
    std::lock_guard<std::mutex> g(mu_);
    std::size_t n = 0;
    for (auto &c : conns_)
        n += c->buffered;
    return n;
}

// Ascending, which is also the order in which the connections were admitted.
std::vector<std::uint64_t> server::connection_ids() const
{
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::uint64_t> ids;
    for (auto &c : conns_)
        if (!c->done)
            ids.push_back(c->ctx.id);
    return ids;
}

}  // namespace qzsim
