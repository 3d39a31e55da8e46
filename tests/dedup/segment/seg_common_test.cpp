/*
 * Checks segment checksums, fingerprints and reference lists against a slow model built here from
 * plain byte loops and OpenSSL's SHA1. Seeded random bytes are cut into page lists, references
 * with a preset fingerprint are filled from them, and the results are compared with the model's
 * digest and checksum. The batch tests share one order of calls: initialise, add a reference,
 * advance the page pointer by the returned count, and sync before the final results are read.
 * Inputs are deterministic because the generators have fixed seeds, so adding or moving a draw
 * changes the data that follows it in that test.
 */
#include "dedup/segment/seg_common.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <random>
#include <vector>

#include "dedup/segment/qz_qzcp.h"
#include "support/qz_page_testlist.h"

namespace {

using bytes_t = std::vector<qz_uint8_t>;

// ---- the reference model, straight from the definitions ----

bytes_t model_header(qz_uint32_t type = 0)
{
    // The third word carries the segment type, so equal data under two types gives different
    // digests.
    const qz_uint32_t w[4] = {SEG_FP_HDR_WORD0, SEG_FP_HDR_WORD1, type, 0};
    bytes_t h;
    // Shifting writes the low byte first whatever the host's byte order: 0x01020304 becomes 04 03
    // 02 01.
    for (qz_uint32_t v : w)
        for (int k = 0; k < 4; k++)
            h.push_back(static_cast<qz_uint8_t>(v >> (8 * k)));
    return h;
}

// SHA-1 over the 16-byte header, the data and the same header again. An empty segment therefore
// still hashes 32 bytes, and the type enters the digest twice.
bytes_t model_digest(const bytes_t &d, qz_uint32_t type = 0)
{
    bytes_t m = model_header(type);
    m.insert(m.end(), d.begin(), d.end());
    bytes_t h = model_header(type);
    m.insert(m.end(), h.begin(), h.end());
    bytes_t md(20);
    SHA1(m.data(), m.size(), md.data());
    return md;
}

// Byte i goes to lane i % 4, which equals XORing little-endian words with a zero-padded tail. For
// 61 62 63 64 65 the first four bytes give 0x64636261, then 0x65 meets 0x61 in the low lane and
// leaves 0x64636204.
qz_uint32_t model_xor32(const bytes_t &d)
{
    qz_uint32_t r = 0;
    for (size_t i = 0; i < d.size(); i++)
        r ^= static_cast<qz_uint32_t>(d[i]) << (8 * (i % 4));
    return r;
}

// Bitwise reflected CRC-32C, but the register starts at 0 and is not inverted at the end, so the
// values differ from the usual CRC-32C. That keeps it linear: empty input gives 0 and leading zero
// bytes leave the register at 0, which lets pieces be combined by shift and XOR.
qz_uint32_t model_crc(const bytes_t &d)
{
    qz_uint32_t c = 0;
    for (qz_uint8_t b : d) {
        c ^= b;
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ ((c & 1) ? 0x82F63B78u : 0);
    }
    return c;
}

// Only the CRC bit is tested, so kind bits in the same value would not change the choice.
qz_uint32_t model_chk(const bytes_t &d, qz_uint32_t flags)
{
    return (flags & SEG_REF_CHKSUM_CRC32C) ? model_crc(d) : model_xor32(d);
}

bytes_t digest_of(const seg_ref_t &r) { return bytes_t(r.fp.digest, r.fp.digest + 20); }

bytes_t random_bytes(std::mt19937 &rng, size_t n)
{
    bytes_t v(n);
    for (auto &b : v)
        b = static_cast<qz_uint8_t>(rng());
    return v;
}

// The range must lie inside d, since iterators past the end are undefined and nothing here checks
// for it.
bytes_t slice(const bytes_t &d, size_t off, size_t n) { return bytes_t(d.begin() + off, d.begin() + off + n); }

// A page list holding `d`, cut into pages of random sizes (some empty).
struct paged {
    // Pointers handed out by at() lead into this list, so the object has to outlive their use.
    std::unique_ptr<qz_page_testlist> pl;
    paged(const bytes_t &d, std::mt19937 &rng, qz_uint32_t max_page = 700)
    {
        std::vector<qz_uint32_t> sizes;
        for (size_t left = d.size(); left;) {
            // About one page in five is empty, the others hold 1 to max_page bytes. The clamp on
            // the next line fits the last page to what is left: a draw of 650 with 300 bytes left
            // gives a page of 300.
            qz_uint32_t n = rng() % 5 == 0 ? 0 : 1 + rng() % max_page;
            n = static_cast<qz_uint32_t>(std::min<size_t>(n, left));
            sizes.push_back(n);
            left -= n;
        }
        // The list ends in an empty page, which also keeps it from having no pages at all when d
        // is empty.
        sizes.push_back(0);
        pl = std::make_unique<qz_page_testlist>(sizes);
        size_t off = 0;
        for (auto &pg : pl->pages) {
            std::memcpy(pg->data, d.data() + off, pg->size);
            off += pg->size;
        }
    }
    qz_pointer_t at(qz_uint32_t offset)
    {
        qz_pointer_t p;
        qz_page_logical_to_physical(&pl->list, offset, &p);
        return p;
    }
};

// Ring-like records: a reference at the start of every 72-byte record.
struct record {
    // Must stay the first member: the stride leads from the start of one reference to the start of
    // the next.
    seg_ref_t ref;
    qz_uint8_t rest[72 - sizeof(seg_ref_t)];
};
// Distance between neighbouring references. A group is added through its LEFT reference alone, and
// the others are reached by this step, so the records of a group must be contiguous.
constexpr size_t k_stride = sizeof(record);

// The size is cut to 16 bits, so 65536 would silently become 0. Kind and flags share one byte. The
// whole fingerprint, checksum included, gets the preset byte, which is how a reference not yet
// filled is recognised.
seg_ref_t make_ref(qz_uint32_t size, qz_uint32_t kind, qz_uint32_t flags)
{
    seg_ref_t r;
    r.size = static_cast<qz_uint16_t>(size);
    r.type = SEG_TYPE_L0;
    r.flags = static_cast<qz_uint8_t>(kind | flags);
    std::memset(&r.fp, SEG_FP_UNFILLED_BYTE, sizeof r.fp);
    return r;
}

// ---- checksum contexts ----

TEST(SegChksum, XorWordsSplitsAndCombine)
{
    const qz_uint8_t abcde[] = {0x61, 0x62, 0x63, 0x64, 0x65};
    qz_uint32_t v;
    seg_chksum_buf_t0(abcde, 4, 0, &v);
    EXPECT_EQ(v, 0x64636261u);
    seg_chksum_buf_t0(abcde, 5, 0, &v);
    EXPECT_EQ(v, 0x64636204u);
    seg_chksum_ctx_t c;
    seg_chksum_init_t0(&c, 0);
    // The split after two bytes makes the second piece start in lane 2, so the context has to
    // remember its position between updates.
    seg_chksum_update_t0(&c, abcde, 2);
    seg_chksum_update_t0(&c, abcde + 2, 3);
    seg_chksum_final_t0(&c, &v);
    EXPECT_EQ(v, 0x64636204u);

    // Three bytes held: the piece's checksum enters rotated left by 24 bits.
    seg_chksum_init_t0(&c, 0);
    seg_chksum_update_t0(&c, abcde, 3);
    qz_uint32_t before;
    // Taking the final value does not end the stream: the same context goes on to a combine and is
    // finalised again.
    seg_chksum_final_t0(&c, &before);
    seg_chksum_combine_t0(&c, 0x11223344u, 9);
    seg_chksum_final_t0(&c, &v);
    EXPECT_EQ(v, before ^ 0x44112233u);
    // Combined pieces count towards the length like bytes that were fed: 3 + 9 = 12.
    EXPECT_EQ(c.u.x.length, 12u);

    // Empty streams are 0 in both modes; a CRC piece of length 0 only XORs.
    for (qz_uint32_t flags : {0u, SEG_REF_CHKSUM_CRC32C}) {
        seg_chksum_buf_t0(abcde, 0, flags, &v);
        EXPECT_EQ(v, 0u);
    }
    seg_chksum_init_t0(&c, SEG_REF_CHKSUM_CRC32C);
    seg_chksum_combine_t0(&c, 0xABCDu, 0);
    seg_chksum_final_t0(&c, &v);
    EXPECT_EQ(v, 0xABCDu);
}

TEST(SegChksum, CombineOfPiecesEqualsWholeInBothModes)
{
    std::mt19937 rng(2);
    for (qz_uint32_t flags : {0u, SEG_REF_CHKSUM_CRC32C}) {
        for (int it = 0; it < 30; it++) {
            // The length may be 0. Then no piece is combined and the untouched context must give
            // 0.
            bytes_t d = random_bytes(rng, rng() % 5000);
            seg_chksum_ctx_t c;
            seg_chksum_init_t0(&c, flags);
            for (size_t off = 0; off < d.size();) {
                // Pieces of 1 to 700 bytes put most joins off a word boundary, so a wrong rotation
                // or shift would show in the total.
                size_t n = std::min<size_t>(1 + rng() % 700, d.size() - off);
                qz_uint32_t piece;
                seg_chksum_buf_t0(d.data() + off, n, flags, &piece);
                seg_chksum_combine_t0(&c, piece, n);
                off += n;
            }
            qz_uint32_t v;
            seg_chksum_final_t0(&c, &v);
            ASSERT_EQ(v, model_chk(d, flags));
        }
    }
}

TEST(SegChksum, PagesShortListAndWrongType)
{
    std::mt19937 rng(4);
    bytes_t d = random_bytes(rng, 3000);
    paged p(d, rng);
    qz_pointer_t pp = p.at(100);
    qz_uint32_t v = 0x5555u;
    ASSERT_EQ(seg_chksum_pages_t0(&pp, 2000, SEG_REF_CHKSUM_CRC32C, &v), nullptr);
    EXPECT_EQ(v, model_crc(slice(d, 100, 2000)));
    v = 0x5555u;
    // The first call moved the pointer on by 2000, from 100 to 2100, so 900 of the 3000 bytes
    // remain and 901 is one too many. The caller's value must survive the failure.
    qz_err_t *e = seg_chksum_pages_t0(&pp, 901, 0, &v);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_OVERFLOW);
    EXPECT_EQ(v, 0x5555u);
    seg_fp_t fp;
    pp = p.at(0);
    e = seg_fp_pages_t0(&pp, 3001, 0, &fp);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_OVERFLOW);

    seg_chksum_ctx_t c;
    seg_chksum_init_t0(&c, 0);
    // A context of another segment type trips the assertion. The update runs in a child process,
    // and the match is on the assertion's text, so rewording that condition fails this test.
    c.seg_type = 1;
    EXPECT_DEATH(seg_chksum_update_t0(&c, d.data(), 1), "ctx->seg_type == SEG_TYPE_L0");
}

// ---- whole segments: one at a time and in the batch ----

TEST(SegFp, WholeSegmentsMatchTheModelInEveryPath)
{
    std::mt19937 rng(6);
    for (qz_uint32_t flags : {0u, SEG_REF_CHKSUM_CRC32C}) {
        std::vector<bytes_t> segs;
        // With 32 bytes of headers the hashed length runs from 32 to 232, which crosses several
        // SHA-1 block and padding edges. At 24 data bytes, for example, the padding first needs a
        // second block.
        for (size_t n = 0; n <= 200; n++)
            segs.push_back(random_bytes(rng, n));
        for (int i = 0; i < 30; i++)
            segs.push_back(random_bytes(rng, 1 + rng() % SEG_SIZE_MAX));
        bytes_t stream;
        for (auto &s : segs)
            stream.insert(stream.end(), s.begin(), s.end());
        paged p(stream, rng);
        std::vector<record> recs(segs.size());
        std::vector<record> sync_recs(segs.size());
        seg_fp_batch_t *batch = new seg_fp_batch_t;
        seg_fp_batch_t *sync = new seg_fp_batch_t;
        seg_fp_pages_batch_init(batch, 0);
        seg_fp_pages_batch_init(sync, 1);
        // Each batch has its own pointer, since adding a reference does not advance it; the caller
        // does.
        qz_pointer_t pp = p.at(0), sp = pp;
        for (size_t i = 0; i < segs.size(); i++) {
            recs[i].ref = make_ref(static_cast<qz_uint32_t>(segs[i].size()), SEG_REF_FULL, flags);
            // Copied before either batch has seen it, so both references start from the preset
            // fingerprint.
            sync_recs[i].ref = recs[i].ref;
            qz_uint32_t n = seg_fp_pages_batch_addref_t0(batch, &pp, &recs[i].ref, k_stride);
            ASSERT_EQ(n, segs[i].size());
            qz_page_advance_pointer_or_panic(n, &pp);
            seg_fp_pages_batch_addref_t0(sync, &sp, &sync_recs[i].ref, k_stride);
            qz_page_advance_pointer_or_panic(n, &sp);
        }
        // Until the sync, segments may still be in progress and their references unfilled.
        seg_fp_pages_batch_sync(batch);
        seg_fp_pages_batch_sync(sync);
        EXPECT_EQ(batch->busy_mask, 0u);
        for (size_t i = 0; i < segs.size(); i++) {
            const bytes_t want = model_digest(segs[i]);
            const qz_uint32_t want_chk = model_chk(segs[i], flags);
            ASSERT_EQ(digest_of(recs[i].ref), want) << "len " << segs[i].size();
            ASSERT_EQ(recs[i].ref.fp.chksum, want_chk) << "len " << segs[i].size();
            ASSERT_EQ(digest_of(sync_recs[i].ref), want);
            ASSERT_EQ(sync_recs[i].ref.fp.chksum, want_chk);
            seg_fp_t flat;
            seg_fp_buf_t0(segs[i].data(), segs[i].size(), flags, &flat);
            // Compares digest and checksum at once, tying the contiguous-buffer path to the batch.
            ASSERT_EQ(std::memcmp(&flat, &recs[i].ref.fp, sizeof flat), 0);
        }
        delete batch;
        delete sync;
    }
}

TEST(SegFp, FifthReferenceWaitsForAFreeSlot)
{
    std::mt19937 rng(8);
    const size_t sizes[5] = {9000, 100, 5000, 3000, 20};
    bytes_t stream = random_bytes(rng, 9000 + 100 + 5000 + 3000 + 20);
    paged p(stream, rng, 4096);
    record recs[5];
    auto *batch = new seg_fp_batch_t;
    seg_fp_pages_batch_init(batch, 0);
    qz_pointer_t pp = p.at(0);
    size_t off = 0;
    for (int i = 0; i < 5; i++) {
        recs[i].ref = make_ref(static_cast<qz_uint32_t>(sizes[i]), SEG_REF_FULL, 0);
        qz_page_advance_pointer_or_panic(seg_fp_pages_batch_addref_t0(batch, &pp, &recs[i].ref, k_stride), &pp);
        // Four references fill the four slots, bits 0 to 3. The fifth cannot start before one of
        // them completes.
        if (i == 3) {
            EXPECT_EQ(batch->busy_mask, 0xFu);
        }
    }
    // The fifth took the slot of the first to finish (the 100-byte one).
    EXPECT_EQ(qz_qzcp_refs_fp_valid(&recs[1].ref, 1), 1);
    // The 9000-byte segment is still being hashed, and its reference keeps the preset bytes until
    // it finishes.
    EXPECT_EQ(qz_qzcp_refs_fp_valid(&recs[0].ref, 1), 0);
    seg_fp_pages_batch_sync(batch);
    std::vector<seg_ref_t> refs;
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(digest_of(recs[i].ref), model_digest(slice(stream, off, sizes[i])));
        off += sizes[i];
        // The validity check takes a plain array of references without a stride, so they are
        // gathered from the 72-byte records first.
        refs.push_back(recs[i].ref);
    }
    EXPECT_EQ(qz_qzcp_refs_fp_valid(refs.data(), 5), 1);
    delete batch;
}

// A reference of another type is a whole segment whatever its kind bits say;
// its header carries the type, and its checksum comes from the pages.
TEST(SegFp, OtherTypesAreWholeSegments)
{
    std::mt19937 rng(14);
    bytes_t stream = random_bytes(rng, 5000);
    paged p(stream, rng, 900);
    for (qz_uint32_t synchronous : {0u, 1u}) {
        for (qz_uint32_t flags : {0u, SEG_REF_CHKSUM_CRC32C}) {
            record recs[2];
            recs[0].ref = make_ref(3000, SEG_REF_LEFT, flags);
            // With this type the LEFT kind no longer opens a group: the add returns 3000, the
            // reference's own size, and leaves the next reference to be added separately.
            recs[0].ref.type = 7;
            recs[1].ref = make_ref(2000, SEG_REF_FULL, flags);
            auto *batch = new seg_fp_batch_t;
            seg_fp_pages_batch_init(batch, synchronous);
            qz_pointer_t pp = p.at(0);
            ASSERT_EQ(seg_fp_pages_batch_addref_t0(batch, &pp, &recs[0].ref, k_stride), 3000u);
            qz_page_advance_pointer_or_panic(3000, &pp);
            seg_fp_pages_batch_addref_t0(batch, &pp, &recs[1].ref, k_stride);
            seg_fp_pages_batch_sync(batch);
            delete batch;
            EXPECT_EQ(digest_of(recs[0].ref), model_digest(slice(stream, 0, 3000), 7));
            EXPECT_EQ(recs[0].ref.fp.chksum, model_chk(slice(stream, 0, 3000), flags));
            EXPECT_EQ(digest_of(recs[1].ref), model_digest(slice(stream, 3000, 2000)));
        }
    }
}

// ---- embedded-marker groups ----

struct group_case {
    qz_uint32_t left;
    // Empty when RIGHT directly follows LEFT. INLINE sizes may not exceed 20, because those bytes
    // are kept in the digest field itself.
    std::vector<qz_uint32_t> middle; // one EMBEDDED size, or the INLINE sizes
    bool embedded;
    qz_uint32_t right;
};

TEST(SegFp, GroupsMatchTheModelAndCombineToTheWholeChecksum)
{
    const group_case cases[] = {
        {1000, {64}, true, 3000},     {777, {4096}, true, 1},   {5, {20, 20, 8}, false, 9000},
        {1500, {}, false, 1501},      {1, {4}, false, 2},       {30000, {12}, true, 30000},
    };
    std::mt19937 rng(10);
    for (const group_case &g : cases) {
        for (qz_uint32_t flags : {0u, SEG_REF_CHKSUM_CRC32C}) {
            for (qz_uint32_t synchronous : {0u, 1u}) {
                // A whole segment before the group, so the batch has company.
                const qz_uint32_t lead = 333;
                qz_uint32_t m = 0;
                for (qz_uint32_t s : g.middle)
                    m += s;
                bytes_t stream = random_bytes(rng, lead + g.left + m + g.right);
                paged p(stream, rng, 2000);
                // The records are complete before the first add. The batch writes results into
                // them as late as the sync, so a push_back in between could move them away from
                // under it.
                std::vector<record> recs;
                recs.push_back({make_ref(lead, SEG_REF_FULL, flags), {}});
                recs.push_back({make_ref(g.left, SEG_REF_LEFT, flags), {}});
                for (qz_uint32_t s : g.middle)
                    recs.push_back({make_ref(s, g.embedded ? SEG_REF_EMBEDDED : SEG_REF_INLINE, flags), {}});
                recs.push_back({make_ref(g.right, SEG_REF_RIGHT, flags), {}});
                auto *batch = new seg_fp_batch_t;
                seg_fp_pages_batch_init(batch, synchronous);
                qz_pointer_t pp = p.at(0);
                qz_page_advance_pointer_or_panic(seg_fp_pages_batch_addref_t0(batch, &pp, &recs[0].ref, k_stride), &pp);
                // One call takes the whole group and returns its full span, marker included: 5 +
                // 48 + 9000 = 9053 for the third case.
                ASSERT_EQ(seg_fp_pages_batch_addref_t0(batch, &pp, &recs[1].ref, k_stride), g.left + m + g.right);
                seg_fp_pages_batch_sync(batch);
                delete batch;

                const bytes_t left = slice(stream, lead, g.left), mid = slice(stream, lead + g.left, m),
                              right = slice(stream, lead + g.left + m, g.right);
                // LEFT is fingerprinted over both data halves joined with the marker cut out, so
                // the marker's content has no effect on the digest.
                bytes_t lr = left;
                lr.insert(lr.end(), right.begin(), right.end());
                const seg_ref_t &L = recs[1].ref, &R = recs.back().ref;
                EXPECT_EQ(digest_of(L), model_digest(lr));
                EXPECT_EQ(L.fp.chksum, model_chk(lr, flags));
                EXPECT_EQ(digest_of(R), bytes_t(20, 0));
                // In XOR mode LEFT already covers the right half in the proper lanes, because the
                // marker totals here are multiples of four: with 5 and 48 the right half starts at
                // 5 when joined and at 53 in the group, both lane 1. RIGHT then adds nothing. In
                // CRC mode the distance itself matters, so RIGHT carries a correction, which the
                // running checksum below verifies.
                if (!(flags & SEG_REF_CHKSUM_CRC32C)) {
                    EXPECT_EQ(R.fp.chksum, 0u);
                }
                size_t moff = 0;
                for (size_t i = 0; i < g.middle.size(); i++) {
                    // Index 0 is the leading whole segment and 1 is LEFT, so the middle starts at
                    // 2.
                    const seg_ref_t &M = recs[2 + i].ref;
                    const bytes_t mb = slice(mid, moff, g.middle[i]);
                    if (g.embedded) {
                        EXPECT_EQ(digest_of(M), model_digest(mb));
                    } else {
                        bytes_t inl = mb;
                        // An INLINE digest is the marker's own bytes padded with zeros, so 4 bytes
                        // are followed by 16 zeros.
                        inl.resize(20, 0);
                        EXPECT_EQ(digest_of(M), inl);
                    }
                    EXPECT_EQ(M.fp.chksum, model_chk(mb, flags));
                    moff += g.middle[i];
                }
                // A file's running checksum combines reference checksums in order.
                seg_chksum_ctx_t c;
                seg_chksum_init_t0(&c, flags);
                // Order and sizes both matter, as each size decides how far the earlier checksums
                // are shifted. LEFT is combined with its own size although its checksum covers
                // both halves.
                for (const record &r : recs)
                    seg_chksum_combine_t0(&c, r.ref.fp.chksum, r.ref.size);
                qz_uint32_t v;
                seg_chksum_final_t0(&c, &v);
                EXPECT_EQ(v, model_chk(stream, flags)) << "left " << g.left << " flags " << flags;
            }
        }
    }
}

TEST(SegFp, BatchSeedIsTheXorOfTheNonDataWords)
{
    // 23 and 24 straddle a padding edge: 32 + 23 bytes plus the 0x80 byte end at 56 and fit one
    // block, one more byte needs two. Lengths that are not multiples of four also move the second
    // header to other lanes.
    for (qz_uint32_t n : {0u, 1u, 23u, 24u, 31u, 32u, 100u, 4095u}) {
        bytes_t zeros(n, 0); // data contributes nothing: the engine's XOR is the seed's
        bytes_t m = model_header();
        m.insert(m.end(), zeros.begin(), zeros.end());
        bytes_t h = model_header();
        m.insert(m.end(), h.begin(), h.end());
        // Taken before the padding is appended, because SHA-1 stores the length of the message
        // alone.
        const qz_uint64_t bits = m.size() * 8ull;
        m.push_back(0x80);
        while (m.size() % 64 != 56)
            m.push_back(0);
        // The length goes in big-endian: 55 bytes are 440 bits, so the block ends in 01 B8.
        for (int i = 7; i >= 0; i--)
            m.push_back(static_cast<qz_uint8_t>(bits >> (8 * i)));
        qz_uint64_t acc = 0;
        for (size_t i = 0; i < m.size(); i++)
            acc ^= static_cast<qz_uint64_t>(m[i]) << (8 * (i % 8));
        // XORing the two halves of the 64-bit lanes gives the same value as folding by 32-bit
        // words from the start.
        EXPECT_EQ(seg_fp_pages_batch_chksum_seed(n), static_cast<qz_uint32_t>(acc >> 32) ^ static_cast<qz_uint32_t>(acc));
    }
}

// ---- reference lists ----

TEST(QzQzcp, UnfilledTest)
{
    seg_ref_t refs[3] = {make_ref(10, 0, 0), make_ref(10, 0, 0), make_ref(10, 0, 0)};
    // An empty list counts as filled.
    EXPECT_EQ(qz_qzcp_refs_fp_valid(refs, 0), 1);
    std::memset(&refs[0].fp, 0, sizeof refs[0].fp);
    std::memset(&refs[2].fp, 1, sizeof refs[2].fp);
    // The middle reference still holds the preset bytes, and one such entry is enough to fail the
    // list.
    EXPECT_EQ(qz_qzcp_refs_fp_valid(refs, 3), 0);
    refs[1].fp.digest[19] = 0; // four words still preset: counts as filled
    EXPECT_EQ(qz_qzcp_refs_fp_valid(refs, 3), 1);
}

TEST(QzQzcp, ReferenceListChecksumOverTheWireForm)
{
    // 4660 is 0x1234, so the widened size must read 00 00 12 34; 65535 shows that it is not
    // sign-extended.
    seg_ref_t refs[2] = {make_ref(4660, SEG_REF_LEFT, SEG_REF_CHKSUM_CRC32C), make_ref(65535, SEG_REF_RIGHT, 0)};
    for (int i = 0; i < 20; i++) {
        refs[0].fp.digest[i] = static_cast<qz_uint8_t>(i + 1);
        refs[1].fp.digest[i] = static_cast<qz_uint8_t>(0xA0 + i);
    }
    refs[0].fp.chksum = 0x01020304u;
    refs[1].fp.chksum = 0xCAFEBABEu;
    // The expected bytes, written out: count, then per reference three
    // widened words and six fingerprint words, all big-endian, each digest
    // group of four bytes reversed.
    bytes_t want = {0, 0, 0, 2};
    auto be = [&](qz_uint32_t v) {
        for (int k = 3; k >= 0; k--)
            want.push_back(static_cast<qz_uint8_t>(v >> (8 * k)));
    };
    for (const seg_ref_t &r : refs) {
        be(r.size);
        be(r.type);
        be(r.flags);
        for (int j = 0; j < 5; j++)
            for (int k = 3; k >= 0; k--)
                want.push_back(r.fp.digest[4 * j + k]);
        be(r.fp.chksum);
    }
    ASSERT_EQ(want.size(), 4u + 2 * QZ_QZCP_XDR_SEG_REF_LEN);
    seg_ref_t *p = refs;
    qz_uint32_t crc = 0;
    ASSERT_EQ(qz_qzcp_generate_refs_net_order_crc(10, &p, 2, &crc), 1);
    EXPECT_EQ(crc, model_crc(want));
    // With no references the count word is still covered, here four zero bytes.
    ASSERT_EQ(qz_qzcp_generate_refs_net_order_crc(10, &p, 0, &crc), 1);
    EXPECT_EQ(crc, model_crc(bytes_t(4, 0)));
    crc = 77;
    // Two references do not fit a first argument of 1: the call reports 0 and leaves the caller's
    // checksum alone.
    EXPECT_EQ(qz_qzcp_generate_refs_net_order_crc(1, &p, 2, &crc), 0);
    EXPECT_EQ(crc, 77u);

}

TEST(QzQzcp, VerifyRefsTexts)
{
    std::mt19937 rng(12);
    bytes_t d = random_bytes(rng, 300);
    seg_ref_t refs[2] = {make_ref(100, 0, 0), make_ref(200, 0, 0)};
    seg_fp_buf_t0(d.data(), 100, 0, &refs[0].fp);
    seg_fp_buf_t0(d.data() + 100, 200, 0, &refs[1].fp);
    char text[256];
    EXPECT_EQ(qz_qzcp_verify_refs(refs, 2, d.data(), 300, sizeof text, text), 1);
    // The sizes add up to 300, so 299 bytes are refused with the size text alone.
    EXPECT_EQ(qz_qzcp_verify_refs(refs, 2, d.data(), 299, sizeof text, text), 0);
    EXPECT_STREQ(text, "size mismatch expected 300 got 299");
    refs[1].fp.digest[5] ^= 0xFF;
    EXPECT_EQ(qz_qzcp_verify_refs(refs, 2, d.data(), 300, sizeof text, text), 0);
    qz_uint32_t have, want;
    std::memcpy(&have, refs[1].fp.digest + 4, 4);
    // Byte 5 is the second byte of digest word 1, so on a little-endian host the flip is undone by
    // 0xFF00.
    want = have ^ 0xFF00u;
    char expect[256];
    snprintf(expect, sizeof expect, "ref [0] mismatch fp ref [1] mismatch fp [1] %08x-%08x, ", have, want);
    EXPECT_STREQ(text, expect);
    // A short text buffer is cut, never overrun.
    char small[12];
    EXPECT_EQ(qz_qzcp_verify_refs(refs, 2, d.data(), 300, sizeof small, small), 0);
    // 11 characters and the terminator fill the 12 bytes.
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
}

TEST(SegRef, TraceText)
{
    seg_ref_t r = make_ref(4096, SEG_REF_EMBEDDED, SEG_REF_CHKSUM_CRC32C);
    r.fp.chksum = 0x12345678u;
    char buf[323];
    size_t pos = 0;
    seg_ref_print_with_marker(buf, sizeof buf, &pos, &r, "qzcl_qzcp_send_segs: not found");
    // The preset bytes are all equal, so the five digest words print alike on any byte order.
    EXPECT_STREQ(buf, "#SEGMENT# qzcl_qzcp_send_segs: not found fp=0xfafafafa 0xfafafafa 0xfafafafa 0xfafafafa "
                      "0xfafafafa 0x12345678  flags= 0xb type=0 size=4096");
    // The position ends on the terminator, just after the text written.
    EXPECT_EQ(pos, std::strlen(buf));
}

} // namespace
