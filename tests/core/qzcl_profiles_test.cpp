// Access-pattern profiles: the file's own before its storage unit's,
// answers that are refused whole, tags of other types, the switches that
// allow profiles, and values that stay on the connection.
#include "core/qzcl_profiles.h"
#include "core/qzcl_read.h"
#include "core/qzcl_read_fixture.h"

namespace {
// The seven tags of a complete profile, with the region count and the sequential percentage open
// to the caller. The order matters: tests below reach into the list by position, index 2 for the
// region size and index 3 for the regions, and drop the last entry.
std::vector<qzcl_fake_tag> profile(qz_uint32_t regions, qz_uint32_t seq_pct = 80)
{
    return {{"KSV_DEFAULT_ACCESS_PATTERN", 1, 0},      {"KSV_APD_DATA_SEQ_THRESHOLD", 1, 8192},
            {"KSV_INIT_IO_REGION_SIZE", 1, 512},       {"KSV_MAX_IO_REGIONS", 1, regions},
            {"KSV_APD_ACCESS_SEQ_THRESHOLD", 1, seq_pct}, {"KSV_APD_ACCESS_RANDOM_THRESHOLD", 1, 10},
            {"KSV_APD_ACCESS_RANDOM_INC_THRESHOLD", 1, 50}};
}

// Gives each test a connection on which profiles may be used and whose access-pattern values are
// the defaults. Tests call qzcl_profiles_apd_apply on it and then look at conn_->apd for the
// values and at mdtag_calls() for the paths that were asked.
class QzclProfiles : public QzclRead {
protected:
    void SetUp() override
    {
        QzclRead::SetUp();
        qzcl_fake_conn_params p;
        p.cap_word = QZCL_CAP_MDTAG;
        cd_ = connect(p);
        conn_ = &qzcl->conn[cd_];
        // Profiles need this switch as well as the tag capability set above; a later test turns
        // off one at a time.
        conn_->nfs_conn.apd_config.profiles = 1;
        qzcl_init_apd_defaults(conn_);
    }
    std::vector<std::string> mdtag_calls()
    {
        std::vector<std::string> out;
        // The log keeps the order of the calls, so comparing the result also checks that the file
        // is asked before its unit.
        for (const std::string &c : qzcl_fake_read_calls())
            if (c.rfind("MDTAG ", 0) == 0)
                out.push_back(c);
        return out;
    }
    qzcl_conn_t *conn_ = nullptr;
};

TEST_F(QzclProfiles, TheFilesOwnProfileWinsElseItsStorageUnits)
{
    qzcl_fake_set_tags("su1/dir/f", profile(4));
    // Differs from the file's profile in the region count alone, so 4 or 8 tells which one was
    // applied.
    qzcl_fake_set_tags("su1", profile(8));
    ASSERT_EQ(qzcl_profiles_apd_apply(cd_, conn_, "su1/dir/f"), nullptr);
    EXPECT_EQ(conn_->apd.regions, 4u);
    EXPECT_EQ(conn_->apd.data_threshold, 8192u);
    EXPECT_EQ(conn_->apd.region_size_mib, 512u);
    EXPECT_EQ(conn_->apd.pct[0], 80u);
    EXPECT_EQ(conn_->apd.pct[1], 10u);
    EXPECT_EQ(conn_->apd.pct[2], 50u);
    EXPECT_EQ(mdtag_calls(), std::vector<std::string>{"MDTAG su1/dir/f"}) << "the unit's is not fetched";

    // Without the reset the earlier fetch of su1/dir/f would still be in the log compared below.
    qzcl_fake_read_reset();
    qzcl_fake_set_tags("su1", profile(8));
    ASSERT_EQ(qzcl_profiles_apd_apply(cd_, conn_, "su1/dir/g"), nullptr);
    EXPECT_EQ(conn_->apd.regions, 8u);
    EXPECT_EQ(mdtag_calls(), (std::vector<std::string>{"MDTAG su1/dir/g", "MDTAG su1"}));
}

TEST_F(QzclProfiles, RefusedAnswersChangeNothing)
{
    struct case_t {
        const char *name;
        std::vector<qzcl_fake_tag> tags;
    };
    std::vector<qzcl_fake_tag> six = profile(4), renamed = profile(4);
    // One list is short by a tag, the other keeps seven with one unknown name, so neither the
    // count nor the names alone can decide.
    six.pop_back();
    renamed[2].name = "KSV_SOMETHING_ELSE";
    const case_t cases[] = {
        {"six tags", six},
        {"a key missing", renamed},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        qzcl_init_apd_defaults(conn_);
        qzcl_apd_defaults_t before = conn_->apd;
        qzcl_fake_set_tags("su1/f", c.tags);
        // The unit gets the same bad tags, so a fallback to it cannot find a usable profile.
        qzcl_fake_set_tags("su1", c.tags);
        EXPECT_EQ(code_of(qzcl_profiles_apd_apply(cd_, conn_, "su1/f")), 5004);
        // Compares the whole structure, so even one value stored before the refusal would show.
        EXPECT_EQ(std::memcmp(&before, &conn_->apd, sizeof before), 0);
    }
}

TEST_F(QzclProfiles, TagsOfOtherTypesAreIgnored)
{
    std::vector<qzcl_fake_tag> tags = profile(4);
    tags[3].type = 2; // regions as a string
    qzcl_fake_set_tags("su1/f", tags);
    ASSERT_EQ(qzcl_profiles_apd_apply(cd_, conn_, "su1/f"), nullptr);
    // Still the default of 16, not the 4 in the tag: a value of the wrong type is skipped without
    // refusing the answer.
    EXPECT_EQ(conn_->apd.regions, 16u);
    EXPECT_EQ(conn_->apd.pct[0], 80u);
}

TEST_F(QzclProfiles, WithoutTheTagCapabilityOrWithProfilesOffNothingIsAsked)
{
    qzcl_fake_set_tags("su1/f", profile(4));
    conn_->nfs_conn.apd_config.profiles = 0;
    qz_err_t *err = qzcl_profiles_apd_apply(cd_, conn_, "su1/f");
    EXPECT_EQ(code_of(err), 5045);
    EXPECT_EQ(text_of(err), "Profiles not supported");
    conn_->nfs_conn.apd_config.profiles = 1;
    // Profiles are on again by now, so the missing capability alone causes the second refusal.
    conn_->server_info->w[QZCL_SERVER_INFO_CAP_WORD] = 0;
    EXPECT_EQ(code_of(qzcl_profiles_apd_apply(cd_, conn_, "su1/f")), 5045);
    EXPECT_TRUE(mdtag_calls().empty());
    EXPECT_EQ(conn_->apd.regions, 16u);
}

TEST_F(QzclProfiles, ValuesStayInForceForTheNextFileOfTheConnection)
{
    qzcl_fake_set_tags("su1", profile(4, 50));
    ASSERT_EQ(qzcl_profiles_apd_apply(cd_, conn_, "su1/a"), nullptr);
    // The profile was applied once, before this loop; su1/b gets its values from the connection.
    for (const char *path : {"su1/a", "su1/b"}) {
        SCOPED_TRACE(path);
        qzcl_file_t *f = open_file(cd_, path, QZCL_OF_READ);
        ASSERT_EQ(qzcl_init_apd_ctx(conn_, f), nullptr);
        EXPECT_EQ(f->rd->apd->regions, 4u);
        EXPECT_EQ(f->rd->apd->seq_threshold, 8u);
        EXPECT_EQ(f->rd->apd->data_threshold, 8192u);
        // The connection keeps the region size in MiB, the file's context in bytes: 512 becomes
        // 536870912.
        EXPECT_EQ(f->rd->apd->region_size, 512ull << 20);
    }
}
} // namespace
