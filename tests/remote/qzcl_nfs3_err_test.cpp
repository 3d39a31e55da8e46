// The one table of appliance statuses and the error text built from it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "remote/qzcl_nfs3.h"

namespace {

// Text and code are both needed to tell statuses apart: 20, 22 and 10001 share code 5008, and 5040
// is used for known statuses such as 10006 as well as for unknown ones.
struct row {
    qz_uint32_t status;
    const char *text;
    qz_errno_t code;
};

// Every row, and statuses beside them that have none.
const row kRows[] = {
    {1, "Operation not permitted", 5075}, {2, "No such file or directory", 5004},
    {5, "I/O error", 5009}, {6, "I/O error, no such device", 5009}, {13, "Permission denied", 5034},
    {17, "File already exists", 5056}, {19, "No such device", 5004}, {20, "Not a directory", 5008},
    {21, "Is a directory", 5066}, {22, "Invalid argument", 5008}, {27, "File too large", 5037},
    {28, "No space left on device", 5005}, {30, "Read-only file system", 5044}, {63, "Name too long", 5002},
    {66, "Directory not empty", 5043}, {69, "Resource (quota) hard limit exceeded", 5519},
    {70, "Stale file handle", 5057}, {71, "Non-local file", 5545}, {5001, "Out of Streams", 5539},
    {5002, "No such attribute", 5189}, {5003, "Hard quota exceeded", 5194},
    {5004, "Cannot delete or modify a retention locked file", 5520},
    {5005, "File does not meet age requirements for cloud policy", 5742},
    {5006, "Stravo HA recovery may be skipped for this file", 5887},
    {5007, "Permanent scaleout node failure.", 5913}, {5009, "Illegal minimum retention time", 5955},
    {5010, "Illegal maximum retention time", 5956}, {5012, "Resource in use", 5012},
    {5182, "Database Busy", 6001}, {6000, "TX DB not reachable", 6000}, {6002, "TX Low Resource", 6002},
    {6008, "Objects are unrelated", 6008}, {6009, "Operation not supported on cloud tier", 6036},
    {10001, "Bad file handle", 5008}, {10002, "Update sync mismatch", 5040},
    {10003, "Bad readdir cookie", 5008}, {10004, "Operation not supported", 5007},
    {10005, "Request too small", 5008}, {10006, "Server fault", 5040},
    {10007, "Object type not supported", 5007}, {10008, "Jukebox timeout", 5040},
    {10010, "Operation is aborted", 5032},
    // No rows: RFC 1813's 18 and 31, the gaps, the ends.
    {3, "Unknown error", 5040}, {18, "Unknown error", 5040}, {31, "Unknown error", 5040},
    {5008, "Unknown error", 5040}, {5011, "Unknown error", 5040}, {6001, "Unknown error", 5040},
    {10009, "Unknown error", 5040}, {10011, "Unknown error", 5040}, {0xffffffffu, "Unknown error", 5040},
};

// The map and the formatted error are checked against the same row, so the two cannot drift apart
// for a status listed here.
TEST(qzcl_nfs_err, every_status_maps_to_its_text_and_code_in_the_map_and_the_error)
{
    for (const row &r : kRows) {
        SCOPED_TRACE(r.status);
        const char *text = nullptr;
        // Neither null nor -1 is an expected result, so an output the map fails to write shows up.
        qz_errno_t code = -1;
        qzcl_nfs_err_map(r.status, &text, &code);
        EXPECT_STREQ(text, r.text);
        EXPECT_EQ(code, r.code);
        qz_err_t *e = qzcl_nfs_err_fmt(r.status, "op %s", "x");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(qz_errno(e), r.code);
        // The caller's text comes first and the status text follows in brackets, as in "op x (nfs:
        // Stale file handle)" for status 70.
        EXPECT_EQ(std::string(e->msg), std::string("op x (nfs: ") + r.text + ")");
        EXPECT_STREQ(qz_err_func(e), "qzcl_nfs_err_fmt");
    }
    // Either output may be left out.
    const char *text = nullptr;
    qzcl_nfs_err_map(70, &text, nullptr);
    EXPECT_STREQ(text, "Stale file handle");
    qz_errno_t code = 0;
    qzcl_nfs_err_map(70, nullptr, &code);
    EXPECT_EQ(code, 5057);
    // With both outputs left out the call must simply return.
    qzcl_nfs_err_map(70, nullptr, nullptr);
}

TEST(qzcl_nfs_err, status_zero_is_no_error)
{
    const char *text = nullptr;
    // The start value differs from 0, so the check below proves that the map wrote the code for
    // success.
    qz_errno_t code = -1;
    qzcl_nfs_err_map(0, &text, &code);
    EXPECT_STREQ(text, "No error");
    EXPECT_EQ(code, 0);
    // Status 0 yields no error object even when a message is given, so a caller can pass a status
    // on without testing it first.
    EXPECT_EQ(qzcl_nfs_err_fmt(0, "get system info failed"), nullptr);
}

TEST(qzcl_nfs_err, long_messages_are_cut_at_79_characters_never_the_status_text)
{
    // This message has 22 characters and is kept whole. The code of status 70, 5057 in the table,
    // is checked here by its library name.
    qz_err_t *e = qzcl_nfs_err_fmt(70, "get system info failed");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_STALE);
    EXPECT_STREQ(e->msg, "get system info failed (nfs: Stale file handle)");

    std::string longest(79, 'a');
    // The lengths surround the limit: 78 and 79 are kept whole, 80 is the first to lose a
    // character, and 400 is far beyond it.
    for (size_t n : {78u, 79u, 80u, 100u, 400u}) {
        SCOPED_TRACE(n);
        std::string msg(n, 'a');
        e = qzcl_nfs_err_fmt(5004, "%s", msg.c_str());
        ASSERT_NE(e, nullptr);
        std::string kept = n < 79 ? msg : longest;
        // Only the caller's part is cut. From 79 characters up the result stays at 134: 79 for the
        // message, 47 for the status text and 8 for the wrapping around it.
        EXPECT_EQ(std::string(e->msg), kept + " (nfs: Cannot delete or modify a retention locked file)");
    }
}

}  // namespace
