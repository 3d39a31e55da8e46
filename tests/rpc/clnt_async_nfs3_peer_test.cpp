// The standard MOUNT and NFSv3 stubs through the asynchronous client against
// a real NFSv3 server (nfs-ganesha, VFS back end) on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "support/qz_peers.h"
#include "rpc/clnt_async.h"
#include "proto/ksv_common.h"

namespace {

// Connects over loopback and gives the client an AUTH_UNIX credential with uid 0, gid 0 and no
// further groups. A failed connection is only recorded here and yields null, so the caller has to
// check the result. The credential belongs to the caller and is released through drop().
CLIENT *make(uint32_t prog, uint32_t vers, uint16_t port, uint32_t jobs, uint32_t sendsz = 0,
             uint32_t recvsz = 0)
{
    qz_sockaddr_t a{};
    a.sin.sin_family = AF_INET;
    a.sin.sin_port = htons(port);
    a.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    clnt_async_createerr_t ce{};
    CLIENT *cl = clnt_async_create(&a, prog, vers, 30, jobs, &ce, sendsz, recvsz, nullptr, nullptr,
                                   nullptr, 0, nullptr, nullptr);
    EXPECT_NE(cl, nullptr) << ce.cf_stat << " errno " << ce.cf_error.re_errno;
    if (cl) cl->cl_auth = authunix_create(const_cast<char *>("localhost"), 0, 0, 0, nullptr);
    return cl;
}

void drop(CLIENT *cl)
{
    // Fetched first because cl must not be touched after CLNT_DESTROY. The credential is freed
    // last, so the client never holds a dangling one.
    AUTH *a = cl->cl_auth;
    CLNT_DESTROY(cl);
    auth_destroy(a);
}

// Points data_val at the buffer inside dst itself, so a handle filled here must not be copied by
// plain assignment: the copy would still point into the original. An oversized handle fails the
// test, but ASSERT_LE only leaves this function, and the caller goes on with a zeroed handle.
void set_fh(nfs_fh3 *dst, const char *bytes, u_int len)
{
    std::memset(dst, 0, sizeof(*dst));
    ASSERT_LE(len, u_int(QZ_NFS_FH3_MAX));
    std::memcpy(dst->data.data_mem, bytes, len);
    dst->data.data_len = len;
    dst->data.data_val = dst->data.data_mem;
}

void copy_fh(nfs_fh3 *dst, const nfs_fh3 &src) { set_fh(dst, src.data.data_val, src.data.data_len); }

class ClntAsyncNfs3Peer : public QzPeerTest {
protected:
    void SetUp() override
    {
        QzPeerTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that call, so it has to be
        // tested here before the server is used.
        if (IsSkipped() || HasFailure()) return;
        g_ = ganesha();
        ASSERT_NE(g_, nullptr);
        mnt_ = make(MOUNT_PROGRAM, MOUNT_V3, g_->mnt_port, 1);
        // 79 jobs exceed the 64 writes that SixtyFourWritesInFlight keeps outstanding, so no send
        // there has to wait for a free job.
        nfs_ = make(NFS_PROGRAM, NFS_V3, g_->nfs_port, 79, 0x40400, 4u << 20);
        ASSERT_TRUE(mnt_ && nfs_);
        mountres3 mr{};
        dirpath path = const_cast<char *>(g_->export_path.c_str());
        ASSERT_EQ(mountproc3_mnt_3(&path, &mr, mnt_), RPC_SUCCESS);
        ASSERT_EQ(mr.fhs_status, MNT3_OK);
        // Copied out before clnt_freeres releases the decoded reply that owns these bytes.
        set_fh(&root_, mr.mountres3_u.mountinfo.fhandle.fhandle3_val,
               mr.mountres3_u.mountinfo.fhandle.fhandle3_len);
        clnt_freeres(mnt_, cat_xdrproc(xdr_mountres3), reinterpret_cast<char *>(&mr));
    }
    void TearDown() override
    {
        // Either client may be null here, as TearDown also runs after a SetUp that stopped early.
        if (nfs_) drop(nfs_);
        if (mnt_) drop(mnt_);
    }

    // Creates the file in the export's root. UNCHECKED accepts a file of that name left by an
    // earlier run. The handle is optional in an NFSv3 CREATE reply, so the result can be false
    // even though the file now exists.
    bool create(const char *name, nfs_fh3 *out)
    {
        CREATE3args a{};
        copy_fh(&a.where.dir, root_);
        a.where.name = const_cast<char *>(name);
        a.how.mode = UNCHECKED;
        a.how.createhow3_u.obj_attributes.mode.set_it = 1;
        a.how.createhow3_u.obj_attributes.mode.set_mode3_u.mode = 0644;
        CREATE3res r{};
        if (nfsproc3_create_3(&a, &r, nfs_) != RPC_SUCCESS || r.status != NFS3_OK) return false;
        bool ok = r.CREATE3res_u.resok.obj.handle_follows;
        if (ok) copy_fh(out, r.CREATE3res_u.resok.obj.post_op_fh3_u.handle);
        clnt_freeres(nfs_, cat_xdrproc(xdr_CREATE3res), reinterpret_cast<char *>(&r));
        return ok;
    }

    qz_peer_ganesha_t *g_ = nullptr;
    CLIENT *mnt_ = nullptr, *nfs_ = nullptr;
    nfs_fh3 root_{};
};

TEST_F(ClntAsyncNfs3Peer, FileLifeCycle)
{
    const struct timeval tmo = {25, 0};
    EXPECT_EQ(clnt_call(nfs_, NFSPROC3_NULL, cat_xdrproc(xdr_void), nullptr, cat_xdrproc(xdr_void),
                        nullptr, tmo), RPC_SUCCESS);
    GETATTR3res ga{};
    ASSERT_EQ(nfsproc3_getattr_3(&root_, &ga, nfs_), RPC_SUCCESS);
    EXPECT_EQ(ga.status, NFS3_OK);
    EXPECT_EQ(ga.GETATTR3res_u.resok.obj_attributes.type, NF3DIR);
    clnt_freeres(nfs_, cat_xdrproc(xdr_GETATTR3res), reinterpret_cast<char *>(&ga));

    nfs_fh3 fh{};
    ASSERT_TRUE(create("lifecycle.dat", &fh));

    std::vector<char> data(16384);
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7 + 3);
    writeverf3 verf_unstable = 0;
    // The first pass writes bytes 0 to 8191 unstably and keeps the write verifier for the COMMIT
    // below; the second writes 8192 to 16383 with FILE_SYNC. The commitment level is checked only
    // for the second, since a server may commit an UNSTABLE write more firmly than asked.
    for (stable_how how : {UNSTABLE, FILE_SYNC}) {
        WRITE3args w{};
        copy_fh(&w.file, fh);
        w.offset = how == UNSTABLE ? 0 : 8192;
        w.count = 8192;
        w.stable = how;
        w.data.data_len = 8192;
        w.data.data_val = data.data() + w.offset;
        WRITE3res wr{};
        ASSERT_EQ(nfsproc3_write_3(&w, &wr, nfs_), RPC_SUCCESS);
        ASSERT_EQ(wr.status, NFS3_OK);
        EXPECT_EQ(wr.WRITE3res_u.resok.count, 8192u);
        if (how == UNSTABLE) verf_unstable = wr.WRITE3res_u.resok.verf;
        else EXPECT_EQ(wr.WRITE3res_u.resok.committed, FILE_SYNC);
        clnt_freeres(nfs_, cat_xdrproc(xdr_WRITE3res), reinterpret_cast<char *>(&wr));
    }
    // The COMMIT call takes the READ argument struct. Offset and count stay 0, which in NFSv3
    // means from the start to the end of the file.
    READ3args ca{};
    copy_fh(&ca.file, fh);
    COMMIT3res cr{};
    ASSERT_EQ(nfsproc3_commit_3(&ca, &cr, nfs_), RPC_SUCCESS);
    ASSERT_EQ(cr.status, NFS3_OK);
    EXPECT_EQ(cr.COMMIT3res_u.resok.verf, verf_unstable);  // no server restart in between
    clnt_freeres(nfs_, cat_xdrproc(xdr_COMMIT3res), reinterpret_cast<char *>(&cr));

    READ3args ra{};
    copy_fh(&ra.file, fh);
    ra.count = 16384;
    READ3res rr{};
    ASSERT_EQ(nfsproc3_read_3(&ra, &rr, nfs_), RPC_SUCCESS);
    ASSERT_EQ(rr.status, NFS3_OK);
    ASSERT_EQ(rr.READ3res_u.resok.data.data_len, 16384u);
    EXPECT_EQ(std::memcmp(rr.READ3res_u.resok.data.data_val, data.data(), 16384), 0);
    clnt_freeres(nfs_, cat_xdrproc(xdr_READ3res), reinterpret_cast<char *>(&rr));

    // The zeroed cookie and verifier start the listing at the beginning. Only one reply is
    // fetched, so the new file must appear within the first 32768 bytes of entries.
    READDIRPLUS3args da{};
    copy_fh(&da.dir, root_);
    da.dircount = 4096;
    da.maxcount = 32768;
    READDIRPLUS3res dr{};
    ASSERT_EQ(nfsproc3_readdirplus_3(&da, &dr, nfs_), RPC_SUCCESS);
    ASSERT_EQ(dr.status, NFS3_OK);
    bool seen = false;
    for (entryplus3 *e = dr.READDIRPLUS3res_u.resok.reply.entries; e; e = e->nextentry)
        seen = seen || std::strcmp(e->name, "lifecycle.dat") == 0;
    EXPECT_TRUE(seen);
    clnt_freeres(nfs_, cat_xdrproc(xdr_READDIRPLUS3res), reinterpret_cast<char *>(&dr));

    FSSTAT3res fs{};
    ASSERT_EQ(nfsproc3_fsstat_3(&root_, &fs, nfs_), RPC_SUCCESS);
    EXPECT_EQ(fs.status, NFS3_OK);
    EXPECT_GT(fs.FSSTAT3res_u.resok.tbytes, 0u);
    clnt_freeres(nfs_, cat_xdrproc(xdr_FSSTAT3res), reinterpret_cast<char *>(&fs));

    diropargs3 dop{};
    copy_fh(&dop.dir, root_);
    dop.name = const_cast<char *>("lifecycle.dat");
    LOOKUP3res lr{};
    ASSERT_EQ(nfsproc3_lookup_3(&dop, &lr, nfs_), RPC_SUCCESS);
    EXPECT_EQ(lr.status, NFS3_OK);
    clnt_freeres(nfs_, cat_xdrproc(xdr_LOOKUP3res), reinterpret_cast<char *>(&lr));
    SETATTR3res rm{};
    ASSERT_EQ(nfsproc3_remove_3(&dop, &rm, nfs_), RPC_SUCCESS);
    EXPECT_EQ(rm.status, NFS3_OK);
    clnt_freeres(nfs_, cat_xdrproc(xdr_SETATTR3res), reinterpret_cast<char *>(&rm));
    // The RPC itself still succeeds for a missing name; the failure is carried in the NFS status.
    LOOKUP3res gone{};
    ASSERT_EQ(nfsproc3_lookup_3(&dop, &gone, nfs_), RPC_SUCCESS);
    EXPECT_EQ(gone.status, NFS3ERR_NOENT);
    clnt_freeres(nfs_, cat_xdrproc(xdr_LOOKUP3res), reinterpret_cast<char *>(&gone));
}

// The client works on args and res by address until the callback runs, so a slot must stay in
// place while its call is pending. As st starts as RPC_SUCCESS, it means nothing until done is 1.
struct write_slot {
    WRITE3args args{};
    WRITE3res res{};
    std::atomic<int> done{0};
    enum clnt_stat st = RPC_SUCCESS;
};

void write_done(CLIENT *, uint32_t, void *, void *, void *arg, struct rpc_err e)
{
    auto *s = static_cast<write_slot *>(arg);
    s->st = e.re_status;
    // Raised after st is stored, so whoever sees the count also sees the status. A count, unlike a
    // flag, exposes a second completion.
    s->done++;
}

TEST_F(ClntAsyncNfs3Peer, SixtyFourWritesInFlight)
{
    constexpr int kN = 64;
    constexpr u_int kLen = 65536;
    nfs_fh3 fh{};
    ASSERT_TRUE(create("inflight.dat", &fh));
    std::vector<char> data(size_t(kN) * kLen);
    // Mixing in the number of the 512-byte block makes adjacent writes differ: write 36 starts
    // with byte 0, write 37 with 0x80.
    for (size_t i = 0; i < data.size(); i++) data[i] = char((i >> 9) ^ i);
    // Sized once and never grown, because the sends below hand out pointers into it.
    std::vector<write_slot> slots(kN);
    for (int i = 0; i < kN; i++) {
        write_slot &s = slots[i];
        copy_fh(&s.args.file, fh);
        s.args.offset = uint64_t(i) * kLen;
        s.args.count = kLen;
        s.args.stable = UNSTABLE;
        s.args.data.data_len = kLen;
        s.args.data.data_val = data.data() + s.args.offset;
        clnt_async_send(nfs_, NFSPROC3_WRITE, cat_xdrproc(xdr_WRITE3args), &s.args,
                        cat_xdrproc(xdr_WRITE3res), &s.res, write_done, &s);
    }
    // Polls until the done counts add up to 64. If the 400 rounds run out, the loop just ends and
    // the per-slot checks below report the unfinished writes.
    for (int k = 0; k < 400; k++) {
        int n = 0;
        for (auto &s : slots) n += s.done;
        if (n == kN) break;
        qz_err_t *e = clnt_async_poll(nfs_, 0, 500);
        // The message is evaluated only when the assertion fails, so a null e is not dereferenced.
        ASSERT_EQ(e, nullptr) << e->msg;
    }
    for (auto &s : slots) {
        EXPECT_EQ(s.done, 1);
        EXPECT_EQ(s.st, RPC_SUCCESS);
        EXPECT_EQ(s.res.status, NFS3_OK);
        EXPECT_EQ(s.res.WRITE3res_u.resok.count, kLen);
        clnt_freeres(nfs_, cat_xdrproc(xdr_WRITE3res), reinterpret_cast<char *>(&s.res));
    }
    READ3args ra{};
    copy_fh(&ra.file, fh);
    // Reads back one write from the middle, at offset 37 * 65536 = 2424832, to show that its data
    // landed at its own offset. No COMMIT is needed first, as the server must return unstable data
    // to later reads.
    ra.offset = uint64_t(37) * kLen;
    ra.count = kLen;
    READ3res rr{};
    ASSERT_EQ(nfsproc3_read_3(&ra, &rr, nfs_), RPC_SUCCESS);
    ASSERT_EQ(rr.status, NFS3_OK);
    ASSERT_EQ(rr.READ3res_u.resok.data.data_len, kLen);
    EXPECT_EQ(std::memcmp(rr.READ3res_u.resok.data.data_val, data.data() + ra.offset, kLen), 0);
    clnt_freeres(nfs_, cat_xdrproc(xdr_READ3res), reinterpret_cast<char *>(&rr));
}

}  // namespace
