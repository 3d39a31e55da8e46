// Asynchronous sends from several threads while another polls: every
// completion runs exactly once on the polling side or on a sender that
// found no free context, and the pool refills.
#include <atomic>
#include <chrono>
#include <thread>

#include "remote/qzcl_nfs3_files_fixture.h"
#include "rpc/clnt_async.h"

namespace {

// Each read gets its own tally, so a duplicate or a missing completion shows up against one
// request. The fields are atomic because completions may run on the poller or on a sender while
// the main thread watches them.
struct counted {
    std::atomic<int> calls{0};
    std::atomic<int> errs{0};
};

void on_read(void *arg, qz_err_t *err, qz_uint32_t bytes)
{
    counted *c = static_cast<counted *>(arg);
    // The error goes up before the call count. The main thread waits for calls to leave zero, so
    // once it sees the completion it also sees the completion's error.
    if (err != nullptr || bytes != 256)
        c->errs++;
    c->calls++;
}

class AsyncMtTest : public FilesTest {
protected:
    void SetUp() override
    {
        FilesTest::SetUp();
        mode(true, 40);
        file = make_file("data", text(64 * 1024));
        // Sixteen contexts against 240 reads keep the pool short, so senders can run into an empty
        // one.
        ASSERT_EQ(qzcl_nfs_ctx_pool_create(&nc(), 16), nullptr);
    }
    qzcl_fh_t file{};
};

TEST_F(AsyncMtTest, senders_and_a_poller_run_every_completion_once)
{
    constexpr int kThreads = 4, kEach = 60;
    std::vector<counted> done(kThreads * kEach);
    std::vector<std::vector<std::uint8_t>> bufs(done.size(), std::vector<std::uint8_t>(256));
    std::atomic<int> senders{kThreads};
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        while (!stop.load())
            (void)clnt_async_poll(nc().nfs_client, 0, 10);
    });
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                int k = t * kEach + i;
                // Offsets stay below 60,000 and the file holds 65,536 bytes, so each read gets its
                // full 256: k = 234 starts at 59,904 and ends at 60,160.
                EXPECT_EQ(qzcl_nfs_read_remote_async(&nc(), &file, bufs[k].data(), 256, k * 256 % 60000, on_read,
                                                     &done[k]),
                          nullptr);
            }
            senders--;
        });
    for (auto &t : ts)
        t.join();
    auto all = [&] {
        // Only a zero count keeps the wait going; a second completion passes here and is caught by
        // the exact comparison after the join.
        for (auto &d : done)
            if (d.calls.load() == 0)
                return false;
        return true;
    };
    // The poller processes the last replies; the wait for them is bounded.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!all() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    // The poller is stopped only after the wait, since it has to handle replies still due once the
    // senders have been joined. Joining it before the tallies are checked leaves no polling thread
    // changing them.
    stop = true;
    poller.join();
    for (auto &d : done) {
        EXPECT_EQ(d.calls.load(), 1);
        EXPECT_EQ(d.errs.load(), 0);
    }
    EXPECT_EQ(qz_pool_outstanding(nc().ctx_pool), 0u);
}

}  // namespace
