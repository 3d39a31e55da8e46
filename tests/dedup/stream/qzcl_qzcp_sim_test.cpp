// On the whole library against the simulated appliance: deduplicated
// writes and their closes, through the stream, the client core's operations
// table for it and the real remote layer (connect, call engine, marker
// information, asynchronous segment sends), served by the simulated
// appliance's own stream procedures and segment store.
#include "appliance/qzsim_stream_fixture.h"
#include "dedup/codec/qz_comp.h"

namespace {

class QzcpSim : public qzsim_stream_sim {
protected:
    void on_server(qzsim::server &srv) override
    {
        // References kept to a few segments per page.
        qzsim::stream_settings v = small_segments(srv);
        qzsim::set_stream_settings(srv, v);
    }
};

// The same bytes twice, for each codec the appliance may offer: the first
// stream sends every segment, the second only references, and the
// appliance assembles both whole in its namespace.
TEST_F(QzcpSim, DeduplicatedWritesAndClosesAssembleOnTheAppliance)
{
    connect(33);
    if (HasFatalFailure())
        return;
    const std::vector<std::uint8_t> data = qzsim_pattern(5 * P + 1234);
    const qz_uint32_t codecs[] = {QZ_LC_NONE, QZ_LC_GZ, QZ_LC_GZFAST};
    for (qz_uint32_t comp : codecs) {
        SCOPED_TRACE(comp);
        use_codec(comp);
        const std::string tag = std::to_string(comp);
        const qzsim::stream_counters before = qzsim::stream_counts(*srv_);
        srv_->clear_calls();
        EXPECT_EQ(0, dedup_write("dd1-" + tag, data));
        EXPECT_TRUE(stored("dd1-" + tag) == data) << call_log();
        const qzsim::stream_counters first = qzsim::stream_counts(*srv_);
        // Fresh data per codec would go in full; the same data twice is
        // wholly known from the first codec's writes on.
        if (comp == codecs[0]) {
            EXPECT_EQ(first.segment_bytes - before.segment_bytes, data.size());
        } else {
            EXPECT_EQ(first.segment_bytes, before.segment_bytes);
        }
        EXPECT_EQ(0, dedup_write("dd2-" + tag, data));
        EXPECT_TRUE(stored("dd2-" + tag) == data) << call_log();
        const qzsim::stream_counters second = qzsim::stream_counts(*srv_);
        EXPECT_EQ(second.segment_bytes, first.segment_bytes) << "the second stream sent segments the appliance held";
        EXPECT_EQ(second.streams_closed - before.streams_closed, 2u);
        EXPECT_EQ(second.logical_bytes - before.logical_bytes, 2 * data.size());
        EXPECT_EQ(second.segments_refused, 0u);
    }
    EXPECT_EQ(qzsim::open_streams(*srv_), 0u);
}

// Segments go compressed when the appliance offers deflate: fresh data of
// few distinct bytes travels in far fewer bytes than it holds.
TEST_F(QzcpSim, DeflatedSegmentsAreInflatedByTheAppliance)
{
    connect(33);
    if (HasFatalFailure())
        return;
    use_codec(QZ_LC_GZ);
    std::vector<std::uint8_t> data = qzsim_pattern(6 * P);
    for (auto &b : data)
        b &= 0x03;
    EXPECT_EQ(0, dedup_write("gz", data));
    EXPECT_TRUE(stored("gz") == data) << call_log();
    const qzsim::stream_counters n = qzsim::stream_counts(*srv_);
    EXPECT_GT(n.segments_received, 0u);
    EXPECT_LT(n.segment_wire_bytes * 2, n.segment_bytes) << qzsim::stream_counts_text(n);
}

} // namespace
