// A bounded, deterministic run of the server-side fuzz harness: arbitrary
// bytes as a call to every procedure never crash the server, never leak,
// and always get a well-formed reply or a closed connection.
#include "appliance/qzsim_fuzz_harness.h"

#include <gtest/gtest.h>

#include <vector>

using namespace qzsim;

namespace {

struct rng {
    std::uint64_t s;
    std::uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<std::uint32_t>(s >> 11);
    }
};

// XDR-looking words: lengths, booleans, small counts and extremes.
void push_word(std::vector<std::uint8_t> &v, rng &r)
{
    static const std::uint32_t interesting[] = {0, 1, 2, 3, 4, 7, 16, 64, 65, 255, 256, 1024, 1025,
                                                0x7fffffff, 0x80000000u, 0xfffffffe, 0xffffffff};
    std::uint32_t w = r.next() % 3 ? interesting[r.next() % std::size(interesting)] : r.next();
    for (int i = 3; i >= 0; i--)
        v.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
}

TEST(QzsimFuzzTest, ArbitraryArgumentsToEveryProcedure)
{
    fuzz_target t;
    ASSERT_GT(t.procedure_count(), 20u);
    rng r{0x9e3779b97f4a7c15ull};
    std::vector<std::uint8_t> in;
    for (std::size_t proc = 0; proc < t.procedure_count(); proc++) {
        for (int i = 0; i < 300; i++) {
            in.clear();
            in.push_back(static_cast<std::uint8_t>(proc | (r.next() % 4 ? 0x40 : 0)));
            int words = static_cast<int>(r.next() % 48);
            for (int k = 0; k < words; k++)
                push_word(in, r);
            std::size_t cut = r.next() % 4;  // often mid-word
            if (r.next() % 4 == 0 && cut < in.size())
                in.erase(in.end() - static_cast<std::ptrdiff_t>(cut), in.end());
            ASSERT_TRUE(t.run(in.data(), in.size())) << "procedure index " << proc << " input " << i;
        }
    }
}

TEST(QzsimFuzzTest, ArbitraryCallRecords)
{
    fuzz_target t;
    rng r{12345};
    std::vector<std::uint8_t> in;
    for (int i = 0; i < 3000; i++) {
        in.assign(1, 0x80);
        // xid, direction, rpcvers, prog, vers, proc, cred, verf: mostly
        // plausible so that decoding gets somewhere.
        std::uint32_t head[] = {r.next(), r.next() % 8 ? 0u : r.next() % 3, r.next() % 8 ? 2u : r.next(),
                                r.next() % 2 ? 100003u : 100005u, r.next() % 8 ? 3u : r.next() % 5,
                                r.next() % 24, r.next() % 4 ? 1u : r.next() % 8};
        for (std::uint32_t w : head)
            for (int k = 3; k >= 0; k--)
                in.push_back(static_cast<std::uint8_t>(w >> (8 * k)));
        int words = static_cast<int>(r.next() % 64);
        for (int k = 0; k < words; k++)
            push_word(in, r);
        ASSERT_TRUE(t.run(in.data(), in.size())) << "input " << i;
    }
}

}  // namespace
