// Threads on the path side: claims racing a disconnect, and path and
// namespace calls of several threads sharing the handle cache.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/qzcl_path_fixture.h"

TEST_F(QzclPaths, ClaimsRacingADisconnectNeverLeaveAFileOnAClosedSlot)
{
    for (int round = 0; round < 10; round++) {
        qz_int32_t cd = conn_at(40);
        std::atomic<bool> stop{false};
        std::atomic<int> opened{0};
        std::thread claimer([&] {
            while (!stop.load()) {
                qzcl_conn_t *c = nullptr;
                if (qzcl_get_conn(cd, &c) != nullptr)
                    break; // closed
                qzcl_file_t *f = nullptr;
                qz_err_t *err = qzcl_alloc_file_slot(c, &f, "su1/f");
                qzcl_put_conn(c);
                if (err != nullptr)
                    continue;
                opened.fetch_add(1);
                qz_mutex_lock(&qzcl->mutex);
                qzcl_dealloc_file_slot(f);
                qz_mutex_unlock(&qzcl->mutex);
            }
        });
        for (int spin = 0; opened.load() == 0 && spin < 10000000; spin++)
            std::this_thread::yield();
        qz_err_t *err;
        do
            err = qzcl_disconnect(cd);
        while (err != nullptr && qz_errno(err) == QZ_ERR_ILLEGAL);
        EXPECT_EQ(err, nullptr) << text_of(err);
        stop.store(true);
        claimer.join();
        qzcl_dec_conn_count();
        qz_mutex_lock(&qzcl->mutex);
        EXPECT_EQ(qzcl->conn[cd].num_open_files, 0);
        qzcl_fseg_itr_t itr;
        for (qzcl_file_t *f = qzcl_fseg_get_first(&itr); f != nullptr; f = qzcl_fseg_get_next(&itr))
            EXPECT_FALSE(f->nv->state != QZCL_NV_FILE_FREE && f->nv->cd == static_cast<qz_uint32_t>(cd));
        qz_mutex_unlock(&qzcl->mutex);
        EXPECT_EQ(qzcl->nv->conns[cd].state, QZCL_NV_CONN_FREE);
    }
}

TEST_F(QzclPaths, ThreadsShareTheHandleCacheThroughNamespaceChanges)
{
    for (bool bypass : {false, true}) {
        qz_int32_t cd = caching_conn(bypass);
        const int kThreads = 4;
        for (int t = 0; t < kThreads; t++) {
            qzcl_pfake_file("su1/t" + std::to_string(t) + "/f", 1);
            qzcl_pfake_file("su1/shared/e" + std::to_string(t));
        }
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&, t] {
                std::string base = "su1/t" + std::to_string(t);
                for (int i = 0; i < 40; i++) {
                    qzcl_stat_t st{};
                    std::string a = base + "/f", b = base + "/g";
                    if (qzcl_stat(cd, a.c_str(), &st) != nullptr || qzcl_rename(cd, a.c_str(), b.c_str()) != nullptr ||
                        qzcl_rename(cd, b.c_str(), a.c_str()) != nullptr ||
                        qzcl_mkdir(cd, (base + "/d").c_str(), 0755) != nullptr ||
                        qzcl_rmdir(cd, (base + "/d").c_str()) != nullptr)
                        failures.fetch_add(1);
                    qz_int32_t dfd = -1;
                    if (qzcl_opendir(cd, "su1/shared", &dfd) != nullptr) {
                        failures.fetch_add(1);
                        continue;
                    }
                    qzcl_dirent_t ent;
                    int n = 0;
                    while (qzcl_readdir(dfd, &ent) == nullptr)
                        n++;
                    if (n != kThreads || qzcl_closedir(dfd) != nullptr)
                        failures.fetch_add(1);
                }
            });
        for (auto &th : threads)
            th.join();
        EXPECT_EQ(failures.load(), 0) << bypass;
    }
}
