// Clone and file-copy exports on the core double.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "api/qzp_frame.h"
#include "qzp_plugin_test_env.h"
#include "support/qz_time_fake.h"
#include "support/qzp_core_fake_copy.h"
#include "support/qzp_core_fake_paths.h"

namespace {

// Fixture for clones and file copies on two recording fakes: pf sees path and clone calls, cf sees
// file-copy calls. Both are reset before and after a test, so injected failures and recorded calls
// do not carry over.
class CloneTest : public qzp_test::ConnectedTest {
protected:
    void SetUp() override
    {
        ConnectedTest::SetUp();
        pf = &qzp_paths_fake_reset();
        cf = &qzp_copy_fake_reset();
    }
    void TearDown() override
    {
        // Undoes the deadline that one test sets, before the files are closed and before another
        // test runs.
        _qzp_api_timeout_set(0);
        for (qzp_descriptor_t fd : files)
            (void)qzp_close_file(fd);
        qzp_paths_fake_reset();
        qzp_copy_fake_reset();
        ConnectedTest::TearDown();
    }
    qzp_path_t at(const char *name, const char *unit = "su1")
    {
        keep.emplace_back(unit);
        // Taken before the second string is added; growing a deque at its end leaves this pointer
        // valid.
        const char *u = keep.back().c_str();
        keep.emplace_back(name);
        return qzp_path_t{u, keep.back().c_str()};
    }
    qzp_descriptor_t open_file(const char *name)
    {
        qzp_path_t p = at(name);
        qzp_descriptor_t fd = -1;
        EXPECT_EQ(qzp_open_file(conn, &p, QZP_O_CREAT | QZP_O_RDWR, 0644, &fd), 0);
        files.push_back(fd);
        return fd;
    }
    // The client-core file number behind a descriptor.
    static int cfd(qzp_descriptor_t fd)
    {
        // The descriptor must be an open file, since the record is cast to the file type without a
        // check. The number is copied out before the record is put back, after which the record
        // must not be used.
        qzp_dt_hdr_t *rec = _qzp_dt_get(fd);
        int n = reinterpret_cast<qzp_file_t *>(rec)->cl_fd;
        _qzp_dt_put(fd, rec);
        return n;
    }
    bool copy_called(const std::string &prefix)
    {
        // Searching backwards from position 0 can match at the start alone, so this is a "begins
        // with" test.
        for (const auto &c : cf->calls)
            if (c.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
    // Tests that reset the path fake midway fetch this pointer again afterwards.
    qzp_paths_fake *pf = nullptr;
    qzp_copy_fake *cf = nullptr;
    std::deque<std::string> keep;
    std::vector<qzp_descriptor_t> files;
};

// ---- clones ----

TEST_F(CloneTest, FlagsMapToTheAppliancesAndHandleGoesWithAsync)
{
    qzp_path_t src = at("a"), dst = at("b");
    struct row {
        // Bits 0x1, 0x2 and 0x8 are sent as 1, 8 and 16, so 0xB becomes 1 + 8 + 16 = 25. Bit 0x4
        // is not sent: it selects the started-only form and must come together with a handle
        // pointer, so 0xD becomes 1 + 16 = 17. One without the other is refused, and so is the
        // unknown bit 0x10.
        uint32_t flags;
        bool handle;
        int rc;
        const char *sent;  // the clone flags handed down, null: no call
    } rows[] = {
        {0x0, false, 0, "0"},     {0x1, false, 0, "1"},      {0x2, false, 0, "8"},     {0x8, false, 0, "16"},
        {0xB, false, 0, "25"},    {0x4, true, 0, "0"},       {0xD, true, 0, "17"},     {0x4, false, 5008, nullptr},
        {0x1, true, 5008, nullptr}, {0x10, false, 5008, nullptr}, {0x14, true, 5008, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.flags);
        // A fresh fake per row makes the first recorded call and the number of polls belong to
        // this row.
        qzp_paths_fake_reset();
        pf = &qzp_paths_fake_get();
        // 5 differs from the fake's handle 77, so an untouched variable can be told from a written
        // one.
        uint64_t h = 5;
        EXPECT_EQ(qzp_clone_with_flags(conn, &src, &dst, r.flags, r.handle ? &h : nullptr), r.rc);
        if (r.sent == nullptr) {
            EXPECT_TRUE(pf->calls.empty());
            continue;
        }
        ASSERT_FALSE(pf->calls.empty());
        EXPECT_EQ(pf->calls.front(), std::string("clone_start su1/a su1/b ") + r.sent);
        // Started only: the handle, and no status query; else waited for.
        EXPECT_EQ(h, r.handle ? 77u : 5u);
        EXPECT_EQ(pf->poll_keys.size(), r.handle ? 0u : 1u);
    }
    EXPECT_TRUE(qzp_test::AppLog::contains("Invalid Parameter: connd"));

    // The two wrappers.
    qzp_paths_fake_reset();
    pf = &qzp_paths_fake_get();
    ASSERT_EQ(qzp_clone(conn, &src, &dst, true), 0);
    uint64_t h = 0;
    ASSERT_EQ(qzp_clone_start(conn, &src, &dst, false, &h), 0);
    EXPECT_EQ(h, 77u);
    // The waited clone accounts for two entries, its start and its status query, and the
    // started-only clone for one. That puts the second start at index 2.
    ASSERT_EQ(pf->calls.size(), 3u);
    EXPECT_EQ(pf->calls[0], "clone_start su1/a su1/b 1");
    EXPECT_EQ(pf->calls[2], "clone_start su1/a su1/b 0");
}

TEST_F(CloneTest, EqualPathsAndRefusedNamesReachNothing)
{
    // "a" and "a2" hold equal text in separate strings, so the comparison has to be by content and
    // not by pointer.
    qzp_path_t a = at("a"), a2 = at("a"), unit = at(""), climb = at("x/../a"), other = at("a", "su2");
    uint64_t h = 777;
    EXPECT_EQ(qzp_clone_with_flags(conn, &a, &a2, 0x4, &h), 0);
    // No job exists for equal paths, so the caller's handle keeps its value even though the call
    // succeeds.
    EXPECT_EQ(h, 777u);
    EXPECT_EQ(qzp_clone(conn, &a, &a2, false), 0);
    // An empty destination name would replace the unit; climbing names alias.
    EXPECT_EQ(qzp_clone(conn, &a, &unit, true), 5008);
    EXPECT_EQ(qzp_clone(conn, &climb, &a, true), 5008);
    EXPECT_EQ(qzp_clone(conn, &a, &climb, true), 5008);
    EXPECT_TRUE(pf->calls.empty());
    EXPECT_TRUE(qzp_test::AppLog::contains("_qzp_clone_start_internal failed: connd"));
    // The same name in another unit is another object.
    EXPECT_EQ(qzp_clone(conn, &a, &other, false), 0);
    EXPECT_EQ(pf->calls.front(), "clone_start su1/a su2/a 0");
}

TEST_F(CloneTest, KeysMustBeginWithThePrefixAndFit64Bits)
{
    qzp_path_t src = at("a"), dst = at("b");
    struct row {
        // The handle is written as digits are read. A key without the prefix, or with no digit
        // after it, leaves 777. The largest 64-bit value passes; one more fails at its last digit
        // and leaves the number read before it, 1844674407370955161.
        std::string key;
        int rc;
        uint64_t handle;
    } rows[] = {
        {"dynamic.sfs.clone.123", 0, 123},
        {"dynamic.sfs.clone.123x", 5025, 123},  // the digits read stay
        {"dynamic.sfs.clone.", 5025, 777},
        {"Xdynamic.sfs.clone.9", 5025, 777},   // contains it, does not begin with it
        {"dynamic.sfs.rmdirrf.9", 5025, 777},
        {"dynamic.sfs.clone.18446744073709551615", 0, 18446744073709551615ull},
        {"dynamic.sfs.clone.18446744073709551616", 5025, 1844674407370955161ull},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.key);
        pf->clone_key = r.key;
        // Set again for each row, so a value left by the previous key cannot pass for this one's.
        uint64_t h = 777;
        EXPECT_EQ(qzp_clone_start(conn, &src, &dst, false, &h), r.rc);
        EXPECT_EQ(h, r.handle);
    }
    EXPECT_TRUE(qzp_test::AppLog::contains("Invalid clone key timestamp: dynamic.sfs.clone.123x"));
    EXPECT_TRUE(qzp_test::AppLog::contains("Invalid clone key: Xdynamic.sfs.clone.9"));
    // qzp_clone_start goes through qzp_clone_with_flags, so the failure is logged under that name.
    EXPECT_TRUE(qzp_test::AppLog::contains("qzp_clone_with_flags() failed, SrcPath su1/a, DstPath su1/b, Err: 5025"));
}

TEST_F(CloneTest, StatusSleepsAddUpToTheTimeout)
{
    qzp_path_t src = at("a"), dst = at("b");
    struct row {
        // The first query comes at once and later ones 2 seconds apart, with an odd timeout
        // sleeping 1 second first. Timeout 3 thus asks at 0, 1 and 3, and timeout 4 at 0, 2 and 4,
        // so the last query falls exactly on the timeout. Timeout 0 asks once.
        uint32_t timeout;
        std::vector<qz_uint64_t> at;
    } rows[] = {{3, {0, 1, 3}}, {4, {0, 2, 4}}, {0, {0}}, {1, {0, 1}}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.timeout);
        qz_fake_clock clock(1700000000);
        qzp_paths_fake_reset();
        pf = &qzp_paths_fake_get();
        // More polls than any row makes, so the timeout is what ends the wait.
        pf->polls_to_done = 1000;
        qz_uint64_t t0 = clock.now_ns() / 1000000000u;
        uint8_t done = 9;
        // Running out of time is not an error: the call returns 0 and reports the job as
        // unfinished through the flag.
        ASSERT_EQ(qzp_clone_status(conn, &src, &dst, 42, r.timeout, &done), 0);
        EXPECT_EQ(done, 0);
        std::vector<qz_uint64_t> got;
        for (qz_uint64_t s : pf->poll_seconds)
            got.push_back(s - t0);
        EXPECT_EQ(got, r.at);
        // The key is built again from the handle, as the prefix followed by its decimal digits.
        EXPECT_EQ(pf->poll_keys.front(), "dynamic.sfs.clone.42");
    }
    qz_fake_clock clock(1700000000);
    qzp_paths_fake_reset();
    pf = &qzp_paths_fake_get();
    pf->polls_to_done = 2;
    uint8_t done = 0;
    ASSERT_EQ(qzp_clone_status(conn, &src, &dst, 42, 100, &done), 0);
    EXPECT_EQ(done, 1);
    // Two unfinished answers and then the finished one; the wait ends there, long before the 100
    // seconds.
    EXPECT_EQ(pf->poll_seconds.size(), 3u);
    EXPECT_TRUE(qzp_test::AppLog::contains("Clone completed successfully for key [dynamic.sfs.clone.42]"));

    // An error from the query ends the wait and is returned unchanged.
    pf->fail["clone_status"] = 5009;
    EXPECT_EQ(qzp_clone_status(conn, &src, &dst, 42, 100, &done), 5009);
    EXPECT_TRUE(qzp_test::AppLog::contains("Clone Status failed with Error:"));
    EXPECT_EQ(qzp_clone_status(conn, &src, &dst, 42, 100, nullptr), 5008);

    // Appliances below protocol 13 cannot be asked.
    qzp_paths_fake_reset();
    pf = &qzp_paths_fake_get();
    fake->qzr_version = 12;
    EXPECT_EQ(qzp_clone_status(conn, &src, &dst, 42, 100, &done), 5045);
    EXPECT_TRUE(pf->calls.empty());
    EXPECT_TRUE(qzp_test::AppLog::contains("Incompatible Version. QZOS Stravo RPC Version 12 [Max 13]"));
}

TEST_F(CloneTest, WaitedCloneEndsAtTheApiDeadline)
{
    qz_fake_clock clock(1700000000);
    qzp_path_t src = at("a"), dst = at("b");
    pf->polls_to_done = 3;
    ASSERT_EQ(qzp_clone(conn, &src, &dst, false), 0);
    std::vector<qz_uint64_t> gaps;
    // Three unfinished answers mean four queries, and so three gaps to compare.
    for (size_t i = 1; i < pf->poll_seconds.size(); i++)
        gaps.push_back(pf->poll_seconds[i] - pf->poll_seconds[i - 1]);
    // The all-ones timeout is odd: 1 second first, then 2.
    EXPECT_EQ(gaps, (std::vector<qz_uint64_t>{1, 2, 2}));

    qzp_paths_fake_reset();
    pf = &qzp_paths_fake_get();
    // The job practically never ends, leaving the API deadline as the way out.
    pf->polls_to_done = 1 << 30;
    _qzp_api_timeout_set(55);
    EXPECT_EQ(qzp_clone(conn, &src, &dst, false), 5203);
    // Queries at 0, 1, 3, 5 and so on up to 55 seconds make 1 + 28 = 29. The range leaves room for
    // where the deadline check falls relative to a query.
    EXPECT_GE(pf->poll_seconds.size(), 27u);
    EXPECT_LE(pf->poll_seconds.size(), 30u);
    EXPECT_TRUE(qzp_test::AppLog::contains("_qzp_clone_status_internal failed: connd"));
}

// ---- file copies ----

TEST_F(CloneTest, RegionChecksComeBeforeAnyCall)
{
    qzp_descriptor_t s = open_file("s"), d = open_file("d");
    struct row {
        // Length 0 stands for the whole file and is accepted with both offsets 0. A part may start
        // anywhere in the source, as 5 and 10 show, but a destination offset other than 0 is
        // refused in both forms.
        uint64_t src_off, len, dst_off;
        int rc;
    } rows[] = {{0, 0, 0, 0}, {5, 0, 0, 5008}, {0, 10, 1, 5008}, {0, 0, 7, 5008}, {5, 10, 0, 0}};
    for (const row &r : rows) {
        // Packs the three values into one number that differs from row to row: 5, 10, 0 gives 600
        // and 0, 10, 1 gives 101.
        SCOPED_TRACE(r.src_off * 100 + r.len * 10 + r.dst_off);
        cf->calls.clear();
        EXPECT_EQ(qzp_filecopy_region_start(s, r.src_off, r.len, d, r.dst_off, nullptr), r.rc);
        EXPECT_EQ(copy_called("filecopy_start"), r.rc == 0);
        if (r.rc == 0) {
            // Frees the destination; otherwise the next accepted row would be refused with 5012.
            EXPECT_EQ(qzp_filecopy_stop(conn, d), 0);
        }
    }
    cf->calls.clear();
    ASSERT_EQ(qzp_filecopy_region_start(s, 5, 10, d, 0, "alt"), 0);
    // The core gets its own file numbers, not the public descriptors.
    EXPECT_EQ(cf->calls.front(), "filecopy_start " + std::to_string(cfd(s)) + " 5 10 " + std::to_string(cfd(d)) +
                                     " alt");
}

TEST_F(CloneTest, HostNamesMustFitTheirField)
{
    qzp_descriptor_t s = open_file("s"), d = open_file("d");
    std::string h255(255, 'h'), h256(256, 'h');
    qzp_path_t src = at("a"), dst = at("b");
    uint8_t repl = 9;
    uint64_t n = 0, usable = 0;
    struct row {
        // An empty host name is accepted when starting a copy but refused by the replica and
        // synthesis calls, which need a peer. The 256 character name is refused by all four.
        const char *host;
        int start, replica;
    } rows[] = {{h255.c_str(), 0, 0}, {h256.c_str(), 5008, 5008}, {"", 0, 5008}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::strlen(r.host));
        cf->calls.clear();
        EXPECT_EQ(qzp_filecopy_start(s, d, r.host), r.start);
        // Stopping succeeds here even when the start was refused and nothing is paired; a
        // redirecting slot behaves differently, as a later test shows.
        EXPECT_EQ(qzp_filecopy_stop(conn, d), 0);
        EXPECT_EQ(qzp_filecopy_region_start(s, 0, 0, d, 0, r.host), r.start);
        EXPECT_EQ(qzp_filecopy_stop(conn, d), 0);
        EXPECT_EQ(qzp_filecopy_record_replica(conn, &src, &dst, r.host), r.replica);
        EXPECT_EQ(qzp_filecopy_synth_info(conn, &src, r.host, &repl, &n, &usable), r.replica);
        int reached = 0;
        for (const auto &c : cf->calls)
            reached += c.rfind("filecopy_start", 0) == 0 || c.rfind("record_replica", 0) == 0 ||
                       c.rfind("synth_info", 0) == 0;
        // The two start forms and the two replica forms are counted together: 4 calls for 255
        // characters, 0 for 256 and 2 for the empty name.
        EXPECT_EQ(reached, (r.start == 0 ? 2 : 0) + (r.replica == 0 ? 2 : 0));
    }
    EXPECT_TRUE(qzp_test::AppLog::contains("Hostname length > 255 or 0"));
    EXPECT_TRUE(qzp_test::AppLog::contains("Hostname length > 255"));
}

TEST_F(CloneTest, ADestinationTakesOneCopyUntilStopped)
{
    qzp_descriptor_t d = open_file("d"), x = open_file("x"), s = open_file("s");
    ASSERT_EQ(qzp_filecopy_start(s, d, nullptr), 0);
    // The pairing belongs to the destination, so another source or the region form is refused just
    // the same, and neither reaches the core.
    EXPECT_EQ(qzp_filecopy_start(x, d, nullptr), 5012);
    EXPECT_EQ(qzp_filecopy_region_start(s, 0, 100, d, 0, nullptr), 5012);
    EXPECT_TRUE(qzp_test::AppLog::contains("Destination file descriptor is already associated"));
    int starts = 0;
    for (const auto &c : cf->calls)
        starts += c.rfind("filecopy_start", 0) == 0;
    EXPECT_EQ(starts, 1);
    // The instance keeps a job log: source and destination sides.
    EXPECT_NE(std::find(cf->calls.begin(), cf->calls.end(), "job 0 4 " + std::to_string(cfd(s))), cf->calls.end());
    EXPECT_NE(std::find(cf->calls.begin(), cf->calls.end(), "job 0 5 " + std::to_string(cfd(d))), cf->calls.end());

    // A failed stop still unpairs.
    cf->fail["filecopy_stop"] = 5009;
    EXPECT_EQ(qzp_filecopy_stop(conn, d), 5009);
    EXPECT_EQ(cf->calls.back(), "filecopy_stop 0 " + std::to_string(cfd(d)));
    cf->fail.clear();
    // Another source can now take the destination, which proves that the failed stop removed the
    // pairing.
    EXPECT_EQ(qzp_filecopy_start(x, d, nullptr), 0);
    EXPECT_EQ(qzp_filecopy_stop(conn, d), 0);
    // A failed start leaves the destination free.
    cf->fail["filecopy_start"] = 5045;
    EXPECT_EQ(qzp_filecopy_start(s, d, nullptr), 5045);
    cf->fail.clear();
    // This would return 5012 if the failed start had left its pairing behind.
    EXPECT_EQ(qzp_filecopy_start(s, d, nullptr), 0);

    // A connection where a file is expected, and the other way round.
    EXPECT_EQ(qzp_filecopy_stop(d, d), 5008);
    EXPECT_EQ(qzp_filecopy_stop(conn, conn), 5008);
    EXPECT_EQ(qzp_filecopy_start(conn, d, nullptr), 5008);
    EXPECT_TRUE(qzp_test::AppLog::contains("Invalid internal file descriptor"));
}

TEST_F(CloneTest, StopOnARedirectingSlotUsesThePairedSource)
{
    qzp_descriptor_t d = open_file("d"), s = open_file("s");
    // On such a slot a stop has to make a file current first, and it takes the source recorded by
    // the start. An unpaired destination has none, so the stop is refused.
    fake->redirecting[0] = true;
    // Without a copy there is no source to name the slot.
    EXPECT_EQ(qzp_filecopy_stop(conn, d), 5008);
    EXPECT_TRUE(qzp_test::AppLog::contains("Invalid Parameter: dst_filep->filecopy_src_fd -1"));
    ASSERT_EQ(qzp_filecopy_start(s, d, nullptr), 0);
    // Drops the calls made by the start, so that the stop alone is counted.
    cf->calls.clear();
    EXPECT_EQ(qzp_filecopy_stop(conn, d), 0);
    ASSERT_EQ(cf->calls.size(), 1u);
    EXPECT_EQ(cf->calls[0], "filecopy_stop 0 " + std::to_string(cfd(d)));
    // The slot was pointed at the source's file, although the stop itself names the destination.
    EXPECT_EQ(fake->current_file[0], cfd(s));
    // The source closed meanwhile: refused, and unpaired all the same.
    ASSERT_EQ(qzp_filecopy_start(s, d, nullptr), 0);
    ASSERT_EQ(qzp_close_file(s), 0);
    // The source was opened last, so this removes it from the list and TearDown does not close it
    // a second time.
    files.pop_back();
    EXPECT_EQ(qzp_filecopy_stop(conn, d), 5008);
    fake->redirecting[0] = false;
    qzp_descriptor_t s2 = open_file("s2");
    // Success shows that the refused stop cleared the pairing with the closed source.
    EXPECT_EQ(qzp_filecopy_start(s2, d, nullptr), 0);
}

TEST_F(CloneTest, StatusAndStatisticsForms)
{
    qzp_descriptor_t d = open_file("d"), x = open_file("x"), s = open_file("s");
    (void)x;
    const std::string ids = std::to_string(cfd(s)) + " " + std::to_string(cfd(d));
    struct row {
        // The last value sent is 0 when start and length are both 0, and 1 as soon as either is
        // set. The no-cache form below sends 0 even with 3 and 4.
        int64_t start;
        uint64_t len;
        const char *cache;
    } rows[] = {{0, 0, "0"}, {5, 0, "1"}, {0, 7, "1"}};
    for (const row &r : rows) {
        uint64_t b = 0;
        ASSERT_EQ(qzp_filecopy_status(s, d, r.start, r.len, &b), 0);
        EXPECT_EQ(b, 4096u);
        EXPECT_EQ(cf->calls.back(), "filecopy_status " + ids + " " + std::to_string(r.start) + " " +
                                        std::to_string(r.len) + " " + r.cache);
    }
    uint64_t b = 0;
    // Emptied so that the check after the refusals proves that none of them reached the core.
    cf->calls.clear();
    EXPECT_EQ(qzp_filecopy_status(s, d, -1, 0, &b), 5008);
    EXPECT_EQ(qzp_filecopy_status(s, d, 0, 0, nullptr), 5008);
    EXPECT_EQ(qzpi_filecopy_status_no_cache(s, d, 0, 0, &b), 5008);  // a length is needed
    EXPECT_EQ(qzpi_filecopy_status_no_cache(-1, d, 0, 4, &b), 5008);
    EXPECT_TRUE(cf->calls.empty());
    ASSERT_EQ(qzpi_filecopy_status_no_cache(s, d, 3, 4, &b), 0);
    EXPECT_EQ(cf->calls.back(), "filecopy_status " + ids + " 3 4 0");

    // The no-wait query goes to the source's connection slot, not its file.
    uint64_t done = 0, total = 0;
    ASSERT_EQ(qzpi_filecopy_status_no_wait(s, d, "peer", &done, &total), 0);
    EXPECT_EQ(cf->calls.back(), "filecopy_no_wait 0 " + std::to_string(cfd(d)) + " peer");
    EXPECT_EQ(done, 10u);
    EXPECT_EQ(total, 20u);
    EXPECT_EQ(qzpi_filecopy_status_no_wait(s, d, nullptr, &done, &total), 5008);

    // Statistics: the legacy record asks for version 0, the extended one 1.
    uint64_t legacy[3] = {};
    ASSERT_EQ(qzp_get_filecopy_stats(s, d, legacy), 0);
    EXPECT_EQ(legacy[0], 1000u);
    EXPECT_EQ(legacy[1], 900u);
    // The legacy record holds size, pre_lc_bytes and nw_bytes. It leaves out post_lc_bytes, so its
    // third entry is 400 and not 500.
    EXPECT_EQ(legacy[2], 400u);
    qzp_filecopy_stats_t ext{};
    // The caller sets the version before the call, as it decides which form is filled in.
    ext.version = 1;
    ASSERT_EQ(qzp_get_filecopy_stats_ext(s, d, &ext), 0);
    EXPECT_EQ(ext.version, 1u);
    EXPECT_EQ(ext.size, 1000u);
    EXPECT_EQ(ext.pre_lc_bytes, 900u);
    EXPECT_EQ(ext.post_lc_bytes, 500u);
    EXPECT_EQ(ext.nw_bytes, 400u);
    EXPECT_EQ(ext.duration, 7u);
    ext.version = 2;
    EXPECT_EQ(qzp_get_filecopy_stats_ext(s, d, &ext), 5008);
    EXPECT_EQ(qzp_get_filecopy_stats(s, d, nullptr), 5008);
    // Version 2 and the null record were refused before the core was asked, so two requests are
    // recorded.
    EXPECT_EQ(cf->stats_versions, (std::vector<qz_uint32_t>{0, 1}));
}

TEST_F(CloneTest, ReplicaSynthesisBaseFileAndFastCopy)
{
    qzp_path_t src = at("a"), dst = at("b"), unit = at("");
    ASSERT_EQ(qzp_filecopy_record_replica(conn, &src, &dst, "peer"), 0);
    EXPECT_EQ(cf->calls.back(), "record_replica 0 su1/a su1/b peer");

    uint8_t repl = 9;
    uint64_t n = 0, usable = 0;
    ASSERT_EQ(qzp_filecopy_synth_info(conn, &src, "peer", &repl, &n, &usable), 0);
    EXPECT_EQ(repl, 1);  // any non-zero answer
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(usable, 1u);
    cf->synth_repl = 0;
    cf->fail["synth_info"] = 5009;
    // Filled with 9 again to show that the flag is written even when the call fails: the fake's 0
    // arrives along with the error.
    repl = 9;
    EXPECT_EQ(qzp_filecopy_synth_info(conn, &src, "peer", &repl, &n, &usable), 5009);
    EXPECT_EQ(repl, 0);
    cf->fail.clear();

    // Unlike a clone, this call accepts an empty name in its first path and passes it on as
    // "su1/".
    ASSERT_EQ(qzp_set_base_file(conn, &unit, &src), 0);
    EXPECT_EQ(cf->calls.back(), "set_base_file 0 su1/ su1/a");
    // An appliance at this protocol version is refused before a call is made; the version is
    // raised again before the files below are opened.
    fake->qzr_version = 17;
    cf->calls.clear();
    EXPECT_EQ(qzp_set_base_file(conn, &dst, &src), 5045);
    EXPECT_TRUE(cf->calls.empty());
    fake->qzr_version = 40;

    qzp_descriptor_t s = open_file("s"), d = open_file("d");
    // Both ends must be open files: a bad descriptor as source and a connection as destination are
    // each refused.
    EXPECT_EQ(qzpi_fastcopy(-1, d), 5008);
    EXPECT_EQ(qzpi_fastcopy(s, conn), 5008);
    ASSERT_EQ(qzpi_fastcopy(s, d), 0);
    EXPECT_EQ(cf->calls.back(), "fastcopy " + std::to_string(cfd(s)) + " " + std::to_string(cfd(d)));
    EXPECT_TRUE(qzp_test::AppLog::contains("qzpi_fastcopy() failed, Err: 5008"));
}

}  // namespace
