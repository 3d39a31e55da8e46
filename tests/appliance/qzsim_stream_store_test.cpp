// The appliance's file of a stream holds stored segments by reference and
// carries the stream's checksum as pieces land: the close's check still
// stands for the file's bytes, with either checksum kind, after earlier
// content (a continued file), and when something else changed the file.
#include "appliance/qzsim_stream_procs.h"
#include "appliance/qzsim_vendor.h"

namespace {

using namespace qzsim_stream_test;

seg_ref_t ref_of(const bytes &d, std::uint32_t algo)
{
    if (algo != QZ_CKSUM_XOR32)
        return full_ref(d);
    seg_ref_t r{};
    r.size = static_cast<qz_uint16_t>(d.size());
    r.flags = SEG_REF_FULL;
    seg_fp_buf_t0(d.data(), d.size(), 0, &r.fp);
    return r;
}

std::uint32_t sum_of(const bytes &d, std::uint32_t algo)
{
    return algo == QZ_CKSUM_XOR32 ? qzsim::sim_xor32(d.data(), d.size()) : crc32c(d);
}

class StreamStore : public StreamProcs {
  protected:
    // An open that takes the checksum kind and start the appliance offers.
    std::uint32_t open(std::uint8_t *fh, std::uint32_t algo, std::uint64_t start)
    {
        QZP_OPEN_FILE3args a{};
        a.file = stream_driver::h(fh);
        a.protocol_version = static_cast<nfsstat3>(2);
        QZP_OPEN_FILE3res r{};
        EXPECT_EQ(d_->cl.call(57, qzsim::xp(xdr_QZP_OPEN_FILE3args), &a, qzsim::xp(xdr_QZP_OPEN_FILE3res), &r).stat,
                  RPC_SUCCESS);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(static_cast<std::uint32_t>(r.chksum_algo), algo);
        EXPECT_EQ(r.start_offset, start);
        return r.idx;
    }
    void put(const std::uint8_t *fh, std::uint64_t off, const bytes &d)
    {
        qzsim::fs &f = srv_->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *n = nullptr;
        ASSERT_EQ(f.from_fh(fh, qzsim::FH_SIZE, &n), qzsim::S_OK);
        ASSERT_EQ(f.write(n, off, d.data(), d.size(), true), qzsim::S_OK);
    }
};

// Odd sizes put pieces at every word offset (XOR32 rotates by it); the
// second b is a duplicate, placed by reference.
TEST_F(StreamStore, CloseChecksumCoversEarlierContentAndDuplicates)
{
    const struct {
        std::uint32_t algo;
        std::size_t prior;
    } cases[] = {{QZ_CKSUM_CRC32C, 0}, {QZ_CKSUM_CRC32C, 1001}, {QZ_CKSUM_XOR32, 0}, {QZ_CKSUM_XOR32, 1001}};
    std::uint32_t seed = 20;
    for (const auto &k : cases) {
        SCOPED_TRACE("algo " + std::to_string(k.algo) + " prior " + std::to_string(k.prior));
        qzsim::stream_settings v = qzsim::get_stream_settings(*srv_);
        v.chksum_algo = k.algo;
        v.start_at_size = k.prior != 0;
        qzsim::set_stream_settings(*srv_, v);
        std::uint8_t fh[qzsim::FH_SIZE];
        make_file("f" + std::to_string(seed), fh);
        const bytes p = noise(k.prior, seed++), a = noise(3001, seed++), b = noise(1999, seed++);
        if (!p.empty())
            put(fh, 0, p);
        const std::uint32_t idx = open(fh, k.algo, p.size());
        ASSERT_EQ(d_->send_refs(fh, idx, 1, p.size(), {ref_of(a, k.algo), ref_of(b, k.algo)}), 0);
        std::vector<seg_ref_t> miss = d_->recv_refs(fh, idx);
        ASSERT_EQ(miss.size(), 2u);
        ASSERT_EQ(d_->send_segs(fh, idx, 1, miss, cat({&a, &b})), 0);
        ASSERT_EQ(d_->send_refs(fh, idx, 2, p.size() + 5000, {ref_of(b, k.algo)}), 0);
        EXPECT_TRUE(d_->recv_refs(fh, idx).empty()) << "b is held";
        const bytes all = cat({&p, &a, &b, &b});
        EXPECT_EQ(d_->close(fh, idx, all.size(), sum_of(all, k.algo) ^ 1), 5011);
        EXPECT_EQ(d_->close(fh, idx, all.size(), sum_of(all, k.algo)), 0);
        EXPECT_TRUE(content(fh) == all);
    }
}

// A byte changed behind the stream's back, between its pieces or after
// the last, fails the close against the stream's own checksum.
TEST_F(StreamStore, ChangeBehindTheStreamFailsTheClose)
{
    for (bool between : {false, true}) {
        SCOPED_TRACE(between ? "between pieces" : "after the last piece");
        std::uint8_t fh[qzsim::FH_SIZE];
        make_file(between ? "g1" : "g2", fh);
        const bytes a = noise(2500, between ? 40 : 50), b = noise(1500, between ? 41 : 51);
        const std::uint32_t idx = d_->open(fh);
        ASSERT_EQ(d_->send_refs(fh, idx, 1, 0, {full_ref(a)}), 0);
        std::vector<seg_ref_t> miss = d_->recv_refs(fh, idx);
        ASSERT_EQ(d_->send_segs(fh, idx, 1, miss, a), 0);
        ASSERT_EQ(content(fh), a);
        if (between)
            put(fh, 10, {0x5a});
        ASSERT_EQ(d_->send_refs(fh, idx, 2, a.size(), {full_ref(b)}), 0);
        miss = d_->recv_refs(fh, idx);
        ASSERT_EQ(d_->send_segs(fh, idx, 2, miss, b), 0);
        if (!between)
            put(fh, 3000, {0x5a});
        const bytes ab = cat({&a, &b});
        bytes changed = ab;
        changed[between ? 10 : 3000] = 0x5a;
        ASSERT_NE(changed, ab);
        EXPECT_EQ(d_->close(fh, idx, ab.size(), crc32c(ab)), 5011);
        EXPECT_EQ(d_->close(fh, idx, ab.size(), crc32c(changed)), 0) << "the file's own bytes";
    }
}

}  // namespace
