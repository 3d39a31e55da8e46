/*
 * Answers host lookups from a table that map() fills, under one mutex, so a test may change names
 * while other threads resolve.
 */
#include "support/qz_resolver_fake.h"

#include <netdb.h>

qz_resolver_fake::qz_resolver_fake() : hook_{resolve, this} { qz_resolver_set_hook(&hook_); }

qz_resolver_fake::~qz_resolver_fake() { qz_resolver_set_hook(nullptr); }

void qz_resolver_fake::map(const std::string &name, const std::string &addr)
{
    std::lock_guard<std::mutex> g(mu_);
    if (addr.empty())
        names_.erase(name);
    else
        names_[name] = addr;
}

int qz_resolver_fake::lookups(const std::string &name)
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = lookups_.find(name);
    return it == lookups_.end() ? 0 : it->second;
}

int qz_resolver_fake::resolve(void *ctx, const char *host, int pref, qz_sockaddr_t *out)
{
    auto *self = static_cast<qz_resolver_fake *>(ctx);
    std::lock_guard<std::mutex> g(self->mu_);
    // Counted before the table is searched, so a name that isn't mapped still adds to lookups().
    self->lookups_[host]++;
    auto it = self->names_.find(host);
    qz_sockaddr_t a{};
    if (it == self->names_.end() || !qz_str_to_sockaddr(&a, it->second.c_str()))
        return EAI_NONAME;
    bool v6 = a.sa.sa_family == AF_INET6;
    // A name mapped to "::1" fails here under QZ_AF_PREF_IPV4_ONLY even though it is in the table.
    if ((pref == QZ_AF_PREF_IPV4_ONLY && v6) || (pref == QZ_AF_PREF_IPV6_ONLY && !v6))
        return QZ_EAI_HOST_NOT_FOUND;
    if (v6)
        a.sin6.sin6_port = 0;
    else
        a.sin.sin_port = 0;
    *out = a;
    return 0;
}
