#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "runtime/qz_alloc.h"
#include "runtime/qz_error.h"
#include "runtime/qz_init.h"
#include "runtime/qz_thread.h"
#include "runtime/qz_wait.h"
#include "support/qz_time_fake.h"

namespace {

struct ThreadFixture : ::testing::Test {
    void SetUp() override { qz_test_runtime_init(); }
    void TearDown() override { qz_test_runtime_shutdown(); }
};

std::atomic<int> g_init_runs;
std::atomic<bool> g_init_done;
constexpr int kOnceCallers = 4;
std::atomic<pid_t> g_once_callers[kOnceCallers];
std::atomic<int> g_once_returned;

// True while thread tid sits in the pause of the wait for a running
// initialiser (a select, which glibc may make a pselect6).
bool pausing(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    return (f >> nr) && (nr == SYS_select || nr == SYS_pselect6);
}

// Runs until every other caller waits for it: on the event, not on a number
// of yields, which take seconds on a busy machine and prove nothing. A second
// run or a caller that did not wait ends it too (the test then fails).
void slow_init()
{
    g_init_runs++;
    // Bounded in case the thread states cannot be read here: the checks below
    // hold either way, the callers are then only less surely inside the wait.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
        int waiting = 0;
        for (auto &t : g_once_callers) {
            pid_t tid = t.load();
            waiting += tid != 0 && tid != gettid() && pausing(tid) ? 1 : 0;
        }
        if (waiting == kOnceCallers - 1 || g_init_runs.load() > 1 || g_once_returned.load() > 0)
            break;
        std::this_thread::yield();
    }
    g_init_done = true;
}

TEST_F(ThreadFixture, OnceRunsTheInitialiserOnceAndEveryoneWaitsForIt)
{
    qz_uint32_t once = QZ_THREAD_ONCE_INIT;
    g_init_runs = 0;
    g_init_done = false;
    for (auto &t : g_once_callers)
        t = 0;
    g_once_returned = 0;
    std::atomic<int> saw_done{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kOnceCallers; i++)
        ts.emplace_back([&, i] {
            g_once_callers[i] = gettid();
            EXPECT_EQ(qz_thread_once(&once, slow_init), 0);
            g_once_returned++;
            if (g_init_done)
                saw_done++;
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(g_init_runs.load(), 1);
    EXPECT_EQ(saw_done.load(), kOnceCallers);
    EXPECT_EQ(once, 2u);
    // A word that holds 2 returns at once.
    EXPECT_EQ(qz_thread_once(&once, slow_init), 0);
    EXPECT_EQ(g_init_runs.load(), 1);
}

TEST_F(ThreadFixture, SelfIsOneRecordPerThread)
{
    qz_thread_tid_t *mine = qz_thread_self();
    EXPECT_EQ(qz_thread_self(), mine);
    EXPECT_TRUE(pthread_equal(mine->handle, pthread_self()));
    EXPECT_EQ(mine->free_on_exit, 1u);
    qz_thread_tid_t *other = nullptr;
    std::thread([&] {
        other = qz_thread_self();
        EXPECT_EQ(qz_thread_self(), other);
        // An application thread's record holds only its handle and flag.
        EXPECT_EQ(other->waiter, nullptr);
        EXPECT_EQ(other->name, nullptr);
    }).join();
    EXPECT_NE(other, mine);
}

struct Seen {
    const char *name;
    qz_thread_wait_t *waiter;
    qz_err_stack_t *err_stack;
    bool record_is_self;
};

qz_uint32_t record_what_i_see(void *arg)
{
    auto *seen = static_cast<Seen *>(arg);
    qz_thread_tid_t *me = qz_thread_self();
    seen->name = me->name;
    seen->waiter = me->waiter;
    seen->err_stack = me->err_stack;
    seen->record_is_self = me->waiter == qz_thread_wait_self() && me->err_stack == qz_err_stack_get();
    return 42;
}

TEST_F(ThreadFixture, WrapperThreadFindsItsNameWaiterAndErrorStack)
{
    Seen seen{};
    qz_thread_tid_t *tid = nullptr;
    ASSERT_EQ(qz_thread_create(&tid, record_what_i_see, &seen, "FISL cleanup thread"), 0);
    ASSERT_NE(tid, nullptr);
    qz_uint32_t result = 0;
    qz_thread_join(tid, &result);
    EXPECT_EQ(result, 42u);
    EXPECT_STREQ(seen.name, "FISL cleanup thread");
    EXPECT_NE(seen.waiter, nullptr);
    EXPECT_NE(seen.err_stack, nullptr);
    EXPECT_TRUE(seen.record_is_self);
    EXPECT_EQ(qz_thread_list_count(), 0u);
}

TEST_F(ThreadFixture, EndedThreadReturnsItsWaiterToTheFreeList)
{
    Seen first{}, second{};
    for (Seen *s : {&first, &second}) {
        qz_thread_tid_t *tid = nullptr;
        ASSERT_EQ(qz_thread_create(&tid, record_what_i_see, s, "reuse"), 0);
        qz_thread_join(tid, nullptr);
    }
    EXPECT_EQ(qz_thread_waits->arrays_num, 1u);
    EXPECT_NE(first.waiter, nullptr);
    EXPECT_NE(second.waiter, nullptr);
}

std::atomic<bool> g_detached_go;
qz_uint32_t detached_body(void *)
{
    while (!g_detached_go)
        std::this_thread::yield();
    return 0;
}

// A detached thread owns its record: the creator is not left holding a
// pointer that the thread frees when it ends.
TEST_F(ThreadFixture, DetachedThreadOwnsItsRecord)
{
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED), 0);
    g_detached_go = false;
    qz_thread_tid_t *tid = reinterpret_cast<qz_thread_tid_t *>(0x1);
    ASSERT_EQ(qz_thread_create2(&tid, &attr, detached_body, nullptr, "detached"), 0);
    EXPECT_EQ(tid, nullptr);
    while (qz_thread_list_count() != 1)
        std::this_thread::yield();
    g_detached_go = true;
    while (qz_thread_list_count() != 0)
        std::this_thread::yield();
    pthread_attr_destroy(&attr);
}

// A failed creation leaves no pointer to the freed record behind.
TEST_F(ThreadFixture, FailedCreationClearsTheOutPointer)
{
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // More stack than the address space can give.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, static_cast<size_t>(1) << 46), 0);
    qz_thread_tid_t *tid = reinterpret_cast<qz_thread_tid_t *>(0x1);
    int ret = qz_thread_create2(&tid, &attr, detached_body, nullptr, "too big");
    EXPECT_NE(ret, 0);
    EXPECT_EQ(tid, nullptr);
    pthread_attr_destroy(&attr);
}

TEST_F(ThreadFixture, CancelReachesTheThreadLibrary)
{
    qz_thread_tid_t *tid = nullptr;
    ASSERT_EQ(qz_thread_create(
                  &tid,
                  [](void *) -> qz_uint32_t {
                      for (;;)
                          pthread_testcancel();
                  },
                  nullptr, "cancelled"),
              0);
    EXPECT_EQ(qz_thread_cancel(tid), 0);
    void *res = nullptr;
    ASSERT_EQ(pthread_join(tid->handle, &res), 0);
    EXPECT_EQ(res, PTHREAD_CANCELED);
    qz_free(tid);
}

TEST(ThreadLayer, StartsEndsAndStartsAgain)
{
    for (int round = 0; round < 2; round++) {
        qz_test_runtime_init();
        Seen seen{};
        qz_thread_tid_t *tid = nullptr;
        ASSERT_EQ(qz_thread_create(&tid, record_what_i_see, &seen, "round"), 0);
        qz_thread_join(tid, nullptr);
        EXPECT_STREQ(seen.name, "round");
        EXPECT_EQ(qz_thread_self()->free_on_exit, 1u);
        qz_test_runtime_shutdown();
    }
}

} // namespace
