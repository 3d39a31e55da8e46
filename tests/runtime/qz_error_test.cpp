/*
 * Checks the calling thread's stack of error records, a rotation of 15 slots with one overflow
 * record for when no slot is free. The fixture frees the stack before a case, so the next raise
 * lands in slot 0 and no last error is set. Cases raise errors and compare the returned pointers
 * with the stack's own fields, because a record is only valid until the rotation comes round to it
 * again. Further cases copy a record out, raise the copy again, log a record and pass it through
 * XDR. A case that protects slots releases them before it ends.
 */
#include "runtime/qz_error.h"

#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "runtime/qz_log.h"

namespace {

class ErrorStack : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed start can still return 0, so the status word is what tells whether the module
        // is up.
        qz_error_init();
        ASSERT_EQ(qz_error_init_status, 0);
        // Start every case from a fresh stack of this thread.
        qz_err_free();
    }
};

TEST_F(ErrorStack, CodeZeroRecordsNothing)
{
    qz_err_t *first = qz_err(QZ_ERR_IO);
    qz_err_stack_t *s = qz_err_stack_get();
    // Both the counter and the last record are compared later, since a raise with code zero must
    // neither use up a slot nor replace the last error.
    qz_uint32_t next = s->next;
    EXPECT_EQ(qz_err(0), nullptr);
    EXPECT_EQ(qz_err_fmt(0, "x %d", 1), nullptr);
    EXPECT_EQ(s->next, next);
    EXPECT_EQ(s->last, first);
}

TEST_F(ErrorStack, RotationReusesTheFirstRecordAtTheSixteenth)
{
    std::vector<qz_err_t *> recs;
    for (int i = 0; i < 16; i++)
        recs.push_back(qz_err_fmt(QZ_ERR_FIRST + i + 1, "error %d", i));
    qz_err_stack_t *s = qz_err_stack_get();
    // On a fresh stack raise i fills slot i for i = 0 to 14; the sixteenth raise has i = 15 and is
    // back at slot 0.
    for (int i = 0; i < 15; i++)
        EXPECT_EQ(recs[i], &s->slot[i]) << i;
    EXPECT_EQ(recs[15], recs[0]);
    EXPECT_STREQ(recs[15]->msg, "error 15");
    // The records of the 14 errors after the first are still intact.
    for (int i = 1; i < 15; i++)
        EXPECT_EQ(recs[i]->msg, "error " + std::to_string(i));
}

TEST_F(ErrorStack, RotationStaysWholeWhereTheCountWraps)
{
    qz_err_stack_t *s = qz_err_stack_get();
    // A bare 32-bit counter taken modulo 15 would repeat a slot here. 0xFFFFFFF8 gives slot 8,
    // 0xFFFFFFFE slot 14 and 0xFFFFFFFF slot 0, and after the wrap 0 gives slot 0 once more. The
    // first 15 raises would then share 14 records, and the set below would show it.
    s->next = 0xFFFFFFFFu - 7;
    std::vector<qz_err_t *> recs;
    for (int i = 0; i < 16; i++)
        recs.push_back(qz_err_fmt(QZ_ERR_IO, "error %d", i));
    std::set<qz_err_t *> distinct(recs.begin(), recs.begin() + 15);
    EXPECT_EQ(distinct.size(), 15u);
    EXPECT_EQ(recs[15], recs[0]);
    for (int i = 1; i < 15; i++)
        EXPECT_EQ(recs[i]->msg, "error " + std::to_string(i));
}

TEST_F(ErrorStack, ProtectionSkipsSlotsAndAllProtectedGivesOverflow)
{
    qz_err_stack_t *s = qz_err_stack_get();
    qz_err_t *p = qz_err_fmt(QZ_ERR_IO, "keep me");
    qz_thread_err_protect(p);
    // With one slot held, 14 take part in the rotation, so 40 raises pass the protected slot more
    // than once.
    for (int i = 0; i < 40; i++)
        EXPECT_NE(qz_err(QZ_ERR_NOMEM), p);
    EXPECT_STREQ(p->msg, "keep me");
    // Released before the loop below, so that every slot carries a single protection and one
    // unprotect call at the end is enough.
    qz_thread_err_unprotect(p);

    for (auto &r : s->slot)
        qz_thread_err_protect(&r);
    // With no free slot the raise still returns a record, but successive errors share it and only
    // the newest text survives.
    qz_err_t *o1 = qz_err_fmt(QZ_ERR_IO, "one");
    EXPECT_EQ(o1, &s->overflow);
    qz_err_t *o2 = qz_err_fmt(QZ_ERR_INUSE, "two");
    EXPECT_EQ(o2, o1);
    EXPECT_STREQ(o2->msg, "two");
    // Protecting or unprotecting the overflow record changes nothing.
    qz_thread_err_protect(o2);
    EXPECT_EQ(o2->protect, QZ_ERR_PROTECT_OVERFLOW);
    qz_thread_err_unprotect(o2);
    EXPECT_EQ(o2->protect, QZ_ERR_PROTECT_OVERFLOW);

    // One released slot is enough to end the overflow: the search finds slot 7 wherever the
    // rotation stands.
    qz_thread_err_unprotect(&s->slot[7]);
    EXPECT_EQ(qz_err(QZ_ERR_IO), &s->slot[7]);
    // Slot 7 is already free, and unprotecting a free record stops the process, hence the test of
    // protect.
    for (auto &r : s->slot)
        if (r.protect)
            qz_thread_err_unprotect(&r);
}

TEST_F(ErrorStack, OverflowMessageQuotingItsOwnTextIsIntact)
{
    qz_err_stack_t *s = qz_err_stack_get();
    for (auto &r : s->slot)
        qz_thread_err_protect(&r);
    qz_err_t *o = qz_err_fmt(QZ_ERR_IO, "inner cause");
    // All slots are held, so this raise refills the record its own arguments are read from. The
    // new text has to be complete before the old message and function name are overwritten.
    qz_err_t *w = qz_err_fmt(QZ_ERR_SYSTEM, "wrapped: %s (%s)", qz_errstr(o), qz_err_func(o));
    EXPECT_EQ(w, o);
    EXPECT_EQ(std::string(w->msg), std::string("wrapped: inner cause (") + __func__ + ")");
    // Raising the overflow record's own saved copy must not corrupt it either.
    qz_err_t *again = qz_err_raise_saved(w);
    EXPECT_EQ(std::string(again->msg), std::string("wrapped: inner cause (") + __func__ + ")");
    for (auto &r : s->slot)
        qz_thread_err_unprotect(&r);
}

TEST_F(ErrorStack, TextOfRecords)
{
    EXPECT_STREQ(qz_errstr(nullptr), "<NONE>");
    EXPECT_STREQ(qz_err_file(nullptr), "<NONE>");
    EXPECT_STREQ(qz_err_func(nullptr), "<NONE>");
    EXPECT_EQ(qz_err_line(nullptr), 0);
    EXPECT_EQ(qz_errno(nullptr), 0);
    EXPECT_STREQ(qz_errstr(qz_err(QZ_ERR_UNMATCHED)), "nothing matched");
    EXPECT_STREQ(qz_errstr(qz_err_fmt(QZ_ERR_UNMATCHED, "own %s", "text")), "own text");
    qz_err_t *e = qz_err(2);  // a C library number
    // A number from the C library takes its text from strerror instead of the error table.
    EXPECT_STREQ(qz_errstr(e), strerror(2));
    EXPECT_STREQ(e->msg, strerror(2));
}

TEST_F(ErrorStack, LongMessagesAndNamesAreCut)
{
    // Both inputs exceed their fields of 512 and 64 characters. One character of each field is
    // kept for the terminator, which leaves 511 and 63.
    std::string big(600, 'm'), name(100, 'f');
    qz_err_t *e = qz_err_fmt_intern(name.c_str(), name.c_str(), 7, QZ_ERR_IO, "%s", big.c_str());
    EXPECT_EQ(std::strlen(e->msg), 511u);
    EXPECT_EQ(std::strlen(e->file), 63u);
    EXPECT_EQ(std::strlen(e->func), 63u);
    EXPECT_EQ(e->protect, 0u);
}

TEST_F(ErrorStack, SaveAndRaiseAgain)
{
    qz_err_t saved;
    qz_err_get_last(&saved);
    EXPECT_EQ(saved.code, 0);  // nothing raised yet on this fresh stack

    qz_err_t *orig = qz_err_fmt(QZ_ERR_STALE, "handle %d", 9);
    // Copied now because orig points into the rotation and its record is refilled by the raises
    // below.
    std::string orig_func = orig->func;
    qz_err_get_last(&saved);
    // Twenty raises go past all 15 slots, so the original record is gone and only the saved copy
    // still has the error.
    for (int i = 0; i < 20; i++)
        qz_err(QZ_ERR_NOMEM);
    qz_err_t *again = qz_err_raise_saved(&saved);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->code, QZ_ERR_STALE);
    EXPECT_STREQ(again->msg, "handle 9");
    // File, function and line stay those of the first raise, not of the place that raises the copy
    // again.
    EXPECT_STREQ(again->file, __FILE__);
    EXPECT_EQ(again->func, orig_func);
    EXPECT_STREQ(saved.func, "TestBody");
    EXPECT_EQ(again->line, saved.line);
    EXPECT_TRUE(qz_err_in_thread_stack(again));
    EXPECT_FALSE(qz_err_in_thread_stack(&saved));
    // An address inside a record does not count as one; the pointer has to be the start of a
    // record.
    EXPECT_FALSE(qz_err_in_thread_stack(reinterpret_cast<char *>(again) + 1));

    saved.code = 0;
    EXPECT_EQ(qz_err_raise_saved(&saved), nullptr);
}

TEST_F(ErrorStack, LogLineOfARecord)
{
    // Static because the callback is a plain function pointer, so its lambda cannot capture a
    // local. It is cleared next in case the test is repeated in one process.
    static std::vector<std::pair<int, std::string>> lines;
    lines.clear();
    auto cb = [](int level, const char *line) { lines.emplace_back(level, line); };
    ASSERT_EQ(qz_log_client_register_cbfn(cb), 0);
    qz_err_t *e = qz_err(QZ_ERR_INVALID_ARG);
    qz_err_log_error(e);
    // A null record still gives a full line, with zeros for the numbers and placeholders for the
    // texts.
    qz_error_log(QZ_LOG_WARNING, nullptr);
    qz_log_client_deregister_cbfn(cb);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].first, 3);
    std::string want = "Error: <5008: invalid argument, " + std::string(__FILE__) + ", " + e->func + ", " +
                       std::to_string(e->line) + ">\n";
    // Only the part from the closing bracket on is compared, as what stands before it is not fixed
    // by this test.
    EXPECT_NE(lines[0].second.find("] " + want), std::string::npos) << lines[0].second;
    EXPECT_EQ(lines[1].first, 4);
    EXPECT_NE(lines[1].second.find("Error: <0: <NONE>, <NONE>, <NONE>, 0>\n"), std::string::npos);
}

TEST_F(ErrorStack, XdrRoundTripTerminatesPeerRecords)
{
    // An encoded record takes 642 units of 4 bytes, 2568 in all, so the buffer has room to spare.
    char buf[4096];
    qz_err_t in{};
    qz_err_init_record(&in, "f.cpp", "fn", 12, QZ_ERR_CORRUPTED);
    std::strcpy(in.msg, "peer says");
    XDR x;
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    ASSERT_TRUE(qz_err_xdr(&x, &in));
    // code + line + 640 characters, one 4-byte unit each.
    EXPECT_EQ(xdr_getpos(&x), 4u * (2 + 64 + 64 + 512));
    xdr_destroy(&x);

    qz_err_t out;
    // Filled with a non-zero byte so that a terminator found after decoding cannot be left over
    // from cleared memory.
    std::memset(&out, 'z', sizeof(out));
    // The encoding carries code, line and the three texts but not protect, so decoding does not
    // supply it.
    out.protect = 0;
    xdrmem_create(&x, buf, sizeof(buf), XDR_DECODE);
    ASSERT_TRUE(qz_err_xdr(&x, &out));
    xdr_destroy(&x);
    EXPECT_EQ(out.code, QZ_ERR_CORRUPTED);
    EXPECT_STREQ(out.file, "f.cpp");
    EXPECT_STREQ(out.msg, "peer says");
    EXPECT_EQ(out.line, 12);

    // A peer that sends no terminators still yields bounded strings.
    std::memset(&in, 'A', sizeof(in));
    // The fill also overwrote the code, so a real one is put back.
    in.code = QZ_ERR_IO;
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    // Encoding the body directly sends the filled arrays as they are; decoding through qz_err_xdr
    // then has to bound them.
    ASSERT_TRUE(qz_err_xdr_body(&x, &in));
    xdr_destroy(&x);
    xdrmem_create(&x, buf, sizeof(buf), XDR_DECODE);
    ASSERT_TRUE(qz_err_xdr(&x, &out));
    xdr_destroy(&x);
    EXPECT_EQ(std::strlen(out.file), 63u);
    EXPECT_EQ(std::strlen(out.func), 63u);
    EXPECT_EQ(std::strlen(out.msg), 511u);
}

TEST_F(ErrorStack, XdrFreeLeavesStackRecordsAlone)
{
    qz_err_t *e = qz_err_fmt(QZ_ERR_IO, "owned by the stack");
    qz_err_t copy = *e;
    XDR x;
    // Only the operation is set and no stream is attached, so the free must get by without reading
    // or writing any data.
    x.x_op = XDR_FREE;
    EXPECT_TRUE(qz_err_xdr(&x, e));
    EXPECT_EQ(std::memcmp(&copy, e, sizeof(copy)), 0);
}

// Runs without the fixture. The failing call happens in a child process, so the stop does not end
// the test run, and the pattern has to match the text of the failed check.
TEST(ErrorDeath, UnprotectOfAFreeRecordStops)
{
    qz_err_t *e = qz_err(QZ_ERR_IO);
    EXPECT_DEATH(qz_thread_err_unprotect(e), "!\\(err_tls->protect > 0\\)");
}

}  // namespace
