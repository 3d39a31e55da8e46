// The rarer turns of HA recovery on the whole library against the
// simulated HA pair: the appliance's own answers to the recovery requests
// of include streams, a WRITE the failover caught in flight, gaps in the
// retained data, files with nothing to recover, FSS files, and a failover
// reported again while a file is being recovered.  Each ends with what the
// appliance holds read back over the network.
#include "appliance/qzsim_meta.h"
#include "qzcl_ha_pair_fixture.h"

namespace {
using namespace ha_pair_sim;

class HaPairCases : public HaPairSim {
protected:
    qz_int32_t base_ = -1;
    void SetUp() override
    {
        HaPairSim::SetUp();
        ASSERT_EQ(qzcl_open(cd_, "su1/base", 0, 0644, 0, &base_), nullptr);
    }
    void TearDown() override
    {
        if (base_ >= 0) {
            EXPECT_EQ(qzcl_close(base_), nullptr);
        }
        HaPairSim::TearDown();
    }
    // HA_RECOVERY requests the appliance logged, as "option/stream" words.
    std::vector<std::string> recovery_requests() const
    {
        std::vector<std::string> out;
        for (auto &c : srv_->calls()) {
            if (c.prog != qzsim::NFS_PROG || c.proc != 131)
                continue;
            std::string opt, idx;
            for (auto &f : c.fields) {
                if (f.first == "option")
                    opt = f.second;
                if (f.first == "include_stream")
                    idx = f.second;
            }
            out.push_back(opt + "/" + idx);
        }
        return out;
    }
    int setattrs() const { return calls_of(2) + calls_of(98) + calls_of(156); }
};

// The include stream of a file is the appliance's: it hands one out with
// the file's first include.  A failover met by the file's own include:
// the recovery begins with option 5 for that stream, truncates, replays
// the writes and the includes, and ends with option 6.
TEST_F(HaPairCases, IncludeStreamRecoveryBeginsAndEndsOnTheAppliance)
{
    qz_int32_t dfd = open_ha("su1/t");
    const std::string w1 = seeded_bytes(64 * KiB, 21), w3 = seeded_bytes(32 * KiB, 22);
    put(dfd, 0, w1);
    ASSERT_EQ(qzcl_fsync(dfd, 0), nullptr);
    ASSERT_EQ(include(base_, dfd, 64 * KiB, 0, 32 * KiB), nullptr);
    const qz_uint32_t stream = file(dfd)->ha_ctx_idx;
    EXPECT_GE(stream, qzsim::HA_FIRST_INCLUDE_STREAM) << "the pair's include stream";
    put(dfd, 96 * KiB, w3);
    std::vector<int> rules = qzsim::failover(*srv_, qzsim::failover_plan{{55}, true});
    EXPECT_GT(qzsim::ha_state(*srv_).bytes_lost, 0u);
    EXPECT_EQ(include(base_, dfd, 128 * KiB, 256 * KiB, 16 * KiB), nullptr) << log_text();
    EXPECT_EQ(srv_->rule_counts(rules[0]).acted, 1u);
    EXPECT_EQ(file(dfd)->ha_recoveries, 1u) << log_text();
    EXPECT_EQ(file(dfd)->ha_state, 0u);
    const std::string s = std::to_string(stream);
    EXPECT_EQ(recovery_requests(), (std::vector<std::string>{"2/", "5/" + s, "6/" + s})) << call_log();
    qzsim::ha_pair_state h = qzsim::ha_state(*srv_);
    EXPECT_EQ(h.include_begins, 1u);
    EXPECT_EQ(h.include_dones, 1u);
    EXPECT_EQ(h.include_skips + h.include_fails, 0u);
    EXPECT_EQ(qzcl_fsync(dfd, 0), nullptr);
    expect_pool_whole(dfd);
    EXPECT_EQ(qzcl_close(dfd), nullptr);
    EXPECT_TRUE(
        same_bytes(held("t"), w1 + base_bytes.substr(0, 32 * KiB) + w3 + base_bytes.substr(256 * KiB, 16 * KiB)));
}

// A failover that lost none of what the file's include stream carried
// (everything was mirrored): the appliance answers the begin request that
// the recovery may be skipped, the client leaves the file as it is, HA on
// and state 0, and the commit that met the failover goes again (sending
// again the uncommitted data that the restart lost).
TEST_F(HaPairCases, BeginAnsweredSkipLeavesTheFileUntouched)
{
    qz_int32_t dfd = open_ha("su1/t");
    const std::string w1 = seeded_bytes(64 * KiB, 23);
    put(dfd, 0, w1);
    ASSERT_EQ(qzcl_fsync(dfd, 0), nullptr);
    ASSERT_EQ(include(base_, dfd, 64 * KiB, 0, 32 * KiB), nullptr);
    const std::string s = std::to_string(file(dfd)->ha_ctx_idx);
    // Uncommitted data the restart loses, which the commit sends again.
    const std::string w2 = seeded_bytes(32 * KiB, 27);
    put(dfd, 96 * KiB, w2);
    std::vector<int> rules = qzsim::failover(*srv_, qzsim::failover_plan{{97}, false});
    EXPECT_EQ(qzsim::ha_state(*srv_).bytes_lost, 0u);
    const int setattrs_before = setattrs();
    qz_err_t *err = qzcl_fsync(dfd, 0);
    EXPECT_EQ(err, nullptr) << qz_errstr(err) << "\n" << log_text() << call_log();
    EXPECT_EQ(srv_->rule_counts(rules[0]).acted, 1u);
    EXPECT_EQ(recovery_requests(), (std::vector<std::string>{"2/", "5/" + s})) << "the begin only";
    EXPECT_EQ(qzsim::ha_state(*srv_).include_skips, 1u);
    EXPECT_TRUE(logged("Recovery requested for file su1/t which sent syn writes after HA Failover")) << log_text();
    EXPECT_EQ(setattrs(), setattrs_before) << "not truncated";
    EXPECT_FALSE(logged("Begin Stravo HA recovery of")) << "nothing replayed";
    EXPECT_EQ(file(dfd)->ha_state, 0u);
    EXPECT_TRUE(file(dfd)->ha_enabled);
    EXPECT_EQ(file(dfd)->ha_recoveries, 0u);
    expect_pool_whole(dfd);
    EXPECT_EQ(qzcl_close(dfd), nullptr);
    EXPECT_TRUE(same_bytes(held("t"), w1 + base_bytes.substr(0, 32 * KiB) + w2));
}

// A pair that mirrors every WRITE before answering it FILE_SYNC loses none
// of them.  The WRITE the failover caught in flight was received by the
// failed node and neither carried out nor answered (its connection went
// down with it); the client keeps its buffers for a write-back.  The
// partner's first 5549 (to another file's include) starts the recovery,
// which replays the file's retained buffers and those the write-back
// kept, so that the appliance holds the lost WRITE before the file's own
// next call.
TEST_F(HaPairCases, FileSyncPairLosesOnlyTheWriteCaughtInFlight)
{
    stable_writes(true);
    qz_int32_t dfd = open_ha("su1/t"), u = open_ha("su1/u");
    ASSERT_EQ(include(base_, u, 0, 0, 4 * KiB), nullptr);
    const std::string a = seeded_bytes(256 * KiB, 24), b = seeded_bytes(64 * KiB, 25), c = seeded_bytes(32 * KiB, 26);
    put(dfd, 0, a);
    EXPECT_GT(file(dfd)->ha_bufs.count, 0u) << "FILE_SYNC data is retained until a sync point";
    const int lost = srv_->add_rule(qzsim::fault_rule{}.call(qzsim::NFS_PROG, 30).nth(1).answer_status(5549));
    const int down = srv_->add_rule(qzsim::fault_rule{}.call(qzsim::NFS_PROG, 30).nth(1).drop_before());
    qz_err_t *err = write(dfd, a.size(), b);
    EXPECT_EQ(err, nullptr) << qz_errstr(err);
    (void)qzcl_wait_all_rpcs(file(dfd));
    EXPECT_EQ(srv_->rule_counts(lost).acted, 1u);
    EXPECT_EQ(srv_->rule_counts(down).acted, 1u);
    EXPECT_EQ(file(dfd)->pending_count, b.size()) << "kept for a write-back";
    std::vector<int> rules = qzsim::failover(*srv_, qzsim::failover_plan{{55}, true});
    EXPECT_TRUE(same_bytes(held("t"), a)) << "nothing answered FILE_SYNC is lost, the WRITE in flight never ran";
    err = include(base_, u, 4 * KiB, 4 * KiB, 4 * KiB);
    EXPECT_EQ(err, nullptr) << qz_errstr(err) << "\n" << log_text() << call_log();
    EXPECT_EQ(srv_->rule_counts(rules[0]).acted, 1u);
    EXPECT_EQ(file(dfd)->ha_recoveries, 1u) << log_text();
    EXPECT_EQ(file(dfd)->pending_count, 0u);
    EXPECT_TRUE(same_bytes(held("t"), a + b)) << "the recovery replayed the lost WRITE";
    put(dfd, a.size() + b.size(), c);
    EXPECT_EQ(qzcl_fsync(dfd, 0), nullptr) << log_text();
    EXPECT_EQ(file(dfd)->ha_state, 0u);
    expect_pool_whole(dfd);
    expect_pool_whole(u);
    EXPECT_EQ(qzcl_close(dfd), nullptr);
    EXPECT_EQ(qzcl_close(u), nullptr);
    EXPECT_TRUE(same_bytes(held("t"), a + b + c)) << log_text();
    EXPECT_TRUE(same_bytes(held("u"), base_bytes.substr(0, 8 * KiB)));
}

// Retained buffers at 0, 32 KiB and 96 KiB (the FILE_SYNC pair keeps them
// until a sync point): the replay warns of the gap and writes the run
// before it and the buffer after it; the hole stays zeros.
TEST_F(HaPairCases, GapInTheRetainedOffsetsIsReplayedAsTwoRuns)
{
    stable_writes(true);
    qz_int32_t dfd = open_ha("su1/t"), u = open_ha("su1/u");
    ASSERT_EQ(include(base_, u, 0, 0, 4 * KiB), nullptr);
    const std::string x = seeded_bytes(32 * KiB, 31), y = seeded_bytes(32 * KiB, 32), z = seeded_bytes(32 * KiB, 33);
    put(dfd, 0, x);
    put(dfd, 32 * KiB, y);
    put(dfd, 96 * KiB, z);
    ASSERT_EQ(file(dfd)->ha_bufs.count, 3u);
    (void)qzsim::failover(*srv_, qzsim::failover_plan{{55}, true});
    const size_t calls_before = srv_->calls().size();
    ASSERT_EQ(include(base_, u, 4 * KiB, 4 * KiB, 4 * KiB), nullptr) << log_text();
    EXPECT_TRUE(logged("WARNING: Detected a non-sequential write at seq #3 !!!")) << log_text();
    EXPECT_TRUE(logged("Expected Offset is 65536 but the next write is at offset 98304"));
    EXPECT_TRUE(logged("There are 1 HA bufs remaining"));
    // The replay's WRITEs, one per buffer on an NFS file, in order.
    int writes = 0;
    const auto calls = srv_->calls();
    for (size_t i = calls_before; i < calls.size(); i++)
        writes += calls[i].prog == qzsim::NFS_PROG && (calls[i].proc == 30 || calls[i].proc == 126);
    EXPECT_EQ(writes, 3) << call_log();
    const std::string text = log_text();
    size_t at = 0;
    for (const char *off : {"offset = 0\n", "offset = 32768\n", "offset = 98304\n"}) {
        at = text.find(std::string("of 1 buffers succeeded, len = 32768 ") + off, at);
        EXPECT_NE(at, std::string::npos) << off << text;
    }
    EXPECT_EQ(file(dfd)->ha_state, 0u);
    EXPECT_EQ(file(dfd)->ha_recoveries, 1u);
    EXPECT_EQ(qzcl_fsync(dfd, 0), nullptr);
    expect_pool_whole(dfd);
    EXPECT_EQ(qzcl_close(dfd), nullptr);
    EXPECT_EQ(qzcl_close(u), nullptr);
    EXPECT_TRUE(same_bytes(held("t"), x + y + std::string(32 * KiB, '\0') + z));
}

// An include the appliance refuses takes no place in the replay order: a
// later failover replays the writes on both sides of it and the include
// that went before, and the file ends as written (the refused include
// never happened).
TEST_F(HaPairCases, RefusedIncludeLeavesNoGapInTheReplayOrder)
{
    qz_int32_t dfd = open_ha("su1/t"), u = open_ha("su1/u");
    ASSERT_EQ(include(base_, u, 0, 0, 4 * KiB), nullptr);
    const std::string w1 = seeded_bytes(32 * KiB, 34), w4 = seeded_bytes(32 * KiB, 35);
    put(dfd, 0, w1);
    ASSERT_EQ(include(base_, dfd, 32 * KiB, 0, 32 * KiB), nullptr);
    const qz_uint32_t seq = file(dfd)->ha_seq;
    const int refuse = srv_->add_rule(qzsim::fault_rule{}.call(qzsim::NFS_PROG, 55).nth(1).answer_status(28));
    qzp_extent e[1] = {{64 * KiB, 32 * KiB}};
    qz_uint64_t did = 0;
    EXPECT_NE(qzcl_include(base_, dfd, 64 * KiB, 0, 1, e, 0, 0, &did), nullptr) << "no space";
    EXPECT_EQ(srv_->rule_counts(refuse).acted, 1u);
    EXPECT_EQ(file(dfd)->ha_seq, seq) << "the refused include took no sequence number";
    put(dfd, 64 * KiB, w4);
    std::vector<int> rules = qzsim::failover(*srv_, qzsim::failover_plan{{55}, true});
    qz_err_t *err = include(base_, u, 4 * KiB, 4 * KiB, 4 * KiB);
    EXPECT_EQ(err, nullptr) << qz_errstr(err) << "\n" << log_text();
    EXPECT_EQ(srv_->rule_counts(rules[0]).acted, 1u);
    EXPECT_EQ(file(dfd)->ha_state, 0u) << log_text();
    EXPECT_EQ(file(dfd)->ha_recoveries, 1u);
    EXPECT_EQ(qzcl_fsync(dfd, 0), nullptr);
    expect_pool_whole(dfd);
    EXPECT_EQ(qzcl_close(dfd), nullptr);
    EXPECT_EQ(qzcl_close(u), nullptr);
    EXPECT_TRUE(same_bytes(held("t"), w1 + base_bytes.substr(0, 32 * KiB) + w4));
}

// Retained data numbered 1, 2, 4 (only the client's own records can hold
// such a gap: the numbers are the client's): the replay stops at 3 and the
// file fails for good, 5011, with HA off and nothing retained.  Every
// later call on the descriptor is 5548, and the close is too, freeing the
// slot.  The file had nothing but writes (no include stream): nothing was
// truncated, and the FILE_SYNC pair still holds all of it.
TEST_F(HaPairCases, MissingSequenceNumberFailsTheFileForGood)
{
    stable_writes(true);
    qz_int32_t dfd = open_ha("su1/t"), u = open_ha("su1/u");
    ASSERT_EQ(include(base_, u, 0, 0, 4 * KiB), nullptr);
    const std::string w = seeded_bytes(96 * KiB, 36);
    put(dfd, 0, w);
    ASSERT_EQ(file(dfd)->ha_bufs.count, 3u);
    qz_mutex_lock(&qzcl->mutex);
    qzcl_buf_from_elem(file(dfd)->ha_bufs.tail)->ha_seq = 4;
    qz_mutex_unlock(&qzcl->mutex);
    (void)qzsim::failover(*srv_, qzsim::failover_plan{{55}, true});
    ASSERT_EQ(include(base_, u, 4 * KiB, 4 * KiB, 4 * KiB), nullptr) << log_text();
    EXPECT_TRUE(logged("stopping at ha_seq 3")) << log_text();
    EXPECT_TRUE(logged("ERROR: couldn't find a synthetic write or HA buf with ha_seq number 3"));
    EXPECT_TRUE(logged("HA Recovery failed for file su1/t rc = 5011."));
    EXPECT_EQ(file(dfd)->ha_state, 3u);
    EXPECT_FALSE(file(dfd)->ha_enabled);
    EXPECT_EQ(file(dfd)->ha_bufs.count, 0u) << "a failed file keeps no retained data";
    expect_pool_whole(dfd);
    EXPECT_EQ(file(u)->ha_state, 0u) << "the other file is recovered";
    qz_mutex_lock(&qzcl->ha_mutex);
    EXPECT_EQ(qzcl_HA_get_qzr_list_entry(kHost)->busy, 0u);
    qz_mutex_unlock(&qzcl->ha_mutex);
    dl_list_t pages;
    dl_init(&pages);
    auto code = [](qz_err_t *e) { return e != nullptr ? qz_errno(e) : 0; };
    EXPECT_EQ(code(qzcl_alloc_fd_pages(dfd, &pages, 1)), 5548);
    EXPECT_EQ(code(write(dfd, w.size(), "more")), 5548);
    EXPECT_EQ(code(qzcl_fsync(dfd, 0)), 5548);
    EXPECT_EQ(code(include(base_, dfd, 0, 0, 4 * KiB)), 5548);
    qzcl_file_t *f = file(dfd);
    EXPECT_EQ(code(qzcl_close(dfd)), 5548);
    EXPECT_EQ(f->nv->state, QZCL_NV_FILE_FREE) << "the close frees the slot";
    EXPECT_EQ(qzcl_close(u), nullptr);
    EXPECT_TRUE(same_bytes(held("t"), w));
    EXPECT_TRUE(same_bytes(held("u"), base_bytes.substr(0, 8 * KiB)));
}

// A file synced before the failover retains nothing: "There is nothing to
// recover", and HA stays on for the rest of its writes.
TEST_F(HaPairCases, NothingToRecoverKeepsHaOn)
{
    qz_int32_t dfd = open_ha("su1/t");
    const std::string a = seeded_bytes(64 * KiB, 37), b = seeded_bytes(32 * KiB, 38);
    put(dfd, 0, a);
    ASSERT_EQ(qzcl_fsync(dfd, 0), nullptr);
    ASSERT_EQ(file(dfd)->ha_bufs.count + file(dfd)->ha_synth_parms.count, 0u);
    std::vector<int> rules = qzsim::failover(*srv_, qzsim::failover_plan{{126}, true});
    qzcl_HA_recovery(kHost);
    EXPECT_TRUE(logged("There is nothing to recover for su1/t.")) << log_text();
    EXPECT_FALSE(logged("Stravo HA Recovery successful for file su1/t"));
    EXPECT_TRUE(logged("ERROR: No connection found to use in get failover time RPC"));
    EXPECT_TRUE(file(dfd)->ha_enabled);
    EXPECT_EQ(file(dfd)->ha_state, 0u);
    put(dfd, a.size(), b);
    EXPECT_EQ(qzcl_fsync(dfd, 0), nullptr);
    EXPECT_TRUE(file(dfd)->ha_enabled);
    expect_pool_whole(dfd);
    EXPECT_EQ(qzcl_close(dfd), nullptr);
    EXPECT_TRUE(same_bytes(held("t"), a + b));
}

// A file of a fixed segment size (the appliance's FSS attribute, asked for
// at open): its recovery skips the final sync and keeps every replayed
// buffer retained; the FSS sync that follows makes the sync point.
TEST_F(HaPairCases, FssFileSkipsTheFinalSyncAndKeepsItsReplayedBuffers)
{
    make_file("t");
    {
        qzsim::fs &f = srv_->namespace_();
        qzsim::meta_state &m = qzsim::meta(*srv_);
        std::lock_guard<std::mutex> g(m.mu);
        std::lock_guard<std::mutex> gf(f.mu);
        qzsim::node *n = nullptr;
        ASSERT_EQ(f.lookup(su1(f), "t", &n), qzsim::S_OK);
        m.s.xattrs[n->fileid]["fm_fss_attr_4k"] = {1};
    }
    stable_writes(true);
    qz_int32_t dfd = -1, u = open_ha("su1/u");
    ASSERT_EQ(qzcl_open(cd_, "su1/t", kHaOpen | QZCL_O_FSS1, 0644, 0, &dfd), nullptr);
    ASSERT_EQ(include(base_, u, 0, 0, 4 * KiB), nullptr);
    const std::string a = seeded_bytes(96 * KiB, 39), b = seeded_bytes(32 * KiB, 40);
    put(dfd, 0, a);
    ASSERT_EQ(file(dfd)->fss_value, 1u) << "the appliance's FSS attribute";
    const qz_uint32_t retained = file(dfd)->ha_bufs.count;
    ASSERT_GT(retained, 0u);
    (void)qzsim::failover(*srv_, qzsim::failover_plan{{55}, true});
    ASSERT_EQ(include(base_, u, 4 * KiB, 4 * KiB, 4 * KiB), nullptr) << log_text();
    const std::string skipped = "Skipping final fsync for FSS file su1/t; have " + std::to_string(retained);
    EXPECT_TRUE(logged(skipped + " ha_bufs pending")) << log_text();
    EXPECT_EQ(file(dfd)->ha_bufs.count, retained) << "the replayed buffers stay retained";
    EXPECT_EQ(file(dfd)->ha_state, 0u);
    EXPECT_EQ(file(dfd)->ha_recoveries, 1u);
    expect_pool_whole(dfd);
    put(dfd, a.size(), b);
    EXPECT_EQ(qzcl_fsync(dfd, 0), nullptr) << log_text();
    expect_pool_whole(dfd);
    EXPECT_EQ(qzcl_close(dfd), nullptr);
    EXPECT_EQ(qzcl_close(u), nullptr);
    EXPECT_TRUE(same_bytes(held("t"), a + b));
}

// A failover reported again while the file is being recovered (state 2):
// the recovery's own final sync meets a 5549 (the partner's answer to the
// first KSVCOMMIT), and the report from inside it only logs that the
// recovery is in progress: nothing is scheduled again.  That sync then
// fails, and with it the recovery (state 3, every later call 5548); the
// appliance holds what the replay wrote.
TEST_F(HaPairCases, SecondReportDuringTheRecoveryOnlyLogs)
{
    qz_int32_t dfd = open_ha("su1/t"), u = open_ha("su1/u");
    ASSERT_EQ(include(base_, u, 0, 0, 4 * KiB), nullptr);
    const std::string w1 = seeded_bytes(32 * KiB, 41);
    put(dfd, 0, w1);
    ASSERT_EQ(include(base_, dfd, 32 * KiB, 0, 32 * KiB), nullptr);
    std::vector<int> rules = qzsim::failover(*srv_, qzsim::failover_plan{{55, 97}, true});
    ASSERT_EQ(include(base_, u, 4 * KiB, 4 * KiB, 4 * KiB), nullptr) << log_text();
    EXPECT_EQ(srv_->rule_counts(rules[0]).acted, 1u);
    EXPECT_EQ(srv_->rule_counts(rules[1]).acted, 1u) << "the final sync of the first file recovered";
    EXPECT_TRUE(logged("Recovery of file su1/t is already in progress")) << log_text();
    const std::string text = log_text();
    size_t reports = 0;
    for (size_t at = 0; (at = text.find("Failover reported: Found", at)) != std::string::npos; at++)
        reports++;
    EXPECT_EQ(reports, 1u) << "the second report scheduled nothing";
    EXPECT_TRUE(logged("ERROR: qzcl_HA_sync_file() failed, rc = 5549"));
    EXPECT_EQ(file(dfd)->ha_state, 3u);
    EXPECT_EQ(file(u)->ha_state, 0u);
    qz_mutex_lock(&qzcl->ha_mutex);
    EXPECT_EQ(qzcl_HA_get_qzr_list_entry(kHost)->busy, 0u);
    qz_mutex_unlock(&qzcl->ha_mutex);
    expect_pool_whole(dfd);
    qz_err_t *err = qzcl_fsync(dfd, 0);
    EXPECT_EQ(err != nullptr ? qz_errno(err) : 0, 5548);
    err = qzcl_close(dfd);
    EXPECT_EQ(err != nullptr ? qz_errno(err) : 0, 5548);
    EXPECT_EQ(qzcl_close(u), nullptr);
    EXPECT_TRUE(same_bytes(held("t"), w1 + base_bytes.substr(0, 32 * KiB)));
    EXPECT_TRUE(same_bytes(held("u"), base_bytes.substr(0, 8 * KiB)));
}

// The failover answers the file's own COMMIT, which holds the file's
// uncommitted buffers while it waits: the recovery inside it replays the
// include that followed them (its number the lowest retained), and the
// COMMIT then sends its buffers again under the partner's verifier.
TEST_F(HaPairCases, FailoverMetByTheCommitReplaysTheIncludeAndTheCommitResendsItsWrites)
{
    qz_int32_t dfd = open_ha("su1/t");
    const std::string w1 = seeded_bytes(32 * KiB, 42);
    put(dfd, 0, w1);
    ASSERT_EQ(include(base_, dfd, 32 * KiB, 0, 32 * KiB), nullptr);
    std::vector<int> rules = qzsim::failover(*srv_, qzsim::failover_plan{{97}, true});
    EXPECT_TRUE(same_bytes(held("t"), "")) << "the restart lost the write, the partner never had the include";
    qz_err_t *err = qzcl_fsync(dfd, 0);
    EXPECT_EQ(err, nullptr) << qz_errstr(err) << "\n" << log_text();
    EXPECT_EQ(srv_->rule_counts(rules[0]).acted, 1u);
    EXPECT_TRUE(logged("Begin Stravo HA Recovery of synthetic writes for su1/t starting at ha_seq 2")) << log_text();
    EXPECT_EQ(file(dfd)->ha_state, 0u);
    EXPECT_EQ(file(dfd)->ha_recoveries, 1u);
    expect_pool_whole(dfd);
    EXPECT_EQ(qzcl_close(dfd), nullptr);
    EXPECT_TRUE(same_bytes(held("t"), w1 + base_bytes.substr(0, 32 * KiB)));
}
} // namespace
