// The appliance's side of marker-bearing streams, call by call: the order
// in which it asks for an embedded-marker group, its check of the marker
// inside, the marker information it answers for the format it names, and
// its own limit on the references of one span.
#include "appliance/qzsim_connect.h"
#include "appliance/qzsim_stream_procs.h"

namespace {

using namespace qzsim_stream_test;

seg_ref_t as_kind(seg_ref_t r, std::uint32_t kind)
{
    r.flags = static_cast<qz_uint8_t>(kind | SEG_REF_CHKSUM_CRC32C);
    return r;
}

// A 96-byte header of the format the appliance names (0x200).
bytes header(std::uint32_t seq)
{
    bytes h = noise(96, seq + 1);
    const char pattern[8] = {'$', 'C', 'A', 'N', '`', 0, 0, 0};
    std::memcpy(h.data(), pattern, sizeof pattern);
    return h;
}

// A group LEFT, EMBEDDED, RIGHT is asked for as the client keeps its
// segments: the embedded marker first, then the LEFT with its right part
// (the client finds them in that order and would take a LEFT asked first
// for a segment the appliance holds). The marker that arrives is checked
// against the named format; one that is no marker of it is counted apart.
TEST_F(StreamProcs, GroupIsAskedMarkerFirstAndItsMarkerIsChecked)
{
    qzsim::stream_settings v = qzsim::get_stream_settings(*srv_);
    v.marker_algo = 0x200;
    qzsim::set_stream_settings(*srv_, v);
    struct row {
        const char *what;
        bytes marker;
        bool of_format;
    } rows[] = {{"a header of the format", header(7), true}, {"other bytes", noise(96, 99), false}};
    std::uint8_t *fh[] = {fh1_, fh2_};
    for (int i = 0; i < 2; i++) {
        const row &r = rows[i];
        SCOPED_TRACE(r.what);
        const bytes left = noise(1200, 10 + i), right = noise(900, 20 + i);
        const bytes lr = cat({&left, &right});
        seg_ref_t l = as_kind(full_ref(lr), SEG_REF_LEFT);
        l.size = static_cast<qz_uint16_t>(left.size());
        seg_ref_t rt = as_kind(full_ref(right), SEG_REF_RIGHT);
        const seg_ref_t m = as_kind(full_ref(r.marker), SEG_REF_EMBEDDED);
        const std::uint32_t idx = d_->open(fh[i]);
        ASSERT_EQ(d_->send_refs(fh[i], idx, 1, 0, {l, m, rt}), 0);
        const std::vector<seg_ref_t> miss = d_->recv_refs(fh[i], idx);
        ASSERT_EQ(miss.size(), 2u);
        EXPECT_EQ(std::memcmp(&miss[0].fp, &m.fp, sizeof m.fp), 0) << "the marker first";
        EXPECT_EQ(miss[1].size, lr.size()) << "the LEFT with its right part";
        ASSERT_EQ(d_->send_segs(fh[i], idx, 1, miss, cat({&r.marker, &lr})), 0);
        const bytes whole = cat({&left, &r.marker, &right});
        EXPECT_EQ(d_->close(fh[i], idx, whole.size(), crc32c(whole)), 0);
        EXPECT_TRUE(content(fh[i]) == whole);
    }
    const qzsim::stream_counters n = qzsim::stream_counts(*srv_);
    EXPECT_EQ(n.embedded_markers, 1u);
    EXPECT_EQ(n.foreign_embedded, 1u);
    const std::vector<qzsim::placed_marker> p = qzsim::placed_markers(*srv_);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].offset, 1200u);
    EXPECT_EQ(p[0].size, 96u);
    EXPECT_TRUE(p[0].of_format);
    EXPECT_FALSE(p[1].of_format);
}

// The marker information names the format and nothing else; without a
// format named the vendor record is answered as it stands.
TEST_F(StreamProcs, MarkerInformationNamesTheFormat)
{
    auto info = [&](std::uint32_t idx) {
        QZP_MARKER_INFO3args a{};
        a.idx = idx;
        QZP_MARKER_INFO3res r{};
        EXPECT_EQ(d_->cl.call(73, qzsim::xp(xdr_QZP_MARKER_INFO3args), &a, qzsim::xp(xdr_QZP_MARKER_INFO3res), &r)
                      .stat,
                  RPC_SUCCESS);
        const qzp_marker_info out = r.info;
        xdr_free(qzsim::xp(xdr_QZP_MARKER_INFO3res), reinterpret_cast<char *>(&r));
        return out;
    };
    EXPECT_EQ(static_cast<std::uint32_t>(info(1).qz_marker_algo_flags), 0u);
    qzsim::stream_settings v = qzsim::get_stream_settings(*srv_);
    v.marker_algo = 0x200;
    qzsim::set_stream_settings(*srv_, v);
    const qzp_marker_info m = info(d_->open(fh1_));
    EXPECT_EQ(static_cast<std::uint32_t>(m.qz_marker_algo_flags), 0x200u);
    EXPECT_EQ(m.qz_marker_algo_count, 1u);
    EXPECT_EQ(static_cast<std::uint32_t>(m.qz_anchor_on_marker_algo), 1u) << "no anchoring markers";
    EXPECT_EQ(static_cast<std::uint32_t>(m.qz_inline_markers), 0u);
}

// With marker detection offered (0x40) a span of t1_seg_size bytes takes
// at most t1_fanout_max references, counted by the span a reference starts
// in: a message over it is 5048 and takes nothing (its sequence number is
// used up), the next span counts afresh; without 0x40 there is no limit.
TEST_F(StreamProcs, OwnFanoutLimitCountsReferencesBySpan)
{
    qzsim::stream_settings v = qzsim::get_stream_settings(*srv_);
    v.t1_seg_size = 8192;
    v.t1_fanout_max = 3;
    qzsim::set_stream_settings(*srv_, v);
    auto refs = [](std::initializer_list<std::size_t> sizes, std::uint32_t seed) {
        std::vector<seg_ref_t> out;
        for (std::size_t n : sizes)
            out.push_back(full_ref(noise(n, seed++)));
        return out;
    };
    const auto four = refs({1000, 1000, 1000, 1000}, 1);

    std::uint32_t idx = d_->open(fh1_);
    EXPECT_EQ(d_->send_refs(fh1_, idx, 1, 0, four), 0) << "no limit without marker detection";

    qzsim::offer_caps(*srv_, 0x40u);
    idx = d_->open(fh2_);
    EXPECT_EQ(d_->send_refs(fh2_, idx, 1, 0, four), 5048);
    EXPECT_EQ(d_->send_refs(fh2_, idx, 2, 0, refs({3000, 3000, 2192}, 10)), 0);
    EXPECT_EQ(d_->send_refs(fh2_, idx, 3, 8192, refs({1000, 1000, 1000}, 20)), 0) << "the next span";
    EXPECT_EQ(d_->send_refs(fh2_, idx, 4, 11192, refs({1000}, 30)), 5048);
    EXPECT_EQ(d_->send_refs(fh2_, idx, 5, 11192, refs({5000}, 40)), 5048) << "starts in the full span";
    const qzsim::stream_counters n = qzsim::stream_counts(*srv_);
    EXPECT_EQ(n.fanout_refusals, 3u);
    EXPECT_EQ(n.max_span_refs, 3u);
    EXPECT_EQ(n.logical_bytes, 4000u + 11192u);
}

} // namespace
