#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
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

} // namespace
