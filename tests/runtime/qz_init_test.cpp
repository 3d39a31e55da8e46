#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/plat.h"
#include "runtime/qz_error.h"
#include "runtime/qz_init.h"
#include "runtime/qz_init_modules.h"
#include "runtime/qz_mutex.h"
#include "runtime/qz_thread.h"
#include "runtime/qz_tinylock.h"
#include "runtime/qz_wait.h"
#include "support/qz_time_fake.h"

namespace {

// Exercises each module that the runtime's start brings up.
void use_runtime()
{
    qz_mutex_t m;
    qz_mutex_init(&m, "init test");
    qz_mutex_lock(&m);
    qz_mutex_unlock(&m);
    qz_mutex_destroy(&m);
    qz_lwmutex_t lw = QZ_LWMUTEX_INITIALIZER;
    qz_lwmutex_lock(&lw, nullptr);
    qz_lwmutex_unlock(&lw, nullptr);
    qz_lwmutex_destroy(&lw);
    EXPECT_NE(qz_thread_wait_self(), nullptr);
    EXPECT_NE(qz_err(QZ_ERR_INVALID_ARG), nullptr);
    qz_thread_tid_t *tid = nullptr;
    ASSERT_EQ(qz_thread_create(&tid, [](void *) -> qz_uint32_t { return 7; }, nullptr, "init test thread"), 0);
    qz_uint32_t result = 0;
    qz_thread_join(tid, &result);
    EXPECT_EQ(result, 7u);
}

TEST(QzInit, StartsStopsAndStartsAgain)
{
    for (int round = 0; round < 3; round++) {
        qz_test_runtime_init();
        EXPECT_EQ(qz_thread_init_status, 0);
        EXPECT_EQ(qz_error_init_status, 0);
        use_runtime();
        qz_test_runtime_shutdown();
    }
}

// The calibration runs once per process: a later start keeps the value.
// A start that finds no thread-specific key left reports it in the status
// words; the shutdown that follows must neither stop the process nor delete
// keys that belong to someone else.
TEST(QzInit, StartWithoutFreeKeysFailsAndShutsDownCleanly)
{
    qz_test_runtime_init();
    qz_test_runtime_shutdown();
    std::vector<pthread_key_t> keys;
    pthread_key_t k;
    while (pthread_key_create(&k, nullptr) == 0)
        keys.push_back(k);
    qz_init("test");
    EXPECT_NE(qz_thread_init_status, 0);
    EXPECT_EQ(qz_thread_waits->alloc(qz_thread_waits), nullptr);
    qz_shutdown();
    int mark = 0;
    for (pthread_key_t key : keys)
        EXPECT_EQ(pthread_setspecific(key, &mark), 0) << "key " << key << " was deleted";
    for (pthread_key_t key : keys)
        pthread_key_delete(key);
    qz_test_runtime_init();
    EXPECT_EQ(qz_thread_init_status, 0);
    EXPECT_EQ(qz_error_init_status, 0);
    use_runtime();
    qz_test_runtime_shutdown();
}

TEST(QzInit, CalibratesOncePerProcess)
{
    qz_cycles_init();
    qz_uint32_t first = qz_cycles_per_msec;
    ASSERT_NE(first, 0u);
    qz_init("test");
    qz_shutdown();
    qz_init("test");
    EXPECT_EQ(qz_cycles_per_msec, first);
    qz_shutdown();
}

TEST(QzInit, SleepZeroReturnsAndHookedSleepAdvancesTheClock)
{
    qz_fake_clock clock;
    qz_int64_t t0 = qz_time_now();
    qz_uint64_t m0 = qz_clock_monotonic_ns();
    struct timeval p0, p1;
    plat_gettime_monotonic(&p0);
    qz_sleep(0);
    EXPECT_EQ(qz_time_now(), t0);
    qz_sleep(30);
    EXPECT_EQ(qz_time_now(), t0 + 30);
    EXPECT_EQ(qz_clock_monotonic_ns() - m0, 30000000000u);
    plat_gettime_monotonic(&p1);
    EXPECT_EQ(p1.tv_sec - p0.tv_sec, 30);
}

// Doubles of modules of the layers above: each notes its calls, and that
// the runtime's own modules are up when it runs.
std::vector<std::string> g_module_calls;
template <char Name> struct module_double {
    static void note(const char *what)
    {
        // The error module is up both times.
        const bool up = qz_err(QZ_ERR_INVALID_ARG) != nullptr;
        g_module_calls.push_back(std::string(what) + " " + Name + (up ? "" : " (runtime down)"));
    }
    static void start() { note("start"); }
    static void stop() { note("stop"); }
    static constexpr qz_init_module_t table{"double", start, stop};
};

// Registered modules start at the end of qz_init in registration order and
// stop in the reverse order at qz_shutdown; unregistering takes effect at
// the next start.
TEST(QzInit, RegisteredModulesStartAndStopWithTheRuntime)
{
    const qz_init_module_t *a = &module_double<'a'>::table, *b = &module_double<'b'>::table;
    g_module_calls.clear();
    ASSERT_EQ(qz_init_register_module(a), 0);
    ASSERT_EQ(qz_init_register_module(b), 0);
    EXPECT_EQ(qz_init_register_module(a), 0); // counts once
    qz_test_runtime_init();
    EXPECT_EQ(qz_init_unregister_module(b), 0);
    EXPECT_EQ(qz_init_unregister_module(b), -1);
    qz_test_runtime_shutdown(); // b was started: it is stopped
    qz_test_runtime_init();
    qz_test_runtime_shutdown();
    EXPECT_EQ(qz_init_unregister_module(a), 0);
    qz_test_runtime_init();
    qz_test_runtime_shutdown();
    const std::vector<std::string> want = {"start a", "start b", "stop b", "stop a", "start a", "stop a"};
    EXPECT_EQ(g_module_calls, want);

    // The table holds QZ_INIT_MODULES_MAX modules.
    qz_init_module_t tables[QZ_INIT_MODULES_MAX + 1] = {};
    for (int i = 0; i < QZ_INIT_MODULES_MAX; i++)
        EXPECT_EQ(qz_init_register_module(&tables[i]), 0);
    EXPECT_EQ(qz_init_register_module(&tables[QZ_INIT_MODULES_MAX]), -1);
    EXPECT_EQ(qz_init_register_module(nullptr), -1);
    qz_test_runtime_init(); // tables without operations are skipped
    qz_test_runtime_shutdown();
    for (int i = 0; i < QZ_INIT_MODULES_MAX; i++)
        EXPECT_EQ(qz_init_unregister_module(&tables[i]), 0);
}

TEST(QzInit, CpuHasSse2OnX86_64) { EXPECT_TRUE(qz_cpu_has_sse2()); }

// The API-time queries, on a fake clock and a record of the test's own.
struct ApiTimeFixture : ::testing::Test {
    struct call_record {
        qz_int64_t start;
        qz_bool_t expired;
    };
    static thread_local call_record *rec;
    static qz_uint32_t timeout;
    call_record record{};
    qz_api_timeout_source_t source{[](qz_int64_t *start, qz_bool_t *expired) {
                                       if (rec == nullptr)
                                           return 0;
                                       *start = rec->start;
                                       *expired = rec->expired;
                                       return 1;
                                   },
                                   []() { return timeout; }};
    qz_fake_clock clock{1700000000};

    void SetUp() override
    {
        rec = nullptr;
        timeout = 0;
        qz_api_timeout_set_source(&source);
    }
    void TearDown() override { qz_api_timeout_set_source(nullptr); }
    void start_call_ago(qz_int64_t seconds)
    {
        record.start = qz_time_now() - seconds;
        record.expired = 0;
        rec = &record;
    }
};
thread_local ApiTimeFixture::call_record *ApiTimeFixture::rec;
qz_uint32_t ApiTimeFixture::timeout;

TEST_F(ApiTimeFixture, NoRecordMeansNoStartAndNotTimedOut)
{
    timeout = 595;
    EXPECT_EQ(_qzp_api_get_time(), 0);
    EXPECT_EQ(_qzp_api_timed_out(), 0);
}

TEST_F(ApiTimeFixture, LimitHoldsAtTheBoundary)
{
    timeout = 595;
    struct Case {
        qz_int64_t ago;
        int timed_out;
    } cases[] = {{0, 0}, {594, 0}, {595, 1}, {596, 1}, {-10, 0}, {0x100000000LL + 1, 1}};
    for (const Case &c : cases) {
        start_call_ago(c.ago);
        EXPECT_EQ(_qzp_api_timed_out(), c.timed_out) << "started " << c.ago << " s ago";
    }
    // The same boundary reached by the clock moving on.
    start_call_ago(0);
    clock.advance_sec(594);
    EXPECT_EQ(_qzp_api_timed_out(), 0);
    clock.advance_sec(1);
    EXPECT_EQ(_qzp_api_timed_out(), 1);
}

TEST_F(ApiTimeFixture, ExpiredFlagCountsAtOnce)
{
    timeout = 595;
    start_call_ago(0);
    record.expired = 1;
    EXPECT_EQ(_qzp_api_timed_out(), 1);
}

// Without an API time-out no call is over its limit, however old.
TEST_F(ApiTimeFixture, NoTimeoutNeverTimesOut)
{
    start_call_ago(100000);
    record.expired = 1;
    EXPECT_EQ(_qzp_api_timed_out(), 0);
}

TEST_F(ApiTimeFixture, ElapsedTimeOfAFutureStartIsNegative)
{
    start_call_ago(-5);
    EXPECT_EQ(_qzp_api_get_time(), record.start);
    EXPECT_EQ(_qzp_api_elapsed_time(record.start), -5);
}

} // namespace
