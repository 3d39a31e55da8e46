// 100 MiB through the simulated appliance: mount "/data/col1/", make a
// storage unit, write in 256 KiB UNSTABLE writes with 32 in flight, commit,
// read everything back byte for byte; plus what a simulated reboot does to
// uncommitted data.
#include "appliance/qzsim_client.h"
#include "appliance/qzsim_nfs_session.h"
#include "appliance/qzsim_server.h"
#include "appliance/qzsim_wire.h"

#include "rpc/clnt_async.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <deque>

using namespace qzsim;

namespace {

// Each test gets a fresh server, a connected client and the handle of a newly created file from
// the fixture, then pushes position-dependent bytes through a window of outstanding calls and
// checks what comes back. Two tests use the fixture's own client and collect replies by
// transaction id in sending order. The other hands the same file handle to the library's
// asynchronous client, where a fixed set of slots is recycled as callbacks mark them done. The
// write verifier ties the steps together: writes return it, the commit after them must return the
// same value, and a reboot must change it.
constexpr std::size_t TOTAL = 100u << 20;
constexpr std::size_t CHUNK = 256u << 10;
// TOTAL / CHUNK is 400 calls, so the window is refilled many times; at most 32 * 256 KiB = 8 MiB
// is outstanding at once.
constexpr int IN_FLIGHT = 32;

// Content of byte i of the test file: cheap, position-dependent, and
// different in every chunk.
std::uint8_t byte_at(std::size_t i)
{
    // Four neighbouring bytes share one 32-bit product and i & 3 picks the byte, lowest first.
    // Bytes 0 to 3 are 0; for i = 4 the product is 0x9e3779b1, so bytes 4 to 7 are b1, 79, 37, 9e.
    // The multiplier is odd, so different word indexes below 2^32 give different words, and data
    // returned from the wrong offset shows up as a mismatch.
    std::uint32_t x = static_cast<std::uint32_t>(i >> 2) * 2654435761u;
    return static_cast<std::uint8_t>(x >> (8 * (i & 3)));
}

// Handles live in the record's own buffer: fill records in place.
void put(nfs_fh3 *dst, const fh &h) { fh_set(dst, h.data(), h.size()); }

class QzsimBulkTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string why;
        srv = std::make_unique<server>(options{});
        ASSERT_TRUE(srv->start(&why)) << why;
        ASSERT_TRUE(c.connect(srv->port()));
        c.set_timeout_ms(30000);
        // MOUNT and NFS on the same connection, as the appliance allows.
        c.set_program(MOUNT_PROG, MOUNT_VERS);
        char *path = const_cast<char *>("/data/col1/");
        mountres3 mr{};
        ASSERT_EQ(c.call(1, xp(xdr_dirpath), &path, xp(xdr_mountres3), &mr).stat, RPC_SUCCESS);
        ASSERT_EQ(mr.fhs_status, 0);
        // The handle is copied out before xdr_free, which releases the decoded reply it points
        // into.
        root.assign(mr.mountres3_u.mountinfo.fhandle.fhandle3_val, mr.mountres3_u.mountinfo.fhandle.fhandle3_len);
        xdr_free(xp(xdr_mountres3), reinterpret_cast<char *>(&mr));
        c.set_program(NFS_PROG, NFS_VERS);
        // Order matters: the file is created inside the directory whose handle the first call
        // returns.
        su = make(9 /* MKDIR */, root, "su-bulk");
        file = make(8 /* CREATE */, su, "big");
    }

    // Creates a directory (proc 9) or, for any other value, a file, and returns its handle.
    // Failures are recorded with EXPECT and give an empty handle, which is why the tests first
    // assert that file is not empty. Both branches decode into CREATE3res because the two NFSv3
    // procedures have the same reply layout.
    fh make(std::uint32_t proc, const fh &dir, const char *name)
    {
        CREATE3res r{};
        rpc_result rr;
        if (proc == 9) {
            MKDIR3args a{};
            put(&a.where.dir, dir);
            a.where.name = const_cast<char *>(name);
            rr = c.call(proc, xp(xdr_MKDIR3args), &a, xp(xdr_CREATE3res), &r);
        } else {
            CREATE3args a{};
            put(&a.where.dir, dir);
            a.where.name = const_cast<char *>(name);
            // Mode 1 is GUARDED: the call fails if the name already exists instead of reusing the
            // old file.
            a.how.mode = static_cast<createmode3>(1);
            rr = c.call(proc, xp(xdr_CREATE3args), &a, xp(xdr_CREATE3res), &r);
        }
        EXPECT_EQ(rr.stat, RPC_SUCCESS);
        EXPECT_EQ(r.status, 0);
        fh out;
        // The handle in a successful reply is optional in NFSv3, so handle_follows has to be
        // tested before the union member is read.
        if (rr.stat == RPC_SUCCESS && r.status == 0 && r.CREATE3res_u.resok.obj.handle_follows) {
            auto &h = r.CREATE3res_u.resok.obj.post_op_fh3_u.handle;
            out.assign(static_cast<const char *>(fh_val(h)), fh_len(h));
        }
        xdr_free(xp(xdr_CREATE3res), reinterpret_cast<char *>(&r));
        return out;
    }

    // Fills buf with the pattern for file offset off and sends one WRITE without waiting. Returns
    // the transaction id to pass to recv later; callers treat 0 as a failed send.
    std::uint32_t send_write(std::size_t off, std::vector<char> &buf, int stable)
    {
        for (std::size_t i = 0; i < buf.size(); i++)
            buf[i] = static_cast<char>(byte_at(off + i));
        WRITE3args a{};
        put(&a.file, file);
        a.offset = off;
        a.count = static_cast<count3>(buf.size());
        a.stable = static_cast<stable_how>(stable);
        a.data.data_len = static_cast<u_int>(buf.size());
        a.data.data_val = buf.data();
        return c.send(7, xp(xdr_WRITE3args), &a);
    }

    // Writes [0, total) in CHUNK pieces with IN_FLIGHT outstanding; returns
    // the verifier all replies carried.
    std::uint64_t write_all(std::size_t total, int stable)
    {
        // One buffer serves all the writes and is refilled while earlier calls are still pending,
        // so this depends on send being finished with the bytes when it returns.
        std::vector<char> buf(CHUNK);
        std::deque<std::uint32_t> pending;
        std::size_t next = 0;
        std::uint64_t verf = 0;
        bool first = true;
        // The first pass sends up to 32 writes; after that each reply taken makes room for one
        // more. Once next reaches total, the loop only drains what is pending. Each write is a
        // full CHUNK, so total has to be a multiple of it.
        while (next < total || !pending.empty()) {
            while (next < total && pending.size() < IN_FLIGHT) {
                std::uint32_t xid = send_write(next, buf, stable);
                EXPECT_NE(xid, 0u);
                if (xid == 0)
                    return 0;
                pending.push_back(xid);
                next += CHUNK;
            }
            WRITE3res r{};
            rpc_result rr = c.recv(pending.front(), xp(xdr_WRITE3res), &r);
            pending.pop_front();
            EXPECT_EQ(rr.stat, RPC_SUCCESS);
            EXPECT_EQ(r.status, 0);
            if (rr.stat != RPC_SUCCESS || r.status != 0)
                return 0;
            EXPECT_EQ(r.WRITE3res_u.resok.count, CHUNK);
            // The first reply has nothing to compare with; each later one must match its
            // predecessor, so a single change of verifier in mid-run fails the test.
            if (!first) {
                EXPECT_EQ(r.WRITE3res_u.resok.verf, verf);
            }
            verf = r.WRITE3res_u.resok.verf;
            first = false;
            xdr_free(xp(xdr_WRITE3res), reinterpret_cast<char *>(&r));
        }
        return verf;
    }

    // Commits the whole file and returns the verifier. COMMIT takes a handle, offset and count
    // just as READ does, so READ3args encodes it; offset and count stay 0, which in NFSv3 means
    // from the start to the end of the file.
    std::uint64_t commit()
    {
        READ3args a{};
        put(&a.file, file);
        COMMIT3res r{};
        EXPECT_EQ(c.call(21, xp(xdr_READ3args), &a, xp(xdr_COMMIT3res), &r).stat, RPC_SUCCESS);
        EXPECT_EQ(r.status, 0);
        std::uint64_t v = r.COMMIT3res_u.resok.verf;
        xdr_free(xp(xdr_COMMIT3res), reinterpret_cast<char *>(&r));
        return v;
    }

    // Reads [0, total) back with IN_FLIGHT outstanding and counts the bytes
    // that differ from the pattern; *size is the file size seen at the end.
    std::size_t read_and_compare(std::size_t total, std::uint64_t *size)
    {
        // Each entry pairs a transaction id with its file offset, since the reply itself does not
        // say which part of the file it holds.
        std::deque<std::pair<std::uint32_t, std::size_t>> pending;
        std::size_t next = 0, bad = 0;
        while (next < total || !pending.empty()) {
            while (next < total && pending.size() < IN_FLIGHT) {
                READ3args a{};
                put(&a.file, file);
                a.offset = next;
                a.count = CHUNK;
                std::uint32_t xid = c.send(6, xp(xdr_READ3args), &a);
                EXPECT_NE(xid, 0u);
                if (xid == 0)
                    return total;
                pending.emplace_back(xid, next);
                next += CHUNK;
            }
            auto [xid, off] = pending.front();
            pending.pop_front();
            READ3res r{};
            rpc_result rr = c.recv(xid, xp(xdr_READ3res), &r);
            EXPECT_EQ(rr.stat, RPC_SUCCESS);
            EXPECT_EQ(r.status, 0);
            if (rr.stat != RPC_SUCCESS || r.status != 0)
                return total;
            auto &ok = r.READ3res_u.resok;
            // The last piece may be shorter: with total = 300 KiB the second read starts at 256
            // KiB and 44 KiB is expected.
            std::size_t want = std::min(CHUNK, total - off);
            // A wrong length counts the whole piece as bad, and the bytes that did arrive are
            // still compared, so the result can exceed the number of differing bytes. Only zero or
            // non-zero is meaningful.
            if (ok.data.data_len != want)
                bad += want;
            for (std::size_t i = 0; i < ok.data.data_len && i < want; i++)
                bad += static_cast<std::uint8_t>(ok.data.data_val[i]) != byte_at(off + i);
            if (ok.file_attributes.attributes_follow)
                *size = ok.file_attributes.post_op_attr_u.attributes.size;
            xdr_free(xp(xdr_READ3res), reinterpret_cast<char *>(&r));
        }
        return bad;
    }

    std::unique_ptr<server> srv;
    rpc_client c;
    fh root, su, file;
};

TEST_F(QzsimBulkTest, HundredMegabytesUnstableWithThirtyTwoInFlight)
{
    ASSERT_FALSE(file.empty());
    std::uint64_t wv = write_all(TOTAL, 0 /* UNSTABLE */);
    ASSERT_NE(wv, 0u);
    // An equal verifier means the server did not lose its state between the unstable writes and
    // the commit, so no write has to be sent again.
    EXPECT_EQ(commit(), wv);
    std::uint64_t size = 0;
    EXPECT_EQ(read_and_compare(TOTAL, &size), 0u);
    EXPECT_EQ(size, TOTAL);
    // The server really had calls in flight: no connection but this one.
    EXPECT_EQ(srv->open_connections(), 1);
    srv->stop();
}

// One call in flight through the library's asynchronous client.
struct slot {
    // Arguments and results live in the slot because the call outlasts the function that starts
    // it; the slot must stay at the same address until its callback has run.
    WRITE3args wargs{};
    WRITE3res wres{};
    READ3args rargs{};
    READ3res rres{};
    std::size_t off = 0;
    // A slot is free when neither flag is set, in flight when only busy is set, and waiting to be
    // checked when both are. The status in st counts only once done is set.
    bool busy = false;
    bool done = false;
    enum clnt_stat st = RPC_SUCCESS;
};

// Only notes the outcome in the slot whose address was passed at send time. Checking, freeing and
// reuse are left to the loop in pump.
void slot_done(CLIENT *, uint32_t, void *, void *, void *arg, struct rpc_err e)
{
    auto *s = static_cast<slot *>(arg);
    s->st = e.re_status;
    s->done = true;
}

// Runs [0, TOTAL) in CHUNK calls with IN_FLIGHT outstanding through the
// library client; start(slot) sends, finish(slot) checks and frees.
template <typename Start, typename Finish> void pump(CLIENT *cl, Start start, Finish finish)
{
    // Sized once and never resized: start passes slot addresses to the client, and moving the
    // elements would leave those pointers dangling.
    std::vector<slot> slots(IN_FLIGHT);
    std::size_t next = 0;
    int busy = 0;
    // Bounded: a minute in which no call completes fails the test instead
    // of waiting on (a poll may return having read only part of a reply).
    auto progress = std::chrono::steady_clock::now();
    for (;;) {
        ASSERT_LT(std::chrono::steady_clock::now() - progress, std::chrono::seconds(60)) << "no call completed";
        for (auto &s : slots) {
            if (s.busy && s.done) {
                EXPECT_EQ(s.st, RPC_SUCCESS);
                finish(s);
                // done is cleared together with busy; left set, it would make the slot's next call
                // look complete as soon as it was started.
                s.busy = s.done = false;
                busy--;
                progress = std::chrono::steady_clock::now();
            }
            if (!s.busy && next < TOTAL) {
                s.off = next;
                next += CHUNK;
                // Marked busy before start runs, so a callback arriving during the send would
                // still be seen on the next sweep.
                s.busy = true;
                busy++;
                start(s);
            }
        }
        // The sweep above refills each free slot while data remains, so no busy slot here means
        // that all of [0, TOTAL) has been sent and finished.
        if (busy == 0)
            return;
        qz_err_t *e = clnt_async_poll(cl, 1, 30000);
        // The message is evaluated only when the assertion fails, so e is not dereferenced when it
        // is null.
        ASSERT_EQ(e, nullptr) << e->msg;
    }
}

TEST_F(QzsimBulkTest, HundredMegabytesThroughTheLibraryClient)
{
    ASSERT_FALSE(file.empty());
    qz_sockaddr_t addr{};
    addr.sin.sin_family = AF_INET;
    addr.sin.sin_port = htons(srv->port());
    addr.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    clnt_async_createerr_t ce{};
    CLIENT *cl = clnt_async_create(&addr, NFS_PROG, NFS_VERS, 60, IN_FLIGHT + 1, &ce, CHUNK + 4096, CHUNK + 4096,
                                   nullptr, nullptr, nullptr, 0, nullptr, nullptr);
    ASSERT_NE(cl, nullptr);
    cl->cl_auth = authunix_create(const_cast<char *>("qzsim-bulk"), 0, 0, 0, nullptr);
    // The writes point straight into this buffer, and the read-back is compared with it, so it has
    // to outlive both pumps. The XOR makes the content differ from what write_all produces.
    std::vector<char> data(TOTAL);
    for (std::size_t i = 0; i < TOTAL; i++)
        data[i] = static_cast<char>(byte_at(i) ^ 0x5a);
    std::uint64_t verf = 0;
    pump(cl,
         [&](slot &s) {
             put(&s.wargs.file, file);
             s.wargs.offset = s.off;
             s.wargs.count = CHUNK;
             s.wargs.stable = static_cast<stable_how>(0);
             s.wargs.data.data_len = CHUNK;
             s.wargs.data.data_val = data.data() + s.off;
             clnt_async_send(cl, 7, xp(xdr_WRITE3args), &s.wargs, xp(xdr_WRITE3res), &s.wres, slot_done, &s);
         },
         [&](slot &s) {
             EXPECT_EQ(s.wres.status, 0);
             EXPECT_EQ(s.wres.WRITE3res_u.resok.count, CHUNK);
             // Here 0 stands for no verifier seen yet; from the second reply on, each is compared
             // with the one before.
             if (verf != 0) {
                 EXPECT_EQ(s.wres.WRITE3res_u.resok.verf, verf);
             }
             verf = s.wres.WRITE3res_u.resok.verf;
             clnt_freeres(cl, xp(xdr_WRITE3res), reinterpret_cast<char *>(&s.wres));
             s.wres = WRITE3res{};
         });
    READ3args ca{};
    put(&ca.file, file);
    COMMIT3res cr{};
    ASSERT_EQ(nfsproc3_commit_3(&ca, &cr, cl), RPC_SUCCESS);
    EXPECT_EQ(cr.status, 0);
    EXPECT_EQ(cr.COMMIT3res_u.resok.verf, verf);
    clnt_freeres(cl, xp(xdr_COMMIT3res), reinterpret_cast<char *>(&cr));
    std::size_t bad = 0;
    pump(cl,
         [&](slot &s) {
             put(&s.rargs.file, file);
             s.rargs.offset = s.off;
             s.rargs.count = CHUNK;
             clnt_async_send(cl, 6, xp(xdr_READ3args), &s.rargs, xp(xdr_READ3res), &s.rres, slot_done, &s);
         },
         [&](slot &s) {
             EXPECT_EQ(s.rres.status, 0);
             auto &ok = s.rres.READ3res_u.resok;
             // The length is tested first, so memcmp never runs past a short reply. bad counts
             // chunks here, not bytes.
             if (ok.data.data_len != CHUNK || std::memcmp(ok.data.data_val, data.data() + s.off, CHUNK) != 0)
                 bad++;
             clnt_freeres(cl, xp(xdr_READ3res), reinterpret_cast<char *>(&s.rres));
             // After the free the record is zeroed, so the slot's next reply is not decoded
             // through pointers to released memory.
             s.rres = READ3res{};
         });
    EXPECT_EQ(bad, 0u) << "chunks that did not read back";
    // The auth handle is saved first because cl cannot be read once clnt_destroy has released it.
    AUTH *a = cl->cl_auth;
    clnt_destroy(cl);
    auth_destroy(a);
    srv->stop();
}

TEST_F(QzsimBulkTest, RebootLosesOnlyUncommittedData)
{
    // N is 2 MiB: the pattern is committed over all of it, then 1 MiB of 'J' overwrites the range
    // from 1 to 2 MiB, and a second such write extends the file to 3 MiB.
    constexpr std::size_t N = 8 * CHUNK;
    ASSERT_FALSE(file.empty());
    std::uint64_t v1 = write_all(N, 0);
    ASSERT_EQ(commit(), v1);
    // Overwrite the second half unstable with other bytes, then reboot.
    {
        std::vector<char> junk(N / 2, 'J');
        WRITE3args a{};
        put(&a.file, file);
        a.offset = N / 2;
        a.count = static_cast<count3>(junk.size());
        a.stable = static_cast<stable_how>(0);
        a.data.data_len = static_cast<u_int>(junk.size());
        a.data.data_val = junk.data();
        WRITE3res r{};
        ASSERT_EQ(c.call(7, xp(xdr_WRITE3args), &a, xp(xdr_WRITE3res), &r).stat, RPC_SUCCESS);
        ASSERT_EQ(r.status, 0);
        // Still the old verifier, since the reboot has not happened yet.
        EXPECT_EQ(r.WRITE3res_u.resok.verf, v1);
        xdr_free(xp(xdr_WRITE3res), reinterpret_cast<char *>(&r));
        // Also grow the file past its committed end.
        a.offset = N;
        ASSERT_EQ(c.call(7, xp(xdr_WRITE3args), &a, xp(xdr_WRITE3res), &r).stat, RPC_SUCCESS);
        xdr_free(xp(xdr_WRITE3res), reinterpret_cast<char *>(&r));
    }
    srv->reboot();
    std::uint64_t v2 = commit();
    EXPECT_NE(v2, v1) << "a reboot changes the write verifier";
    std::uint64_t size = 0;
    // Comparing with the original pattern checks both halves of the rule: a surviving 'J' or a
    // lost committed byte would each count as a difference. The size must fall back from 3 MiB to
    // 2 MiB.
    EXPECT_EQ(read_and_compare(N, &size), 0u) << "committed data survives, uncommitted is gone";
    EXPECT_EQ(size, N);

    // A changed verifier alone keeps the data.
    srv->change_write_verifier();
    // The new verifier must differ from the one seen after the reboot, while the read that follows
    // still finds the committed bytes.
    EXPECT_NE(commit(), v2);
    EXPECT_EQ(read_and_compare(N, &size), 0u);
}

}  // namespace
