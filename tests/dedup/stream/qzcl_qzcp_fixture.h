// What the stream's unit tests share over the fake remote layer: seeded
// bytes to write and counts of the calls the fake recorded.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "support/qzcl_stream_remote_fake.h"

inline std::vector<qz_uint8_t> bytes_of(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::vector<qz_uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<qz_uint8_t>(g());
    return v;
}

// Calls recorded as exactly what.
inline size_t count_calls(const qzs_fake &f, const std::string &what)
{
    size_t n = 0;
    for (const auto &c : f.calls())
        n += c == what;
    return n;
}

// Calls recorded starting with what.
inline size_t count_prefix(const qzs_fake &f, const std::string &what)
{
    size_t n = 0;
    for (const auto &c : f.calls())
        n += c.rfind(what, 0) == 0;
    return n;
}
