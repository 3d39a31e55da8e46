// What the vendor procedure families of the simulated appliance share: the
// state a family keeps per server, the test's rewrite of its results, and
// the malloc'ed texts and arrays its results are made of (xdr_free takes
// them back).
#pragma once

#include "appliance/qzsim_proc.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace qzsim {

class server;

// A family's state by server: made on first use, and afresh when the
// family registers on a server (one may be made at the address of an
// earlier one).
template <typename T>
class per_server {
public:
    T &of(const server &s)
    {
        std::lock_guard<std::mutex> g(mu_);
        auto &p = states_[&s];
        if (!p)
            p = std::make_unique<T>();
        return *p;
    }
    void reset(const server &s)
    {
        std::lock_guard<std::mutex> g(mu_);
        states_[&s] = std::make_unique<T>();
    }

private:
    std::mutex mu_;
    std::map<const server *, std::unique_ptr<T>> states_;
};

// p with its result passed to the rewrite of the family's settings
// (state(s).s.rewrite, read under state(s).mu) before it is encoded.
template <typename State>
procedure rewritten(State &(*state)(server &), server &s, std::uint32_t num, procedure p)
{
    auto fn = p.fn;
    server *srv = &s;
    p.fn = [fn, state, srv, num](call_ctx &c, void *a, void *r) {
        int st = fn(c, a, r);
        State &fs = state(*srv);
        std::function<void(std::uint32_t, void *)> rw;
        {
            std::lock_guard<std::mutex> g(fs.mu);
            rw = fs.s.rewrite;
        }
        if (rw)
            rw(num, r);
        return st;
    };
    return p;
}

inline char *dup_text(const std::string &s)
{
    char *m = static_cast<char *>(std::malloc(s.size() + 1));
    if (m != nullptr)
        std::memcpy(m, s.c_str(), s.size() + 1);
    return m;
}

template <typename T>
T *dup_array(const T *p, std::size_t n)
{
    if (n == 0)
        return nullptr;
    T *m = static_cast<T *>(std::malloc(n * sizeof(T)));
    if (m != nullptr)
        std::memcpy(m, p, n * sizeof(T));
    return m;
}

inline std::string text_of(const char *s) { return s != nullptr ? std::string(s) : std::string(); }

}  // namespace qzsim
