/*
 * Resolves a host name to one numeric address and converts addresses to and from text. A lookup
 * asks the installed hook first. When the hook passes, or cannot be asked, the system resolver
 * builds a list and qz_addrinfo_select picks one entry by family preference. The hook pointer is
 * the only state shared between threads. Text parsing needs no resolver and fills the caller's
 * record only once the whole text has proved valid.
 */
#include "runtime/qz_sockaddr.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <atomic>
#include <cstring>

namespace {
std::atomic<const qz_resolver_hook_t *> g_resolver_hook{nullptr};
}

// The release store pairs with the acquire load in qz_getaddrinfo, so a lookup that sees the
// pointer also sees the fields filled in before the call.
void qz_resolver_set_hook(const qz_resolver_hook_t *hook) { g_resolver_hook.store(hook, std::memory_order_release); }

qz_bool_t qz_sockaddr_is_loopback(const qz_sockaddr_t *a)
{
    if (a->sa.sa_family == AF_INET)
        return (ntohl(a->sin.sin_addr.s_addr) >> 24) == 127;
    if (a->sa.sa_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&a->sin6.sin6_addr);
    return QZ_FALSE;
}

// Returns a pointer into the list, so the result must be used before the list is freed. A family
// that is wanted first, or the only one wanted, ends the walk at once; otherwise the first entry
// is remembered as a fallback. With an IPv6 entry before an IPv4 one, pref 1 stores the first and
// returns the second, while pref 0 returns the first.
const struct addrinfo *qz_addrinfo_select(const struct addrinfo *list, int pref)
{
    const struct addrinfo *v4 = nullptr, *v6 = nullptr;
    for (const struct addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET6) {
            if (pref == 0 || pref == 3 || pref == 4)
                return ai;
            if (v6 == nullptr)
                v6 = ai;
        } else if (ai->ai_family == AF_INET) {
            if (pref == 0 || pref == 1 || pref == 2)
                return ai;
            if (v4 == nullptr)
                v4 = ai;
        }
    }
    // An "only" preference never falls back to the other family.
    if (v4 != nullptr && pref != 4)
        return v4;
    // Reached with pref 1 when the list held no IPv4 entry, which makes this the fallback; pref 2
    // ends with null instead.
    if (v6 != nullptr && pref != 2)
        return v6;
    return nullptr;
}

int qz_getaddrinfo(qz_sockaddr_t *out, const char *host, int pref)
{
    if (const qz_resolver_hook_t *hook = g_resolver_hook.load(std::memory_order_acquire);
        hook != nullptr && hook->resolve != nullptr && host != nullptr) {
        int rc = hook->resolve(hook->ctx, host, pref, out);
        // An error from the hook is final too: the system resolver is asked only on a pass.
        if (rc != QZ_RESOLVER_HOOK_PASS)
            return rc;
    }
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = pref == 2 ? AF_INET : pref == 4 ? AF_INET6 : AF_UNSPEC;
    // Without a protocol the resolver would repeat each address once per socket type.
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0)
        return rc;
    const struct addrinfo *ai = qz_addrinfo_select(res, pref);
    // The length check guards the copy into the union below. The list has to be freed on this path
    // as well.
    if (ai == nullptr || ai->ai_addrlen > sizeof(*out)) {
        freeaddrinfo(res);
        return QZ_EAI_HOST_NOT_FOUND;
    }
    // An IPv4 record is shorter than the union, so the bytes behind it are cleared first.
    std::memset(out, 0, sizeof(*out));
    std::memcpy(out, ai->ai_addr, ai->ai_addrlen);
    // No service was given to getaddrinfo, which then leaves the port undefined. The selection
    // yields only the two families, so the else branch is IPv6.
    if (out->sa.sa_family == AF_INET)
        out->sin.sin_port = 0;
    else
        out->sin6.sin6_port = 0;
    freeaddrinfo(res);
    return 0;
}

char *qz_sockaddr_to_str(const qz_sockaddr_t *a, char *buf, size_t len)
{
    if (buf == nullptr || len == 0)
        return nullptr;
    const void *src;
    if (a->sa.sa_family == AF_INET)
        src = &a->sin.sin_addr;
    else if (a->sa.sa_family == AF_INET6)
        src = &a->sin6.sin6_addr;
    else
        return nullptr;
    // Clamped before the narrowing to socklen_t, so that a huge len cannot turn into a small one.
    socklen_t n = len > INET6_ADDRSTRLEN ? INET6_ADDRSTRLEN : static_cast<socklen_t>(len);
    return inet_ntop(a->sa.sa_family, src, buf, n) != nullptr ? buf : nullptr;
}

namespace {

// Longest text worth reading: a bracketed IPv6 address with an interface
// name as scope and a port.
constexpr size_t kAddrTextMax = INET6_ADDRSTRLEN + IF_NAMESIZE + 16;

// A decimal number of at most `max`, nothing else.
bool parse_decimal(const char *s, qz_uint64_t max, qz_uint64_t *out)
{
    if (*s == '\0')
        return false;
    qz_uint64_t v = 0;
    for (; *s != '\0'; s++) {
        if (*s < '0' || *s > '9')
            return false;
        v = v * 10 + static_cast<qz_uint64_t>(*s - '0');
        // Checked after every digit, so v never exceeds max before the next multiplication and
        // cannot overflow. With max 65535, "65536" passes 6553 and fails on its last digit.
        if (v > max)
            return false;
    }
    *out = v;
    return true;
}

bool parse_port(const char *s, in_port_t *port)
{
    qz_uint64_t v;
    if (!parse_decimal(s, 65535, &v))
        return false;
    *port = htons(static_cast<qz_uint16_t>(v));
    return true;
}

// An IPv6 address, optionally followed by "%" and a scope id: a number or
// the name of an interface of this host.
bool parse_ipv6(char *text, struct sockaddr_in6 *sin6)
{
    // Cuts the text in place, so the caller must pass a writable buffer. "fe80::1%2" becomes the
    // address "fe80::1" and the scope "2".
    char *pct = std::strchr(text, '%');
    if (pct != nullptr)
        *pct = '\0';
    if (inet_pton(AF_INET6, text, &sin6->sin6_addr) != 1)
        return false;
    if (pct != nullptr) {
        const char *scope = pct + 1;
        qz_uint64_t v;
        // A number wins over a name. An empty scope fails both tests, and so does an unknown
        // interface, for which if_nametoindex gives 0.
        if (parse_decimal(scope, 0xFFFFFFFFu, &v))
            sin6->sin6_scope_id = static_cast<qz_uint32_t>(v);
        else if (*scope != '\0' && (v = if_nametoindex(scope)) != 0)
            sin6->sin6_scope_id = static_cast<qz_uint32_t>(v);
        else
            return false;
    }
    sin6->sin6_family = AF_INET6;
    return true;
}

} // namespace

qz_bool_t qz_str_to_sockaddr(qz_sockaddr_t *out, const char *text)
{
    if (text == nullptr)
        return QZ_FALSE;
    // Reads at most one byte more than is allowed, enough to tell that a text is too long. For
    // accepted text, n + 1 includes the terminator.
    const size_t n = strnlen(text, kAddrTextMax + 1);
    if (n > kAddrTextMax)
        return QZ_FALSE;
    char buf[kAddrTextMax + 1];
    std::memcpy(buf, text, n + 1);
    // Built aside so that the caller's record keeps its old contents when parsing fails.
    qz_sockaddr_t a;
    std::memset(&a, 0, sizeof(a));
    bool ok;
    char *colon = std::strchr(buf, ':');
    if (buf[0] == '[') {
        // "[IPv6]" or "[IPv6]:port".
        char *close = std::strchr(buf, ']');
        // For "[::1]:80" the port is read from behind "]:" first and the address is parsed
        // afterwards. "[::1]:" is refused, since an empty port is no number.
        ok = close != nullptr && (close[1] == '\0' || (close[1] == ':' && parse_port(close + 2, &a.sin6.sin6_port)));
        if (ok) {
            *close = '\0';
            ok = parse_ipv6(buf + 1, &a.sin6);
        }
    } else if (colon != nullptr && std::strchr(colon + 1, ':') != nullptr) {
        // Two colons or more: an IPv6 address (which a port cannot follow
        // without brackets).
        ok = parse_ipv6(buf, &a.sin6);
    } else {
        // "IPv4" or "IPv4:port".
        if (colon != nullptr)
            *colon = '\0';
        // The colon was overwritten with a terminator, so inet_pton sees only the address, and the
        // port starts one character further on.
        ok = inet_pton(AF_INET, buf, &a.sin.sin_addr) == 1 &&
             (colon == nullptr || parse_port(colon + 1, &a.sin.sin_port));
        a.sin.sin_family = AF_INET;
    }
    if (!ok)
        return QZ_FALSE;
    *out = a;
    return QZ_TRUE;
}
