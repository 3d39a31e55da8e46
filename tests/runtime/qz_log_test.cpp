/*
 * Checks how log lines are built, cut and delivered, along with bounded formatting, trace
 * filtering, log object release and the replaceable sender behind qzcl_log_to_qzos. A line goes to
 * the registered callback if there is one, otherwise to the ring sink, and is dropped without
 * allocating when neither is set. Callback, sink and sender are process-wide, so the tests must
 * put them back to empty for the next one. Collected lines are compared with a prefix rebuilt from
 * the current process and thread ids.
 */
#include "runtime/qz_log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/qz_alloc.h"

namespace {

// Holds its own copy of the text, so a line can be examined after the callback has returned.
struct Seen {
    int level;
    std::string line;
};
std::vector<Seen> g_seen;
void collect(int level, const char *line) { g_seen.push_back({level, line}); }
// Exists for its address: registration tells callbacks apart by function pointer.
void other(int, const char *) {}

std::vector<std::string> g_ring;
void ring(unsigned, unsigned long long, const char *line) { g_ring.emplace_back(line); }

class Log : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_seen.clear();
        g_ring.clear();
    }
    void TearDown() override
    {
        // Either callback may still be registered, so both are tried; the call that does not match
        // is refused and leaves the slot alone.
        qz_log_client_deregister_cbfn(collect);
        qz_log_client_deregister_cbfn(other);
        qz_log_set_ring_sink(nullptr);
    }
};

// Must run on the thread that logged, as it holds that thread's id. The process id is padded to
// five places, so 42 gives "[   42] ".
std::string prefix()
{
    char p[64];
    snprintf(p, sizeof(p), "[%5u] [%llu] ", static_cast<unsigned>(getpid()), qz_log_thread_id());
    return p;
}

TEST_F(Log, NobodyListeningCostsNoAllocation)
{
    // Relies on the previous test having left no callback or sink behind.
    qz_uint64_t before = qz_alloc_thread_count();
    for (int i = 0; i < 100; i++)
        qz_log(2, QZ_LOG_ERR, nullptr, "dropped %d %s", i, "text");
    qz_log_client(QZ_LOG_INFO, "dropped");
    EXPECT_EQ(qz_alloc_thread_count(), before);
}

TEST_F(Log, LineHasThePrefixAndTheLevelReachesTheCallback)
{
    ASSERT_EQ(qz_log_client_register_cbfn(collect), 0);
    qz_log(2, QZ_LOG_WARNING, "MSG-ID", "value=%d", 42);
    qz_log_client(QZ_LOG_DEBUG, "ready text");
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].level, QZ_LOG_WARNING);
    // Exact equality also shows that the message id and the first argument stay out of the line.
    EXPECT_EQ(g_seen[0].line, prefix() + "value=42");
    EXPECT_EQ(g_seen[1].level, QZ_LOG_DEBUG);
    EXPECT_EQ(g_seen[1].line, prefix() + "ready text");
}

TEST_F(Log, LongMessagesAreCutToTheLineLimit)
{
    ASSERT_EQ(qz_log_client_register_cbfn(collect), 0);
    std::string big(10000, 'x');
    qz_log(2, QZ_LOG_INFO, nullptr, "%s", big.c_str());
    qz_log_client(QZ_LOG_INFO, big.c_str());
    ASSERT_EQ(g_seen.size(), 2u);
    for (const Seen &s : g_seen) {
        // The limit covers prefix and terminator too, so a longer prefix leaves less room for the
        // message.
        EXPECT_EQ(s.line.size(), static_cast<size_t>(QZ_LOG_LINE_MAX - 1));
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(s.line.rfind(prefix(), 0), 0u);
    }
}

TEST_F(Log, OneCallbackPerProcess)
{
    ASSERT_EQ(qz_log_client_register_cbfn(collect), 0);
    EXPECT_EQ(qz_log_client_register_cbfn(collect), 0);
    EXPECT_EQ(qz_log_client_register_cbfn(other), -1);
    // One line in total also proves that registering the same callback twice was silent.
    ASSERT_EQ(g_seen.size(), 1u);  // the warning went to the registered one
    EXPECT_EQ(g_seen[0].level, QZ_LOG_WARNING);
    EXPECT_NE(g_seen[0].line.find("qz_log_client_register_cbfn: rejecting registration, different cbfn already "
                                  "registered"),
              std::string::npos);
    EXPECT_EQ(qz_log_client_deregister_cbfn(other), -1);
    EXPECT_NE(g_seen.back().line.find("qz_log_client_deregister_cbfn: rejecting deregistration, different cbfn "
                                      "registered"),
              std::string::npos);
    EXPECT_EQ(qz_log_client_deregister_cbfn(collect), 0);
    EXPECT_EQ(qz_log_client_deregister_cbfn(collect), 0);  // empty slot stays empty
    EXPECT_EQ(qz_log_client_register_cbfn(other), 0);
}

TEST_F(Log, TraceRingGetsLinesOnlyWithoutACallback)
{
    qz_log_set_ring_sink(ring);
    qz_log(2, QZ_LOG_ERR, nullptr, "to the ring");
    ASSERT_EQ(g_ring.size(), 1u);
    EXPECT_EQ(g_ring[0], prefix() + "to the ring");
    ASSERT_EQ(qz_log_client_register_cbfn(collect), 0);
    qz_log(2, QZ_LOG_ERR, nullptr, "to the callback");
    // The sink is still set here, but the callback takes precedence.
    EXPECT_EQ(g_ring.size(), 1u);
    EXPECT_EQ(g_seen.size(), 1u);
}

TEST_F(Log, LinesToASinkCostNoAllocation)
{
    ASSERT_EQ(qz_log_client_register_cbfn(collect), 0);
    // Read after registration, so only the logging itself is measured. The strings stored by the
    // collector come from the standard allocator and do not count.
    qz_uint64_t before = qz_alloc_thread_count();
    for (int i = 0; i < 50; i++)
        qz_log(2, QZ_LOG_DEBUG, nullptr, "line %d", i);
    qz_log_client(QZ_LOG_DEBUG, "ready text");
    EXPECT_EQ(qz_alloc_thread_count(), before);  // the tracked allocator's count
    ASSERT_EQ(g_seen.size(), 51u);
    EXPECT_EQ(g_seen[49].line, prefix() + "line 49");
    EXPECT_EQ(g_seen[50].line, prefix() + "ready text");
}

// The process id is read once, yet a forked child's lines carry its own.
TEST_F(Log, ForkedChildLinesCarryTheChildsPid)
{
    ASSERT_EQ(qz_log_client_register_cbfn(collect), 0);
    // Logging before the fork makes the parent's process id the remembered one; otherwise the
    // child would read its own for the first time and the test would prove nothing.
    qz_log(2, QZ_LOG_INFO, nullptr, "parent");
    ASSERT_EQ(g_seen.size(), 1u);
    ASSERT_EQ(g_seen[0].line, prefix() + "parent");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child inherits a copy of the parent's collected line.
        g_seen.clear();
        qz_log(2, QZ_LOG_INFO, nullptr, "child");
        char want[64];
        snprintf(want, sizeof(want), "[%5u] ", static_cast<unsigned>(getpid()));
        // A failed expectation in the child would not reach the parent, so the exit status carries
        // the verdict. _exit also skips the exit handlers inherited from the test program.
        _exit(g_seen.size() == 1 && g_seen[0].line.rfind(want, 0) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LogFormat, BoundedFormatting)
{
    char buf[8];
    std::memset(buf, 'q', sizeof(buf));
    // Size 0 must write nothing, not even a terminator, so the fill byte survives.
    qz_snprintf(buf, 0, "%s", "abc");
    EXPECT_EQ(buf[0], 'q');
    qz_snprintf(buf, sizeof(buf), "%s", "abcdefghij");
    EXPECT_STREQ(buf, "abcdefg");
    // Unlike snprintf, the counting variant reports truncation as -1, not as the length needed.
    // Seven characters plus the terminator just fill the 8 bytes; eight do not fit.
    EXPECT_EQ(qz_snprintf_count(buf, sizeof(buf), "%s", "abcdefghij"), -1);
    EXPECT_EQ(qz_snprintf_count(buf, sizeof(buf), "%d", 1234), 4);
    EXPECT_EQ(qz_snprintf_count(buf, sizeof(buf), "%s", "1234567"), 7);
    EXPECT_EQ(qz_snprintf_count(buf, sizeof(buf), "%s", "12345678"), -1);
}

TEST(LogTrace, ShippedConfigurationPassesOnlyLevelZeroWithoutMasks)
{
    EXPECT_TRUE(qz_trace_enabled(0, 0, 0));
    EXPECT_FALSE(qz_trace_enabled(1, 0, 0));
    EXPECT_FALSE(qz_trace_enabled(0, 0x4000, 0));
    EXPECT_FALSE(qz_trace_enabled(0, 0, 1));
    // What passes reaches a null log object, which prints nothing.
    qz_log_printf(global_dbg_log, 0, "nothing %d", 1);
}

TEST(LogTrace, ReleaseClosesAnOpenLogOnce)
{
    static int closes;
    // Reset by hand because a static keeps its value when the test is repeated in one process.
    closes = 0;
    // The lambda captures nothing, so it converts to a plain function pointer; that is why the
    // counter is static.
    static const qz_log_ops_t ops = {qz_log_null_init, [](qz_log_t *) { closes++; }, nullptr, qz_noop};
    qz_log_t obj{};
    obj.ops = &ops;
    obj.ops->init(&obj);
    EXPECT_EQ(obj.magic, QZ_LOG_MAGIC_NULL);
    obj.state = QZ_LOG_STATE_OPEN;
    // Two pointers are needed since release nulls the one it is given. The first call closes the
    // log and moves the state to closing, which stops the second.
    qz_log_t *p = &obj, *q = &obj;
    qz_log_release(&p);
    qz_log_release(&q);  // already closing: not closed again
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(obj.state, QZ_LOG_STATE_CLOSING);
}

}  // namespace

#include "runtime/qz_error.h"

namespace {

// Succeeds only for the expected arguments, so a null result proves they were passed on unchanged.
qz_err_t *fake_qzos(int conn, int, int level, const char *msg)
{
    return conn == 3 && level == QZ_LOG_ERR && std::strcmp(msg, "hello") == 0 ? nullptr : qz_err(QZ_ERR_INVALID_ARG);
}

TEST(LogQzos, GoesThroughTheClientCoresSenderOrFails)
{
    // Holds only while no sender is installed, so it must come before the next line.
    EXPECT_EQ(qz_errno(qzcl_log_to_qzos(3, 0, QZ_LOG_ERR, "hello")), QZ_ERR_NOT_STARTED);
    qz_log_set_qzos_fn(fake_qzos);
    EXPECT_EQ(qzcl_log_to_qzos(3, 0, QZ_LOG_ERR, "hello"), nullptr);
    // The sender's own error reaches the caller.
    EXPECT_EQ(qz_errno(qzcl_log_to_qzos(4, 0, QZ_LOG_ERR, "hello")), QZ_ERR_INVALID_ARG);
    qz_log_set_qzos_fn(nullptr);
}

}  // namespace
