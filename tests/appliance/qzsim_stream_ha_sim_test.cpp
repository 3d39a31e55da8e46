// An HA failover met by a deduplicated file's stream, through the whole
// library (the client core's own writes, its retained buffers and its HA
// recovery) against the simulated appliance made one node of an HA pair;
// and the same failover answer met by a stream of a file without HA.
#include "appliance/qzsim_connect.h"
#include "appliance/qzsim_stream.h"
#include "appliance/qzsim_stream_fixture.h"
#include "core/qzcl_ha_pair_fixture.h"

namespace {

using namespace ha_pair_sim;
using qzsim::fault_rule;
using qzsim::NFS_PROG;

class StreamHa : public HaPairSim {
protected:
    void on_server(qzsim::server &s) override
    {
        HaPairSim::on_server(s);
        qzsim::stream_settings v = small_segments(s);
        v.max_refs_per_send = 16; // many segment messages in flight
        v.t1_seg_size = 64 * 1024; // references move on, and out, every 64 KiB
        qzsim::set_stream_settings(s, v);
        // Deduplicating streams.
        qzsim::offer_caps(s, 0x10u);
    }
    qz_int32_t open_stream(const std::string &name)
    {
        qz_int32_t dfd = -1;
        qz_err_t *err = qzcl_open(cd_, ("su1/" + name).c_str(), kHaOpen | QZCL_O_KRN, 0644, 0, &dfd);
        EXPECT_EQ(err, nullptr) << qz_errstr(err);
        if (err != nullptr)
            return -1;
        EXPECT_TRUE(file(dfd)->ha_enabled) << "the pair makes the file an HA file";
        return dfd;
    }
    // Bytes no two segments of which are alike.
    static std::string noise(size_t n, std::uint32_t seed)
    {
        const std::vector<std::uint8_t> v = qzsim_pattern(n, seed * 2654435761u + 1);
        return std::string(v.begin(), v.end());
    }
    int calls_with_status(std::uint32_t proc, int status)
    {
        int n = 0;
        for (const qzsim::call_record &c : srv_->calls())
            n += c.prog == NFS_PROG && c.proc == proc && c.status == status ? 1 : 0;
        return n;
    }
};

// The partner answers an asynchronous segment message 5549: its completion
// records nothing (the messages after it are refused as out of order), the
// stream's next receive meets the failover too and the client core's HA
// recovery takes over: the appliance's stream is begun again, the file cut
// back to the client's synced offset, its retained buffers replayed into
// the stream and the stream flushed before the sync point is checked; the
// write that met the failover counts as written, the stream goes on, and
// the file is whole at the close.
TEST_F(StreamHa, FailoverOnAnAsynchronousSegmentMessageIsRecoveredAndTheFileIsWhole)
{
    const qz_int32_t dfd = open_stream("ha-stream");
    ASSERT_GE(dfd, 0);
    ASSERT_TRUE(qzcl_nv_flags(file(dfd)) & QZCL_OF_KRN) << "a deduplicated file";
    const std::string a = noise(256 * KiB, 1), b = noise(448 * KiB + 77, 2);
    put(dfd, 0, a);
    ASSERT_EQ(file(dfd)->ha_recoveries, 0u);
    const qzsim::stream_counters before = qzsim::stream_counts(*srv_);

    // The partner takes over: the next segment message is answered 5549,
    // and so is the stream's next receive (the next synchronous call).
    std::vector<int> rules = qzsim::failover(*srv_, qzsim::failover_plan{{62}, true});
    rules.push_back(srv_->add_rule(fault_rule{}.call(NFS_PROG, 61).nth(2).answer_status(qzsim::HA_FAILOVER_STATUS)));
    srv_->clear_calls();
    // Written in two calls: the second one's receive meets the failover;
    // each counts as written.
    put(dfd, a.size(), b);
    EXPECT_EQ(srv_->rule_counts(rules[0]).acted, 1u) << call_log();
    EXPECT_EQ(srv_->rule_counts(rules[1]).acted, 1u) << call_log();
    EXPECT_EQ(calls_with_status(62, qzsim::HA_FAILOVER_STATUS), 1) << call_log();
    EXPECT_EQ(file(dfd)->ha_recoveries, 1u) << log_text();
    EXPECT_EQ(file(dfd)->ha_state, 0u);
    EXPECT_TRUE(file(dfd)->ha_enabled) << log_text();
    const qzsim::stream_counters after = qzsim::stream_counts(*srv_);
    EXPECT_EQ(after.streams_recovered - before.streams_recovered, 1u) << qzsim::stream_counts_text(after);
    // The recovery: begun for the stream, the retained bytes sent again
    // from the start (the cut-back file's end), done.
    EXPECT_EQ(calls_of(131, "option", "0"), 1) << call_log();
    EXPECT_EQ(calls_of(131, "option", "3"), 1) << call_log();
    EXPECT_EQ(calls_of(131, "option", "4"), 0) << call_log();
    EXPECT_EQ(calls_of(59, "offset", "0"), 1) << call_log();
    EXPECT_TRUE(logged("Stravo HA Recovery successful for file su1/ha-stream")) << log_text();

    // The stream goes on after its recovery.
    const std::string c = noise(100 * KiB + 3, 3);
    put(dfd, a.size() + b.size(), c);
    EXPECT_EQ(qzcl_close(dfd), nullptr) << log_text() << call_log();
    EXPECT_TRUE(same_bytes(held("ha-stream"), a + b + c));
    EXPECT_EQ(qzsim::open_streams(*srv_), 0u);
}

// The same answer on a file without HA: no recovery replays the message,
// and the stream sends it again itself, as every message left
// unacknowledged: with messages after it (which the appliance refuses as
// out of order) at its next receive, as the stream's last one after the
// close's drain. The file is whole either way.
class StreamNoHa : public qzsim_stream_sim {
protected:
    void on_server(qzsim::server &srv) override
    {
        qzsim::stream_settings v = small_segments(srv);
        v.max_refs_per_send = 16;
        qzsim::set_stream_settings(srv, v);
    }
    void SetUp() override
    {
        qzsim_stream_sim::SetUp();
        if (!HasFatalFailure())
            connect(33);
    }
};

TEST_F(StreamNoHa, UnansweredMessageIsSentAgainAndTheFileIsWhole)
{
    struct row {
        const char *what;
        size_t size;
    } rows[] = {{"messages after it", 10 * P + 99}, {"the stream's last message", 9000}};
    std::uint32_t seed = 900;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        srv_->clear_calls();
        const int id = srv_->add_rule(fault_rule{}.call(NFS_PROG, 62).nth(1).answer_status(qzsim::HA_FAILOVER_STATUS));
        const std::vector<std::uint8_t> data = qzsim_pattern(r.size, seed++);
        const std::string name = "no-ha-" + std::to_string(seed);
        EXPECT_EQ(dedup_write(name, data), 0) << call_log();
        EXPECT_EQ(srv_->rule_counts(id).acted, 1u);
        EXPECT_EQ(calls_of(131), 0) << "no HA recovery";
        // The message the failover answer took is taken when sent again.
        int taken_first = 0;
        for (const qzsim::call_record &c : srv_->calls()) {
            const std::string *seq = c.arg("seq");
            taken_first += c.proc == 62 && c.status == 0 && seq != nullptr && *seq == "1" ? 1 : 0;
        }
        EXPECT_EQ(taken_first, 1) << call_log();
        EXPECT_TRUE(stored(name) == data) << call_log();
        srv_->remove_rule(id);
    }
}

} // namespace
