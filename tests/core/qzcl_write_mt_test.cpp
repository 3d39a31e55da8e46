// Writers on several files of one connection while other threads poll it,
// and two flushes of one file at once.
#include <atomic>
#include <thread>

#include "qzcl_write_test_fixture.h"

namespace {

using QzclWriteMt = QzclWrite;

// Each writer has its own path, descriptor and source string, so the threads share the connection
// and the core but no file. Failures are carried out of the threads as codes and checked after the
// joins.
TEST_F(QzclWriteMt, WritersOnOneConnectionWithPollersElsewhere)
{
    constexpr int kWriters = 4, kChunks = 24;
    // With eight buffers to a call, 12 pages make one full call and one of four. Over 24 chunks a
    // file grows to 288 pages, or 9 MiB.
    constexpr size_t kChunk = 3 * QZCL_NFS_MAX_BUFS * QZCL_PAGE_SIZE / 2; // 12 pages
    // Counts finished writers, failed ones included, so the pollers stop in either case.
    std::atomic<int> done{0};
    std::vector<std::string> data(kWriters);
    for (int w = 0; w < kWriters; w++)
        data[w] = pattern(kChunk * kChunks, w + 1);
    std::vector<std::thread> pollers;
    for (int p = 0; p < 2; p++)
        pollers.emplace_back([&] {
            while (done.load() < kWriters)
                qzcl_poll_all_conns();
        });
    std::vector<std::thread> writers;
    // Preset to -1, so a slot no writer filled cannot pass for success.
    std::vector<qz_errno_t> results(kWriters, -1);
    for (int w = 0; w < kWriters; w++)
        writers.emplace_back([&, w] {
            std::string path = "su1/mt" + std::to_string(w);
            qz_int32_t dfd = -1;
            qz_err_t *err = qzcl_open(cd, path.c_str(), kWriteFlags, 0644, 0, &dfd);
            for (int c = 0; err == nullptr && c < kChunks; c++) {
                dl_list_t pages;
                dl_init(&pages);
                qz_uint32_t n = kChunk / QZCL_PAGE_SIZE;
                if ((err = qzcl_alloc_fd_pages(dfd, &pages, n)) != nullptr)
                    break;
                size_t off = 0;
                for (dl_elem_t *e = pages.head; e != nullptr; e = e->next, off += QZCL_PAGE_SIZE)
                    std::memcpy(qzcl_buf_from_elem(e)->page.data, data[w].data() + c * kChunk + off, QZCL_PAGE_SIZE);
                qz_uint32_t written = 0;
                err = qzcl_pwrite(dfd, &pages, kChunk, c * kChunk, nullptr, &written);
                // With 24 chunks this fires once, at c == 12, after the thirteenth write: the
                // flush runs while other writers may still be sending.
                if (err == nullptr && c == kChunks / 2)
                    err = qzcl_fsync(dfd, 0);
            }
            // The descriptor is closed even after a failed write, or the open file count checked
            // at the end would not return to 0. An error from the writes takes precedence over the
            // close's.
            qz_err_t *cerr = dfd >= 0 ? qzcl_close(dfd) : nullptr;
            results[w] = err != nullptr ? qz_errno(err) : cerr != nullptr ? qz_errno(cerr) : 0;
            // Comes after the close, so polling goes on while files are being closed.
            done.fetch_add(1);
        });
    for (auto &t : writers)
        t.join();
    for (auto &t : pollers)
        t.join();
    for (int w = 0; w < kWriters; w++) {
        EXPECT_EQ(results[w], 0) << w;
        EXPECT_EQ(qzcl_fake_file_content("su1/mt" + std::to_string(w)), data[w]) << w;
    }
    EXPECT_EQ(qzcl->num_open_files, 0);
    EXPECT_EQ(__atomic_load_n(&conn()->outstanding_rpcs, __ATOMIC_ACQUIRE), 0u);
}

// Two shared pins flush one file at once: they take turns, and the
// pending buffers are resent once.
TEST_F(QzclWriteMt, ConcurrentFlushesOfOneFileTakeTurns)
{
    std::string bytes = pattern(16 * QZCL_PAGE_SIZE);
    // Sixteen pages leave in two calls of eight, so two timed-out answers are needed to make the
    // whole file pending.
    qz_int32_t dfd = write_answered("su1/twice", rpc_answer(RPC_TIMEDOUT), 2, bytes);
    ASSERT_EQ(pending_count(dfd), bytes.size());
    std::atomic<int> ready{0};
    qz_errno_t codes[2] = {-1, -1};
    std::vector<std::thread> t;
    for (int i = 0; i < 2; i++)
        t.emplace_back([&, i] {
            ready.fetch_add(1);
            // Spins until both threads have arrived, so that the two flushes start close together.
            while (ready.load() < 2) {
            }
            qz_err_t *err = qzcl_fsync(dfd, 0);
            codes[i] = err == nullptr ? 0 : qz_errno(err);
        });
    for (auto &th : t)
        th.join();
    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(codes[1], 0);
    // If both flushes had resent the buffers, the count would be 4.
    EXPECT_EQ(qzcl_fake_count("write"), 2u) << "16 pending buffers resent once, in two calls";
    ASSERT_EQ(close(dfd), nullptr);
    EXPECT_EQ(qzcl_fake_file_content("su1/twice"), bytes);
}

} // namespace
