/*
 * Cuts one random buffer on a single thread for reference segments, then again on four threads
 * sharing the environment, and compares both the segments and the environment's cut counters.
 */
#include "dedup/segment/seg_anchor.h"
#include "support/seg_anchor_feed.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

namespace {

std::vector<size_t> cut_all(ssa_fenv_t *fenv, const std::vector<qz_uint8_t> &d)
{
    return seg_anchor_cut_stream(fenv, d, 4096);
}

// One frozen environment shared by several anchoring threads while another
// thread keeps asking for a change: the cuts agree, every change is refused.
TEST(SsaMt, SharedFrozenEnvironment)
{
    std::mt19937 rng(1);
    std::vector<qz_uint8_t> d(300000);
    for (auto &b : d)
        b = static_cast<qz_uint8_t>(rng());
    ssa_fenv_t *fenv = ssa_alloc();
    ASSERT_EQ(ssa_init(1024, 4096, 0, 48, 9, SSA_FLAG_FAST9 | SSA_FLAG_SSE2, fenv), nullptr);
    const std::vector<size_t> want = cut_all(fenv, d); // freezes the environment
    // No cut exceeds 2 * 4096 - 1024 = 7168 bytes, so 300000 bytes give at least 41.
    ASSERT_GT(want.size(), 10u);
    const qz_uint64_t cuts_before = fenv->num_anchor_cuts + fenv->num_forced_cuts;

    std::vector<std::vector<size_t>> got(4);
    std::vector<std::thread> threads;
    // Captures t by value because the loop changes it; each thread writes only its own element, so
    // got needs no lock.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] { got[t] = cut_all(fenv, d); });
    int refused = 0;
    std::thread changer([&] {
        // Version 5 in place of 9 makes this a real change; the same min, max, window and version
        // would be accepted.
        for (int i = 0; i < 50; i++)
            refused += qz_errno(ssa_init(1024, 4096, 0, 48, 5, 0, fenv)) == QZ_ERR_INUSE;
    });
    for (auto &th : threads)
        th.join();
    changer.join();
    for (const auto &g : got)
        EXPECT_EQ(g, want);
    EXPECT_EQ(refused, 50);
    // A lost concurrent increment would leave this sum short.
    EXPECT_EQ(fenv->num_anchor_cuts + fenv->num_forced_cuts, cuts_before + 4 * want.size());
    ssa_release(fenv);
}

} // namespace
