// File exports from several threads on the core double: a close racing
// the calls of other threads on the same descriptor, and files on their own
// connections written and read at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/qzp_dt.h"
#include "qzp_plugin_test_env.h"

namespace {

using qzp_test::ConnectedTest;

class FileMt : public ConnectedTest {};

// Calls that lose the race see 5008; none reaches the file the next open
// is given under the same core file number.
TEST_F(FileMt, CloseRacingCallsOnTheSameDescriptor)
{
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        qzp_path_t p{"su1", "old"};
        qzp_descriptor_t fd = -1;
        ASSERT_EQ(qzp_open_file(conn, &p, QZP_O_RDWR | QZP_O_CREAT, 0644, &fd), 0);
        // Set once the second file is open. From then on the old descriptor must fail in every
        // thread.
        std::atomic<bool> reopened{false};
        // bad counts codes other than 0 and 5008; after counts successes of calls that began once
        // the new file was open.
        std::atomic<int> bad{0}, after{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < 4; t++)
            ts.emplace_back([&, t] {
                char b[64];
                std::memset(b, 'X', sizeof(b));
                uint64_t n = 0;
                for (int i = 0; i < 200; i++) {
                    // Read before the call, not after it. A call already under way when the flag
                    // changes may rightly succeed, and must not be counted.
                    bool late = reopened.load();
                    // Odd threads write and even ones read, so the close meets both kinds of call.
                    int rc = (t & 1) != 0 ? qzp_write(fd, b, sizeof(b), 0, &n) : qzp_read(fd, b, sizeof(b), 0, &n);
                    if (rc != 0 && rc != 5008)
                        bad++;
                    if (late && rc == 0)
                        after++;
                }
            });
        int rc = qzp_close_file(fd);
        // 5012 means that a thread held a reference at that moment. The descriptor is dead all the
        // same, and the last holder frees the record.
        EXPECT_TRUE(rc == 0 || rc == 5012) << rc;
        qzp_path_t q{"su1", "new"};
        qzp_descriptor_t fd2 = -1;
        ASSERT_EQ(qzp_open_file(conn, &q, QZP_O_RDWR | QZP_O_CREAT | QZP_O_TRUNC, 0644, &fd2), 0);
        reopened = true;
        for (auto &t : ts)
            t.join();
        EXPECT_EQ(bad.load(), 0);
        EXPECT_EQ(after.load(), 0);
        {
            // The contents belong to the double and are guarded by its mutex. A stray write
            // through the old descriptor would have left 'X' bytes in the new file.
            std::lock_guard<std::mutex> g(fake->mu);
            EXPECT_TRUE(fake->contents["su1/new"].empty());
        }
        EXPECT_FALSE(_qzp_dt_valid(fd));
        ASSERT_EQ(qzp_close_file(fd2), 0);
    }
    // Pages borrowed for the transfers must be back, also from calls that lost the race.
    EXPECT_EQ(fake->pages_out(), 0u);
}

TEST_F(FileMt, FilesOnTheirOwnConnectionsAtOnce)
{
    constexpr int kThreads = 8;
    qzp_descriptor_t conns[kThreads], fds[kThreads];
    for (int i = 0; i < kThreads; i++) {
        qzp_conn_config_t c = v5();
        // A different appliance name for each index, from "appliance2" to "appliance9", gives each
        // thread a connection of its own.
        ASSERT_EQ(connect5(&c, &conns[i], ("appliance" + std::to_string(i + 2)).c_str()), 0);
        std::string name = "f" + std::to_string(i);
        qzp_path_t p{"su1", name.c_str()};
        ASSERT_EQ(qzp_open_file(conns[i], &p, QZP_O_RDWR | QZP_O_CREAT, 0644, &fds[i]), 0);
    }
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; i++)
        ts.emplace_back([&, i] {
            // Each thread fills its file with its own letter, so data that strayed in from another
            // connection shows up in the comparison.
            std::string in(40000, static_cast<char>('a' + i)), out(40000, '\0');
            for (int k = 0; k < 20; k++) {
                uint64_t n = 0;
                // The offset moves by 1000 while 40000 bytes are written, so the rounds overlap.
                // The letter is the same throughout, and each read must match in full.
                if (qzp_write(fds[i], in.data(), in.size(), k * 1000, &n) != 0 || n != in.size())
                    bad++;
                if (qzp_read(fds[i], out.data(), out.size(), k * 1000, &n) != 0 || n != out.size() || out != in)
                    bad++;
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    for (int i = 0; i < kThreads; i++)
        EXPECT_EQ(qzp_close_file(fds[i]), 0);
    EXPECT_EQ(fake->pages_out(), 0u);
    EXPECT_EQ(fake->bad_page_lists, 0);
}

}  // namespace
