// Test host names on loopback addresses: installed as the runtime's
// resolver hook for its lifetime.  A mapped name resolves to its address;
// any other name is not found (tests never ask the system's resolver).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "runtime/qz_sockaddr.h"

class qz_resolver_fake {
public:
    qz_resolver_fake();
    ~qz_resolver_fake();
    qz_resolver_fake(const qz_resolver_fake &) = delete;
    qz_resolver_fake &operator=(const qz_resolver_fake &) = delete;

    // name -> numeric address text ("127.0.0.3", "::1"); an empty text
    // removes the name.
    void map(const std::string &name, const std::string &addr);
    // How often a name was asked for.
    int lookups(const std::string &name);

private:
    static int resolve(void *ctx, const char *host, int pref, qz_sockaddr_t *out);
    qz_resolver_hook_t hook_;
    std::mutex mu_;
    std::map<std::string, std::string> names_;
    std::map<std::string, int> lookups_;
};
