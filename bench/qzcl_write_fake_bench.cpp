// The client core's own cost on its write path: qzcl_open (create flag
// set, the files truncated), qzcl_pwrite of 1 MiB from the file's own pages
// (cut into the connection's asynchronous 256 KiB WRITEs), qzcl_close with
// its COMMIT, against the in-memory double of the remote operations that
// the core's unit tests use (no network, no appliance).  The double answers
// every WRITE UNSTABLE in one benchmark and FILE_SYNC in the other, and
// keeps no bytes (only each file's size), so what is measured is the core
// plus the double's bookkeeping of each call.  Beside them, in the same
// run, a plain memcpy of the same bytes into pages, file by file in the
// same order.  1, 4 and 16 files on one connection, written in turn; each
// round is QZ_BENCH_IO_MIB MiB (default 64).
//
// This is a program of its own: the double defines the remote layer's
// calls, so it cannot share a binary with the real remote layer (the
// whole-library benchmark, qzcl_write_bench, measures that one over TCP).
//
// Counters: MB_per_s, cpu_ms_per_MB (getrusage of the process, the double
// included), vs_memcpy and vs_memcpy_round (MB/s over the MB/s of the two
// memcpy benchmarks with as many files, measured earlier in the same run;
// see below), copy_cpu_ms_per_MB (the part of the CPU spent copying the
// bytes into the pages), the contention of "qzcl mutex", the connection's
// async mutex and "rpc mutex" per MB (acquisitions that blocked, and the
// time blocked, from the runtime's named locks), and writes_per_MB /
// commits_per_MB as the double counted them.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/qzcl_core.h"
#include "core/qzcl_write.h"
#include "qz_bench_core_write.h"
#include "qz_bench_stats.h"
#include "runtime/qz_mutex.h"
#include "runtime/qz_time.h"
#include "support/qz_time_fake.h"
#include "support/qzcl_nfs_fake.h"

namespace {

constexpr qz_uint32_t kWriteSize = 1u << 20;
constexpr qz_uint32_t kPagesPerWrite = kWriteSize / QZCL_PAGE_SIZE;
constexpr int kMaxFiles = 16;
constexpr qz_uint32_t kOpen = 1u | QZCL_O_ASYNC | QZCL_O_CREAT | QZCL_O_TRUNC;

uint64_t round_bytes(int files)
{
    const char *e = std::getenv("QZ_BENCH_IO_MIB");
    const uint64_t mib = e != nullptr && std::atoi(e) > 0 ? uint64_t(std::atoi(e)) : 64;
    // Whole 1 MiB writes to every file.
    return std::max<uint64_t>((mib << 20) / (uint64_t(files) * kWriteSize), 1) * uint64_t(files) * kWriteSize;
}


std::string text_of(qz_err_t *e) { return e == nullptr ? std::string() : std::string(e->msg); }

// The runtime, the core and one connection of the double, started once.
struct env {
    qz_int32_t cd = -1;
    bool runtime = false, inited = false;
    std::string why;

    env()
    {
        qz_test_runtime_init();
        runtime = true;
        qzcl_fake_reset();
        if (qz_err_t *e = qzcl_init(QZCL_KEY_REMOTE, 0, 0, nullptr)) {
            why = "qzcl_init: " + text_of(e);
            return;
        }
        inited = true;
        qzcl_fake_write_reset();
        qz_err_t *err = nullptr;
        cd = qzcl_fake_connect(qzcl_fake_conn_params{}, &err);
        if (cd < 0) {
            why = "connect: " + text_of(err);
            return;
        }
        qzcl_fake_write_attach(cd, QZCL_UNSTABLE);
        qzcl_fake_keep_bytes(false);
        qzcl_fake_add_file("su1", "", true);
        // The files exist from here, so no round's first open creates one.
        for (int i = 0; i < kMaxFiles; i++)
            qzcl_fake_add_file(name(i));
    }
    ~env()
    {
        if (cd >= 0)
            qzcl_fake_disconnect(cd);
        if (inited)
            (void)qzcl_uninit();
        if (runtime)
            qz_test_runtime_shutdown();
    }
    static std::string name(int i) { return qzb::core_file_name(i); }
};

env &the_env()
{
    static env e;
    return e;
}

// ---- the core ----

// CPU seconds spent copying the caller's bytes into pages, as the Public
// API's write does.
double g_copy_seconds = 0;

qz_err_t *lib_round(env &e, int files, uint64_t total)
{
    return qzb::core_write_round(e.cd, files, total, kOpen, &g_copy_seconds);
}

// ---- the reference ----

// The memcpy benchmarks' MB/s by the number of files, for vs_memcpy
// (into each file's 1 MiB of pages, again at every write: they stay in the
// caches) and vs_memcpy_round (into pages for the whole round, none used
// twice: what the pool's pages cost while they wait for the COMMIT).
std::map<int, double> g_memcpy_mb_per_s, g_memcpy_round_mb_per_s;

struct page_deleter {
    void operator()(void *p) const { std::free(p); }
};
using page_ptr = std::unique_ptr<std::uint8_t, page_deleter>;

std::vector<page_ptr> pages_for(uint64_t bytes)
{
    std::vector<page_ptr> v;
    for (uint64_t i = 0; i < bytes / QZCL_PAGE_SIZE; i++)
        v.emplace_back(static_cast<std::uint8_t *>(std::aligned_alloc(4096, QZCL_PAGE_SIZE)));
    for (auto &p : v)
        std::memset(p.get(), 0, QZCL_PAGE_SIZE);
    return v;
}

void bm_memcpy(benchmark::State &state, bool whole_round)
{
    const int files = int(state.range(0));
    const uint64_t total = round_bytes(files);
    const uint64_t per_file = total / uint64_t(files);
    // Pages of the file's current 1 MiB, or of every MiB it gets.
    const uint64_t writes_kept = whole_round ? per_file / kWriteSize : 1;
    std::vector<page_ptr> pages = pages_for(uint64_t(files) * writes_kept * kWriteSize);
    uint64_t bytes = 0;
    const double cpu0 = qzb::cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (uint64_t w = 0; w < per_file / kWriteSize; w++)
            for (int f = 0; f < files; f++) {
                const std::uint8_t *src = qzb::core_write_data().data();
                const size_t first = (size_t(f) * writes_kept + (whole_round ? w : 0)) * kPagesPerWrite;
                for (qz_uint32_t p = 0; p < kPagesPerWrite; p++, src += QZCL_PAGE_SIZE) {
                    std::uint8_t *dst = pages[first + p].get();
                    std::memcpy(dst, src, QZCL_PAGE_SIZE);
                    benchmark::DoNotOptimize(dst);
                }
            }
        benchmark::ClobberMemory();
        bytes += total;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double mb = double(bytes) / 1e6;
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["MB_per_s"] = benchmark::Counter(mb, benchmark::Counter::kIsRate);
    state.counters["cpu_ms_per_MB"] = (qzb::cpu_seconds() - cpu0) * 1e3 / mb;
    if (secs > 0)
        (whole_round ? g_memcpy_round_mb_per_s : g_memcpy_mb_per_s)[files] = mb / secs;
}

// ---- the core's benchmarks ----

void bm_core(benchmark::State &state, qz_uint32_t stability)
{
    env &e = the_env();
    if (!e.why.empty())
        return state.SkipWithError(e.why.c_str());
    qzcl_fake_write_attach(e.cd, int(stability));
    const int files = int(state.range(0));
    const uint64_t total = round_bytes(files);
    uint64_t bytes = 0;
    const qzb::core_locks l0 = qzb::core_locks_of(e.cd);
    const qz_uint64_t writes0 = qzcl_fake_count("write_async"), commits0 = qzcl_fake_count("commit");
    const double cpu0 = qzb::cpu_seconds(), copy0 = g_copy_seconds;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (qz_err_t *err = lib_round(e, files, total)) {
            const std::string why = "write round failed: " + text_of(err);
            return state.SkipWithError(why.c_str());
        }
        bytes += total;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = qzb::cpu_seconds() - cpu0;
    // Every file reached its size at the double: the writes (and, for
    // UNSTABLE answers, the COMMITs) really went out.
    for (int i = 0; i < files; i++) {
        const qzcl_pfake_node *n = qzcl_pfake_find(env::name(i));
        if (n == nullptr || n->size != total / uint64_t(files)) {
            const std::string why = env::name(i) + " did not reach its size at the double";
            return state.SkipWithError(why.c_str());
        }
    }
    const double mb = double(bytes) / 1e6;
    if (mb <= 0)
        return;
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["MB_per_s"] = benchmark::Counter(mb, benchmark::Counter::kIsRate);
    state.counters["cpu_ms_per_MB"] = cpu * 1e3 / mb;
    state.counters["copy_cpu_ms_per_MB"] = (g_copy_seconds - copy0) * 1e3 / mb;
    for (const auto &[name, ref] : {std::pair{"vs_memcpy", &g_memcpy_mb_per_s},
                                    std::pair{"vs_memcpy_round", &g_memcpy_round_mb_per_s}})
        if (auto it = ref->find(files); it != ref->end() && it->second > 0 && secs > 0)
            state.counters[name] = mb / secs / it->second;
    const qzb::core_locks l1 = qzb::core_locks_of(e.cd);
    qzb::report_lock(state, "qzcl_mutex", l0.qzcl_mutex, l1.qzcl_mutex, mb);
    qzb::report_lock(state, "conn_async_mutex", l0.async_mutex, l1.async_mutex, mb);
    qzb::report_lock(state, "rpc_mutex", l0.rpc_mutex, l1.rpc_mutex, mb);
    state.counters["writes_per_MB"] = double(qzcl_fake_count("write_async") - writes0) / mb;
    state.counters["commits_per_MB"] = double(qzcl_fake_count("commit") - commits0) / mb;
}

// The reference first, so that the core's benchmarks find its figure.
const bool g_registered = [] {
    auto args = [](benchmark::internal::Benchmark *b) {
        b->Arg(1)->Arg(4)->Arg(16)->ArgName("files")->Unit(benchmark::kMillisecond)->UseRealTime();
    };
    args(benchmark::RegisterBenchmark("BM_Write1MiB_Memcpy", [](benchmark::State &s) { bm_memcpy(s, false); }));
    args(benchmark::RegisterBenchmark("BM_Write1MiB_MemcpyRound", [](benchmark::State &s) { bm_memcpy(s, true); }));
    args(benchmark::RegisterBenchmark("BM_Write1MiB_CoreUnstable",
                                      [](benchmark::State &s) { bm_core(s, QZCL_UNSTABLE); }));
    args(benchmark::RegisterBenchmark("BM_Write1MiB_CoreFileSync",
                                      [](benchmark::State &s) { bm_core(s, QZCL_FILE_SYNC); }));
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
