// The public API's call frame: qzp_get_stream_counts (parameter checks,
// the per-thread start time, the trace lines, the descriptor lookup and
// lock, the record's conversion) beside the direct client-core call
// qzcl_qzp_get_stream_counts on the same slot, in the same run, at 1, 8
// and 16 threads, thread i on connection i.  The client core is the API
// tests' double (tests/support/qzp_core_fake.cpp), so what is measured is
// the frame and not the appliance.  The double answers this call without a
// lock or a shared count, so both paths scale as far as the machine's free
// cores allow: the direct call's scaling in the same run is the ceiling.
// Tracing: off; on (the trace ring the connects set up, the library's default); harness
// mode (the certification harness's trace log file, set by
// qzpi_set_debug_params, with the ring off).  Counters: calls_per_s,
// p50_us, p99_us of single calls (steady clock).
//
// Targets: tracing off adds < 0.5 us to the direct call's p50, and 16
// threads reach >= 10x the one-thread calls/s; tracing on and harness mode
// reported.
#include <benchmark/benchmark.h>

#include "qz_bench_stats.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/qzp_frame.h"
#include "api/qzp_precert.h"
#include "runtime/qz_fisl.h"
#include "runtime/qz_time.h"
#include "stravo.h"
#include "support/qzp_core_fake.h"

namespace {

constexpr int kConns = 16;

using qzb::latencies;

struct frame_env {
    qzp_descriptor_t inst = 0;
    qzp_descriptor_t conns[kConns] = {};
    qz_int32_t cds[kConns] = {};
    std::string dir, why;
    bool started = false;
    bool ring_was_on = false;

    frame_env()
    {
        // A preset cycle rate spares qzp_init its one-second calibration.
        if (qz_cycles_per_msec == 0)
            qz_cycles_set_per_msec(1000000);
        qzp_core_fake &f = qzp_core_fake_reset();
        for (qz_uint32_t i = 0; i < QZCL_STREAM_COUNT_WORDS; i++)
            f.stream_record[i] = i + 1;
        if (qzp_init("qzp_frame_bench") != 0) {
            why = "qzp_init failed";
            return;
        }
        started = true;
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
            if (qzp_connect_with_config(inst, "appliance1", "col1", 5, &c, &conns[i]) != 0) {
                why = "connect " + std::to_string(i) + " failed";
                return;
            }
        }
        std::lock_guard<std::mutex> g(f.mu);
        if (f.connects.size() != std::size_t(kConns)) {
            why = "the client core's double is not the one linked";
            return;
        }
        for (int i = 0; i < kConns; i++)
            cds[i] = f.connects[std::size_t(i)].cd;
        char tmpl[] = "/tmp/qzp_frame_bench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            why = "no temporary directory";
            return;
        }
        dir = tmpl;
    }
    ~frame_env()
    {
        for (qzp_descriptor_t c : conns)
            if (c != 0)
                (void)qzp_disconnect(c);
        if (inst != 0)
            (void)qzp_instance_destroy(inst);
        if (started)
            (void)qzp_shutdown();
        if (!dir.empty()) {
            // The harness's trace log and what it rotated.
            std::string cmd = "rm -rf '" + dir + "'";
            if (std::system(cmd.c_str()) != 0)
                std::fprintf(stderr, "could not remove %s\n", dir.c_str());
        }
    }
};

std::unique_ptr<frame_env> g_env;

enum class trace { off, ring, harness };
enum class way { api, direct };

// The trace ring is the one the connects set up (on by default); off and
// harness mode switch it off for the run.
bool trace_on(frame_env &e, trace t)
{
    e.ring_was_on = _qzp_fisl_is_on() != 0;
    if (t == trace::ring)
        return e.ring_was_on && _qzp_tracing() != 0;
    _qzp_fisl_set_on(0);
    if (t == trace::harness) {
        qzpi_debug_params_t p{};
        p.version = 1;
        p.mode = 1;
        p.log_file_size = 64;  // MiB, rotated
        p.num_log_files = 2;
        std::strcpy(p.log_file_name, "trace.log");
        qz_safe_strncpy(p.log_file_dir, e.dir.c_str(), sizeof p.log_file_dir);
        if (qzpi_set_debug_params(&p) != 0)
            return false;
    }
    return (_qzp_tracing() != 0) == (t != trace::off);
}

void trace_off(frame_env &e, trace t)
{
    if (t == trace::harness) {
        qzpi_debug_params_t p{};
        p.version = 1;
        (void)qzpi_set_debug_params(&p);
    }
    _qzp_fisl_set_on(e.ring_was_on ? 1 : 0);
    // The double keeps every shipped chunk of the ring.
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.fisl_sends.clear();
    f.fisl_sends.shrink_to_fit();
}

void run(benchmark::State &state, way w, trace t)
{
    frame_env &e = *g_env;
    if (!e.why.empty())
        return state.SkipWithError(e.why.c_str());
    const int c = state.thread_index() % kConns;
    // The loop's start is every thread's barrier: the switch is made first.
    if (state.thread_index() == 0 && !trace_on(e, t))
        state.SkipWithError("tracing could not be switched on");
    latencies lat(1 << 18);
    qzp_stream_counts_v1_t out{};
    qzcl_stream_counts_t rec{};
    for (auto _ : state) {
        auto t0 = latencies::now();
        bool ok;
        if (w == way::api) {
            ok = qzp_get_stream_counts(e.conns[c], &out) == 0;
        } else {
            ok = qzcl_qzp_get_stream_counts(e.cds[c], &rec) == nullptr;
        }
        lat.add(t0);
        if (!ok) {
            state.SkipWithError("call failed");
            break;
        }
    }
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(rec);
    if (state.thread_index() == 0)
        trace_off(e, t);
    state.counters["calls_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    lat.report(state);
}

const bool g_registered = [] {
    auto add = [](const std::string &name, way w, trace t) {
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &s) { run(s, w, t); })
            ->Threads(1)
            ->Threads(8)
            ->Threads(kConns)
            ->UseRealTime();
    };
    add("BM_StreamCounts_Direct", way::direct, trace::off);
    add("BM_StreamCounts_Api_TracingOff", way::api, trace::off);
    add("BM_StreamCounts_Api_TracingOn", way::api, trace::ring);
    add("BM_StreamCounts_Api_Harness", way::api, trace::harness);
    return true;
}();

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    g_env = std::make_unique<frame_env>();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_env.reset();
    return 0;
}
