#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "api/qzp_dt.h"
#include "qzp_api_test_env.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_atomic.h"

namespace {

using qzp_test::ApiTest;

// Waits, bounded, until a thread is blocked on the connection's mutex.
bool wait_for_waiter(qzp_conn_t *c)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (qz_atomic32_read(&c->conn_mutex.waiters) == 0) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Disconnect as the lifetime rule has it: marks the connection dead under
// its mutex, unlocks, takes it out of the table and drops its reference.
void disconnect(qzp_descriptor_t d, qzp_conn_t *c)
{
    _qzp_conn_mark_dead(c);
    qz_mutex_unlock(&c->conn_mutex);
    (void)_qzp_dt_retire(d, &c->hdr);
    _qzp_dt_put(d, &c->hdr);
}

TEST_F(ApiTest, WaiterOnARemovedConnectionGets5008)
{
    qzp_conn_t *c = _qzp_allocate_conn(nullptr);
    c->cd[0] = 4;
    qzp_descriptor_t d = 0;
    ASSERT_EQ(_qzp_dt_insert(&c->hdr, &d), 0);
    qzp_conn_t *mine = _qzp_dt_get_conn(d);
    ASSERT_EQ(mine, c);
    std::atomic<int> waiter_got{-1};
    std::thread w([&] { waiter_got = _qzp_dt_get_conn(d) == nullptr ? 0 : 1; });
    ASSERT_TRUE(wait_for_waiter(c));
    // Other lookups and inserts go on while that thread waits: the table
    // lock is not held across the wait.
    qzp_file_t *f = _qzp_allocate_file();
    qzp_descriptor_t fd = 0;
    EXPECT_EQ(_qzp_dt_insert(&f->hdr, &fd), 0);
    EXPECT_TRUE(_qzp_dt_valid(fd));
    disconnect(d, mine);
    w.join();
    EXPECT_EQ(waiter_got.load(), 0);
    EXPECT_FALSE(_qzp_dt_valid(d));
    qzp_dt_hdr_t *out = nullptr;
    ASSERT_EQ(_qzp_dt_remove(fd, &out), 0);
    qz_free(out);
}

// Users, a disconnecting thread and an inserting thread: nobody touches a
// freed record (ASan), nobody races (TSan), the count ends where it began.
TEST_F(ApiTest, LookupsRacingRetirementsNeverTouchFreedRecords)
{
    constexpr int kConns = 16;
    constexpr int kRounds = 300;
    std::vector<std::atomic<qzp_descriptor_t>> descs(kConns);
    for (auto &d : descs) {
        qzp_conn_t *c = _qzp_allocate_conn(nullptr);
        c->cd[0] = 1;
        qzp_descriptor_t x = 0;
        ASSERT_EQ(_qzp_dt_insert(&c->hdr, &x), 0);
        d = x;
    }
    std::atomic<bool> stop{false};
    std::atomic<long> uses{0};
    auto user = [&](unsigned seed) {
        std::mt19937 rng(seed);
        while (!stop.load()) {
            qzp_descriptor_t d = descs[rng() % kConns].load();
            qzp_conn_t *c = _qzp_dt_get_conn(d);
            if (c == nullptr)
                continue;
            c->cur_active_cd = 0;  // work under the mutex
            uses++;
            _qzp_dt_put_conn(d, c);
        }
    };
    std::vector<std::thread> users;
    for (unsigned i = 0; i < 3; i++)
        users.emplace_back(user, 100 + i);
    std::thread replacer([&] {
        // On a loaded machine the rounds could all be over before a user
        // ran: the race starts once the users do.
        while (uses.load() == 0)
            std::this_thread::yield();
        std::mt19937 rng(7);
        for (int r = 0; r < kRounds; r++) {
            int i = static_cast<int>(rng() % kConns);
            qzp_descriptor_t d = descs[i].load();
            qzp_conn_t *c = _qzp_dt_get_conn(d);
            if (c == nullptr)
                continue;
            disconnect(d, c);
            qzp_conn_t *n = _qzp_allocate_conn(nullptr);
            n->cd[0] = 2;
            qzp_descriptor_t x = 0;
            if (_qzp_dt_insert(&n->hdr, &x) != 0) {
                ADD_FAILURE() << "insert";
                return;
            }
            descs[i] = x;
        }
    });
    replacer.join();
    stop = true;
    for (auto &t : users)
        t.join();
    EXPECT_GT(uses.load(), 0);
    EXPECT_EQ(_qzp_dt_count(), static_cast<qz_uint32_t>(kConns));
    for (auto &d : descs) {
        qzp_dt_hdr_t *out = nullptr;
        ASSERT_EQ(_qzp_dt_remove(d.load(), &out), 0);
        ASSERT_NE(out, nullptr);
        qz_mutex_destroy(&reinterpret_cast<qzp_conn_t *>(out)->conn_mutex);
        qz_free(out);
    }
}

}  // namespace
