// Codec switch and codecs: round trips over page splits, block formats,
// corrupt input, output-space limits.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dedup/codec/qz_comp.h"
#include "dedup/codec/qz_gzcomp.h"
#include "dedup/codec/qz_lzcomp.h"
#include "dedup/codec/qz_nocomp.h"
#include "dedup/codec/qz_smkcomp.h"
#include "support/qz_comp_pagelist.h"

namespace {

using bytes_t = std::vector<qz_uint8_t>;
using split_t = std::vector<qz_uint32_t>;

// Tests the codecs through the common switch, which reports trouble as an error object, and
// through the lz and smk functions themselves, which return a byte count or -1. compress() and
// decode() do the round trips; the format tests compare blocks with tokens worked out by hand. A
// compressor needs qzlc_reset before its first block and qzlc_flush before its length is read.
// decode() makes the destination exactly as long as the expected data, so surplus output has no
// room. Random data comes from fixed seeds, which makes a failure repeatable.
bytes_t random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    bytes_t b(n);
    for (auto &x : b)
        x = static_cast<qz_uint8_t>(rng());
    return b;
}

// Strings together words picked from a table of 16, which gives many repeats at varying distances.
// The last word may be cut off to reach exactly n bytes.
bytes_t text_bytes(size_t n, unsigned seed)
{
    static const char *words[] = {"the ",    "segment ", "of ",     "data ",  "backup ", "stream ",
                                  "written ", "and ",    "stored ", "on ",    "appliance ", "file ",
                                  "with ",   "a ",       "block ",  "record\n"};
    std::mt19937 rng(seed);
    bytes_t b;
    while (b.size() < n) {
        const char *w = words[rng() % 16];
        b.insert(b.end(), w, w + std::strlen(w));
    }
    b.resize(n);
    return b;
}

bytes_t bytes_of(const std::string &s)
{
    return bytes_t(s.begin(), s.end());
}

::testing::AssertionResult has_code(qz_err_t *e, qz_errno_t code)
{
    // A null error stands for success, so it is told apart before the code is asked for.
    if (!e)
        return ::testing::AssertionFailure() << "no error, expected " << code;
    if (qz_errno(e) != code)
        return ::testing::AssertionFailure() << "error " << qz_errno(e) << " (" << qz_errstr(e) << "), expected " << code;
    return ::testing::AssertionSuccess();
}

// Owns one compressor and frees it at the end of the scope, also when a failed ASSERT leaves the
// test early. If the allocation fails, c stays null and the destructor skips it.
struct comp_guard {
    qzlc_compressor_t *c = nullptr;
    explicit comp_guard(qz_uint32_t type)
    {
        EXPECT_EQ(qzlc_compressor_alloc_impl(type, QZLC_ENC_NONE_ARG, &c, nullptr), nullptr);
    }
    ~comp_guard()
    {
        if (c)
            qzlc_compressor_free(c);
    }
};

// One pass: the input cut into pages by `split`, handed over in `pieces`
// calls of compress_block; *ok turns false on any refusal.
bytes_t compress(qz_uint32_t type, const bytes_t &in, const split_t &split, size_t pieces, bool *ok)
{
    comp_guard g(type);
    // Sixteen bytes of output per input byte leave room for the gz types, which pay for a sync
    // flush at each page piece when pages are tiny.
    bytes_t out(16 * in.size() + 1024);
    qzlc_reset(g.c, out.data(), static_cast<qz_uint32_t>(out.size()));
    qz_comp_pagelist src(in, split);
    // Rounded so that at most `pieces` calls cover the input: 19 bytes in 5 pieces give a step of
    // 4 and calls of 4, 4, 4, 4 and 3 bytes.
    size_t step = in.size() / pieces + 1;
    *ok = true;
    // The test for off == 0 lets an empty input through for one call with length 0, so that this
    // case reaches the codec too.
    for (size_t off = 0; off < in.size() || off == 0; off += step) {
        size_t n = std::min(step, in.size() - off);
        qz_pointer_t pp = src.at_byte(off);
        if (g.c->funcs->compress_block(g.c->state, &pp, static_cast<int>(n)) < 0)
            *ok = false;
        if (in.empty())
            break;
    }
    if (qzlc_flush(g.c))
        *ok = false;
    // Read after the flush, since a codec may hold input back until then.
    out.resize(static_cast<size_t>(qzlc_compressed_len(g.c)));
    return out;
}

// Decodes from pages cut by src_split into pages cut by dst_split holding
// exactly `expected` bytes.
qz_err_t *decode(qz_uint32_t type, const bytes_t &comp, const split_t &src_split, size_t expected,
                 const split_t &dst_split, bytes_t *got)
{
    qz_comp_pagelist src(comp, src_split);
    // Only the first entry of dst_split counts: it is the size of the destination's pages.
    qz_comp_pagelist dst(qz_comp_pagelist::split(static_cast<qz_uint32_t>(expected), dst_split[0]));
    qz_pointer_t sp = src.start(), dp = dst.start();
    qz_err_t *e = _qzlc_decompress_data_intern(type, QZLC_ENC_NONE_ARG, nullptr, &sp,
                                               static_cast<qz_uint32_t>(comp.size()), &dp,
                                               static_cast<qz_uint32_t>(expected), 0);
    *got = dst.bytes();
    // *got is filled on an error as well, with whatever the destination holds by then;
    // StreamWithoutTrailerIsCorrupt looks at it.
    return e;
}

// One way to cut the data: the compressor's input, the compressed block and the destination each
// have a page split of their own, so their page ends fall at unrelated places.
struct scenario {
    const char *name;
    split_t in_split;
    size_t pieces;
    split_t comp_split;
    split_t dst_split;
    size_t max_input; // only inputs up to this size (tiny pages are slow)
};

const std::vector<scenario> &scenarios()
{
    // A page of 1u << 30 is larger than all inputs here and so means a single page. The limit of
    // 6000 still lets the 5000-byte inputs through with one-byte pages, while 70000 keeps out
    // those of 200 KiB and more.
    static const std::vector<scenario> s = {
        {"one page", {1u << 30}, 1, {1u << 30}, {1u << 30}, SIZE_MAX},
        {"32 KiB pages", {32768}, 3, {32768}, {32768}, SIZE_MAX},
        {"odd pages", {7, 1, 0, 300}, 2, {5, 64, 1, 63, 0}, {4093}, SIZE_MAX},
        {"byte pages", {1}, 5, {1}, {1}, 6000},
        {"page of 4 KiB", {4096}, 1, {4096}, {3}, 70000},
    };
    return s;
}

struct input_case {
    const char *name;
    bytes_t data;
};

const std::vector<input_case> &inputs()
{
    // Besides the sizes, the cases differ in how well they compress: random bytes give almost no
    // matches, zeros give one long repeat, and the last case turns from four distinct bytes to 60
    // zeros.
    static const std::vector<input_case> in = {
        {"empty", {}},
        {"one byte", {0x5A}},
        {"short text", bytes_of("abcabcabcabcXabcabc")},
        {"text 5000", text_bytes(5000, 1)},
        {"text 300 KiB", text_bytes(300 * 1024, 2)},
        {"random 300 KiB", random_bytes(300 * 1024, 3)},
        {"random 5000", random_bytes(5000, 4)},
        {"zeros 200 KiB", bytes_t(200 * 1024, 0)},
        {"zeros after bytes", [] {
             bytes_t b = bytes_of("WXYZ");
             b.resize(64, 0);
             return b;
         }()},
    };
    return in;
}

// The parameter is the codec type.
class CodecRoundTrip : public ::testing::TestWithParam<qz_uint32_t> {};

TEST_P(CodecRoundTrip, EveryInputOverEverySplit)
{
    const qz_uint32_t type = GetParam();
    for (const auto &in : inputs()) {
        for (const auto &sc : scenarios()) {
            if (in.data.size() > sc.max_input)
                continue;
            SCOPED_TRACE(std::string(in.name) + " / " + sc.name);
            bool ok;
            bytes_t comp = compress(type, in.data, sc.in_split, sc.pieces, &ok);
            ASSERT_TRUE(ok);
            bytes_t got;
            qz_err_t *e = decode(type, comp, sc.comp_split, in.data.size(), sc.dst_split, &got);
            ASSERT_EQ(e, nullptr) << qz_errstr(e);
            ASSERT_EQ(got, in.data);
            // The flat form of the same block gives the same bytes.
            qz_comp_pagelist dst(qz_comp_pagelist::split(static_cast<qz_uint32_t>(in.data.size()), 1u << 30));
            qz_pointer_t dp = dst.start();
            // Here the block is passed as a plain pointer and the page pointer is null; decode()
            // above does it the other way round.
            ASSERT_EQ(_qzlc_decompress_data_intern(type, QZLC_ENC_NONE_ARG, comp.data(), nullptr,
                                                   static_cast<qz_uint32_t>(comp.size()), &dp,
                                                   static_cast<qz_uint32_t>(in.data.size()), 0),
                      nullptr);
            ASSERT_EQ(dst.bytes(), in.data);
        }
    }
}

TEST_P(CodecRoundTrip, IncompressibleInputCostsLittle)
{
    const qz_uint32_t type = GetParam();
    bytes_t in = random_bytes(256 * 1024, 9);
    bool ok;
    bytes_t comp = compress(type, in, {32768}, 1, &ok);
    ASSERT_TRUE(ok);
    // For 262,144 bytes this allows 4,369 + 64 extra. An lz block of literals alone needs one
    // header per 63 bytes, which is 4,162 here, so the bound is close for lz.
    EXPECT_LE(comp.size(), in.size() + in.size() / 60 + 64);
}

TEST_P(CodecRoundTrip, WrongExpectedSizeAndTruncationAreCorrupt)
{
    const qz_uint32_t type = GetParam();
    bytes_t in = text_bytes(20000, 5);
    bool ok;
    bytes_t comp = compress(type, in, {1u << 30}, 1, &ok);
    ASSERT_TRUE(ok);
    bytes_t got;
    // With one byte less expected, the block holds more than the destination can take; with one
    // byte more, it ends too early. Both must come back as corrupt, not as a short or cut result.
    qz_err_t *e = decode(type, comp, {1u << 30}, in.size() - 1, {1u << 30}, &got);
    EXPECT_TRUE(has_code(e, QZ_ERR_CORRUPTED));
    e = decode(type, comp, {1u << 30}, in.size() + 1, {1u << 30}, &got);
    EXPECT_TRUE(has_code(e, QZ_ERR_CORRUPTED));
    // A QZ_LC_NONE block is the data itself, so cutting it would only repeat the size mismatch
    // tested above. The other types must notice that the last token or the trailer is incomplete.
    if (type != QZ_LC_NONE) {
        bytes_t cut(comp.begin(), comp.end() - 1);
        e = decode(type, cut, {1u << 30}, in.size(), {1u << 30}, &got);
        EXPECT_TRUE(has_code(e, QZ_ERR_CORRUPTED));
    }
}

TEST_P(CodecRoundTrip, FullOutputIsAnErrorAndResetRecovers)
{
    const qz_uint32_t type = GetParam();
    comp_guard g(type);
    bytes_t in = random_bytes(40000, 6);
    bytes_t out(1000);
    qzlc_reset(g.c, out.data(), static_cast<qz_uint32_t>(out.size()));
    qz_err_t *e = nullptr;
    for (size_t off = 0; off < in.size() && !e; off += 700)
        e = qzlc_compress_block(g.c, in.data() + off, 700);
    // A codec may stage its input and find out only in the flush that the output is full, so
    // either call may deliver the error.
    if (!e)
        e = qzlc_flush(g.c);
    EXPECT_TRUE(has_code(e, QZ_ERR_OVERFLOW));
    // Even after the refusal the reported length must stay within the 1000-byte buffer.
    EXPECT_LE(qzlc_compressed_len(g.c), 1000);

    // Usable again after the next reset.
    out.assign(4096, 0);
    qzlc_reset(g.c, out.data(), static_cast<qz_uint32_t>(out.size()));
    ASSERT_EQ(qzlc_compress_block(g.c, in.data(), 1000), nullptr);
    ASSERT_EQ(qzlc_flush(g.c), nullptr);
    out.resize(static_cast<size_t>(qzlc_compressed_len(g.c)));
    bytes_t got;
    ASSERT_EQ(decode(type, out, {1u << 30}, 1000, {1u << 30}, &got), nullptr);
    EXPECT_EQ(got, bytes_t(in.begin(), in.begin() + 1000));
}

TEST_P(CodecRoundTrip, SpaceLeftIsHonoured)
{
    // Whatever the codec says it accepts, it takes and decodes, for every
    // output size including tiny ones.
    const qz_uint32_t type = GetParam();
    bytes_t in = random_bytes(3000, 7);
    for (qz_uint32_t cap : {0u, 1u, 5u, 8u, 16u, 40u, 100u, 1000u, 2500u}) {
        SCOPED_TRACE(cap);
        comp_guard g(type);
        // One byte longer than the codec is told, with a known value in the last place that shows
        // a write past the end.
        bytes_t out(cap + 1, 0xEE);
        qzlc_reset(g.c, out.data(), cap);
        int room = g.c->funcs->space_left(g.c->state);
        // A negative answer means that not even an empty block can be started at this size, so
        // there is nothing to compress.
        if (room < 0)
            continue;
        int n = std::min(room, 3000);
        EXPECT_NE(qzlc_compress_block(g.c, in.data(), n + 3000), nullptr);
        // The refused call may have changed the state, so the real attempt starts from a new
        // reset.
        qzlc_reset(g.c, out.data(), cap);
        ASSERT_EQ(qzlc_compress_block(g.c, in.data(), n), nullptr);
        qz_err_t *e = qzlc_flush(g.c);
        EXPECT_EQ(out[cap], 0xEE); // nothing written past the buffer
        if (e) {
            EXPECT_LT(cap, 64u); // no room even for an empty stream's frame
            continue;
        }
        int len = qzlc_compressed_len(g.c);
        ASSERT_LE(len, static_cast<int>(cap));
        bytes_t got;
        bytes_t comp(out.begin(), out.begin() + len);
        if (n > 0) {
            ASSERT_EQ(decode(type, comp, {1u << 30}, static_cast<size_t>(n), {1u << 30}, &got), nullptr);
            EXPECT_EQ(got, bytes_t(in.begin(), in.begin() + n));
        }
    }
}

// The list holds for all TEST_P tests of CodecRoundTrip, including the one defined further down,
// because gtest combines tests and values when the program starts. The test names end in the
// type's number.
INSTANTIATE_TEST_SUITE_P(Types, CodecRoundTrip,
                         ::testing::Values(QZ_LC_LZ, QZ_LC_NONE, QZ_LC_GZ, QZ_LC_SMK, QZ_LC_GZFAST, QZ_LC_GZTUNED),
                         [](const auto &info) { return std::to_string(info.param); });

// ---- codec switch ----

TEST(CodecSwitch, UnknownTypesAreRefused)
{
    // Allocation, slot lookup and decoding each have to refuse the type. The lookup has no error
    // object and returns null, and the failed allocation must leave c null.
    for (qz_uint32_t type : {QZ_LC_INVALID, 7u, 0xFFFFFFFFu}) {
        qzlc_compressor_t *c = nullptr;
        qz_err_t *e = qzlc_compressor_alloc_impl(type, QZLC_ENC_NONE_ARG, &c, nullptr);
        EXPECT_TRUE(has_code(e, QZ_ERR_NOT_SUPPORTED));
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(qzlc_init_funcs(type, 1), nullptr);
        qz_comp_pagelist dst({16});
        qz_pointer_t dp = dst.start();
        qz_uint8_t b[4] = {1, 2, 3, 4};
        e = _qzlc_decompress_data_intern(type, QZLC_ENC_NONE_ARG, b, nullptr, 4, &dp, 3, 0);
        EXPECT_TRUE(has_code(e, QZ_ERR_NOT_SUPPORTED));
    }
}

TEST(CodecSwitch, EmptyInputDecodesOnlyToNothing)
{
    qz_comp_pagelist src({0}), dst({8});
    qz_pointer_t sp = src.start(), dp = dst.start();
    for (qz_uint32_t type = 1; type <= QZ_LC_MAX; type++) {
        // Called directly, the lz and smk decoders return -1 for an empty block. Through the
        // switch, no input with no expected bytes is a success for all types.
        EXPECT_EQ(_qzlc_decompress_data_intern(type, QZLC_ENC_NONE_ARG, nullptr, &sp, 0, &dp, 0, 0), nullptr);
        qz_err_t *e = _qzlc_decompress_data_intern(type, QZLC_ENC_NONE_ARG, nullptr, &sp, 0, &dp, 1, 0);
        EXPECT_TRUE(has_code(e, QZ_ERR_CORRUPTED));
    }
}

// The type adds no header or trailer: 600 and 400 bytes fill the 1000-byte output exactly, and one
// byte more is refused.
TEST(CodecSwitch, NoneCopiesExactly)
{
    comp_guard g(QZ_LC_NONE);
    bytes_t in = text_bytes(1000, 8), out(1000);
    qzlc_reset(g.c, out.data(), 1000);
    ASSERT_EQ(qzlc_compress_block(g.c, in.data(), 600), nullptr);
    ASSERT_EQ(qzlc_compress_block(g.c, in.data() + 600, 400), nullptr);
    ASSERT_EQ(qzlc_flush(g.c), nullptr);
    EXPECT_EQ(qzlc_compressed_len(g.c), 1000);
    EXPECT_EQ(out, in);
    EXPECT_NE(qzlc_compress_block(g.c, in.data(), 1), nullptr);
}

TEST(CodecSwitch, ExternalStateIsLeftToItsOwner)
{
    void *state = qzsmk_compressor_alloc();
    qzlc_compressor_t *c = nullptr;
    ASSERT_EQ(qzlc_compressor_alloc_impl(QZ_LC_SMK, QZLC_ENC_NONE_ARG, &c, state), nullptr);
    // Shows that the compressor has noted the state as passed in. The value 1 for enctype is what
    // QZLC_ENC_NONE_ARG leads to, and the same number goes to qzlc_init_funcs in these tests.
    EXPECT_EQ(c->external, 1u);
    EXPECT_EQ(c->enctype, 1u);
    qzlc_compressor_free(c);
    qzsmk_compressor_free(state); // still ours: no double free under ASan
}

TEST(CodecSwitchDeathTest, BrokenCallersStop)
{
    EXPECT_DEATH(qzlc_init_funcs(QZ_LC_LZ, 2), "unknown encryption type: 2");
    // Zeroed, so its lctype fails the check named in the expected message before anything is
    // freed.
    qzlc_compressor_t bad{};
    EXPECT_DEATH(qzlc_compressor_free(&bad), "comp->lctype != QZ_LC_INVALID");
    // A new state that was never reset has no output buffer, which the flush checks for.
    // EXPECT_DEATH runs its statement in a child process, so the state is still alive in this one
    // and has to be freed.
    void *gz = qzgz_compressor_alloc_default();
    EXPECT_DEATH(qzgz_flush(gz), ": c->stream.next_out == NULL");
    qzgz_compressor_free(gz);
}

// ---- lz block format ----

bytes_t lz_compress(const bytes_t &in)
{
    bool ok;
    bytes_t out = compress(QZ_LC_LZ, in, {1u << 30}, 1, &ok);
    EXPECT_TRUE(ok);
    return out;
}

// Calls the decoder without the switch, so no expected size is compared: the result is the number
// of bytes decoded, or -1. `room` may be larger than the output.
int lz_decode_flat(const bytes_t &comp, size_t room)
{
    qz_comp_pagelist dst({static_cast<qz_uint32_t>(room)});
    qz_pointer_t dp = dst.start();
    qz_uint32_t n = static_cast<qz_uint32_t>(comp.size());
    return qzlz_decompress_block(comp.data(), &n, &dp, 0, 0);
}

// Bytes without any repeated three-byte sequence: 16-bit counters.
bytes_t no_repeats(size_t pairs)
{
    bytes_t b;
    // Writes a counter from 0x0101 upwards, high byte first: 01 01, 01 02, 01 03 and so on.
    for (size_t i = 0; i < pairs; i++) {
        b.push_back(static_cast<qz_uint8_t>((0x0101 + i) >> 8));
        b.push_back(static_cast<qz_uint8_t>(0x0101 + i));
    }
    return b;
}

bool lz_all_literal(const bytes_t &comp)
{
    // Goes from header to header: a literal header of 12 is followed by 12 bytes, so the next
    // token is 13 further on. Headers 1 to 63 are literal runs; 0x40 and above are matches.
    for (size_t i = 0; i < comp.size(); i += 1 + comp[i])
        if (comp[i] == 0 || comp[i] >= 0x40)
            return false;
    return true;
}

TEST(LzFormat, TokenExamples)
{
    // 12 bytes or fewer: literal runs only.
    bytes_t twelve = bytes_of("abcabcabcabc");
    bytes_t c = lz_compress(twelve);
    bytes_t want = {12};
    want.insert(want.end(), twelve.begin(), twelve.end());
    EXPECT_EQ(c, want);

    // One byte value: a run of 4, then matches of distance 1 (257 at most).
    c = lz_compress(bytes_t(1000, 'a'));
    bytes_t head(c.begin(), c.begin() + 8);
    // 0x40 0x01 is a three-byte token with distance 1. Its last byte is the length less 3, so 254
    // stands for 257 bytes.
    EXPECT_EQ(head, (bytes_t{4, 'a', 'a', 'a', 'a', 0x40, 0x01, 257 - 3}));
    EXPECT_EQ(c[8] & 0xC0, 0x40); // the repeat goes on as further 3-byte tokens
    EXPECT_EQ(lz_decode_flat(c, 1000), 1000);

    // Unmatched bytes: runs of 63 as soon as complete, the tail split 63 + rest.
    bytes_t lit = no_repeats(100);
    c = lz_compress(lit);
    // The 200 bytes become runs of 63, 63, 63 and 11, each with a header byte. The headers are
    // therefore at 0, 64, 128 and 192.
    ASSERT_EQ(c.size(), 200u + 4);
    EXPECT_EQ(c[0], 63);
    EXPECT_EQ(c[64], 63);
    EXPECT_EQ(c[128], 63);
    EXPECT_EQ(c[192], 200 - 3 * 63);
}

// A three-byte sequence X at position 10 and again `dist` bytes later, the
// bytes between without repeats and never hashing to X's slot (so the table
// still holds X's position), the byte after the second X different.
bytes_t planted_repeat(size_t dist)
{
    // The test relies on this being the slot function of the compressor's table. If that one
    // changes, this must follow, or a position in between could replace the one at 10 and the
    // match at 4095 would no longer be certain.
    auto h = [](const qz_uint8_t *p) { return (81u * p[0] + 9u * p[1] + p[2]) % 2048; };
    std::mt19937 rng(21);
    for (;;) {
        bytes_t b = random_bytes(dist + 40, static_cast<unsigned>(rng()));
        const size_t q = 10 + dist;
        b[q] = b[10];
        b[q + 1] = b[11];
        b[q + 2] = b[12];
        // Ends the repeat after three bytes. The cast wraps 255 + 1 to 0, which differs as well.
        b[q + 3] = static_cast<qz_uint8_t>(b[13] + 1);
        std::set<qz_uint32_t> seen;
        bool good = true;
        // Checks that no other three-byte sequence occurs twice; q is left out because it is the
        // planted copy. Strictly between 10 and q no sequence may share the slot of the one at 10.
        // A candidate that fails is thrown away and a new one drawn.
        for (size_t i = 0; i + 2 < b.size() && good; i++) {
            qz_uint32_t gram = b[i] << 16 | b[i + 1] << 8 | b[i + 2];
            if (i != q)
                good = seen.insert(gram).second && (i <= 10 || i >= q || h(&b[i]) != h(&b[10]));
        }
        if (good)
            return b;
    }
}

TEST(LzFormat, ThreeByteMatchOnlyWithinShortReach)
{
    // The two-byte match token has 12 bits for the distance and so ends at 4095. At 4096 a match
    // needs the three-byte token, which saves nothing on three bytes, so the block stays all
    // literal.
    for (size_t dist : {4095u, 4096u}) {
        bytes_t b = planted_repeat(dist);
        bytes_t c = lz_compress(b);
        EXPECT_EQ(lz_all_literal(c), dist > 4095) << dist;
        EXPECT_EQ(lz_decode_flat(c, b.size()), static_cast<int>(b.size()));
    }
}

TEST(LzFormat, MoreInputThanEstimateCompressesStagedFirst)
{
    comp_guard g(QZ_LC_LZ);
    bytes_t zeros(60000, 0), out(2000);
    qzlc_reset(g.c, out.data(), 2000);
    // Staged zeros make the estimate small; compressing them makes room.
    ASSERT_EQ(qzlc_compress_block(g.c, zeros.data(), 1200), nullptr);
    // The estimate counts the 1,200 staged bytes as if they would not shrink. The next call asks
    // for more than this estimate and still succeeds, because the staged zeros are compressed
    // first and then take little room.
    ASSERT_LT(g.c->funcs->space_left(g.c->state), 1000);
    ASSERT_EQ(qzlc_compress_block(g.c, zeros.data(), 1000), nullptr);
    // 5,000 bytes are more than the whole 2,000-byte output, so compressing staged data does not
    // help. They are refused although zeros would shrink to far less.
    EXPECT_NE(qzlc_compress_block(g.c, zeros.data(), 5000), nullptr);
}

// A damaged block and the size of the destination it is decoded into; the lz and smk tests share
// it.
struct corrupt_case {
    const char *name;
    bytes_t in;
    size_t room;
};

TEST(LzFormat, CorruptInputIsRejected)
{
    // Most cases start with three literals. 0x80 0x04 then asks for distance 4 with three bytes
    // produced, and 0x7F 0xFF 0x10 for distance 16,383. In the last case three literals and a
    // match of three make 6 bytes for a destination of 5.
    const std::vector<corrupt_case> cases = {
        {"empty", {}, 16},
        {"token 0", {2, 'a', 'b', 0}, 16},
        {"literal past end", {5, 'a', 'b'}, 16},
        {"match cut off", {3, 'a', 'b', 'c', 0x40, 0x01}, 16},
        {"short match cut off", {3, 'a', 'b', 'c', 0x80}, 16},
        {"distance 0", {3, 'a', 'b', 'c', 0x80, 0x00}, 16},
        {"distance before start", {3, 'a', 'b', 'c', 0x80, 0x04}, 16},
        {"long distance before start", {3, 'a', 'b', 'c', 0x7F, 0xFF, 0x10}, 300},
        {"destination too small", {3, 'a', 'b', 'c', 0x80, 0x01}, 5},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // The decoder must refuse without printing anything, so its standard output is caught and
        // compared with nothing.
        testing::internal::CaptureStdout();
        EXPECT_EQ(lz_decode_flat(k.in, k.room), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // With one byte per source page every token longer than a byte is split, so the cut-off
        // checks are also tried across page ends.
        qz_comp_pagelist src(k.in, 1), dst({static_cast<qz_uint32_t>(k.room)});
        qz_pointer_t sp = src.start(), dp = dst.start();
        EXPECT_EQ(qzlz_decompress_pages(&sp, static_cast<qz_uint32_t>(k.in.size()), &dp), -1);
    }
}

// Damaged streams decode from pages as from one buffer: the same bytes or
// the same refusal, whichever loop (in place or gathered) meets the damage.
TEST(LzFormat, DamagedStreamsDecodeFromPagesAsFromOneBuffer)
{
    const bytes_t in = text_bytes(100000, 12);
    const bytes_t good = lz_compress(in);
    std::mt19937 rng(21);
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE(round);
        bytes_t c = good;
        // Changes one to four bytes. A new value may equal the old one or do no harm, so some of
        // these streams still decode.
        for (int k = 0; k < 1 + round % 4; k++)
            c[rng() % c.size()] = static_cast<qz_uint8_t>(rng());
        // Every fifth stream is also cut short, possibly down to nothing.
        if (round % 5 == 0)
            c.resize(rng() % c.size());
        // Every third round leaves no spare room, so damage that lengthens the output runs into
        // the end of the destination; the others have 300 bytes to spare.
        const size_t room = in.size() + (round % 3 == 0 ? 0 : 300);
        qz_comp_pagelist flat({static_cast<qz_uint32_t>(room)});
        qz_pointer_t fp = flat.start();
        qz_uint32_t n = static_cast<qz_uint32_t>(c.size());
        // The result from one buffer is the reference, whether it is a length or -1.
        const int want = qzlz_decompress_block(c.data(), &n, &fp, 0, 0);
        for (qz_uint32_t page : {32768u, 4096u, 100u}) {
            SCOPED_TRACE(page);
            qz_comp_pagelist src(c, page), dst({static_cast<qz_uint32_t>(room)});
            qz_pointer_t sp = src.start(), dp = dst.start();
            ASSERT_EQ(qzlz_decompress_pages(&sp, static_cast<qz_uint32_t>(c.size()), &dp), want);
            // After a refusal only the return value has to agree, not how much was written before
            // it.
            if (want > 0) {
                EXPECT_EQ(dst.bytes(), flat.bytes());
            }
        }
    }
}

TEST(LzFormat, MatchReachesBackAcrossDestinationPages)
{
    bytes_t in = text_bytes(30000, 11);
    bytes_t c = lz_compress(in);
    // With pages of one or two bytes nearly every match is read from and written to several pages.
    // The source is cut differently, so its page ends do not line up with those of the
    // destination.
    for (qz_uint32_t page : {1u, 2u, 63u, 1000u}) {
        qz_comp_pagelist dst(qz_comp_pagelist::split(30000, page)), src(c, {page, 1, 64});
        qz_pointer_t dp = dst.start(), sp = src.start();
        ASSERT_EQ(qzlz_decompress_pages(&sp, static_cast<qz_uint32_t>(c.size()), &dp), 30000);
        EXPECT_EQ(dst.bytes(), in);
    }
}

// ---- smk block format ----

bytes_t smk_block(const bytes_t &in)
{
    // The 16 spare bytes are for token headers: 131,072 random bytes need only four in
    // TokenExamples.
    bytes_t out(in.size() + 16);
    out.resize(qzsmk_compress_buf(out.data(), in.data(), static_cast<qz_uint32_t>(in.size())));
    return out;
}

// The counterpart of lz_decode_flat. *got receives all `room` bytes and not just the decoded ones,
// so callers that compare it pass the exact size.
int smk_decode_flat(const bytes_t &comp, size_t room, bytes_t *got = nullptr)
{
    qz_comp_pagelist dst({static_cast<qz_uint32_t>(room)});
    qz_pointer_t dp = dst.start();
    qz_uint32_t n = static_cast<qz_uint32_t>(comp.size());
    int r = qzsmk_decompress_block(comp.data(), &n, &dp, 0, 0);
    if (got)
        *got = dst.bytes();
    return r;
}

// For a literal run only len matters. For a match, trail is the number of literal bytes that come
// straight after the token.
struct smk_token {
    bool literal;
    qz_uint32_t len, dist, trail;
};

// The token list of a well-formed block.
std::vector<smk_token> smk_tokens(const bytes_t &c)
{
    std::vector<smk_token> out;
    for (size_t i = 0; i < c.size();) {
        qz_uint32_t t = c[i];
        if (t < 0x20) {
            // A first byte from 4 to 31 is the count itself. From 1 to 3 it says how many count
            // bytes follow, highest first: 01 11 means 17 and 03 02 00 00 means 131,072.
            qz_uint32_t n = t >= 4 ? t : 0, hdr = t >= 4 ? 1 : 1 + t;
            for (qz_uint32_t k = 1; t < 4 && k <= t; k++)
                n = n << 8 | c[i + k];
            out.push_back({true, n, 0, 0});
            i += hdr + n;
            continue;
        }
        // Match tokens are two to four bytes long: two from 0x80 or 0x20 up, three from 0x40 and
        // four from 0x60.
        qz_uint32_t L, D, n = t >= 0x80 ? 2 : (t >> 5) + 1;
        if (t >= 0x80) {
            // Three bits of length and ten of distance: B0 04 is length 3 at distance 1.
            L = (t >> 4) & 7;
            D = ((t & 15) << 6) | (c[i + 1] >> 2);
        } else if (t < 0x40) {
            L = t & 31;
            D = c[i + 1] >> 2;
        } else if (t < 0x60) {
            L = ((t & 31) << 1) | (c[i + 1] >> 7);
            D = ((c[i + 1] & 127) << 6) | (c[i + 2] >> 2);
        } else {
            // Twelve bits of length and fifteen of distance: for 7F FE 00 04 the length is 31 *
            // 128 + 127 = 4,095 and the distance is 1.
            L = ((t & 31) << 7) | (c[i + 1] >> 1);
            D = ((c[i + 1] & 1) << 14) | (c[i + 2] << 6) | (c[i + 3] >> 2);
        }
        // In all four forms the low two bits of the last byte hold the trailing count. Those
        // literals have no header of their own, so they are skipped together with the token.
        qz_uint32_t T = c[i + n - 1] & 3;
        out.push_back({false, L, D, T});
        i += n + T;
    }
    return out;
}

TEST(SmkFormat, TokenExamples)
{
    bytes_t seventeen = bytes_of("aaaaaaaaaaaaaaaaa");
    bytes_t want = {0x01, 17};
    want.insert(want.end(), seventeen.begin(), seventeen.end());
    // Seventeen equal bytes stay one literal run, with the count in a byte of its own after 0x01.
    EXPECT_EQ(smk_block(seventeen), want);

    bytes_t b31 = no_repeats(16);
    b31.resize(31);
    bytes_t c = smk_block(b31);
    ASSERT_EQ(c.size(), 32u);
    EXPECT_EQ(c[0], 0x1F);

    bytes_t rnd = random_bytes(131072, 12);
    c = smk_block(rnd);
    ASSERT_EQ(c.size(), 131072u + 4);
    EXPECT_EQ(bytes_t(c.begin(), c.begin() + 4), (bytes_t{0x03, 0x02, 0x00, 0x00}));

    // One byte value: the first examined position (4) only enters the table,
    // so 5 literals, then distance 1 up to length 4,095 (011 form).
    c = smk_block(bytes_t(10000, 'z'));
    EXPECT_EQ(bytes_t(c.begin(), c.begin() + 10),
              (bytes_t{0x05, 'z', 'z', 'z', 'z', 'z', 0x7F, 0xFE, 0x00, 0x04}));
    auto toks = smk_tokens(c);
    // The literals and the longest match cover 4,100 of the 10,000 bytes, so at least one more
    // token has to follow.
    ASSERT_GE(toks.size(), 3u);
    EXPECT_FALSE(toks[1].literal);
    EXPECT_EQ(toks[1].len, 4095u);
    EXPECT_EQ(toks[1].dist, 1u);
    bytes_t got;
    EXPECT_EQ(smk_decode_flat(c, 10000, &got), 10000);
    EXPECT_EQ(got, bytes_t(10000, 'z'));
}

TEST(SmkFormat, ShortLiteralRunsRideInTheMatchToken)
{
    // The input is the unit twice, the two bytes #!, the unit again and 400 dots. The second copy
    // becomes the first match, and #! travels in its trailing literals, so the third copy can
    // follow as a match at once.
    bytes_t unit = no_repeats(20); // 40 bytes
    bytes_t in = unit;
    in.insert(in.end(), unit.begin(), unit.end());
    in.push_back('#');
    in.push_back('!');
    in.insert(in.end(), unit.begin(), unit.end());
    in.insert(in.end(), 400, '.');
    bytes_t c = smk_block(in);
    auto toks = smk_tokens(c);
    // literal run, match with T = 2, match, ...
    ASSERT_GE(toks.size(), 3u);
    EXPECT_TRUE(toks[0].literal);
    EXPECT_FALSE(toks[1].literal);
    EXPECT_EQ(toks[1].trail, 2u);
    EXPECT_FALSE(toks[2].literal);
    bytes_t got;
    EXPECT_EQ(smk_decode_flat(c, in.size(), &got), static_cast<int>(in.size()));
    EXPECT_EQ(got, in);
}

TEST(SmkFormat, EmptyTableSlotsNeverMatch)
{
    // Three zero bytes hash to the slot a cleared table would offer as
    // {key 0, position 0}; position 0 holds other bytes.
    for (size_t lead : {4u, 5u, 9u}) {
        bytes_t in = bytes_of("WXYZWXYZW");
        // Cuts the text to its first `lead` bytes and pads it with 60 zeros. A false match with
        // position 0 would put W, X and Y where zeros belong, and the comparison would show it.
        in.resize(lead);
        in.resize(lead + 60, 0);
        bytes_t got;
        ASSERT_EQ(smk_decode_flat(smk_block(in), in.size(), &got), static_cast<int>(in.size()));
        EXPECT_EQ(got, in) << lead;
    }
}

TEST(SmkFormat, CorruptInputIsRejected)
{
    // Most cases start with four literals. B0 07 promises three trailing bytes where one is left,
    // B0 14 means distance 5 with four bytes produced, and 7F FF FF FC means distance 32,767. In
    // the last case four literals and a match of three make 7 bytes for a destination of 6.
    const std::vector<corrupt_case> cases = {
        {"empty", {}, 16},
        {"token 0", {0x04, 'a', 'b', 'c', 'd', 0x00}, 16},
        {"count 0", {0x01, 0x00}, 16},
        {"0x01 without count", {0x01}, 16},
        {"0x02 with one byte", {0x02, 0x00}, 16},
        {"0x03 with two bytes", {0x03, 0x00, 0x01}, 16},
        {"literal past end", {0x06, 'a', 'b'}, 16},
        {"match cut off", {0x04, 'a', 'b', 'c', 'd', 0x60, 0x00, 0x00}, 16},
        {"trailing literals past end", {0x04, 'a', 'b', 'c', 'd', 0xB0, 0x07, 'x'}, 16},
        {"distance 0", {0x04, 'a', 'b', 'c', 'd', 0xB0, 0x00}, 16},
        {"distance before start", {0x04, 'a', 'b', 'c', 'd', 0xB0, 0x14}, 16},
        {"far distance before start", {0x04, 'a', 'b', 'c', 'd', 0x7F, 0xFF, 0xFF, 0xFC}, 9000},
        {"destination too small", {0x04, 'a', 'b', 'c', 'd', 0xB0, 0x04}, 6},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(smk_decode_flat(k.in, k.room), -1);
    }
    // A match of length 0 only carries its trailing literals.
    EXPECT_EQ(smk_decode_flat({0x80, 0x03, 'x', 'y', 'z'}, 16), 3);
}

// ---- gz ----

bytes_t gz_compress(qz_uint32_t type, const bytes_t &in, const split_t &split)
{
    bool ok;
    bytes_t c = compress(type, in, split, 1, &ok);
    EXPECT_TRUE(ok);
    return c;
}

TEST(GzFormat, PlainInflateReadsEveryGzType)
{
    bytes_t in = text_bytes(100000, 13);
    for (qz_uint32_t type : {QZ_LC_GZ, QZ_LC_GZFAST, QZ_LC_GZTUNED}) {
        bytes_t c = gz_compress(type, in, {4096, 100, 7});
        bytes_t out(in.size());
        // uncompress reads n as the room in the output and sets it to the number of bytes it
        // wrote.
        uLongf n = out.size();
        ASSERT_EQ(uncompress(out.data(), &n, c.data(), c.size()), Z_OK) << type;
        EXPECT_EQ(n, in.size());
        EXPECT_EQ(out, in);
    }
}

TEST(GzFormat, ConcatenatedStreamsDecodeIntoOneDestination)
{
    bytes_t a = text_bytes(5001, 14), b = random_bytes(3000, 15);
    // The streams come from two gz types and are read by one decoder, which has to begin anew
    // after the first stream's end instead of stopping there.
    bytes_t ca = gz_compress(QZ_LC_GZ, a, {1u << 30}), cb = gz_compress(QZ_LC_GZFAST, b, {1u << 30});
    bytes_t both = ca;
    both.insert(both.end(), cb.begin(), cb.end());
    bytes_t want = a;
    want.insert(want.end(), b.begin(), b.end());
    bytes_t got;
    // 1000-byte pages: the second stream starts in the middle of a page.
    ASSERT_EQ(decode(QZ_LC_GZ, both, {1u << 30}, want.size(), {1000}, &got), nullptr);
    EXPECT_EQ(got, want);
}

TEST(GzFormat, StreamWithoutTrailerIsCorrupt)
{
    bytes_t in = text_bytes(10000, 16);
    // A stream that was only sync-flushed never ends.
    z_stream zs{};
    ASSERT_EQ(deflateInit(&zs, 6), Z_OK);
    bytes_t c(20000);
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = c.data();
    zs.avail_out = static_cast<uInt>(c.size());
    // A sync flush puts out all pending data but neither a final block nor the checksum that ends
    // a zlib stream.
    ASSERT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
    // Taken before deflateEnd. That call's result is not checked, since zlib reports a stream
    // freed before its end as an error.
    c.resize(zs.total_out);
    deflateEnd(&zs);
    bytes_t got;
    qz_err_t *e = decode(QZ_LC_GZ, c, {1u << 30}, in.size(), {1u << 30}, &got);
    EXPECT_TRUE(has_code(e, QZ_ERR_CORRUPTED));
    EXPECT_EQ(got, in); // the partial output is there, but it is not a success
    // Garbage and a preset-dictionary request are refused too.
    for (bytes_t bad : {bytes_t{0x78, 0x9c, 0xff, 0xff}, bytes_t{0x78, 0xbb, 0, 0, 0, 1}}) {
        // The first has a valid zlib header but then a reserved block type; the second has the
        // dictionary flag set in its header byte 0xbb.
        e = decode(QZ_LC_GZ, bad, {1u << 30}, 10, {1u << 30}, &got);
        EXPECT_TRUE(has_code(e, QZ_ERR_CORRUPTED));
    }
}

TEST(GzFormat, RefusesInputBeyondTheBound)
{
    comp_guard g(QZ_LC_GZ);
    bytes_t in = random_bytes(10000, 17), out(5000);
    qzlc_reset(g.c, out.data(), 5000);
    // The answer is the largest input that fits even if it does not shrink at all, so it lies a
    // little below the 5,000 bytes of output.
    int room = g.c->funcs->space_left(g.c->state);
    EXPECT_GT(room, 4800);
    EXPECT_LT(room, 5000);
    EXPECT_NE(qzlc_compress_block(g.c, in.data(), room + 1), nullptr);
    // Follows the refused call without a reset, so this also shows that the refusal left the
    // stream as it was.
    ASSERT_EQ(qzlc_compress_block(g.c, in.data(), room), nullptr);
    ASSERT_EQ(qzlc_flush(g.c), nullptr);
    bytes_t c(out.begin(), out.begin() + qzlc_compressed_len(g.c)), got;
    ASSERT_EQ(decode(QZ_LC_GZ, c, {1u << 30}, static_cast<size_t>(room), {1u << 30}, &got), nullptr);
    EXPECT_EQ(got, bytes_t(in.begin(), in.begin() + room));
}

} // namespace

namespace {

TEST(GzFormat, SmallPagesOutgrowingTheOutputAreRefused)
{
    // Each page piece costs a sync flush: 1,500 one-byte pages need far more
    // than 2,000 bytes although the bytes themselves would fit.
    comp_guard g(QZ_LC_GZ);
    bytes_t in = text_bytes(1500, 18), out(2000);
    qzlc_reset(g.c, out.data(), 2000);
    // space_left does not know how the input will be paged, so it still promises room here. Only
    // compress_block sees the pieces: at four bytes or more per sync flush, 1,500 of them need
    // over 6,000 bytes.
    ASSERT_GE(g.c->funcs->space_left(g.c->state), 1500);
    qz_comp_pagelist src(in, 1);
    qz_pointer_t pp = src.start();
    EXPECT_EQ(g.c->funcs->compress_block(g.c->state, &pp, 1500), -1);
    EXPECT_LE(qzlc_compressed_len(g.c), 2000);
    // The refusal was decided before any byte went in: nothing was written,
    // and the stream goes on with the next block alone.
    EXPECT_EQ(qzlc_compressed_len(g.c), 0);
    bytes_t next = text_bytes(300, 19);
    qz_comp_pagelist src2(next, 1u << 30);
    qz_pointer_t pp2 = src2.start();
    // Goes on without a reset, so anything left over from the refused block would show up in the
    // decoded data.
    ASSERT_GE(g.c->funcs->compress_block(g.c->state, &pp2, 300), 0);
    ASSERT_EQ(qzlc_flush(g.c), nullptr);
    bytes_t c(out.begin(), out.begin() + qzlc_compressed_len(g.c)), got;
    ASSERT_EQ(decode(QZ_LC_GZ, c, {1u << 30}, next.size(), {1u << 30}, &got), nullptr);
    EXPECT_EQ(got, next);
}

TEST(CodecSwitch, SplitLzBlockDecodesThroughACopyWhenPagesAreOff)
{
    bytes_t in = text_bytes(40000, 19);
    bool ok;
    bytes_t comp = compress(QZ_LC_LZ, in, {1u << 30}, 1, &ok);
    ASSERT_TRUE(ok);
    qzlc_decompress_pages_enabled = false;
    bytes_t got;
    qz_err_t *e = decode(QZ_LC_LZ, comp, {777}, in.size(), {4096}, &got);
    // The switch is global to the process. It is set back before the first ASSERT, which would
    // otherwise leave the test early and change the tests after it.
    qzlc_decompress_pages_enabled = true;
    ASSERT_EQ(e, nullptr) << qz_errstr(e);
    EXPECT_EQ(got, in);
}

} // namespace

namespace {

// A bad match after a long run of literals and before more of them: decoded
// by the decoders' fast loop when the destination page is large.
bytes_t long_block_with(const bytes_t &runs_of, qz_uint32_t run, const bytes_t &bad)
{
    bytes_t b;
    // The run length doubles as the token: 63 is a literal header in lz and 31 is one in smk.
    // runs_of must hold at least `run` bytes.
    for (int i = 0; i < 8; i++) {
        b.push_back(static_cast<qz_uint8_t>(run));
        b.insert(b.end(), runs_of.begin(), runs_of.begin() + run);
    }
    b.insert(b.end(), bad.begin(), bad.end());
    for (int i = 0; i < 8; i++) {
        b.push_back(static_cast<qz_uint8_t>(run));
        b.insert(b.end(), runs_of.begin(), runs_of.begin() + run);
    }
    return b;
}

TEST(DecoderFastLoop, BadMatchInsideALongBlockIsRejected)
{
    const bytes_t lit = random_bytes(64, 20);
    // The bad tokens are a distance of 0, a distance of 16,383 with only 504 bytes produced, and
    // the token 0.
    for (const bytes_t &bad : {bytes_t{0x80, 0x00}, bytes_t{0x7F, 0xFF, 0x10}, bytes_t{0x00}}) {
        bytes_t b = long_block_with(lit, 63, bad);
        EXPECT_EQ(lz_decode_flat(b, 100000), -1);
    }
    // The same three faults in smk form; here 248 bytes precede a distance of 32,767.
    for (const bytes_t &bad : {bytes_t{0xB0, 0x00}, bytes_t{0x7F, 0xFF, 0xFF, 0xFC}, bytes_t{0x00}}) {
        bytes_t b = long_block_with(lit, 31, bad);
        EXPECT_EQ(smk_decode_flat(b, 100000), -1);
    }
    // The same blocks with a good match decode fully.
    EXPECT_EQ(lz_decode_flat(long_block_with(lit, 63, {0x80, 0x01}), 100000), 16 * 63 + 3);
    EXPECT_EQ(smk_decode_flat(long_block_with(lit, 31, {0xB0, 0x04}), 100000), 16 * 31 + 3);
}

} // namespace

namespace {

TEST_P(CodecRoundTrip, DecodingLeavesTheRestOfTheDestinationAlone)
{
    const qz_uint32_t type = GetParam();
    bytes_t in = text_bytes(50000, 22);
    bool ok;
    bytes_t comp = compress(type, in, {1u << 30}, 1, &ok);
    ASSERT_TRUE(ok);
    qz_comp_pagelist dst({70000});
    std::memset(dst.pages[0]->data, 0xEE, 70000);
    qz_pointer_t dp = dst.start();
    qz_uint32_t n = static_cast<qz_uint32_t>(comp.size());
    // Uses the codec's own slot, which takes the length from the block and returns it; the
    // destination is 20,000 bytes longer than the output.
    ASSERT_EQ(qzlc_init_funcs(type, 1)->decompress_block(comp.data(), &n, &dp, 0, 0), 50000);
    bytes_t got = dst.bytes();
    EXPECT_EQ(bytes_t(got.begin(), got.begin() + 50000), in);
    // A decoder that copies in larger steps must not spill past the last decoded byte, even where
    // the page has room.
    EXPECT_EQ(bytes_t(got.begin() + 50000, got.end()), bytes_t(20000, 0xEE));
}

} // namespace

namespace {

TEST(SmkFormat, InputBeyondOneChunkIsSeveralChunks)
{
    // The second chunk starts after 16,777,215 bytes; its matches never reach
    // back into the first one.
    bytes_t in = text_bytes(QZSMK_MAX_CHUNK + 5000, 23);
    bytes_t c(in.size() + 64);
    c.resize(qzsmk_compress_buf(c.data(), in.data(), static_cast<qz_uint32_t>(in.size())));
    // Guards against a block that only stores its literals, which would say nothing about matches.
    ASSERT_LT(c.size(), in.size());
    // Each chunk is coded as if alone.
    bytes_t first(in.begin(), in.begin() + QZSMK_MAX_CHUNK), second(in.begin() + QZSMK_MAX_CHUNK, in.end());
    bytes_t both = smk_block(first), tail = smk_block(second);
    both.insert(both.end(), tail.begin(), tail.end());
    EXPECT_TRUE(both == c);
    // With pages of 1 MiB the first chunk ends one byte before the end of the sixteenth page, so
    // the second chunk starts on that page's last byte and goes on in the next.
    qz_comp_pagelist dst(qz_comp_pagelist::split(static_cast<qz_uint32_t>(in.size()), 1u << 20));
    qz_pointer_t dp = dst.start();
    qz_uint32_t n = static_cast<qz_uint32_t>(c.size());
    ASSERT_EQ(qzsmk_decompress_block(c.data(), &n, &dp, 0, 0), static_cast<int>(in.size()));
    EXPECT_EQ(dst.bytes(), in);
}

} // namespace
