// Shipping a 1 MiB trace text to the appliance (qzcl_nfs_send_compressed_fisl_logbuf:
// compression with the codec the appliance's trace configuration names, the
// one-way call through the call engine) beside the codec switch compressing
// the same text alone (allocate the compressor and the twice-sized buffer,
// reset, compress, flush, free), per codec type, in one run.  Types 0 and 7
// ship the text plain (type 2); their reference is the none codec.  The
// appliance runs in-process (its trace configuration is set per type) and
// inflates the gz types itself; what it keeps is dropped after each call.
//
// Target: shipping takes at most 1.1 times the compression alone.
#include <memory>
#include <mutex>
#include <string>

#include "appliance/qzsim_query.h"
#include "appliance/qzsim_server.h"
#include "dedup/codec/qz_comp.h"
#include "qz_bench_sim.h"
#include "remote/qzcl_nfs3_query.h"

namespace {

constexpr size_t kText = 1u << 20;
constexpr qz_uint32_t kEncArg = 0xFF01;

// Trace lines as the call frame writes them, numbers varying.
std::string trace_text()
{
    std::string t;
    t.reserve(kText + 256);
    char line[256];
    for (unsigned i = 0; t.size() < kText; i++) {
        int n = std::snprintf(line, sizeof line,
                              "[%5u] [%llu] Function: qzp_write, Params: qzp_fd[%u], buf[0x7ffd%08x], "
                              "count[%u], offset[%llu]\n",
                              i % 65536u, 1700000000000ull + i * 37ull, 0xD000u + (i % 4096u), i * 2654435761u,
                              32768u * (1u + i % 32u), static_cast<unsigned long long>(i) * 32768ull);
        t.append(line, static_cast<size_t>(n));
    }
    t.resize(kText);
    return t;
}

struct fisl_env {
    std::unique_ptr<qzsim::server> srv;
    std::unique_ptr<qzb::sim_client> client;
    qzcl_conn *conn = nullptr;
    std::string text = trace_text();
    std::string why;

    fisl_env()
    {
        qzsim::options o;
        if (!o.prof.add_user(qzb::kUser, qzb::kPassword, {"admin"}, &why))
            return;
        srv = std::make_unique<qzsim::server>(o);
        if (!srv->start(&why))
            return;
        client = std::make_unique<qzb::sim_client>(srv->port());
        conn = client->connect(nullptr, &why);
    }
    ~fisl_env()
    {
        client.reset();
        if (srv)
            srv->stop();
    }
    // The appliance's trace configuration names the type; the connection
    // reads it as the trace ring does after a connect.
    bool configure(qz_uint32_t type)
    {
        {
            qzsim::query_state &q = qzsim::query(*srv);
            std::lock_guard<std::mutex> g(q.mu);
            q.s.fisl_comp = type;
        }
        qzcl_fisl_config_t cfg{};
        return qzcl_nfs_get_fisl_config(conn, &cfg) == nullptr && cfg.comp_type == type;
    }
    void drop_kept()
    {
        qzsim::query_state &q = qzsim::query(*srv);
        std::lock_guard<std::mutex> g(q.mu);
        q.s.logs.clear();
    }
};

fisl_env &env()
{
    static fisl_env e;
    return e;
}

void BM_Ship(benchmark::State &state)
{
    fisl_env &e = env();
    if (e.conn == nullptr)
        return state.SkipWithError(e.why.c_str());
    const qz_uint32_t type = static_cast<qz_uint32_t>(state.range(0));
    if (!e.configure(type))
        return state.SkipWithError("trace configuration not read");
    for (auto _ : state) {
        if (qz_err_t *err = qzcl_nfs_send_compressed_fisl_logbuf(e.conn, e.text.c_str()))
            return state.SkipWithError(err->msg);
        state.PauseTiming();
        e.drop_kept();
        e.srv->clear_calls();
        state.ResumeTiming();
    }
    // The last one-way call is in once the appliance answered a later one.
    e.configure(type);
    e.drop_kept();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kText));
}

void BM_CompressAlone(benchmark::State &state)
{
    fisl_env &e = env();
    qz_uint32_t type = static_cast<qz_uint32_t>(state.range(0));
    if (type < 1 || type > 6)
        type = 2;  // shipped plain: the none codec's copy
    const qz_uint32_t cap = static_cast<qz_uint32_t>(kText * 2);
    for (auto _ : state) {
        qzlc_compressor_t *comp = nullptr;
        if (qzlc_compressor_alloc_impl(type, kEncArg, &comp, nullptr) != nullptr)
            return state.SkipWithError("no compressor");
        auto *buf = static_cast<qz_uint8_t *>(qz_malloc(cap, 36));
        qzlc_reset(comp, buf, cap);
        qz_err_t *err = qzlc_compress_block(comp, reinterpret_cast<const qz_uint8_t *>(e.text.data()),
                                            static_cast<int>(kText));
        if (err == nullptr)
            err = qzlc_flush(comp);
        benchmark::DoNotOptimize(qzlc_compressed_len(comp));
        qzlc_compressor_free(comp);
        qz_free(buf);
        if (err != nullptr)
            return state.SkipWithError(err->msg);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kText));
}

}  // namespace

// Shipping and its reference side by side, type by type.
int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    for (int t : {0, 1, 2, 3, 4, 5, 6, 7}) {
        benchmark::RegisterBenchmark(("BM_CompressAlone/" + std::to_string(t)).c_str(), BM_CompressAlone)
            ->Arg(t)->Unit(benchmark::kMicrosecond)->UseRealTime();
        benchmark::RegisterBenchmark(("BM_Ship/" + std::to_string(t)).c_str(), BM_Ship)
            ->Arg(t)->Unit(benchmark::kMicrosecond)->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
