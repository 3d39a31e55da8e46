// Synthesis, diff, remote-file and pass-through exports on the core double.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qzp_plugin_test_env.h"
#include "support/qzp_core_fake_meta.h"
#include "support/qzp_core_fake_paths.h"

namespace {

// Drives library calls and compares what reaches the core double with expected values: the return
// code, the recorded arguments and, for a refusal, the absence of a recorded call. SynthTest opens
// two files per test and keeps two numbers for each, the library's descriptor that calls take
// (src, dst) and the core's own (csrc, cdst) that the double records. mf holds the recorded calls
// and the prepared answers, so a test clears its lists before it counts again. The checksum
// functions at the top share no code with the library and have a test of their own, because the
// combined-checksum test rests on them.
char *c(std::string &s) { return s.data(); }

// ---- independent checksum references ----

// CRC-32C bit by bit (reflected polynomial 0x82F63B78), the plain register:
// no initial or final inversion (RFC 3720's check value uses both).
uint32_t ref_crc(uint32_t reg, const uint8_t *p, size_t n)
{
    // The register goes in and comes out in the same form, so calls chain: ref_crc(ref_crc(0, a),
    // b) equals the checksum of a followed by b. The 4 GiB case below relies on this.
    for (size_t i = 0; i < n; i++) {
        reg ^= p[i];
        for (int k = 0; k < 8; k++)
            reg = (reg >> 1) ^ ((reg & 1u) ? 0x82F63B78u : 0u);
    }
    return reg;
}

// The register after n zero bytes, by squaring the one-zero-bit operator
// (a 32 x 32 matrix over GF(2)): no byte-at-a-time loop over 4 GiB.
uint32_t mat_times(const uint32_t *m, uint32_t v)
{
    // m[i] is what the operator makes of a register with just bit i set. The operator is linear
    // under XOR, so the results for v's set bits are XORed together: v = 5 gives m[0] ^ m[2], and
    // v = 0 gives 0.
    uint32_t s = 0;
    for (int i = 0; v != 0; i++, v >>= 1)
        if (v & 1u)
            s ^= m[i];
    return s;
}
void mat_square(uint32_t *sq, const uint32_t *m)
{
    // Applying m to its own entries gives the operator for twice the distance. sq and m must be
    // different arrays, because m is still read after the first entries of sq are written.
    for (int i = 0; i < 32; i++)
        sq[i] = mat_times(m, m[i]);
}
uint32_t ref_crc_zeros(uint32_t reg, uint64_t n)
{
    uint32_t odd[32], even[32];
    // A set bit 0 is shifted out and leaves the polynomial behind; another bit i just moves down
    // one place, so bit 5 becomes bit 4. These 32 results describe the step for every register
    // value.
    odd[0] = 0x82F63B78u;  // one zero bit
    for (int i = 1; i < 32; i++)
        odd[i] = 1u << (i - 1);
    mat_square(even, odd);  // two bits
    mat_square(odd, even);  // four
    // n bytes are 8n bits: start from the one-byte operator.
    uint32_t byte_op[32];
    mat_square(byte_op, odd);
    // The two-bit operator in even is no longer needed, so its array serves as room for the next
    // square. Swapping the pointers keeps the source and target of mat_square apart.
    uint32_t *cur = byte_op, *next = even;
    // In round k, counted from 0, cur is the operator for 2^k zero bytes. n = 5 (binary 101)
    // applies those for 1 and 4 bytes, and 2^32 + 5 takes 33 rounds. The order does not matter,
    // since powers of one operator commute. With n = 0 the register comes back unchanged.
    for (; n != 0; n >>= 1) {
        if (n & 1u)
            reg = mat_times(cur, reg);
        mat_square(next, cur);
        std::swap(cur, next);
    }
    return reg;
}

// XOR32 of a stream: its 32-bit little-endian words from the stream's start,
// the last one padded with zeros.
uint32_t ref_xor(const std::vector<uint8_t> &d)
{
    // A byte's lane follows from its place in the data passed in. The same byte lands elsewhere
    // once its piece sits at another offset of a longer stream: first in a piece it goes to bits 0
    // to 7, but at stream offset 7 to bits 24 to 31.
    uint32_t x = 0;
    for (size_t i = 0; i < d.size(); i++)
        x ^= static_cast<uint32_t>(d[i]) << (8 * (i % 4));
    return x;
}

class SynthTest : public qzp_test::ConnectedTest {
protected:
    void SetUp() override
    {
        // The base connects first, since the opens below need conn. The doubles are reset before
        // those opens, so that nothing recorded for these two files is wiped again.
        ConnectedTest::SetUp();
        pf = &qzp_paths_fake_reset();
        mf = &qzp_meta_fake_reset();
        open("src", &src, &csrc);
        open("dst", &dst, &cdst);
    }
    // The files are closed while the connection still stands, and the doubles are reset after
    // that, so a later test starts without this one's records or prepared failures.
    void TearDown() override
    {
        (void)qzp_close_file(src);
        (void)qzp_close_file(dst);
        qzp_meta_fake_reset();
        qzp_paths_fake_reset();
        ConnectedTest::TearDown();
    }
    void open(const char *n, qzp_descriptor_t *fd, qz_int32_t *cfd)
    {
        // su and name live in this frame, so the pointers in p are good for this one call.
        // ASSERT_EQ returns from open() alone: after a failed open, *cfd keeps its -1 and SetUp
        // goes on.
        std::string su = "su1", name = n;
        qzp_path_t p{c(su), c(name)};
        ASSERT_EQ(qzp_open_file(conn, &p, QZP_O_CREAT | QZP_O_RDWR, 0644, fd), 0);
        *cfd = fake->opens.back().dfd;
    }
    qzp_paths_fake *pf = nullptr;
    qzp_meta_fake *mf = nullptr;
    qzp_descriptor_t src = -1, dst = -1;
    qz_int32_t csrc = -1, cdst = -1;
};

TEST_F(SynthTest, ChecksumReferencesHoldThemselves)
{
    const uint8_t check[] = "123456789";
    // RFC 3720's CRC-32C check value, with its inversions.
    EXPECT_EQ(ref_crc(0xFFFFFFFFu, check, 9) ^ 0xFFFFFFFFu, 0xE3069283u);
    // The start register must not be zero: zero bytes leave a zero register at zero, and the two
    // ways would agree whatever the operator did.
    std::vector<uint8_t> z(1000, 0);
    EXPECT_EQ(ref_crc_zeros(0x12345678u, 1000), ref_crc(0x12345678u, z.data(), z.size()));
    EXPECT_EQ(ref_xor({1, 2, 3, 4, 5}), 0x04030201u ^ 0x05u);
}

// Flags: 0x33 only; 0x2 alone is the empty request (include flag 0x800);
// 0x10 and 0x20 pass on, 0x1 is accepted and dropped.
TEST_F(SynthTest, FlagTable)
{
    // An extent is given as offset, length, its own checksum and a fourth field that stays 0
    // throughout these tests.
    qzp_extent_t e[1] = {{0, 10, 0, 0}};
    struct row {
        uint32_t flags;
        bool empty;
        int rc;
        uint32_t inc;
    } rows[] = {
        {0x0, false, 0, 0x0},     {0x1, false, 0, 0x0},      {0x10, false, 0, 0x10}, {0x20, false, 0, 0x20},
        {0x31, false, 0, 0x30},   {0x2, true, 0, 0x800},     {0x3, false, 5008, 0},  {0x3, true, 5008, 0},
        {0x12, false, 5008, 0},   {0x40, false, 5008, 0},    {0x4, false, 5008, 0},  {0x2, false, 5008, 0},
    };
    // The 0x31 row shows both rules at once: 0x1 is dropped and 0x30 arrives. 0x2 is taken alone
    // and without extents; together with 0x1 it is refused whether or not extents are given.
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.flags) + (r.empty ? " empty" : ""));
        mf->includes.clear();
        uint64_t done = 0;
        int rc = r.empty ? qzp_synthesize_file(src, dst, 0, r.flags, 0, nullptr, 0, &done)
                         : qzp_synthesize_file(src, dst, 0, r.flags, 1, e, 0, &done);
        EXPECT_EQ(rc, r.rc);
        // This has to be an ASSERT, because the checks below index includes[0]. For a refused row
        // it proves that nothing was sent.
        ASSERT_EQ(mf->includes.size(), r.rc == 0 ? 1u : 0u);
        if (r.rc == 0) {
            EXPECT_EQ(mf->includes[0].flags, r.inc);
            EXPECT_EQ(mf->includes[0].base, csrc);
            EXPECT_EQ(mf->includes[0].target, cdst);
            EXPECT_EQ(mf->includes[0].count, r.empty ? 0u : 1u);
        }
    }
}

TEST_F(SynthTest, RequestChecks)
{
    // The 65 extents are identical, so the accepted call with 64 of them also shows that repeated
    // ranges are no reason for a refusal. The limit lies between 64 and 65.
    std::vector<qzp_extent_t> e(65, qzp_extent_t{0, 1, 0, 0});
    uint64_t done = 0;
    EXPECT_EQ(qzp_synthesize_file(src, dst, 0, 0, 64, e.data(), 0, &done), 0);
    EXPECT_EQ(mf->includes.back().count, 64u);
    // Emptied here, so that the one check after the refusals covers the whole run of them.
    mf->includes.clear();
    EXPECT_EQ(qzp_synthesize_file(src, dst, 0, 0, 65, e.data(), 0, &done), 5008);
    EXPECT_EQ(qzp_synthesize_file(src, dst, 0, 0, 0, e.data(), 0, &done), 5008);
    EXPECT_EQ(qzp_synthesize_file(src, dst, 0, 0, 1, nullptr, 0, &done), 5008);
    EXPECT_EQ(qzp_synthesize_file(src, dst, 0, 0, 1, e.data(), 0, nullptr), 5008);
    EXPECT_EQ(qzp_synthesize_file(src, dst, 0, 0, 1, e.data(), 3, &done), 5008);
    EXPECT_EQ(qzp_synthesize_file(src, src, 0, 0, 1, e.data(), 0, &done), 5008);
    EXPECT_EQ(qzp_synthesize_file(src, dst, 0, 0x2, 0, e.data(), 0, &done), 5008) << "empty with extents";
    EXPECT_EQ(qzp_synthesize_file(src, dst, 1, 0x2, 0, nullptr, 0, &done), 5008) << "empty at an offset";
    EXPECT_EQ(qzp_synthesize_file(src, conn, 0, 0, 1, e.data(), 0, &done), 5008) << "a connection";
    EXPECT_TRUE(mf->includes.empty());
    // A stored error on either file refuses before anything is sent.
    for (qz_int32_t sticky : {csrc, cdst}) {
        // The double ties the error to one core descriptor, so the two rounds test the source's
        // check and the target's separately. The stored number comes back unchanged.
        fake->sticky_fd = sticky;
        fake->sticky_error = 5034;
        EXPECT_EQ(qzp_synthesize_file(src, dst, 0, 0, 1, e.data(), 0, &done), 5034);
    }
    fake->sticky_error = 0;
    EXPECT_TRUE(mf->includes.empty());
}

// The combined checksum is the checksum of the extents' bytes end to end,
// each extent known only by its own checksum and its 64-bit length.
TEST_F(SynthTest, CombinedChecksumEqualsTheReferences)
{
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> pieces;
    // The lengths put the pieces at offsets 0, 1, 8, 4104, 4107 and 5107. Three of these are not
    // multiples of 4, so joining XOR checksums has to rotate: the piece at offset 1 needs its
    // value turned left by 8 bits, the one at 4107 by 24.
    for (size_t len : {1u, 7u, 4096u, 3u, 1000u, 2u})
        pieces.emplace_back(len);
    std::vector<uint8_t> all;
    std::vector<qzp_extent_t> crc_ext, xor_ext;
    uint64_t off = 0;
    for (auto &p : pieces) {
        for (auto &b : p)
            b = static_cast<uint8_t>(rng());
        // Each piece's CRC starts from register 0 and knows nothing of the bytes before it. The
        // library has to carry the earlier result across the later piece's length to get the
        // checksum of the whole.
        crc_ext.push_back({off, p.size(), ref_crc(0, p.data(), p.size()), 0});
        xor_ext.push_back({off, p.size(), ref_xor(p), 0});
        off += p.size();
        all.insert(all.end(), p.begin(), p.end());
    }
    uint64_t done = 0;
    // Type 2 selects the CRC and type 1 the XOR. The target offset of 8192 is passed on and has no
    // part in the checksum.
    ASSERT_EQ(qzp_synthesize_file(src, dst, 8192, 0, crc_ext.size(), crc_ext.data(), 2, &done), 0);
    EXPECT_EQ(mf->includes.back().checksum, ref_crc(0, all.data(), all.size()));
    EXPECT_EQ(mf->includes.back().type, 2u);
    EXPECT_EQ(mf->includes.back().offset, 8192u);
    ASSERT_EQ(qzp_synthesize_file(src, dst, 0, 0, xor_ext.size(), xor_ext.data(), 1, &done), 0);
    EXPECT_EQ(mf->includes.back().checksum, ref_xor(all));
    // With type 0 the checksum sent is 0, although the extents still carry their own values.
    ASSERT_EQ(qzp_synthesize_file(src, dst, 0, 0, xor_ext.size(), xor_ext.data(), 0, &done), 0);
    EXPECT_EQ(mf->includes.back().checksum, 0u);

    // An extent of 2^32 + 5 zero bytes between two small ones: the length
    // shifts the first one's checksum by all its bytes, not its low 32 bits.
    const uint64_t big = (1ull << 32) + 5;
    const uint8_t a[] = {0x11, 0x22, 0x33}, b[] = {0x44, 0x55};
    // The middle extent can state checksum 0 without hashing 4 GiB, since a register that starts
    // at 0 stays 0 over zero bytes.
    qzp_extent_t ext[3] = {{0, 3, ref_crc(0, a, 3), 0}, {3, big, 0, 0}, {3 + big, 2, ref_crc(0, b, 2), 0}};
    // The double is told to report the full sum as done: 3 + big + 2 = big + 5, which does not fit
    // 32 bits either.
    mf->include_done = big + 5;
    ASSERT_EQ(qzp_synthesize_file(src, dst, 0, 0, 3, ext, 2, &done), 0);
    EXPECT_EQ(done, big + 5);
    EXPECT_EQ(mf->includes.back().checksum, ref_crc(ref_crc_zeros(ref_crc(0, a, 3), big), b, 2));
    EXPECT_EQ(mf->includes.back().extents[1], (std::pair<uint64_t, uint64_t>{3, big}));
}

// ---- diff ----

TEST_F(SynthTest, DiffStartBoundaryAndOffsets)
{
    const uint64_t mib4 = 4u << 20;
    // File 1 is 12 MiB and file 2 is 8 MiB + 1 byte. Offset 8 MiB therefore still has one byte of
    // file 2 behind it and is accepted, while 12 MiB is past its end.
    pf->fstat_size[csrc] = 3 * mib4;
    pf->fstat_size[cdst] = 2 * mib4 + 1;
    struct row {
        const char *what;
        // Accepted rows have equal offsets on a multiple of 4 MiB. 6 MiB fails although both sides
        // agree. Flag 0x8 is refused alone but accepted with 0x1, as 0x9.
        uint64_t o1, o2;
        uint32_t flags;
        int rc;
    } rows[] = {
        {"both 4 MiB", mib4, mib4, 0, 0},
        {"4 MiB and 4 MiB + 1", mib4, mib4 + 1, 0, 5008},
        {"both 6 MiB", 6u << 20, 6u << 20, 0, 5008},
        {"flags 0x8", 0, 0, 0x8, 5008},
        {"flags 0x9", 0, 0, 0x9, 0},
        {"at file 2's last block", 2 * mib4, 2 * mib4, 0, 0},
        {"past file 2's size", 3 * mib4, 3 * mib4, 0, 5008},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        mf->calls.clear();
        EXPECT_EQ(qzp_diff_start(src, r.o1, dst, r.o2, 100, 200, r.flags), r.rc);
        EXPECT_EQ(mf->calls.size(), r.rc == 0 ? 1u : 0u);
    }
    EXPECT_EQ(qzp_diff_start(src, 0, src, 0, 1, 1, 0), 5008);
    mf->calls.clear();
    ASSERT_EQ(qzp_diff_start(src, mib4, dst, mib4, 100, 200, 1), 0);
    EXPECT_EQ(mf->calls, std::vector<std::string>{"diff_start " + std::to_string(csrc) + " 4194304 " +
                                                  std::to_string(cdst) + " 4194304 100 200 1"});
}

TEST_F(SynthTest, DiffStatusRegions)
{
    // The result starts with a marker pointer and a count of 77, so the test can tell a field that
    // was written from one left alone: the count becomes 0, the pointer stays.
    qzp_diff_region_t keep{{1, 2, 3}};
    qzp_diff_result_t res{&keep, 77};
    uint8_t done = 0;
    ASSERT_EQ(qzp_diff_status(src, dst, 0, 0, 0, &res, &done), 0);
    EXPECT_EQ(res.count, 0u);
    EXPECT_EQ(res.regions, &keep) << "no regions: the pointer is not written";
    EXPECT_EQ(done, 1);

    mf->regions = {{{0, 4096, 1}}, {{8192, 4096, 2}}};
    mf->diff_done = 0;
    ASSERT_EQ(qzp_diff_status(src, dst, 0, 0, 0, &res, &done), 0);
    ASSERT_EQ(res.count, 2u);
    ASSERT_NE(res.regions, &keep);
    EXPECT_EQ(res.regions[1].value[0], 8192u);
    EXPECT_EQ(res.regions[1].value[2], 2u);
    EXPECT_EQ(done, 0);
    // The regions come back as one block that the caller frees with a single qzpi_free.
    qzpi_free(res.regions);

    // The appliance lacks the procedure: reported as not supported; the
    // core's array is freed also then (ASan's leak check).
    mf->fail["diff_status"] = 5007;
    // The double still holds the two regions set above, so there is an array to free on this
    // failing path. The caller's pointer stays null.
    qzp_diff_result_t r2{nullptr, 0};
    EXPECT_EQ(qzp_diff_status(src, dst, 0, 0, 0, &r2, &done), 5045);
    EXPECT_EQ(r2.regions, nullptr);
    mf->fail.clear();
    EXPECT_EQ(qzp_diff_status(src, dst, 0, 0, 1, &r2, &done), 5008);
    EXPECT_EQ(qzp_diff_status(src, dst, 0, 0, 0, nullptr, &done), 5008);
    EXPECT_EQ(qzp_diff_stop(src, dst, 0, 1), 5008);
    EXPECT_EQ(qzp_diff_stop(src, src, 0, 0), 5008);
    ASSERT_EQ(qzp_diff_stop(src, dst, 0, 0), 0);
    EXPECT_EQ(mf->calls.back(), "diff_stop " + std::to_string(csrc) + " " + std::to_string(cdst) + " 0 0");
}

// ---- files on another appliance ----

TEST_F(SynthTest, RemoteFileFlagsHostsAndVersions)
{
    std::string su = "su1", pn = "rf", empty;
    qzp_path_t p{c(su), c(pn)}, unit{c(su), c(empty)};
    // A host name of 255 characters is the longest accepted. The strings are declared outside the
    // rows because those keep bare pointers into them.
    std::string h255(255, 'h'), h256(256, 'h');
    struct row {
        uint32_t in_flags;
        const char *host;
        int rc;
    } rows[] = {
        {0x105, "node2", 0},        {0x206, "node2", 0},        {0x101, "node2", 5008},
        {0x7, "node2", 5008},       {0x104, "node2", 5008},     {0x105, h255.c_str(), 0},
        {0x105, h256.c_str(), 5008}, {0x105, "", 5008},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.in_flags) + " " + std::to_string(std::strlen(r.host)));
        mf->calls.clear();
        qzp_descriptor_t fd = 0;
        EXPECT_EQ(qzp_open_remote_file(conn, r.host, &p, r.in_flags, 0644, &fd), r.rc);
        // A refused row makes no call on the double, so the flags and the host are checked before
        // anything is sent.
        EXPECT_EQ(mf->calls.size(), r.rc == 0 ? 1u : 0u);
        if (r.rc == 0) {
            EXPECT_EQ(mf->calls[0], "remfilecreate 0 " + std::string(r.host) + ":su1/rf");
            EXPECT_GT(fd, 0);
            EXPECT_EQ(qzp_close_file(fd), 0);
        }
    }
    mf->calls.clear();
    EXPECT_EQ(qzp_unlink_remote_file(conn, "node2", &unit), 5008) << "the unit itself";
    EXPECT_EQ(qzp_unlink_remote_file(conn, h256.c_str(), &p), 5008);
    EXPECT_TRUE(mf->calls.empty());
    ASSERT_EQ(qzp_unlink_remote_file(conn, "node2", &p), 0);
    EXPECT_EQ(mf->calls, std::vector<std::string>{"remfiledelete 0 node2:su1/rf"});

    // Protocol 16 gets 5045 for both operations with no call made, and 17 is the first tried here
    // that works. The two calls counted then are the create and the delete; the close adds no
    // entry to this list.
    for (uint32_t v : {16u, 17u}) {
        SCOPED_TRACE(v);
        fake->protocol_version = v;
        mf->calls.clear();
        qzp_descriptor_t fd = 0;
        int want = v == 16 ? 5045 : 0;
        EXPECT_EQ(qzp_open_remote_file(conn, "node2", &p, 0x105, 0, &fd), want);
        if (want == 0) {
            EXPECT_EQ(qzp_close_file(fd), 0);
        }
        EXPECT_EQ(qzp_unlink_remote_file(conn, "node2", &p), want);
        EXPECT_EQ(mf->calls.size(), want == 0 ? 2u : 0u);
    }
}

// ---- pass-through records ----

TEST_F(SynthTest, ImageSetCopiesBoundedNames)
{
    // The parentheses zero the whole record, so the fields not set below are empty names and zero
    // lengths.
    auto *a = new qzpi_imageset_args_t();
    a->operation = 3;
    a->value = 99;
    std::strcpy(a->name, "img");
    std::strcpy(a->host, "node2");
    // A name that fills this field is still accepted. The copy must stop at the field's end and
    // add the terminator itself, or it would run on into the next field.
    std::memset(a->su_name, 'u', sizeof a->su_name);  // 51 characters, no terminator
    std::strcpy(a->name2, "second");
    std::strcpy(a->path3, "third/path");
    a->fh1.len = 64;
    a->values[2] = 5;
    a->block4096[4095] = 0x7E;
    qzpi_imageset_result_t res{};
    // The answer arrives as 32-bit words. Status takes the first as its high half and the second
    // as its low half: 1 and 2 give 4294967298.
    mf->imageset_answer = qzcl_imageset_result_t{{1, 2, 0, 9}};
    ASSERT_EQ(qzpi_imagesetop(conn, a, &res), 0);
    EXPECT_EQ(res.status, (1ull << 32) | 2u);
    EXPECT_EQ(res.num_images, 9u);
    EXPECT_EQ(mf->imageset.op, 3u);
    EXPECT_EQ(mf->imageset.value, 99u);
    EXPECT_STREQ(mf->imageset.text1, "img");
    EXPECT_STREQ(mf->imageset.text2, "node2");
    EXPECT_EQ(std::string(mf->imageset.text3), std::string(51, 'u'));
    EXPECT_STREQ(mf->imageset.text4, "second");
    EXPECT_STREQ(mf->imageset.path[2], "third/path");
    EXPECT_EQ(mf->imageset.fh1.len, 64u);
    EXPECT_EQ(mf->imageset.values[2], 5u);
    EXPECT_EQ(mf->imageset.block4096[4095], 0x7E);

    mf->calls.clear();
    // Unlike su_name, a host without a terminator is refused.
    std::memset(a->host, 'h', sizeof a->host);  // fills its field
    EXPECT_EQ(qzpi_imagesetop(conn, a, &res), 5008);
    // The host is made valid again, so the next refusal comes from the handle length alone: 64
    // passed above, 65 does not.
    std::strcpy(a->host, "node2");
    a->fh2.len = 65;
    EXPECT_EQ(qzpi_imagesetop(conn, a, &res), 5008);
    EXPECT_EQ(qzpi_imagesetop(conn, nullptr, &res), 5008);
    EXPECT_TRUE(mf->calls.empty());
    delete a;
}

TEST_F(SynthTest, RemoteFileopFields)
{
    auto *a = new qzpi_remote_fileop_args_t();
    a->operation = 0;
    a->value = 41;
    std::strcpy(a->host, "node2");
    std::strcpy(a->path1, "su1/there");
    std::strcpy(a->path2, "su1/here");
    a->fh1.len = 3;
    a->fh1.data[0] = 0xAA;
    a->fh2.len = 2;
    qzpi_remote_fileop_result_t res;
    // The result is filled with 0xCC, so a field the call failed to write would not pass for a
    // zero or a right value.
    std::memset(&res, 0xCC, sizeof res);
    ASSERT_EQ(qzpi_remote_fileop(conn, a, &res), 0);
    EXPECT_STREQ(mf->fileop.target_host, "node2");
    EXPECT_STREQ(mf->fileop.target_path, "su1/there");
    EXPECT_STREQ(mf->fileop.local_path, "su1/here");
    // The handles come back crossed: the 3-byte fh1 that was sent is in the result's fh2, and the
    // 2-byte fh2 is in its fh1. The value sent as 41 is 42 in the answer, so it is not the
    // argument copied back.
    EXPECT_EQ(res.fh2.len, 3u);
    EXPECT_EQ(res.fh2.data[0], 0xAA);
    EXPECT_EQ(res.fh1.len, 2u);
    EXPECT_EQ(res.value[0], 42u);
    mf->calls.clear();
    // The path fills its field and leaves no terminator, so the call is refused before the double
    // sees it.
    std::memset(a->path2, 'p', sizeof a->path2);
    EXPECT_EQ(qzpi_remote_fileop(conn, a, &res), 5008);
    EXPECT_TRUE(mf->calls.empty());
    delete a;
}

}  // namespace
