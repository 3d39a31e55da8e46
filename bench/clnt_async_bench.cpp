// Asynchronous RPC client: 256 KiB WRITEs to a null loopback sink and to a
// real NFSv3 server (beside libnfs doing the same transfer in the same run),
// and small-call latency with 1 and 8 threads on one client.
//
// The NFSv3 server is taken from the environment: QZ_BENCH_NFS_EXPORT (the
// export path), QZ_BENCH_NFS_PORT and QZ_BENCH_MNT_PORT (default 32049 and
// 32048, the ports of the test fixture's nfs-ganesha).  Without an export the
// run starts rpcbind and nfs-ganesha itself with the tests' fixture, and
// skips the NFS benchmarks with the reason when it cannot (not root, programs
// missing, the fixed ports taken).  libnfs is loaded at run time when present.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/qz_peers.h"
#include "rpc/clnt_async.h"
#include "rpc/clnt_rec.h"
#include "proto/ksv_common.h"

namespace {

// The three sizes are tied together: 64 slots of 256 KiB keep at most 16 MiB in flight, and 256
// MiB makes 1024 WRITEs or sixteen 16 MiB libnfs calls. The send loops issue full-sized writes
// without a shorter last one, so kTransfer has to stay a multiple of both kChunk and kChunk *
// kInFlight.
constexpr u_int kChunk = 256 * 1024;
constexpr int kInFlight = 64;
constexpr uint64_t kTransfer = 256ull << 20;

// Sums user and system time over every thread of this process. The null sink runs on threads in
// here, so its share is part of the figure; a server in another process is not counted.
double cpu_seconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// --- null sink: answers every call at once (WRITE with a minimal WRITE3res) --

class null_sink {
public:
    null_sink()
    {
        lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the kernel picks a free one, and getsockname below reads back
        // which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        listen(lfd_, 16);
        socklen_t l = sizeof(a);
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &l);
        port_ = ntohs(a.sin_port);
        // The detached thread keeps using this object for the rest of the run, so a null_sink must
        // not be destroyed before the process ends. sink() ensures that with a function static.
        std::thread([this] { accept_loop(); }).detach();
    }
    uint16_t port() const { return port_; }

private:
    void accept_loop()
    {
        for (;;) {
            int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::thread([fd] { serve(fd); }).detach();
        }
    }
    // TCP may hand over a record in pieces, so this loops until n bytes have arrived. End of
    // stream and a receive error both give false, which ends the connection's serve loop.
    static bool read_all(int fd, void *b, size_t n)
    {
        char *p = static_cast<char *>(b);
        while (n) {
            ssize_t r = recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
    static void serve(int fd)
    {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // Room for one full WRITE payload plus 4 KiB for the RPC header and the other arguments;
        // the buffer is reused from call to call.
        std::vector<uint8_t> rec(kChunk + 4096);
        const clnt_rec_source_t src = {[](void *c, void *d, size_t n) { return read_all(*static_cast<int *>(c), d, n); },
                                       &fd};
        for (;;) {
            size_t len = 0;
            // The procedure number is the sixth 32-bit word of an RPC call, at bytes 20 to 23, so
            // a record under 24 bytes cannot be answered and ends the connection.
            if (clnt_rec_read(src, rec, SIZE_MAX, &len) != CLNT_REC_OK || len < 24) break;
            uint32_t xid, proc;
            // The xid is kept in network order because it is only echoed back; the procedure is
            // swapped because it is compared.
            std::memcpy(&xid, rec.data(), 4);
            std::memcpy(&proc, rec.data() + 20, 4);
            proc = ntohl(proc);
            // The longest reply takes 14 of the 16 words: seven for the mark and RPC header, seven
            // for the WRITE result. New result fields must fit in the remaining two.
            uint32_t out[16];
            int n = 0;
            out[n++] = 0;  // mark, below
            out[n++] = xid;
            // Message type REPLY, followed by an accepted status and an empty verifier of flavor
            // none.
            out[n++] = htonl(1);
            out[n++] = 0;
            out[n++] = 0;
            out[n++] = 0;
            out[n++] = 0;  // SUCCESS
            if (proc == NFSPROC3_WRITE) {
                out[n++] = 0;           // NFS3_OK
                out[n++] = 0;           // no pre-op attributes
                out[n++] = 0;           // no post-op attributes
                // The count is fixed at kChunk whatever the call carried, which is true only
                // because write_stream sends full chunks.
                out[n++] = htonl(kChunk);
                out[n++] = htonl(FILE_SYNC);
                out[n++] = 0;
                out[n++] = 0;           // verifier
            }
            // The mark holds the length without its own word: 13 words or 52 bytes for a WRITE, 6
            // words or 24 bytes for a null call.
            clnt_rec_put_mark(reinterpret_cast<uint8_t *>(out), uint32_t((n - 1) * 4));
            if (send(fd, out, size_t(n) * 4, MSG_NOSIGNAL) < 0) break;
        }
        close(fd);
    }
    int lfd_;
    uint16_t port_;
};

// Built on first use and shared by the null-sink write and latency benchmarks, so a run that
// filters both out never opens the socket.
null_sink &sink()
{
    static null_sink s;
    return s;
}

// Returns null when the client cannot be created. The credentials made here belong to the caller,
// who must read cl_auth before CLNT_DESTROY and pass it to auth_destroy afterwards.
CLIENT *make(uint16_t port, uint32_t prog, uint32_t vers, uint32_t jobs)
{
    qz_sockaddr_t a{};
    a.sin.sin_family = AF_INET;
    a.sin.sin_port = htons(port);
    a.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    clnt_async_createerr_t ce{};
    CLIENT *cl = clnt_async_create(&a, prog, vers, 330, jobs, &ce, 0x40400, 4u << 20, nullptr,
                                   nullptr, nullptr, 0, nullptr, nullptr);
    if (cl) cl->cl_auth = authunix_create(const_cast<char *>("localhost"), 0, 0, 0, nullptr);
    return cl;
}

// One outstanding WRITE. The call holds pointers to args, res and the slot itself, so a slot must
// not move or be reused while busy is set.
struct wslot {
    WRITE3args args{};
    WRITE3res res{};
    bool busy = false;
    bool failed = false;
};

void wdone(CLIENT *, uint32_t, void *, void *, void *a, struct rpc_err e)
{
    auto *s = static_cast<wslot *>(a);
    // The NFS status is looked at only when the RPC itself succeeded, since otherwise no result
    // was decoded into res.
    s->failed = e.re_status != RPC_SUCCESS || s->res.status != NFS3_OK;
    s->busy = false;
}

// Writes `total` bytes in 256 KiB WRITEs with up to 64 in flight; false on a
// failure.
bool write_stream(CLIENT *cl, const nfs_fh3 &fh, const std::vector<char> &buf, uint64_t total)
{
    // Sized once and never grown, which keeps the addresses given to clnt_async_send valid.
    std::vector<wslot> slots(kInFlight);
    uint64_t off = 0;
    bool ok = true;
    for (;;) {
        bool any_busy = false;
        // Each pass collects the finished slots and refills them at once, so a slow WRITE holds up
        // only its own slot and the others keep moving.
        for (auto &s : slots) {
            if (s.busy) {
                any_busy = true;
                continue;
            }
            // A failure stops new sends, but the loop goes on until the outstanding calls have
            // come back, because they still point into slots and buf.
            if (s.failed) ok = false;
            // A nonzero data_len marks a slot that has been sent at least once; fresh slots have
            // no result to free.
            if (s.args.data.data_len) clnt_freeres(cl, cat_xdrproc(xdr_WRITE3res), reinterpret_cast<char *>(&s.res));
            // Near the end, idle slots pass through here repeatedly. Clearing the result keeps the
            // next clnt_freeres from seeing pointers already freed, and gives the next reply an
            // empty structure to decode into.
            std::memset(&s.res, 0, sizeof(s.res));
            if (off >= total || !ok) continue;
            s.args.file = fh;
            // The structure copy leaves data_val pointing into the caller's handle, so it is aimed
            // at the slot's own bytes.
            s.args.file.data.data_val = s.args.file.data.data_mem;
            s.args.offset = off;
            s.args.count = kChunk;
            // The server may acknowledge before the data is on stable storage, and no COMMIT
            // follows, so the figure is about the transfer rather than the disk.
            s.args.stable = UNSTABLE;
            s.args.data.data_len = kChunk;
            s.args.data.data_val = const_cast<char *>(buf.data());
            // Set before the send, so that a completion clearing busy cannot be overwritten.
            // any_busy must be set too, or a pass that only started calls would end the loop.
            s.busy = any_busy = true;
            off += kChunk;
            clnt_async_send(cl, NFSPROC3_WRITE, cat_xdrproc(xdr_WRITE3args), &s.args,
                            cat_xdrproc(xdr_WRITE3res), &s.res, wdone, &s);
        }
        if (!any_busy) break;
        if (clnt_async_poll(cl, 0, 500)) return false;
    }
    return ok;
}

void report(benchmark::State &state, uint64_t bytes, double cpu)
{
    state.SetBytesProcessed(int64_t(bytes));
    // Uses decimal gigabytes: one 256 MiB round is about 0.268 GB, so 0.1 CPU seconds are reported
    // as about 0.37.
    state.counters["cpu_s_per_GB"] = cpu / (double(bytes) / 1e9);
}

// The timed loop of the write benchmarks; destroys the client.
void run_writes(benchmark::State &state, CLIENT *cl, const nfs_fh3 &fh, char fill)
{
    std::vector<char> buf(kChunk, fill);
    uint64_t bytes = 0;
    double cpu0 = cpu_seconds();
    bool ok = true;
    for (auto _ : state) {
        if (!(ok = write_stream(cl, fh, buf, kTransfer))) break;
        bytes += kTransfer;
    }
    if (ok) report(state, bytes, cpu_seconds() - cpu0);
    else state.SkipWithError("write failed");
    // Fetched first because cl is gone after CLNT_DESTROY.
    AUTH *a = cl->cl_auth;
    CLNT_DESTROY(cl);
    auth_destroy(a);
}

void BM_AsyncWrite_NullSink(benchmark::State &state)
{
    CLIENT *cl = make(sink().port(), NFS_PROGRAM, NFS_V3, 79);
    if (!cl) return state.SkipWithError("no client");
    nfs_fh3 fh{};
    // Eight zero bytes are enough as a handle, since the sink never looks at it.
    fh.data.data_len = 8;
    fh.data.data_val = fh.data.data_mem;
    run_writes(state, cl, fh, 'q');
}
// Wall-clock time sets the rate, because much of a round is spent waiting for replies or on other
// threads.
BENCHMARK(BM_AsyncWrite_NullSink)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- real NFSv3 server ------------------------------------------------------------

struct nfs_target {
    std::string export_path;
    uint16_t nfs_port = 32049, mnt_port = 32048;
    bool ok = false;
};

// rpcbind and nfs-ganesha started by this run, once, and stopped at exit
// (only what this run started).
struct bench_peers {
    // tried is set even when the start fails, so later benchmarks get the stored reason instead of
    // another attempt. The other two flags record what the destructor has to stop.
    bool tried = false, rpcbind = false, ganesha = false;
    qz_peer_ganesha_t g;
    std::string why;
    ~bench_peers()
    {
        // Stopped in the reverse order of starting, the server before the rpcbind it was started
        // after.
        if (ganesha) qz_peer_ganesha_stop(&g);
        if (rpcbind) qz_peer_rpcbind_stop();
    }
};

bench_peers &peers()
{
    static bench_peers p;
    if (p.tried) return p;
    p.tried = true;
    // An empty reason means the next step may run; the first obstacle found skips the rest and
    // ends up in p.why.
    std::string why = qz_peer_unavailable_reason();
    // A server already on the fixed port is someone else's: not ours to
    // reuse (its export is unknown) or to stop.
    if (why.empty() && qz_peer_rpc_ping(QZ_PEER_NFS_PORT, 100003, 3, 200))
        why = "an NFS server not started by this run answers on 127.0.0.1:" +
              std::to_string(QZ_PEER_NFS_PORT);
    // If rpcbind starts but the server does not, p.rpcbind stays true and the destructor still
    // stops it.
    if (why.empty() && (p.rpcbind = qz_peer_rpcbind_start(&why)))
        p.ganesha = qz_peer_ganesha_start(&p.g, &why);
    if (!p.ganesha) p.why = "no NFSv3 server (set QZ_BENCH_NFS_EXPORT, or run as root with nfs-ganesha): " + why;
    return p;
}

nfs_target target()
{
    nfs_target t;
    const char *e = getenv("QZ_BENCH_NFS_EXPORT");
    // An export from the environment wins and peers() is then never called, so nothing is started.
    // Such a target counts as ok unprobed; an unreachable server shows up later as a failed mount.
    if (!e || !*e) {
        bench_peers &p = peers();
        t.ok = p.ganesha;
        t.export_path = p.g.export_path;
        t.nfs_port = p.g.nfs_port;
        t.mnt_port = p.g.mnt_port;
        return t;
    }
    t.export_path = e;
    if (const char *p = getenv("QZ_BENCH_NFS_PORT")) t.nfs_port = uint16_t(atoi(p));
    if (const char *p = getenv("QZ_BENCH_MNT_PORT")) t.mnt_port = uint16_t(atoi(p));
    t.ok = true;
    return t;
}

// Mounts through a short-lived client of its own, then creates the file through the caller's
// client. *fh is written only on success.
bool mount_and_create(const nfs_target &t, CLIENT *nfs, const char *name, nfs_fh3 *fh)
{
    CLIENT *mnt = make(t.mnt_port, MOUNT_PROGRAM, MOUNT_V3, 1);
    if (!mnt) return false;
    mountres3 mr{};
    dirpath path = const_cast<char *>(t.export_path.c_str());
    bool ok = mountproc3_mnt_3(&path, &mr, mnt) == RPC_SUCCESS && mr.fhs_status == MNT3_OK;
    nfs_fh3 root{};
    if (ok) {
        auto &h = mr.mountres3_u.mountinfo.fhandle;
        // 64 bytes is the NFSv3 limit for a handle. The bytes are copied out because clnt_freeres
        // below releases the mount reply.
        root.data.data_len = std::min<u_int>(h.fhandle3_len, 64);
        std::memcpy(root.data.data_mem, h.fhandle3_val, root.data.data_len);
        root.data.data_val = root.data.data_mem;
        clnt_freeres(mnt, cat_xdrproc(xdr_mountres3), reinterpret_cast<char *>(&mr));
    }
    AUTH *a = mnt->cl_auth;
    CLNT_DESTROY(mnt);
    auth_destroy(a);
    if (!ok) return false;
    CREATE3args ca{};
    ca.where.dir = root;
    ca.where.dir.data.data_val = ca.where.dir.data.data_mem;
    ca.where.name = const_cast<char *>(name);
    // An existing file is accepted, so a repeated run writes over the file left by the one before.
    ca.how.mode = UNCHECKED;
    CREATE3res cr{};
    // NFSv3 lets a server leave the handle out of a CREATE reply. That counts as a failure here,
    // since no LOOKUP is made to fetch it.
    ok = nfsproc3_create_3(&ca, &cr, nfs) == RPC_SUCCESS && cr.status == NFS3_OK &&
         cr.CREATE3res_u.resok.obj.handle_follows;
    if (ok) {
        *fh = cr.CREATE3res_u.resok.obj.post_op_fh3_u.handle;
        // The pointer must refer to the caller's copy, as cr is freed next and goes out of scope.
        fh->data.data_val = fh->data.data_mem;
    }
    clnt_freeres(nfs, cat_xdrproc(xdr_CREATE3res), reinterpret_cast<char *>(&cr));
    return ok;
}

void BM_AsyncWrite_NFSv3(benchmark::State &state)
{
    nfs_target t = target();
    // A target that is not ok came through peers(), so this call only reads the stored reason.
    if (!t.ok) return state.SkipWithError(peers().why.c_str());
    CLIENT *cl = make(t.nfs_port, NFS_PROGRAM, NFS_V3, 79);
    nfs_fh3 fh{};
    if (!cl) return state.SkipWithError("no NFS client");
    if (!mount_and_create(t, cl, "clnt_async_bench.dat", &fh)) {
        AUTH *a = cl->cl_auth;
        CLNT_DESTROY(cl);
        auth_destroy(a);
        return state.SkipWithError("mount or create failed");
    }
    // run_writes destroys the client, so only the failure path above does it here.
    run_writes(state, cl, fh, 'n');
}
BENCHMARK(BM_AsyncWrite_NFSv3)->Unit(benchmark::kMillisecond)->UseRealTime();

// libnfs, loaded at run time: the same 256 KiB writes, pipelined by libnfs.
struct libnfs_api {
    void *(*init)(void);
    void (*destroy)(void *);
    int (*mount)(void *, const char *, const char *);
    int (*creat)(void *, const char *, int, void **);
    int (*pwrite)(void *, void *, uint64_t, uint64_t, const void *);
    int (*close)(void *, void *);
    void (*set_nfsport)(void *, int);
    void (*set_mountport)(void *, int);
    bool ok = false;
};

libnfs_api load_libnfs()
{
    libnfs_api api{};
    void *h = dlopen("libnfs.so.13", RTLD_NOW);
    if (!h) h = dlopen("libnfs.so", RTLD_NOW);
    if (!h) return api;
    api.init = reinterpret_cast<void *(*)(void)>(dlsym(h, "nfs_init_context"));
    api.destroy = reinterpret_cast<void (*)(void *)>(dlsym(h, "nfs_destroy_context"));
    api.mount = reinterpret_cast<int (*)(void *, const char *, const char *)>(dlsym(h, "nfs_mount"));
    api.creat = reinterpret_cast<int (*)(void *, const char *, int, void **)>(dlsym(h, "nfs_creat"));
    // The cast switches off type checking: the order offset, count, buffer has to match the
    // library that was loaded.
    api.pwrite = reinterpret_cast<int (*)(void *, void *, uint64_t, uint64_t, const void *)>(dlsym(h, "nfs_pwrite"));
    api.close = reinterpret_cast<int (*)(void *, void *)>(dlsym(h, "nfs_close"));
    api.set_nfsport = reinterpret_cast<void (*)(void *, int)>(dlsym(h, "nfs_set_nfsport"));
    api.set_mountport = reinterpret_cast<void (*)(void *, int)>(dlsym(h, "nfs_set_mountport"));
    // The two port setters are optional and left out of this test; callers check them for null
    // before use.
    api.ok = api.init && api.destroy && api.mount && api.creat && api.pwrite && api.close;
    return api;
}

void BM_AsyncWrite_NFSv3_libnfs(benchmark::State &state)
{
    nfs_target t = target();
    if (!t.ok) return state.SkipWithError(peers().why.c_str());
    static libnfs_api api = load_libnfs();
    if (!api.ok) return state.SkipWithError("libnfs not found");
    void *nfs = api.init();
    if (api.set_nfsport) api.set_nfsport(nfs, t.nfs_port);
    if (api.set_mountport) api.set_mountport(nfs, t.mnt_port);
    void *fh = nullptr;
    if (api.mount(nfs, "127.0.0.1", t.export_path.c_str()) != 0 ||
        api.creat(nfs, "/clnt_async_bench_libnfs.dat", 0644, &fh) != 0) {
        api.destroy(nfs);
        return state.SkipWithError("libnfs mount or create failed");
    }
    // One blocking nfs_pwrite covers 16 MiB, the same amount write_stream keeps in flight. Here
    // the pipeline drains between calls, while write_stream refills slot by slot.
    std::vector<char> buf(kChunk * kInFlight, 'l');
    uint64_t bytes = 0;
    double cpu0 = cpu_seconds();
    for (auto _ : state) {
        for (uint64_t off = 0; off < kTransfer; off += buf.size())
            if (api.pwrite(nfs, fh, off, buf.size(), buf.data()) < 0) {
                api.close(nfs, fh);
                api.destroy(nfs);
                return state.SkipWithError("libnfs write failed");
            }
        bytes += kTransfer;
    }
    report(state, bytes, cpu_seconds() - cpu0);
    api.close(nfs, fh);
    api.destroy(nfs);
}
BENCHMARK(BM_AsyncWrite_NFSv3_libnfs)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- small-call latency on one shared client -----------------------------------------

CLIENT *shared_client()
{
    // The eight threads may arrive together; initialization of a function static runs once, so
    // they all get the same client, or the same null.
    static CLIENT *cl = make(sink().port(), NFS_PROGRAM, NFS_V3, 79);
    return cl;
}

void BM_NullCallLatency(benchmark::State &state)
{
    CLIENT *cl = shared_client();
    if (!cl) return state.SkipWithError("no client");
    const struct timeval tmo = {25, 0};
    std::vector<double> lat;
    // Space for 65536 samples up front keeps vector growth out of most timed loops; longer runs
    // still grow it.
    lat.reserve(1 << 16);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (clnt_call(cl, NFSPROC3_NULL, cat_xdrproc(xdr_void), nullptr, cat_xdrproc(xdr_void),
                      nullptr, tmo) != RPC_SUCCESS)
            return state.SkipWithError("call failed");
        lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(lat.begin(), lat.end());
    if (!lat.empty()) {
        // Each thread ranks its own samples, and kAvgThreads averages the per-thread values, so
        // with 8 threads this is a mean of eight medians, not the median of the pooled calls. With
        // 1000 samples the indexes are 500 here and 990 for p99.
        state.counters["p50_us"] = benchmark::Counter(lat[lat.size() / 2], benchmark::Counter::kAvgThreads);
        state.counters["p99_us"] = benchmark::Counter(lat[lat.size() * 99 / 100], benchmark::Counter::kAvgThreads);
    }
}
// The sink answers the calls of one connection in turn, so with 8 threads a latency can include
// waiting behind other callers.
BENCHMARK(BM_NullCallLatency)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
