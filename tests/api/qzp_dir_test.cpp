// Directory exports on the core double.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/qzp_dt.h"
#include "api/qzp_frame.h"
#include "qzp_plugin_test_env.h"
#include "support/qz_time_fake.h"
#include "support/qzp_core_fake_paths.h"

namespace {

// Each test scripts the core double through pf, calls the exports on a live connection, then reads
// back what reached the core from pf->calls and the poll lists.
class DirTest : public qzp_test::ConnectedTest {
protected:
    void SetUp() override
    {
        ConnectedTest::SetUp();
        // The base SetUp comes first because it makes the connection that open() needs. The reset
        // returns the double itself, so scripting pf changes what the exports see next.
        pf = &qzp_paths_fake_reset();
    }
    void TearDown() override
    {
        // The API time-out belongs to no connection, so the 55 set by the deadline test would
        // carry over into later tests if it were not put back to 0.
        _qzp_api_timeout_set(0);
        qzp_paths_fake_reset();
        ConnectedTest::TearDown();
    }
    qzp_descriptor_t open(const char *name = "d")
    {
        // The path holds bare pointers, so the name is copied into a string owned by the fixture,
        // which outlives the call.
        names.emplace_back(name);
        qzp_path_t p{su.data(), names.back().data()};
        qzp_descriptor_t dd = -1;
        // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value. A
        // failed open still returns dd to the caller.
        EXPECT_EQ(qzp_open_dir(conn, &p, &dd), 0);
        return dd;
    }
    // Asks for the full 16 entries; the call overwrites n with the number it delivered. A refused
    // request counts as 0.
    int error_ring_entries()
    {
        uint32_t n = 16;
        std::vector<char> buf(16 * QZP_ERROR_INFO_ENTRY_LEN);
        if (qzp_get_error_info(&n, buf.data()) != 0)
            return 0;
        return static_cast<int>(n);
    }
    qzp_paths_fake *pf = nullptr;
    std::string su = "su1";
    std::vector<std::string> names;
};

TEST_F(DirTest, ReadToTheEndWithoutAFailureReport)
{
    pf->entries = {{".", 1, 2}, {"a", 2, 1}, {std::string(1021, 'n'), 3, 5}};
    qzp_descriptor_t dd = open();
    (void)error_ring_entries();  // an empty ring reports itself once
    int ring_before = error_ring_entries();
    std::vector<std::string> got;
    qzp_dirent_t e;
    int rc;
    // The first non-zero code ends the loop. After three entries that must be 5006, the end mark,
    // which is neither logged nor put in the error ring.
    while ((rc = qzp_readdir(dd, &e)) == 0) {
        got.emplace_back(e.d_name);
        EXPECT_EQ(e.d_reserved, 0);
    }
    EXPECT_EQ(rc, 5006);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], "a");
    EXPECT_EQ(got[2], std::string(1020, 'n'));  // cut, terminated
    EXPECT_EQ(error_ring_entries(), ring_before);
    EXPECT_FALSE(qzp_test::AppLog::contains("qzp_readdir() failed"));

    pf->fail["readdir"] = 5009;  // any other failure is reported
    EXPECT_EQ(qzp_readdir(dd, &e), 5009);
    EXPECT_TRUE(qzp_test::AppLog::contains("qzp_readdir() failed"));
    EXPECT_EQ(qzp_close_dir(dd), 0);
}

TEST_F(DirTest, EntryFieldsSeekTellRewind)
{
    pf->entries = {{"a", 0x10000002u, 1}, {"b", 3, 2}, {"c", 4, 5}};
    qzp_descriptor_t dd = open();
    qzp_dirent_t e;
    ASSERT_EQ(qzp_readdir(dd, &e), 0);
    EXPECT_EQ(e.d_ino, 0x10000002u);
    EXPECT_EQ(e.d_type, 1);
    EXPECT_EQ(e.d_off, 1u);
    // After the first entry both d_off and telldir give 1, the position of the next entry. Seeking
    // back to it therefore yields "b" again and not "a".
    uint64_t pos = 99;
    ASSERT_EQ(qzp_telldir(dd, &pos), 0);
    EXPECT_EQ(pos, 1u);
    ASSERT_EQ(qzp_readdir(dd, &e), 0);
    EXPECT_STREQ(e.d_name, "b");
    ASSERT_EQ(qzp_seekdir(dd, static_cast<int64_t>(pos)), 0);  // resumes after "a"
    ASSERT_EQ(qzp_readdir(dd, &e), 0);
    EXPECT_STREQ(e.d_name, "b");
    ASSERT_EQ(qzp_rewinddir(dd), 0);
    ASSERT_EQ(qzp_readdir(dd, &e), 0);
    EXPECT_STREQ(e.d_name, "a");
    // Emptied first, so that the list staying empty proves the negative offset was refused before
    // the core was called.
    pf->calls.clear();
    EXPECT_EQ(qzp_seekdir(dd, -1), 5008);
    EXPECT_TRUE(pf->calls.empty());
    pf->fail["telldir"] = 5009;
    // 77 is a marker: a failing telldir must leave the caller's variable as it was.
    pos = 77;
    EXPECT_EQ(qzp_telldir(dd, &pos), 5009);
    EXPECT_EQ(pos, 77u);
    EXPECT_EQ(qzp_telldir(dd, nullptr), 5008);
    EXPECT_EQ(qzp_close_dir(dd), 0);
}

TEST_F(DirTest, OpenAndCloseLifecycle)
{
    qzp_path_t p{su.data(), nullptr};
    qzp_descriptor_t dd = 5;
    EXPECT_EQ(qzp_open_dir(conn, &p, &dd), 5008);
    pf->fail["opendir"] = 5004;
    std::string d = "missing";
    qzp_path_t pm{su.data(), d.data()};
    EXPECT_EQ(qzp_open_dir(conn, &pm, &dd), 5004);
    // dd began as 5, so failed opens overwrite the output with -1 and leave no number that looks
    // usable.
    EXPECT_EQ(dd, -1);
    pf->fail.clear();

    // A close that fails is still a close: the descriptor is gone.
    dd = open();
    pf->closedir_error = 5009;
    EXPECT_EQ(qzp_close_dir(dd), 5009);
    EXPECT_TRUE(qzp_test::AppLog::contains("QZP Disconnect failed"));
    qzp_dirent_t e;
    EXPECT_EQ(qzp_readdir(dd, &e), 5008);
    EXPECT_EQ(qzp_close_dir(dd), 5008);
    pf->closedir_error = 0;

    // Held by another caller: refused with 5012, yet already dead, so no
    // call reaches the closed stream's number.
    dd = open();
    // Takes a reference straight from the table, playing a caller that is in the middle of a call
    // while the close comes in.
    qzp_dt_hdr_t *held = _qzp_dt_get(dd);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(qzp_close_dir(dd), 5012);
    pf->calls.clear();
    EXPECT_EQ(qzp_readdir(dd, &e), 5008);
    // The held pointer still reads valid memory here because the reference keeps the record alive.
    // Its core number is already -1, which is what makes it dead.
    EXPECT_EQ(reinterpret_cast<qzp_file_t *>(held)->cl_fd, -1);
    _qzp_dt_put(dd, held);  // the last holder frees it
    EXPECT_TRUE(pf->calls.empty());
    // Two closes reached the core: the one that failed with 5009 and the one refused with 5012.
    // The repeated close that got 5008 added none.
    EXPECT_EQ(pf->closed_dirs.size(), 2u);
}

// The core answers a start with a key, and the export turns the digits after the prefix into the
// handle. The rows pin down which keys count and what the handle holds after a refusal.
TEST_F(DirTest, RmdirRfKeys)
{
    std::string n = "tree";
    qzp_path_t p{su.data(), n.data()};
    struct row {
        std::string key;
        int rc;
        // Expected output, where 777 means that the preset value was left alone.
        qz_uint64_t handle;
    } rows[] = {
        {"dynamic.sfs.rmdirrf.12345", 0, 12345},
        {"dynamic.sfs.rmdirrf.12x", 5025, 12},
        {"dynamic.sfs.rmdirrf.", 5025, 777},               // nothing after the prefix
        {"xxdynamic.sfs.rmdirrf.12", 5025, 777},           // contains it, does not begin with it
        {"dynamic.sfs.clone.12345678", 5025, 777},
        {"dynamic.sfs.rmdirrf.18446744073709551615", 0, 18446744073709551615ull},
        {"dynamic.sfs.rmdirrf.18446744073709551616", 5025, 1844674407370955161ull},  // one past 64 bits
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.key);
        pf->rmdir_key = r.key;
        uint64_t h = 777;
        EXPECT_EQ(qzp_rmdir_rf_start(conn, &p, &h), r.rc);
        // A wrong prefix leaves h untouched, but trailing text does not: "12x" stores 12 and still
        // fails. In the last row the final 6 no longer fits in 64 bits, so the value stops one
        // digit short at 1844674407370955161.
        EXPECT_EQ(h, r.handle);
    }
    EXPECT_TRUE(qzp_test::AppLog::contains("Invalid rmdir_rf key timestamp: dynamic.sfs.rmdirrf.12x"));
    EXPECT_TRUE(qzp_test::AppLog::contains("Invalid rmdirrf key: xxdynamic.sfs.rmdirrf.12"));
    EXPECT_EQ(pf->calls.front(), "rmdir_rf_start su1/tree 256");
    pf->fail["rmdir_rf_start"] = 5045;
    uint64_t h = 0;
    EXPECT_EQ(qzp_rmdir_rf_start(conn, &p, &h), 5045);
    EXPECT_TRUE(qzp_test::AppLog::contains("_qzp_rmdir_rf_start_internal() failed, Path su1/tree, Err: 5045"));
}

// Running out of time is no error here: the call returns 0 with done at 0. The last poll falls
// exactly on the time-out, so 3 gives gaps of 1 and 2 seconds, 4 gives 2 and 2, and 0 still polls
// once.
TEST_F(DirTest, RmdirRfStatusPollTimes)
{
    std::string n = "tree";
    qzp_path_t p{su.data(), n.data()};
    struct row {
        uint32_t timeout;
        std::vector<qz_uint64_t> at;
    } rows[] = {{3, {0, 1, 3}}, {4, {0, 2, 4}}, {0, {0}}, {1, {0, 1}}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.timeout);
        // A new fake clock for each row starts every wait from the same instant.
        qz_fake_clock clock(1700000000);
        qzp_paths_fake_reset();
        pf = &qzp_paths_fake_get();
        pf->polls_to_done = 1000;
        // Nanoseconds to whole seconds, the unit in which the double records its polls.
        qz_uint64_t t0 = clock.now_ns() / 1000000000u;
        uint8_t done = 9;
        ASSERT_EQ(qzp_rmdir_rf_status(conn, &p, 42, r.timeout, &done), 0);
        EXPECT_EQ(done, 0);
        std::vector<qz_uint64_t> at;
        for (qz_uint64_t s : pf->poll_seconds)
            at.push_back(s - t0);
        EXPECT_EQ(at, r.at);
        EXPECT_EQ(pf->poll_keys.front(), "dynamic.sfs.rmdirrf.42");
    }
    qz_fake_clock clock(1700000000);
    qzp_paths_fake_reset();
    pf = &qzp_paths_fake_get();
    // Two polls answer "not yet" and the third answers "done", hence three entries, well before
    // the 100 seconds are up.
    pf->polls_to_done = 2;
    uint8_t done = 0;
    ASSERT_EQ(qzp_rmdir_rf_status(conn, &p, 42, 100, &done), 0);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(pf->poll_seconds.size(), 3u);
    EXPECT_TRUE(qzp_test::AppLog::contains("completed successfully for handle[42]"));
    pf->fail["rmdir_rf_status"] = 5009;
    EXPECT_EQ(qzp_rmdir_rf_status(conn, &p, 42, 100, &done), 5009);
    EXPECT_TRUE(qzp_test::AppLog::contains("failed with Error:"));
    EXPECT_EQ(qzp_rmdir_rf_status(conn, &p, 42, 100, nullptr), 5008);
}

// The blocking form starts the removal and then polls by itself. With 5 unfinished answers it
// needs a sixth poll to see the end.
TEST_F(DirTest, RmdirRfWaitsToTheEndOrTheApiDeadline)
{
    qz_fake_clock clock(1700000000);
    std::string n = "tree";
    qzp_path_t p{su.data(), n.data()};
    pf->polls_to_done = 5;
    ASSERT_EQ(qzp_rmdir_rf(conn, &p), 0);
    EXPECT_EQ(pf->poll_seconds.size(), 6u);
    EXPECT_EQ(pf->calls.front(), "rmdir_rf_start su1/tree 256");

    // An appliance that never finishes: the API time-out ends the wait.
    qzp_paths_fake_reset();
    pf = &qzp_paths_fake_get();
    pf->polls_to_done = 1 << 30;
    _qzp_api_timeout_set(55);
    EXPECT_EQ(qzp_rmdir_rf(conn, &p), 5203);
    // Polls 2 seconds apart at 0, 2, ... 54 make 28 within the 55 seconds; the bounds leave a
    // little room on both sides.
    EXPECT_GE(pf->poll_seconds.size(), 27u);
    EXPECT_LE(pf->poll_seconds.size(), 30u);
    uint8_t done = 9;
    pf->poll_seconds.clear();
    // Even the largest time-out gives way to the API deadline, and the result is then 5203 and not
    // the quiet 0 of an expired status wait.
    EXPECT_EQ(qzp_rmdir_rf_status(conn, &p, 42, 0xFFFFFFFFu, &done), 5203);
    EXPECT_EQ(done, 0);
}

// The search goes forward from the stream's current position and matches text anywhere in a name,
// so each new search needs a rewind first. "snap" would hit ".snapshot" if special names were not
// passed over.
TEST_F(DirTest, ResolveFilenameSkipsSpecialNames)
{
    pf->entries = {{".", 1, 2}, {"..", 1, 2}, {".snapshot", 1, 2}, {".stravo", 1, 2}, {"image_0001.dat", 5, 1}};
    qzp_descriptor_t dd = open();
    // The old content shows that a search without a match empties the buffer.
    char buf[64] = "junk";
    EXPECT_EQ(qzpi_ksv_resolve_filename(dd, "snap", buf, sizeof(buf)), 5004);
    EXPECT_STREQ(buf, "");
    ASSERT_EQ(qzp_rewinddir(dd), 0);
    EXPECT_EQ(qzpi_ksv_resolve_filename(dd, "0001", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "image_0001.dat");
    ASSERT_EQ(qzp_rewinddir(dd), 0);
    // Six bytes hold "image" and its terminator. A name that does not fit is cut, and the call
    // still returns 0.
    char small[6];
    EXPECT_EQ(qzpi_ksv_resolve_filename(dd, "image", small, sizeof(small)), 0);
    EXPECT_STREQ(small, "image");
    EXPECT_EQ(qzpi_ksv_resolve_filename(dd, "x", buf, 0), 5008);
    EXPECT_EQ(qzpi_ksv_resolve_filename(dd, nullptr, buf, 4), 5008);
    pf->fail["readdir"] = 5009;
    EXPECT_EQ(qzpi_ksv_resolve_filename(dd, "x", buf, sizeof(buf)), 5009);
    EXPECT_EQ(qzp_close_dir(dd), 0);
}

}  // namespace
