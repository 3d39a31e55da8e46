// HA files on the whole library against the simulated appliance made one
// node of an HA pair: the core sees the pair at connect and open, a
// failover scripted on the appliance (the partner takes over without what
// it had not been given durably and answers chosen calls 5549) is met
// inside a remote call, the call engine runs the core's recovery there,
// and the file the appliance holds ends byte for byte as written.
#include "qzcl_ha_pair_fixture.h"

namespace {
using namespace ha_pair_sim;

TEST_F(HaPairSim, ThePairIsSeenAtConnectAndOpenAndItsPartnerAfterAFailover)
{
    qz_mutex_lock(&qzcl->ha_mutex);
    qzcl_ha_qzr_entry_t *q = qzcl_HA_get_qzr_list_entry(kHost);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->ha, 1u);
    EXPECT_STREQ(q->node1, "qzsim-ha-a");
    EXPECT_STREQ(q->node2, "qzsim-ha-b");
    qz_mutex_unlock(&qzcl->ha_mutex);
    EXPECT_NE(qzcl->conn[cd_].server_info->w[QZCL_SERVER_INFO_CAP_WORD] & QZCL_CAP_HA, 0u);
    qz_int32_t dfd = open_ha("su1/t");
    EXPECT_EQ(file(dfd)->ha_pages, 1u * 32u + 40u) << "the pair's 1 MiB of HA buffers";
    EXPECT_EQ(qzcl_HA_max_file_bufs(file(dfd)), 72u);

    (void)qzsim::failover(*srv_, qzsim::failover_plan{{}, true});
    qzcl_ha_info_t info;
    std::memset(&info, 0, sizeof info);
    info.version = 3;
    ASSERT_EQ(qzcl_get_ha_info(cd_, &info), nullptr);
    EXPECT_STREQ(info.local_text, "qzsim-ha-b") << "the partner answers now";
    EXPECT_EQ(qzsim::ha_state(*srv_).active, "qzsim-ha-b");
    EXPECT_EQ(qzcl_close(dfd), nullptr);
}

// A failover met by the file's own next COMMIT or by another file's
// INCLUDE: what the partner lost since the last sync point comes back, in
// both of the pair's ways of answering WRITEs.  FILE_SYNC answers need no
// COMMIT, so their sync points come from the size check alone (the pool
// runs short) and their replay from the retained buffers; UNSTABLE data
// comes back through the replay or the COMMIT's resend.
TEST_F(HaPairSim, FailoverEndsWithWhatWasWritten)
{
    struct row {
        const char *what;
        bool stable;
        bool by_commit; // else by an include into another file
    };
    const row rows[] = {
        {"FILE_SYNC answers, another file's include", true, false},
        {"UNSTABLE answers, the file's own commit", false, true},
        {"UNSTABLE answers, another file's include", false, false},
    };
    qz_int32_t base = -1;
    ASSERT_EQ(qzcl_open(cd_, "su1/base", 0, 0644, 0, &base), nullptr);
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        stable_writes(r.stable);
        const std::string name = "t" + std::to_string(n), other = "u" + std::to_string(n);
        n++;
        qz_int32_t dfd = open_ha(("su1/" + name).c_str());
        qz_int32_t u = open_ha(("su1/" + other).c_str());
        ASSERT_EQ(include(base, u, 0, 0, 4 * KiB), nullptr);
        const std::string a = seeded_bytes(1536 * KiB, 1), b = seeded_bytes(96 * KiB + 1000, 2),
                          c = seeded_bytes(300 * KiB, 3);
        // More than the HA pool holds: sync points must come on the way.
        put(dfd, 0, a);
        ASSERT_EQ(qzcl_fsync(dfd, 0), nullptr);
        ASSERT_TRUE(file(dfd)->ha_enabled) << log_text();
        EXPECT_GT(file(dfd)->ha_synced_offset, 0u) << "a sync point was made";
        put(dfd, a.size(), b);
        // The partner has what was answered FILE_SYNC, not what was
        // included or left uncommitted.
        const qzsim::failover_plan plan{{r.by_commit ? 97u : 55u}, true};
        std::vector<int> rules = qzsim::failover(*srv_, plan);
        qz_err_t *err = r.by_commit ? qzcl_fsync(dfd, 0) : include(base, u, 4 * KiB, 4 * KiB, 4 * KiB);
        EXPECT_EQ(err, nullptr) << qz_errstr(err) << "\n" << log_text() << call_log();
        EXPECT_EQ(srv_->rule_counts(rules[0]).acted, 1u);
        EXPECT_EQ(file(dfd)->ha_recoveries, 1u) << log_text();
        EXPECT_EQ(file(dfd)->ha_state, 0u);
        EXPECT_TRUE(file(dfd)->ha_enabled) << log_text();
        EXPECT_TRUE(logged("Failover recovery time is " + std::to_string(qzsim::ha_state(*srv_).failover_time)));
        // The file goes on after its recovery.
        put(dfd, a.size() + b.size(), c);
        EXPECT_EQ(qzcl_fsync(dfd, 0), nullptr);
        expect_pool_whole(dfd);
        expect_pool_whole(u);
        EXPECT_EQ(qzcl_close(dfd), nullptr);
        EXPECT_EQ(qzcl_close(u), nullptr);
        EXPECT_TRUE(same_bytes(held(name), a + b + c));
        EXPECT_TRUE(same_bytes(held(other), base_bytes.substr(0, r.by_commit ? 4 * KiB : 8 * KiB)));
    }
    EXPECT_EQ(qzcl_close(base), nullptr);
}

// The partner lost what was written and included since the last COMMIT;
// the failover is met by the next INCLUDE, and the recovery inside it
// replays the writes and includes in the order they were made: an include
// over the middle of an earlier write keeps its bytes there.
TEST_F(HaPairSim, FailoverInsideAnIncludeReplaysWritesAndIncludesInTheirOrder)
{
    qz_int32_t base = -1;
    ASSERT_EQ(qzcl_open(cd_, "su1/base", 0, 0644, 0, &base), nullptr);
    qz_int32_t dfd = open_ha("su1/t");
    const std::string w1 = seeded_bytes(128 * KiB, 4), w3 = seeded_bytes(40 * KiB, 5);
    put(dfd, 0, w1);
    ASSERT_EQ(include(base, dfd, 32 * KiB, 0, 64 * KiB), nullptr);
    put(dfd, 128 * KiB, w3);
    std::vector<int> rules = qzsim::failover(*srv_, qzsim::failover_plan{{55}, true});
    EXPECT_GT(qzsim::ha_state(*srv_).bytes_lost, 0u);
    qz_err_t *err = include(base, dfd, 168 * KiB, 512 * KiB, 64 * KiB);
    EXPECT_EQ(err, nullptr) << qz_errstr(err) << "\n" << log_text() << call_log();
    EXPECT_EQ(srv_->rule_counts(rules[0]).acted, 1u);
    EXPECT_EQ(file(dfd)->ha_recoveries, 1u) << log_text();
    EXPECT_EQ(file(dfd)->ha_state, 0u);
    EXPECT_TRUE(logged("Thread owning the write lock reported failover su1/t. Recover it.")) << log_text();
    EXPECT_TRUE(logged("Stravo HA Recovery successful for file su1/t")) << log_text();
    EXPECT_EQ(qzcl_fsync(dfd, 0), nullptr);
    expect_pool_whole(dfd);
    EXPECT_EQ(qzcl_close(dfd), nullptr);
    EXPECT_EQ(qzcl_close(base), nullptr);
    const std::string want = w1.substr(0, 32 * KiB) + base_bytes.substr(0, 64 * KiB) + w1.substr(96 * KiB) + w3 +
                             base_bytes.substr(512 * KiB, 64 * KiB);
    EXPECT_TRUE(same_bytes(held("t"), want));
}
} // namespace
