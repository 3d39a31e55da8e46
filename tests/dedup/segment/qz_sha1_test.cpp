/*
 * Checks the four-slot SHA-1 against OpenSSL's one-shot digest, and the optional sixth output word
 * against an XOR computed here. A message is put in a slot with a callback that hands out its
 * bytes run by run; compute is then called with a mask of slots and returns the mask of those that
 * finished. Callers drop finished slots from the mask and call again until none is left, refilling
 * them if more messages wait. The source is the callback's argument and holds the output, so it
 * must stay in place until its slot is done.
 */
#include "dedup/segment/qz_sha1.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "support/seg_path_switch.h"

namespace {

// A message delivered as a list of runs.
struct runs_src {
    std::vector<qz_uint8_t> data;
    // The lengths must add up to the size of `data`, since the callback doesn't check them against
    // it.
    std::vector<qz_uint32_t> runs;
    size_t next = 0, off = 0;
    // Room for five digest words, the sixth word and four spare bytes that show a write past the
    // end.
    qz_uint8_t out[28];
};

qz_uint32_t runs_cb(void *arg, const qz_uint8_t **ptr)
{
    auto *s = static_cast<runs_src *>(arg);
    // A return of 0 means the end of the message, so empty runs are skipped rather than passed on.
    while (s->next < s->runs.size() && s->runs[s->next] == 0)
        s->next++;
    if (s->next >= s->runs.size())
        return 0;
    qz_uint32_t n = s->runs[s->next++];
    *ptr = s->data.data() + s->off;
    s->off += n;
    return n;
}

// An empty message gets no runs at all, so its first callback already reports the end.
void make_runs(runs_src &s, std::mt19937 &rng, int pattern)
{
    size_t left = s.data.size();
    while (left) {
        size_t n;
        switch (pattern) {
        case 0: n = left; break;                 // one run
        case 1: n = 1; break;                    // bytes
        case 2: n = 1 + rng() % 130; break;      // short runs across blocks
        default: n = 1 + rng() % 2000; break;    // long runs
        }
        n = std::min(n, left);
        s.runs.push_back(static_cast<qz_uint32_t>(n));
        left -= n;
    }
}

std::vector<qz_uint8_t> sha1_ref(const std::vector<qz_uint8_t> &d)
{
    std::vector<qz_uint8_t> md(SHA_DIGEST_LENGTH);
    SHA1(d.data(), d.size(), md.data());
    return md;
}

// XOR of the padded message's 8-byte little-endian words, halves folded.
qz_uint32_t padded_xor(const std::vector<qz_uint8_t> &d, qz_uint32_t seed)
{
    std::vector<qz_uint8_t> m(d);
    m.push_back(0x80);
    // Stops 8 bytes short of a block to leave room for the bit length. 55 bytes plus the 0x80 make
    // 56 and need no zeros, giving one block; 56 bytes are filled up to 120, giving two.
    while (m.size() % 64 != 56)
        m.push_back(0);
    qz_uint64_t bits = d.size() * 8ull;
    for (int i = 7; i >= 0; i--)
        m.push_back(static_cast<qz_uint8_t>(bits >> (8 * i)));
    // The seed enters the low half and survives the fold as a plain XOR. An empty message with
    // seed 0 gives 0x80, as the padding byte is its only nonzero one.
    qz_uint64_t acc = seed;
    for (size_t i = 0; i < m.size(); i += 8) {
        qz_uint64_t w = 0;
        for (int k = 0; k < 8; k++)
            w |= static_cast<qz_uint64_t>(m[i + k]) << (8 * k);
        acc ^= w;
    }
    return static_cast<qz_uint32_t>(acc >> 32) ^ static_cast<qz_uint32_t>(acc);
}

// Every digest test runs on the SSE2 lanes and on the SHA instructions.
class QzSha1Paths : public seg_path_switch_test<qz_sha1_use_shani> {};
INSTANTIATE_TEST_SUITE_P(Sse2AndShaNi, QzSha1Paths, ::testing::Values(0, 1));

TEST_P(QzSha1Paths, PaddingBoundariesInFourSlots)
{
    qz_sha1_ctx_t ctx;
    qz_sha1_init(&ctx);
    runs_src src[4];
    // 0 and 55 bytes pad to one block, 56 and 64 to two, so the slots don't all need the same
    // number of blocks.
    const size_t lens[4] = {0, 55, 56, 64};
    std::mt19937 rng(1);
    for (unsigned l = 0; l < 4; l++) {
        src[l].data.resize(lens[l]);
        for (auto &b : src[l].data)
            b = static_cast<qz_uint8_t>(rng());
        make_runs(src[l], rng, 0);
        qz_sha1_occupy_slot(&ctx, l, src[l].out, runs_cb, &src[l], 0, 0);
    }
    qz_uint32_t done = 0;
    // One call may finish only some of the slots, so the finished ones are collected and left out
    // of the next mask.
    while (done != 0xF)
        done |= qz_sha1_compute(&ctx, 0xF & ~done);
    for (unsigned l = 0; l < 4; l++)
        EXPECT_EQ(std::vector<qz_uint8_t>(src[l].out, src[l].out + 20), sha1_ref(src[l].data)) << lens[l];
}

// Many messages of mixed lengths and run patterns streamed through the four
// slots the way a fingerprint batch does: every finished slot is refilled.
TEST_P(QzSha1Paths, MatchesOpenSslForMixedLengthsAndRuns)
{
    std::mt19937 rng(7);
    std::deque<runs_src> msgs(400);
    size_t i = 0;
    for (auto &m : msgs) {
        // The first 140 messages take each length from 0 to 139, crossing the padding limits at
        // 55/56 and 119/120; the rest are random, below 6,000 bytes.
        size_t len = i < 140 ? i : rng() % 6000;
        i++;
        m.data.resize(len);
        for (auto &b : m.data)
            b = static_cast<qz_uint8_t>(rng());
        make_runs(m, rng, static_cast<int>(rng() % 4));
    }
    qz_sha1_ctx_t ctx;
    qz_sha1_init(&ctx);
    size_t next = 0;
    qz_uint32_t busy = 0;
    // Kept because the XOR words are checked only after all messages are through.
    std::vector<qz_uint32_t> seeds(msgs.size());
    for (;;) {
        for (unsigned l = 0; l < 4 && next < msgs.size(); l++) {
            if (busy & (1u << l))
                continue;
            runs_src &m = msgs[next];
            seeds[next] = static_cast<qz_uint32_t>(rng());
            next++;
            // The fill value makes bytes that were never written recognisable in the checks below.
            std::memset(m.out, 0xCC, sizeof m.out);
            qz_sha1_occupy_slot(&ctx, l, m.out, runs_cb, &m, seeds[next - 1], 1);
            busy |= 1u << l;
        }
        // Refilling comes first, so no busy slot here means that no message is waiting either.
        if (!busy)
            break;
        busy &= ~qz_sha1_compute(&ctx, busy);
    }
    for (size_t k = 0; k < msgs.size(); k++) {
        const runs_src &m = msgs[k];
        ASSERT_EQ(std::vector<qz_uint8_t>(m.out, m.out + 20), sha1_ref(m.data)) << "len " << m.data.size();
        qz_uint32_t x;
        std::memcpy(&x, m.out + 20, 4);
        ASSERT_EQ(x, padded_xor(m.data, seeds[k])) << "len " << m.data.size();
        EXPECT_EQ(m.out[24], 0xCC); // nothing beyond the sixth word
    }
}

TEST_P(QzSha1Paths, RunPatternDoesNotChangeTheDigest)
{
    std::mt19937 rng(3);
    runs_src a, b;
    a.data.resize(1 + 63 + 64 + 200);
    for (auto &c : a.data)
        c = static_cast<qz_uint8_t>(rng());
    b.data = a.data;
    // The first two runs complete one 64-byte block, the third is a whole block, and the last ends
    // 8 bytes into another.
    a.runs = {1, 63, 64, 200};
    b.runs = {328};
    qz_sha1_ctx_t ctx;
    qz_sha1_init(&ctx);
    qz_sha1_occupy_slot(&ctx, 1, a.out, runs_cb, &a, 0, 0);
    qz_sha1_occupy_slot(&ctx, 3, b.out, runs_cb, &b, 0, 0);
    // 0xA is slots 1 and 3; the other two stay empty throughout.
    qz_uint32_t done = 0;
    while (done != 0xA)
        done |= qz_sha1_compute(&ctx, 0xA & ~done);
    EXPECT_EQ(std::memcmp(a.out, b.out, 20), 0);
    EXPECT_EQ(std::vector<qz_uint8_t>(a.out, a.out + 20), sha1_ref(a.data));
}

TEST_P(QzSha1Paths, ShortSlotFinishesFirstAndWordsWritten)
{
    std::mt19937 rng(5);
    runs_src s, l;
    s.data.resize(16);
    l.data.resize(10000);
    for (auto &c : s.data)
        c = static_cast<qz_uint8_t>(rng());
    for (auto &c : l.data)
        c = static_cast<qz_uint8_t>(rng());
    s.runs = {16};
    l.runs = {10000};
    std::memset(s.out, 0xCC, sizeof s.out);
    std::memset(l.out, 0xCC, sizeof l.out);
    qz_sha1_ctx_t ctx;
    qz_sha1_init(&ctx);
    qz_sha1_occupy_slot(&ctx, 0, s.out, runs_cb, &s, 0, 0); // five words only
    qz_sha1_occupy_slot(&ctx, 2, l.out, runs_cb, &l, 0, 1); // six words
    // The 16-byte message needs one block and the other 157, so the call must return with slot 2
    // still under way; the next call has to resume it.
    EXPECT_EQ(qz_sha1_compute(&ctx, 0x5), 0x1u);
    EXPECT_EQ(s.out[20], 0xCC);
    EXPECT_TRUE(qz_sha1_slot_is_free(&ctx, 0));
    EXPECT_FALSE(qz_sha1_slot_is_free(&ctx, 2));
    EXPECT_EQ(qz_sha1_compute(&ctx, 0x4), 0x4u);
    EXPECT_EQ(std::vector<qz_uint8_t>(s.out, s.out + 20), sha1_ref(s.data));
    EXPECT_EQ(std::vector<qz_uint8_t>(l.out, l.out + 20), sha1_ref(l.data));
    qz_uint32_t x;
    std::memcpy(&x, l.out + 20, 4);
    EXPECT_EQ(x, padded_xor(l.data, 0));
    EXPECT_EQ(l.out[24], 0xCC);
    EXPECT_EQ(qz_sha1_compute(&ctx, 0xF), 0u); // nothing occupied
}

TEST(QzSha1, OccupyingABusySlotStops)
{
    qz_sha1_ctx_t ctx;
    qz_sha1_init(&ctx);
    runs_src s;
    // Nothing is computed after this, so the slot stays busy even though its message is empty.
    qz_sha1_occupy_slot(&ctx, 0, s.out, runs_cb, &s, 0, 0);
    // The death test runs the statement in a child process and matches the message as a regular
    // expression, hence the escaped parentheses.
    EXPECT_DEATH(qz_sha1_occupy_slot(&ctx, 0, s.out, runs_cb, &s, 0, 0), "qz_sha1_slot_is_free\\(ctx, slot\\)");
}

} // namespace
