// Match distances at the edge of what a decoder has produced: a distance
// equal to the bytes produced reaches the first of them and is decoded; one
// more, or one reaching back past the start of the destination's page, is
// corrupt input (5011), whether the decoder's fast loop or its general loop
// meets it and wherever in its page the destination starts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dedup/codec/qz_comp.h"
#include "runtime/qz_error.h"
#include "support/qz_comp_pagelist.h"

namespace {

using bytes_t = std::vector<qz_uint8_t>;

// A block of `runs` literal runs of `run` bytes, one match of length 3 at
// distance `dist`, and as many runs again (the runs keep the fast loop's
// input margin on both sides of the match).
struct codec_form {
    const char *name;
    qz_uint32_t type, run, runs;
    bytes_t (*match)(qz_uint32_t dist);
};

bytes_t lz_match(qz_uint32_t dist) // 10LLDDDD DDDDDDDD, length L + 3
{
    return {static_cast<qz_uint8_t>(0x80 | (dist >> 8)), static_cast<qz_uint8_t>(dist)};
}

bytes_t smk_match(qz_uint32_t dist) // 1LLLDDDD DDDDDDTT, length L, T trailing literals
{
    return {static_cast<qz_uint8_t>(0x80 | (3 << 4) | (dist >> 6)), static_cast<qz_uint8_t>((dist & 0x3F) << 2)};
}

bytes_t block(const codec_form &f, qz_uint32_t dist, bytes_t *plain)
{
    std::mt19937 rng(f.type);
    bytes_t b;
    plain->clear();
    auto runs = [&] {
        for (qz_uint32_t r = 0; r < f.runs; r++) {
            b.push_back(static_cast<qz_uint8_t>(f.run));
            for (qz_uint32_t i = 0; i < f.run; i++) {
                b.push_back(static_cast<qz_uint8_t>(rng()));
                plain->push_back(b.back());
            }
        }
    };
    runs();
    const bytes_t m = f.match(dist);
    b.insert(b.end(), m.begin(), m.end());
    for (int i = 0; i < 3; i++)
        plain->push_back(dist <= plain->size() ? (*plain)[plain->size() - dist] : 0);
    runs();
    return b;
}

struct layout {
    const char *name;
    qz_uint32_t start; // where in the destination's pages it begins
    qz_uint32_t page;  // page size (small pages keep the fast loop out)
};

struct edge {
    const char *name;
    qz_uint32_t beyond; // the distance less the bytes produced; 0 is accepted
};

TEST(DecoderDistances, EqualToProducedDecodesOneMoreOrPastThePageStartIsCorrupt)
{
    const codec_form forms[] = {{"lz", QZ_LC_LZ, 63, 8, lz_match}, {"smk", QZ_LC_SMK, 31, 8, smk_match}};
    const layout layouts[] = {{"fast loop, page start", 0, 1u << 20},
                              {"fast loop, 100 bytes into the page", 100, 1u << 20},
                              {"general loop, 64-byte pages", 0, 64},
                              {"general loop, 36 bytes into the second page", 100, 64}};
    for (const codec_form &f : forms) {
        const qz_uint32_t produced = f.run * f.runs; // before the match
        for (const layout &l : layouts) {
            const edge edges[] = {{"distance = bytes produced", 0},
                                  {"distance = bytes produced + 1", 1},
                                  {"distance past the page start", l.start % l.page + 1}};
            for (const edge &e : edges) {
                SCOPED_TRACE(std::string(f.name) + ", " + l.name + ", " + e.name);
                bytes_t plain;
                const bytes_t comp = block(f, produced + e.beyond, &plain);
                for (qz_uint32_t src_page : {1u << 30, 7u}) {
                    qz_comp_pagelist src(comp, src_page);
                    // Room after the block, so the fast loop's output margin holds.
                    qz_comp_pagelist dst(qz_comp_pagelist::split(
                        l.start + static_cast<qz_uint32_t>(plain.size()) + 8192, l.page));
                    qz_pointer_t sp = src.start(), dp = dst.at_byte(l.start);
                    qz_err_t *err = _qzlc_decompress_data_intern(f.type, QZLC_ENC_NONE_ARG, nullptr, &sp,
                                                                 static_cast<qz_uint32_t>(comp.size()), &dp,
                                                                 static_cast<qz_uint32_t>(plain.size()), 0);
                    if (e.beyond == 0) {
                        ASSERT_EQ(err, nullptr) << qz_errstr(err);
                        const bytes_t all = dst.bytes();
                        EXPECT_EQ(bytes_t(all.begin() + l.start, all.begin() + l.start + plain.size()), plain);
                    } else {
                        ASSERT_NE(err, nullptr);
                        EXPECT_EQ(qz_errno(err), QZ_ERR_CORRUPTED) << qz_errstr(err);
                    }
                }
            }
        }
    }
}

} // namespace
