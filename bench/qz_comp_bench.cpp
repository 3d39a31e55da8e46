// Codecs against zlib level 1 and lz4 on the same buffers: compress and
// decompress MB/s, the compression ratio, and speed as a ratio to each
// reference (counters vs_zlib1, vs_lz4; references run first).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#if __has_include(<lz4.h>)
#include <lz4.h>
// Gates both BM_lz4 and its registration; without the header no lz4 rate is stored, and run() then
// leaves out vs_lz4.
#define QZ_BENCH_HAVE_LZ4 1
#endif

#include "dedup/codec/qz_comp.h"
#include "support/qz_comp_pagelist.h"

namespace {

using bytes_t = std::vector<qz_uint8_t>;
constexpr size_t CORPUS = 1u << 20;
constexpr qz_uint32_t PAGE = 32768;

// Plain text: the system's licence texts, else generated words.
const bytes_t &text_corpus()
{
    // Built on the first call and kept, so references and codecs work on the same bytes and later
    // calls cost nothing.
    static const bytes_t b = [] {
        bytes_t out;
        // With the error_code overload, a directory that can't be opened gives an empty range
        // instead of an exception, and the word loop below then fills the whole corpus.
        std::error_code ec;
        // The size is tested between rounds only, so a round can overshoot 1 MiB; the resize at
        // the end cuts the surplus.
        for (int round = 0; round < 8 && out.size() < CORPUS; round++)
            for (auto &f : std::filesystem::directory_iterator("/usr/share/common-licenses", ec)) {
                std::ifstream in(f.path(), std::ios::binary);
                out.insert(out.end(), std::istreambuf_iterator<char>(in), {});
            }
        static const char *words[] = {"data ", "the ", "backup ", "of ", "stream ", "segment ", "and ", "file\n"};
        // The fixed seed makes the filler the same on each run, which keeps ratios comparable.
        std::mt19937 rng(1);
        while (out.size() < CORPUS) {
            const char *w = words[rng() % 8];
            out.insert(out.end(), w, w + std::strlen(w));
        }
        out.resize(CORPUS);
        return out;
    }();
    return b;
}

const bytes_t &random_corpus()
{
    static const bytes_t b = [] {
        bytes_t out(CORPUS);
        // A fixed seed again; one byte is taken from each output, giving data that a codec can
        // hardly shrink, so ratios near or above 1 are normal here.
        std::mt19937 rng(2);
        for (auto &x : out)
            x = static_cast<qz_uint8_t>(rng());
        return out;
    }();
    return b;
}

// Index 0 is the text and any other value the random bytes; the order must match the corpora names
// in register_all().
const bytes_t &corpus(int which)
{
    return which == 0 ? text_corpus() : random_corpus();
}

// Reference speeds in bytes per second by "<ref>/<direction>/<corpus>".
std::map<std::string, double> &ref_rates()
{
    static std::map<std::string, double> m;
    return m;
}

// Example: key("lz4", false, 1) gives "lz4/d/1", the decompress rate on the random corpus.
std::string key(const char *who, bool compress, int which)
{
    return std::string(who) + (compress ? "/c/" : "/d/") + std::to_string(which);
}

// Runs fn per iteration and reports MB/s, ratio and the reference ratios.
template <class F> void run(benchmark::State &state, const char *ref, bool compress, int which, F fn)
{
    // The uncompressed size is the base of the rate in both directions, so decompress MB/s counts
    // bytes produced, not bytes read.
    const bytes_t &in = corpus(which);
    size_t out_len = 0;
    // Timed here as well as by the library, because the rate is needed as a plain number for the
    // reference table.
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        out_len = fn();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double rate = static_cast<double>(in.size()) * static_cast<double>(state.iterations()) / secs;
    state.SetBytesProcessed(static_cast<int64_t>(in.size() * state.iterations()));
    // Compressed size over original size, so smaller is better: 262144 bytes from 1 MiB give 0.25.
    // This is why fn must return the compressed length when decompressing too.
    state.counters["ratio"] = static_cast<double>(out_len) / static_cast<double>(in.size());
    if (ref) {
        // The library may call a benchmark several times while it looks for an iteration count;
        // each call overwrites the entry, so the last and longest one stands.
        ref_rates()[key(ref, compress, which)] = rate;
        return;
    }
    // A value of 2.0 means twice the reference's speed. A reference that a filter left out has no
    // entry, and its counter is omitted rather than divided by zero.
    for (const char *r : {"zlib1", "lz4"}) {
        auto it = ref_rates().find(key(r, compress, which));
        if (it != ref_rates().end())
            state.counters[std::string("vs_") + r] = rate / it->second;
    }
}

// ---- references ----

void BM_zlib1(benchmark::State &state, bool compress, int which)
{
    const bytes_t &in = corpus(which);
    // compressBound() is zlib's worst case, so the random corpus fits even though it grows.
    bytes_t comp(compressBound(in.size())), back(in.size());
    uLongf clen = comp.size();
    // Done before timing in both directions: the decompress branch needs this block, and clen
    // turns from the buffer's capacity into the block's length.
    compress2(comp.data(), &clen, in.data(), in.size(), 1);
    if (compress) {
        run(state, "zlib1", true, which, [&] {
            // compress2 replaces the capacity in n with the result's length, so n has to be set
            // again for every call.
            uLongf n = comp.size();
            compress2(comp.data(), &n, in.data(), in.size(), 1);
            benchmark::DoNotOptimize(comp.data());
            return static_cast<size_t>(n);
        });
    } else {
        run(state, "zlib1", false, which, [&] {
            uLongf n = back.size();
            if (uncompress(back.data(), &n, comp.data(), clen) != Z_OK)
                state.SkipWithError("uncompress failed");
            benchmark::DoNotOptimize(back.data());
            // The compressed length, not n, so that the ratio equals the one of the compress run.
            return static_cast<size_t>(clen);
        });
    }
}

#ifdef QZ_BENCH_HAVE_LZ4
void BM_lz4(benchmark::State &state, bool compress, int which)
{
    const bytes_t &in = corpus(which);
    bytes_t comp(static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size())))), back(in.size());
    // The buffer has LZ4's own bound for this input, which leaves no room for the "output too
    // small" failure.
    int clen = LZ4_compress_default(reinterpret_cast<const char *>(in.data()), reinterpret_cast<char *>(comp.data()),
                                    static_cast<int>(in.size()), static_cast<int>(comp.size()));
    if (compress) {
        run(state, "lz4", true, which, [&] {
            int n = LZ4_compress_default(reinterpret_cast<const char *>(in.data()),
                                         reinterpret_cast<char *>(comp.data()), static_cast<int>(in.size()),
                                         static_cast<int>(comp.size()));
            benchmark::DoNotOptimize(comp.data());
            return static_cast<size_t>(n);
        });
    } else {
        run(state, "lz4", false, which, [&] {
            // The call returns the number of decoded bytes, or a negative value for a malformed
            // block; comparing with the full size catches both an error and a short result.
            if (LZ4_decompress_safe(reinterpret_cast<const char *>(comp.data()), reinterpret_cast<char *>(back.data()),
                                    clen, static_cast<int>(back.size())) != static_cast<int>(in.size()))
                state.SkipWithError("LZ4_decompress_safe failed");
            benchmark::DoNotOptimize(back.data());
            return static_cast<size_t>(clen);
        });
    }
}
#endif

// ---- the codecs, through the switch, on 32 KiB pages ----

// One pass over the whole corpus in 32 KiB pages; returns the block length.
size_t codec_pass(qzlc_compressor_t *c, qz_comp_pagelist &src, bytes_t &out)
{
    // Points the compressor at the start of out again, so each pass overwrites the block of the
    // previous one.
    qzlc_reset(c, out.data(), static_cast<qz_uint32_t>(out.size()));
    qz_pointer_t pp = src.start();
    // A failed compress skips the flush, and 0 reports either failure; a real block has a length
    // above 0.
    if (c->funcs->compress_block(c->state, &pp, static_cast<int>(src.total())) < 0 || qzlc_flush(c))
        return 0;
    return static_cast<size_t>(qzlc_compressed_len(c));
}

void BM_codec(benchmark::State &state, qz_uint32_t type, bool compress, int which)
{
    const bytes_t &in = corpus(which);
    qzlc_compressor_t *c = nullptr;
    // A nonzero result is a failure; nothing has been acquired yet, so this exit frees nothing.
    if (qzlc_compressor_alloc_impl(type, QZLC_ENC_NONE_ARG, &c, nullptr)) {
        state.SkipWithError("no compressor");
        return;
    }
    qz_comp_pagelist src(in, PAGE);
    // Twice the corpus plus 4096, 2101248 bytes for 1 MiB, leaves room for codecs that expand
    // random data.
    bytes_t out(2 * in.size() + 4096);
    // An untimed pass that shows the codec works and leaves in out the block that the decompress
    // branch reads.
    size_t clen = codec_pass(c, src, out);
    if (clen == 0) {
        state.SkipWithError("compression failed");
        qzlc_compressor_free(c);
        return;
    }
    if (compress) {
        run(state, nullptr, true, which, [&] { return codec_pass(c, src, out); });
    } else {
        // The target pages, 32 of 32 KiB, are made once and overwritten by each iteration, so
        // their allocation is not measured.
        qz_comp_pagelist dst(qz_comp_pagelist::split(static_cast<qz_uint32_t>(in.size()), PAGE));
        run(state, nullptr, false, which, [&] {
            // The decoder gets the address of dp, so every iteration begins with a fresh pointer
            // to the first page.
            qz_pointer_t dp = dst.start();
            if (_qzlc_decompress_data_intern(type, QZLC_ENC_NONE_ARG, out.data(), nullptr,
                                             static_cast<qz_uint32_t>(clen), &dp,
                                             static_cast<qz_uint32_t>(in.size()), 0))
                state.SkipWithError("decode failed");
            return clen;
        });
        // Compared after the timed loop, on the output of the last iteration, so the check does
        // not slow the measured rate.
        if (dst.bytes() != in)
            state.SkipWithError("round trip differs");
    }
    qzlc_compressor_free(c);
}

void register_all()
{
    const char *corpora[] = {"text", "random"};
    // The references must be registered before the codecs: benchmarks run in registration order,
    // and run() looks up rates the references have already stored.
    for (int which = 0; which < 2; which++)
        for (bool compress : {true, false}) {
            std::string dir = std::string(compress ? "compress/" : "decompress/") + corpora[which];
            benchmark::RegisterBenchmark(("zlib1/" + dir).c_str(), BM_zlib1, compress, which);
#ifdef QZ_BENCH_HAVE_LZ4
            benchmark::RegisterBenchmark(("lz4/" + dir).c_str(), BM_lz4, compress, which);
#endif
        }
    const std::pair<const char *, qz_uint32_t> codecs[] = {
        {"lz", QZ_LC_LZ}, {"none", QZ_LC_NONE}, {"gz", QZ_LC_GZ}, {"smk", QZ_LC_SMK}, {"gzfast", QZ_LC_GZFAST}};
    for (auto &[name, type] : codecs)
        for (int which = 0; which < 2; which++)
            for (bool compress : {true, false}) {
                // Example: "gz/compress/text", the same pattern as the references'
                // "zlib1/compress/text", so one filter can pick a direction or corpus across them.
                std::string n = std::string(name) + (compress ? "/compress/" : "/decompress/") + corpora[which];
                benchmark::RegisterBenchmark(n.c_str(), BM_codec, type, compress, which);
            }
}

} // namespace

int main(int argc, char **argv)
{
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
