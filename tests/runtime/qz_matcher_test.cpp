#include "runtime/qz_matcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using match_fn = int (*)(const void *, size_t, qz_matcher_t *);

// Feeds `stream` in the given pieces through `fn`, restarting after each find
// at the byte after the pattern; returns the stream offsets where finds end.
std::vector<size_t> feed(const std::vector<qz_uint8_t> &stream, const std::vector<size_t> &cuts,
                         const std::string &pat, match_fn fn, std::vector<qz_uint32_t> *partials = nullptr)
{
    qz_matcher_t m;
    qz_matcher_init(&m, static_cast<qz_uint32_t>(pat.size()), pat.data());
    std::vector<size_t> ends;
    size_t last_end = 0, a = 0;
    for (size_t i = 0; i <= cuts.size(); i++) {
        size_t b = i < cuts.size() ? cuts[i] : stream.size();
        size_t cur = a;
        while (cur < b) {
            if (fn(stream.data() + cur, b - cur, &m)) {
                last_end += m.position;
                ends.push_back(last_end);
                cur = last_end;
            } else {
                cur = b;
            }
        }
        if (partials)
            partials->push_back(m.partial);
        a = b;
    }
    return ends;
}

// Non-overlapping occurrences, each search starting after the previous find.
std::vector<size_t> reference(const std::vector<qz_uint8_t> &s, const std::string &pat)
{
    std::vector<size_t> ends;
    for (size_t t = 0; t + pat.size() <= s.size();) {
        if (std::memcmp(s.data() + t, pat.data(), pat.size()) == 0) {
            ends.push_back(t + pat.size());
            t += pat.size();
        } else {
            t++;
        }
    }
    return ends;
}

std::vector<qz_uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }

TEST(QzMatcher, FallsBackToShorterPrefix)
{
    // "xxy" inside "xxxy": the third x keeps two matched bytes, not one.
    for (match_fn fn : {qz_matcher_match_bytes, qz_matcher_match_blocks, qz_matcher_match}) {
        EXPECT_EQ(feed(bytes("xxxy"), {}, "xxy", fn), std::vector<size_t>({4}));
        EXPECT_EQ(feed(bytes("xxy"), {}, "xxy", fn), std::vector<size_t>({3}));
        EXPECT_EQ(feed(bytes("abababababac"), {}, "ababac", fn), std::vector<size_t>({12}));
        EXPECT_EQ(feed(bytes("aaaaaaaaaaaaaaab"), {5}, "aaaaaaab", fn), std::vector<size_t>({16}));
    }
}

TEST(QzMatcher, SplitAcrossPiecesAndRestartAfterFind)
{
    const std::string pat = "MARKER-01";
    for (match_fn fn : {qz_matcher_match_bytes, qz_matcher_match_blocks}) {
        qz_matcher_t m;
        qz_matcher_init(&m, static_cast<qz_uint32_t>(pat.size()), pat.data());
        std::string a = "0123456789MARK", b = "ER-01tailMARKER-01";
        EXPECT_EQ(fn(a.data(), a.size(), &m), 0);
        EXPECT_EQ(m.partial, 4u);
        EXPECT_EQ(fn(b.data(), b.size(), &m), 1);
        EXPECT_EQ(m.position, a.size() + 5); // both calls, up to the pattern's last byte
        EXPECT_EQ(m.partial, 0u);
        // Next call counts from the byte after the pattern.
        EXPECT_EQ(fn(b.data() + 5, b.size() - 5, &m), 1);
        EXPECT_EQ(m.position, 13u);
        // Length 0 changes nothing.
        qz_uint32_t pos = m.position;
        EXPECT_EQ(fn(b.data(), 0, &m), 0);
        EXPECT_EQ(m.position, pos);
        qz_matcher_reset(&m);
        EXPECT_EQ(m.position, 0u);
        EXPECT_EQ(m.partial, 0u);
    }
}

TEST(QzMatcher, EightBytePatternAtEveryOffset)
{
    const std::string pat = "\x01\x02\x03\x04\x05\x06\x07\x08";
    alignas(16) qz_uint8_t piece[64];
    for (size_t at = 0; at < 32; at++) {
        std::memset(piece, 0xEE, sizeof piece);
        std::memcpy(piece + at, pat.data(), pat.size());
        qz_matcher_t a, b;
        qz_matcher_init(&a, 8, pat.data());
        qz_matcher_init(&b, 8, pat.data());
        EXPECT_EQ(a.search, &qz_matcher_match_blocks);
        ASSERT_EQ(qz_matcher_match(piece, sizeof piece, &a), 1) << at;
        ASSERT_EQ(qz_matcher_match_bytes(piece, sizeof piece, &b), 1);
        EXPECT_EQ(a.position, at + 8);
        EXPECT_EQ(b.position, a.position);
    }
}

// Self-overlapping patterns over a small alphabet: the block search must find
// exactly the byte loop's occurrences (and the naive search's) for any split
// of the stream, any alignment of the pieces, and leave the same partial match.
TEST(QzMatcher, BlockSearchAgreesWithByteLoopOnRandomData)
{
    const std::vector<std::string> pats = {"aaaaaaab", "abababab", "aabaabaab", "abaabaabaaba", "aaaaaaaaaaaaaaaa",
                                           "abcabcabcabcabca", "aab", "abab", "aaaaaaa", "baaaaaaaaaaaaaaa"};
    std::mt19937 rng(42);
    for (int iter = 0; iter < 600; iter++) {
        const std::string &pat = pats[iter % pats.size()];
        size_t n = 1 + rng() % 3000;
        int alphabet = 2 + (iter % 2);
        std::vector<qz_uint8_t> s(n + 16);
        size_t shift = rng() % 16; // where the stream starts relative to 16-byte alignment
        for (auto &c : s)
            c = static_cast<qz_uint8_t>('a' + rng() % alphabet);
        // Plant a few occurrences, some overlapping each other.
        for (int k = 0; k < 4 && n > pat.size(); k++)
            std::memcpy(s.data() + rng() % (n - pat.size()), pat.data(), pat.size());
        std::vector<qz_uint8_t> stream(s.begin() + shift, s.begin() + shift + n);
        std::vector<size_t> cuts;
        for (size_t c = rng() % 200; c < n; c += 1 + rng() % (iter % 3 ? 400 : 40))
            cuts.push_back(c);
        std::vector<qz_uint32_t> pb, pk; // partial match after every piece
        auto want = reference(stream, pat);
        auto got_bytes = feed(stream, cuts, pat, qz_matcher_match_bytes, &pb);
        auto got_blocks = feed(stream, cuts, pat, qz_matcher_match_blocks, &pk);
        ASSERT_EQ(got_bytes, want) << pat << " n=" << n;
        ASSERT_EQ(got_blocks, want) << pat << " n=" << n;
        ASSERT_EQ(pk, pb);
    }
}

TEST(QzMatcher, OverLongPattern)
{
    const char pat[17] = "0123456789ABCDEF";
    qz_matcher_t m;
    qz_err_t *e = qz_matcher_init_checked(&m, 17, pat);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_INVALID_ARG);
    EXPECT_EQ(qz_matcher_match(pat, sizeof pat, &m), 0);
    EXPECT_DEATH(qz_matcher_init(&m, 17, pat), "pattern_size <= QZ_MATCHER_MAX_PATTERN_SIZE");
}

} // namespace
