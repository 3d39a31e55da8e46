/*
 * Triggers panics in death-test children and matches what they leave on stderr: the message, then
 * any output from the log and exception callbacks. Callbacks are installed inside the dying
 * statement, so they never reach the parent process. The bounded formatter qz_printbuf is mostly
 * tested in-process, through its return value, position and buffer.
 */
#include "runtime/qz_panic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/qz_log.h"

namespace {

// The bar directly after the text shows that the line arrives without a newline of its own.
void log_to_stderr(int level, const char *line) { fprintf(stderr, "LOG%d:%s|\n", level, line); }
void exception_to_stderr() { fprintf(stderr, "EXCEPTION-CB\n"); }

int check_two(int x)
{
    QZ_ASSERT(x == 2);
    return x;
}

TEST(PanicDeath, FailedCheckLogsThenCallsTheExceptionCallback)
{
    EXPECT_DEATH(
        {
            qz_log_client_register_cbfn(log_to_stderr);
            qz_panic_set_exception_cb(exception_to_stderr);
            check_two(3);
        },
        "LOG3:\\[ *[0-9]+\\] \\[[0-9]+\\] PANIC: .*qz_panic_test.cpp: check_two: [0-9]+: !\\(x == 2\\)\\|\n"
        "EXCEPTION-CB");
}

TEST(PanicDeath, AbortsWithoutAnyCallback)
{
    EXPECT_DEATH(QZ_PANIC_TEXT("pthread_mutex_init(&m, NULL) != 0"),
                 "PANIC: .*qz_panic_test.cpp: TestBody: [0-9]+: pthread_mutex_init\\(&m, NULL\\) != 0");
}

void panic_again() { QZ_PANIC_TEXT("second panic from the callback"); }
void log_and_panic(int, const char *line)
{
    fprintf(stderr, "SEEN:%s\n", line);
    QZ_PANIC_TEXT("panic inside the log callback");
}

TEST(PanicDeath, PanicInsideACallbackAbortsAtOnce)
{
    // Without the guard these recurse until the stack overflows.
    EXPECT_DEATH(
        {
            qz_panic_set_exception_cb(panic_again);
            QZ_PANIC_TEXT("first");
        },
        "PANIC: .*: first\n$");
    // The final $ proves that nothing follows the callback's own output, so the nested panic's
    // text is not printed.
    EXPECT_DEATH(
        {
            qz_log_client_register_cbfn(log_and_panic);
            QZ_PANIC_TEXT("first");
        },
        "PANIC: .*: first\nSEEN:.*PANIC: .*: first\n$");
}

TEST(PanicDeath, PanicIfQuotesTheFailureExpression)
{
    // Closing descriptor -1 always fails, so the condition holds.
    EXPECT_DEATH(QZ_PANIC_IF(close(-1) != 0), ": close\\(-1\\) != 0");
}

TEST(Printbuf, AppendsAndCuts)
{
    char buf[16];
    size_t pos = 0;
    EXPECT_EQ(qz_printbuf(buf, sizeof(buf), &pos, "%s", "abcd"), 0);
    EXPECT_EQ(qz_printbuf(buf, sizeof(buf), &pos, "%d", 123456), 0);
    EXPECT_EQ(pos, 10u);
    EXPECT_STREQ(buf, "abcd123456");

    // From position 10, five of the ten digits fit before the terminator. The cut text is kept and
    // -1 reports the loss.
    EXPECT_EQ(qz_printbuf(buf, sizeof(buf), &pos, "%s", "0123456789"), -1);
    EXPECT_EQ(pos, 15u);
    EXPECT_EQ(buf[15], '\0');
    EXPECT_STREQ(buf, "abcd12345601234");
    EXPECT_EQ(qz_printbuf(buf, sizeof(buf), &pos, "%s", "x"), -1);
    EXPECT_EQ(pos, 15u);
}

TEST(PrintbufDeath, PositionAtTheEndStops)
{
    char buf[16];
    // A full buffer leaves the position at 15; 16 is outside the valid range and panics instead of
    // returning -1.
    size_t pos = 16;
    EXPECT_DEATH(qz_printbuf(buf, sizeof(buf), &pos, "x"), ": \\*pos >= len");
}

}  // namespace
