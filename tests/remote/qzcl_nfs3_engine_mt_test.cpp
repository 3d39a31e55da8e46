// Synchronous calls of one connection run one at a time under its
// connection mutex; calls of different connections do not wait for each
// other's mutex.
#include <thread>
#include <vector>

#include "remote/qzcl_engine_fixture.h"

namespace {

std::atomic<int> g_inside{0}, g_most{0};

enum clnt_stat counting_stub(void *, void *, CLIENT *)
{
    int now = ++g_inside;
    int prev = g_most.load();
    while (now > prev && !g_most.compare_exchange_weak(prev, now)) {
    }
    std::this_thread::yield();
    --g_inside;
    return RPC_SUCCESS;
}

TEST_F(EngineTest, calls_of_one_connection_never_overlap)
{
    constexpr int kThreads = 8, kCalls = 200;
    std::vector<std::thread> ts;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < kCalls; i++) {
                qzcl_conn *h = core->handle(0);
                enum clnt_stat st;
                int res = 0;
                if (qzcl_do_nfs_proc(&h, counting_stub, nullptr, &st, &res, 0, "GETATTR", 1) != nullptr)
                    failures++;
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(g_most, 1);
}

TEST_F(EngineTest, real_calls_from_threads_with_drops_and_bounces_all_end)
{
    // The 5th and the 10th GETATTR are dropped: the calls that meet a drop
    // are bounced (the real reconnect opens, logs in and mounts again) while
    // the other threads wait. Two drops at most, so that no call can meet
    // three (its retries may come after other threads' calls, and a third
    // would rightly end it with 5203). Under an API deadline each call also
    // reads the client's time-out first, which a bounce elsewhere replaces.
    for (qz_uint32_t deadline : {0u, 3600u}) {
        SCOPED_TRACE(deadline);
        srv->clear_faults();
        srv->add_rule(qzsim::fault_rule{}.call(qzsim::NFS_PROG, NFSPROC3_GETATTR).every(5, 2).drop_before());
        reset_bounces();
        if (deadline != 0)
            api_call(deadline, 0);
        constexpr int kThreads = 4, kCalls = 25;
        std::vector<std::thread> ts;
        std::atomic<int> ok{0};
        for (int t = 0; t < kThreads; t++)
            ts.emplace_back([&] {
                for (int i = 0; i < kCalls; i++) {
                    enum clnt_stat st;
                    if (qz_err_t *e = getattr(&st))
                        ADD_FAILURE() << "call " << i << ": " << qz_errno(e) << " " << qz_errstr(e) << " rpc " << st;
                    else
                        ok++;
                }
            });
        for (auto &t : ts)
            t.join();
        EXPECT_EQ(ok, kThreads * kCalls);
        EXPECT_GE(bounces(), 1u);
    }
}

}  // namespace
