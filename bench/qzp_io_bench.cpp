// The file exports' data path: qzp_write (checks, lookup and lock, the
// copy of the caller's bytes into 32 KiB pages of the file's pool) and
// qzp_read (the copy out of the pages the core filled) at 4 KiB, 32 KiB
// and 1 MiB, beside memcpy of the same sizes in the same run, at 1 and 8
// threads, thread i on connection i with a file of its own.  The client
// core is the API tests' double (tests/support/qzp_core_fake.cpp) with a
// runtime page pool per file, as the core keeps one; it checks the pages it
// is given, stores nothing and takes no lock on this path, so what is
// measured is the API and its one copy.  Tracing is off.
// Counters: bytes_per_second (MB/s), p50_us, p99_us of single calls.
//
// Targets: at 1 MiB qzp_write and qzp_read reach >= 0.8x the memcpy MB/s
// of the same size and threads, at 32 KiB >= 0.5x, 4 KiB reported; 8
// threads reach >= 6x the one-thread MB/s.
#include <benchmark/benchmark.h>

#include "qz_bench_stats.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/qzp_frame.h"
#include "runtime/qz_time.h"
#include "stravo.h"
#include "support/qzp_core_fake.h"

namespace {

constexpr int kConns = 8;
constexpr size_t kMax = 1 << 20;

using qzb::latencies;

struct io_env {
    qzp_descriptor_t inst = 0;
    qzp_descriptor_t conns[kConns] = {};
    qzp_descriptor_t fds[kConns] = {};
    std::vector<std::vector<char>> src, dst;
    std::string why;
    bool started = false;
    io_env()
    {
        if (qz_cycles_per_msec == 0)
            qz_cycles_set_per_msec(1000000);
        qzp_core_fake &f = qzp_core_fake_reset();
        f.keep_data = false;
        f.record_io = false;
        if (qzp_init("qzp_io_bench") != 0) {
            why = "qzp_init failed";
            return;
        }
        started = true;
        _qzp_fisl_set_on(0);
        qzp_client_info_t ci{};
        ci.cl_type = 3;
        std::strcpy(ci.cl_info, "bench app 1.0");
        if (qzp_instance_create(0, &ci, &inst) != 0) {
            why = "qzp_instance_create failed";
            return;
        }
        for (int i = 0; i < kConns; i++) {
            qzp_conn_config_t c{};
            c.v5.username = "user1";
            c.v5.password = "secret";
            std::string host = "appliance" + std::to_string(i);
            if (qzp_connect_with_config(inst, host.c_str(), "col1", 5, &c, &conns[i]) != 0) {
                why = "connect " + std::to_string(i) + " failed";
                return;
            }
            std::string name = "f" + std::to_string(i);
            qzp_path_t p{"su1", name.c_str()};
            if (qzp_open_file(conns[i], &p, QZP_O_RDWR | QZP_O_CREAT, 0644, &fds[i]) != 0) {
                why = "open " + std::to_string(i) + " failed";
                return;
            }
        }
        _qzp_fisl_set_on(0);
        {
            std::lock_guard<std::mutex> g(f.mu);
            if (f.opens.size() != std::size_t(kConns)) {
                why = "the client core's double is not the one linked";
                return;
            }
        }
        for (int i = 0; i < kConns; i++) {
            src.emplace_back(kMax, static_cast<char>(i + 1));
            dst.emplace_back(kMax, 0);
        }
    }
    ~io_env()
    {
        for (qzp_descriptor_t d : fds)
            if (d != 0)
                (void)qzp_close_file(d);
        for (qzp_descriptor_t c : conns)
            if (c != 0)
                (void)qzp_disconnect(c);
        if (inst != 0)
            (void)qzp_instance_destroy(inst);
        if (started)
            (void)qzp_shutdown();
    }
};

std::unique_ptr<io_env> g_env;

enum class way { write, read, copy };

void run(benchmark::State &state, way w)
{
    io_env &e = *g_env;
    if (!e.why.empty())
        return state.SkipWithError(e.why.c_str());
    const int i = state.thread_index() % kConns;
    const size_t n = static_cast<size_t>(state.range(0));
    char *src = e.src[size_t(i)].data();
    char *dst = e.dst[size_t(i)].data();
    latencies lat(1 << 16);
    uint64_t done = 0;
    for (auto _ : state) {
        auto t0 = latencies::now();
        bool ok = true;
        if (w == way::write) {
            ok = qzp_write(e.fds[i], src, n, 0, &done) == 0 && done == n;
        } else if (w == way::read) {
            ok = qzp_read(e.fds[i], dst, n, 0, &done) == 0 && done == n;
        } else {
            std::memcpy(dst, src, n);
            benchmark::ClobberMemory();
        }
        lat.add(t0);
        if (!ok) {
            state.SkipWithError("call failed");
            break;
        }
    }
    benchmark::DoNotOptimize(dst);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
    lat.report(state);
}

const bool g_registered = [] {
    auto add = [](const char *name, way w) {
        benchmark::RegisterBenchmark(name, [=](benchmark::State &s) { run(s, w); })
            ->Arg(4 << 10)
            ->Arg(32 << 10)
            ->Arg(1 << 20)
            ->Threads(1)
            ->Threads(kConns)
            ->UseRealTime();
    };
    add("BM_Memcpy", way::copy);
    add("BM_QzpWrite", way::write);
    add("BM_QzpRead", way::read);
    return true;
}();

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    g_env = std::make_unique<io_env>();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    {
        qzp_core_fake &f = qzp_core_fake_get();
        std::lock_guard<std::mutex> g(f.mu);
        if (f.bad_page_lists != 0)
            std::fprintf(stderr, "the double was given %d page lists that did not fit their count\n",
                         f.bad_page_lists);
    }
    g_env.reset();
    return 0;
}
