// Streams of one connection build their marker contexts from the
// connection's one marker information at the same time: the record is only
// read (each context normalises its own copy).
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "support/qz_marker_params.h"

namespace {

TEST(MarkerContextThreads, ConnectionRecordIsOnlyRead)
{
    // An anchoring setting that building corrects, Oracle anchoring that
    // adds flags, and a custom pattern: every normalising step has work.
    qzp_marker_info shared = qz_marker_params(QZ_MARKER_ALGO_FLAG_CUSTOM1);
    shared.qz_anchor_on_marker_algo = static_cast<nfsstat3>(0x8);
    shared.qz_marker_algo_count = 40;
    qz_marker_params_custom(&shared, "MARK", 2, 32);
    const qzp_marker_info before = shared;
    auto build = [&shared] {
        for (int i = 0; i < 200; i++) {
            qz_marker_stats_t st{};
            auto ctx = qz_marker_ctx_make(shared, &st);
            ASSERT_NE(ctx, nullptr);
            EXPECT_EQ(static_cast<qz_uint32_t>(ctx->params.qz_anchor_on_marker_algo), QZ_MARKER_ALGO_FLAG_OFF);
        }
    };
    std::thread a(build), b(build);
    a.join();
    b.join();
    EXPECT_EQ(std::memcmp(&before, &shared, sizeof shared), 0);
}

} // namespace
