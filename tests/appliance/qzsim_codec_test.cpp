// The appliance's lz and smk decoders: hand-written token streams of each
// form decode to the bytes the token tables define, hostile streams are
// refused without reading past their end, and what the library's encoders
// write (one pass over several blocks) comes back byte for byte.
#include "appliance/qzsim_codec.h"
#include "dedup/codec/qz_comp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qzsim;

namespace {

using bytes = std::vector<std::uint8_t>;

bytes str(const std::string &s) { return bytes(s.begin(), s.end()); }

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct known {
    const char *what;
    bytes in;
    bytes want;
};

TEST(QzsimLzDecode, EveryTokenFormAndHostileStreams)
{
    const known good[] = {
        {"literal run", cat({{3}, str("abc")}), str("abc")},
        // Short match: length ((t >> 4) & 7) + 3, distance 12 bits.
        {"short match", cat({{4}, str("abcd"), {0x80 | (1 << 4), 4}}), str("abcdabcd")},
        // A distance below the length repeats the last bytes.
        {"overlapping", cat({{1}, str("x"), {0xF0, 1}}), str("xxxxxxxxxxx")},
        // Long match: 14-bit distance, length third byte + 3.
        {"long match", cat({{2}, str("ab"), {0x40, 2, 7}}), str("abababababab")},
        // The concatenation of two blocks is one stream.
        {"two blocks", cat({{2}, str("hi"), {2}, str("yo"), {0x80, 4}}), str("hiyohiy")},
    };
    for (const known &k : good) {
        bytes out;
        EXPECT_TRUE(lz_decode(k.in.data(), k.in.size(), 1000, &out)) << k.what;
        EXPECT_EQ(out, k.want) << k.what;
    }
    const known bad[] = {
        {"empty", {}, {}},
        {"token 0", {0}, {}},
        {"literal run past the end", cat({{5}, str("abc")}), {}},
        {"long match cut off", cat({{1}, str("a"), {0x40, 1}}), {}},
        {"short match cut off", cat({{1}, str("a"), {0x80}}), {}},
        {"distance before the start", cat({{1}, str("a"), {0x80, 2}}), {}},
        {"distance 0", cat({{1}, str("a"), {0x80, 0}}), {}},
        {"output beyond the limit", cat({{1}, str("a"), {0x40, 1, 255}}), {}},
    };
    for (const known &k : bad) {
        bytes out;
        EXPECT_FALSE(lz_decode(k.in.data(), k.in.size(), 100, &out)) << k.what;
    }
}

TEST(QzsimSmkDecode, EveryTokenFormAndHostileStreams)
{
    const bytes four = str("wxyz");
    const known good[] = {
        {"one-byte literal count", cat({{4}, four}), four},
        {"0x01 count", cat({{1, 3}, str("abc")}), str("abc")},
        {"0x02 count", cat({{2, 0, 2}, str("ab")}), str("ab")},
        {"0x03 count", cat({{3, 0, 0, 1}, str("a")}), str("a")},
        // 1LLLOOOO OOOOOOTT: length 3, distance 4, then 2 trailing literals.
        {"1LLL match", cat({{4}, four, {0x80 | (3 << 4), (4 << 2) | 2}, str("!?")}), str("wxyzwxy!?")},
        // 001LLLLL OOOOOOTT: length 9 at distance 1.
        {"001 match", cat({{4}, four, {0x20 | 9, (1 << 2)}}), str("wxyzzzzzzzzzz")},
        // 010LLLLL LOOOOOOO OOOOOOTT: length 5 (2 << 1 | 1), distance 4.
        {"010 match", cat({{4}, four, {0x40 | 2, 0x80, (4 << 2) | 1}, str(".")}), str("wxyzwxyzw.")},
        // 011LLLLL LLLLLLLO OOOOOOOO OOOOOOTT: length 6, distance 2.
        {"011 match", cat({{4}, four, {0x60, 6 << 1, 0, 2 << 2}}), str("wxyzyzyzyz")},
        {"length 0 with literals", cat({{4}, four, {0x80, 3}, str("abc")}), str("wxyzabc")},
    };
    for (const known &k : good) {
        bytes out;
        EXPECT_TRUE(smk_decode(k.in.data(), k.in.size(), 1000, &out)) << k.what;
        EXPECT_EQ(out, k.want) << k.what;
    }
    const known bad[] = {
        {"empty", {}, {}},
        {"token 0", {0}, {}},
        {"extended count 0", {1, 0}, {}},
        {"0x02 with one count byte", {2, 1}, {}},
        {"0x03 with two count bytes", {3, 0, 1}, {}},
        {"literal run past the end", cat({{6}, four}), {}},
        {"match cut off", cat({{4}, four, {0x60, 2, 0}}), {}},
        {"trailing literals past the end", cat({{4}, four, {0x80 | (3 << 4), (4 << 2) | 3}, str("a")}), {}},
        {"distance beyond the bytes decoded", cat({{4}, four, {0x80 | (3 << 4), (5 << 2)}}), {}},
        {"distance 0", cat({{4}, four, {0x80 | (3 << 4), 0}}), {}},
        {"output beyond the limit", cat({{4}, four, {0x60, 0xFE, 0, 1 << 2}}), {}},
    };
    for (const known &k : bad) {
        bytes out;
        EXPECT_FALSE(smk_decode(k.in.data(), k.in.size(), 100, &out)) << k.what;
    }
}

// Data shapes that reach every token form: text with repeats, runs of one
// byte longer than any match, random bytes (stored as literals), and more
// than one 128 KiB block per pass.
bytes shaped(std::size_t n)
{
    bytes v;
    std::uint32_t x = 12345;
    const std::string text = "the appliance decodes what the library encodes; ";
    while (v.size() < n) {
        switch ((v.size() / 7000) % 4) {
        case 0:
            v.insert(v.end(), text.begin(), text.end());
            break;
        case 1:
            v.insert(v.end(), 5000, static_cast<std::uint8_t>(v.size()));
            break;
        case 2:
            for (int i = 0; i < 3000; i++) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                v.push_back(static_cast<std::uint8_t>(x));
            }
            break;
        default:
            // A repeat from far back (beyond the short forms' reach).
            const long from = static_cast<long>(v.size() / 3);
            v.insert(v.end(), v.begin() + from, v.begin() + from + 900);
        }
    }
    v.resize(n);
    return v;
}

TEST(QzsimCodecDecode, LibraryEncodersOutputDecodesByteForByte)
{
    struct row {
        qz_uint32_t type;
        bool (*decode)(const std::uint8_t *, std::size_t, std::size_t, std::vector<std::uint8_t> *);
    } rows[] = {{QZ_LC_LZ, lz_decode}, {QZ_LC_SMK, smk_decode}};
    for (const row &r : rows) {
        for (std::size_t n : {std::size_t(1), std::size_t(12), std::size_t(31), std::size_t(70000),
                              std::size_t(300000), std::size_t(917504)}) {
            SCOPED_TRACE("type " + std::to_string(r.type) + " size " + std::to_string(n));
            const bytes data = shaped(n);
            qzlc_compressor_t *comp = nullptr;
            ASSERT_EQ(qzlc_compressor_alloc_impl(r.type, QZLC_ENC_NONE_ARG, &comp, nullptr), nullptr);
            bytes out(2 * n + 64);
            qzlc_reset(comp, out.data(), static_cast<qz_uint32_t>(out.size()));
            // In pieces, as a message's segments are gathered.
            for (std::size_t at = 0; at < n; at += 65535) {
                const int k = static_cast<int>(std::min<std::size_t>(65535, n - at));
                ASSERT_EQ(qzlc_compress_block(comp, data.data() + at, k), nullptr);
            }
            ASSERT_EQ(qzlc_flush(comp), nullptr);
            const int len = qzlc_compressed_len(comp);
            qzlc_compressor_free(comp);
            ASSERT_GT(len, 0);
            bytes back;
            EXPECT_TRUE(r.decode(out.data(), static_cast<std::size_t>(len), n, &back));
            EXPECT_TRUE(back == data) << back.size() << " bytes back";
            // One byte short of the output is refused, not overrun.
            EXPECT_FALSE(r.decode(out.data(), static_cast<std::size_t>(len), n - 1, &back));
        }
    }
}

}  // namespace
