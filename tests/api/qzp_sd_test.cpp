// Security descriptors on the core double: the validation table, what is
// sent for the selected parts, the read and its release, the deadline.
#include <gtest/gtest.h>

#include "api/qzp_dt.h"
#include "api/qzp_frame.h"
#include "qzp_plugin_test_env.h"
#include "runtime/qz_alloc.h"
#include "support/qz_time_fake.h"

namespace {

using qzp_test::LibTest;

// Checks setting, reading and freeing security descriptors on an open file, with a fake core that
// records what it is handed. Setup connects, builds a file record by hand on that connection and
// enters it in the descriptor table, which yields the fd the tests use. sound() supplies a valid
// descriptor, and a test then changes single parts of it to see what is refused or sent. The
// descriptor's arrays belong to the fixture, so its copies share them.
class SdTest : public LibTest {
protected:
    void SetUp() override
    {
        LibTest::SetUp();
        make_instance();
        qzp_conn_config_t c = v5();
        ASSERT_EQ(connect5(&c, &conn), 0);
        qzp_call call;
        qzp_conn_t *rec = nullptr;
        // Turns the descriptor into the connection record; a null return means success. The file
        // keeps this raw pointer, so the connection has to outlive it.
        ASSERT_EQ(call.conn(conn, &rec), nullptr);
        file = _qzp_allocate_file();
        file->conn = rec;
        file->cl_fd = 4;
        call.release();
        ASSERT_EQ(_qzp_dt_insert(&file->hdr, &fd), 0);
    }
    void TearDown() override
    {
        qzp_dt_hdr_t *out = nullptr;
        // Removal hands the record back to the caller, who must free it. This comes before the
        // base teardown because the file still points at the connection.
        EXPECT_EQ(_qzp_dt_remove(fd, &out), 0);
        qz_free(out);
        LibTest::TearDown();
    }
    // A sound descriptor: owner and group of two sub-authorities, a DACL of
    // two entries, an empty SACL.
    qzp_sd_t sound()
    {
        qzp_sd_t sd{};
        sd.revision = 1;
        // This control bit makes the DACL count: with control 0 a selected DACL is sent with no
        // entries.
        sd.control = 0x4;
        sd.owner = {5, 2, subs};
        sd.group = {6, 2, subs};
        for (auto &a : aces) {
            // Entries are rebuilt on each call because they live in the fixture. Without this, a
            // row that spoils an entry, such as the one setting 17 sub-authorities, would spoil
            // the rows after it too.
            a = qzp_ace_t{};
            a.ace_head[3] = 0x1F01FF;
            a.ace_sid = {7, 1, subs};
        }
        sd.dacl = {2, 0, 2, aces, 1, opaque};
        // Null arrays are valid here because both counts are 0.
        sd.sacl = {2, 0, 0, nullptr, 0, nullptr};
        return sd;
    }
    // Has 17 elements, so the rows with counts of 16 and 17 stay within real storage and differ
    // only by the limit.
    uint32_t subs[17] = {1, 2, 3};
    qzp_ace_t aces[2];
    uint32_t opaque[1] = {42};
    qzp_descriptor_t conn = 0, fd = -1;
    qzp_file_t *file = nullptr;
};

TEST_F(SdTest, Validation)
{
    // Selection decides most checks: an owner with 40 sub-authorities and no array passes when
    // only the group is selected. The ACL length is an exception, since 2001 is refused with only
    // the owner selected. With nothing selected even revision 9 passes. A SID needs an array even
    // when its count is 0.
    struct row {
        const char *what;
        uint32_t si;
        void (*spoil)(qzp_sd_t *);
        int rc;
    } rows[] = {
        {"sound", 0xF, [](qzp_sd_t *) {}, 0},
        {"bit 4", 0x10, [](qzp_sd_t *) {}, 5008},
        {"owner 17", 0x1, [](qzp_sd_t *s) { s->owner.subauth_count = 17; }, 5008},
        {"owner 16", 0x1, [](qzp_sd_t *s) { s->owner.subauth_count = 16; }, 0},
        {"owner null array", 0x1, [](qzp_sd_t *s) { s->owner = {5, 0, nullptr}; }, 5008},
        {"owner not selected", 0x2, [](qzp_sd_t *s) { s->owner = {5, 40, nullptr}; }, 0},
        {"group null array", 0x2, [](qzp_sd_t *s) { s->group.subauths = nullptr; }, 5008},
        {"dacl revision 4", 0x4, [](qzp_sd_t *s) { s->dacl.acl_rev = 4; }, 5008},
        {"dacl entries null", 0x4, [](qzp_sd_t *s) { s->dacl.acl_aces = nullptr; }, 5008},
        {"dacl opaque null", 0x4, [](qzp_sd_t *s) { s->dacl.acl_opaque_data = nullptr; }, 5008},
        {"entry 17 subauths", 0x4, [](qzp_sd_t *s) { s->dacl.acl_aces[1].ace_sid.subauth_count = 17; }, 5008},
        {"entry null subauths", 0x4, [](qzp_sd_t *s) { s->dacl.acl_aces[0].ace_sid.subauths = nullptr; }, 5008},
        {"sacl 2001 unselected", 0x1, [](qzp_sd_t *s) { s->sacl.acl_len = 2001; }, 5008},
        {"revision 2", 0x1, [](qzp_sd_t *s) { s->revision = 2; }, 5008},
        {"nothing selected", 0x0, [](qzp_sd_t *s) { s->revision = 9; }, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        qzp_sd_t sd = sound();
        r.spoil(&sd);
        fake->sd_sets.clear();
        EXPECT_EQ(qzp_set_sd(fd, r.si, &sd), r.rc);
        // Selecting nothing succeeds without a core call, so a return of 0 alone does not mean
        // something was sent.
        EXPECT_EQ(fake->sd_sets.size(), r.rc == 0 && r.si != 0 ? 1u : 0u);
    }
    EXPECT_EQ(qzp_set_sd(fd, 0x1, nullptr), 5008);
    EXPECT_EQ(qzp_set_sd(conn, 0x1, nullptr), 5008);
}

TEST_F(SdTest, SelectedPartsAreSent)
{
    qzp_sd_t sd = sound();
    ASSERT_EQ(qzp_set_sd(fd, 0xF, &sd), 0);
    ASSERT_EQ(fake->sd_sets.size(), 1u);
    EXPECT_EQ(fake->sd_sets[0].owner_subs, 2u);
    EXPECT_EQ(fake->sd_sets[0].dacl_aces, 2u);
    EXPECT_EQ(fake->sd_sets[0].dacl_words, 1u);
    EXPECT_EQ(fake->sd_sets[0].first_ace_mask, 0x1F01FFu);
    // No DACL without its control flag; the owner only when selected.
    sd.control = 0;
    // 0x6 is group, 0x2, plus DACL, 0x4. The DACL is selected but still goes out empty because its
    // control flag is gone.
    ASSERT_EQ(qzp_set_sd(fd, 0x6, &sd), 0);
    EXPECT_EQ(fake->sd_sets[1].dacl_aces, 0u);
    EXPECT_EQ(fake->sd_sets[1].owner_subs, 0u);
}

TEST_F(SdTest, GetFillsAndFreeReleases)
{
    EXPECT_EQ(qzp_get_sd(fd, 0, nullptr), 5008);
    qzp_sd_t sd{};
    EXPECT_EQ(qzp_get_sd(fd, 0x10, &sd), 5008);
    // Reading with nothing selected is an error, whereas setting with nothing selected succeeds.
    EXPECT_EQ(qzp_get_sd(fd, 0, &sd), 5008);
    EXPECT_EQ(fake->sd_gets, 0);
    // A successful read allocates the arrays in the record, and the caller must give them back
    // with qzp_sd_free.
    ASSERT_EQ(qzp_get_sd(fd, 0xF, &sd), 0);
    EXPECT_EQ(sd.revision, 1u);
    EXPECT_EQ(sd.owner.authority, 5u);
    ASSERT_EQ(sd.owner.subauth_count, 2u);
    EXPECT_EQ(sd.owner.subauths[1], 501u);
    ASSERT_EQ(sd.dacl.acl_len, 2u);
    EXPECT_EQ(sd.dacl.acl_word2, 99u);
    EXPECT_EQ(sd.dacl.acl_aces[1].ace_head[3], 0x1F0001u);
    EXPECT_EQ(sd.dacl.acl_aces[1].ace_sid.subauths[0], 800u);
    EXPECT_EQ(sd.dacl.acl_opaque, 3u);
    EXPECT_EQ(qzp_sd_free(&sd), 0);  // ASan: everything released once
    // Freeing also clears the pointer, so the record no longer refers to released memory.
    EXPECT_EQ(sd.dacl.acl_aces, nullptr);
    EXPECT_EQ(qzp_sd_free(nullptr), 5008);
    // A failing read leaves the record untouched.
    fake->sd_error = 5045;
    qzp_sd_t untouched{};
    untouched.revision = 77;
    EXPECT_EQ(qzp_get_sd(fd, 0x1, &untouched), 5045);
    EXPECT_EQ(untouched.revision, 77u);
}

TEST_F(SdTest, TheDeadlineRunsFromThisCall)
{
    qz_fake_clock clock;
    qzp_params_t p{4, 0x8, 0, 0, 0, nullptr, 10, 0};
    ASSERT_EQ(qzp_set_params(inst, &p), 0);
    clock.advance_sec(3600);  // an hour since this thread's previous call
    qzp_sd_t sd = sound();
    ASSERT_EQ(qzp_set_sd(fd, 0x1, &sd), 0);
    qzp_api_time_t *t = _qzp_api_time_get();
    ASSERT_NE(t, nullptr);
    // A start time left from an earlier call would lie 3600 seconds back. The exact comparison
    // works because the fake clock moves only when told to.
    EXPECT_EQ(t->start, qz_time_now());
    // The record still points at the fixture's arrays, which must not be freed. The release below
    // relies on the read having replaced them with its own.
    ASSERT_EQ(qzp_get_sd(fd, 0x1, &sd), 0);
    EXPECT_EQ(t->start, qz_time_now());
    EXPECT_EQ(qzp_sd_free(&sd), 0);
}

}  // namespace
