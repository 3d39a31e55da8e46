// Deduplicated writes through the whole library into the appliance's
// streams, with the appliance's own decoders and its counted fault rules:
// every codec it offers against both checksums, fan-out refusals of
// reference messages, connections dropped in the middle of a stream, and
// faults of the close. The file the appliance assembles is compared with
// what was written each time; its counters show what travelled twice.
#include "appliance/qzsim_connect.h"
#include "appliance/qzsim_stream_fixture.h"
#include "dedup/codec/qz_comp.h"

#include <map>

namespace {

using qzsim::fault_rule;
using qzsim::NFS_PROG;

// Mixed content: text with repeats, runs of one byte, xorshift noise; the
// compressing codecs find matches of every reach in it.
std::vector<std::uint8_t> mixed(size_t n, std::uint32_t seed)
{
    std::vector<std::uint8_t> v;
    v.reserve(n + 8192);
    const std::vector<std::uint8_t> noise = qzsim_pattern(n / 4 + 4096, seed);
    const std::string text = "backup record " + std::to_string(seed) + ": the quick brown fox, again and again; ";
    size_t k = 0;
    while (v.size() < n) {
        switch ((v.size() / 5000 + seed) % 4) {
        case 0:
            v.insert(v.end(), text.begin(), text.end());
            break;
        case 1:
            v.insert(v.end(), 700, static_cast<std::uint8_t>(v.size() >> 8));
            break;
        case 2:
            v.insert(v.end(), noise.begin() + long(k % (noise.size() - 2048)),
                     noise.begin() + long(k % (noise.size() - 2048) + 2048));
            k += 2048;
            break;
        default:
            v.insert(v.end(), v.begin() + long(v.size() / 2), v.begin() + long(v.size() / 2 + 1500));
        }
    }
    v.resize(n);
    return v;
}

class StreamFaults : public qzsim_stream_sim {
protected:
    void on_server(qzsim::server &srv) override
    {
        qzsim::stream_settings v = small_segments(srv);
        v.max_refs_per_send = 16; // many segment messages per stream
        v.server_max_refs = 48;   // and many reference messages
        qzsim::set_stream_settings(srv, v);
    }
    void SetUp() override
    {
        qzsim_stream_sim::SetUp();
        if (HasFatalFailure())
            return;
        // The appliance offers deduplicating streams (capability 0x10) and
        // the files are the client core's deduplicating files, as in an
        // application's writes: the core's recovery after a reconnect by
        // the call engine then resends what the stream had unacknowledged.
        qzsim::offer_caps(*srv_, 0x10u);
        open_flags_ = QZCL_O_KRN;
        connect(33);
    }
    // Capability bits of the connection's server information (0x40 marker
    // detection, 0x80 checks, 0x4000000 scale-out), from a new connect on.
    void reconnect_with_caps(std::uint32_t caps, qz_uint32_t version = 33)
    {
        disconnect();
        qzsim::offer_caps(*srv_, caps);
        connect(version);
    }
    void expect_intact(const std::string &name, const std::vector<std::uint8_t> &want)
    {
        SCOPED_TRACE(name);
        EXPECT_TRUE(stored(name) == want) << call_log();
        std::uint64_t size = ~0ull;
        EXPECT_TRUE(read_back(name, &size) == want);
        EXPECT_EQ(size, want.size());
    }
    qzsim::stream_counters counts() { return qzsim::stream_counts(*srv_); }
    // The segment messages the appliance took, in the order it took them:
    // each stream's sequence numbers run 1, 2, 3 ... without a gap or a
    // repeat; *repeats counts the ones answered 17 (already taken).
    void expect_taken_in_order(int *repeats)
    {
        std::map<std::string, std::uint64_t> next;
        *repeats = 0;
        for (const qzsim::call_record &c : srv_->calls()) {
            if (c.name != "NFSPROC3_QZP_SEND_SEGS")
                continue;
            const std::string *idx = c.arg("idx"), *seq = c.arg("seq");
            ASSERT_TRUE(idx != nullptr && seq != nullptr);
            std::uint64_t &n = next.try_emplace(*idx, 1).first->second;
            if (c.status == 17) {
                EXPECT_LT(std::stoull(*seq), n) << "a repeat of a message not taken";
                ++*repeats;
            } else if (c.status == 0) {
                EXPECT_EQ(std::stoull(*seq), n) << "stream " << *idx;
                n++;
            }
        }
    }
};

// Every codec the appliance may offer, against both stream checksums: the
// library's encoders and the appliance's own decoders agree on every byte
// (the appliance checks each segment's SHA-1 and checksum after decoding,
// and the stream checksum at the close), and the compressing codecs carry
// the data in fewer bytes than it holds.
TEST_F(StreamFaults, EveryCodecAgainstBothChecksumsArrivesIntact)
{
    const qz_uint32_t codecs[] = {QZ_LC_LZ, QZ_LC_NONE, QZ_LC_GZ, QZ_LC_SMK, QZ_LC_GZFAST, QZ_LC_GZTUNED};
    std::uint32_t seed = 100;
    for (qz_uint32_t algo : {1u, 2u}) {
        for (qz_uint32_t comp : codecs) {
            SCOPED_TRACE("checksum " + std::to_string(algo) + " codec " + std::to_string(comp));
            qzsim::stream_settings v = qzsim::get_stream_settings(*srv_);
            v.chksum_algo = algo;
            v.comp_type = comp;
            qzsim::set_stream_settings(*srv_, v);
            srv_->clear_calls();
            const std::string name = "codec-" + std::to_string(algo) + "-" + std::to_string(comp);
            const std::vector<std::uint8_t> data = mixed(6 * P + 321, seed++);
            const qzsim::stream_counters before = counts();
            ASSERT_EQ(dedup_write(name, data), 0) << call_log();
            const qzsim::stream_counters after = counts();
            expect_intact(name, data);
            EXPECT_EQ(after.segments_refused, 0u);
            EXPECT_EQ(calls_of(62, "comp", std::to_string(comp)), calls_of(62)) << call_log();
            const std::uint64_t plain = after.segment_bytes - before.segment_bytes;
            const std::uint64_t wire = after.segment_wire_bytes - before.segment_wire_bytes;
            EXPECT_GT(plain, data.size() / 2);
            if (comp == QZ_LC_NONE) {
                EXPECT_EQ(wire, plain);
            } else {
                EXPECT_LT(wire * 10, plain * 9) << qzsim::stream_counts_text(after);
            }
        }
    }
    EXPECT_EQ(qzsim::open_streams(*srv_), 0u);
}

// A SEND_REFS refused with a fan-out status takes nothing; the client
// drains what is pending, sends the same references again, and nothing is
// counted twice: the appliance's stream checksum and its byte count match
// the file, and the segments it stored are the file's once.
TEST_F(StreamFaults, ServerFanoutDrainsAndResendsWithoutCountingTwice)
{
    std::uint32_t seed = 200;
    for (int status : {5048, 5105}) {
        SCOPED_TRACE(status);
        const int id = srv_->add_rule(fault_rule{}.call(NFS_PROG, 59).nth(3).refuse(status));
        const std::vector<std::uint8_t> data = qzsim_pattern(8 * P + 17, seed++);
        const qzsim::stream_counters before = counts();
        const std::string name = "fanout-" + std::to_string(status);
        ASSERT_EQ(dedup_write(name, data), 0) << call_log();
        const qzsim::stream_counters after = counts();
        EXPECT_EQ(srv_->rule_counts(id).acted, 1u);
        EXPECT_EQ(after.refused_ref_messages - before.refused_ref_messages, 1u);
        EXPECT_EQ(after.logical_bytes - before.logical_bytes, data.size());
        EXPECT_EQ(after.segment_bytes - before.segment_bytes, data.size());
        EXPECT_EQ(after.segments_refused, 0u);
        expect_intact(name, data);
    }
}

// With marker detection on, a second refusal of the same references cuts
// the stream again from its last restart point without markers and goes
// on; refusals that outlast that re-segmentation at the same offset end
// the stream with the fan-out error.
TEST_F(StreamFaults, RepeatedFanoutResegmentsOnceThenIsTheError)
{
    reconnect_with_caps(0x40);
    if (HasFatalFailure())
        return;
    const std::vector<std::uint8_t> data = qzsim_pattern(8 * P + 5, 300);
    int id = srv_->add_rule(fault_rule{}.call(NFS_PROG, 59).first(2).refuse(5048));
    ASSERT_EQ(dedup_write("reseg", data), 0) << call_log();
    EXPECT_EQ(srv_->rule_counts(id).acted, 2u);
    expect_intact("reseg", data);

    // Four refusals: the re-segmented references are refused twice again.
    id = srv_->add_rule(fault_rule{}.call(NFS_PROG, 59).first(4).refuse(5048));
    const std::vector<std::uint8_t> other = qzsim_pattern(8 * P + 5, 301);
    writes_may_fail_ = true;
    EXPECT_EQ(dedup_write("reseg-fails", other), 5048) << call_log();
    EXPECT_EQ(srv_->rule_counts(id).acted, 4u);
}

// A span of the stream that holds more references than the appliance's
// fan-out limit is cut again without marker detection; when it still holds
// too many with detection off, the write fails with 5048 before any of its
// references is sent.
TEST_F(StreamFaults, ClientFanoutWithDetectionAlreadyOffIsTheError)
{
    reconnect_with_caps(0x40);
    if (HasFatalFailure())
        return;
    qzsim::stream_settings v = qzsim::get_stream_settings(*srv_);
    v.t1_fanout_max = 4;
    qzsim::set_stream_settings(*srv_, v);
    srv_->clear_calls();
    writes_may_fail_ = true;
    EXPECT_EQ(dedup_write("client-fanout", qzsim_pattern(40 * P, 400)), 5048) << call_log();
    EXPECT_EQ(calls_of(59), 0) << call_log();
}

// An open answered 5545 (the file lives on another node) is tried again
// on a scale-out appliance, at most four times in all; anywhere else the
// first 5545 is the error.
TEST_F(StreamFaults, OpenAnsweredNotLocalIsRetriedOnScaleOutOnly)
{
    struct row {
        bool scale_out;
        std::uint64_t refusals;
        int want, opens;
    } rows[] = {{false, 1, 5545, 1}, {true, 3, 0, 4}, {true, 4, 5545, 4}};
    std::uint32_t seed = 700;
    bool was_scale_out = false;
    writes_may_fail_ = true;
    for (const row &r : rows) {
        SCOPED_TRACE("scale-out " + std::to_string(r.scale_out) + ", refusals " + std::to_string(r.refusals));
        if (r.scale_out && !was_scale_out) {
            // Scale-out file operations need a newer appliance.
            reconnect_with_caps(0x4000000, 60);
            if (HasFatalFailure())
                return;
            was_scale_out = true;
        }
        srv_->clear_calls();
        const int id = srv_->add_rule(fault_rule{}.call(NFS_PROG, 57).first(r.refusals).answer_status(5545));
        const std::vector<std::uint8_t> data = qzsim_pattern(2 * P + 9, seed++);
        const std::string name = "moved-" + std::to_string(seed);
        last_error_.clear();
        EXPECT_EQ(dedup_write(name, data), r.want) << call_log();
        EXPECT_EQ(calls_of(57), r.opens) << call_log();
        srv_->remove_rule(id);
        if (r.want == 0) {
            expect_intact(name, data);
        } else if (r.scale_out) {
            EXPECT_NE(last_error_.find("nfsproc3_qzcp_open_file_3 failed"), std::string::npos) << last_error_;
        }
    }
}

// The connection goes in the middle of a stream, once per kind of call:
// the library bounces it, resends every unacknowledged message in order
// (the ones the appliance had come back 17 and count as duplicates),
// repeats the reference calls whose answers were lost, and the file is
// whole at the close.
TEST_F(StreamFaults, DroppedConnectionMidStreamResumesAndTheFileIsIntact)
{
    struct row {
        const char *what;
        std::uint32_t proc;
        std::uint64_t nth;
        bool after; // drop after the reply (else before it)
        bool dup;   // messages the appliance had are resent
    } rows[] = {
        {"a segment message, unanswered", 62, 4, false, true},
        {"a segment message, answered", 62, 4, true, false},
        {"a reference message, unanswered", 59, 3, false, false},
        {"a receive, unanswered", 61, 3, false, false},
    };
    std::uint32_t seed = 500;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fault_rule rule = fault_rule{}.call(NFS_PROG, r.proc).nth(r.nth);
        const int id = srv_->add_rule(r.after ? rule.drop_after() : rule.drop_before());
        const std::vector<std::uint8_t> data = qzsim_pattern(10 * P + 99, seed++);
        const qzsim::stream_counters before = counts();
        const std::uint64_t conns = srv_->connections_accepted();
        const std::string name = "drop-" + std::to_string(r.proc) + (r.after ? "-after" : "-before");
        srv_->clear_calls();
        ASSERT_EQ(dedup_write(name, data), 0) << call_log();
        int repeats = 0;
        expect_taken_in_order(&repeats);
        const qzsim::stream_counters after = counts();
        EXPECT_EQ(srv_->rule_counts(id).acted, 1u);
        EXPECT_GT(srv_->connections_accepted(), conns) << "no reconnect";
        if (r.dup) {
            EXPECT_GE(after.duplicate_messages - before.duplicate_messages, 1u);
            EXPECT_GE(repeats, 1);
        }
        if (r.proc == 61) {
            EXPECT_EQ(after.repeated_recv_answers - before.repeated_recv_answers, 1u);
        }
        EXPECT_EQ(after.segment_bytes - before.segment_bytes, data.size()) << "a segment stored twice";
        EXPECT_EQ(after.segments_refused, 0u);
        expect_intact(name, data);
    }
    EXPECT_EQ(qzsim::open_streams(*srv_), 0u);
}

// An appliance failover (5549) on a file without HA is not a write the HA
// recovery will replay: the stream fails with it and the file is not
// reported as written.
TEST_F(StreamFaults, FailoverWithoutHaIsTheError)
{
    for (std::uint32_t proc : {59u, 61u}) {
        SCOPED_TRACE(proc);
        const int id = srv_->add_rule(fault_rule{}.call(NFS_PROG, proc).nth(2).answer_status(5549));
        writes_may_fail_ = true;
        EXPECT_EQ(dedup_write("failover-" + std::to_string(proc), qzsim_pattern(10 * P, 800 + proc)), 5549)
            << call_log();
        EXPECT_EQ(srv_->rule_counts(id).acted, 1u);
    }
}

// Faults of the close: a stale stream is 5057; a close the appliance
// carried out whose answer was lost is repeated after the reconnect, finds
// the stream gone and counts as done.
TEST_F(StreamFaults, CloseFaults)
{
    struct row {
        const char *what;
        fault_rule rule;
        int want;
    } rows[] = {
        {"stale", fault_rule{}.call(NFS_PROG, 58).nth(1).answer_status(9), 5057},
        {"answer lost", fault_rule{}.call(NFS_PROG, 58).nth(1).drop_before(), 0},
    };
    std::uint32_t seed = 600;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const int id = srv_->add_rule(r.rule);
        const std::vector<std::uint8_t> data = qzsim_pattern(2 * P + 3, seed++);
        const std::string name = std::string("close-") + (r.want == 0 ? "lost" : "stale");
        EXPECT_EQ(dedup_write(name, data), r.want) << call_log();
        EXPECT_EQ(srv_->rule_counts(id).acted, 1u);
        if (r.want == 0)
            expect_intact(name, data);
    }
}

} // namespace
