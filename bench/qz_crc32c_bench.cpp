// CRC-32C and XOR32 throughput beside two crc32 instruction loops: one
// dependent chain, and three interleaved chains over the buffer's thirds
// (the instruction's throughput; their registers are not joined, so it is
// the ceiling of any three-way scheme).
#include <benchmark/benchmark.h>
#include <nmmintrin.h>

#include <cstring>
#include <random>
#include <vector>

#include "runtime/qz_crc32c.h"
#include "support/seg_bench_ratio.h"

namespace {

const std::vector<qz_uint8_t> &buffer()
{
    static std::vector<qz_uint8_t> b = [] {
        // The 64 spare bytes cover the benchmarks' start at offset 8: the largest size, 1 MiB,
        // ends at 1048584 of 1048640 bytes.
        std::vector<qz_uint8_t> v((1 << 20) + 64);
        std::mt19937 rng(1);
        for (auto &c : v)
            c = static_cast<qz_uint8_t>(rng());
        return v;
    }();
    return b;
}

// The target attribute allows the instruction in this function without building the whole file for
// SSE4.2; the processor must still have it. Each step needs the previous result, so latency limits
// the speed.
__attribute__((target("sse4.2"))) qz_uint32_t crc32_instruction(qz_uint32_t crc, const qz_uint8_t *p, size_t n)
{
    qz_uint64_t c = crc;
    // Whole words first, then single bytes: 255 bytes take 31 words and 7 byte steps.
    for (; n >= 8; n -= 8, p += 8) {
        qz_uint64_t w;
        std::memcpy(&w, p, 8);
        c = _mm_crc32_u64(c, w);
    }
    for (; n; n--, p++)
        c = _mm_crc32_u8(static_cast<qz_uint32_t>(c), *p);
    // The raw register, without a final inversion, which is what crc_ref compares with the
    // library's.
    return static_cast<qz_uint32_t>(c);
}

__attribute__((target("sse4.2"))) qz_uint32_t crc32_three_chains(const qz_uint8_t *p, size_t n)
{
    // A third of the buffer rounded down to whole words: 256 bytes give k = 80, so the chains
    // cover 240 and 16 remain for the tail.
    const size_t k = n / 24 * 8;
    const qz_uint8_t *p1 = p + k, *p2 = p + 2 * k;
    qz_uint64_t a = 0xFFFFFFFFu, b = 0, c = 0;
    for (size_t i = 0; i < k; i += 8) {
        qz_uint64_t w[3];
        std::memcpy(&w[0], p + i, 8);
        std::memcpy(&w[1], p1 + i, 8);
        std::memcpy(&w[2], p2 + i, 8);
        // The three chains do not depend on each other, so the processor can overlap their
        // instructions.
        a = _mm_crc32_u64(a, w[0]);
        b = _mm_crc32_u64(b, w[1]);
        c = _mm_crc32_u64(c, w[2]);
    }
    // The XOR only keeps all results in use so none can be optimized away; the value is not the
    // buffer's CRC and must not be checked against one.
    return static_cast<qz_uint32_t>(a ^ b ^ c) ^ crc32_instruction(0, p + 3 * k, n - 3 * k);
}

// The library's update with the table blocks (hw 0) or its default.
void crc_qz(benchmark::State &st, int hw)
{
    const size_t n = static_cast<size_t>(st.range(0));
    // The former setting is put back after the loop, so this choice does not leak into benchmarks
    // that run later.
    const int was = qz_crc32c_use_hw(hw);
    const qz_uint8_t *p = buffer().data() + 8;
    for (auto _ : st) {
        // A new context per iteration, so each one computes the same checksum from the same start.
        qz_crc32c_ctx_t c{0, 0xFFFFFFFFu};
        qz_crc32c_update(&c, p, n);
        benchmark::DoNotOptimize(c.crc);
    }
    qz_crc32c_use_hw(was);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void crc_ref(benchmark::State &st)
{
    const size_t n = static_cast<size_t>(st.range(0));
    const qz_uint8_t *p = buffer().data() + 8;
    // Same register convention, so both give the same value.
    qz_crc32c_ctx_t check{0, 0xFFFFFFFFu};
    qz_crc32c_update(&check, p, n);
    // Checked once per call, before timing: a comparison of speeds means little unless both loops
    // compute the same function.
    if (crc32_instruction(0xFFFFFFFFu, p, n) != check.crc)
        st.SkipWithError("reference disagrees");
    for (auto _ : st)
        benchmark::DoNotOptimize(crc32_instruction(0xFFFFFFFFu, p, n));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void crc_ref3(benchmark::State &st)
{
    const size_t n = static_cast<size_t>(st.range(0));
    const qz_uint8_t *p = buffer().data() + 8;
    for (auto _ : st)
        benchmark::DoNotOptimize(crc32_three_chains(p, n));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void xor_qz(benchmark::State &st)
{
    const size_t n = static_cast<size_t>(st.range(0));
    const qz_uint8_t *p = buffer().data() + 8;
    for (auto _ : st) {
        qz_xor32_ctx_t c{0, 0};
        qz_xor32_buf(&c, p, n);
        benchmark::DoNotOptimize(c.xor_sum);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void combine_qz(benchmark::State &st)
{
    // Starts at 1, as 0 would give a zero length on the first iteration.
    qz_uint64_t len = 1;
    for (auto _ : st) {
        qz_crc32c_ctx_t c{0, 0x12345678u};
        // The product wraps at 64 bits and the shift keeps its upper 44, so lengths are spread
        // below 2^44; the first is 0x9E3779B97F4.
        qz_crc32c_combine(&c, 0x9ABCDEFu, (len++ * 0x9E3779B97F4A7C15ull) >> 20);
        benchmark::DoNotOptimize(c.crc);
    }
}

} // namespace

// Around the three-way threshold (256) and beyond.
#define QZ_CRC_SIZES ->Arg(64)->Arg(255)->Arg(256)->Arg(1024)->Arg(4096)->Arg(32768)->Arg(1 << 20)
BENCHMARK_CAPTURE(crc_qz, tables, 0)->Name("crc32c:qz_tables")->Arg(64)->Arg(4096)->Arg(32768)->Arg(1 << 20);
// The sizes 255 and 256 lie on either side of the threshold and show the step between the two
// paths.
BENCHMARK_CAPTURE(crc_qz, hw, 1)->Name("crc32c:qz_default") QZ_CRC_SIZES;
BENCHMARK(crc_ref)->Name("crc32c:ref_sse42_crc32") QZ_CRC_SIZES;
BENCHMARK(crc_ref3)->Name("crc32c:ref_three_chains") QZ_CRC_SIZES;
BENCHMARK(xor_qz)->Name("crc32c:xor32")->Arg(64)->Arg(4096)->Arg(32768)->Arg(1 << 20);
BENCHMARK(combine_qz)->Name("crc32c_combine_44bit_length");

int main(int argc, char **argv) { return seg_bench_main(argc, argv); }
