#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include "core/qzcl_test_fixture.h"

namespace {

class QzclThreads : public QzclCore {};

// Shared pins from many threads, exclusive pins between them: the mode a
// holder sees is always "shared", and the counts end at zero.
TEST_F(QzclThreads, PinsKeepModeAndHoldersTogether)
{
    qz_int32_t cd = connect();
    qzcl_conn_t *slot = &qzcl->conn[cd];
    std::atomic<int> bad_mode{0}, pins{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < 5000; i++) {
                qzcl_conn_t *c;
                if (qzcl_get_conn(cd, &c) != nullptr)
                    continue;
                if (qzcl_conn_pin_mode(c) != QZCL_PIN_SHARED || qzcl_conn_pin_holders(c) == 0)
                    bad_mode++;
                pins++;
                qzcl_put_conn(c);
            }
        });
    std::thread excl([&] {
        while (!stop.load()) {
            qzcl_conn_t *c;
            if (qzcl_get_conn_excl(cd, &c) == nullptr) {
                if (qzcl_conn_pin_mode(c) != QZCL_PIN_EXCL || qzcl_conn_pin_holders(c) != 0)
                    bad_mode++;
                qzcl_put_conn_excl(c);
            }
            std::this_thread::yield();
        }
    });
    for (auto &t : ts)
        t.join();
    stop = true;
    excl.join();
    EXPECT_EQ(bad_mode.load(), 0);
    EXPECT_EQ(pins.load(), 8 * 5000);
    EXPECT_EQ(qzcl_conn_pin_mode(slot), 0u);
    EXPECT_EQ(qzcl_conn_pin_holders(slot), 0u);
}

// Threads claiming and releasing file slots (with growth) never share a
// slot, and the open counts end exact.
TEST_F(QzclThreads, ClaimsAreExclusiveAndCountsExact)
{
    qz_int32_t cd = connect();
    std::atomic<int> shared_slot{0}, failures{0};
    // All threads hold their first eight slots at once: 64 > 32, so the
    // table grows while they claim.
    std::barrier first_batch(8);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++)
        ts.emplace_back([&, t] {
            std::vector<qzcl_file_t *> mine;
            for (int i = 0; i < 300; i++) {
                qzcl_file_t *f = nullptr;
                std::string path = "/su1/t" + std::to_string(t) + "/" + std::to_string(i);
                if (qzcl_alloc_file_slot(&qzcl->conn[cd], &f, path.c_str()) != nullptr) {
                    failures++;
                    continue;
                }
                f->nv->open_kind = static_cast<qz_uint32_t>(t + 1);
                mine.push_back(f);
                if (mine.size() == 8) {
                    if (i == 7)
                        first_batch.arrive_and_wait();
                    for (qzcl_file_t *m : mine) {
                        if (m->nv->open_kind != static_cast<qz_uint32_t>(t + 1))
                            shared_slot++;
                        qz_mutex_lock(&qzcl->mutex);
                        qzcl_dealloc_file_slot(m);
                        qz_mutex_unlock(&qzcl->mutex);
                    }
                    mine.clear();
                }
            }
            for (qzcl_file_t *m : mine) {
                qz_mutex_lock(&qzcl->mutex);
                qzcl_dealloc_file_slot(m);
                qz_mutex_unlock(&qzcl->mutex);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(shared_slot.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(qzcl->num_open_files, 0);
    EXPECT_EQ(qzcl->conn[cd].num_open_files, 0);
    EXPECT_GE(qzcl->num_files, 64);
}

// Readers pin a file shared while a closer takes it exclusively.
TEST_F(QzclThreads, FilePinsFromManyThreads)
{
    qz_int32_t cd = connect();
    qzcl_file_t *f = open_file(cd, "/su1/shared");
    std::atomic<int> got{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 6; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 2000; i++) {
                qzcl_file_t *p;
                if (t == 0 ? qzcl_get_file_excl(f->dfd, &p) == nullptr : qzcl_get_file(f->dfd, &p) == nullptr) {
                    got++;
                    t == 0 ? qzcl_put_file_excl(p) : qzcl_put_file(p);
                }
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(got.load(), 6 * 2000);
}

// Pins look files up without "qzcl mutex" while another thread grows the
// table: every pin of an open file succeeds, every dfd past the table is
// refused.
TEST_F(QzclThreads, PinsWhileTheTableGrows)
{
    qz_int32_t cd = connect();
    qzcl_file_t *f = open_file(cd, "/su1/pinned");
    std::atomic<bool> growing{true};
    std::atomic<int> bad{0};
    std::thread grower([&] {
        for (int i = 0; i < 300; i++)
            open_file(cd, ("/su1/g" + std::to_string(i)).c_str());
        growing = false;
    });
    std::vector<std::thread> pinners;
    for (int t = 0; t < 4; t++)
        pinners.emplace_back([&] {
            while (growing.load()) {
                qzcl_file_t *p;
                if (qzcl_get_file(f->dfd, &p) != nullptr)
                    bad++;
                else
                    qzcl_put_file(p);
                if (qzcl_get_file(100000, &p) == nullptr)
                    bad++;
            }
        });
    grower.join();
    for (auto &t : pinners)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GE(qzcl->num_files, 301);
}

// A writer takes buffers from its file's pool and queues completions
// that return them; a poller runs those completions meanwhile.  Every
// completion runs once and the free count ends exact.
TEST_F(QzclThreads, PollerReturnsBuffersWhileWriterTakesThem)
{
    qz_fake_clock clock; // the writer's one-second steps pass at once
    qz_int32_t cd = connect();
    qzcl->params.flags = QZCL_PARAM_CUSTOM_BUFSIZE;
    qzcl->params.buffer_size = 1; // 32 buffers
    qzcl_file_t *f = open_file(cd, "/su1/pool");
    ASSERT_EQ(qzcl_establish_file_buffer_pool(f), nullptr);
    ASSERT_EQ(f->pool_nbufs, 32u);
    // The fake clock passes the writer's one-second steps at once: with the
    // usual 600 s a poller kept off the processor for 600 steps would make
    // the writer give up. This test is about the counts, not the time-out.
    qzcl->conn[cd].nfs_conn.conn_timeout = 100u * 24 * 3600;
    constexpr int kRounds = 2000;
    std::atomic<bool> writing{true};
    std::atomic<int> errors{0};
    std::thread writer([&] {
        for (int i = 0; i < kRounds; i++) {
            auto *pages = new dl_list_t;
            dl_init(pages);
            if (qzcl_alloc_file_pages(f, pages, 8, 1) != nullptr || pages->count != 8)
                errors++;
            qzcl_fake_queue_completion(cd, [pages] {
                qzcl_free_pages(pages);
                delete pages;
            });
        }
        writing = false;
    });
    std::thread poller([&] {
        while (writing.load())
            (void)qzcl_poll_conn(&qzcl->conn[cd], 0, 0);
    });
    writer.join();
    poller.join();
    (void)qzcl_poll_conn(&qzcl->conn[cd], 0, 0);
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(qzcl_fake_completions_run(), static_cast<qz_uint64_t>(kRounds));
    qz_mutex_lock(&qzcl->mutex);
    EXPECT_EQ(f->pool_free.count, 32u);
    qz_mutex_unlock(&qzcl->mutex);
}

// Nothing comes back: the wait ends at 600 seconds of monotonic time,
// counted from its first step (the polls themselves take no time here);
// another thread moves the clock while it waits.
TEST_F(QzclThreads, GlobalWaitTimesOut)
{
    qz_fake_clock clock;
    connect();
    dl_list_t held, pages;
    dl_init(&held);
    dl_init(&pages);
    ASSERT_EQ(qzcl_alloc_pages_with_reserve(&held, 1), nullptr);
    qz_uint64_t t0 = clock.now_ns();
    std::atomic<bool> done{false};
    std::thread advancer([&] {
        while (!done.load()) {
            clock.advance_sec(5);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    qz_err_t *err = qzcl_alloc_pages_with_reserve(&pages, 1);
    done = true;
    advancer.join();
    EXPECT_EQ(code_of(err), 5040);
    EXPECT_EQ(text_of(err), "out of free buffers");
    EXPECT_EQ(pages.count, 0u);
    EXPECT_GE(clock.now_ns() - t0, 600ull * 1000000000ull);
    qzcl_free_pages(&held);
}

} // namespace
