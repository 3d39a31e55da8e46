// The client core's read path on the whole library (qzcl_init, the full
// connect with the secure login, qzcl_open with and without the read-ahead
// flag, qzcl_pread into the library's pages, qzcl_close) against the
// simulated appliance over TCP, beside the bare asynchronous RPC client
// issuing the same 256 KiB READEXT calls with the same number in flight, in
// the same run.  The appliance reports protocol version 33 (READEXT, and
// paths looked up a name at a time) and offers read-ahead; its replies are
// uncompressed.  It runs in a process of its own (forked before the
// library starts), so the CPU figure is the client's alone.
//
// BM_Seq: sequential reads of 256 KiB and 1 MiB, 1 and 4 files read in
// turn, each file QZ_BENCH_IO_MIB MiB (default 32).  In flight: without
// read-ahead the library reads one call at a time (runs of eight pages),
// the bare client likewise; with read-ahead the library keeps its window of
// 32 pages (four calls) per file up to the connection's 16 calls, the bare
// client min(4 x files, 16) calls.
// BM_Small: 100-byte sequential reads of one open file, with and without
// read-ahead (with read-ahead also with a log sink that takes every line),
// beside a bare 100-byte READEXT one at a time; at the end of the file the
// library's file is opened again (untimed) and read from 0.
// BM_RandomFallback: the cost of one 256 KiB read at a random offset after
// eight sequential reads with read-ahead on (manual time: that read only),
// beside the bare 256 KiB READEXT it costs at least.
//
// Counters: MB_per_s, cpu_ms_per_MB (getrusage of this process), and for
// the library the contention of "qzcl mutex", the files' "qzcl ra_mutex %d"
// and their read-ahead contexts' "qzcl ra ctx mutex" (added up by the file
// as each context goes) per MB: acquisitions that blocked, and microseconds
// blocked, from the runtime's named locks.
//
// Each library case runs right before its bare twin, so that both meet the
// same load of the shared machine.
//
// Target: sequential reads through the library reach >= 0.9x the bare
// client's MB/s.
#include "qz_bench_core.h"

#include <csignal>
#include <mutex>
#include <random>

#include "appliance/qzsim_connect.h"
#include "appliance/qzsim_fs.h"
#include "appliance/qzsim_server.h"
#include "core/qzcl_path.h"
#include "core/qzcl_read.h"
#include "core/qzcl_write.h"
#include "dedup/codec/qz_comp.h"
#include "remote/qzcl_nfs3_files.h"
#include "runtime/qz_log.h"
#include "runtime/qz_mutex.h"
#include "runtime/qz_time.h"

namespace {

constexpr qz_uint32_t kUid = 501, kGid = 20;
constexpr qz_uint32_t kCall = QZCL_READEXT_CHUNKS * QZCL_READEXT_UNIT;  // 256 KiB
constexpr int kFiles = 4;
constexpr int kMaxDepth = int(QZCL_READ_MAX_RPCS);
constexpr int kRaCallsPerFile = int(QZCL_RA_WINDOW / QZCL_READ_BATCH_PAGES);

uint64_t file_bytes()
{
    static const uint64_t n = [] {
        const char *e = std::getenv("QZ_BENCH_IO_MIB");
        const uint64_t mib = e != nullptr && std::atoi(e) > 0 ? uint64_t(std::atoi(e)) : 32;
        return mib << 20;
    }();
    return n;
}

std::string name(int i) { return "su1/r" + std::to_string(i); }

// The appliance (version 33, read-ahead offered, storage unit su1 with the
// files r0..r3) served by a child process until SIGTERM.
// The child's set-up of its appliance.
bool setup_appliance(qzsim::server &srv)
{
    qzsim::connect_settings cs = qzsim::connect_settings_of(srv);
    cs.cap_flags |= QZCL_CAP_READ_AHEAD;
    qzsim::set_connect_settings(srv, cs);
    {
        std::vector<std::uint8_t> d(file_bytes());
        for (size_t i = 0; i < d.size(); i++)
            d[i] = std::uint8_t((i * 13 + i / QZCL_PAGE_SIZE) & 0xff);
        qzsim::fs &f = srv.namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *su = f.create(qzsim::T_DIR, 0777, kUid, kGid);
        f.link(f.get(f.export_id), "su1", su);
        for (int i = 0; i < kFiles; i++) {
            qzsim::node *n = f.create(qzsim::T_REG, 0644, kUid, kGid);
            f.link(su, "r" + std::to_string(i), n);
            if (f.write(n, 0, d.data(), d.size(), true) != 0)
                return false;
        }
    }
    return true;
}

// One bare READEXT in flight and the buffer its reply lands in.
struct bare_slot {
    bool busy = false, failed = false;
    qz_uint32_t want = 0;
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kCall);
    QZP_READEXT3args args{};
    QZP_READEXT3res res{};
    qzp_readext_chunk chunks[QZCL_READEXT_CHUNKS] = {};
};

// The appliance, the library with one connection, the files' handles, and
// the bare client with the connection's credential.
struct env {
    qzb::appliance_child sim{qzb::kUser, qzb::kPassword, kUid, kGid, 33, setup_appliance};
    qzb::core_session core;
    qz_int32_t &cd = core.cd;
    CLIENT *bare = nullptr;
    nfs_fh3 fh[kFiles]{};
    std::vector<bare_slot> slots = std::vector<bare_slot>(kMaxDepth);
    std::string why;

    env()
    {
        if (!(why = sim.why()).empty() || !(why = core.start(sim)).empty())
            return;
        for (int i = 0; i < kFiles; i++)
            if (!(why = core.handle_of(name(i), 0, 0, &fh[i])).empty())
                return;
        if ((bare = core.bare(sim.port())) == nullptr)
            why = "no bare client";
    }
    ~env() { qzb::bare_destroy(bare); }
};

env &the_env()
{
    static env e;
    return e;
}

// ---- the locks ----

struct lock_sample {
    qz_uint64_t contended = 0, cycles = 0;
    lock_sample &operator+=(const lock_sample &o)
    {
        contended += o.contended;
        cycles += o.cycles;
        return *this;
    }
};
lock_sample of(const qz_mutex_t &m)
{
    return {__atomic_load_n(&m.contended, __ATOMIC_RELAXED), __atomic_load_n(&m.wait_cycles, __ATOMIC_RELAXED)};
}
void report(benchmark::State &state, const char *name, lock_sample d, double mb)
{
    state.counters[std::string(name) + "_blocks_per_MB"] = double(d.contended) / mb;
    // Microseconds when the cycles are calibrated, else cycles.
    const double per_us = qz_cycles_per_msec != 0 ? double(qz_cycles_per_msec) / 1000.0 : 1.0;
    state.counters[std::string(name) + (qz_cycles_per_msec != 0 ? "_wait_us_per_MB" : "_wait_cycles_per_MB")] =
        double(d.cycles) / per_us / mb;
}

// ---- the library ----

struct lib_file {
    qz_int32_t dfd = -1;
    lock_sample ra0;  // its read-ahead lock at the open
};

// What the locks of the file's freed read-ahead contexts counted.
lock_sample ctx_locks_of(qzcl_file_t *f)
{
    if (f->rd == nullptr)
        return {};
    return {__atomic_load_n(&f->rd->ctx_lock_contended, __ATOMIC_RELAXED),
            __atomic_load_n(&f->rd->ctx_lock_wait_cycles, __ATOMIC_RELAXED)};
}

qz_err_t *lib_open(env &e, int i, bool ra, lib_file *out)
{
    if (qz_err_t *err = qzcl_open(e.cd, name(i).c_str(), ra ? QZCL_O_READAHEAD : 0u, 0, 0, &out->dfd))
        return err;
    qzcl_file_t *f = nullptr;
    if (qzcl_get_file(out->dfd, &f) == nullptr) {
        out->ra0 = of(f->ra_mutex);
        qzcl_put_file(f);
    }
    return nullptr;
}

// Closes the file; adds what its read-ahead lock counted since the open,
// and what its contexts' locks counted (the read state is this open's).
qz_err_t *lib_close(lib_file &lf, lock_sample *ra, lock_sample *ctx = nullptr)
{
    qzcl_file_t *f = nullptr;
    if (qzcl_get_file(lf.dfd, &f) == nullptr) {
        lock_sample now = of(f->ra_mutex);
        *ra += {now.contended - lf.ra0.contended, now.cycles - lf.ra0.cycles};
        // Contexts still linked at the close are not in the figure.
        if (ctx != nullptr)
            *ctx += ctx_locks_of(f);
        qzcl_put_file(f);
    }
    return qzcl_close(lf.dfd);
}

qz_err_t *lib_read(qz_int32_t dfd, qz_uint32_t count, qz_uint64_t off, qz_uint32_t *got)
{
    dl_list_t pages;
    dl_init(&pages);
    qz_err_t *err = qzcl_pread(dfd, &pages, count, off, got);
    if (pages.count != 0)
        (void)qzcl_free_pages(&pages);
    return err;
}

// One round: open the files, read each whole in `size` reads, the files in
// turn, close them.
qz_err_t *lib_round(env &e, int files, qz_uint32_t size, bool ra, lock_sample *ra_locks, lock_sample *ctx_locks)
{
    lib_file lf[kFiles];
    for (int i = 0; i < files; i++)
        if (qz_err_t *err = lib_open(e, i, ra, &lf[i])) {
            while (i-- > 0)
                (void)lib_close(lf[i], ra_locks, ctx_locks);
            return err;
        }
    qz_err_t *err = nullptr;
    for (uint64_t off = 0; off < file_bytes() && err == nullptr; off += size)
        for (int i = 0; i < files && err == nullptr; i++) {
            qz_uint32_t got = 0;
            err = lib_read(lf[i].dfd, size, off, &got);
            if (err == nullptr && got != std::min<uint64_t>(size, file_bytes() - off))
                err = qz_err_fmt(QZ_ERR_INVALID_ARG, "short read %u at %llu", got, (unsigned long long)off);
        }
    for (int i = 0; i < files; i++) {
        qz_err_t *cerr = lib_close(lf[i], ra_locks, ctx_locks);
        if (err == nullptr)
            err = cerr;
    }
    return err;
}

// ---- the bare client ----

void bare_done(CLIENT *cl, uint32_t, void *, void *, void *arg, struct rpc_err err)
{
    auto *s = static_cast<bare_slot *>(arg);
    bool ok = err.re_status == RPC_SUCCESS && s->res.status == NFS3_OK;
    if (ok) {
        QZP_READEXT3resok &r = s->res.QZP_READEXT3res_u.resok;
        ok = r.count == s->want && r.comp_type == QZ_LC_NONE;
        r.chunks.chunks_len = 0;
        r.chunks.chunks_val = nullptr;
    }
    if (err.re_status == RPC_SUCCESS)
        clnt_freeres(cl, cat_xdrproc(xdr_QZP_READEXT3res), reinterpret_cast<char *>(&s->res));
    s->failed = !ok;
    s->busy = false;
}

// A READEXT of count bytes at off into the slot's buffer, in page-sized
// chunks as the library asks them.
void bare_send(env &e, bare_slot &s, int file, uint64_t off, qz_uint32_t count)
{
    s.want = count;
    s.args = QZP_READEXT3args{};
    s.args.file = e.fh[file];
    s.args.file.data.data_val = s.args.file.data.data_mem;
    s.args.offset = off;
    s.args.unit_size = QZCL_READEXT_UNIT;
    s.args.count = count;
    s.res = QZP_READEXT3res{};
    const qz_uint32_t n = (count + QZCL_READEXT_UNIT - 1) / QZCL_READEXT_UNIT;
    for (qz_uint32_t i = 0; i < n; i++)
        s.chunks[i] = {QZCL_READEXT_UNIT, reinterpret_cast<char *>(s.buf.data()) + i * QZCL_READEXT_UNIT};
    s.res.QZP_READEXT3res_u.resok.chunks.chunks_len = n;
    s.res.QZP_READEXT3res_u.resok.chunks.chunks_val = s.chunks;
    s.busy = true;
    clnt_async_send(e.bare, NFSPROC3_QZP_READEXT, cat_xdrproc(xdr_QZP_READEXT3args), &s.args,
                    cat_xdrproc(xdr_QZP_READEXT3res), &s.res, bare_done, &s);
}

// Keeps `depth` calls in flight until the n calls went out and came back;
// send(slot, i) sends the i-th.  False on a failure.
template <class Send>
bool bare_pump(env &e, int depth, uint64_t n, Send send)
{
    uint64_t sent = 0;
    bool ok = true;
    for (;;) {
        bool any_busy = false;
        for (int k = 0; k < depth; k++) {
            bare_slot &s = e.slots[size_t(k)];
            if (s.busy) {
                any_busy = true;
                continue;
            }
            ok = ok && !s.failed;
            s.failed = false;
            if (sent >= n || !ok)
                continue;
            any_busy = true;
            send(s, sent++);
        }
        if (!any_busy)
            return ok;
        if (clnt_async_poll(e.bare, 0, 500) != nullptr)
            return false;
    }
}

// The same round: the files' 256 KiB pieces in the library's order (each
// `size` read's pieces, the files in turn), `depth` in flight.
bool bare_round(env &e, int files, qz_uint32_t size, int depth)
{
    const uint64_t per_read = std::max<qz_uint32_t>(size / kCall, 1);
    const uint64_t calls = uint64_t(files) * file_bytes() / kCall;
    return bare_pump(e, depth, calls, [&](bare_slot &s, uint64_t i) {
        const uint64_t r = i / per_read;  // the read it belongs to
        const int file = int(r % uint64_t(files));
        const uint64_t off = (r / uint64_t(files)) * size + (i % per_read) * kCall;
        bare_send(e, s, file, off, kCall);
    });
}

// Page faults of this process so far (first touches of fresh memory).
double minor_faults()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_minflt);
}

void finish(benchmark::State &state, uint64_t bytes, double cpu, double faults)
{
    const double mb = double(bytes) / 1e6;
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["MB_per_s"] = benchmark::Counter(mb, benchmark::Counter::kIsRate);
    if (mb > 0) {
        state.counters["cpu_ms_per_MB"] = cpu * 1e3 / mb;
        state.counters["faults_per_MB"] = faults / mb;
    }
}

void seq(benchmark::State &state, bool library)
{
    env &e = the_env();
    if (!e.why.empty())
        return state.SkipWithError(e.why.c_str());
    const qz_uint32_t size = qz_uint32_t(state.range(0));
    const int files = int(state.range(1));
    const bool ra = state.range(2) != 0;
    const int depth = ra ? std::min(kRaCallsPerFile * files, kMaxDepth) : 1;
    uint64_t bytes = 0;
    lock_sample ra_locks, ctx_locks;
    const lock_sample q0 = of(qzcl->mutex);
    const double cpu0 = qzb::cpu_seconds(), flt0 = minor_faults();
    for (auto _ : state) {
        if (library) {
            if (qz_err_t *err = lib_round(e, files, size, ra, &ra_locks, &ctx_locks)) {
                const std::string why = std::string("read round failed: ") + err->msg;
                return state.SkipWithError(why.c_str());
            }
        } else if (!bare_round(e, files, size, depth)) {
            return state.SkipWithError("bare round failed");
        }
        bytes += uint64_t(files) * file_bytes();
    }
    finish(state, bytes, qzb::cpu_seconds() - cpu0, minor_faults() - flt0);
    if (library && bytes != 0) {
        const lock_sample q1 = of(qzcl->mutex);
        report(state, "qzcl_mutex", {q1.contended - q0.contended, q1.cycles - q0.cycles}, double(bytes) / 1e6);
        report(state, "ra_mutex", ra_locks, double(bytes) / 1e6);
        report(state, "ra_ctx_mutex", ctx_locks, double(bytes) / 1e6);
    } else {
        state.counters["in_flight"] = depth;
    }
}

// 100-byte sequential reads of one file, open across the iterations.
void small(benchmark::State &state, bool library)
{
    env &e = the_env();
    if (!e.why.empty())
        return state.SkipWithError(e.why.c_str());
    constexpr qz_uint32_t kSmall = 100;
    const bool ra = library && state.range(0) != 0;
    // A log sink that takes every line (as an application's callback does):
    // the read path's level-7 lines are then made and handed over.
    const bool sink = library && state.range(1) != 0;
    struct sink_guard {
        bool on;
        static void ignore(int, const char *) {}
        explicit sink_guard(bool o) : on(o)
        {
            if (on && qz_log_client_register_cbfn(ignore) != 0)
                on = false;
        }
        ~sink_guard()
        {
            if (on)
                (void)qz_log_client_deregister_cbfn(ignore);
        }
    } sink_on(sink);
    if (sink && !sink_on.on)
        return state.SkipWithError("another log sink is registered");
    lib_file lf;
    if (library) {
        if (qz_err_t *err = lib_open(e, 0, ra, &lf))
            return state.SkipWithError(err->msg);
    }
    uint64_t off = 0, bytes = 0;
    const double cpu0 = qzb::cpu_seconds(), flt0 = minor_faults();
    for (auto _ : state) {
        if (off + kSmall > file_bytes()) {
            off = 0;
            // Back at the start the file is read afresh through a new open
            // (untimed): a read jumping back to 0 on the open that reached
            // the end meets read-ahead stopped there, and every later read
            // would fall back to a synchronous one.
            if (library) {
                state.PauseTiming();
                lock_sample ignored;
                qz_err_t *err = lib_close(lf, &ignored);
                lf = lib_file{};
                if (err == nullptr)
                    err = lib_open(e, 0, ra, &lf);
                state.ResumeTiming();
                if (err != nullptr) {
                    state.SkipWithError(err->msg);
                    break;
                }
            }
        }
        if (library) {
            qz_uint32_t got = 0;
            qz_err_t *err = lib_read(lf.dfd, kSmall, off, &got);
            if (err != nullptr || got != kSmall) {
                state.SkipWithError(err != nullptr ? err->msg : "short read");
                break;
            }
        } else if (!bare_pump(e, 1, 1, [&](bare_slot &s, uint64_t) { bare_send(e, s, 0, off, kSmall); })) {
            state.SkipWithError("bare read failed");
            break;
        }
        off += kSmall;
        bytes += kSmall;
    }
    finish(state, bytes, qzb::cpu_seconds() - cpu0, minor_faults() - flt0);
    if (library) {
        lock_sample ignored;
        (void)lib_close(lf, &ignored);
    }
}

// One read at a random offset after a sequential run with read-ahead on.
void fallback(benchmark::State &state, bool library)
{
    env &e = the_env();
    if (!e.why.empty())
        return state.SkipWithError(e.why.c_str());
    constexpr int kRun = 8;
    std::mt19937_64 rng(7);
    const uint64_t slots = file_bytes() / kCall;
    lib_file lf;
    if (library) {
        if (qz_err_t *err = lib_open(e, 0, true, &lf))
            return state.SkipWithError(err->msg);
    }
    qzb::latencies seq_lat;
    uint64_t off = 0, fallbacks = 0;
    const qz_uint64_t oos0 = qzcl->conn[e.cd].stats->c[QZCL_ST_n_ra_out_of_seq];
    for (auto _ : state) {
        qz_err_t *err = nullptr;
        qz_uint32_t got = 0;
        if (library) {
            for (int k = 0; k < kRun && err == nullptr; k++, off += kCall) {
                if (off + kCall > file_bytes())
                    off = 0;
                auto t0 = qzb::latencies::now();
                err = lib_read(lf.dfd, kCall, off, &got);
                seq_lat.add(t0);
            }
        }
        // Away from the run, so read-ahead has nothing for it.
        const uint64_t at = ((off / kCall + 1 + kRun * 2 + rng() % (slots > 3 * kRun ? slots - 3 * kRun : 1)) % slots) * kCall;
        auto t0 = std::chrono::steady_clock::now();
        if (err == nullptr) {
            if (library)
                err = lib_read(lf.dfd, kCall, at, &got);
            else if (!bare_pump(e, 1, 1, [&](bare_slot &s, uint64_t) { bare_send(e, s, 0, at, kCall); }))
                err = qz_err_fmt(QZ_ERR_INVALID_ARG, "bare read failed");
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (err != nullptr) {
            state.SkipWithError(err->msg);
            break;
        }
        off = at + kCall;
        fallbacks++;
    }
    seq_lat.report(state);
    state.counters["fallbacks"] = double(fallbacks);
    if (library) {
        // Reads the read-ahead could not serve, as the connection counts them.
        state.counters["out_of_seq"] = double(qzcl->conn[e.cd].stats->c[QZCL_ST_n_ra_out_of_seq] - oos0);
        lock_sample ignored;
        (void)lib_close(lf, &ignored);
    }
}

const bool g_registered = [] {
    for (int ra : {0, 1})
        for (int files : {1, 4})
            for (int size : {int(kCall), 1 << 20})
                for (const auto &[name, library] :
                     {std::pair{"BM_Seq_Library", true}, std::pair{"BM_Seq_Bare", false}})
                    benchmark::RegisterBenchmark(name, [library = library](benchmark::State &s) { seq(s, library); })
                        ->Args({size, files, ra})
                        ->ArgNames({"size", "files", "ra"})
                        ->Unit(benchmark::kMillisecond)
                        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_Small100_Library", [](benchmark::State &s) { small(s, true); })
        ->Args({0, 0})
        ->Args({1, 0})
        ->Args({1, 1})
        ->ArgNames({"ra", "sink"})
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_Small100_Bare", [](benchmark::State &s) { small(s, false); })->UseRealTime();
    for (const auto &[name, library] :
         {std::pair{"BM_RandomFallback_Library", true}, std::pair{"BM_RandomFallback_Bare", false}})
        benchmark::RegisterBenchmark(name, [library = library](benchmark::State &s) { fallback(s, library); })
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
