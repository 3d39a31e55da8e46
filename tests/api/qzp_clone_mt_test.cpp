// Clone polls leave the connection to other threads while they wait, and a
// file-copy stop that races a disconnect of its source connection neither
// crashes nor leaves the destination paired.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "api/qzp_dt.h"
#include "qzp_plugin_test_env.h"
#include "qzp_step_clock.h"
#include "runtime/qz_time.h"
#include "support/qzp_core_fake_copy.h"
#include "support/qzp_core_fake_paths.h"

namespace {

class CopyThreads : public qzp_test::ConnectedTest {
protected:
    void SetUp() override
    {
        ConnectedTest::SetUp();
        pf = &qzp_paths_fake_reset();
        cf = &qzp_copy_fake_reset();
        // The object that the second thread's stat looks up while a clone is waiting.
        pf->objects["su1/f"] = qzp_paths_fake::object{};
    }
    void TearDown() override
    {
        qzp_paths_fake_reset();
        qzp_copy_fake_reset();
        ConnectedTest::TearDown();
    }
    qzp_path_t at(const char *name)
    {
        // The path holds raw pointers into keep and su. A deque does not move its elements when it
        // grows at the end, so earlier paths stay valid; a vector could move short strings and
        // leave them dangling.
        keep.emplace_back(name);
        return qzp_path_t{su.c_str(), keep.back().c_str()};
    }
    qzp_paths_fake *pf = nullptr;
    qzp_copy_fake *cf = nullptr;
    std::string su = "su1";
    std::deque<std::string> keep;
};

TEST_F(CopyThreads, CloneStatusReleasesTheConnectionBetweenPolls)
{
    // This reference is given back by the put at the end of the test, after conn has been
    // disconnected.
    qzp_dt_hdr_t *rec = _qzp_dt_get(conn);
    ASSERT_NE(rec, nullptr);
    auto *c = reinterpret_cast<qzp_conn_t *>(rec);
    step_clock clock;
    int pauses = 0, held = 0;
    std::atomic<int> others{0};
    clock.on_sleep = [&] {
        pauses++;
        // A failed trylock means the mutex is still held across the pause. The hook then returns
        // early, since a thread blocked on that mutex would never finish and the join below would
        // hang.
        if (pthread_mutex_trylock(&c->conn_mutex.pmutex) != 0) {
            held++;
            return;
        }
        pthread_mutex_unlock(&c->conn_mutex.pmutex);
        std::thread t([&] {
            qzp_path_t p = at("f");
            qzp_stat_t st{};
            if (qzp_stat(conn, &p, &st) == 0)
                others++;
        });
        // Joining inside the hook completes the stat before polling resumes, and keeps at() from
        // changing keep in two threads at once.
        t.join();
    };
    qzp_path_t src = at("a"), dst = at("b");
    pf->polls_to_done = 3;
    ASSERT_EQ(qzp_clone(conn, &src, &dst, false), 0);
    EXPECT_EQ(pauses, 3);
    EXPECT_EQ(held, 0);
    EXPECT_EQ(others.load(), 3);

    // A disconnect during a pause ends the wait.
    qzp_paths_fake_reset();
    pf = &qzp_paths_fake_get();
    // Far more polls than the test lets happen, so the disconnect is what ends the wait, after a
    // single poll.
    pf->polls_to_done = 1000;
    clock.on_sleep = [&] {
        std::thread t([&] { EXPECT_EQ(qzp_disconnect(conn), 0); });
        t.join();
        forget(conn);
    };
    uint8_t done = 9;
    EXPECT_EQ(qzp_clone_status(conn, &src, &dst, 42, 100, &done), 5008);
    EXPECT_EQ(pf->poll_seconds.size(), 1u);
    _qzp_dt_put(conn, rec);
}

TEST_F(CopyThreads, StopRacingADisconnectOfItsSourceConnection)
{
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        qzp_conn_config_t cfg = v5();
        qzp_descriptor_t src_conn = 0;
        ASSERT_EQ(connect5(&cfg, &src_conn, "appliance2"), 0);
        qzp_path_t sp = at("s"), dp = at("d");
        qzp_descriptor_t s = -1, d = -1;
        ASSERT_EQ(qzp_open_file(conn, &sp, QZP_O_CREAT | QZP_O_RDWR, 0644, &s), 0);
        ASSERT_EQ(qzp_open_file(conn, &dp, QZP_O_CREAT | QZP_O_RDWR, 0644, &d), 0);
        ASSERT_EQ(qzp_filecopy_start(s, d, nullptr), 0);

        // The disconnect starts while a stop holds the pair's locks; a
        // second thread stops at the same time.
        std::thread disc;
        {
            std::lock_guard<std::mutex> g(cf->mu);
            cf->on_stop = [&] {
                // Only the first stop to get here starts the disconnect. Assigning to a thread
                // that is still joinable would terminate the process.
                if (!disc.joinable())
                    disc = std::thread([&] { EXPECT_EQ(qzp_disconnect(src_conn), 0); });
            };
        }
        std::atomic<int> rc2{-1};
        std::thread other([&] { rc2 = qzp_filecopy_stop(src_conn, d); });
        int rc1 = qzp_filecopy_stop(src_conn, d);
        other.join();
        // If neither stop reached the hook, disc was never started, and joining it would throw.
        if (disc.joinable())
            disc.join();
        {
            std::lock_guard<std::mutex> g(cf->mu);
            // The hook refers to this round's disc. Left in place, the later stop on conn would
            // run it again and start another disconnect.
            cf->on_stop = nullptr;
        }
        forget(src_conn);
        // Scheduling decides whether a stop finds the connection or comes too late, so both
        // results are accepted. The initial -1 of rc2 is neither.
        EXPECT_TRUE(rc1 == 0 || rc1 == 5008) << rc1;
        EXPECT_TRUE(rc2 == 0 || rc2 == 5008) << rc2.load();
        EXPECT_EQ(qzp_filecopy_stop(src_conn, d), 5008);  // the connection is gone
        // Unpaired by whichever stop held the locks: a new copy starts.
        EXPECT_EQ(qzp_filecopy_start(s, d, nullptr), 0);
        EXPECT_EQ(qzp_filecopy_stop(conn, d), 0);
        EXPECT_EQ(qzp_close_file(s), 0);
        EXPECT_EQ(qzp_close_file(d), 0);
    }
}

}  // namespace
