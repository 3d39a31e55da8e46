// Polls of an appliance job leave the connection to other threads while
// they wait: a call from another thread finishes during each pause, and a
// disconnect meanwhile ends the wait.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "api/qzp_dt.h"
#include "qzp_plugin_test_env.h"
#include "qzp_step_clock.h"
#include "runtime/qz_time.h"
#include "support/qzp_core_fake_paths.h"

namespace {

class PollTest : public qzp_test::ConnectedTest {
protected:
    void SetUp() override
    {
        ConnectedTest::SetUp();
        pf = &qzp_paths_fake_reset();
        qzp_paths_fake::object o;
        pf->objects["su1/f"] = o;
        qzp_dt_hdr_t *rec = _qzp_dt_get(conn);
        ASSERT_NE(rec, nullptr);
        rec_ = reinterpret_cast<qzp_conn_t *>(rec);
        held_desc_ = conn;
    }
    void TearDown() override
    {
        if (rec_ != nullptr)
            _qzp_dt_put(held_desc_, &rec_->hdr);
        qzp_paths_fake_reset();
        ConnectedTest::TearDown();
    }
    // During a pause: the mutex is free, and another thread's call on the
    // connection completes.
    void other_thread_calls()
    {
        pauses++;
        if (pthread_mutex_trylock(&rec_->conn_mutex.pmutex) != 0) {
            held_during_sleep++;
            return;  // a thread would wait for the whole job: do not start one
        }
        pthread_mutex_unlock(&rec_->conn_mutex.pmutex);
        std::thread t([&] {
            std::string su = "su1", n = "f";
            qzp_path_t p{su.data(), n.data()};
            qzp_stat_t st{};
            if (qzp_stat(conn, &p, &st) == 0)
                other_calls++;
        });
        t.join();
    }
    qzp_paths_fake *pf = nullptr;
    qzp_conn_t *rec_ = nullptr;
    qzp_descriptor_t held_desc_ = 0;
    int pauses = 0, held_during_sleep = 0;
    std::atomic<int> other_calls{0};
};

TEST_F(PollTest, RmdirRfStatusAndRenameFallbackReleaseTheConnection)
{
    step_clock clock;
    clock.on_sleep = [&] { other_thread_calls(); };
    std::string su = "su1", n = "tree";
    qzp_path_t p{su.data(), n.data()};
    pf->polls_to_done = 3;
    uint8_t done = 0;
    ASSERT_EQ(qzp_rmdir_rf_status(conn, &p, 42, 100, &done), 0);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(pauses, 3);
    EXPECT_EQ(held_during_sleep, 0);
    EXPECT_EQ(other_calls.load(), 3);

    pf->polls = 0;
    pf->polls_to_done = 2;
    std::string f = "f", t = "t";
    qzp_path_t from{su.data(), f.data()}, to{su.data(), t.data()};
    ASSERT_EQ(qzp_rename(conn, &from, &to), 0);
    EXPECT_EQ(pauses, 5);
    EXPECT_EQ(held_during_sleep, 0);
    EXPECT_EQ(other_calls.load(), 5);
    EXPECT_EQ(pf->objects.count("su1/f"), 0u);
}

TEST_F(PollTest, DisconnectDuringAPauseEndsTheWait)
{
    step_clock clock;
    std::string su = "su1", n = "tree";
    qzp_path_t p{su.data(), n.data()};
    pf->polls_to_done = 1000;
    clock.on_sleep = [&] {
        std::thread t([&] { EXPECT_EQ(qzp_disconnect(conn), 0); });
        t.join();
        forget(conn);
    };
    uint8_t done = 9;
    EXPECT_EQ(qzp_rmdir_rf_status(conn, &p, 42, 100, &done), 5008);
    EXPECT_EQ(pf->poll_seconds.size(), 1u);
}

}  // namespace
