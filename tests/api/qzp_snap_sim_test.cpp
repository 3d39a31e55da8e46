// Snapshots, access tokens and HA information through the whole library
// against the simulated appliance.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "appliance/qzsim_fs.h"
#include "appliance/qzsim_meta.h"
#include "qzp_api_sim_fixture.h"

namespace {

using namespace qzp_api_sim;

class SnapSim : public ApiSim {
protected:
    SnapSim() : ApiSim("qzp_snap_sim_test", true) {}
    void SetUp() override
    {
        ApiSim::SetUp();
        if (HasFatalFailure())
            return;
        connect_with_config();
        add_unit("su1");
    }
    std::set<std::string> names()
    {
        qzp_snapshot_list_t l{0, nullptr, {}};
        EXPECT_EQ(qzp_snapshot_list(conn, "su1", &l, 0), 0);
        std::set<std::string> out;
        for (uint32_t i = 0; i < l.count; i++)
            out.insert(l.entries[i].snap_name);
        if (l.entries != nullptr) {
            EXPECT_EQ(qzpi_free(l.entries), 0);
        }
        return out;
    }
};

TEST_F(SnapSim, CreateListRenameExpire)
{
    // A name of the 50 characters a create accepts is listed whole.
    const std::string n50(50, 'n');
    for (const char *n : {"daily", "weekly", "monthly", "yearly"})
        ASSERT_EQ(qzp_snapshot_create(conn, "su1", n, 3600, 0), 0) << n;
    ASSERT_EQ(qzp_snapshot_create(conn, "su1", n50.c_str(), 60, 0), 0);
    EXPECT_EQ(qzp_snapshot_create(conn, "su1", std::string(51, 'x').c_str(), 60, 0), 5008);
    EXPECT_EQ(names(), (std::set<std::string>{"daily", "weekly", "monthly", "yearly", n50}));

    qzp_snapshot_entry_t three[3];
    qzp_snapshot_list_t l{3, three, {}};
    EXPECT_EQ(qzp_snapshot_list(conn, "su1", &l, 0), 5002);
    EXPECT_EQ(l.count, 5u);

    ASSERT_EQ(qzp_snapshot_rename(conn, "su1", "daily", "nightly", 0), 0);
    ASSERT_EQ(qzp_snapshot_expire(conn, "su1", "nightly", 99, 0), 0);
    EXPECT_EQ(names(), (std::set<std::string>{"nightly", "weekly", "monthly", "yearly", n50}));
    qzp_snapshot_entry_t five[5];
    l = qzp_snapshot_list_t{5, five, {}};
    ASSERT_EQ(qzp_snapshot_list(conn, "su1", &l, 0), 0);
    bool seen = false;
    for (const auto &e : five)
        if (std::strcmp(e.snap_name, "nightly") == 0) {
            seen = true;
            EXPECT_EQ(e.snap_time2, 99);  // the retention set by expire
        }
    EXPECT_TRUE(seen);
    EXPECT_NE(qzp_snapshot_expire(conn, "su1", "never-made", 99, 0), 0);
}

TEST_F(SnapSim, TokensAreIssuedAndExtendedAtTheirLength)
{
    // A user entry long enough for a token of more than 128 bytes.
    qzp_token_xattr_t user{};
    std::memset(user.value, 'u', 150);
    user.permission = 3;
    char hosts[1][256] = {"client1.test"};
    std::string su = "su1", pn = "backups";
    qzp_token_path_t path{0x7, su.c_str(), pn.c_str()};
    qzp_token_config_t cfg{};
    cfg.num_hosts = 1;
    cfg.hosts = hosts;
    cfg.num_paths = 1;
    cfg.paths = &path;
    cfg.num_xattrs = 1;
    cfg.xattrs = &user;
    void *tok = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(qzp_get_token(conn, 2, &cfg, &tok, &len), 0);
    ASSERT_GE(len, 128u);
    const std::string issued(static_cast<char *>(tok), len);
    EXPECT_EQ(issued.substr(0, issued.find(':')), std::to_string(len));

    // Renewed over the caller's bytes, at the same length.
    ASSERT_EQ(qzp_extend_token(conn, &tok, 3600, 0), 0);
    const std::string renewed(static_cast<char *>(tok), len);
    EXPECT_NE(renewed, issued);
    EXPECT_EQ(renewed.substr(0, len - 1), issued.substr(0, len - 1));
    ASSERT_EQ(qzp_extend_token(conn, &tok, 3600, 1), 0);
    EXPECT_EQ(std::string(static_cast<char *>(tok), len), renewed);

    // The appliance renews at another length: refused, the token intact.
    {
        qzsim::meta_state &m = qzsim::meta(*srv);
        std::lock_guard<std::mutex> g(m.mu);
        m.s.extend_len_delta = 3;
    }
    EXPECT_EQ(qzp_extend_token(conn, &tok, 3600, 0), 5009);
    EXPECT_EQ(std::string(static_cast<char *>(tok), len), renewed);
    EXPECT_EQ(qzpi_free(tok), 0);

    // Separators in the unit's name never reach the appliance.
    srv->clear_calls();
    std::string bad_su = "su;1";
    path.su_name = bad_su.c_str();
    tok = nullptr;
    EXPECT_EQ(qzp_get_token(conn, 2, &cfg, &tok, &len), 5008);
    EXPECT_EQ(tok, nullptr);
    EXPECT_TRUE(srv->calls().empty());
}

TEST_F(SnapSim, HaInformationVersionsTwoAndThree)
{
    {
        qzsim::meta_state &m = qzsim::meta(*srv);
        std::lock_guard<std::mutex> g(m.mu);
        m.s.ha_words[1] = 4;   // local state
        m.s.ha_words[3] = 1;   // enabled
        m.s.ha_words[10] = 7;  // remote state
        m.s.ha_words[18] = 2;  // the version-3 word
    }
    for (uint32_t v : {2u, 3u}) {
        SCOPED_TRACE(v);
        qzp_ha_info_t info{};
        info.version = v;
        info.sys_type = 77;
        ASSERT_EQ(qzp_get_ha_info(conn, &info), 0);
        EXPECT_EQ(info.local_state, 4u);
        EXPECT_EQ(info.enabled, 1u);
        EXPECT_EQ(info.remote_state, 7u);
        EXPECT_STREQ(info.local_name, "node-a");
        EXPECT_STREQ(info.remote_name, "node-b");
        EXPECT_EQ(info.sys_type, v == 3 ? 2u : 77u);
    }
    qzp_ha_info_t bad{};
    bad.version = 4;
    EXPECT_EQ(qzp_get_ha_info(conn, &bad), 5045);

    // Neither half enabled: no failover is tried.
    EXPECT_EQ(qzpi_failover_qzr(conn), 5007);
    {
        qzsim::meta_state &m = qzsim::meta(*srv);
        std::lock_guard<std::mutex> g(m.mu);
        m.s.ha_words[9] = 1;   // local enabled
        m.s.ha_words[16] = 1;  // remote enabled
    }
    // An active pair: the deduplicating writer's failover request goes out
    // and the appliance takes it.
    EXPECT_EQ(qzpi_failover_qzr(conn), 0);
    EXPECT_EQ(app_log_text().find("FAILED calling qzcl_failover_qzr"), std::string::npos);
}

}  // namespace
