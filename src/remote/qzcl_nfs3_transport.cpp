// Transport set-up: the NFS program's RPC client of a connection and its
// two AUTH_UNIX credentials, by way of the host-address cache, the NFS
// port or the port mapper, and the appliance's interface-group address;
// repeated in one-second steps within the connection's or the API call's
// time limit, falling back to the host's failover name.
#include <rpc/rpc.h>
#include <rpc/pmap_prot.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "remote/qzcl_nfs3.h"
#include "remote/qzcl_nfs3_files.h"
#include "remote/qzcl_nfs3_transport.h"
#include "remote/qzcl_remote_ops.h"
#include "rpc/clnt_async.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_init.h"
#include "runtime/qz_log.h"

namespace {

constexpr int QZ_MOD = 2;
constexpr qz_uint32_t NFS_PROG = 100003;
constexpr qz_uint32_t NFS_VERS = 3;
// Start value of the per-client time-out: an interface-group address replaces it with 180, and a
// shorter remaining API time lowers it further.
constexpr qz_uint32_t QZCL_NFS_RPC_TIMEOUT = 330;
constexpr qz_uint32_t QZCL_IFGROUP_RPC_TIMEOUT = 180;
constexpr qz_uint32_t QZCL_NFS_JOBS = 79;
constexpr qz_uint32_t QZCL_NFS_SENDSZ = 0x40400;
constexpr qz_uint32_t QZCL_NFS_RECVSZ = 4u << 20;
constexpr qz_uint32_t QZCL_DEFAULT_MAX_OUTSTANDING = 200;
constexpr qz_uint32_t QZCL_PMAP_TIMEOUT = 60;
constexpr int QZCL_PMAP_CREATE_TRIES = 3;
constexpr int QZCL_PMAP_CALL_TRIES = 10;
// A second errno value taken as a time-out: a client creation that fails with it is reported as
// error 5203, like RPC_TIMEDOUT.
constexpr int QZCL_ETIMEDOUT_WIN = 138;
// Each round of qzcl_nfs_connect gives the host's own name up to this limit and then the failover
// name up to the next one.
constexpr qz_uint32_t QZCL_HOST_OPEN_SECS = 60;
constexpr qz_uint32_t QZCL_FAILOVER_OPEN_SECS = 30;

// A g_nfs_port of 0 means no fixed port. Any other value goes into a resolved address that has no
// port yet, and so bypasses both the default port and the port mapper.
std::atomic<qz_uint32_t> g_nfs_port{0}, g_mount_port{0};
std::atomic<qz_uint32_t> g_default_nfs_port{2049}, g_pmap_port{111};
// The asynchronous reads' and writes' process-wide counters.
std::atomic<qz_uint64_t> g_async_counters[8];

const char *port_type_name(qz_uint32_t t) { return t != 0 ? "portmapper" : "default_port"; }

// Works in host byte order, as set_port does. Every family but AF_INET6 is read as IPv4, so a
// zeroed address gives port 0, which the lookups take as "no port yet".
qz_uint16_t port_of(const qz_sockaddr_t *a)
{
    return ntohs(a->sa.sa_family == AF_INET6 ? a->sin6.sin6_port : a->sin.sin_port);
}

void set_port(qz_sockaddr_t *a, qz_uint16_t port)
{
    if (a->sa.sa_family == AF_INET6)
        a->sin6.sin6_port = htons(port);
    else
        a->sin.sin_port = htons(port);
}

void addr_text(const qz_sockaddr_t *a, char *buf, size_t n)
{
    if (qz_sockaddr_to_str(a, buf, n) == nullptr)
        qz_safe_strncpy(buf, "?", n);
}

// The port counts as well as the address: the same host answering on another port is a mismatch,
// which makes qzcl_nfs_open_tcp refresh its cache entry.
bool same_addr(const qz_sockaddr_t *a, const qz_sockaddr_t *b)
{
    if (a->sa.sa_family != b->sa.sa_family)
        return false;
    if (a->sa.sa_family == AF_INET)
        return a->sin.sin_port == b->sin.sin_port && a->sin.sin_addr.s_addr == b->sin.sin_addr.s_addr;
    return a->sin6.sin6_port == b->sin6.sin6_port &&
           std::memcmp(&a->sin6.sin6_addr, &b->sin6.sin6_addr, sizeof a->sin6.sin6_addr) == 0;
}

// The word stays in network byte order, so it can be stored and put back into a sockaddr without
// conversion.
qz_uint32_t v4_word(const qz_sockaddr_t *a) { return a->sin.sin_addr.s_addr; }

// An all-zero IPv6 address stands for "none set", the counterpart of the 0 test on the IPv4 word.
bool all_zero(const qz_uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0)
            return false;
    return true;
}

// A name the client's own host goes by.
bool is_localhost(const char *name) { return name != nullptr && std::strcmp(name, "localhost") == 0; }

}  // namespace

// ---- The API deadline of loops that wait for the appliance ----

qzcl_api_clock::qzcl_api_clock()
    : start(_qzp_api_get_time()), timeout(_get_api_timeout()), mark(qz_time_now())
{
    // A thread outside any exported call has no deadline.
    if (start == 0)
        timeout = 0;
}

// Only logs progress and moves the mark; it neither waits nor ends anything, so loops call
// passed() themselves. With a time-out of 60, 20 elapsed and 5 since the mark, 5 <= 40 holds and
// the line is logged.
void qzcl_api_clock::step(const char *func)
{
    if (timeout == 0)
        return;
    qz_int64_t left = static_cast<qz_int64_t>(timeout) - _qzp_api_elapsed_time(start);
    qz_int64_t since = qz_time_now() - mark;
    if (!_qzp_api_timed_out() && since <= left) {
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s: attempting connect, API_ELAPSED_TIME:%ld", func,
               static_cast<long>(_qzp_api_elapsed_time(start)));
        mark = qz_time_now();
    }
}

// A time-out of 0 means no deadline and never passes. Otherwise either the runtime's own flag or
// the elapsed time suffices, and reaching the time-out exactly already counts.
bool qzcl_api_clock::passed() const
{
    return timeout != 0 && (_qzp_api_timed_out() || _qzp_api_elapsed_time(start) >= static_cast<qz_int64_t>(timeout));
}

// Returns 0 both for "no deadline" and for "deadline reached", so a caller has to look at timeout
// first to tell them apart.
qz_uint32_t qzcl_api_clock::left() const
{
    if (timeout == 0)
        return 0;
    qz_int64_t l = static_cast<qz_int64_t>(timeout) - _qzp_api_elapsed_time(start);
    return l > 0 ? static_cast<qz_uint32_t>(l) : 0;
}

// The call that opens a new window resets the count to 0 and isn't counted itself. With a reset at
// second 0 and one call a second, the flag rises at second 10 and falls again at second 60.
void qzcl_busy_window::count()
{
    qz_int64_t now = qz_time_now();
    if (now - window_start >= 60) {
        window_start = now;
        attempts = 0;
        flag = 0;
        return;
    }
    attempts++;
    flag = attempts >= 10 ? 1 : 0;
}

// ---- Ports ----

qz_err_t *qzcl_nfs_set_ports(qz_uint32_t nfs_port, qz_uint32_t mount_port)
{
    // Only the low 16 bits are kept: 0x10801 is stored as 0x0801, which is 2049, and 0x10000
    // becomes 0, the "no fixed port" value.
    g_nfs_port.store(nfs_port & 0xFFFFu);
    g_mount_port.store(mount_port & 0xFFFFu);
    return nullptr;
}

void qzcl_nfs_set_well_known_ports(qz_uint16_t nfs_port, qz_uint16_t portmapper_port)
{
    // Passing 0 restores the standard number rather than storing 0, so the later lookups have a
    // usable port.
    g_default_nfs_port.store(nfs_port != 0 ? nfs_port : 2049);
    g_pmap_port.store(portmapper_port != 0 ? portmapper_port : 111);
}

// Gives access to the live counter, not a copy, and null for an index outside 0 to 7. The size
// check makes sure the atomic adds no storage of its own around the value.
qz_uint64_t *qzcl_nfs_async_counter(int i)
{
    static_assert(sizeof(std::atomic<qz_uint64_t>) == sizeof(qz_uint64_t));
    return i >= 0 && i < 8 ? reinterpret_cast<qz_uint64_t *>(&g_async_counters[i]) : nullptr;
}

namespace {

// A port-mapper client for addr (port set), with AUTH_UNIX credentials:
// port mappers take them as readily as none, appliances only them.
CLIENT *pmap_client(const qz_sockaddr_t *addr, qz_uint32_t bind_type, const char *bind_param,
                    clnt_async_createerr_t *ce)
{
    CLIENT *cl = clnt_async_create(addr, PMAPPROG, PMAPVERS, QZCL_PMAP_TIMEOUT, 1, ce, 0, 0, nullptr, nullptr, nullptr,
                                   static_cast<int>(bind_type), bind_param, nullptr);
    if (cl == nullptr)
        return nullptr;
    // The client owns one credential at a time, so the one it was created with is destroyed before
    // being replaced. If no AUTH_UNIX credential can be made, the client keeps its first one.
    if (AUTH *a = authunix_create_default()) {
        if (cl->cl_auth != nullptr)
            auth_destroy(cl->cl_auth);
        cl->cl_auth = a;
    }
    return cl;
}

// The client's destroy leaves its credential alone: it goes first.
void pmap_destroy(CLIENT *cl)
{
    if (cl->cl_auth != nullptr) {
        auth_destroy(cl->cl_auth);
        // Cleared so that the client doesn't hold a pointer to freed memory while it is being
        // destroyed.
        cl->cl_auth = nullptr;
    }
    clnt_async_destroy(cl);
}

}  // namespace

// Asks for a program's port with at most ten calls in total, however many clients they run on. The
// caller keeps ownership of cl; replacements made here are also destroyed here. When an error is
// returned, *result is left untouched.
qz_err_t *stravo_make_ports_call(CLIENT *cl, qz_uint32_t prog, qz_uint32_t vers, qz_uint32_t prot,
                                 qz_uint32_t port, qz_uint16_t *result)
{
    struct pmap map {};
    map.pm_prog = prog;
    map.pm_vers = vers;
    map.pm_prot = prot;
    map.pm_port = port;
    struct timeval tv {10, 0};
    // The limit belongs to the client, so a replacement client has to be given it again before its
    // first call.
    clnt_control(cl, CLSET_TIMEOUT, reinterpret_cast<char *>(&tv));
    // A lost answer cuts the stream: the retries run on a new client to
    // the same port mapper.
    qz_sockaddr_t peer{};
    // Fetched before the first call, since a replacement needs the address when the old connection
    // may be gone. Without it, the retries stay on the same client.
    bool have_peer = clnt_control(cl, CLGET_SERVER_ADDR, reinterpret_cast<char *>(&peer)) != 0;
    CLIENT *own = nullptr;
    qz_err_t *err = nullptr;
    for (int tries = 1;; tries++) {
        CLIENT *use = own != nullptr ? own : cl;
        // Reset for each try, so that a value from an earlier call can't be taken for this one's
        // answer.
        u_short answer = 0;
        enum clnt_stat st = clnt_call(use, PMAPPROC_GETPORT, reinterpret_cast<xdrproc_t>(xdr_pmap),
                                      reinterpret_cast<char *>(&map), reinterpret_cast<xdrproc_t>(xdr_u_short),
                                      reinterpret_cast<char *>(&answer), tv);
        bool retry = false;
        switch (st) {
        // The port mapper has given its verdict, so asking again would not help: no retry.
        case RPC_PMAPFAILURE:
        case RPC_PROGNOTREGISTERED:
            qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "Unable to lookup port for program %lu", static_cast<unsigned long>(prog));
            err = qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "Unable to look up port for program %lu",
                             static_cast<unsigned long>(prog));
            break;
        case RPC_CANTSEND:
        case RPC_CANTRECV:
        case RPC_TIMEDOUT:
        case RPC_PROGUNAVAIL:
        case RPC_SYSTEMERROR:
        case RPC_FAILED:
            // Tries 1 to 9 lead to another call after a second's sleep; the tenth failure ends the
            // lookup, so at most nine sleeps occur.
            if (tries >= QZCL_PMAP_CALL_TRIES) {
                qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "Port lookup for program %lu failed.",
                       static_cast<unsigned long>(prog));
                err = qz_err_fmt(5036, "Port look for program %lu failed", static_cast<unsigned long>(prog));
                break;
            }
            qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "Port lookup for program %lu failed. Retry number: %d",
                   static_cast<unsigned long>(prog), tries);
            retry = true;
            break;
        default:
            // Port 0 is the port mapper's "not registered": nothing to connect to.
            if (st == RPC_SUCCESS && answer == 0) {
                qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "Unable to lookup port for program %lu",
                       static_cast<unsigned long>(prog));
                err = qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "Unable to look up port for program %lu",
                                 static_cast<unsigned long>(prog));
                break;
            }
            qz_log(QZ_MOD, QZ_LOG_DEBUG, nullptr, "Port %u found for program %lu", static_cast<unsigned>(answer),
                   static_cast<unsigned long>(prog));
            *result = answer;
            break;
        }
        if (!retry)
            break;
        qz_sleep(1);
        // A cut stream can't carry another call, so a new client takes over. The test comes before
        // own is destroyed because use may be that same client. An intact stream only needs its
        // error state cleared.
        if (clnt_async_stream_cut(use) && have_peer) {
            if (own != nullptr)
                pmap_destroy(own);
            clnt_async_createerr_t ce{};
            own = pmap_client(&peer, 0, nullptr, &ce);
            // Failing to make the replacement ends the lookup at once, even with tries left. own
            // is null then, so the clean-up after the loop skips it.
            if (own == nullptr) {
                err = qz_err_fmt(5036, "Port look for program %lu failed", static_cast<unsigned long>(prog));
                break;
            }
            clnt_control(own, CLSET_TIMEOUT, reinterpret_cast<char *>(&tv));
        } else {
            clnt_async_reset_error(use);
        }
    }
    if (own != nullptr)
        pmap_destroy(own);
    return err;
}

// Uses addr for both steps: its port is first set to the port mapper's and, on success, to the NFS
// program's. On error addr still holds the port mapper's port and must not be used for NFS.
qz_err_t *qzcl_stravo_get_ports(qz_sockaddr_t *addr, qz_uint32_t bind_type, const char *bind_param, int *busy)
{
    set_port(addr, static_cast<qz_uint16_t>(g_pmap_port.load()));
    char text[INET6_ADDRSTRLEN];
    addr_text(addr, text, sizeof text);
    qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "Portmap trying to connect to address %s \n", text);
    qzcl_api_clock api;
    for (int failures = 1;; failures++) {
        clnt_async_createerr_t ce{};
        CLIENT *cl = pmap_client(addr, bind_type, bind_param, &ce);
        if (cl != nullptr) {
            qz_uint16_t port = 0;
            // Only creating the client is repeated by this loop. Once a client exists, the result
            // of the port call is final, as that call does its own retries.
            qz_err_t *err = stravo_make_ports_call(cl, NFS_PROG, NFS_VERS, IPPROTO_TCP, 0, &port);
            if (err == nullptr)
                set_port(addr, port);
            pmap_destroy(cl);
            return err;
        }
        if (busy != nullptr)
            *busy = 0;
        // Without an API deadline the third failure is the last, after two one-second sleeps. With
        // one, the number of attempts is open and the deadline alone ends the loop.
        if (api.timeout == 0) {
            if (failures >= QZCL_PMAP_CREATE_TRIES) {
                qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "Cannot create client. Cannot connect to address %s\n", text);
                if (ce.cf_error.re_errno == QZCL_ETIMEDOUT_WIN || ce.cf_stat == RPC_TIMEDOUT)
                    return qz_err_fmt(5203, "Client creation failed. Timedout while connecting to address %s", text);
                return qz_err_fmt(QZ_ERR_RPC_CONN_FAIL, "Client creation failed. Cannot connect to address %s", text);
            }
        } else {
            api.step(__func__);
            if (api.passed())
                return qz_err_fmt(5203, "Can't connect, API timedout.");
        }
        qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "Client creation failed. Retry number: %d", failures);
        qz_sleep(1);
    }
}

// ---- Name and port ----

qz_err_t *qzcl_dns_port_lookup(const char *name, qz_uint32_t time_limit, qzcl_nfs_conn_t *nc, qz_uint32_t port,
                               qz_sockaddr_t *addr, qz_uint32_t bind_type, const char *bind_param, int *busy)
{
    qzcl_api_clock api;
    const qz_uint32_t use_pmap = nc->use_portmapper;
    qz_int64_t began = qz_time_now();
    for (;;) {
        api.step(__func__);
        if (api.passed())
            return qz_err_fmt(5203, "Can't connect, API timedout.");
        // Cleared before each attempt, so a port found in it afterwards can only come from the
        // resolver.
        std::memset(addr, 0, sizeof *addr);
        qz_err_t *err = qzcl_get_host_ipv6_ipv4_addr(name, addr, nc->family_pref);
        if (err == nullptr) {
            // Order of precedence for the port: the resolver's, then the caller's, then the port
            // mapper's if enabled, then the default. With port 4000 passed and none resolved, the
            // function returns with 4000 and asks no port mapper.
            if (port != 0 && port_of(addr) == 0)
                set_port(addr, static_cast<qz_uint16_t>(port));
            addr_text(addr, nc->host_ip, sizeof nc->host_ip);
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "host %s on IP %s", name, nc->host_ip);
            if (port_of(addr) != 0)
                return nullptr;
            if (use_pmap != 0)
                return qzcl_stravo_get_ports(addr, bind_type, bind_param, busy);
            set_port(addr, static_cast<qz_uint16_t>(g_default_nfs_port.load()));
            return nullptr;
        }
        // A failover name gets a single attempt. Emptying failover_name makes the connection
        // forget it; the test relies on the caller having set addr_state before the lookup.
        if (nc->addr_state == QZCL_ADDR_FAILOVER) {
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s not available", name);
            nc->failover_name[0] = '\0';
            return err;
        }
        // Here a time_limit of 0 allows one attempt only, whereas in the loop of qzcl_nfs_open_tcp
        // 0 means no time limit.
        if (time_limit == 0 || qz_time_now() - began >= static_cast<qz_int64_t>(time_limit)) {
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s - Timed out trying to resolve the hostname: %s", __func__, name);
            return err;
        }
        (void)(err);
        qz_sleep(1);
    }
}

// Records the host's address in nc, then overwrites addr with the interface-group address if one
// is set. The port stays as it was. Callers pass a copy, since the original is still needed for
// the cache. Without an interface-group address, *rpc_timeout is unchanged.
void qzcl_nfs_use_ifgroup_addr(qz_sockaddr_t *addr, qzcl_nfs_conn_t *nc, qz_uint32_t *rpc_timeout)
{
    if (addr->sa.sa_family == AF_INET) {
        nc->use_ipv4 = 1;
        nc->host_ipv4 = v4_word(addr);
        if (nc->ifgroup_ipv4 != 0) {
            addr->sin.sin_addr.s_addr = nc->ifgroup_ipv4;
            *rpc_timeout = QZCL_IFGROUP_RPC_TIMEOUT;
        }
        nc->ifgroup_ipv4_alt = 0;
        // Taken after the possible replacement, so this is the address actually dialled, while
        // host_ipv4 keeps the resolved one.
        nc->ipv4_in_use = v4_word(addr);
    } else if (addr->sa.sa_family == AF_INET6) {
        nc->use_ipv6 = 1;
        std::memcpy(nc->host_ipv6, &addr->sin6.sin6_addr, 16);
        if (!all_zero(nc->ifgroup_ipv6, 16)) {
            std::memcpy(&addr->sin6.sin6_addr, nc->ifgroup_ipv6, 16);
            *rpc_timeout = QZCL_IFGROUP_RPC_TIMEOUT;
        }
        std::memset(nc->ifgroup_ipv6_alt, 0, 16);
        std::memcpy(nc->ipv6_in_use, &addr->sin6.sin6_addr, 16);
    }
}

// ---- Credentials of a new client ----

namespace {

// Makes the caller's and the root credential. On success cl->cl_auth and nc->user_auth are the
// same object, so it must be destroyed only once. On failure neither cl nor nc has been changed.
qz_err_t *make_auths(qzcl_nfs_conn_t *nc, CLIENT *cl)
{
    AUTH *user;
    // Protocol 1 uses the ids granted earlier and saved in nc; otherwise the credential comes from
    // the running process.
    if (nc->nfs_protocol == 1) {
        char host[256] = "localhost";
        if (nc->qzr_max_version >= 13) {
            if (qz_err_t *e = qzcl_nfs_get_full_host_name(host, sizeof host)) {
                (void)(e);
                // A failed host name query isn't fatal: the name is set back to the fallback and
                // the credential is still made.
                qz_safe_strncpy(host, "localhost", sizeof host);
            }
        }
        user = authunix_create(host, static_cast<uid_t>(nc->saved_auth.cred.granted_uid),
                               static_cast<gid_t>(nc->saved_auth.cred.granted_gid), 0, nullptr);
    } else {
        user = authunix_create_default();
    }
    if (user == nullptr)
        return qz_err_fmt(QZ_ERR_NOMEM, "Failed to create default auth params");
    // The root credential carries uid 0, gid 0 and no supplementary groups, whoever runs the
    // process.
    AUTH *root = authunix_create(const_cast<char *>("localhost"), 0, 0, 0, nullptr);
    if (root == nullptr) {
        auth_destroy(user);
        return qz_err_fmt(QZ_ERR_NOMEM, "Failed to create root auth params");
    }
    // Stored only once both credentials exist, which is why the failure path above has just one
    // object to free.
    cl->cl_auth = user;
    nc->user_auth = user;
    nc->root_auth = root;
    return nullptr;
}

}  // namespace

// ---- One open ----

qz_err_t *qzcl_nfs_open_tcp(const char *name, qz_uint32_t try_limit, qz_uint32_t time_limit, qzcl_nfs_conn_t *nc,
                            qz_uint32_t max_outstanding, qz_uint32_t bind_type, const char *bind_param, int *busy)
{
    if (name == nullptr || nc == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid qzcl_nfs_conn_t args");
    // Read once, so every lookup of this open uses the same port even if qzcl_nfs_set_ports runs
    // meanwhile.
    const qz_uint32_t port = g_nfs_port.load();
    nc->nfs_client = nullptr;
    qz_uint32_t rpc_timeout = QZCL_NFS_RPC_TIMEOUT;
    qzcl_api_clock api;
    int local_busy = 0;
    if (busy == nullptr)
        busy = &local_busy;
    qzcl_busy_window window;
    qz_int64_t began = qz_time_now();
    nc->host_ip[0] = '\0';

    qz_sockaddr_t addr{};
    qz_uint32_t cached_type = 0;
    bool cached = qzcl_vplovi_get_host_saddr(name, &addr, &cached_type) != 0;
    // The cached address accepts connections but doesn't serve the program there, so the entry is
    // not reused: the name is looked up again and the entry replaced.
    if (cached && nc->prog_unavail != 0) {
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr,
               "Socket connection succeed but can't send data over it as RPC program is not available.");
        if (qz_err_t *e = qzcl_dns_port_lookup(name, time_limit, nc, port, &addr, bind_type, bind_param, busy))
            return e;
        qzcl_vplovi_update_host_saddr(name, &addr, nc->use_portmapper);
    } else if (cached) {
        // The cached port was found in the way recorded with it, so nc takes over that setting
        // instead of its own.
        if (cached_type != nc->use_portmapper) {
            nc->use_portmapper = cached_type;
            qz_log(QZ_MOD, QZ_LOG_DEBUG, nullptr, "Last connect port_type: %s", port_type_name(cached_type));
        }
    } else {
        if (qz_err_t *e = qzcl_dns_port_lookup(name, time_limit, nc, port, &addr, bind_type, bind_param, busy))
            return e;
        if (port_of(&addr) != 0)
            qzcl_vplovi_set_host_saddr(name, &addr, nc->use_portmapper);
    }
    // addr stays the resolved address that the cache holds; used is the one dialled. Were they one
    // variable, an interface-group address would look like a mismatch at every later comparison.
    qz_sockaddr_t used = addr;
    qzcl_nfs_use_ifgroup_addr(&used, nc, &rpc_timeout);
    nc->job = 0;
    nc->ssl_connect_state = 0;
    addr_text(&used, nc->host_ip, sizeof nc->host_ip);
    qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "NFS connect on host %s", nc->host_ip);
    nc->max_outstanding = max_outstanding != 0 ? max_outstanding : QZCL_DEFAULT_MAX_OUTSTANDING;
    // A client made inside an exported call with a time-out gets the time left.
    if (api.timeout != 0 && api.left() != 0 && api.left() < rpc_timeout)
        rpc_timeout = api.left();

    // With both limits 0, neither count nor time ends the loop here. The limits are tested after
    // an attempt, so at least one is made: a try_limit of 3 returns at the third failure.
    for (qz_uint32_t tries = 1;; tries++) {
        clnt_async_createerr_t ce{};
        CLIENT *cl = clnt_async_create(&used, NFS_PROG, NFS_VERS, rpc_timeout, QZCL_NFS_JOBS, &ce, QZCL_NFS_SENDSZ,
                                       QZCL_NFS_RECVSZ, nullptr, nullptr, nullptr, static_cast<int>(bind_type),
                                       bind_param, nullptr);
        qz_err_t *auth_err = nullptr;
        if (cl != nullptr) {
            auth_err = make_auths(nc, cl);
            if (auth_err == nullptr) {
                nc->nfs_client = cl;
                qzcl_nfs_set_credentials(nc);
                nc->host_is_local = is_localhost(name) ? 1 : 0;
                // Sized by the asynchronous calls' context record.
                (void)qzcl_nfs_ctx_pool_create(nc, QZCL_NFS_CTX_COUNT);
                return nullptr;
            }
            cl->cl_auth = nullptr;
            clnt_async_destroy(cl);
        }
        // Tested before the limits, so a cancelled open reports 5517, which qzcl_nfs_connect
        // treats as final instead of trying the failover name.
        if (qzcl_get_cancel_reconnect() != 0) {
            (void)(auth_err);
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "Cancel request processed in %s", __func__);
            return qz_err_fmt(5517, "Cancel request processed in %s", __func__);
        }
        if ((try_limit != 0 && tries >= try_limit) ||
            (time_limit != 0 && qz_time_now() - began >= static_cast<qz_int64_t>(time_limit))) {
            // If the client was made but its credentials were not, that error is the real cause;
            // ce then describes no failure.
            if (auth_err != nullptr)
                return auth_err;
            char why[160];
            std::snprintf(why, sizeof why, "%s%s%s", clnt_sperrno(ce.cf_stat), ce.cf_error.re_errno != 0 ? ": " : "",
                          ce.cf_error.re_errno != 0 ? std::strerror(ce.cf_error.re_errno) : "");
            // Time-outs get their own number because qzcl_nfs_connect turns to the port mapper on
            // 5203.
            if (ce.cf_error.re_errno == QZCL_ETIMEDOUT_WIN || ce.cf_error.re_errno == ETIMEDOUT ||
                ce.cf_stat == RPC_TIMEDOUT)
                return qz_err_fmt(5203, "Can't connect, timeout on NFS server on %s (%s)", name, why);
            return qz_err_fmt(QZ_ERR_SYSTEM, "Can't connect to NFS server on %s (%s)", name, why);
        }
        (void)(auth_err);
        qz_sleep(1);
        // Must precede the lookup below, which reads the setting to choose the port. It stays on
        // in nc for later opens too.
        if (nc->use_portmapper == 0) {
            nc->use_portmapper = 1;
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "Socket connection with 2049 port fail, trying to connect via portmapper");
        }
        qz_sockaddr_t again{};
        if (qz_err_t *e = qzcl_dns_port_lookup(name, time_limit, nc, port, &again, bind_type, bind_param, busy))
            return e;
        // Compares with the resolved address, not the dialled one. If nothing changed, the next
        // try goes to the same address and the cache is left alone.
        if (!same_addr(&again, &addr)) {
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr,
                   "Mismatch between IPs/Port of hostname and cache entry, need to refresh the cache.");
            qzcl_vplovi_update_host_saddr(name, &again, nc->use_portmapper);
            addr = again;
            used = addr;
            qzcl_nfs_use_ifgroup_addr(&used, nc, &rpc_timeout);
            addr_text(&used, nc->host_ip, sizeof nc->host_ip);
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "host %s on IP %s", name, nc->host_ip);
        }
        api.step(__func__);
        window.count();
        *busy = window.flag;
        // Under an API time-out one open makes only one attempt: after the first failure it
        // returns here. The refreshed cache entry and use_portmapper remain, so the next open by
        // qzcl_nfs_connect starts from them.
        if (api.timeout != 0) {
            if (_qzp_api_timed_out() || api.passed())
                return qz_err_fmt(5203, "Can't connect, API timedout.");
            return qz_err_fmt(QZ_ERR_RPC_CONN_FAIL, "Can't connect");
        }
    }
}

// ---- A new connection's transport ----

qz_err_t *qzcl_nfs_connect(const char *host, qzcl_nfs_conn_t *nc, qz_uint32_t max_outstanding, qz_uint32_t bind_type,
                           const char *bind_param)
{
    if (host == nullptr || nc == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid qzcl_nfs_conn_t args");
    qzcl_api_clock api;
    qz_int64_t began = qz_time_now();
    qz_log(QZ_MOD, QZ_LOG_DEBUG, nullptr, "%s: NFS connect request for bindtype = %d bind_param = %s", __func__,
           static_cast<int>(bind_type), bind_param != nullptr ? bind_param : "(null)");
    // The RPC client never raises SIGPIPE (MSG_NOSIGNAL): the host's
    // disposition is left alone.
    nc->nfs_protocol = 0;
    int busy = 0;
    unsigned long opens = 0;
    qz_err_t *err = nullptr;
    for (;;) {
        (void)(err);
        opens++;
        // No try limit is given, so time, a cancel request or the API time-out ends the open.
        err = qzcl_nfs_open_tcp(host, 0, QZCL_HOST_OPEN_SECS, nc, max_outstanding, bind_type, bind_param, &busy);
        if (err == nullptr) {
            nc->cur_host = nc->host_name;
            nc->addr_state = QZCL_ADDR_HOST;
            break;
        }
        // A cancel request, or bit 0 of conn_flags, makes the host's first failure final: no
        // failover name and no further round.
        if (qz_errno(err) == 5517 || (nc->conn_flags & 0x1u) != 0)
            goto failed;
        qzcl_nfs_ksv_failover_name(host, nc);
        if (nc->failover_name[0] != '\0') {
            nc->cur_host = nc->failover_name;
            // Set before the open, because the name lookup inside it reads addr_state to decide
            // whether to retry.
            nc->addr_state = QZCL_ADDR_FAILOVER;
            opens++;
            // The caller's interface binding is not carried over to the failover name: type 0 and
            // no parameter are passed.
            qz_err_t *fe = qzcl_nfs_open_tcp(nc->failover_name, 0, QZCL_FAILOVER_OPEN_SECS, nc, max_outstanding, 0,
                                             nullptr, &busy);
            if (fe == nullptr) {
                (void)(err);
                err = nullptr;
                break;
            }
            // A cancel during the failover open replaces the host's error. Other failover errors
            // are dropped, so the caller finally sees why the host itself failed.
            if (qz_errno(fe) == 5517) {
                (void)(err);
                err = fe;
                goto failed;
            }
            (void)(fe);
        }
        qz_sleep(1);
        if (qz_errno(err) == 5203 && nc->use_portmapper == 0)
            nc->use_portmapper = 1;
        api.step(__func__);
        // conn_timeout counts only when there is no API time-out, and only between rounds: with a
        // value of 10, the first open of the host may still use its full 60 seconds.
        if (api.passed() || (api.timeout == 0 && qz_time_now() - began >= static_cast<qz_int64_t>(nc->conn_timeout)))
            goto failed;
    }
    // The counters belong to the process, not to nc, so each finished connect, successful or not,
    // restarts them for all connections.
    for (auto &c : g_async_counters)
        c.store(0);
    return nullptr;
// Every jump here comes with err set, so the caller gets a non-null error.
failed:
    qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "%s: Failed to bind TCP connection for interface:%s, retry attempts:%lu",
           __func__, bind_param != nullptr ? bind_param : "(null)", opens);
    for (auto &c : g_async_counters)
        c.store(0);
    return err;
}
