// Codecs on many threads at once: one compressor per thread, decoders on
// shared input, nothing shared between them.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "dedup/codec/qz_comp.h"
#include "support/qz_comp_pagelist.h"

namespace {

using bytes_t = std::vector<qz_uint8_t>;

// Compares what eight threads produce with blocks made beforehand on the main thread. The input
// mixes a random byte at every seventh offset with letters that change every 13 bytes, so it holds
// both repeats and bytes that are hard to predict. Each thread compresses it with a compressor of
// its own, expects the very same block, and then decodes the shared reference block into its own
// pages. The reference blocks and the input are only read once the threads run.
bytes_t sample(unsigned seed)
{
    std::mt19937 rng(seed);
    bytes_t b(50000);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = static_cast<qz_uint8_t>(i % 7 == 0 ? rng() : 'a' + (i / 13) % 5);
    return b;
}

TEST(CodecThreads, CompressAndDecodeInParallel)
{
    const bytes_t in = sample(1);
    // Indexed by codec type, which starts at 1; element 0 stays empty.
    std::vector<bytes_t> blocks(QZ_LC_MAX + 1);
    for (qz_uint32_t type = 1; type <= QZ_LC_MAX; type++) {
        qzlc_compressor_t *c = nullptr;
        ASSERT_EQ(qzlc_compressor_alloc_impl(type, QZLC_ENC_NONE_ARG, &c, nullptr), nullptr);
        blocks[type].resize(2 * in.size() + 1024);
        qzlc_reset(c, blocks[type].data(), static_cast<qz_uint32_t>(blocks[type].size()));
        ASSERT_EQ(qzlc_compress_block(c, in.data(), static_cast<int>(in.size())), nullptr);
        ASSERT_EQ(qzlc_flush(c), nullptr);
        blocks[type].resize(static_cast<size_t>(qzlc_compressed_len(c)));
        qzlc_compressor_free(c);
    }
    // One int per thread, so the threads write to separate objects and need no lock.
    std::vector<int> failures(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; round++) {
                // Walks through the types from a different start per thread: thread 0 begins with
                // type 1 and thread 1 with type 2, so different codecs run side by side.
                qz_uint32_t type = 1 + static_cast<qz_uint32_t>((t + round) % QZ_LC_MAX);
                // Own compressor: the same input gives the same block.
                qzlc_compressor_t *c = nullptr;
                if (qzlc_compressor_alloc_impl(type, QZLC_ENC_NONE_ARG, &c, nullptr)) {
                    failures[t]++;
                    continue;
                }
                bytes_t out(2 * in.size() + 1024);
                qzlc_reset(c, out.data(), static_cast<qz_uint32_t>(out.size()));
                if (qzlc_compress_block(c, in.data(), static_cast<int>(in.size())) || qzlc_flush(c))
                    failures[t]++;
                out.resize(static_cast<size_t>(qzlc_compressed_len(c)));
                qzlc_compressor_free(c);
                if (out != blocks[type])
                    failures[t]++;
                // Shared block, own destination, from pages.
                qz_comp_pagelist src(blocks[type], 1000u + static_cast<qz_uint32_t>(t));
                // The source pages are 1000 + t bytes long, so each thread meets the page ends at
                // other places in the block.
                qz_comp_pagelist dst(qz_comp_pagelist::split(static_cast<qz_uint32_t>(in.size()), 4096));
                qz_pointer_t sp = src.start(), dp = dst.start();
                if (_qzlc_decompress_data_intern(type, QZLC_ENC_NONE_ARG, nullptr, &sp,
                                                 static_cast<qz_uint32_t>(blocks[type].size()), &dp,
                                                 static_cast<qz_uint32_t>(in.size()), 0) ||
                    dst.bytes() != in)
                    failures[t]++;
            }
        });
    // The threads hold references to locals of this test, and the counts may be read only after
    // the joins.
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < 8; t++)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

} // namespace
