// The RPC client over a virtual circuit to the simulated appliance, beside
// the same calls over TCP to the same appliance as the reference.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rpc/rpc.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "appliance/qzsim_connect.h"
#include "appliance/qzsim_nfs_session.h"
#include "appliance/qzsim_qfc.h"
#include "appliance/qzsim_server.h"
#include "appliance/qzsim_wire.h"
#include "rpc/clnt_async.h"
#include "platform/plat_scsi.h"
#include "rpc/qz_qfc_sio.h"
#include "rpc/qz_qfc_sio_scsi.h"
#include "support/qz_time_fake.h"

#include <rpc/pmap_prot.h>

#include "qz_qfc_sio_runtime_env.h"

namespace {

// Runs the library's RPC client against an appliance simulated in the same process, over a circuit
// to a pseudo address or over loopback TCP. The fixture starts the server, puts simulated SCSI
// devices under the transport and registers the target, so both carriages end at one server and
// its call log shows what each delivered. The comparing tests make the same calls over TCP and
// then over QFC and expect equal logs. Others watch the carriage's copy counters or the error a
// failed create or call leaves behind. The transport must be down whenever its SCSI operations are
// exchanged, which fixes the order in SetUp and TearDown.
class QfcEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        qzsim::options o;
        srv_ = std::make_unique<qzsim::server>(o);
        std::string why;
        ASSERT_TRUE(srv_->start(&why)) << why;
        // An earlier test's TearDown leaves the transport started, so it is stopped here before
        // the SCSI operations are replaced under it. It starts again below, once the appliance and
        // its two devices are in place.
        qfc_sio_shutdown();
        sim_ = std::make_unique<qzsim::qfc_sim>();
        plat_scsi_set_ops(sim_->ops());
        // Circuits are attached to the server that the TCP clients reach through loopback, which
        // is what makes the two runs' call logs comparable.
        const int a = sim_->add_appliance("SID-E2E", "appl-e2e", qzsim::qfc_sim::attach_to(*srv_));
        sim_->add_path(a, "/dev/sg1", 1);
        sim_->add_path(a, "/dev/sg2", 2);
        sim_->set_hold_ms(3, 5);
        qfc_sio_init();
        // The name is registered in another letter case than the appliance reports, and the lookup
        // still has to find it. The address comes back in host byte order, so users of pseudo_
        // convert it with htonl.
        qz_err_t *e = qfc_sio_tgt_register("APPL-E2E", &pseudo_);
        ASSERT_EQ(e, nullptr) << qz_errstr(e);
    }
    void TearDown() override
    {
        // The transport goes down while the simulator still exists, because the operations it
        // calls belong to sim_. Only then are they taken out and the simulator destroyed. The
        // transport is left started for whatever runs next, and the server stops last.
        qfc_sio_shutdown();
        plat_scsi_set_ops(nullptr);
        sim_.reset();
        qfc_sio_init();
        srv_->stop();
    }
    CLIENT *client(bool qfc, uint16_t port = 2049, uint32_t bufsz = 0)
    {
        // The port argument counts for QFC alone; over TCP the server's own port is used, so
        // client(false) needs none.
        return client_at(qfc, qfc ? port : srv_->port(), qzsim::NFS_PROG, qzsim::NFS_VERS, 79, bufsz);
    }
    // A client of any program at the pseudo address or at the appliance's
    // TCP port on loopback.
    CLIENT *client_at(bool qfc, uint16_t port, uint32_t prog, uint32_t vers, uint32_t jobs, uint32_t bufsz = 0)
    {
        qz_sockaddr_t a;
        std::memset(&a, 0, sizeof a);
        a.sin.sin_family = AF_INET;
        a.sin.sin_port = htons(port);
        // Both choices are host-order values, so one conversion serves each; without it the
        // address would name another host on a little-endian machine.
        a.sin.sin_addr.s_addr = qfc ? htonl(pseudo_) : htonl(INADDR_LOOPBACK);
        clnt_async_createerr_t ce{};
        CLIENT *c = clnt_async_create(&a, prog, vers, 60, jobs, &ce, bufsz, bufsz, nullptr, nullptr, nullptr, 0,
                                      nullptr, nullptr);
        // Kept before the null check, so that a test whose client came back null can still read
        // the reason.
        last_ce_ = ce;
        if (c != nullptr)
            c->cl_auth = authunix_create(const_cast<char *>("qfc-e2e"), 0, 0, 0, nullptr);
        return c;
    }
    // The appliance's calls since the last clear: name, status, arguments.
    std::vector<std::string> call_log() const
    {
        std::vector<std::string> names;
        // The arguments are part of each entry, so two logs are equal only if the calls also
        // carried the same values. A test whose runs differ in a file name has to build its list
        // without them.
        for (const auto &r : srv_->calls())
            names.push_back(r.name + "/" + std::to_string(r.status) + " " + r.args);
        return names;
    }
    static void destroy(CLIENT *c)
    {
        // The handle is read out first, because the client's memory is gone after clnt_destroy.
        // client_at() created it, and it is freed separately here.
        AUTH *a = c->cl_auth;
        clnt_destroy(c);
        if (a)
            auth_destroy(a);
    }
    // NULL calls: one synchronous, then `n` in flight, completed by polls.
    std::vector<std::string> run(CLIENT *c, int n, int mode)
    {
        // Clearing first leaves exactly this run's calls in the log: with n = 64, one synchronous
        // and 64 asynchronous calls give 65 entries.
        srv_->clear_calls();
        timeval tv{60, 0};
        EXPECT_EQ(clnt_async_call(c, 0, cat_xdrproc(xdr_void), nullptr,
                                  cat_xdrproc(xdr_void), nullptr, tv),
                  RPC_SUCCESS);
        // Each callback receives this counter's address and adds one. The poll's return value
        // tells only of an error, so the counter is how the loop learns that calls have finished.
        std::atomic<int> done{0};
        for (int i = 0; i < n; ++i)
            clnt_async_send(
                c, 0, cat_xdrproc(xdr_void), nullptr, cat_xdrproc(xdr_void), nullptr,
                [](CLIENT *, uint32_t, void *, void *, void *arg, struct rpc_err err) {
                    EXPECT_EQ(err.re_status, RPC_SUCCESS);
                    ++*static_cast<std::atomic<int> *>(arg);
                },
                &done);
        // The guard bounds the number of polls, so a lost reply ends in the failed comparison of
        // done with n and not in an endless loop.
        for (int guard = 0; done < n && guard < 100000; ++guard) {
            qz_err_t *e = clnt_async_poll(c, mode, 100);
            if (e != nullptr) {
                ADD_FAILURE() << qz_errstr(e);
                break;
            }
        }
        EXPECT_EQ(done.load(), n);
        std::vector<std::string> names;
        for (const auto &r : srv_->calls())
            names.push_back(r.name + "/" + std::to_string(r.status));
        return names;
    }
    std::unique_ptr<qzsim::server> srv_;
    std::unique_ptr<qzsim::qfc_sim> sim_;
    uint32_t pseudo_ = 0;
    clnt_async_createerr_t last_ce_{};
};

TEST_F(QfcEndToEnd, NullCallsInFlightMatchTheTcpRun)
{
    // Both poll modes are tried, and each QFC run is compared with a TCP run in the same mode.
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        CLIENT *tcp = client(false);
        ASSERT_NE(tcp, nullptr);
        const auto ref = run(tcp, 64, mode);
        destroy(tcp);
        CLIENT *qfc = client(true);
        ASSERT_NE(qfc, nullptr) << last_ce_.cf_stat << " " << last_ce_.cf_error.re_errno;
        const auto got = run(qfc, 64, mode);
        destroy(qfc);
        EXPECT_EQ(got, ref);
        EXPECT_EQ(got.size(), 65u);
    }
    // Both operations were seen by the simulated devices, which shows that the QFC runs did not
    // reach the server by some other way. Destroying the clients must also have closed their
    // circuits.
    EXPECT_GT(sim_->count(6), 0u);
    EXPECT_GT(sim_->count(7), 0u);
    EXPECT_EQ(sim_->circuits_open(), 0u);
}

// Mount, create, 256 KiB UNSTABLE writes, commit and read back byte for
// byte, over QFC and over TCP: the appliance sees the same calls.
TEST_F(QfcEndToEnd, FileRoundTripMatchesTheTcpRun)
{
    // The session takes its host as text, so the pseudo address is written out in dotted form.
    // inet_ntop expects network byte order, hence the conversion first.
    char dotted[INET_ADDRSTRLEN];
    const uint32_t net = htonl(pseudo_);
    inet_ntop(AF_INET, &net, dotted, sizeof dotted);
    std::string data(8u << 20, '\0');
    // Each byte is taken from bits 13 to 20 of the product, so it depends on its position, and a
    // chunk that lands in its neighbour's place shows up in the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::vector<std::vector<std::string>> logs;
    // TCP comes first, so logs[0] is the reference and logs[1] the run over the circuit.
    for (const bool qfc : {false, true}) {
        SCOPED_TRACE(qfc ? "QFC" : "TCP");
        srv_->clear_calls();
        qzsim::nfs_session s;
        const uint16_t port = qfc ? 2049 : srv_->port();
        ASSERT_TRUE(s.open(port, port, qzsim::rpc_transport::library, qfc ? dotted : "127.0.0.1"));
        qzsim::fh root, su, f;
        ASSERT_EQ(s.mount("/data/col1/", &root), 0);
        // Both runs work on the same server, so each needs its own directory; the second mkdir
        // would otherwise meet the first run's.
        const std::string unit = qfc ? "su-qfc" : "su-tcp";
        ASSERT_EQ(s.mkdir(root, unit, &su), 0);
        fattr3 attr{};
        ASSERT_EQ(s.getattr(su, &attr), 0);
        ASSERT_EQ(s.create(su, "file", 0, &f), 0);
        const size_t chunk = 256u << 10;
        for (size_t off = 0; off < data.size(); off += chunk)
            ASSERT_EQ(s.write(f, off, data.substr(off, chunk), 0), 0) << off;
        uint64_t verf = 0;
        ASSERT_EQ(s.commit(f, &verf), 0);
        std::string back;
        // The offset moves on by a full chunk whatever the read returned, so a short read leaves a
        // gap in `back` and fails the comparison below.
        for (size_t off = 0; off < data.size(); off += chunk) {
            std::string part;
            bool eof = false;
            ASSERT_EQ(s.read(f, off, chunk, &part, &eof), 0);
            back += part;
        }
        EXPECT_TRUE(back == data);
        s.close();
        // Arguments are left out of this list, because the directory names of the two runs differ.
        std::vector<std::string> names;
        for (const auto &r : srv_->calls())
            names.push_back(r.name + "/" + std::to_string(r.status));
        logs.push_back(names);
    }
    EXPECT_EQ(logs[0], logs[1]);
    // 8 MiB in chunks of 256 KiB are 32 writes and 32 reads; at one call each, these 64 already
    // pass the bound.
    EXPECT_GT(logs[1].size(), 60u);
}

// 256 KiB UNSTABLE WRITEs, 64 in flight, COMMIT and READ back over a
// circuit: every byte arrives once and in place.
TEST_F(QfcEndToEnd, WritesInFlightThenReadBack)
{
    // 100 MiB in 256 KiB chunks make 400 transfers each way, shared among 64 slots, so the slots
    // are used again several times.
    constexpr size_t kTotal = 100u << 20, kChunk = 256u << 10;
    constexpr int kInFlight = 64;
    char dotted[INET_ADDRSTRLEN];
    const uint32_t net = htonl(pseudo_);
    inet_ntop(AF_INET, &net, dotted, sizeof dotted);
    qzsim::nfs_session s;
    ASSERT_TRUE(s.open(2049, 2049, qzsim::rpc_transport::library, dotted));
    qzsim::fh root, su, f;
    ASSERT_EQ(s.mount("/data/col1/", &root), 0);
    ASSERT_EQ(s.mkdir(root, "su-bulk", &su), 0);
    ASSERT_EQ(s.create(su, "big", 0, &f), 0);
    // The session serves only to create the file. Its handle f stays in use afterwards, through
    // the client made below.
    s.close();
    // The buffers hold a whole chunk and 4,096 bytes more, which leaves room for the RPC and NFS
    // headers around the data.
    CLIENT *cl = client(true, 2049, kChunk + 4096);
    ASSERT_NE(cl, nullptr);
    qfc_sio_scsi_stats_t *st = qfc_sio_scsi_thread_stats();
    // Starting values of the counters; the checks at the end look at differences, since other
    // tests may have moved them before.
    const uint64_t copied0 = st->large_payload_copied, large0 = st->large_transfers;
    std::vector<char> data(kTotal);
    for (size_t i = 0; i < kTotal; ++i)
        data[i] = static_cast<char>((i >> 3) * 2654435761u >> 11);
    // One call in flight with everything it refers to: the arguments, the result the reply is
    // decoded into, and the status the callback leaves. A slot must not be refilled before its
    // callback has run.
    struct slot {
        bool busy = false;
        std::atomic<bool> done{false};
        size_t off = 0;
        WRITE3args w{};
        WRITE3res wr{};
        READ3args r{};
        READ3res rr{};
        enum clnt_stat st = RPC_SUCCESS;
    };
    // The atomic member makes a slot neither copyable nor movable, so the vector is built at full
    // size and does not grow. That also keeps the addresses handed to the library valid.
    std::vector<slot> slots(kInFlight);
    // The callback only records the outcome. It sets `done` after the status, so whoever sees the
    // flag also sees the status; checking and refilling are left to the loop in `pump`.
    auto cb = [](CLIENT *, uint32_t, void *, void *, void *arg, struct rpc_err err) {
        auto *sl = static_cast<slot *>(arg);
        sl->st = err.re_status;
        sl->done = true;
    };
    // Each round goes over the slots, takes in finished calls, refills free slots with the next
    // offset, and then polls. The result is the number of chunks that read back wrong; when
    // writing it stays 0, and failures show through the EXPECTs.
    auto pump = [&](bool writing) {
        size_t next = 0, bad = 0;
        int busy = 0;
        for (int guard = 0; guard < 1000000; ++guard) {
            for (auto &sl : slots) {
                if (sl.busy && sl.done) {
                    EXPECT_EQ(sl.st, RPC_SUCCESS);
                    if (writing) {
                        EXPECT_EQ(sl.wr.status, 0);
                        // Frees what decoding allocated, then clears the result, so that the next
                        // reply is decoded into null pointers and not into freed memory.
                        clnt_freeres(cl, cat_xdrproc(xdr_WRITE3res), reinterpret_cast<char *>(&sl.wr));
                        sl.wr = WRITE3res{};
                    } else {
                        auto &ok = sl.rr.READ3res_u.resok;
                        // The status is tested first, because the resok arm holds data only on
                        // success, and the length before memcmp, which would otherwise read past a
                        // short reply. sl.off still names this chunk, as the slot is refilled
                        // further down.
                        if (sl.rr.status != 0 || ok.data.data_len != kChunk ||
                            std::memcmp(ok.data.data_val, data.data() + sl.off, kChunk) != 0)
                            ++bad;
                        clnt_freeres(cl, cat_xdrproc(xdr_READ3res), reinterpret_cast<char *>(&sl.rr));
                        sl.rr = READ3res{};
                    }
                    sl.busy = false;
                    sl.done = false;
                    --busy;
                }
                // `next` moves on when a call is issued, not when it completes, so each offset
                // goes out once whatever order the replies take: 0, 262,144 and so on up to
                // 104,595,456.
                if (!sl.busy && next < kTotal) {
                    sl.off = next;
                    next += kChunk;
                    sl.busy = true;
                    ++busy;
                    if (writing) {
                        qzsim::fh_set(&sl.w.file, f.data(), f.size());
                        sl.w.offset = sl.off;
                        sl.w.count = kChunk;
                        sl.w.stable = static_cast<stable_how>(0);
                        sl.w.data.data_len = kChunk;
                        // The call points into `data` itself, so that vector must stay alive and
                        // unchanged until both pumps are through.
                        sl.w.data.data_val = data.data() + sl.off;
                        clnt_async_send(cl, 7, cat_xdrproc(xdr_WRITE3args), &sl.w, cat_xdrproc(xdr_WRITE3res), &sl.wr,
                                        cb, &sl);
                    } else {
                        qzsim::fh_set(&sl.r.file, f.data(), f.size());
                        sl.r.offset = sl.off;
                        sl.r.count = kChunk;
                        clnt_async_send(cl, 6, cat_xdrproc(xdr_READ3args), &sl.r, cat_xdrproc(xdr_READ3res), &sl.rr,
                                        cb, &sl);
                    }
                }
            }
            // A round that ends with no busy slot found nothing left to issue and nothing
            // outstanding, so the transfer is complete.
            if (busy == 0)
                break;
            qz_err_t *e = clnt_async_poll(cl, 1, 30000);
            if (e != nullptr) {
                ADD_FAILURE() << qz_errstr(e);
                break;
            }
        }
        return bad;
    };
    EXPECT_EQ(pump(true), 0u);
    READ3args ca{};  // COMMIT's arguments have READ's shape
    // Offset and count stay zero, which in NFSv3 asks for the commit of the whole file. It is sent
    // after the write pump has drained, so no WRITE is still under way.
    qzsim::fh_set(&ca.file, f.data(), f.size());
    COMMIT3res cr{};
    timeval tv{60, 0};
    ASSERT_EQ(clnt_async_call(cl, 21, cat_xdrproc(xdr_READ3args), &ca, cat_xdrproc(xdr_COMMIT3res), &cr, tv),
              RPC_SUCCESS);
    EXPECT_EQ(cr.status, 0);
    clnt_freeres(cl, cat_xdrproc(xdr_COMMIT3res), reinterpret_cast<char *>(&cr));
    EXPECT_EQ(pump(false), 0u) << "chunks that did not read back";
    // Every WRITE went out in place, every READ's data came in place.
    EXPECT_GE(st->large_transfers - large0, kTotal / kChunk);
    // No payload byte may have been copied since the start, in the 400 writes or in the 400 reads.
    EXPECT_EQ(st->large_payload_copied, copied0);
    destroy(cl);
}

// The port mapper on 111, then the NFS program on the port it names, with
// a vendor procedure, over a circuit and over TCP: GETPORT names the port
// NFS is reached at (2049 over QFC, the appliance's own over TCP), and the
// appliance sees the same calls.
TEST_F(QfcEndToEnd, PortMapperThenVendorProcedureMatchTheTcpRun)
{
    const qzsim::connect_settings cs = qzsim::connect_settings_of(*srv_);
    std::vector<std::vector<std::string>> logs;
    for (const bool qfc : {false, true}) {
        SCOPED_TRACE(qfc ? "QFC" : "TCP");
        srv_->clear_calls();
        // The connections accepted so far; the difference at the end of the round counts those of
        // this carriage alone.
        const uint64_t accepted = srv_->connections_accepted();
        CLIENT *pm = client_at(qfc, qfc ? 111 : srv_->port(), PMAPPROG, PMAPVERS, 1);
        ASSERT_NE(pm, nullptr) << last_ce_.cf_stat << " " << last_ce_.cf_error.re_errno;
        const uint32_t nfs_port = qfc ? 2049 : srv_->port();
        // Two questions have a port for an answer and two have none. For those GETPORT still
        // succeeds and returns 0, so the call's status alone would not tell them apart.
        const struct {
            unsigned long prog, vers, prot;
            uint32_t want;
        } asks[] = {
            {qzsim::NFS_PROG, qzsim::NFS_VERS, IPPROTO_TCP, nfs_port},
            {qzsim::MOUNT_PROG, qzsim::MOUNT_VERS, IPPROTO_TCP, nfs_port},
            {qzsim::NFS_PROG, qzsim::NFS_VERS, IPPROTO_UDP, 0},
            {100021, 4, IPPROTO_TCP, 0},  // not registered
        };
        timeval tv{60, 0};
        for (const auto &q : asks) {
            struct pmap args {};
            args.pm_prog = q.prog;
            args.pm_vers = q.vers;
            args.pm_prot = q.prot;
            // Neither 0 nor an expected port by design of the table, so a result that was left
            // unwritten cannot pass for an answer.
            u_int port = 12345;
            ASSERT_EQ(clnt_async_call(pm, PMAPPROC_GETPORT, cat_xdrproc(xdr_pmap), &args, cat_xdrproc(xdr_u_int),
                                      &port, tv),
                      RPC_SUCCESS);
            EXPECT_EQ(port, q.want) << q.prog << "/" << q.prot;
        }
        destroy(pm);

        CLIENT *nfs = client_at(qfc, static_cast<uint16_t>(nfs_port), qzsim::NFS_PROG, qzsim::NFS_VERS, 79);
        ASSERT_NE(nfs, nullptr) << last_ce_.cf_stat << " " << last_ce_.cf_error.re_errno;
        ASSERT_EQ(clnt_async_call(nfs, 0, cat_xdrproc(xdr_void), nullptr, cat_xdrproc(xdr_void), nullptr, tv),
                  RPC_SUCCESS);
        QZP_SYSTEM_INFO_EXT3args sa{};
        sa.rpc_version = static_cast<nfsstat3>(2);
        sa.info_flags = static_cast<nfsstat3>(5);
        QZP_SYSTEM_INFO_EXT3res sr{};
        ASSERT_EQ(nfsproc3_qzp_system_info_ext_3(&sa, &sr, nfs), RPC_SUCCESS);
        // The v2 arm of the union read below belongs to version 2 of the reply, so the version is
        // checked first.
        EXPECT_EQ(sr.rpc_version, 2);
        const auto &v2 = sr.QZP_SYSTEM_INFO_EXT3res_u.v2;
        EXPECT_EQ(v2.v1.info_flags, 5);
        // A std::string must not be built from a null pointer, so this check ends the test where
        // an EXPECT would go on.
        ASSERT_NE(v2.node_name, nullptr);
        EXPECT_EQ(std::string(v2.node_name), cs.node_name);
        ASSERT_NE(v2.v1.os_version, nullptr);
        EXPECT_EQ(std::string(v2.v1.os_version), cs.os_version);
        EXPECT_EQ(v2.node_id, cs.node_id);
        // The strings belong to the decoded reply, so it is freed only after they were compared.
        clnt_freeres(nfs, cat_xdrproc(xdr_QZP_SYSTEM_INFO_EXT3res), reinterpret_cast<char *>(&sr));
        destroy(nfs);
        // Each circuit is one appliance connection, as each socket is.
        EXPECT_EQ(srv_->connections_accepted() - accepted, 2u);
        logs.push_back(call_log());
    }
    EXPECT_EQ(logs[0], logs[1]);
    // Four GETPORT calls, one NULL and the vendor call make six. The rfind at position 0 is a
    // prefix test, needed because call_log() puts the arguments after the status.
    ASSERT_EQ(logs[1].size(), 6u);
    EXPECT_EQ(logs[1][0].rfind("PMAPPROC_GETPORT/0", 0), 0u) << logs[1][0];
    EXPECT_EQ(logs[1][5].rfind("NFSPROC3_QZP_SYSTEM_INFO_EXT/0", 0), 0u) << logs[1][5];
    EXPECT_EQ(sim_->circuits_open(), 0u);
}

// Calls and replies of every size through the client's own record buffers:
// no data byte of a transfer above 8 KiB is copied by the carriage (the
// buffers keep the room it lays headers and padding out in), also for a
// send buffer grown past its first size and for records longer than one
// operation carries.  Each size is read back byte for byte.
TEST_F(QfcEndToEnd, LargeTransfersGoInPlace)
{
    qzsim::nfs_session s;
    ASSERT_TRUE(s.open(srv_->port(), srv_->port(), qzsim::rpc_transport::library, "127.0.0.1"));
    qzsim::fh root, su, f;
    ASSERT_EQ(s.mount("/data/col1/", &root), 0);
    ASSERT_EQ(s.mkdir(root, "su-inplace", &su), 0);
    ASSERT_EQ(s.create(su, "f", 0, &f), 0);
    s.close();
    CLIENT *cl = client(true);  // the runtime's buffer sizes: the send buffer grows for large calls
    ASSERT_NE(cl, nullptr);
    qfc_sio_scsi_stats_t *st = qfc_sio_scsi_thread_stats();
    const uint64_t copied0 = st->large_payload_copied, large0 = st->large_transfers;
    timeval tv{60, 0};
    // Each size is written behind the one before: 100 bytes at 0, 7,000 at 100, 8,100 at 7,100,
    // 9,000 at 15,200. A transfer that spilled over would not read back as written.
    uint64_t off = 0;
    for (const size_t n : {size_t{100}, size_t{7000}, size_t{8100}, size_t{9000}, size_t{65000}, size_t{65536},
                           size_t{200001}, size_t{262144}, size_t{1} << 20}) {
        SCOPED_TRACE(n);
        std::vector<char> data(n);
        for (size_t i = 0; i < n; ++i)
            data[i] = static_cast<char>((i + n) * 2654435761u >> 17);
        const uint64_t large_before = st->large_transfers;
        WRITE3args w{};
        qzsim::fh_set(&w.file, f.data(), f.size());
        w.offset = off;
        w.count = static_cast<count3>(n);
        // The value 2 is FILE_SYNC in NFSv3, so the data can be read back without a COMMIT in
        // between.
        w.stable = static_cast<stable_how>(2);
        w.data.data_len = static_cast<u_int>(n);
        w.data.data_val = data.data();
        WRITE3res wr{};
        ASSERT_EQ(clnt_async_call(cl, 7, cat_xdrproc(xdr_WRITE3args), &w, cat_xdrproc(xdr_WRITE3res), &wr, tv),
                  RPC_SUCCESS);
        EXPECT_EQ(wr.status, 0);
        clnt_freeres(cl, cat_xdrproc(xdr_WRITE3res), reinterpret_cast<char *>(&wr));
        READ3args r{};
        qzsim::fh_set(&r.file, f.data(), f.size());
        r.offset = off;
        r.count = static_cast<count3>(n);
        READ3res rr{};
        ASSERT_EQ(clnt_async_call(cl, 6, cat_xdrproc(xdr_READ3args), &r, cat_xdrproc(xdr_READ3res), &rr, tv),
                  RPC_SUCCESS);
        ASSERT_EQ(rr.status, 0);
        const auto &ok = rr.READ3res_u.resok;
        // Must hold before the memcmp, which reads n bytes from the reply.
        ASSERT_EQ(ok.data.data_len, n);
        EXPECT_EQ(std::memcmp(ok.data.data_val, data.data(), n), 0);
        clnt_freeres(cl, cat_xdrproc(xdr_READ3res), reinterpret_cast<char *>(&rr));
        if (n > 9000) {  // the call went out above 8 KiB, and its reply came back so
            EXPECT_GE(st->large_transfers - large_before, 2u);
        }
        EXPECT_EQ(st->large_payload_copied, copied0);
        off += n;
    }
    EXPECT_GT(st->large_transfers, large0);
    destroy(cl);
}

// The appliance closes the connection instead of answering: over a circuit
// the call fails as over a socket, with the same sticky error, and the call
// log is the same.
TEST_F(QfcEndToEnd, ConnectionTheApplianceClosesFailsAsOverTcp)
{
    std::vector<enum clnt_stat> got;
    std::vector<std::vector<std::string>> logs;
    timeval tv{60, 0};
    for (const bool qfc : {false, true}) {
        SCOPED_TRACE(qfc ? "QFC" : "TCP");
        CLIENT *c = client(qfc);
        ASSERT_NE(c, nullptr);
        // A call that succeeds first makes sure the connection stands, so the failure below comes
        // from the rule and not from connecting.
        ASSERT_EQ(clnt_async_call(c, 0, cat_xdrproc(xdr_void), nullptr, cat_xdrproc(xdr_void), nullptr, tv),
                  RPC_SUCCESS);
        srv_->clear_calls();
        const int rule = srv_->add_rule(qzsim::fault_rule{}.call(qzsim::NFS_PROG, 0).first(1).drop_before());
        got.push_back(clnt_async_call(c, 0, cat_xdrproc(xdr_void), nullptr, cat_xdrproc(xdr_void), nullptr, tv));
        // Taken out before the next round, so the QFC client's first call does not meet a rule
        // left from the TCP round.
        srv_->remove_rule(rule);
        struct rpc_err err{};
        clnt_async_geterr(c, &err);
        EXPECT_EQ(err.re_status, got.back());
        destroy(c);
        logs.push_back(call_log());
    }
    EXPECT_EQ(got[0], RPC_CANTRECV);
    EXPECT_EQ(got[1], got[0]);
    EXPECT_EQ(logs[1], logs[0]);
}

// Every path of the circuit fails: the call fails, and the client keeps the
// error for the calls after it.
TEST_F(QfcEndToEnd, AllPathsFailedIsTheClientsStickyError)
{
    CLIENT *c = client(true);
    ASSERT_NE(c, nullptr);
    timeval tv{60, 0};
    ASSERT_EQ(clnt_async_call(c, 0, cat_xdrproc(xdr_void), nullptr, cat_xdrproc(xdr_void), nullptr, tv), RPC_SUCCESS);
    sim_->add_fault({"", -1, -1, qzsim::qfc_sim::F_CALL_ERRNO, EIO});
    const enum clnt_stat first = clnt_async_call(c, 0, cat_xdrproc(xdr_void), nullptr, cat_xdrproc(xdr_void), nullptr, tv);
    // The failure may be noticed while sending or while waiting for the reply, so either status is
    // accepted; what counts is that it stays the same afterwards.
    EXPECT_TRUE(first == RPC_CANTSEND || first == RPC_CANTRECV) << first;
    // The devices work again from here on, so a second failure can come only from the error the
    // client has kept.
    sim_->clear_faults();
    EXPECT_EQ(clnt_async_call(c, 0, cat_xdrproc(xdr_void), nullptr, cat_xdrproc(xdr_void), nullptr, tv), first);
    struct rpc_err err{};
    clnt_async_geterr(c, &err);
    EXPECT_EQ(err.re_status, first);
    destroy(c);
}

// Port 0 on a pseudo address is a failed port lookup: nothing is asked of
// this host's own port mapper.
TEST_F(QfcEndToEnd, PortZeroOnAPseudoAddressFailsTheLookup)
{
    CLIENT *c = client(true, 0);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(last_ce_.cf_stat, RPC_SYSTEMERROR);
    EXPECT_EQ(last_ce_.cf_error.re_errno, 2);
    EXPECT_EQ(sim_->count(2), 0u);  // no circuit was asked for
}

TEST_F(QfcEndToEnd, UnknownPortFailsTheLogin)
{
    // Unlike port 0, this port is tried at the appliance, which refuses it; the client reports
    // that as an unreachable host.
    CLIENT *c = client(true, 4000);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(last_ce_.cf_stat, RPC_SYSTEMERROR);
    EXPECT_EQ(last_ce_.cf_error.re_errno, EHOSTUNREACH);
}

}  // namespace
