// Two-file calls on crossed pairs from two threads: each locks both
// connections, in one order whatever the pair's, so neither waits forever.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "qzp_plugin_test_env.h"
#include "support/qzp_core_fake_meta.h"
#include "support/qzp_core_fake_paths.h"

namespace {

// Opens one file on each of two connections, then lets two threads synthesize and diff between
// them in opposite directions. A deadlock would show as joins that never return, and any failed
// call is counted.
class SynthMt : public qzp_test::ConnectedTest {
protected:
    void SetUp() override
    {
        ConnectedTest::SetUp();
        qzp_paths_fake_reset();
        qzp_meta_fake_reset();
        qzp_conn_config_t c = v5();
        ASSERT_EQ(connect5(&c, &conn2, "appliance2"), 0);
        open(conn, "a", &fa);
        open(conn2, "b", &fb);
    }
    void TearDown() override
    {
        (void)qzp_close_file(fa);
        (void)qzp_close_file(fb);
        qzp_meta_fake_reset();
        ConnectedTest::TearDown();
    }
    void open(qzp_descriptor_t cd, const char *n, qzp_descriptor_t *fd)
    {
        std::string su = "su1", name = n;
        qzp_path_t p{su.data(), name.data()};
        // A failed assertion leaves only this helper, not SetUp. The descriptors start at -1, so
        // TearDown never closes an uninitialized value.
        ASSERT_EQ(qzp_open_file(cd, &p, QZP_O_CREAT | QZP_O_RDWR, 0644, fd), 0);
    }
    qzp_descriptor_t conn2 = 0, fa = -1, fb = -1;
};

TEST_F(SynthMt, CrossedPairsFinish)
{
    constexpr int kRounds = 300;
    auto run = [](qzp_descriptor_t from, qzp_descriptor_t to, int *failures) {
        qzp_extent_t e{0, 4096, 0x1234, 0};
        for (int i = 0; i < kRounds; i++) {
            uint64_t done = 0;
            qzp_diff_result_t res{nullptr, 0};
            uint8_t fin = 0;
            if (qzp_synthesize_file(from, to, 0, 0, 1, &e, 2, &done) != 0 ||
                qzp_diff_status(from, to, 0, 0, 0, &res, &fin) != 0)
                ++*failures;
        }
    };
    // Each thread has its own counter, read only after the joins, so neither needs a lock.
    int f1 = 0, f2 = 0;
    std::thread t1(run, fa, fb, &f1), t2(run, fb, fa, &f2);
    t1.join();
    t2.join();
    EXPECT_EQ(f1, 0);
    EXPECT_EQ(f2, 0);
    qzp_meta_fake &mf = qzp_meta_fake_get();
    std::lock_guard<std::mutex> g(mf.mu);
    // One extent per call, 300 rounds and two threads make 600 includes.
    EXPECT_EQ(mf.includes.size(), 2u * kRounds);
}

}  // namespace
