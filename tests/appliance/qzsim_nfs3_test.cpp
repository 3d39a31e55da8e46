// What the simulated appliance does beyond the exchanges it shares with a
// real server: its export layout, directory cookie verifiers, the vendor
// conventions of the standard records, memory limits, status hooks and the
// call log.
#include "appliance/qzsim_client.h"
#include "appliance/qzsim_nfs_session.h"
#include "appliance/qzsim_server.h"

#include <gtest/gtest.h>

using namespace qzsim;

namespace {

bool_t xdr_unbounded_string(XDR *x, char **p) { return xdr_string(x, p, ~0u); }

class QzsimNfs3Test : public ::testing::Test {
  protected:
    void SetUp() override { start(options{}); }
    void start(const options &o)
    {
        s.close();
        if (srv)
            srv->stop();
        srv = std::make_unique<server>(o);
        std::string why;
        ASSERT_TRUE(srv->start(&why)) << why;
        ASSERT_TRUE(s.open(srv->port(), srv->port()));
        ASSERT_EQ(s.mount("/data/col1/", &root), 0);
        ASSERT_EQ(s.mkdir(root, "su1", &su), 0);
    }
    std::unique_ptr<server> srv;
    nfs_session s;
    fh root, su;
};

TEST_F(QzsimNfs3Test, MountServesTheExportRootAndItsStorageUnits)
{
    struct {
        const char *path;
        int want;
    } cases[] = {
        {"/data/col1", 0},
        {"/data/col1//", 0},
        {"/data/col1/su1", 0},
        {"/data/col1/su1/", 0},
        {"/data", 13},               // MNT3ERR_ACCES: not below the export root
        {"/", 13},
        {"/data/col10", 13},
        {"/data/col1/missing", 2},   // MNT3ERR_NOENT
        {"/data/col1/..", 13},       // ".." may not climb out of the export
        {"/data/col1/su1/../..", 13},
        {"/data/col1/../col1/../../data", 13},
    };
    for (auto &c : cases) {
        fh h;
        EXPECT_EQ(s.mount(c.path, &h), c.want) << c.path;
        if (c.want == 0) {
            EXPECT_EQ(h, std::string(c.path).find("su1") != std::string::npos ? su : root) << c.path;
        }
    }
    // ".." of the export root stays there: clients cannot climb out.
    fh up;
    ASSERT_EQ(s.lookup(root, "..", &up), 0);
    EXPECT_EQ(up, root);
    ASSERT_EQ(s.lookup(su, "..", &up), 0);
    EXPECT_EQ(up, root);

    // A path longer than the protocol's 1,024 bytes: the library will not
    // send it, and the appliance does not decode it.
    std::string long_path = "/data/col1/" + std::string(1100, 'p');
    EXPECT_EQ(s.mount(long_path, nullptr), -1000 - RPC_CANTENCODEARGS);
    rpc_client c;
    ASSERT_TRUE(c.connect(srv->port()));
    c.set_program(MOUNT_PROG, MOUNT_VERS);
    char *lp = long_path.data();
    mountres3 mr{};
    EXPECT_EQ(c.call(1, xp(xdr_unbounded_string), &lp, xp(xdr_mountres3), &mr).stat, RPC_CANTDECODEARGS);

    // UMNT and EXPORT
    char *path = const_cast<char *>("/data/col1");
    EXPECT_EQ(c.call(3, xp(xdr_dirpath), &path, xp(xdr_void), nullptr).stat, RPC_SUCCESS);
    exports ex = nullptr;
    ASSERT_EQ(c.call(5, xp(xdr_void), nullptr, xp(xdr_exports), &ex).stat, RPC_SUCCESS);
    ASSERT_NE(ex, nullptr);
    EXPECT_STREQ(ex->ex_dir, "/data/col1");
    EXPECT_EQ(ex->ex_next, nullptr);
    xdr_free(xp(xdr_exports), reinterpret_cast<char *>(&ex));
}

TEST_F(QzsimNfs3Test, DirectoryCookiesAndVerifiers)
{
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(s.create(su, "f" + std::to_string(i), 1), 0);
    char zero[8] = {}, verf[8];
    std::vector<dir_entry> part;
    bool eof = false;
    ASSERT_EQ(s.readdir(su, 0, zero, 200, &part, &eof, verf), 0);
    ASSERT_FALSE(part.empty());
    ASSERT_FALSE(eof);
    // A later cookie with the verifier the server gave continues.
    std::vector<dir_entry> next;
    char v2[8];
    EXPECT_EQ(s.readdir(su, part.back().cookie, verf, 200, &next, &eof, v2), 0);
    EXPECT_FALSE(next.empty());
    // Cookies stay valid when other entries go.
    ASSERT_EQ(s.remove(su, "f0"), 0);
    next.clear();
    EXPECT_EQ(s.readdir(su, part.back().cookie, verf, 4096, &next, &eof, v2), 0);
    EXPECT_TRUE(eof);
    // A wrong verifier with a non-zero cookie is refused; zero needs none.
    char bad[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(s.readdir(su, part.back().cookie, bad, 4096, &next, &eof, v2), 10003);  // BAD_COOKIE
    EXPECT_EQ(s.readdir(su, 0, bad, 4096, &next, &eof, v2), 0);
    // Too small to hold even one entry.
    EXPECT_EQ(s.readdir(su, 0, zero, 50, &next, &eof, v2), 10005);  // TOOSMALL
    EXPECT_EQ(s.readdirplus(su, 0, zero, 8, 100, &next, &eof, v2), 10005);
    fh f;
    ASSERT_EQ(s.lookup(su, "f1", &f), 0);
    EXPECT_EQ(s.readdir(f, 0, zero, 4096, &next, &eof, v2), 20);  // NOTDIR
}

TEST_F(QzsimNfs3Test, SetattrGuardTimesAndAccess)
{
    fh f;
    ASSERT_EQ(s.create(su, "f", 1, &f), 0);
    fattr3 a{};
    ASSERT_EQ(s.getattr(f, &a), 0);

    SETATTR3args sa{};
    fh_set(&sa.object, f.data(), f.size());
    sa.new_attributes.mtime.set_it = 3;  // the appliance's own time_how values carry a time
    sa.new_attributes.mtime.set_mtime_u.mtime = {1000, 5};
    sa.guard.check = 1;
    sa.guard.sattrguard3_u.obj_ctime = {a.ctime.seconds + 1, 0};
    SETATTR3res r{};
    ASSERT_EQ(nfsproc3_setattr_3(&sa, &r, s.nfs()), RPC_SUCCESS);
    EXPECT_EQ(r.status, 10002);  // NOT_SYNC: the guard's ctime does not match
    xdr_free(xp(xdr_SETATTR3res), reinterpret_cast<char *>(&r));
    sa.guard.sattrguard3_u.obj_ctime = a.ctime;
    ASSERT_EQ(nfsproc3_setattr_3(&sa, &r, s.nfs()), RPC_SUCCESS);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.SETATTR3res_u.obj_wcc.after.attributes_follow, 1);
    xdr_free(xp(xdr_SETATTR3res), reinterpret_cast<char *>(&r));
    ASSERT_EQ(s.getattr(f, &a), 0);
    EXPECT_EQ(a.mtime.seconds, 1000u);
    EXPECT_EQ(a.mtime.nseconds, 5u);

    // A user other than the owner gets what the mode grants.
    ASSERT_EQ(s.set_mode(f, 0640), 0);
    std::uint32_t granted = 0;
    ASSERT_EQ(s.access(f, 0x3f, &granted), 0);
    EXPECT_EQ(granted, 0x0du) << "root: read, modify, extend";
    nfs_session other;
    ASSERT_TRUE(other.open(srv->port(), srv->port()));
    other.set_cred(4321, 4321, "other");
    ASSERT_EQ(other.access(f, 0x3f, &granted), 0);
    EXPECT_EQ(granted, 0u);
    auto log = srv->calls();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().uid, 4321u);
}

TEST_F(QzsimNfs3Test, SpecialFilesAndBadWrites)
{
    rpc_client c;
    ASSERT_TRUE(c.connect(srv->port()));
    MKNOD3args m{};
    fh_set(&m.where.dir, su.data(), su.size());
    m.where.name = const_cast<char *>("fifo");
    m.what.type = static_cast<ftype3>(7);
    CREATE3res r{};
    ASSERT_EQ(c.call(11, xp(xdr_MKNOD3args), &m, xp(xdr_CREATE3res), &r).stat, RPC_SUCCESS);
    EXPECT_EQ(r.status, 0);
    xdr_free(xp(xdr_CREATE3res), reinterpret_cast<char *>(&r));
    m.where.name = const_cast<char *>("reg");
    m.what.type = static_cast<ftype3>(1);
    ASSERT_EQ(c.call(11, xp(xdr_MKNOD3args), &m, xp(xdr_CREATE3res), &r).stat, RPC_SUCCESS);
    EXPECT_EQ(r.status, 10007);  // BADTYPE: MKNOD makes only special files
    xdr_free(xp(xdr_CREATE3res), reinterpret_cast<char *>(&r));
    fh fifo;
    ASSERT_EQ(s.lookup(su, "fifo", &fifo), 0);
    fattr3 a{};
    ASSERT_EQ(s.getattr(fifo, &a), 0);
    EXPECT_EQ(a.type, 7u);
    EXPECT_EQ(s.write(fifo, 0, "x", 2), 22);  // INVAL

    // A count above the data sent, and an unknown stable_how.
    fh f;
    ASSERT_EQ(s.create(su, "f", 1, &f), 0);
    WRITE3args w{};
    fh_set(&w.file, f.data(), f.size());
    w.count = 10;
    w.data.data_len = 4;
    w.data.data_val = const_cast<char *>("abcd");
    WRITE3res wr{};
    ASSERT_EQ(nfsproc3_write_3(&w, &wr, s.nfs()), RPC_SUCCESS);
    EXPECT_EQ(wr.status, 22);
    xdr_free(xp(xdr_WRITE3res), reinterpret_cast<char *>(&wr));
    w.count = 4;
    w.stable = static_cast<stable_how>(7);
    ASSERT_EQ(nfsproc3_write_3(&w, &wr, s.nfs()), RPC_SUCCESS);
    EXPECT_EQ(wr.status, 22);
    xdr_free(xp(xdr_WRITE3res), reinterpret_cast<char *>(&wr));
}

TEST_F(QzsimNfs3Test, MemoryLimitsAnswerFbigAndNospc)
{
    options o;
    o.max_file_size = 1000;
    o.capacity = 1500;
    o.max_nodes = 8;  // "/", "data", "col1", the storage unit and four more
    start(o);
    fh a, b;
    ASSERT_EQ(s.create(su, "a", 1, &a), 0);
    ASSERT_EQ(s.create(su, "b", 1, &b), 0);
    EXPECT_EQ(s.write(a, 999, "xy", 2), 27);  // FBIG
    EXPECT_EQ(s.write(a, 0, std::string(1000, 'a'), 2), 0);
    EXPECT_EQ(s.write(b, 0, std::string(600, 'b'), 2), 28);  // NOSPC
    EXPECT_EQ(s.set_size(b, 600), 28);
    EXPECT_EQ(s.remove(su, "a"), 0);
    EXPECT_EQ(s.write(b, 0, std::string(600, 'b'), 2), 0) << "removing a file frees its space";
    EXPECT_EQ(s.create(su, "c", 1), 0);
    EXPECT_EQ(s.create(su, "d", 1), 0);
    EXPECT_EQ(s.create(su, "e", 1), 0);
    EXPECT_EQ(s.mkdir(su, "f"), 28);
}

// Free bytes as FSSTAT reports them.
std::uint64_t free_bytes(nfs_session &s, const fh &f)
{
    nfs_fh3 h{};
    fh_set(&h, f.data(), f.size());
    FSSTAT3res r{};
    EXPECT_EQ(nfsproc3_fsstat_3(&h, &r, s.nfs()), RPC_SUCCESS);
    EXPECT_EQ(r.status, 0);
    std::uint64_t v = r.FSSTAT3res_u.resok.fbytes;
    xdr_free(xp(xdr_FSSTAT3res), reinterpret_cast<char *>(&r));
    return v;
}

// What an uncommitted write keeps to fall back on after a reboot is the
// committed content it overwrote, not a copy of the file: it counts in used
// space until the commit, and a write whose copy does not fit is refused.
TEST_F(QzsimNfs3Test, UncommittedWritesCountInUsedSpaceUntilTheCommit)
{
    options o;
    o.capacity = (1u << 20) + (512u << 10);
    start(o);
    fh f;
    ASSERT_EQ(s.create(su, "f", 1, &f), 0);
    const std::string mib(1u << 20, 'm');
    ASSERT_EQ(s.write(f, 0, mib, 2 /* FILE_SYNC */), 0);
    std::uint64_t free0 = free_bytes(s, f);
    EXPECT_EQ(free0, 512u << 10);
    ASSERT_EQ(s.write(f, 100, "x", 0 /* UNSTABLE */), 0);
    std::uint64_t free1 = free_bytes(s, f);
    EXPECT_LT(free1, free0) << "the overwritten committed bytes are kept, and counted";
    EXPECT_GE(free1, free0 - (128u << 10)) << "only what the write changed is kept";
    std::uint64_t verf = 0;
    ASSERT_EQ(s.commit(f, &verf), 0);
    EXPECT_EQ(free_bytes(s, f), free0);

    // Overwriting the whole file uncommitted needs a copy of all of it.
    EXPECT_EQ(s.write(f, 0, mib, 0), 28);  // NOSPC
    std::string back;
    bool eof = false;
    ASSERT_EQ(s.read(f, 0, 16, &back, &eof), 0);
    EXPECT_EQ(back, mib.substr(0, 16)) << "a refused write changes nothing";
    EXPECT_EQ(s.write(f, 0, mib.substr(0, 256u << 10), 0), 0);
    EXPECT_EQ(free_bytes(s, f), free0 - (256u << 10));
}

// An XDR opaque or string: length, bytes, padding.
std::string xdr_opaque_of(const std::string &b)
{
    std::string out(4, '\0');
    for (int i = 0; i < 4; i++)
        out[i] = static_cast<char>(b.size() >> (24 - 8 * i));
    out += b;
    out.resize((out.size() + 3) / 4 * 4, '\0');
    return out;
}

bool_t xdr_raw(XDR *x, std::string *b) { return xdr_opaque(x, b->data(), static_cast<u_int>(b->size())); }

// A name or path with an embedded NUL would be taken for the part before it:
// every procedure that takes one refuses it as garbage.
TEST_F(QzsimNfs3Test, NamesWithAnEmbeddedNulAreRefused)
{
    fh f;
    ASSERT_EQ(s.create(su, "f", 1, &f), 0);
    const std::string bad = xdr_opaque_of(std::string("a\0b", 3)), good = xdr_opaque_of("g");
    const std::string dir = xdr_opaque_of(su), file = xdr_opaque_of(f);
    const std::string no_attrs(24, '\0'), guarded("\0\0\0\1", 4), fifo("\0\0\0\7", 4);
    struct {
        const char *what;
        std::uint32_t prog, proc;
        std::string args;
    } cases[] = {
        {"LOOKUP", NFS_PROG, 3, dir + bad},
        {"CREATE", NFS_PROG, 8, dir + bad + guarded + no_attrs},
        {"MKDIR", NFS_PROG, 9, dir + bad + no_attrs},
        {"SYMLINK name", NFS_PROG, 10, dir + bad + no_attrs + good},
        {"SYMLINK target", NFS_PROG, 10, dir + good + no_attrs + bad},
        {"MKNOD", NFS_PROG, 11, dir + bad + fifo + no_attrs},
        {"REMOVE", NFS_PROG, 12, dir + bad},
        {"RMDIR", NFS_PROG, 13, dir + bad},
        {"RENAME from", NFS_PROG, 14, dir + bad + dir + good},
        {"RENAME to", NFS_PROG, 14, dir + xdr_opaque_of("f") + dir + bad},
        {"LINK", NFS_PROG, 15, file + dir + bad},
        {"MNT", MOUNT_PROG, 1, xdr_opaque_of(std::string("/data/col1/su1\0/x", 17))},
    };
    rpc_client c;
    ASSERT_TRUE(c.connect(srv->port()));
    for (auto &k : cases) {
        c.set_program(k.prog, 3);
        char res[512] = {};
        rpc_result rr = c.call(k.proc, xp(xdr_raw), &k.args, xp(xdr_void), res);
        EXPECT_EQ(rr.stat, RPC_CANTDECODEARGS) << k.what;
        EXPECT_EQ(rr.accept_stat, GARBAGE_ARGS) << k.what;
    }
    // Nothing was made, removed or renamed, and the names decode well.
    EXPECT_EQ(s.lookup(su, "a"), 2);
    EXPECT_EQ(s.lookup(su, "g"), 2);
    EXPECT_EQ(s.lookup(su, "f"), 0);
    EXPECT_EQ(s.mkdir(su, "g"), 0);
}

TEST_F(QzsimNfs3Test, ForcedStatusesUseTheFailureArmsAndTheCallLogShowsThem)
{
    fh f;
    ASSERT_EQ(s.create(su, "f", 1, &f), 0);
    srv->clear_calls();

    srv->force_status(NFS_PROG, 1, 10008);  // JUKEBOX on GETATTR
    EXPECT_EQ(s.getattr(f, nullptr), 10008);
    // -1 on REMOVE: the appliance's form with nothing after the status.
    srv->force_status(NFS_PROG, 12, -1);
    EXPECT_EQ(s.remove(su, "f"), -1);
    srv->force_rpc_error(NFS_PROG, 3, PROC_UNAVAIL);
    EXPECT_EQ(s.lookup(su, "f"), -1000 - RPC_PROCUNAVAIL);
    srv->clear_faults();
    EXPECT_EQ(s.lookup(su, "missing"), 2);
    EXPECT_EQ(s.remove(su, "f"), 0);

    auto log = srv->calls();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].name, "NFSPROC3_GETATTR");
    EXPECT_EQ(log[0].status, 10008);
    EXPECT_EQ(log[1].name, "NFSPROC3_REMOVE");
    EXPECT_EQ(log[1].status, -1);
    EXPECT_EQ(log[2].rpc_error, PROC_UNAVAIL);
    EXPECT_EQ(log[3].name, "NFSPROC3_LOOKUP");
    EXPECT_NE(log[3].args.find("name=missing"), std::string::npos) << log[3].args;
    EXPECT_EQ(log[3].status, 2);
    EXPECT_EQ(log[4].status, 0);
    EXPECT_EQ(log[4].machine, "qzsim-conformance");
}

TEST_F(QzsimNfs3Test, ProtocolVersionIsASetting)
{
    EXPECT_EQ(srv->protocol_version(), 60u);
    srv->set_protocol_version(17);
    EXPECT_EQ(srv->protocol_version(), 17u);
    options o;
    o.protocol_version = 36;
    start(o);
    EXPECT_EQ(srv->protocol_version(), 36u);
}

}  // namespace
