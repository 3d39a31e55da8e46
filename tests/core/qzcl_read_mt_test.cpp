// Read-ahead with completions on other threads: a reader while another
// thread polls the connection, completions in reverse order, and a drain
// that gives up and resets the connection rather than free contexts whose
// calls are still out.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/qzcl_read_fixture.h"
#include "support/qz_time_fake.h"

namespace {
constexpr qz_uint32_t P = QZCL_PAGE_SIZE;
constexpr qz_uint32_t KiB256 = 8 * P;

// Waits (bounded, in real time) until pred holds.
template <typename F> bool wait_for(F pred)
{
    // 20000 sleeps of 500 microseconds bound the wait at about ten seconds, or more on a loaded
    // machine. The sleep is real even where a test drives the library's clock by hand.
    for (int i = 0; i < 20000; i++) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
}

TEST_F(QzclRead, ReaderWhileAnotherThreadPollsTheConnection)
{
    const qz_uint32_t size = 3 * 1048576;
    qzcl_file_t *f = file_of(size, 17, true);
    qzcl_fake_read_delay_polls(1);
    std::atomic<bool> stop{false};
    qzcl_conn_t *conn = &qzcl->conn[cd_];
    std::thread poller([&] {
        while (!stop.load())
            (void)qzcl_poll_conn(conn, 0, 0);
    });
    for (int round = 0; round < 3; round++) {
        for (qz_uint64_t off = 0; off < size; off += KiB256) {
            qz_uint32_t got = 0;
            ASSERT_EQ(read(f, KiB256, off, &got), 0);
            ASSERT_EQ(got, KiB256);
            ASSERT_TRUE(matches(off, got)) << off;
        }
        // Discards the read-ahead so that the next round can start at offset 0 again instead of
        // counting as a read out of sequence. Each round is twelve reads.
        qzcl_ra_cleanup(f, 1);
    }
    stop.store(true);
    // The poller uses the connection, so it has to be gone before the test ends and the fixture
    // takes the connection down.
    poller.join();
    EXPECT_EQ(qzcl_fake_read_outstanding(), 0u);
    expect_pool_whole(f);
}

TEST_F(QzclRead, CompletionsInReverseOrder)
{
    const qz_uint32_t size = 3 * 1048576;
    qzcl_file_t *f = file_of(size, 17, true);
    qzcl_fake_read_hold(true);
    qz_errno_t code = -1;
    qz_uint32_t got = 0;
    // The read blocks until its data comes, so it needs a thread of its own while this one
    // controls the answers.
    std::thread reader([&] { code = read(f, KiB256, 0, &got); });
    // The first window is 64 pages in calls of 8, hence 8 calls.
    ASSERT_TRUE(wait_for([] { return qzcl_fake_read_outstanding() == 8; }));
    // Lifted before the release, so that calls the reader sends afterwards are not held with
    // nobody left to release them.
    qzcl_fake_read_hold(false);
    qzcl_fake_read_release(true);
    reader.join();
    // Plain variables will do here, as the join orders the reader's writes before these checks.
    ASSERT_EQ(code, 0);
    EXPECT_EQ(got, KiB256);
    EXPECT_TRUE(matches(0, got));
    for (qz_uint64_t off = KiB256; off < size; off += KiB256) {
        ASSERT_EQ(read(f, KiB256, off, &got), 0);
        ASSERT_TRUE(matches(off, got)) << off;
    }
    end_readahead(f);
}

TEST_F(QzclRead, WaitAndDrainGiveUpAndTheCallsAreFailedBeforeTheirContextsGo)
{
    qz_fake_clock clock;
    qzcl_file_t *f = file_of(64 * P, 17, true);
    qzcl_fake_read_hold(true);
    // Atomic, unlike in the test above, because this thread looks at it while the reader still
    // runs.
    std::atomic<qz_errno_t> code{-1};
    qz_uint32_t got = 7;
    std::thread reader([&] { code = read(f, KiB256, 0, &got); });
    ASSERT_TRUE(wait_for([] { return qzcl_fake_read_outstanding() == 8; }));
    // Nothing ever answers: time passes until the read gives up.
    ASSERT_TRUE(wait_for([&] {
        // Moved on at each try, since the read's wait and the drain after it each have to run out
        // of time.
        clock.advance_sec(301);
        return code.load() != -1;
    }));
    reader.join();
    EXPECT_EQ(code.load(), 5009);
    EXPECT_EQ(got, 0u);
    std::vector<std::string> calls = qzcl_fake_read_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "BOUNCE"), 1);
    // The reset has failed the held calls, so none can still complete into a context that is gone.
    EXPECT_EQ(qzcl_fake_read_outstanding(), 0u);
    EXPECT_EQ(f->ra_list.count, 0u);
    expect_pool_whole(f);
}
} // namespace
