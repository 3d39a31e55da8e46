// GETATTR latency through the call engine (qzcl_do_nfs_proc on a connection
// made with the full connect) beside the bare RPC client sending the same
// GETATTR of the same handle, in one run, against the simulated appliance
// (the qzsim program in its own process): one connection with 1, 8 and 16
// threads, and 8 connections with a thread each.  The engine serialises one
// connection's calls by design, so on one connection it is compared with
// the bare client under one mutex; the bare client's unserialised figure
// is shown beside them.  Counters: p50_us, p99_us of single calls.
//
// Target: the engine adds under 10% to the bare client's latency.
#include <mutex>
#include <thread>

#include "qz_bench_sim.h"

namespace {

constexpr int kConns = 8;

struct engine_env {
    qzb::qzsim_process sim;
    std::unique_ptr<qzb::sim_client> client;
    qzcl_conn *conns[kConns] = {};
    CLIENT *bare[kConns] = {};
    nfs_fh3 root[kConns] = {};
    std::mutex bare_mu;  // the one-connection reference's serialisation
    std::string why;

    engine_env()
    {
        if (!sim.why().empty()) {
            why = sim.why();
            return;
        }
        client = std::make_unique<qzb::sim_client>(sim.port());
        for (int i = 0; i < kConns; i++) {
            conns[i] = client->connect(nullptr, &why);
            if (conns[i] == nullptr)
                return;
            qzcl_nfs_conn_t *nc = qzcl_nfs_of(conns[i]);
            root[i] = qzb::to_nfs_fh(*nc->root_fh);
            qz_uint32_t uid = 0, gid = 0;
            qzcl_nfs_get_credentials(nc, &uid, &gid);
            bare[i] = qzb::bare_client(sim.port(), uid, gid);
            if (bare[i] == nullptr) {
                why = "no bare client";
                return;
            }
        }
    }
    ~engine_env()
    {
        for (CLIENT *cl : bare)
            qzb::bare_destroy(cl);
        client.reset();
    }
};

engine_env &env()
{
    static engine_env e;
    return e;
}

bool engine_getattr(qzcl_conn *conn, nfs_fh3 fh)
{
    fh.data.data_val = fh.data.data_mem;
    GETATTR3res res{};
    enum clnt_stat st = RPC_FAILED;
    qz_err_t *e = qzcl_do_nfs_proc(&conn, qzcl_nfs_stub(nfsproc3_getattr_3), &fh, &st, &res, 0, "GETATTR",
                                   NFSPROC3_GETATTR);
    const bool ok = e == nullptr && st == RPC_SUCCESS && res.status == NFS3_OK;
    qzcl_nfs_free_result(st, cat_xdrproc(xdr_GETATTR3res), &res);
    return ok;
}

bool bare_getattr(CLIENT *cl, nfs_fh3 fh)
{
    fh.data.data_val = fh.data.data_mem;
    GETATTR3res res{};
    const enum clnt_stat st = nfsproc3_getattr_3(&fh, &res, cl);
    const bool ok = st == RPC_SUCCESS && res.status == NFS3_OK;
    if (st == RPC_SUCCESS)
        clnt_freeres(cl, cat_xdrproc(xdr_GETATTR3res), reinterpret_cast<char *>(&res));
    return ok;
}

enum class path { engine, bare_serialised, bare };

// One connection for every thread, or (per_thread) thread i on connection i.
void run(benchmark::State &state, path p, bool per_thread)
{
    engine_env &e = env();
    if (!e.why.empty())
        return state.SkipWithError(e.why.c_str());
    const int c = per_thread ? state.thread_index() % kConns : 0;
    qzb::latencies lat;
    for (auto _ : state) {
        auto t0 = qzb::latencies::now();
        bool ok;
        if (p == path::engine) {
            ok = engine_getattr(e.conns[c], e.root[c]);
        } else if (p == path::bare_serialised) {
            std::lock_guard<std::mutex> g(e.bare_mu);
            ok = bare_getattr(e.bare[c], e.root[c]);
        } else {
            ok = bare_getattr(e.bare[c], e.root[c]);
        }
        lat.add(t0);
        if (!ok)
            return state.SkipWithError("GETATTR failed");
    }
    lat.report(state);
}

void BM_GetattrOneConn_Engine(benchmark::State &state) { run(state, path::engine, false); }
void BM_GetattrOneConn_BareUnderMutex(benchmark::State &state) { run(state, path::bare_serialised, false); }
void BM_GetattrOneConn_Bare(benchmark::State &state) { run(state, path::bare, false); }
void BM_GetattrEightConns_Engine(benchmark::State &state) { run(state, path::engine, true); }
void BM_GetattrEightConns_Bare(benchmark::State &state) { run(state, path::bare, true); }

BENCHMARK(BM_GetattrOneConn_Engine)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK(BM_GetattrOneConn_BareUnderMutex)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK(BM_GetattrOneConn_Bare)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK(BM_GetattrEightConns_Engine)->Threads(kConns)->UseRealTime();
BENCHMARK(BM_GetattrEightConns_Bare)->Threads(kConns)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
