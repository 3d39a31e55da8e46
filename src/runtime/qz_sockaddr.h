// Network address helpers: resolve a name to one address with a family
// preference, loopback test, conversions to and from numeric text.
// Addresses hold Linux's own family numbers (AF_INET, AF_INET6); the
// exported interface's IPv6 number 23 is translated by the platform layer.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "runtime/qz_types.h"

union qz_sockaddr_t {
    struct sockaddr sa;
    struct sockaddr_in sin;
    struct sockaddr_in6 sin6;
};

// Family preferences.
#define QZ_AF_PREF_ANY 0
#define QZ_AF_PREF_IPV4_FIRST 1
#define QZ_AF_PREF_IPV4_ONLY 2
#define QZ_AF_PREF_IPV6_FIRST 3
#define QZ_AF_PREF_IPV6_ONLY 4

// "Host not found" when the resolver's answers hold no fitting address.
#define QZ_EAI_HOST_NOT_FOUND 11001

// 0 and the address (port 0), the resolver's error number, or 11001.
// Asks the resolver hook first when one is installed.
int qz_getaddrinfo(qz_sockaddr_t *out, const char *host, int pref);

// Resolver hook: answers a name (0 and the address, or a resolver error
// number) or passes it on to the system's resolver with
// QZ_RESOLVER_HOOK_PASS.  Tests map their host names onto loopback
// addresses with it.
#define QZ_RESOLVER_HOOK_PASS (-1)
typedef struct qz_resolver_hook {
    int (*resolve)(void *ctx, const char *host, int pref, qz_sockaddr_t *out);
    void *ctx;
} qz_resolver_hook_t;
// Installs a hook (null: the system's resolver only).  Kept by pointer: it
// must stay alive until it is replaced.
void qz_resolver_set_hook(const qz_resolver_hook_t *hook);
const struct addrinfo *qz_addrinfo_select(const struct addrinfo *list, int pref);
qz_bool_t qz_sockaddr_is_loopback(const qz_sockaddr_t *addr);
// The numeric text without port, or null when it does not fit.
char *qz_sockaddr_to_str(const qz_sockaddr_t *addr, char *buf, size_t len);
// True when the text is a numeric address: IPv4, optionally followed by
// ":port"; IPv6, optionally followed by "%" and a scope id (a number or an
// interface name), and optionally in brackets followed by ":port". The port
// (0 when none is given) and the scope id stand in the record.
qz_bool_t qz_str_to_sockaddr(qz_sockaddr_t *out, const char *text);
