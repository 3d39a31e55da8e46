// Streams of two connections at once over one segment store: each asks
// only for what neither has sent, waits on the other's segments where it
// must, and both files assemble whole.
#include "appliance/qzsim_stream_procs.h"

#include <map>
#include <thread>

namespace {

using namespace qzsim_stream_test;

// Writes the segments of `order` (indexes into segs) as one stream of fh in
// messages of five references, sending whatever the appliance asks for.
void write_stream(stream_driver &d, std::uint8_t *fh, const std::vector<bytes> &segs,
                  const std::vector<int> &order, bytes *written)
{
    std::map<std::uint32_t, const bytes *> by_sum;
    for (const bytes &s : segs)
        by_sum[full_ref(s).fp.chksum] = &s;
    const std::uint32_t idx = d.open(fh);
    std::uint32_t refs_seq = 1, segs_seq = 1;
    std::uint64_t off = 0;
    for (size_t i = 0; i < order.size(); i += 5) {
        std::vector<seg_ref_t> refs;
        const std::uint64_t at = off;
        for (size_t k = i; k < std::min(order.size(), i + 5); k++) {
            const bytes &s = segs[static_cast<size_t>(order[k])];
            refs.push_back(full_ref(s));
            written->insert(written->end(), s.begin(), s.end());
            off += s.size();
        }
        ASSERT_EQ(d.send_refs(fh, idx, refs_seq++, at, refs), 0);
        std::vector<seg_ref_t> miss = d.recv_refs(fh, idx);
        if (miss.empty())
            continue;
        bytes data;
        for (const seg_ref_t &r : miss) {
            const bytes *s = by_sum.at(r.fp.chksum);
            data.insert(data.end(), s->begin(), s->end());
        }
        ASSERT_EQ(d.send_segs(fh, idx, segs_seq++, miss, data), 0);
    }
    ASSERT_EQ(d.close(fh, idx, off, crc32c(*written)), 0);
}

TEST_F(StreamProcs, TwoConnectionsShareTheStoreAtOnce)
{
    std::vector<bytes> segs;
    for (std::uint32_t i = 0; i < 60; i++)
        segs.push_back(noise(500 + 37 * i, 100 + i));
    std::vector<int> up, down;
    for (int i = 0; i < 60; i++) {
        up.push_back(i);
        down.push_back(59 - i);
    }
    stream_driver other;
    ASSERT_TRUE(other.connect(srv_->port()));
    bytes w1, w2;
    std::thread t([&] { write_stream(other, fh2_, segs, down, &w2); });
    write_stream(*d_, fh1_, segs, up, &w1);
    t.join();
    EXPECT_TRUE(content(fh1_) == w1);
    EXPECT_TRUE(content(fh2_) == w2);
    const qzsim::stream_counters n = qzsim::stream_counts(*srv_);
    EXPECT_EQ(n.stored_segments, 60u);
    EXPECT_EQ(n.segments_received, 60u) << "a segment went twice";
    EXPECT_EQ(n.duplicate_refs, 60u);
    EXPECT_EQ(n.streams_closed, 2u);
}

}  // namespace
