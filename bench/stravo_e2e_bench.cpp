// The main job end to end through the exported interface (qzp_init, the
// instance, qzp_connect_with_config with the secure login, a storage unit,
// qzp_open_file / qzp_write / qzp_fsync / qzp_close_file, then qzp_read)
// against the simulated appliance in its own process (the qzsim program,
// started as the demo starts it), on the demo's data sets: backup 1 (mixed
// content, mostly new) and backup 2 (the same with a few percent changed),
// written in 1 MiB writes. Beside them, in the same run and over the same
// bytes: libnfs's nfs-cp writing backup 1 to the same appliance over plain
// NFSv3 and reading it back, SHA-1 + anchoring alone, and the appliance's
// codec alone (deflate) over backup 1.
//
// QZ_BENCH_E2E_MIB sets the backups' size (default 256). nfs-cp comes from
// Debian's libnfs-utils (scripts/deps.sh); without it its lines are skipped.
//
// Counters: MB_per_s, cpu_s_per_GB (this process for the library, the
// child's for nfs-cp), ratio_to_nfs_cp (the library's MB/s over nfs-cp's),
// and for backup 1 over_nfs_cp_plus_codec_s (its time minus nfs-cp's time
// and the codec's time over the same bytes: at most 0 is "within the
// codec's cost").
//
// Targets: backup 2 >= 1.5x nfs-cp's write; backup 1 within the codec's
// cost of it.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../examples/demo_appliance.h"
#include "../examples/demo_data.h"
#include "qz_bench_sha1_anchor.h"
#include "qz_bench_stats.h"
#include "stravo.h"

namespace {

namespace fsys = std::filesystem;

constexpr std::size_t kWrite = 1u << 20;
const char *const kUnit = "e2e";

std::uint64_t size_bytes()
{
    const char *e = std::getenv("QZ_BENCH_E2E_MIB");
    const std::uint64_t mib = e != nullptr && std::atoi(e) > 0 ? std::uint64_t(std::atoi(e)) : 256;
    return mib << 20;
}

std::vector<std::uint8_t> materialise(const std::vector<demo::piece> &ps)
{
    std::vector<std::uint8_t> v(demo::total_bytes(ps));
    demo::stream s(ps);
    std::size_t at = 0;
    while (at < v.size()) {
        const std::size_t n = s.read(v.data() + at, v.size() - at);
        if (n == 0)
            break;
        at += n;
    }
    v.resize(at);
    return v;
}

std::string find_in_path(const std::string &prog)
{
    const char *p = std::getenv("PATH");
    std::string path = p != nullptr ? p : "/usr/bin:/bin";
    for (std::size_t a = 0; a <= path.size();) {
        std::size_t b = path.find(':', a);
        if (b == std::string::npos)
            b = path.size();
        const std::string cand = path.substr(a, b - a) + "/" + prog;
        if (access(cand.c_str(), X_OK) == 0)
            return cand;
        a = b + 1;
    }
    return {};
}

// One run of a program: wall seconds and the child's CPU seconds; false
// when it failed.
bool run_child(const std::vector<std::string> &args, double *secs, double *cpu)
{
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        if (std::freopen("/dev/null", "w", stdout) == nullptr)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0)
        return false;
    int st = 0;
    struct rusage ru {};
    if (wait4(pid, &st, 0, &ru) != pid)
        return false;
    *secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    *cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The appliance, the library connected to it, the two backups in memory,
// and a scratch directory for nfs-cp's files.
struct env {
    demo::appliance sim;
    std::string password = demo::random_password(), why, port;
    qzp_descriptor_t inst = 0, conn = 0;
    bool inited = false;
    std::vector<std::uint8_t> b1, b2;
    fsys::path scratch;
    std::map<std::string, double> secs;  // each phase's time, for the ratios

    env()
    {
        const std::vector<demo::piece> p1 = demo::make_backup1(size_bytes(), 1);
        demo::edit_counts counts;
        b1 = materialise(p1);
        b2 = materialise(demo::make_backup2(p1, 2, &counts));
        demo::appliance_config cfg;
        cfg.program = QZ_BENCH_QZSIM;
        cfg.user = "bench";
        cfg.password = password;
        cfg.unit = kUnit;
        if (!sim.start(cfg, &why))
            return;
        port = sim.host().substr(sim.host().rfind(':') + 1);
        fsys::path base = fsys::exists("/dev/shm") ? fsys::path("/dev/shm") : fsys::temp_directory_path();
        scratch = base / ("stravo-e2e-" + std::to_string(getpid()));
        fsys::create_directories(scratch);
        if (int rc = qzp_init("stravo_e2e_bench"); rc != 0) {
            fail("qzp_init", rc);
            return;
        }
        inited = true;
        qzp_client_info_t ci{};
        std::snprintf(ci.cl_info, sizeof ci.cl_info, "stravo_e2e_bench 1.0");
        if (int rc = qzp_instance_create(0, &ci, &inst); rc != 0) {
            fail("qzp_instance_create", rc);
            return;
        }
        qzp_conn_config_t c;
        std::memset(&c, 0, sizeof c);
        c.v5.username = cfg.user.c_str();
        c.v5.password = password.c_str();
        if (int rc = qzp_connect_with_config(inst, sim.host().c_str(), "col1", 5, &c, &conn); rc != 0) {
            fail("connect", rc);
            return;
        }
        std::uint32_t cap = 0;
        if (qzp_get_capability(conn, &cap) != 0 || (cap & 0x10u) == 0) {
            fail("no deduplicating streams", 0);
            return;
        }
        (void)qzp_create_storage_unit(conn, kUnit);  // the profile declares it already
    }
    void fail(const char *what, int rc)
    {
        why = std::string(what) + ": " + (rc != 0 ? qzp_errstr(rc) : "");
    }
    ~env()
    {
        if (conn != 0)
            (void)qzp_disconnect(conn);
        if (inst != 0)
            (void)qzp_instance_destroy(inst);
        if (inited)
            (void)qzp_shutdown();
        sim.stop();
        std::error_code ec;
        if (!scratch.empty())
            fsys::remove_all(scratch, ec);
    }
    std::string url(const std::string &name) const
    {
        return "nfs://127.0.0.1/data/col1/" + std::string(kUnit) + "/" + name + "?version=3&nfsport=" + port +
               "&mountport=" + port;
    }
};

env &the_env()
{
    static env e;
    return e;
}

const std::vector<std::uint8_t> &backup(env &e, int which) { return which == 1 ? e.b1 : e.b2; }

void report(benchmark::State &state, double secs, double cpu, std::size_t bytes)
{
    state.SetIterationTime(secs);
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["MB_per_s"] = secs > 0 ? double(bytes) / 1e6 / secs : 0;
    state.counters["cpu_s_per_GB"] = bytes != 0 ? cpu / (double(bytes) / 1e9) : 0;
}

std::string name_of(int which) { return "backup-" + std::to_string(which) + ".img"; }

void lib_write(benchmark::State &state, int which)
{
    env &e = the_env();
    if (!e.why.empty())
        return state.SkipWithError(e.why.c_str());
    const std::vector<std::uint8_t> &d = backup(e, which);
    for (auto _ : state) {
        const double c0 = qzb::cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        const std::string name = name_of(which);
        qzp_path_t path{kUnit, name.c_str()};
        qzp_descriptor_t fd = 0;
        int rc = qzp_open_file(e.conn, &path, QZP_O_WRITE | QZP_O_CREAT | QZP_O_TRUNC, 0644, &fd);
        for (std::size_t at = 0; rc == 0 && at < d.size();) {
            std::uint64_t wrote = 0;
            rc = qzp_write(fd, d.data() + at, std::min(kWrite, d.size() - at), std::int64_t(at), &wrote);
            if (rc == 0 && wrote == 0)
                rc = 5002;
            at += wrote;
        }
        if (rc == 0)
            rc = qzp_fsync(fd);
        if (fd != 0) {
            const int crc = qzp_close_file(fd);
            rc = rc != 0 ? rc : crc;
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (rc != 0)
            return state.SkipWithError((std::string("write failed: ") + qzp_errstr(rc)).c_str());
        report(state, s, qzb::cpu_seconds() - c0, d.size());
        e.secs["write" + std::to_string(which)] = s;
    }
    const auto nfs = e.secs.find("nfs_cp_write");
    if (nfs != e.secs.end() && e.secs["write" + std::to_string(which)] > 0)
        state.counters["ratio_to_nfs_cp"] = nfs->second / e.secs["write" + std::to_string(which)];
    if (which == 1 && nfs != e.secs.end() && e.secs.count("codec") != 0)
        state.counters["over_nfs_cp_plus_codec_s"] = e.secs["write1"] - nfs->second - e.secs["codec"];
}

void lib_read(benchmark::State &state, int which)
{
    env &e = the_env();
    if (!e.why.empty())
        return state.SkipWithError(e.why.c_str());
    const std::vector<std::uint8_t> &d = backup(e, which);
    std::vector<std::uint8_t> buf(kWrite);
    for (auto _ : state) {
        const double c0 = qzb::cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        const std::string name = name_of(which);
        qzp_path_t path{kUnit, name.c_str()};
        qzp_descriptor_t fd = 0;
        int rc = qzp_open_file(e.conn, &path, QZP_O_RDONLY, -1, &fd);
        bool same = true;
        std::size_t at = 0;
        while (rc == 0 && at < d.size()) {
            std::uint64_t got = 0;
            rc = qzp_read(fd, buf.data(), kWrite, std::int64_t(at), &got);
            if (rc != 0 || got == 0)
                break;
            same = same && got <= d.size() - at && std::memcmp(buf.data(), d.data() + at, got) == 0;
            at += got;
        }
        if (fd != 0)
            (void)qzp_close_file(fd);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (rc != 0 || !same || at != d.size())
            return state.SkipWithError("read back differs from what was written");
        report(state, s, qzb::cpu_seconds() - c0, d.size());
        e.secs["read" + std::to_string(which)] = s;
    }
    const auto nfs = e.secs.find("nfs_cp_read");
    if (nfs != e.secs.end() && e.secs["read" + std::to_string(which)] > 0)
        state.counters["ratio_to_nfs_cp"] = nfs->second / e.secs["read" + std::to_string(which)];
}

// nfs-cp of backup 1 to the appliance (write) or back from it (read).
void nfs_cp(benchmark::State &state, bool write)
{
    env &e = the_env();
    if (!e.why.empty())
        return state.SkipWithError(e.why.c_str());
    const std::string cp = find_in_path("nfs-cp");
    if (cp.empty())
        return state.SkipWithError("nfs-cp is not installed (Debian package libnfs-utils)");
    const fsys::path local = e.scratch / "backup-1.img", back = e.scratch / "backup-1.back";
    if (!fsys::exists(local)) {
        std::ofstream out(local, std::ios::binary);
        out.write(reinterpret_cast<const char *>(e.b1.data()), std::streamsize(e.b1.size()));
        if (!out)
            return state.SkipWithError("cannot write the local copy");
    }
    for (auto _ : state) {
        double s = 0, cpu = 0;
        const bool ok = write ? run_child({cp, local.string(), e.url("nfs-cp.img")}, &s, &cpu)
                              : run_child({cp, e.url(name_of(1)), back.string()}, &s, &cpu);
        if (!ok)
            return state.SkipWithError("nfs-cp failed");
        if (!write && fsys::file_size(back) != e.b1.size())
            return state.SkipWithError("nfs-cp read a different size");
        report(state, s, cpu, e.b1.size());
        e.secs[write ? "nfs_cp_write" : "nfs_cp_read"] = s;
    }
    std::error_code ec;
    fsys::remove(back, ec);
}

void sha1_anchor(benchmark::State &state)
{
    env &e = the_env();
    qzb::sha1_anchor ref(e.b1);
    if (!ref.ok())
        return state.SkipWithError("ssa_init failed");
    for (auto _ : state) {
        const double c0 = qzb::cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ref.run());
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        report(state, s, qzb::cpu_seconds() - c0, ref.bytes());
        e.secs["sha1_anchor"] = s;
    }
}

// The appliance's codec (deflate at zlib's default level) over backup 1.
void codec(benchmark::State &state)
{
    env &e = the_env();
    for (auto _ : state) {
        const double c0 = qzb::cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        const long long out = qzb::codec_alone(qzsim::stream_settings{}.comp_type, e.b1);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (out < 0)
            return state.SkipWithError("the codec failed");
        report(state, s, qzb::cpu_seconds() - c0, e.b1.size());
        state.counters["ratio"] = out > 0 ? double(e.b1.size()) / double(out) : 0;
        e.secs["codec"] = s;
    }
}

const bool g_registered = [] {
    auto reg = [](const char *name, auto fn) {
        benchmark::RegisterBenchmark(name, fn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    };
    // In this order: the references first, so that the library's lines
    // carry their ratios; reads after the writes.
    reg("E2E_Sha1AnchorAlone/backup1", [](benchmark::State &s) { sha1_anchor(s); });
    reg("E2E_CodecAlone/backup1", [](benchmark::State &s) { codec(s); });
    reg("E2E_NfsCpWrite/backup1", [](benchmark::State &s) { nfs_cp(s, true); });
    reg("E2E_LibraryWrite/backup1", [](benchmark::State &s) { lib_write(s, 1); });
    reg("E2E_LibraryWrite/backup2", [](benchmark::State &s) { lib_write(s, 2); });
    reg("E2E_NfsCpRead/backup1", [](benchmark::State &s) { nfs_cp(s, false); });
    reg("E2E_LibraryRead/backup1", [](benchmark::State &s) { lib_read(s, 1); });
    reg("E2E_LibraryRead/backup2", [](benchmark::State &s) { lib_read(s, 2); });
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
