// The deduplicating stream on the whole library (qzcl_open of a KRN file,
// qzcl_pwrite of 1 MiB from the file's own pages, qzcl_close with its
// checksum) against the simulated appliance in its own process over TCP,
// at 0, 50 and 100 % duplicates, beside two references over the same bytes
// in the same run: the plain write path (the same file opened without the
// stream: the core's asynchronous NFS WRITEs at the connection's depth) and
// SHA-1 + anchoring alone (the appliance's anchoring parameters, 32 KiB
// pages, the four-lane fingerprint batch; no network, no stream).
//
// Data: a pool of QZ_BENCH_IO_MIB MiB (default 64) written once before the
// runs, so that the appliance holds it; a round writes a file of the same
// size whose 512 KiB pieces come from the pool (duplicates) or are fresh
// (a seed of their own each round). Fresh bytes are random: the codec
// (none here; "deflate" runs the appliance's default) finds nothing to
// shrink.
//
// Counters: MB_per_s, cpu_ns_per_byte (getrusage of this process: the
// appliance's CPU is its own), appliance_cpu_ns_per_byte (the appliance
// process's, from /proc at clock-tick resolution), allocs_per_msg (every malloc of the process
// during the round over the stream's SEND_REFS, RECV_REFS and SEND_SEGS
// calls), msgs_per_MB, pauses_per_MB (the stream's throttling sleeps),
// ratio_to_sha1_anchor and ratio_to_plain (the reference's MB/s over the
// stream's, from the same run).
//
// Target: 100 % duplicates within 1.5x of SHA-1 + anchoring alone.
#include "qz_bench_core.h"
#include "qz_bench_core_write.h"

#include <atomic>
#include <map>
#include <mutex>

#include "appliance/qzsim_fs.h"
#include "appliance/qzsim_server.h"
#include "appliance/qzsim_stream.h"
#include "core/qzcl_core.h"
#include "core/qzcl_write.h"
#include "dedup/codec/qz_comp.h"
#include "qz_bench_sha1_anchor.h"

// Every allocation of the process, counted (the benchmark's own are
// outside the measured rounds).
namespace {
std::atomic<std::uint64_t> g_mallocs{0};
}
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *malloc(size_t n)
{
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t a, size_t b)
{
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
extern "C" void *realloc(void *p, size_t n)
{
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

namespace {

constexpr qz_uint32_t kUid = 501, kGid = 20;
constexpr qz_uint32_t kWriteSize = 1u << 20;
constexpr qz_uint32_t kPiece = 512u << 10;
constexpr qz_uint32_t kOpenPlain = 1u | QZCL_O_ASYNC | QZCL_O_CREAT | QZCL_O_TRUNC;
constexpr qz_uint32_t kOpenStream = kOpenPlain | QZCL_O_KRN;

std::uint64_t round_bytes()
{
    const char *e = std::getenv("QZ_BENCH_IO_MIB");
    const std::uint64_t mib = e != nullptr && std::atoi(e) > 0 ? std::uint64_t(std::atoi(e)) : 64;
    return mib << 20;
}

void fill_random(std::uint8_t *p, size_t n, std::uint64_t seed)
{
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(p + i, &x, std::min<size_t>(8, n - i));
    }
}

// The appliance (storage unit su1 writable by the user, deduplicating
// streams offered, capability 0x10) with the codec it offers.
template <std::uint32_t Codec>
bool setup_appliance(qzsim::server &srv)
{
    {
        qzsim::fs &f = srv.namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        f.link(f.get(f.export_id), "su1", f.create(qzsim::T_DIR, 0777, kUid, kGid));
    }
    qzsim::profile p = srv.get_profile();
    p.capabilities = {QZCL_CAP_KRN};
    srv.set_profile(p);
    qzsim::stream_settings v = qzsim::get_stream_settings(srv);
    v.comp_type = Codec;
    qzsim::set_stream_settings(srv, v);
    return true;
}

// One client core with a connection to each of two appliances: one that
// offers no codec, one that offers deflate.
struct env {
    qzb::appliance_child plain{qzb::kUser, qzb::kPassword, kUid, kGid, 40, setup_appliance<QZ_LC_NONE>};
    qzb::appliance_child deflate{qzb::kUser, qzb::kPassword, kUid, kGid, 40, setup_appliance<QZ_LC_GZ>};
    qzb::core_session core;
    qz_int32_t cd_deflate = -1;
    std::vector<std::uint8_t> pool, data;
    std::uint64_t seed = 1000;
    std::string why;

    env()
    {
        pool.resize(round_bytes());
        data.resize(round_bytes());
        fill_random(pool.data(), pool.size(), 1);
        if (!(why = plain.why()).empty() || !(why = deflate.why()).empty() || !(why = core.start(plain)).empty())
            return;
        int c = -1;
        why = qzb::connect_core(deflate.port(), qzb::kUser, qzb::kPassword, qzb::kHost, &c);
        cd_deflate = c;
    }
    qz_int32_t cd(std::uint32_t codec) const { return codec == QZ_LC_NONE ? core.cd : cd_deflate; }
    const qzb::appliance_child &appliance(std::uint32_t codec) const { return codec == QZ_LC_NONE ? plain : deflate; }
    // The round's bytes: pieces from the pool with probability dup %.
    void make_round(int dup)
    {
        for (size_t at = 0, i = 0; at < data.size(); at += kPiece, i++) {
            const size_t n = std::min<size_t>(kPiece, data.size() - at);
            const bool old = dup == 100 || (dup == 50 && i % 2 == 0);
            if (old)
                std::memcpy(data.data() + at, pool.data() + at, n);
            else
                fill_random(data.data() + at, n, seed++);
        }
    }
};

env &the_env()
{
    static env e;
    return e;
}

qz_err_t *write_file(qz_int32_t cd, const std::string &name, const std::vector<std::uint8_t> &bytes, qz_uint32_t flags,
                     bool *streamed)
{
    qz_int32_t dfd = -1;
    if (qz_err_t *err = qzcl_open(cd, ("su1/" + name).c_str(), flags, 0644, 0, &dfd))
        return err;
    qz_err_t *err = nullptr;
    for (qz_uint64_t off = 0; off < bytes.size() && err == nullptr; off += kWriteSize) {
        err = qzb::core_write(dfd, bytes.data() + off, off);
        // The stream opens at the first write.
        qzcl_file_t *f = nullptr;
        if (off == 0 && err == nullptr && streamed != nullptr && qzcl_get_file(dfd, &f) == nullptr) {
            *streamed = (qzcl_nv_flags(f) & QZCL_OF_KRN) != 0 && f->qzcp_ctx != nullptr;
            qzcl_put_file(f);
        }
    }
    qz_err_t *cerr = qzcl_close(dfd);
    return err != nullptr ? err : cerr;
}

std::uint64_t conn_stat(qz_int32_t cd, const char *name)
{
    for (int i = 0; i < QZCL_STAT_COUNT; i++)
        if (qzcl_stat_names[i] != nullptr && std::strcmp(qzcl_stat_names[i], name) == 0)
            return __atomic_load_n(&qzcl->conn[cd].stats->c[i], __ATOMIC_RELAXED);
    return 0;
}
std::uint64_t messages(qz_int32_t cd)
{
    return conn_stat(cd, "qzcp_n_send_refs_calls") + conn_stat(cd, "qzcp_n_recv_refs_calls") +
           conn_stat(cd, "qzcp_n_send_segs_calls");
}

// MB/s of each path in this process, for the ratios.
std::map<std::string, double> g_rate;

void report(benchmark::State &state, double secs, double cpu, std::uint64_t bytes)
{
    const double mb = double(bytes) / 1e6;
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["MB_per_s"] = secs > 0 ? mb / secs : 0;
    state.counters["cpu_ns_per_byte"] = bytes != 0 ? cpu * 1e9 / double(bytes) : 0;
}

void ratios(benchmark::State &state, const std::string &key)
{
    const double me = g_rate[key];
    if (me <= 0)
        return;
    if (g_rate.count("sha1_anchor") != 0)
        state.counters["ratio_to_sha1_anchor"] = g_rate["sha1_anchor"] / me;
    if (g_rate.count("plain") != 0)
        state.counters["ratio_to_plain"] = g_rate["plain"] / me;
}

// One round through the stream, or the plain path, at dup % duplicates.
void run_write(benchmark::State &state, bool stream, std::uint32_t codec)
{
    env &e = the_env();
    if (!e.why.empty())
        return state.SkipWithError(e.why.c_str());
    const qz_int32_t cd = e.cd(codec);
    static std::map<std::uint32_t, bool> pooled;
    if (!pooled[codec]) {
        bool streamed = false;
        if (qz_err_t *err = write_file(cd, "pool", e.pool, kOpenStream, &streamed))
            return state.SkipWithError((std::string("pool write failed: ") + err->msg).c_str());
        if (!streamed)
            return state.SkipWithError("the appliance gave no deduplicating stream");
        pooled[codec] = true;
    }
    const int dup = int(state.range(0));
    double secs = 0, cpu = 0, server_cpu = 0;
    std::uint64_t bytes = 0, allocs = 0, msgs = 0, pauses = 0;
    for (auto _ : state) {
        e.make_round(stream ? dup : 100);
        const std::uint64_t m0 = messages(cd), a0 = g_mallocs.load(), p0 = conn_stat(cd, "qzcp_n_pauses");
        const double c0 = qzb::cpu_seconds(), sc0 = e.appliance(codec).cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        bool streamed = false;
        qz_err_t *err = write_file(cd, stream ? "dd" : "plain", e.data, stream ? kOpenStream : kOpenPlain, &streamed);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += qzb::cpu_seconds() - c0;
        server_cpu += e.appliance(codec).cpu_seconds() - sc0;
        allocs += g_mallocs.load() - a0;
        msgs += messages(cd) - m0;
        pauses += conn_stat(cd, "qzcp_n_pauses") - p0;
        if (err != nullptr)
            return state.SkipWithError((std::string("write failed: ") + err->msg).c_str());
        if (streamed != stream)
            return state.SkipWithError("the file did not take the path asked for");
        state.SetIterationTime(s);
        secs += s;
        bytes += e.data.size();
    }
    report(state, secs, cpu, bytes);
    const double mb = double(bytes) / 1e6;
    // The appliance's CPU (its process, at clock-tick resolution).
    state.counters["appliance_cpu_ns_per_byte"] = bytes != 0 ? server_cpu * 1e9 / double(bytes) : 0;
    if (stream) {
        state.counters["allocs_per_msg"] = msgs != 0 ? double(allocs) / double(msgs) : 0;
        state.counters["msgs_per_MB"] = mb > 0 ? double(msgs) / mb : 0;
        // The stream's throttling sleeps (1, 5, 10 ms).
        state.counters["pauses_per_MB"] = mb > 0 ? double(pauses) / mb : 0;
    } else {
        state.counters["allocs_per_MB"] = mb > 0 ? double(allocs) / mb : 0;
    }
    const std::string key = stream ? "stream" + std::to_string(dup) + "/" + std::to_string(codec) : "plain";
    g_rate[key] = secs > 0 ? mb / secs : 0;
    ratios(state, key);
}

// SHA-1 + anchoring alone over the pool's bytes.
void run_sha1_anchor(benchmark::State &state)
{
    env &e = the_env();
    qzb::sha1_anchor ref(e.pool);
    if (!ref.ok())
        return state.SkipWithError("ssa_init failed");
    double secs = 0, cpu = 0;
    std::uint64_t bytes = 0, segs = 0;
    for (auto _ : state) {
        const double c0 = qzb::cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        segs = ref.run();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += qzb::cpu_seconds() - c0;
        state.SetIterationTime(s);
        secs += s;
        bytes += ref.bytes();
    }
    report(state, secs, cpu, bytes);
    state.counters["segments"] = double(segs);
    g_rate["sha1_anchor"] = secs > 0 ? double(bytes) / 1e6 / secs : 0;
}

const bool g_registered = [] {
    benchmark::RegisterBenchmark("BM_Sha1AnchorAlone", run_sha1_anchor)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark("BM_PlainWrite", [](benchmark::State &s) { run_write(s, false, QZ_LC_NONE); })
        ->Arg(100)
        ->ArgName("dup")
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark("BM_Stream", [](benchmark::State &s) { run_write(s, true, QZ_LC_NONE); })
        ->Arg(0)
        ->Arg(50)
        ->Arg(100)
        ->ArgName("dup")
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark("BM_StreamDeflate", [](benchmark::State &s) { run_write(s, true, QZ_LC_GZ); })
        ->Arg(0)
        ->ArgName("dup")
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
