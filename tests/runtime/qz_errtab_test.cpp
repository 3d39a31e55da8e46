/*
 * Checks the table of error texts, in which row n holds number 5000 + n and a sentinel closes the
 * list at row 1037. Texts are read both through a raised record and through qzp_errstr, and the
 * two must agree. The order check is run on copies with two rows swapped, first directly and then
 * as part of the module's start. That last case replaces the table the module checks, so it has to
 * restore it before it returns.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/qz_error.h"
#include "stravo.h"

namespace {

TEST(ErrorTable, EveryRowHoldsItsNumberAndTheSentinelCloses)
{
    for (int slot = 0; slot < QZ_ERR_TABLE_ROWS; slot++) {
        ASSERT_EQ(Error_Table[slot].num, 5000 + slot);
        ASSERT_NE(Error_Table[slot].str, nullptr);
        ASSERT_GT(std::strlen(Error_Table[slot].str), 0u) << slot;
    }
    EXPECT_EQ(QZ_ERR_TABLE_ROWS, 1038);
    EXPECT_STREQ(Error_Table[1037].str, "Must be last");
    // The result is the first slot out of order, so -1 stands for a table in order.
    EXPECT_EQ(qz_err_table_check(Error_Table, QZ_ERR_TABLE_ROWS), -1);
}

struct Row {
    int code;
    const char *text;
};

// Texts exactly as the appliance has them, trailing blanks and quotes included.
const Row kRows[] = {
    {5000, "Error not set"},
    {5001, "memory no longer available"},
    {5004, "nothing matched"},
    {5015, "nvram not found or can't be opened "},
    {5036, "rpc operation/connection failure"},
    {5038, "rpc operation/connection failure"},
    {5045, "Function not supported"},
    {5088, "Replication directory on replica contains WORM files not present on source; resync not allowed"},
    {5099, "Interface doesn't exist"},
    {5115, "Interface doesn't exist"},
    {5187, "Delete on close set on the directory entry >"},
    {5199, "Reserved FM error code >"},
    {5203, "The call timed out"},
    {5492, "Failed to decode JSON "},
    {5540, "In filesys create, Volume rollback(destroy) failed "},
    {5600, "Reserved QZ SMC error code"},
    {5897, "Invalid network group name \"<name>\""},
    {5899, "Invalid IP address: <address>"},
    {6036, "Function not supported on cloud tier"},
};

TEST(ErrorTable, KnownTextsThroughBothCopies)
{
    for (const Row &r : kRows) {
        qz_err_t *e = qz_err(r.code);
        EXPECT_STREQ(qz_errstr(e), r.text) << r.code;
        EXPECT_STREQ(qzp_errstr(r.code), r.text) << r.code;
        // The number is checked as well as the text because texts repeat: 5036 and 5038 read the
        // same, as do 5099 and 5115.
        EXPECT_EQ(qz_errno(e), r.code);
    }
}

TEST(ErrorTable, InterfaceCopyAgreesEverywhereAndFallsBackOutsideTheRange)
{
    // The loop ends at 6036, since 6037 belongs to the sentinel and gets the fallback text below.
    for (int code = 5000; code <= 6036; code++)
        ASSERT_STREQ(qzp_errstr(code), qz_errno_str(code)) << code;
    for (int code : {0, -1, 4999, 6037, 1 << 30})
        EXPECT_STREQ(qzp_errstr(code), "Error not set") << code;
}

TEST(ErrorTable, SwappedRowsAreReportedAtTheFirstOfThem)
{
    std::vector<qz_err_row_t> t(Error_Table, Error_Table + QZ_ERR_TABLE_ROWS);
    // Slot 45 now holds the row numbered 5049, the first mismatch. The message quotes the text
    // standing there now, not the "Function not supported" of 5045.
    std::swap(t[45], t[49]);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qz_err_table_check(t.data(), QZ_ERR_TABLE_ROWS), 45);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error_Table and qz_errno_t don't agree at slot=45 str=file not found\n");
}

TEST(ErrorTable, StartUpRefusesATableOutOfOrder)
{
    std::vector<qz_err_row_t> t(Error_Table, Error_Table + QZ_ERR_TABLE_ROWS);
    std::swap(t[1000], t[1001]);
    // Stopped first, so that the start below runs its check on the swapped copy.
    qz_error_shutdown();
    qz_error_set_check_table(t.data());
    testing::internal::CaptureStderr();
    EXPECT_EQ(qz_error_init(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    // The refusal shows in the status word only; the call itself returned 0.
    EXPECT_EQ(qz_error_init_status, QZ_ERR_NOT_FOUND);
    EXPECT_NE(err.find("at slot=1000 "), std::string::npos) << err;
    EXPECT_FALSE(qz_err_in_thread_stack(nullptr));

    // With the table restored the module starts again.
    qz_error_shutdown();
    // The copy dies with this test, so the module must not go on pointing at it.
    qz_error_set_check_table(nullptr);
    EXPECT_EQ(qz_error_init(), 0);
    EXPECT_EQ(qz_error_init_status, 0);
    EXPECT_NE(qz_err(QZ_ERR_IO), nullptr);
}

}  // namespace
