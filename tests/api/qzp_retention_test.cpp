// Retention and tier exports on the core double.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qzp_plugin_test_env.h"
#include "support/qzp_core_fake_meta.h"
#include "support/qzp_core_fake_paths.h"

namespace {

// Checks the retention and tier calls on a connection whose core is a fake. A test puts prepared
// answers or failures into the fake through mf, makes the call, then compares the return code, the
// outputs and what the fake recorded. An unchanged record is the proof that bad arguments were
// refused before reaching the core. The fake is reset around each test, so answers and injected
// failures do not carry over.
char *c(std::string &s) { return s.data(); }

class RetentionTest : public qzp_test::ConnectedTest {
protected:
    void SetUp() override
    {
        ConnectedTest::SetUp();
        qzp_paths_fake_reset();
        // Reset after the base setup, so a test's comparison with the whole call list starts from
        // the fake's fresh state and not from what connecting left there.
        mf = &qzp_meta_fake_reset();
    }
    void TearDown() override
    {
        qzp_meta_fake_reset();
        ConnectedTest::TearDown();
    }
    // Stores the caller's pointer without copying the name, so the name must outlive the path; the
    // tests pass literals.
    qzp_path_t at(const char *pn) { return qzp_path_t{su.data(), pn}; }
    // Returns a copy, so emptying the record has to go through mf->calls.
    std::vector<std::string> calls() { return mf->calls; }
    qzp_meta_fake *mf = nullptr;
    std::string su = "su1";
};

// A lock on the unit itself could never be undone: both setters need a
// file, and names that climb are refused.
TEST_F(RetentionTest, SettersNeedAFile)
{
    qzp_path_t f = at("d/f"), unit = at(""), climb = at("d/../f");
    ASSERT_EQ(qzp_set_retention_time(conn, &f, 1800000000), 0);
    ASSERT_EQ(qzp_set_retention_time_ext(conn, 0x80000, &f, 1800000001), 0);
    // The fake writes flags in decimal here: 524288 is 0x80000.
    EXPECT_EQ(calls(), (std::vector<std::string>{"set_retention 0 su1/d/f 1800000000",
                                                 "set_retention_ext 0 524288 su1/d/f 1800000001"}));
    mf->calls.clear();
    EXPECT_EQ(qzp_set_retention_time(conn, &unit, 1), 5008);
    EXPECT_EQ(qzp_set_retention_time_ext(conn, 0, &unit, 1), 5008);
    EXPECT_EQ(qzp_set_retention_time(conn, &climb, 1), 5008);
    // The whole mask is checked: 0x80001 is refused for its extra bit although it also holds the
    // accepted 0x80000, and 0x1 is refused alone.
    EXPECT_EQ(qzp_set_retention_time_ext(conn, 0x80001, &f, 1), 5008);
    EXPECT_EQ(qzp_set_retention_time_ext(conn, 0x1, &f, 1), 5008);
    EXPECT_EQ(qzp_set_retention_time(conn, nullptr, 1), 5008);
    EXPECT_TRUE(calls().empty());
}

TEST_F(RetentionTest, ReadExtendedTime)
{
    qzp_path_t f = at("f"), unit = at("");
    mf->retention_time = 1900000000;
    uint64_t t = 7;
    ASSERT_EQ(qzp_get_retention_time_ext(conn, 0x80000, &f, &t), 0);
    EXPECT_EQ(t, 1900000000u);
    EXPECT_EQ(calls().back(), "get_retention_ext 0 524288 su1/f");
    t = 7;
    EXPECT_EQ(qzp_get_retention_time_ext(conn, 0x1, &f, &t), 5008);
    EXPECT_EQ(t, 7u) << "refused before the output is touched";
    EXPECT_EQ(qzp_get_retention_time_ext(conn, 0, &unit, &t), 5008);
    EXPECT_EQ(qzp_get_retention_time_ext(conn, 0, &f, nullptr), 5008);
    mf->fail["get_retention_ext"] = 5045;
    t = 7;
    // A core failure leaves the output at 0, while the argument refusal above left it at 7. The
    // output is therefore cleared only once the arguments have passed.
    EXPECT_EQ(qzp_get_retention_time_ext(conn, 0, &f, &t), 5045);
    EXPECT_EQ(t, 0u);
}

// The information's checks and fields by appliance version, record version
// and what the path names.
TEST_F(RetentionTest, InformationTable)
{
    // The answer is the same for every row, so differences in the results come from the library's
    // own selection. Some values are too wide on purpose: the time 0x1234567890 must come back as
    // its low 32 bits, 0x34567890, and ext_state1 0x1FF as its low byte, 0xFF.
    qzcl_retention_info_t ans{};
    ans.sys_flags = 0x3;
    ans.su_flags = 0x180003;
    ans.file_flags = 0x180003;
    ans.value[0] = 11;
    ans.value[1] = 12;
    ans.retention_time = 0x1234567890ull;
    ans.ext_state1 = 0x1FF;
    ans.ext_value1 = -1;
    ans.ext_value2 = 2;
    ans.ext_state2 = 5;
    ans.ext_value3 = -3;
    mf->retention = ans;
    // The expected columns show what the path lets through. For the unit, an empty pn, the unit's
    // flags and values are kept, but the file's flags and time become 0 although the fake supplied
    // them. For the appliance, an empty su, the pn "f" is ignored, a null path goes down and only
    // the system flags survive.
    struct row {
        const char *what;
        uint32_t appliance, version, file_flags;
        const char *su, *pn;
        int rc;
        const char *sent;  // the path handed down, "-" for no call
        uint32_t sys, suf, ff;
        uint64_t r1;
        uint32_t sec;
    } rows[] = {
        {"version 36", 36, 1, 0, "su1", "f", 5045, "-", 0, 0, 0, 0, 0},
        {"v1 at 37, a file", 37, 1, 0, "su1", "f", 0, "su1/f", 3, 3, 0x80003, 11, 0x34567890},
        {"ext flag at 37", 37, 1, 0x80000, "su1", "f", 5008, "-", 0, 0, 0, 0, 0},
        {"ext flag at 39", 39, 2, 0x80000, "su1", "f", 0, "su1/f", 3, 0x180003, 0x180003, 11, 0x34567890},
        {"ext flag at 40", 40, 2, 0x80000, "su1", "f", 5008, "-", 0, 0, 0, 0, 0},
        {"other file bit at 39", 39, 2, 0x1, "su1", "f", 5008, "-", 0, 0, 0, 0, 0},
        {"the unit", 40, 2, 0, "su1", "", 0, "su1", 3, 0x180003, 0, 11, 0},
        {"the appliance", 37, 2, 0, "", "f", 0, "(null)", 3, 0, 0, 0, 0},
        {"version 3", 40, 3, 0, "su1", "f", 5008, "-", 0, 0, 0, 0, 0},
        {"a slash in su_name", 40, 1, 0, "a/b", "f", 5008, "-", 0, 0, 0, 0, 0},
        {"climbing", 40, 1, 0, "su1", "..", 5008, "-", 0, 0, 0, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Takes effect on the open connection, so the rows need no reconnect.
        fake->qzr_version = r.appliance;
        // Both markers are renewed for each row. Without that, a refused row could show the path
        // of the row before it, and a stale flag value could pass as the one just sent.
        mf->info_path = "-";
        mf->info_file_flags_in = 0xDEAD;
        // Local copies give the path writable storage that lives until the call and its checks are
        // done.
        std::string s = r.su, p = r.pn;
        qzp_retention_info_t ri;
        // Filled with 0xAB so that unwritten fields can be recognised. The input fields must then
        // be set by hand: system_flags and su_flags have to be 0, or the call is refused, as the
        // end of this test shows.
        std::memset(&ri, 0xAB, sizeof ri);
        ri.version = r.version;
        ri.path = qzp_path_t{c(s), c(p)};
        ri.system_flags = 0;
        ri.su_flags = 0;
        ri.file_flags = r.file_flags;
        ASSERT_EQ(qzp_get_retention_info(conn, &ri), r.rc);
        EXPECT_EQ(mf->info_path, r.sent);
        if (r.rc != 0) {
            EXPECT_EQ(ri.su_retention1, 0xABABABABABABABABull) << "left untouched";
            continue;
        }
        EXPECT_EQ(mf->info_file_flags_in, r.file_flags);
        EXPECT_EQ(ri.system_flags, r.sys);
        EXPECT_EQ(ri.su_flags, r.suf);
        EXPECT_EQ(ri.file_flags, r.ff);
        EXPECT_EQ(ri.su_retention1, r.r1);
        // The second value follows the first: 12 where the row expects 11, and 0 for the whole
        // appliance.
        EXPECT_EQ(ri.su_retention2, r.r1 != 0 ? 12u : 0u);
        EXPECT_EQ(ri.file_retention_time.sec, r.sec);
        EXPECT_EQ(ri.file_retention_time.nsec, 0u);
        if (r.version == 2) {
            // Unit fields need a unit name, file fields need both names. In the unit row this
            // gives -1 for su_ext_value1 but 0 for file_ext_value.
            bool su = r.su[0] != '\0', file = su && r.pn[0] != '\0';
            EXPECT_EQ(ri.su_ext_kind, su ? 0xFF : 0);
            EXPECT_EQ(ri.su_ext_value1, su ? -1 : 0);
            EXPECT_EQ(ri.file_ext_kind, file ? 5 : 0);
            EXPECT_EQ(ri.file_ext_value, file ? -3 : 0);
        } else {
            EXPECT_EQ(ri.su_ext_kind, 0xAB) << "beyond version 1's fields";
        }
    }
    fake->qzr_version = 40;
    // The null path alone would be a valid query for the whole appliance, so the non-zero input
    // flags are the cause of the refusal.
    qzp_retention_info_t bad{};
    bad.version = 1;
    bad.system_flags = 1;
    EXPECT_EQ(qzp_get_retention_info(conn, &bad), 5008);
    // Put back to 0 so that su_flags is the only wrong field in the next call.
    bad.system_flags = 0;
    bad.su_flags = 2;
    EXPECT_EQ(qzp_get_retention_info(conn, &bad), 5008);
    EXPECT_EQ(qzp_get_retention_info(conn, nullptr), 5008);
}

// ---- tiers ----

TEST_F(RetentionTest, MovesRefuseBadTiersWithoutAReport)
{
    qzp_path_t f = at("f");
    uint64_t copied = 0;
    uint8_t done = 9;
    // Values just outside the accepted range of 1 to 3; tier 3 itself is used successfully below.
    for (int32_t t : {0, 4}) {
        EXPECT_EQ(qzp_move_to_tier_start(conn, &f, nullptr, t), 5008);
        EXPECT_EQ(qzp_move_to_tier_stop(conn, &f, nullptr, t), 5008);
        EXPECT_EQ(qzp_move_to_tier_status(conn, &f, nullptr, t, &copied, &done), 5008);
    }
    // Tier 1 is valid, so here the non-null third argument is what gets refused, and in the next
    // call the null output pointer.
    EXPECT_EQ(qzp_move_to_tier_start(conn, &f, &f, 1), 5008);
    EXPECT_EQ(qzp_move_to_tier_status(conn, &f, nullptr, 1, nullptr, &done), 5008);
    EXPECT_TRUE(calls().empty());
    // No failure above entered the error ring.
    std::vector<char> buf(16 * QZP_ERROR_INFO_ENTRY_LEN);
    // Goes in as the room in buf, 16 entries, and is used afterwards as the count to search. A
    // read that returns an error also passes the check below, since it yields no report.
    uint32_t n = 16;
    int rc = qzp_get_error_info(&n, buf.data());
    std::string ring(buf.data(), n * QZP_ERROR_INFO_ENTRY_LEN);
    EXPECT_TRUE(rc != 0 || ring.find("qzp_move_to_tier") == std::string::npos) << ring;

    ASSERT_EQ(qzp_move_to_tier_start(conn, &f, nullptr, 3), 0);
    mf->moved = 8192;
    // Only the low byte reaches the caller: 0x101 comes back as 1.
    mf->move_state = 0x101;
    ASSERT_EQ(qzp_move_to_tier_status(conn, &f, nullptr, 3, &copied, &done), 0);
    EXPECT_EQ(copied, 8192u);
    EXPECT_EQ(done, 1) << "the state's low byte";
    ASSERT_EQ(qzp_move_to_tier_stop(conn, &f, nullptr, 3), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"move_start 0 su1/f 3", "move_status 0 su1/f 3", "move_stop 0 su1/f 3"}));
}

TEST_F(RetentionTest, MarkAndSelect)
{
    qzp_path_t f = at("f");
    ASSERT_EQ(qzp_mark_for_tier_movement(conn, &f, 1), 0);
    ASSERT_EQ(qzp_select_file_for_data_movement(conn, &f, 1), 0);
    ASSERT_EQ(qzp_select_file_for_data_movement(conn, &f, 0), 0);
    EXPECT_EQ(qzp_select_file_for_data_movement(conn, &f, 2), 5008);
    EXPECT_EQ(qzp_mark_for_tier_movement(conn, &f, 2), 5008);
    // Marking and selecting share one core call, and bit 31 tells them apart. Selecting with 0
    // therefore still sends 0x80000000, and with 1 it sends 0x80000001; the refused value 2 adds
    // no entry.
    EXPECT_EQ(calls(), (std::vector<std::string>{"mark 0 su1/f 0x1", "mark 0 su1/f 0x80000001", "mark 0 su1/f 0x80000000"}));
}

TEST_F(RetentionTest, StorageDetailsByFlags)
{
    qzp_path_t f = at("f");
    // The first word feeds direct_read, the second feeds tier.
    mf->tier_words[0] = 1;
    mf->tier_words[1] = 2;
    struct row {
        uint32_t version, flags;
        int rc;
        uint32_t direct, tier;
    } rows[] = {{1, 3, 0, 1, 2}, {1, 0, 0, 77, 77}, {1, 1, 0, 1, 77}, {1, 2, 0, 77, 2}, {1, 4, 5008, 77, 77}, {2, 3, 5008, 77, 77}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.version * 10 + r.flags);
        mf->calls.clear();
        qzp_storage_info_t si{r.version, r.flags, 77, 77};
        EXPECT_EQ(qzp_cloud_storage_details(conn, &f, &si), r.rc);
        EXPECT_EQ(si.direct_read, r.direct);
        EXPECT_EQ(si.tier, r.tier);
        if (r.rc == 0) {
            EXPECT_EQ(calls(), std::vector<std::string>{"file_tier 0 su1/f 1 " + std::to_string(r.flags)});
        }
    }
    uint32_t tier = 9;
    ASSERT_EQ(qzp_get_file_storage_tier_location(conn, &f, &tier), 0);
    EXPECT_EQ(tier, 2u);
    mf->fail["file_tier"] = 5045;
    tier = 9;
    EXPECT_EQ(qzp_get_file_storage_tier_location(conn, &f, &tier), 5045);
    // On a core failure this output keeps the caller's value, unlike the extended time, which is
    // set to 0.
    EXPECT_EQ(tier, 9u);
    EXPECT_EQ(qzp_get_file_storage_tier_location(conn, &f, nullptr), 5008);
}

}  // namespace
