// The deduplicating stream end to end against the fake appliance: what the
// appliance assembles equals what was written, byte for byte, over
// anchoring versions, codecs, checksums and checks; duplicates send no data.
#include <gtest/gtest.h>

#include <random>

#include "support/qzcl_stream_remote_fake.h"

namespace {

// Writes repeatable pseudo-random data through the stream and compares the fake appliance's file
// with it. The seed fixes the bytes, so writing the same vector to two files gives exact
// duplicates. The parameterised test runs one open, write and close per table row; the last test
// runs two files through one fake, so the second finds the first one's segments already stored.
std::vector<qz_uint8_t> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::vector<qz_uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<qz_uint8_t>(g());
    return v;
}

// Writes data in pieces of `chunk` bytes.
qz_err_t *write_all(qzs_fake &f, const std::vector<qz_uint8_t> &data, size_t chunk, int file = 0)
{
    for (size_t at = 0; at < data.size(); at += chunk) {
        const size_t n = std::min(chunk, data.size() - at);
        std::vector<qz_uint8_t> part(data.begin() + long(at), data.begin() + long(at + n));
        qz_uint32_t w = 0;
        if (qz_err_t *e = f.write(part, at, file, &w))
            return e;
        // A short count without an error is turned into one, so a caller checking only the
        // returned pointer still notices it.
        if (w != n)
            return qz_err_fmt(QZ_ERR_OVERFLOW, "short write");
    }
    return nullptr;
}

// The table fills these fields by position, so their order must match its rows.
struct case_t {
    qz_uint32_t anchor_version, comp_type, chksum_algo, caps;
    size_t chunk;
};

class StreamRoundTrip : public ::testing::TestWithParam<case_t> {};

TEST_P(StreamRoundTrip, AppliancesCopyEqualsTheBytesWritten)
{
    const case_t c = GetParam();
    qzs_profile p;
    p.anchor_version = c.anchor_version;
    p.comp_type = c.comp_type;
    p.chksum_algo = c.chksum_algo;
    p.caps = c.caps;
    qzs_fake f(p);
    const auto data = random_bytes(700000, 7);
    qz_err_t *e = f.open();
    ASSERT_EQ(e, nullptr) << qz_errstr(e);
    ASSERT_EQ(write_all(f, data, c.chunk), nullptr);
    e = f.close();
    ASSERT_EQ(e, nullptr) << qz_errstr(e);
    EXPECT_TRUE(f.errors().empty()) << f.errors().front();
    EXPECT_EQ(f.file_bytes(), data);
    // Random data holds no repeated segments, so each byte is expected to travel exactly once.
    EXPECT_EQ(f.segs_received_bytes(), data.size());
    EXPECT_GT(f.stat("qzcp_n_segments"), 10u);
    EXPECT_EQ(f.stat("qzcp_n_bytes"), data.size());
    // The close must give back every page and remove the context.
    EXPECT_EQ(f.live_pages(), 0u);
    EXPECT_EQ(f.ctx(), nullptr);
}

// Piece sizes run from 5000 bytes, which makes 140 writes, to 1 MiB, which puts all 700000 bytes
// in one.
INSTANTIATE_TEST_SUITE_P(Table, StreamRoundTrip,
                         ::testing::Values(case_t{3, 3, 2, 0, 32768}, case_t{5, 2, 1, 0, 100000},
                                           case_t{4, 1, 2, 0x80, 5000}, case_t{9, 4, 1, 0x80, 65536},
                                           case_t{1, 5, 2, 0, 32768}, case_t{10, 6, 1, 0, 1 << 20}));

TEST(Stream, SecondIdenticalFileSendsNoSegmentBytes)
{
    qzs_fake f;
    const int second = f.add_file("/data/col1/su1/f1");
    const auto data = random_bytes(400000, 3);
    ASSERT_EQ(f.open(0), nullptr);
    ASSERT_EQ(write_all(f, data, 32768, 0), nullptr);
    ASSERT_EQ(f.close(0), nullptr);
    const qz_uint64_t first = f.segs_received_bytes();
    ASSERT_EQ(f.open(second), nullptr);
    ASSERT_EQ(write_all(f, data, 32768, second), nullptr);
    ASSERT_EQ(f.close(second), nullptr);
    EXPECT_EQ(f.segs_received_bytes(), first);
    EXPECT_EQ(f.file_bytes(second), data);
    // All 400000 identical bytes belong to the second file.
    EXPECT_EQ(f.stat("qzcp_n_identical_bytes"), data.size());
}

} // namespace
