// Asynchronous 256 KiB READ, READEXT (uncompressed, and compressed with
// each codec the simulated appliance offers: lz, gz, gz level 1, gz tuned)
// and WRITE through the remote operations' wrappers on a connection made
// with the full connect, beside the bare RPC client sending the same calls
// (same procedure, handle, credential, size and depth) in the same run.
// The appliance is the qzsim program in its own process (one per READEXT
// compression), so the CPU figure is the client's alone.  Each transfer is
// QZ_BENCH_IO_MIB MiB (default 256; 1024 for the full figure) over a 64 MiB
// file prepared once, at 8 and 32 calls in flight; the bare compressed
// READEXT decodes every reply with the codec's own decoder.  Counters:
// MB_per_s, cpu_s_per_GB (getrusage of this process), wire_fraction
// (bytes on the wire per byte of data), and for the wrappers' reads, from
// their own counts: copied_per_byte (data bytes not left by the decoder in
// the caller's pages, nor expanded there: 0 is zero copy), expanded_per_byte
// (1 for a compressed reply, the decompression's single pass) and
// pool_waits (polls waiting for a free asynchronous context).
//
// Targets: uncompressed, the wrappers reach >= 0.9x the bare MB/s at
// <= 1.1x its CPU; compressed READEXT costs <= 1.1x the bare transfer of
// the compressed bytes plus the codec's decode.
#include "qz_bench_sim.h"

#include "dedup/codec/qz_comp.h"
#include "remote/qzcl_nfs3_files_fixture.h"

namespace {

constexpr qz_uint32_t kChunk = QZCL_READEXT_CHUNKS * QZCL_READEXT_UNIT;  // 256 KiB
constexpr uint64_t kFileBytes = 64ull << 20;
constexpr int kDepths[] = {8, 32};
constexpr int kMaxDepth = 32;

uint64_t transfer_bytes()
{
    const char *e = std::getenv("QZ_BENCH_IO_MIB");
    const uint64_t mib = e != nullptr && std::atoi(e) > 0 ? uint64_t(std::atoi(e)) : 256;
    return mib << 20;
}

// What the file holds and the writes send: text that compresses.
const std::vector<std::uint8_t> &file_data()
{
    static const std::vector<std::uint8_t> d = FilesTest::text(kFileBytes);
    return d;
}

struct io_env;

// One call in flight and what its reply lands in.
struct io_slot : fake_ra {
    io_env *env = nullptr;
    bool busy = false, failed = false;
    qz_uint32_t wire = 0;
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kChunk);
    qz_page_testlist out{std::vector<qz_uint32_t>(QZCL_READEXT_CHUNKS, QZCL_READEXT_UNIT)};
    READ3args rargs{};
    READ3res rres{};
    QZP_READEXT3args xargs{};
    QZP_READEXT3res xres{};
    qzp_readext_chunk chunks[QZCL_READEXT_CHUNKS] = {};
    WRITE3args wargs{};
    WRITE3res wres{};
};

// The appliance with one READEXT compression, a connection to it with the
// test file open in the file-record double, and the bare client.
struct io_env {
    qz_uint32_t comp;
    qzb::qzsim_process sim;
    std::unique_ptr<qzb::sim_client> client;
    qzcl_conn *conn = nullptr;
    qzcl_nfs_conn_t *nc = nullptr;
    fake_file file;
    nfs_fh3 fh{};
    CLIENT *bare = nullptr;
    AUTH *bare_auth = nullptr;  // the bare client's own, while it borrows the connection's
    bool vendor = false;
    bool filled = false;  // the file written once before any read is timed
    std::string why, last_err;
    // The calls' records live as long as the file record: an extended
    // read exchanges their pages with the file's spare pages.
    std::vector<io_slot> slots = std::vector<io_slot>(kMaxDepth);

    explicit io_env(qz_uint32_t c) : comp(c), sim({"--readext-comp", std::to_string(c)})
    {
        if (!(why = sim.why()).empty())
            return;
        client = std::make_unique<qzb::sim_client>(sim.port());
        for (auto &s : slots)
            s.env = this;
        if ((conn = client->connect(nullptr, &why)) == nullptr)
            return;
        nc = qzcl_nfs_of(conn);
        vendor = nc->nfs_protocol == 1;
        qzcl_remote_file_ops_register(&kFakeFileOps);
        qz_err_t *e = qzcl_nfs_ctx_pool_create(nc, QZCL_NFS_CTX_COUNT);
        qzcl_conn *h = conn;
        if (e == nullptr)
            e = qzcl_nfs_create_ext(&h, nc->root_fh, "io.dat", 0, 0644, nullptr, &file.fh);
        if (e != nullptr) {
            why = e->msg;
            return;
        }
        file.conn = conn;
        fh = qzb::to_nfs_fh(file.fh);
        qz_uint32_t uid = 0, gid = 0;
        qzcl_nfs_get_credentials(nc, &uid, &gid);
        if ((bare = qzb::bare_client(sim.port(), uid, gid)) == nullptr) {
            why = "no bare client";
            return;
        }
        // The connection's own credential (its host name, not "localhost"),
        // so that both send byte for byte the same call header and the
        // data lies at the same place in the appliance's record.
        if (nc->user_auth != nullptr) {
            bare_auth = bare->cl_auth;
            bare->cl_auth = nc->user_auth;
        }
    }
    ~io_env()
    {
        if (bare != nullptr && bare_auth != nullptr)
            bare->cl_auth = bare_auth;
        qzb::bare_destroy(bare);
        if (nc != nullptr)
            qzcl_nfs_ctx_pool_destroy(nc);
        qzcl_remote_file_ops_register(nullptr);
        client.reset();
    }
    qzcl_file *file_record() { return reinterpret_cast<qzcl_file *>(&file); }
};

// One appliance at a time: the benchmarks of one compression run together.
io_env *env_for(qz_uint32_t comp)
{
    static std::unique_ptr<io_env> cur;
    if (!cur || cur->comp != comp) {
        cur.reset();
        cur = std::make_unique<io_env>(comp);
    }
    return cur.get();
}

enum class op { read, readext, write };

// ---- completions ----

void engine_read_done(void *arg, qz_err_t *err, qz_uint32_t bytes)
{
    io_slot *s = static_cast<io_slot *>(arg);
    s->failed = err != nullptr || bytes != kChunk;
    if (err != nullptr)
        s->env->last_err = err->msg;
    s->busy = false;
}

void engine_readext_done(void *ra, qz_err_t *err, qz_uint32_t bytes)
{
    io_slot *s = static_cast<io_slot *>(static_cast<fake_ra *>(ra));
    s->failed = err != nullptr || bytes != kChunk;
    if (err != nullptr)
        s->env->last_err = err->msg;
    s->busy = false;
}

void engine_write_done(void *arg, qz_uint32_t rpc, qz_uint32_t status, qz_uint32_t, qz_uint32_t bytes,
                       const qz_uint64_t *)
{
    io_slot *s = static_cast<io_slot *>(arg);
    s->failed = rpc != RPC_SUCCESS || status != 0 || bytes != kChunk;
    s->busy = false;
}

void bare_read_done(CLIENT *, uint32_t, void *, void *, void *arg, struct rpc_err err)
{
    io_slot *s = static_cast<io_slot *>(arg);
    s->failed = err.re_status != RPC_SUCCESS || s->rres.status != NFS3_OK || s->rres.READ3res_u.resok.count != kChunk;
    s->busy = false;
}

// The reply's chunks lie one after another in the slot's buffer; a
// compressed reply is decoded into the slot's pages.
void bare_readext_done(CLIENT *cl, uint32_t, void *, void *, void *arg, struct rpc_err err)
{
    io_slot *s = static_cast<io_slot *>(arg);
    bool ok = err.re_status == RPC_SUCCESS && s->xres.status == NFS3_OK;
    if (ok) {
        QZP_READEXT3resok &r = s->xres.QZP_READEXT3res_u.resok;
        s->wire = r.data_len;
        ok = r.count == kChunk;
        if (ok && r.comp_type != QZ_LC_NONE) {
            qz_pointer_t dst;
            qz_page_pointer_init(&dst, &s->out.list);
            qz_err_t *e = _qzlc_decompress_data_intern(r.comp_type, QZLC_ENC_NONE_ARG, s->buf.data(), nullptr,
                                                       r.data_len, &dst, r.count, 0);
            ok = e == nullptr;
        }
        r.chunks.chunks_len = 0;
        r.chunks.chunks_val = nullptr;
    }
    if (err.re_status == RPC_SUCCESS)
        clnt_freeres(cl, cat_xdrproc(xdr_QZP_READEXT3res), reinterpret_cast<char *>(&s->xres));
    s->failed = !ok;
    s->busy = false;
}

void bare_write_done(CLIENT *cl, uint32_t, void *, void *, void *arg, struct rpc_err err)
{
    io_slot *s = static_cast<io_slot *>(arg);
    s->failed = err.re_status != RPC_SUCCESS || s->wres.status != NFS3_OK || s->wres.WRITE3res_u.resok.count != kChunk;
    if (err.re_status == RPC_SUCCESS)
        clnt_freeres(cl, cat_xdrproc(xdr_WRITE3res), reinterpret_cast<char *>(&s->wres));
    s->busy = false;
}

// ---- sending ----

void engine_send(io_env &e, op o, io_slot &s, uint64_t off)
{
    const std::uint8_t *data = file_data().data() + off;
    qz_err_t *err = nullptr;
    if (o == op::read) {
        err = qzcl_nfs_read_remote_async(e.nc, &e.file.fh, s.buf.data(), kChunk, off, engine_read_done, &s);
    } else if (o == op::readext) {
        s.file = &e.file;
        s.pages = &s.out.list;
        err = qzcl_nfs_readext_remote_async(e.nc, &e.file.fh, &s.out.list, kChunk, off, 0, engine_readext_done,
                                            static_cast<fake_ra *>(&s));
    } else {
        err = qzcl_nfs_write_remote_async(e.file_record(), data, kChunk, off, UNSTABLE, 0, engine_write_done, &s);
    }
    if (err != nullptr) {
        s.failed = true;
        s.busy = false;
    }
}

void bare_send(io_env &e, op o, io_slot &s, uint64_t off)
{
    if (o == op::read) {
        s.rargs = READ3args{e.fh, off, kChunk};
        s.rargs.file.data.data_val = s.rargs.file.data.data_mem;
        s.rres = READ3res{};
        s.rres.READ3res_u.resok.data.data_val = reinterpret_cast<char *>(s.buf.data());
        s.rres.READ3res_u.resok.data.data_len = kChunk;
        clnt_async_send(e.bare, e.vendor ? NFSPROC3_QZP_READ : NFSPROC3_READ, cat_xdrproc(xdr_READ3args), &s.rargs,
                        cat_xdrproc(xdr_READ3res), &s.rres, bare_read_done, &s);
    } else if (o == op::readext) {
        s.xargs = QZP_READEXT3args{};
        s.xargs.file = e.fh;
        s.xargs.file.data.data_val = s.xargs.file.data.data_mem;
        s.xargs.offset = off;
        s.xargs.unit_size = QZCL_READEXT_UNIT;
        s.xargs.count = kChunk;
        s.xres = QZP_READEXT3res{};
        // Plain data lands in the same pages the wrappers' call is given,
        // so that both receive into the same memory; compressed data lies
        // in the slot's buffer, to be decoded into the pages.
        qz_page_t *pg = qz_page_first(&s.out.list);
        for (qz_uint32_t i = 0; i < QZCL_READEXT_CHUNKS; i++, pg = pg != nullptr ? qz_page_next(pg) : nullptr)
            s.chunks[i] = e.comp == QZ_LC_NONE && pg != nullptr
                              ? qzp_readext_chunk{pg->size, reinterpret_cast<char *>(pg->data)}
                              : qzp_readext_chunk{QZCL_READEXT_UNIT,
                                                  reinterpret_cast<char *>(s.buf.data()) + i * QZCL_READEXT_UNIT};
        s.xres.QZP_READEXT3res_u.resok.chunks.chunks_len = QZCL_READEXT_CHUNKS;
        s.xres.QZP_READEXT3res_u.resok.chunks.chunks_val = s.chunks;
        clnt_async_send(e.bare, NFSPROC3_QZP_READEXT, cat_xdrproc(xdr_QZP_READEXT3args), &s.xargs,
                        cat_xdrproc(xdr_QZP_READEXT3res), &s.xres, bare_readext_done, &s);
    } else {
        s.wargs = WRITE3args{};
        s.wargs.file = e.fh;
        s.wargs.file.data.data_val = s.wargs.file.data.data_mem;
        s.wargs.offset = off;
        s.wargs.count = kChunk;
        s.wargs.stable = UNSTABLE;
        s.wargs.data.data_len = kChunk;
        s.wargs.data.data_val = reinterpret_cast<char *>(const_cast<std::uint8_t *>(file_data().data() + off));
        s.wres = WRITE3res{};
        clnt_async_send(e.bare, e.vendor ? NFSPROC3_QZP_WRITE : NFSPROC3_WRITE, cat_xdrproc(xdr_WRITE3args),
                        &s.wargs, cat_xdrproc(xdr_WRITE3res), &s.wres, bare_write_done, &s);
    }
}

// `total` bytes in 256 KiB calls, `depth` in flight, over the file's
// offsets in turn; false on a failure.  The caller's thread processes the
// replies, as the library's users do.
bool transfer(io_env &e, bool engine, op o, int depth, uint64_t total, uint64_t *wire)
{
    CLIENT *cl = engine ? e.nc->nfs_client : e.bare;
    uint64_t sent = 0;
    bool ok = true;
    for (;;) {
        bool any_busy = false;
        for (int i = 0; i < depth; i++) {
            io_slot &s = e.slots[size_t(i)];
            if (s.busy) {
                any_busy = true;
                continue;
            }
            if (s.failed)
                ok = false;
            *wire += s.wire;
            s.wire = 0;
            if (sent >= total || !ok)
                continue;
            s.busy = any_busy = true;
            (engine ? engine_send : bare_send)(e, o, s, sent % kFileBytes);
            sent += kChunk;
        }
        if (!any_busy)
            return ok;
        if (qz_err_t *err = clnt_async_poll(cl, 0, 500)) {
            e.last_err = err->msg;
            return false;
        }
    }
}

void run(benchmark::State &state, op o, bool engine, qz_uint32_t comp)
{
    io_env &e = *env_for(comp);
    if (!e.why.empty())
        return state.SkipWithError(e.why.c_str());
    const int depth = int(state.range(0));
    uint64_t wire = 0;
    if (!e.filled && !transfer(e, false, op::write, depth, kFileBytes, &wire))
        return state.SkipWithError("preparing the file failed");
    e.filled = true;
    const uint64_t total = transfer_bytes();
    uint64_t bytes = 0;
    wire = 0;
    const uint64_t wire0 = e.file.wire;
    qzcl_nfs_read_counts_t c0{}, c1{};
    qzcl_nfs_read_counts(&c0);
    const double cpu0 = qzb::cpu_seconds();
    for (auto _ : state) {
        if (!transfer(e, engine, o, depth, total, &wire)) {
            const std::string why = "transfer failed: " + e.last_err;
            e.last_err.clear();
            return state.SkipWithError(why.c_str());
        }
        bytes += total;
    }
    const double cpu = qzb::cpu_seconds() - cpu0;
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["MB_per_s"] = benchmark::Counter(double(bytes) / 1e6, benchmark::Counter::kIsRate);
    state.counters["cpu_s_per_GB"] = cpu / (double(bytes) / 1e9);
    if (o == op::readext)
        state.counters["wire_fraction"] = double(engine ? e.file.wire - wire0 : wire) / double(bytes);
    qzcl_nfs_read_counts(&c1);
    const double payload = double(c1.payload_bytes - c0.payload_bytes);
    if (engine && o != op::write && payload > 0) {
        const double placed = double(c1.in_place_bytes - c0.in_place_bytes);
        const double expanded = double(c1.expanded_bytes - c0.expanded_bytes);
        state.counters["copied_per_byte"] = (payload - placed - expanded) / payload;
        state.counters["expanded_per_byte"] = expanded / payload;
        state.counters["pool_waits"] = double(c1.ctx_waits - c0.ctx_waits);
    }
}

struct codec {
    const char *name;
    qz_uint32_t comp;
};
const codec kCodecs[] = {{"none", QZ_LC_NONE}, {"lz", QZ_LC_LZ}, {"gz", QZ_LC_GZ},
                         {"gzfast", QZ_LC_GZFAST}, {"gztuned", QZ_LC_GZTUNED}};

const bool g_registered = [] {
    auto add = [](const std::string &name, op o, bool engine, qz_uint32_t comp) {
        auto *b = benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &s) { run(s, o, engine, comp); });
        for (int d : kDepths)
            b->Arg(d);
        b->ArgName("depth")
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    };
    for (const auto &[name, o] : {std::pair{"Read", op::read}, std::pair{"Write", op::write}}) {
        add(std::string("BM_") + name + "_Wrappers", o, true, QZ_LC_NONE);
        add(std::string("BM_") + name + "_Bare", o, false, QZ_LC_NONE);
    }
    for (const codec &c : kCodecs) {
        add(std::string("BM_ReadExt_") + c.name + "_Wrappers", op::readext, true, c.comp);
        add(std::string("BM_ReadExt_") + c.name + "_Bare", op::readext, false, c.comp);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
