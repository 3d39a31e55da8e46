// The process-wide cache of resolved appliance addresses, under "qzcl
// mutex": an entry is used for 30 seconds after it was filled, two names of
// one address share an entry, and entries are never removed (a host beyond
// the 2,048 is resolved every time).
#include <cstring>

#include "remote/qzcl_nfs3.h"
#include "remote/qzcl_remote_ops.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"
#include "runtime/qz_time.h"

namespace {

constexpr int QZ_MOD = 2;
// In seconds, and the limit itself still counts as fresh: an entry filled at second 1000 is used
// at 1030 (age 30) and refused at 1031.
constexpr qz_int64_t QZCL_HOST_SADDR_MAX_AGE = 30;

struct host_cache {
    qzcl_host_saddr_entry_t e[QZCL_HOST_SADDR_MAX];
    qz_uint32_t count;  // entries ever filled; free slots follow them
};
host_cache g_cache;

// Only for the log; a value other than 1 is shown as default_port.
const char *port_type_name(qz_uint32_t t) { return t == 1 ? "portmapper" : "default_port"; }

// The cache's own address form: family 2 or 23, port (network order), then
// the IPv4 address, or four bytes of flow information and the IPv6 address.
void to_wire(const qz_sockaddr_t *a, qz_uint8_t out[QZCL_SADDR_BYTES])
{
    // An IPv4 address fills only the first 8 bytes, so the rest is cleared to give the record
    // defined contents.
    std::memset(out, 0, QZCL_SADDR_BYTES);
    // The stored family is the cache's own constant, not the platform's AF_INET6 value, which
    // differs between systems. A family other than AF_INET6 is stored as IPv4.
    qz_uint16_t fam = a->sa.sa_family == AF_INET6 ? QZCL_SADDR_AF_INET6 : QZCL_SADDR_AF_INET;
    std::memcpy(out, &fam, 2);
    if (a->sa.sa_family == AF_INET6) {
        std::memcpy(out + 2, &a->sin6.sin6_port, 2);
        std::memcpy(out + 4, &a->sin6.sin6_flowinfo, 4);
        std::memcpy(out + 8, &a->sin6.sin6_addr, 16);
    } else {
        std::memcpy(out + 2, &a->sin.sin_port, 2);
        std::memcpy(out + 4, &a->sin.sin_addr, 4);
    }
}

void from_wire(const qz_uint8_t in[QZCL_SADDR_BYTES], qz_sockaddr_t *a)
{
    // Clears what the stored form does not carry, such as the IPv6 scope id.
    std::memset(a, 0, sizeof *a);
    qz_uint16_t fam;
    std::memcpy(&fam, in, 2);
    if (fam == QZCL_SADDR_AF_INET6) {
        a->sin6.sin6_family = AF_INET6;
        std::memcpy(&a->sin6.sin6_port, in + 2, 2);
        std::memcpy(&a->sin6.sin6_flowinfo, in + 4, 4);
        std::memcpy(&a->sin6.sin6_addr, in + 8, 16);
    } else {
        a->sin.sin_family = AF_INET;
        std::memcpy(&a->sin.sin_port, in + 2, 2);
        std::memcpy(&a->sin.sin_addr, in + 4, 4);
    }
}

// Same family and address (the port aside).
bool same_address(const qz_uint8_t a[QZCL_SADDR_BYTES], const qz_uint8_t b[QZCL_SADDR_BYTES])
{
    qz_uint16_t fa, fb;
    std::memcpy(&fa, a, 2);
    std::memcpy(&fb, b, 2);
    if (fa != fb)
        return false;
    // For IPv6 the comparison starts at byte 8, so differing flow information in bytes 4 to 7 does
    // not separate two entries.
    return fa == QZCL_SADDR_AF_INET6 ? std::memcmp(a + 8, b + 8, 16) == 0 : std::memcmp(a + 4, b + 4, 4) == 0;
}

// Names that do not fit an entry are never cached (a cut name could match
// another host's).
bool cacheable(const char *name)
{
    // The strict comparison leaves room for the terminator: a name exactly as long as the field is
    // refused. An empty name is refused too, since an empty second name marks that field as unset.
    return name != nullptr && name[0] != '\0' && std::strlen(name) < sizeof g_cache.e[0].saddr_name;
}

// A linear scan over both names of the filled slots, with the mutex held by the caller. Expired
// entries are returned as well, so the caller has to look at in_use.
qzcl_host_saddr_entry_t *find(const char *name)
{
    for (qz_uint32_t i = 0; i < g_cache.count; i++) {
        qzcl_host_saddr_entry_t &e = g_cache.e[i];
        if (std::strcmp(e.saddr_name, name) == 0 || (e.saddr_name2[0] != '\0' && std::strcmp(e.saddr_name2, name) == 0))
            return &e;
    }
    return nullptr;
}

qzcl_host_saddr_entry_t *find_address(const qz_uint8_t wire[QZCL_SADDR_BYTES])
{
    for (qz_uint32_t i = 0; i < g_cache.count; i++)
        if (same_address(g_cache.e[i].saddr, wire))
            return &g_cache.e[i];
    return nullptr;
}

// Writes a whole entry except saddr_name2 and restarts its 30 seconds. The wire argument must be
// the to_wire form of addr, and a new slot is counted by the caller, not here.
void fill(qzcl_host_saddr_entry_t &e, const char *name, const qz_sockaddr_t *addr, const qz_uint8_t *wire,
          qz_uint32_t port_type)
{
    struct timespec now;
    qz_clock_wall(&now);
    qz_safe_strncpy(e.saddr_name, name, sizeof e.saddr_name);
    qz_sockaddr_to_str(addr, e.ip_text, sizeof e.ip_text);
    std::memcpy(e.saddr, wire, QZCL_SADDR_BYTES);
    e.in_use = 1;
    e.tv_sec = static_cast<qz_uint32_t>(now.tv_sec);
    e.tv_usec = static_cast<qz_uint32_t>(now.tv_nsec / 1000);
    e.port_type = port_type;
}

}  // namespace

void qzcl_vplovi_init_host_saddr(void)
{
    // The count is cleared together with the slots, so later lookups scan nothing until an address
    // is set again.
    qzcl_remote_global_guard g;
    std::memset(&g_cache, 0, sizeof g_cache);
}

// Returns 1 with the address and port type on a hit; on 0 neither output has been written and the
// caller has to resolve the name itself.
int qzcl_vplovi_get_host_saddr(const char *name, qz_sockaddr_t *addr, qz_uint32_t *port_type)
{
    if (!cacheable(name))
        return 0;
    qzcl_remote_global_guard g;
    // Without the mutex the table is not read, and the answer is the same as for a miss.
    if (!g.held())
        return 0;
    qzcl_host_saddr_entry_t *e = find(name);
    if (e == nullptr) {
        qz_log(QZ_MOD, QZ_LOG_DEBUG, nullptr, "%s: host_name %s needs lookup", __func__, name);
        return 0;
    }
    struct timespec now;
    qz_clock_wall(&now);
    qz_int64_t age = static_cast<qz_int64_t>(now.tv_sec) - static_cast<qz_int64_t>(e->tv_sec);
    // A negative age means the wall clock was set back after the fill, so the entry's age can no
    // longer be judged and it counts as expired.
    if (!e->in_use || age > QZCL_HOST_SADDR_MAX_AGE || age < 0) {
        // The slot keeps its names and address; clearing in_use is what lets a later
        // qzcl_vplovi_set_host_saddr refill it.
        e->in_use = 0;
        qz_log(QZ_MOD, QZ_LOG_DEBUG, nullptr, "%s: DNS cache entry of hostname %s with IP %s, is older than %d secs",
               __func__, name, e->ip_text, static_cast<int>(QZCL_HOST_SADDR_MAX_AGE));
        return 0;
    }
    from_wire(e->saddr, addr);
    if (port_type != nullptr)
        *port_type = e->port_type;
    // The port is read through the IPv4 member for both families, because it lies at the same
    // offset in both socket address forms.
    qz_log(QZ_MOD, QZ_LOG_DEBUG, nullptr, "%s: host_name %s with host_ip %s and NFS port %u Found port_type %s",
           __func__, name, e->ip_text, static_cast<unsigned>(ntohs(addr->sin.sin_port)), port_type_name(e->port_type));
    return 1;
}

// Records a freshly resolved address. Unlike qzcl_vplovi_update_host_saddr it may add an entry,
// but it leaves one still in use untouched, so repeated calls do not prolong its age.
void qzcl_vplovi_set_host_saddr(const char *name, const qz_sockaddr_t *addr, qz_uint32_t port_type)
{
    if (!cacheable(name) || addr == nullptr)
        return;
    qz_uint8_t wire[QZCL_SADDR_BYTES];
    to_wire(addr, wire);
    qzcl_remote_global_guard g;
    if (!g.held())
        return;
    const char *what;
    if (qzcl_host_saddr_entry_t *e = find(name)) {
        if (!e->in_use)
            fill(*e, name, addr, wire, port_type);
        what = "Found";
    } else if (qzcl_host_saddr_entry_t *same = find_address(wire)) {
        // Only the second name changes: the entry keeps its fill time, and an earlier second name
        // is replaced.
        qz_safe_strncpy(same->saddr_name2, name, sizeof same->saddr_name2);
        what = "Name 2";
    } else if (g_cache.count < QZCL_HOST_SADDR_MAX) {
        // The first free slot is the one at index count: with 3 entries filled, e[3] is written
        // and count becomes 4.
        qzcl_host_saddr_entry_t &n = g_cache.e[g_cache.count];
        fill(n, name, addr, wire, port_type);
        qz_log(QZ_MOD, QZ_LOG_DEBUG, nullptr, "%s: Inserting hostname %s, with IP %s in the cache", __func__, name,
               n.ip_text);
        g_cache.count++;
        what = "Added";
    } else {
        what = "Cache full";
    }
    qz_log(QZ_MOD, QZ_LOG_DEBUG, nullptr, "%s: %s %s", __func__, what, name);
}

// Replaces what is known of a host already cached, even before its entry expires, and restarts its
// age. An unknown name at an unknown address is only logged, never added.
void qzcl_vplovi_update_host_saddr(const char *name, const qz_sockaddr_t *addr, qz_uint32_t port_type)
{
    if (!cacheable(name) || addr == nullptr)
        return;
    qz_uint8_t wire[QZCL_SADDR_BYTES];
    to_wire(addr, wire);
    qzcl_remote_global_guard g;
    if (!g.held())
        return;
    const char *what = "Not found";
    if (qzcl_host_saddr_entry_t *e = find(name)) {
        fill(*e, name, addr, wire, port_type);
        what = "Cache updated";
    } else if (qzcl_host_saddr_entry_t *same = find_address(wire)) {
        qz_safe_strncpy(same->saddr_name2, name, sizeof same->saddr_name2);
        what = "Name 2";
    }
    qz_log(QZ_MOD, QZ_LOG_DEBUG, nullptr, "%s: %s %s", __func__, what, name);
}

// Resolves a name directly, neither reading nor filling the cache; storing the result is left to
// the caller.
qz_err_t *qzcl_get_host_ipv6_ipv4_addr(const char *name, qz_sockaddr_t *addr, qz_uint32_t family_pref)
{
    if (name == nullptr || addr == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid qzcl_nfs_conn_t args");
    // A literal address is taken as it is, without a lookup and whatever family_pref says.
    if (qz_str_to_sockaddr(addr, name)) {
        qz_log(QZ_MOD, QZ_LOG_DEBUG, nullptr, "%s() string IP address found", __func__);
        return nullptr;
    }
    // Family 2 asks for IPv4 first, 23 (the interface's IPv6) for IPv6 first.
    int pref = family_pref == QZCL_SADDR_AF_INET    ? QZ_AF_PREF_IPV4_FIRST
               : family_pref == QZCL_SADDR_AF_INET6 ? QZ_AF_PREF_IPV6_FIRST
                                                    : QZ_AF_PREF_ANY;
    qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s() Invoke getaddrbyname started for host %s", __func__, name);
    // The log lines on both sides let the time spent in the resolver be read from the log, also
    // when it fails.
    int rc = qz_getaddrinfo(addr, name, pref);
    qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s() Invoke getaddrbyname ended for host %s", __func__, name);
    if (rc != 0)
        return qz_err_fmt(QZ_ERR_ILLEGAL, "Cannot resolve IP address from Host %s for ip family %d", name,
                          static_cast<int>(family_pref));
    return nullptr;
}
