// The client core's write path on the whole library (qzcl_init, the full
// connect with the secure login, qzcl_open with create and truncation,
// qzcl_pwrite of 1 MiB from the file's own pages, qzcl_close with its
// COMMIT) against the simulated appliance over TCP, beside the bare
// asynchronous RPC client sending the same 256 KiB UNSTABLE WRITEs with the
// same window (the connection's 63 asynchronous calls) and one COMMIT per
// file, each file truncated first as the library's open does (so that the
// appliance stores the data afresh for both), in the same run.  1, 4 and 16 files on one connection, written in
// turn; each round is QZ_BENCH_IO_MIB MiB (default 64).  The appliance runs
// in a process of its own (forked before the library starts), so the CPU
// figure is the client's alone.
//
// Counters: MB_per_s, cpu_ms_per_MB (of it sys_cpu_ms_per_MB in the kernel)
// and minor_faults_per_MB (getrusage of this process), and for the library copy_cpu_ms_per_MB (the part of the
// CPU spent copying the bytes into the pages, which the bare client does
// not do), the contention of "qzcl mutex", the connection's async mutex
// and "rpc mutex" per MB (acquisitions that blocked, and microseconds
// blocked, from the runtime's named locks), and writes_per_MB (the
// asynchronous WRITEs the connection counted).
//
// Target: the library reaches >= 0.9x the bare client's MB/s.
#include "qz_bench_core.h"
#include "qz_bench_core_write.h"

#include <csignal>
#include <mutex>
#include <type_traits>

#include "appliance/qzsim_fs.h"
#include "appliance/qzsim_server.h"
#include "core/qzcl_path.h"
#include "core/qzcl_write.h"
#include "remote/qzcl_nfs3_files.h"
#include "runtime/qz_mutex.h"
#include "runtime/qz_time.h"

namespace {

constexpr qz_uint32_t kUid = 501, kGid = 20;
constexpr qz_uint32_t kWriteSize = 1u << 20;
constexpr qz_uint32_t kCall = QZCL_NFS_MAX_BUFS * QZCL_PAGE_SIZE;  // 256 KiB
constexpr int kWindow = int(QZCL_ASYNC_CTX_COUNT);
constexpr int kMaxFiles = 16;
constexpr qz_uint32_t kOpen = 1u | QZCL_O_ASYNC | QZCL_O_CREAT | QZCL_O_TRUNC;

uint64_t round_bytes()
{
    const char *e = std::getenv("QZ_BENCH_IO_MIB");
    const uint64_t mib = e != nullptr && std::atoi(e) > 0 ? uint64_t(std::atoi(e)) : 64;
    return mib << 20;
}


// The appliance (storage unit su1 writable by the user, protocol version
// 40) served by a child process until SIGTERM.
// The child's set-up of its appliance.
bool setup_appliance(qzsim::server &srv)
{
    {
        qzsim::fs &f = srv.namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        f.link(f.get(f.export_id), "su1", f.create(qzsim::T_DIR, 0777, kUid, kGid));
    }
    return true;
}

struct bare_slot {
    bool busy = false, failed = false;
    WRITE3args wargs{};
    WRITE3res wres{};
    READ3args cargs{};  // COMMIT's arguments have READ's layout
    COMMIT3res cres{};
    SETATTR3args targs{};
    SETATTR3res tres{};
};

// The appliance, the library with one connection, the files' handles, and
// the bare client with the connection's credential.
struct env {
    qzb::appliance_child sim{qzb::kUser, qzb::kPassword, kUid, kGid, 40, setup_appliance};
    qzb::core_session core;
    qz_int32_t &cd = core.cd;
    CLIENT *bare = nullptr;
    bool vendor = false;
    nfs_fh3 fh[kMaxFiles]{};
    std::vector<bare_slot> slots = std::vector<bare_slot>(kWindow);
    std::string why;

    env()
    {
        if (!(why = sim.why()).empty() || !(why = core.start(sim)).empty())
            return;
        qzcl_nfs_conn_t *nc = &qzcl->conn[cd].nfs_conn;
        vendor = nc->nfs_protocol == 1;
        // The files exist from here; the bare client writes their handles.
        for (int i = 0; i < kMaxFiles; i++)
            if (!(why = core.handle_of(name(i), kOpen, 0644, &fh[i])).empty())
                return;
        if ((bare = core.bare(sim.port())) == nullptr)
            why = "no bare client";
    }
    ~env() { qzb::bare_destroy(bare); }
    static std::string name(int i) { return qzb::core_file_name(i); }
};

env &the_env()
{
    static env e;
    return e;
}

// ---- the library ----

// CPU seconds this thread spent copying the caller's bytes into pages, as
// the Public API's write does: what the library costs beyond the bare
// client without being the core's own work.
double g_copy_seconds = 0;

qz_err_t *lib_round(env &e, int files, uint64_t total)
{
    return qzb::core_write_round(e.cd, files, total, kOpen, &g_copy_seconds);
}

// ---- the bare client ----

// A bare call's completion: its slot is free again, and failed unless the
// call succeeded with NFS3_OK (a WRITE also with the whole count).
template <typename Res, bool_t (*Xdr)(XDR *, Res *)>
void bare_done(CLIENT *cl, uint32_t, void *, void *res, void *arg, struct rpc_err err)
{
    auto *s = static_cast<bare_slot *>(arg);
    auto *r = static_cast<Res *>(res);
    s->failed = err.re_status != RPC_SUCCESS || r->status != NFS3_OK;
    if constexpr (std::is_same_v<Res, WRITE3res>)
        s->failed = s->failed || r->WRITE3res_u.resok.count != kCall;
    if (err.re_status == RPC_SUCCESS)
        clnt_freeres(cl, cat_xdrproc(Xdr), reinterpret_cast<char *>(r));
    s->busy = false;
}

// The size set to 0, as the library's open with truncation does (with the
// procedure it uses), so that the appliance stores the data afresh for both.
void bare_send_truncate(env &e, bare_slot &s, int file)
{
    s.targs = SETATTR3args{};
    s.targs.object = e.fh[file];
    s.targs.object.data.data_val = s.targs.object.data.data_mem;
    s.targs.new_attributes.size.set_it = 1;
    s.targs.new_attributes.size.set_size3_u.size = 0;
    s.tres = SETATTR3res{};
    clnt_async_send(e.bare, e.vendor ? NFSPROC3_QZP_SETATTR : NFSPROC3_SETATTR, cat_xdrproc(xdr_SETATTR3args),
                    &s.targs, cat_xdrproc(xdr_SETATTR3res), &s.tres, bare_done<SETATTR3res, xdr_SETATTR3res>, &s);
}

void bare_send_write(env &e, bare_slot &s, int file, uint64_t off)
{
    s.wargs = WRITE3args{};
    s.wargs.file = e.fh[file];
    s.wargs.file.data.data_val = s.wargs.file.data.data_mem;
    s.wargs.offset = off;
    s.wargs.count = kCall;
    s.wargs.stable = UNSTABLE;
    s.wargs.data.data_len = kCall;
    s.wargs.data.data_val =
        reinterpret_cast<char *>(const_cast<std::uint8_t *>(qzb::core_write_data().data() + off % kWriteSize));
    s.wres = WRITE3res{};
    clnt_async_send(e.bare, e.vendor ? NFSPROC3_QZP_WRITE : NFSPROC3_WRITE, cat_xdrproc(xdr_WRITE3args), &s.wargs,
                    cat_xdrproc(xdr_WRITE3res), &s.wres, bare_done<WRITE3res, xdr_WRITE3res>, &s);
}

void bare_send_commit(env &e, bare_slot &s, int file)
{
    s.cargs = READ3args{e.fh[file], 0, 0};
    s.cargs.file.data.data_val = s.cargs.file.data.data_mem;
    s.cres = COMMIT3res{};
    clnt_async_send(e.bare, NFSPROC3_COMMIT, cat_xdrproc(xdr_READ3args), &s.cargs, cat_xdrproc(xdr_COMMIT3res),
                    &s.cres, bare_done<COMMIT3res, xdr_COMMIT3res>, &s);
}

// Keeps the window full until every call of `calls` went out and came back.
// calls(i) sends the i-th call into the slot given; false on a failure.
template <class Send>
bool bare_pump(env &e, uint64_t n, Send send)
{
    uint64_t sent = 0;
    bool ok = true;
    for (;;) {
        bool any_busy = false;
        for (auto &s : e.slots) {
            if (s.busy) {
                any_busy = true;
                continue;
            }
            ok = ok && !s.failed;
            s.failed = false;
            if (sent >= n || !ok)
                continue;
            s.busy = any_busy = true;
            send(s, sent++);
        }
        if (!any_busy)
            return ok;
        if (clnt_async_poll(e.bare, 0, 500) != nullptr)
            return false;
    }
}

// The same round: each file truncated, 256 KiB WRITEs to the files in turn
// (1 MiB each before the next file, as the library cuts them), then a
// COMMIT of each file.
bool bare_round(env &e, int files, uint64_t total)
{
    constexpr uint64_t per_write = kWriteSize / kCall;
    const uint64_t calls = total / kCall;
    bool ok = bare_pump(e, uint64_t(files), [&](bare_slot &s, uint64_t i) { bare_send_truncate(e, s, int(i)); });
    ok = ok && bare_pump(e, calls, [&](bare_slot &s, uint64_t i) {
        const uint64_t w = i / per_write;  // the 1 MiB write it belongs to
        const int file = int(w % uint64_t(files));
        const uint64_t off = (w / uint64_t(files)) * kWriteSize + (i % per_write) * kCall;
        bare_send_write(e, s, file, off);
    });
    return ok && bare_pump(e, uint64_t(files), [&](bare_slot &s, uint64_t i) { bare_send_commit(e, s, int(i)); });
}

// Of the process's CPU seconds, those in the kernel.
double sys_seconds()
{
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) / 1e6;
}

long minor_faults()
{
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

void run(benchmark::State &state, bool library)
{
    env &e = the_env();
    if (!e.why.empty())
        return state.SkipWithError(e.why.c_str());
    const int files = int(state.range(0));
    const uint64_t total = std::max<uint64_t>(round_bytes() / (uint64_t(files) * kWriteSize), 1) *
                           uint64_t(files) * kWriteSize;
    uint64_t bytes = 0;
    const qzb::core_locks l0 = qzb::core_locks_of(e.cd);
    const qz_uint64_t sends0 = qzcl->conn[e.cd].stats->c[QZCL_ST_async_sends];
    const double cpu0 = qzb::cpu_seconds(), sys0 = sys_seconds(), copy0 = g_copy_seconds;
    const long faults0 = minor_faults();
    for (auto _ : state) {
        if (library) {
            if (qz_err_t *err = lib_round(e, files, total)) {
                const std::string why = std::string("write round failed: ") + err->msg;
                return state.SkipWithError(why.c_str());
            }
        } else if (!bare_round(e, files, total)) {
            return state.SkipWithError("bare round failed");
        }
        bytes += total;
    }
    const double cpu = qzb::cpu_seconds() - cpu0;
    const double mb = double(bytes) / 1e6;
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["MB_per_s"] = benchmark::Counter(mb, benchmark::Counter::kIsRate);
    state.counters["cpu_ms_per_MB"] = cpu * 1e3 / mb;
    state.counters["sys_cpu_ms_per_MB"] = (sys_seconds() - sys0) * 1e3 / mb;
    // First touches of memory: the library's are those of pool pages that
    // no closed file's kept region had touched already.
    state.counters["minor_faults_per_MB"] = mb > 0 ? double(minor_faults() - faults0) / mb : 0;
    if (library && mb > 0) {
        const qzb::core_locks l1 = qzb::core_locks_of(e.cd);
        qzb::report_lock(state, "qzcl_mutex", l0.qzcl_mutex, l1.qzcl_mutex, mb);
        qzb::report_lock(state, "conn_async_mutex", l0.async_mutex, l1.async_mutex, mb);
        qzb::report_lock(state, "rpc_mutex", l0.rpc_mutex, l1.rpc_mutex, mb);
        // Of cpu_ms_per_MB, the copy into the pages.
        state.counters["copy_cpu_ms_per_MB"] = (g_copy_seconds - copy0) * 1e3 / mb;
        // The WRITEs the library cut the data into.
        state.counters["writes_per_MB"] = double(qzcl->conn[e.cd].stats->c[QZCL_ST_async_sends] - sends0) / mb;
    }
}

const bool g_registered = [] {
    for (const auto &[name, library] : {std::pair{"BM_Write1MiB_Library", true}, std::pair{"BM_Write1MiB_Bare", false}}) {
        benchmark::RegisterBenchmark(name, [library = library](benchmark::State &s) { run(s, library); })
            ->Arg(1)
            ->Arg(4)
            ->Arg(16)
            ->ArgName("files")
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
