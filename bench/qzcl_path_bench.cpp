// The client core's path side on the whole library (qzcl_init, the full
// connect with the secure login) against the simulated appliance, beside
// the same calls straight through the remote layer in the same run:
//   stat  qzcl_stat (and qzcl_lstat, which makes no link check), and
//         open  qzcl_opendir + qzcl_closedir, over 50 and
//         over 500 directories at 1, 8 and 16 threads (thread i on
//         connection i), with the cache-lock bypass (bypass_cache_lock) on
//         and off, on connections without file-handle caching (every call
//         resolves) and with it (handles cached: hits); the reference is
//         qzcl_nfs_lookup of the same name(s) + qzcl_nfs_getattr, no cache.
//   readdir  every entry of a 10,000-entry directory through qzcl_opendir,
//         qzcl_readdir and qzcl_closedir, beside qzcl_nfs_choose_readdir in
//         250-entry calls, with the bypass off and on.
// The appliance runs in this process (qzsim::server): file-handle caching
// is a capability its connect answer carries, which only its in-process
// settings set, and the namespace is laid out directly.  Counters: ops_per_s
// (entries_per_s for readdir), p50_us, p99_us of single calls.
//
// Targets: bypass on >= 0.9x the reference at 8 threads over 500 paths;
// cache hits faster than the reference; bypass off reported.  readdir >=
// 0.8x the reference's entries/s.
#include <benchmark/benchmark.h>

#include "qz_bench_stats.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appliance/qzsim_connect.h"
#include "appliance/qzsim_fs.h"
#include "appliance/qzsim_server.h"
#include "core/qzcl_path.h"
#include "remote/qzcl_nfs3.h"
#include "runtime/qz_alloc.h"
#include "support/qz_resolver_fake.h"
#include "support/qz_time_fake.h"

namespace {

constexpr const char *kHost = "qzr1.bench";
constexpr const char *kUser = "alice";
constexpr const char *kPassword = "correct horse";
constexpr std::uint32_t kUid = 501, kGid = 20;
constexpr int kThreadsMax = 16;
constexpr int kPathsMax = 500;
constexpr int kBigEntries = 10000;  // with "." and ".."
constexpr qz_uint32_t kReaddirBatch = 250;
constexpr std::uint32_t kCapFhCaching = 0x2000000u;

std::string dir_path(int i) { return "su1/p/d" + std::to_string(i); }

using qzb::latencies;

// The appliance, the client core started, and kThreadsMax connections
// without file-handle caching then as many with it.
struct path_env {
    std::unique_ptr<qz_fake_clock> clock;
    std::unique_ptr<qzsim::server> srv;
    std::unique_ptr<qz_resolver_fake> names;
    bool inited = false;
    qz_int32_t plain[kThreadsMax], caching[kThreadsMax];
    std::uint32_t version = 0;
    std::string why;

    path_env()
    {
        for (int i = 0; i < kThreadsMax; i++)
            plain[i] = caching[i] = -1;
        qz_test_runtime_init();
        clock = std::make_unique<qz_fake_clock>(1700000000);
        qzsim::options o;
        if (!o.prof.add_user(kUser, kPassword, {"admin"}, &why))
            return;
        o.prof.users.back().uid = kUid;
        o.prof.users.back().gid = kGid;
        srv = std::make_unique<qzsim::server>(o);
        if (!srv->start(&why))
            return;
        // QZ_BENCH_PATH_VERSION=33 resolves one LOOKUP a component; the
        // appliance's default resolves the whole path in one.
        if (const char *v = std::getenv("QZ_BENCH_PATH_VERSION"); v != nullptr && std::atoi(v) > 0)
            srv->set_protocol_version(std::uint32_t(std::atoi(v)));
        names = std::make_unique<qz_resolver_fake>();
        names->map(kHost, "127.0.0.1");
        if (qz_err_t *e = qzcl_init(QZCL_KEY_REMOTE, 0, 0, nullptr)) {
            why = e->msg;
            return;
        }
        inited = true;
        qzcl_vplovi_init_host_saddr();
        qzcl_nfs_set_ports(srv->port(), 0);
        qzcl_nfs_set_well_known_ports(0, 0);
        lay_out();
        if (!connect_all(plain, 0) || !connect_all(caching, kCapFhCaching))
            return;
        version = qzcl_conn_version(&qzcl->conn[plain[0]]);
        if (!qzcl_conn_fh_caching(&qzcl->conn[caching[0]]) || qzcl_conn_fh_caching(&qzcl->conn[plain[0]]))
            why = "file-handle caching not as asked";
    }
    ~path_env()
    {
        for (int i = 0; i < kThreadsMax; i++) {
            if (plain[i] >= 0)
                qzcl_disconnect(plain[i]);
            if (caching[i] >= 0)
                qzcl_disconnect(caching[i]);
        }
        if (inited)
            qzcl_uninit();
        qzcl_nfs_set_ports(0, 0);
        names.reset();
        if (srv)
            srv->stop();
        srv.reset();
        clock.reset();
        qz_test_runtime_shutdown();
    }
    // su1/p/d0..d499 and su1/big with 9,998 empty files.
    void lay_out()
    {
        qzsim::fs &f = srv->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *su = f.create(qzsim::T_DIR, 0777, kUid, kGid);
        f.link(f.get(f.export_id), "su1", su);
        qzsim::node *p = f.create(qzsim::T_DIR, 0755, kUid, kGid);
        f.link(su, "p", p);
        for (int i = 0; i < kPathsMax; i++)
            f.link(p, "d" + std::to_string(i), f.create(qzsim::T_DIR, 0755, kUid, kGid));
        qzsim::node *big = f.create(qzsim::T_DIR, 0755, kUid, kGid);
        f.link(su, "big", big);
        for (int i = 0; i < kBigEntries - 2; i++)
            f.link(big, "f" + std::to_string(i), f.create(qzsim::T_REG, 0644, kUid, kGid));
    }
    bool connect_all(qz_int32_t *cds, std::uint32_t caps)
    {
        qzsim::connect_settings cs = qzsim::connect_settings_of(*srv);
        cs.cap_flags = caps;
        qzsim::set_connect_settings(*srv, cs);
        for (int i = 0; i < kThreadsMax; i++) {
            qzcl_ksv_auth_connection_info_t cred{};
            qz_safe_strncpy(cred.user_name, kUser, sizeof cred.user_name);
            cred.password = kPassword;
            cred.host = kHost;
            cred.version = {3, 0};
            void *reserved = nullptr;
            int cd = -1;
            qz_err_t *e = qzcl_ksv2_connect_ext(nullptr, &cd, &cred, &reserved, 2, nullptr, 0, 0, 0, 0, nullptr);
            qzcl_ksv_auth_free_saved_info(&cred);
            if (e != nullptr) {
                why = std::string("connect: ") + e->msg;
                return false;
            }
            cds[i] = cd;
        }
        return true;
    }
};

std::unique_ptr<path_env> g_env;
path_env &env()
{
    if (!g_env)
        g_env = std::make_unique<path_env>();
    return *g_env;
}

enum class op { stat, lstat, open };
enum class way { core_plain, core_cached, remote };

// The reference: the same LOOKUP(s) the resolution sends (one of the whole
// path from version 34, else one a component) and a GETATTR.
qz_err_t *remote_stat(qzcl_conn_t *c, const std::string &path, std::uint32_t version, qzcl_stat_t *st)
{
    qzcl_conn *conn = c;
    qzcl_fh_t fh = *c->nfs_conn.root_fh;
    if (version >= 34) {
        if (qz_err_t *e = qzcl_nfs_lookup(&conn, &fh, path.c_str()))
            return e;
    } else {
        for (std::size_t at = 0; at < path.size();) {
            std::size_t end = path.find('/', at);
            if (end == std::string::npos)
                end = path.size();
            if (qz_err_t *e = qzcl_nfs_lookup(&conn, &fh, path.substr(at, end - at).c_str()))
                return e;
            at = end + 1;
        }
    }
    return qzcl_nfs_getattr(&conn, &fh, st);
}

qz_err_t *core_op(op o, qz_int32_t cd, const char *path)
{
    if (o != op::open) {
        qzcl_stat_t st{};
        return o == op::stat ? qzcl_stat(cd, path, &st) : qzcl_lstat(cd, path, &st);
    }
    qz_int32_t fd = -1;
    if (qz_err_t *e = qzcl_opendir(cd, path, &fd))
        return e;
    return qzcl_closedir(fd);
}

void run(benchmark::State &state, op o, way w, bool bypass)
{
    path_env &e = env();
    if (!e.why.empty())
        return state.SkipWithError(e.why.c_str());
    const int paths = int(state.range(0));
    const int t = state.thread_index();
    const qz_int32_t cd = w == way::core_cached ? e.caching[t] : e.plain[t];
    std::vector<std::string> names;
    for (int i = 0; i < paths; i++)
        names.push_back(dir_path(i));
    if (t == 0)
        qzcl->params.bypass_cache_lock = bypass ? 1u : 0u;
    // Cache hits are what is measured with caching: the handles are cached
    // before the timing starts.
    if (w == way::core_cached)
        for (const auto &n : names)
            if (qz_err_t *err = core_op(op::stat, cd, n.c_str()))
                return state.SkipWithError(err->msg);
    latencies lat;
    std::size_t i = std::size_t(t) * 7;
    for (auto _ : state) {
        const std::string &path = names[i++ % names.size()];
        auto t0 = latencies::now();
        qz_err_t *err;
        if (w == way::remote) {
            qzcl_stat_t st{};
            err = remote_stat(&qzcl->conn[cd], path, e.version, &st);
        } else {
            err = core_op(o, cd, path.c_str());
        }
        lat.add(t0);
        if (err != nullptr) {
            const std::string why = path + ": " + err->msg;
            return state.SkipWithError(why.c_str());
        }
    }
    state.counters["ops_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    lat.report(state);
}

// Every entry of su1/big; false on a failure.  The count is checked.
bool core_listing(qz_int32_t cd, std::string *why)
{
    qz_int32_t fd = -1;
    if (qz_err_t *e = qzcl_opendir(cd, "su1/big", &fd)) {
        *why = e->msg;
        return false;
    }
    qzcl_dirent_t ent;
    int n = 0;
    qz_err_t *e;
    while ((e = qzcl_readdir(fd, &ent)) == nullptr)
        n++;
    const bool at_end = qz_errno(e) == QZ_ERR_EMPTY;
    qzcl_closedir(fd);
    if (!at_end || n != kBigEntries) {
        *why = "listing ended after " + std::to_string(n) + ": " + e->msg;
        return false;
    }
    return true;
}

bool remote_listing(qzcl_conn_t *c, std::vector<qzcl_dir_entry_t> &buf, std::string *why)
{
    qzcl_conn *conn = c;
    qzcl_fh_t dir = *c->nfs_conn.root_fh;
    for (const char *comp : {"su1", "big"})
        if (qz_err_t *e = qzcl_nfs_lookup(&conn, &dir, comp)) {
            *why = e->msg;
            return false;
        }
    qz_uint64_t cookie = 0, verf = 0;
    qz_uint32_t eof = 0;
    int n = 0;
    while (eof == 0) {
        qz_uint32_t count = kReaddirBatch;
        if (qz_err_t *e = qzcl_nfs_choose_readdir(&conn, &dir, cookie, &verf, buf.data(), &count, &eof)) {
            *why = e->msg;
            return false;
        }
        if (count == 0)
            break;
        n += int(count);
        cookie = buf[count - 1].cookie;
    }
    if (n != kBigEntries) {
        *why = "listing of " + std::to_string(n);
        return false;
    }
    return true;
}

void BM_Readdir(benchmark::State &state, bool core)
{
    path_env &e = env();
    if (!e.why.empty())
        return state.SkipWithError(e.why.c_str());
    std::vector<qzcl_dir_entry_t> buf(kReaddirBatch);
    std::string why;
    // With the bypass, an entry served from the cached listing checks the
    // directory's modification time first.
    qzcl->params.bypass_cache_lock = state.range(0) != 0 ? 1u : 0u;
    for (auto _ : state) {
        const bool ok = core ? core_listing(e.plain[0], &why) : remote_listing(&qzcl->conn[e.plain[0]], buf, &why);
        if (!ok)
            return state.SkipWithError(why.c_str());
    }
    state.counters["entries_per_s"] =
        benchmark::Counter(double(state.iterations()) * kBigEntries, benchmark::Counter::kIsRate);
}

const bool g_registered = [] {
    auto add = [](const std::string &name, op o, way w, bool bypass) {
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &s) { run(s, o, w, bypass); })
            ->ArgName("paths")
            ->Arg(50)
            ->Arg(kPathsMax)
            ->Threads(1)
            ->Threads(8)
            ->Threads(kThreadsMax)
            ->UseRealTime();
    };
    for (const auto &[name, o] : {std::pair{"Stat", op::stat}, std::pair{"Open", op::open}}) {
        const std::string b = std::string("BM_") + name;
        add(b + "_Core_BypassOn", o, way::core_plain, true);
        add(b + "_Core_BypassOff", o, way::core_plain, false);
        add(b + "_CoreCacheHits_BypassOn", o, way::core_cached, true);
        add(b + "_CoreCacheHits_BypassOff", o, way::core_cached, false);
    }
    // Without the link check a following stat makes (its second GETATTR).
    add("BM_Lstat_Core_BypassOn", op::lstat, way::core_plain, true);
    add("BM_Lstat_CoreCacheHits_BypassOn", op::lstat, way::core_cached, true);
    add("BM_LookupGetattr_RemoteReference", op::stat, way::remote, false);
    benchmark::RegisterBenchmark("BM_Readdir10k_Core", [](benchmark::State &s) { BM_Readdir(s, true); })
        ->ArgName("bypass")
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_Readdir10k_RemoteReference", [](benchmark::State &s) { BM_Readdir(s, false); })
        ->Arg(0)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    return true;
}();

}  // namespace

// The appliance's procedures one call sends, by name: what a figure is
// made of, in the context header.
std::string procs_of(path_env &e, const std::function<void()> &call)
{
    e.srv->clear_calls();
    call();
    std::string out, last;
    int n = 0;
    auto flush = [&] {
        if (n > 0)
            out += (out.empty() ? "" : " ") + last + (n > 1 ? " x" + std::to_string(n) : "");
    };
    for (const auto &r : e.srv->calls()) {
        if (r.name != last) {
            flush();
            last = r.name;
            n = 0;
        }
        n++;
    }
    flush();
    return out;
}

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    {
        path_env &e = env();
        benchmark::AddCustomContext("appliance_protocol_version", std::to_string(e.version));
        if (e.why.empty()) {
            const std::string p = dir_path(kPathsMax - 1);
            benchmark::AddCustomContext("calls_of_core_stat", procs_of(e, [&] { core_op(op::stat, e.plain[0], p.c_str()); }));
            core_op(op::stat, e.caching[0], p.c_str());
            benchmark::AddCustomContext("calls_of_core_stat_cached",
                                        procs_of(e, [&] { core_op(op::stat, e.caching[0], p.c_str()); }));
            benchmark::AddCustomContext("calls_of_core_lstat", procs_of(e, [&] { core_op(op::lstat, e.plain[0], p.c_str()); }));
            benchmark::AddCustomContext("calls_of_core_open", procs_of(e, [&] { core_op(op::open, e.plain[0], p.c_str()); }));
            std::string why;
            benchmark::AddCustomContext("calls_of_core_listing", procs_of(e, [&] { core_listing(e.plain[0], &why); }));
            benchmark::AddCustomContext("calls_of_reference", procs_of(e, [&] {
                                            qzcl_stat_t st{};
                                            remote_stat(&qzcl->conn[e.plain[0]], p, e.version, &st);
                                        }));
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_env.reset();
    return 0;
}
