// HA failover through the real remote layer against the simulated
// appliance: the appliance restarts (a new verifier, uncommitted data
// lost) and answers the next COMMIT 5549; the call engine runs the core's
// recovery through the operations table from inside that call, on the
// thread that holds the file, and the file ends with what was written.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "core/qzcl_ha.h"
#include "core/qzcl_write.h"
#include "platform/plat_syslog.h"
#include "support/qzcl_core_sim.h"

namespace {
void no_syslog(int, const char *, const char *) {}

class HaSim : public qzcl_core_sim {
protected:
    HaSim() { sim_.make_su = true; }
    std::string root;
    void SetUp() override
    {
        char tmpl[] = "/tmp/qzcl_ha_sim_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        qzcl_HA_set_log_dir((root + "/log").c_str());
        plat_syslog_set_hook(no_syslog);
        qzcl_core_sim::SetUp();
    }
    void TearDown() override
    {
        qzcl_core_sim::TearDown();
        plat_syslog_set_hook(nullptr);
        qzcl_HA_set_log_dir(nullptr);
        std::string cmd = "rm -rf '" + root + "'";
        (void)std::system(cmd.c_str());
    }
    std::string log_text()
    {
        std::ifstream in(root + "/log/" QZCL_HA_LOG_NAME);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(HaSim, FailoverAnsweredAtCommitRunsTheRecoveryInsideTheCall)
{
    connect(60);
    qz_int32_t dfd = -1;
    ASSERT_EQ(qzcl_open(cd_, "su1/t", 1u | QZCL_O_ASYNC | QZCL_O_CREAT, 0644, 0, &dfd), nullptr);
    qzcl_file_t *f = qzcl_fseg_get_file(dfd, nullptr);
    qzcl_conn_t *c = qzcl_get_conn_from_file(f);
    // HA on for the file, as an HA appliance's open leaves it.
    c->server_info->w[QZCL_SERVER_INFO_CAP_WORD] |= QZCL_CAP_HA;
    f->ha_enabled = 1;
    const std::string a = seeded_bytes(65536, 1), b = seeded_bytes(65536, 2);
    ASSERT_EQ(write(dfd, 0, a), nullptr);
    ASSERT_EQ(qzcl_fsync(dfd, 0), nullptr);
    ASSERT_EQ(write(dfd, a.size(), b), nullptr);
    ASSERT_EQ(qzcl_wait_all_rpcs(f), nullptr);
    // The partner takes over: what was not committed is gone, and the
    // next COMMIT reports the failover.
    srv_->reboot();
    int rule = srv_->add_rule(qzsim::fault_rule{}.call(qzsim::NFS_PROG, 97).nth(1).answer_status(5549));
    qz_err_t *err = qzcl_fsync(dfd, 0);
    EXPECT_EQ(err, nullptr) << qz_errstr(err) << "\n" << call_log();
    EXPECT_EQ(srv_->rule_counts(rule).matched, 1u);
    const std::string log = log_text();
    EXPECT_NE(log.find("Recovering files connected to QZR qzr1.test"), std::string::npos) << log;
    EXPECT_NE(log.find("Thread owning the write lock reported failover su1/t. Recover it."), std::string::npos) << log;
    EXPECT_EQ(f->ha_state, 0u);
    EXPECT_EQ(qzcl_close(dfd), nullptr);
    std::string held;
    ASSERT_TRUE(content("t", &held));
    EXPECT_EQ(held.size(), a.size() + b.size());
    EXPECT_TRUE(held == a + b) << "the file differs from what was written";
}
} // namespace
