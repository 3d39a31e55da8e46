// 256 KiB asynchronous NFS WRITEs, 64 in flight, to one simulated appliance
// over the Fibre-Channel transport (simulated target devices, each circuit
// a connection of the appliance attached in memory) and over TCP to the
// same appliance in the same run: MB/s of each (and QFC's as a share of
// TCP's), SCSI commands per MiB by operation, and the bytes the carriage
// copies per MiB: all of them, and the data bytes of transfers above 8 KiB
// (0 while they go in place inside the RPC client's buffers).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "appliance/qzsim_nfs_session.h"
#include "appliance/qzsim_qfc.h"
#include "appliance/qzsim_server.h"
#include "appliance/qzsim_wire.h"
#include "platform/plat_scsi.h"
#include "rpc/clnt_async.h"
#include "rpc/qz_qfc_sio.h"
#include "rpc/qz_qfc_sio_scsi.h"
#include "runtime/qz_init.h"
#include "runtime/qz_time.h"

namespace {

// Streams asynchronous WRITEs through one RPC client and times them, with the port and address
// deciding between TCP and Fibre Channel. the_rig starts the in-process server and the simulated
// target once, and make_file and make_client prepare the file and the handle. write_pass keeps a
// fixed set of slots filled: on_done marks a slot finished, and the pass reaps and refills it. The
// TCP run leaves its rate in a static for the QFC run to divide by, so it has to come first.
constexpr size_t kChunk = 256u << 10;
// 32 MiB in 256 KiB pieces makes 128 WRITEs a pass, twice the number of slots.
constexpr size_t kPerIteration = 32u << 20;
constexpr int kInFlight = 64;

struct rig {
    std::unique_ptr<qzsim::server> srv;
    std::unique_ptr<qzsim::qfc_sim> sim;
    uint32_t pseudo = 0;
    bool ok = false;
};

rig &the_rig()
{
    static rig r = [] {
        rig x;
        x.srv = std::make_unique<qzsim::server>(qzsim::options{});
        std::string why;
        if (!x.srv->start(&why))
            return x;
        x.sim = std::make_unique<qzsim::qfc_sim>();
        // Moving x into the static moves only the pointers: the server and the simulator keep
        // their addresses, so what is handed out here still holds.
        plat_scsi_set_ops(x.sim->ops());
        const int a = x.sim->add_appliance("SID-BENCH", "appl-bench", qzsim::qfc_sim::attach_to(*x.srv));
        x.sim->add_path(a, "/dev/sg1", 1);
        x.sim->add_path(a, "/dev/sg2", 2);
        x.sim->set_hold_ms(3, 2);
        x.ok = qfc_sio_tgt_register("appl-bench", &x.pseudo) == nullptr;
        return x;
    }();
    return r;
}

CLIENT *make_client(bool qfc)
{
    rig &r = the_rig();
    qz_sockaddr_t a;
    std::memset(&a, 0, sizeof a);
    a.sin.sin_family = AF_INET;
    a.sin.sin_port = htons(qfc ? 2049 : r.srv->port());
    a.sin.sin_addr.s_addr = qfc ? htonl(r.pseudo) : htonl(INADDR_LOOPBACK);
    clnt_async_createerr_t ce{};
    // The two sizes leave 4 KiB beyond the 256 KiB payload for the RPC and WRITE headers, 266240
    // bytes in all.
    CLIENT *c = clnt_async_create(&a, qzsim::NFS_PROG, qzsim::NFS_VERS, 60, kInFlight + 1, &ce, kChunk + 4096,
                                  kChunk + 4096, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
    if (c != nullptr)
        c->cl_auth = authunix_create(const_cast<char *>("qfc-bench"), 0, 0, 0, nullptr);
    return c;
}

qzsim::fh make_file(bool qfc, const std::string &name)
{
    rig &r = the_rig();
    char dotted[INET_ADDRSTRLEN] = "127.0.0.1";
    if (qfc) {
        const uint32_t net = htonl(r.pseudo);
        inet_ntop(AF_INET, &net, dotted, sizeof dotted);
    }
    qzsim::nfs_session s;
    const uint16_t port = qfc ? 2049 : r.srv->port();
    qzsim::fh root, su, f;
    if (!s.open(port, port, qzsim::rpc_transport::library, dotted) || s.mount("/data/col1/", &root) != 0)
        return {};
    (void)s.mkdir(root, "su-" + name, &su);
    // A failed mkdir is not fatal: the directory may be there from an earlier call, so an empty
    // handle leads to a lookup.
    if (su.empty() && s.lookup(root, "su-" + name, &su) != 0)
        return {};
    if (s.create(su, name, 0, &f) != 0)
        return {};
    return f;
}

// One WRITE in flight. The call is given pointers to w, wr and the slot itself, so a slot must not
// move or be reused before on_done has run.
struct slot {
    bool busy = false;
    std::atomic<bool> done{false};
    WRITE3args w{};
    WRITE3res wr{};
    bool failed = false;
};

void on_done(CLIENT *, uint32_t, void *, void *, void *arg, struct rpc_err err)
{
    auto *s = static_cast<slot *>(arg);
    s->failed = err.re_status != RPC_SUCCESS;
    // Set last: a reader that sees done also sees failed.
    s->done = true;
}

// One iteration: kPerIteration bytes in kChunk WRITEs, kInFlight at once.
bool write_pass(CLIENT *cl, const qzsim::fh &f, std::vector<char> &data, std::vector<slot> &slots, uint64_t base)
{
    size_t next = 0;
    int busy = 0;
    bool ok = true;
    for (;;) {
        for (auto &s : slots) {
            if (s.busy && s.done) {
                // failed covers the RPC, wr.status the server's answer. An error is only
                // remembered and the pass runs on, so the WRITEs still in flight are reaped before
                // it returns.
                ok = ok && !s.failed && s.wr.status == 0;
                // Frees what decoding the reply allocated; the result is then zeroed because XDR
                // decoding allocates only where it finds a null pointer.
                clnt_freeres(cl, cat_xdrproc(xdr_WRITE3res), reinterpret_cast<char *>(&s.wr));
                s.wr = WRITE3res{};
                s.busy = false;
                s.done = false;
                --busy;
            }
            if (!s.busy && next < kPerIteration) {
                qzsim::fh_set(&s.w.file, f.data(), f.size());
                s.w.offset = base + next;
                s.w.count = kChunk;
                s.w.stable = static_cast<stable_how>(0);
                s.w.data.data_len = kChunk;
                s.w.data.data_val = data.data() + next;
                next += kChunk;
                s.busy = true;
                ++busy;
                clnt_async_send(cl, 7, cat_xdrproc(xdr_WRITE3args), &s.w, cat_xdrproc(xdr_WRITE3res), &s.wr, on_done,
                                &s);
            }
        }
        // A free slot is refilled while bytes remain, so none busy here means the whole 32 MiB was
        // sent and answered.
        if (busy == 0)
            return ok;
        if (clnt_async_poll(cl, 1, 30000) != nullptr)
            return false;
    }
}

void BM_async_writes(benchmark::State &state)
{
    const bool qfc = state.range(0) != 0;
    rig &r = the_rig();
    if (!r.ok) {
        state.SkipWithError("simulated appliance or QFC target not available");
        return;
    }
    const qzsim::fh f = make_file(qfc, qfc ? "over-qfc" : "over-tcp");
    CLIENT *cl = f.empty() ? nullptr : make_client(qfc);
    if (cl == nullptr) {
        state.SkipWithError("no client");
        return;
    }
    std::vector<char> data(kPerIteration);
    // Four neighbouring bytes share a value: 0 to 3 give 0, and 4 to 7 give 2654435761 >> 9, whose
    // low byte is 188.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i >> 2) * 2654435761u >> 9);
    std::vector<slot> slots(kInFlight);
    const size_t sends0 = r.sim->count(6), recvs0 = r.sim->count(7);
    qfc_sio_scsi_stats_t *st = qfc_sio_scsi_thread_stats();
    const uint64_t copied0 = st->bytes_copied, large_copied0 = st->large_payload_copied;
    uint64_t base = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!write_pass(cl, f, data, slots, base)) {
            state.SkipWithError("a WRITE failed");
            break;
        }
        // Advances only after a complete pass, so the next one writes further on in the file and
        // the rates count finished passes.
        base += kPerIteration;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double mib = static_cast<double>(base) / (1u << 20);
    state.SetBytesProcessed(static_cast<int64_t>(base));
    // TCP runs first: its rate is the reference of the QFC run.
    static double tcp_mib_s = 0;
    const double mib_s = secs > 0 ? mib / secs : 0;
    if (!qfc)
        tcp_mib_s = mib_s;
    if (qfc && mib > 0) {
        state.counters["DATA_SEND/MiB"] = static_cast<double>(r.sim->count(6) - sends0) / mib;
        state.counters["DATA_RECV/MiB"] = static_cast<double>(r.sim->count(7) - recvs0) / mib;
        state.counters["copied_B/MiB"] = static_cast<double>(st->bytes_copied - copied0) / mib;
        state.counters["large_copied_B/MiB"] = static_cast<double>(st->large_payload_copied - large_copied0) / mib;
        if (tcp_mib_s > 0)
            state.counters["x_TCP"] = mib_s / tcp_mib_s;
    }
    // Taken out first, since the handle cannot be read after clnt_destroy, and the auth is
    // destroyed separately.
    AUTH *a = cl->cl_auth;
    clnt_destroy(cl);
    if (a)
        auth_destroy(a);
}
// 0: TCP (the reference), 1: QFC.
BENCHMARK(BM_async_writes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    qz_cycles_set_per_msec(1000000);
    qz_init("qz_qfc_sio_bench");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Server first, then the runtime; the SCSI operations are reset last, while the static rig
    // still keeps the simulator alive.
    the_rig().srv->stop();
    qz_shutdown();
    plat_scsi_set_ops(nullptr);
    return 0;
}
