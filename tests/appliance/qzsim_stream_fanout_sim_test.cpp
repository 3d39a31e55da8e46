// Fan-outs of a backup stream that carries markers, through the whole
// library into the appliance's streams: the appliance tells the client to
// detect the 96-byte headers of one backup format and limits the references
// of each span of the stream; its own fan-out limit, its check of every
// embedded marker and its record of where they lay show how the stream was
// cut. Each file is read back whole at the end.
#include "appliance/qzsim_connect.h"
#include "appliance/qzsim_stream_fixture.h"
#include "appliance/qzsim_vendor.h"
#include "core/qzcl_core.h"

#include <map>

namespace {

constexpr std::uint32_t kSpan = 64 * 1024;  // the appliance's t1_seg_size
constexpr std::uint32_t kFanoutMax = 90;    // references in one span
constexpr std::uint32_t kHeader = 96;
constexpr std::uint32_t kBesr1 = 0x200;

// A backup stream of spans of kSpan bytes: a span of `every` puts a header
// every that many bytes (0: none), each header different (the backup's
// sequence numbers), never across a span's end; the data between is noise.
// The last span may be short.
std::vector<std::uint8_t> backup_stream(const std::vector<std::uint32_t> &every, std::size_t last_span,
                                        std::uint32_t seed)
{
    const std::size_t n = (every.size() - 1) * kSpan + last_span;
    std::vector<std::uint8_t> v = qzsim_pattern(n, seed);
    std::uint32_t seq = seed * 1000;
    for (std::size_t s = 0; s < every.size(); s++) {
        if (every[s] == 0)
            continue;
        for (std::size_t at = s * kSpan + every[s] / 2; at + kHeader <= std::min(n, (s + 1) * kSpan); at += every[s]) {
            static const char pattern[8] = {'$', 'C', 'A', 'N', '`', 0, 0, 0};
            std::memcpy(&v[at], pattern, sizeof pattern);
            seq++;
            for (std::uint32_t k = 8; k < kHeader; k++)
                v[at + k] = static_cast<std::uint8_t>((seq >> (k % 4 * 8)) + k);
        }
    }
    return v;
}

// How many headers backup_stream puts into span s.
std::uint32_t headers_in(const std::vector<std::uint32_t> &every, std::size_t s)
{
    return every[s] == 0 ? 0 : (kSpan - every[s] / 2 - kHeader) / every[s] + 1;
}

class StreamFanout : public qzsim_stream_sim {
protected:
    void on_server(qzsim::server &srv) override
    {
        qzsim::stream_settings v = small_segments(srv);
        v.t1_seg_size = kSpan;
        v.t1_fanout_max = kFanoutMax;
        v.marker_algo = kBesr1;
        qzsim::set_stream_settings(srv, v);
    }
    void SetUp() override
    {
        qzsim_stream_sim::SetUp();
        if (HasFatalFailure())
            return;
        // Deduplicating streams and marker detection.
        qzsim::offer_caps(*srv_, 0x10u | 0x40u);
        connect(33);
    }
    std::uint64_t conn_stat(const char *name)
    {
        const qzcl_conn_stats_t *st = qzcl_get_stats(cd_);
        for (int i = 0; st != nullptr && i < QZCL_STAT_COUNT; i++)
            if (qzcl_stat_names[i] != nullptr && std::strcmp(qzcl_stat_names[i], name) == 0)
                return st->c[i];
        ADD_FAILURE() << "no statistic " << name;
        return 0;
    }
    void expect_intact(const std::string &name, const std::vector<std::uint8_t> &want)
    {
        EXPECT_TRUE(stored(name) == want) << call_log();
        std::uint64_t size = ~0ull;
        EXPECT_TRUE(read_back(name, &size) == want);
        EXPECT_EQ(size, want.size());
    }
    // The spans the appliance placed embedded markers in, with how many.
    std::map<std::uint64_t, std::uint32_t> marker_spans()
    {
        std::map<std::uint64_t, std::uint32_t> m;
        for (const qzsim::placed_marker &p : qzsim::placed_markers(*srv_)) {
            EXPECT_TRUE(p.of_format) << "at " << p.offset << ", " << p.size << " bytes";
            m[p.offset / kSpan]++;
        }
        return m;
    }
    int refused_refs()
    {
        int n = 0;
        for (const qzsim::call_record &c : srv_->calls())
            n += c.proc == 59 && c.status != 0 ? 1 : 0;
        return n;
    }
};

// The client knows the appliance's limit: a span whose headers give more
// references than it allows is cut again without marker detection before
// any of it is sent, and detection is back at the next span's start, where
// a span of few headers keeps its markers cut out. The appliance refuses
// nothing, no span reaches its limit, its statistics arrive with the close.
TEST_F(StreamFanout, ClientFanoutCutsDenseSpansAgainAndDetectionReturnsAtTheNextSpan)
{
    const std::vector<std::uint32_t> every = {512, 16384, 512, 0};
    const std::vector<std::uint8_t> data = backup_stream(every, 40000, 1);
    ASSERT_GT(headers_in(every, 0) * 2, kFanoutMax) << "the dense spans must overflow the limit with markers";
    // Written a page at a time, as an application writes: the writes after
    // a fan-out anchor the span again (a pass that cut a span again anchors
    // nothing new and ends; a forced pass at the close moves every cut on
    // alone, which the client's limit does not see).
    pages_per_write_ = 1;
    ASSERT_EQ(dedup_write("client-fanout", data), 0) << call_log();
    expect_intact("client-fanout", data);

    const qzsim::stream_counters n = qzsim::stream_counts(*srv_);
    EXPECT_EQ(n.fanout_refusals, 0u) << qzsim::stream_counts_text(n);
    EXPECT_EQ(refused_refs(), 0) << call_log();
    EXPECT_GT(n.max_span_refs, 0u);
    EXPECT_LE(n.max_span_refs, kFanoutMax);
    // Only the sparse span kept its markers out of the segments.
    const std::map<std::uint64_t, std::uint32_t> spans = marker_spans();
    EXPECT_EQ(spans, (std::map<std::uint64_t, std::uint32_t>{{1, headers_in(every, 1)}}));
    EXPECT_EQ(n.embedded_markers, headers_in(every, 1));
    EXPECT_EQ(n.foreign_embedded, 0u);
    EXPECT_EQ(conn_stat("qzcp_n_resegmentations"), 2u);
    EXPECT_EQ(conn_stat("qzcp_n_forced_resegmentations"), 0u);
    EXPECT_EQ(conn_stat("qzcp_n_embedded_markers"), headers_in(every, 1));

    // The marker settings at the open, the statistics at the close: they
    // count at least every marker the appliance found cut out.
    EXPECT_EQ(calls_of(73), 1) << call_log();
    EXPECT_EQ(calls_of(73, "open", "1"), 1) << call_log();
    EXPECT_EQ(calls_of(74), 1) << call_log();
    EXPECT_EQ(n.marker_stats_calls, 1u);
    EXPECT_GE(n.markers_reported, n.embedded_markers);
}

// The client is not told the limit, and the appliance refuses the
// references of a dense span twice: the stream is cut again from the
// refused message's start without markers, detection comes back at the
// next span's start, the sparse span keeps its markers cut out and the file
// is whole. A dense span behind a sparse one in the same message fans out
// again after the re-segmentation, because detection is back before it: a
// second forced re-segmentation from the same offset is refused again and
// the stream ends with the fan-out error. Written a page at a time, the
// sparse span goes out before the dense one is cut, and the dense span
// starts the refused message: it is cut again as in the first case.
TEST_F(StreamFanout, RefusedSpansAreResegmentedAndDetectionReturnsAtTheNextMultiple)
{
    struct row {
        const char *what;
        std::vector<std::uint32_t> every;
        qz_uint32_t pages_per_write;
        int want;
        std::uint64_t refusals, forced;
    } rows[] = {
        {"dense span first", {512, 16384, 0}, 16, 0, 2, 1},
        {"dense span behind a sparse one", {16384, 512, 0}, 16, 5048, 6, 2},
        {"dense span behind a sparse one, sent on its own", {16384, 512, 16384, 0}, 1, 0, 2, 1},
    };
    // The client's open answer carries no limit; the appliance keeps its own.
    {
        qzsim::vendor_state &vs = qzsim::vendor(*srv_);
        std::lock_guard<std::mutex> g(vs.mu);
        vs.s.rewrite = [](std::uint32_t proc, void *res) {
            if (proc == 57)
                static_cast<QZP_OPEN_FILE3res *>(res)->t1_fanout_max = 0;
        };
    }
    std::uint32_t seed = 10;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        disconnect();
        connect(33); // fresh connection statistics
        const qzsim::stream_counters before = qzsim::stream_counts(*srv_);
        const std::size_t placed_before = qzsim::placed_markers(*srv_).size();
        const std::string name = "refused-" + std::to_string(seed);
        const std::vector<std::uint8_t> data = backup_stream(r.every, 40000, seed++);
        writes_may_fail_ = r.want != 0;
        pages_per_write_ = r.pages_per_write;
        EXPECT_EQ(dedup_write(name, data), r.want) << call_log();
        const qzsim::stream_counters after = qzsim::stream_counts(*srv_);
        EXPECT_EQ(after.fanout_refusals - before.fanout_refusals, r.refusals) << qzsim::stream_counts_text(after);
        EXPECT_EQ(after.refused_ref_messages, before.refused_ref_messages) << "no fault rule acts";
        EXPECT_EQ(conn_stat("qzcp_n_forced_resegmentations"), r.forced);
        EXPECT_EQ(conn_stat("qzcp_n_resegmentations"), 0u);
        if (r.want != 0)
            continue;
        expect_intact(name, data);
        std::map<std::uint64_t, std::uint32_t> spans;
        const std::vector<qzsim::placed_marker> placed = qzsim::placed_markers(*srv_);
        for (std::size_t i = placed_before; i < placed.size(); i++) {
            EXPECT_TRUE(placed[i].of_format) << "at " << placed[i].offset;
            spans[placed[i].offset / kSpan]++;
        }
        std::map<std::uint64_t, std::uint32_t> want;
        for (std::size_t k = 0; k < r.every.size(); k++)
            if (r.every[k] == 16384)
                want[k] = headers_in(r.every, k);
        EXPECT_EQ(spans, want);
        EXPECT_LE(after.max_span_refs, kFanoutMax);
    }
}

} // namespace
