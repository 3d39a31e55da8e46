// The full connect (slot, transport, secure login, mount, capability
// record), then the same with PSK TLS, against the simulated appliance (the
// qzsim program in its own process), beside the bare TCP connect and one
// NULL call of the RPC client to the same appliance in the same run: what
// the login adds is the difference.  1 connect at a time and as many at
// once as the client core's double has slots (16 when it has them); each
// thread disconnects its connection before the next connect.  Counters:
// p50_us, p99_us of single connects.
//
// Target: none beyond the comparison; the figures show what a connect
// costs over the transport's own.
#include "qz_bench_sim.h"

namespace {

constexpr int kAtOnce = qzb::sim_client::kSlots < 16 ? qzb::sim_client::kSlots : 16;

qzcl_ksv_ssl_info_t psk()
{
    qzcl_ksv_ssl_info_t ssl{};
    ssl.auth_mode = QZCL_SSL_MODE_PSK;
    ssl.encr_strength = 2;
    return ssl;
}

struct login_env {
    qzb::qzsim_process sim;
    std::unique_ptr<qzb::sim_client> client;
    login_env()
    {
        if (!sim.why().empty())
            return;
        client = std::make_unique<qzb::sim_client>(sim.port());
        client->fresh_core();
        // What the first connect of a process makes once (TLS and digest
        // tables) stays out of the figures.
        qzcl_ksv_ssl_info_t ssl = psk();
        for (qzcl_ksv_ssl_info_t *s : {static_cast<qzcl_ksv_ssl_info_t *>(nullptr), &ssl}) {
            int cd = -1;
            if (qzb::sim_client::connect_cd(s, &cd) == nullptr && cd >= 0)
                client->disconnect_cd(cd);
        }
    }
};

login_env &env()
{
    static login_env e;
    return e;
}

void run_connect(benchmark::State &state, bool tls)
{
    login_env &e = env();
    if (!e.client)
        return state.SkipWithError(e.sim.why().c_str());
    qzcl_ksv_ssl_info_t ssl = psk();
    qzb::latencies lat;
    for (auto _ : state) {
        int cd = -1;
        auto t0 = qzb::latencies::now();
        qz_err_t *err = qzb::sim_client::connect_cd(tls ? &ssl : nullptr, &cd);
        lat.add(t0);
        if (err != nullptr || cd < 0)
            return state.SkipWithError(err != nullptr ? err->msg : "no descriptor");
        // A connect that stayed in clear would not measure TLS.
        const bool in_tls = qzcl_nfs_of(e.client->core().handle(cd))->ssl_connect_state == 1;
        e.client->disconnect_cd(cd);
        if (tls && !in_tls)
            return state.SkipWithError("the connection did not switch to TLS");
    }
    lat.report(state);
}

void BM_Connect_SecureLogin(benchmark::State &state) { run_connect(state, false); }
void BM_Connect_SecureLoginPskTls(benchmark::State &state) { run_connect(state, true); }

void BM_Connect_BareTcpNull(benchmark::State &state)
{
    login_env &e = env();
    if (!e.client)
        return state.SkipWithError(e.sim.why().c_str());
    const struct timeval tmo = {25, 0};
    qzb::latencies lat;
    for (auto _ : state) {
        auto t0 = qzb::latencies::now();
        CLIENT *cl = qzb::bare_client(e.sim.port(), 0, 0, 1);
        const bool ok = cl != nullptr && clnt_call(cl, NFSPROC3_NULL, cat_xdrproc(xdr_void), nullptr,
                                                   cat_xdrproc(xdr_void), nullptr, tmo) == RPC_SUCCESS;
        lat.add(t0);
        qzb::bare_destroy(cl);
        if (!ok)
            return state.SkipWithError("NULL call failed");
    }
    lat.report(state);
}

BENCHMARK(BM_Connect_SecureLogin)->Threads(1)->Threads(kAtOnce)->UseRealTime();
BENCHMARK(BM_Connect_SecureLoginPskTls)->Threads(1)->Threads(kAtOnce)->UseRealTime();
BENCHMARK(BM_Connect_BareTcpNull)->Threads(1)->Threads(kAtOnce)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
