// Conformance of the simulated appliance with a real NFSv3 server: the same
// standard exchanges, through the protocol's client stubs, run against both
// the simulated appliance and nfs-ganesha (VFS back end) over the library's
// RPC client, and must give the same statuses and the same observable
// results.
//
// Where the two differ by design (each checked below, RFC 1813 allows
// both):
// - the simulated appliance exports "/data/col1" with storage units as its
//   top-level directories, the real server a temporary directory; each test
//   mounts whatever its server exports and makes its storage unit there;
// - the simulated appliance refuses a non-zero cookie verifier it never
//   gave (the real server checks none), so that a client mixing up its
//   verifiers is caught;
// - PATHCONF name_max: the real server reports its configured 1024 while
//   its file system refuses names above 255 bytes; the simulated appliance
//   reports the 255 it enforces;
// - CREATE of "." or "..": EXIST here (the name exists, and EXIST is what
//   RFC 1813 lists for CREATE), ISDIR there;
// - SETATTR of a size on a directory: ISDIR here (as a truncate of a
//   directory answers), BADTYPE there; on a symbolic link INVAL here (in
//   SETATTR's list), BADTYPE there (RFC 1813 keeps BADTYPE for creating a
//   type the server does not support);
// - a name with an embedded NUL: the real server acts on the name up to the
//   NUL, the simulated appliance refuses the call as garbage arguments (as
//   Linux's NFS server does) rather than act on a name nobody sent.
#include "appliance/qzsim_client.h"
#include "appliance/qzsim_conformance.h"

#include <set>

using namespace qzsim_conformance;

namespace {

std::string pattern(std::size_t n, unsigned seed)
{
    std::string d(n, '\0');
    for (std::size_t i = 0; i < n; i++)
        d[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return d;
}

TEST_P(ConformancePeerTest, CreateWriteCommitReadBack)
{
    fh f, again;
    ASSERT_EQ(s.create(w, "file", 1 /* GUARDED */, &f), OK);
    EXPECT_EQ(s.create(w, "file", 1, nullptr), EXIST);
    EXPECT_EQ(s.create(w, "file", 0 /* UNCHECKED */, &again), OK);
    EXPECT_EQ(again, f);

    std::string data = pattern(3 * 65536 + 123, 1);
    std::uint64_t v[3];
    int committed = -1;
    for (int i = 0; i < 3; i++) {
        std::size_t off = i * 65536, len = i == 2 ? data.size() - off : 65536;
        ASSERT_EQ(s.write(f, off, data.substr(off, len), 0 /* UNSTABLE */, &v[i], &committed), OK);
    }
    EXPECT_EQ(v[0], v[1]);
    EXPECT_EQ(v[1], v[2]);
    std::uint64_t cv = 0;
    ASSERT_EQ(s.commit(f, &cv), OK);
    EXPECT_EQ(cv, v[0]) << "no reboot between writes and commit";

    std::string back, piece;
    bool eof = false;
    // Bounded: a server that never sets the end-of-file flag fails here.
    for (std::size_t calls = 0; !eof; calls++) {
        ASSERT_LE(calls, data.size() / 65536 + 1) << "no end-of-file flag after the last byte";
        ASSERT_EQ(s.read(f, back.size(), 65536, &piece, &eof), OK);
        back += piece;
        ASSERT_LE(back.size(), data.size());
    }
    EXPECT_EQ(back, data);
    fattr3 a{};
    ASSERT_EQ(s.getattr(f, &a), OK);
    EXPECT_EQ(a.type, 1u);
    EXPECT_EQ(a.size, data.size());

    // FILE_SYNC data is durable at once; a read past the end is empty and eof.
    ASSERT_EQ(s.write(f, data.size(), "tail", 2 /* FILE_SYNC */, nullptr, &committed), OK);
    EXPECT_EQ(committed, 2);
    ASSERT_EQ(s.read(f, data.size() + 100, 10, &piece, &eof), OK);
    EXPECT_TRUE(piece.empty());
    EXPECT_TRUE(eof);

    ASSERT_EQ(s.set_size(f, 10), OK);
    ASSERT_EQ(s.getattr(f, &a), OK);
    EXPECT_EQ(a.size, 10u);
    ASSERT_EQ(s.read(f, 0, 100, &piece, &eof), OK);
    EXPECT_EQ(piece, data.substr(0, 10));
    EXPECT_TRUE(eof);

    // A write of no bytes past the end writes nothing: the size stays.
    ASSERT_EQ(s.write(f, 5000, "", 2, nullptr, &committed), OK);
    ASSERT_EQ(s.getattr(f, &a), OK);
    EXPECT_EQ(a.size, 10u);
}

TEST_P(ConformancePeerTest, StatusesOfFailingOperations)
{
    fh f, d, e, gone;
    ASSERT_EQ(s.create(w, "f", 1, &f), OK);
    ASSERT_EQ(s.write(f, 0, "data", 2), OK);
    ASSERT_EQ(s.mkdir(w, "d", &d), OK);
    ASSERT_EQ(s.create(d, "x", 1), OK);
    ASSERT_EQ(s.mkdir(w, "e", &e), OK);
    ASSERT_EQ(s.create(w, "gone", 1, &gone), OK);
    ASSERT_EQ(s.remove(w, "gone"), OK);
    const std::string long_name(256, 'n');

    struct row {
        const char *what;
        std::function<int()> op;
        int want;
    } rows[] = {
        {"lookup of a missing name", [&] { return s.lookup(w, "missing"); }, NOENT},
        {"lookup in a file", [&] { return s.lookup(f, "x"); }, NOTDIR},
        {"remove of a missing name", [&] { return s.remove(w, "missing"); }, NOENT},
        {"remove of a directory", [&] { return s.remove(w, "e"); }, ISDIR},
        {"rmdir of a non-empty directory", [&] { return s.rmdir(w, "d"); }, NOTEMPTY},
        {"rmdir of a file", [&] { return s.rmdir(w, "f"); }, NOTDIR},
        {"rmdir of \".\"", [&] { return s.rmdir(e, "."); }, INVAL},
        {"rmdir of \"..\" (the parent is never empty)", [&] { return s.rmdir(e, ".."); }, NOTEMPTY},
        {"mkdir of an existing name", [&] { return s.mkdir(w, "d"); }, EXIST},
        {"guarded create of an existing name", [&] { return s.create(w, "f", 1); }, EXIST},
        {"create in a file", [&] { return s.create(f, "y", 1); }, NOTDIR},
        {"create of a 256-byte name", [&] { return s.create(w, long_name, 1); }, NAMETOOLONG},
        {"write to a directory", [&] { return s.write(d, 0, "x", 2); }, ISDIR},
        {"read of a directory", [&] {
             std::string p;
             bool eof;
             return s.read(d, 0, 10, &p, &eof);
         }, ISDIR},
        {"readlink of a file", [&] {
             std::string t;
             return s.readlink(f, &t);
         }, INVAL},
        {"rename of a missing name", [&] { return s.rename(w, "missing", w, "z"); }, NOENT},
        {"rename of a directory into itself", [&] { return s.rename(w, "d", d, "dd"); }, INVAL},
        {"rename of a directory over a file", [&] { return s.rename(w, "e", w, "f"); }, NOTDIR},
        {"rename of a file over a directory", [&] { return s.rename(w, "f", w, "e"); }, ISDIR},
        {"rename of a directory over a non-empty one", [&] { return s.rename(w, "e", w, "d"); }, NOTEMPTY},
        {"link to an existing name", [&] { return s.link(f, w, "d"); }, EXIST},
        // Not an RFC 1813 LINK error, but what the real server answers.
        {"link of a directory", [&] { return s.link(d, w, "dl"); }, BADTYPE},
        {"remove of \"\"", [&] { return s.remove(w, ""); }, INVAL},
        {"rmdir of \"\"", [&] { return s.rmdir(w, ""); }, INVAL},
        {"rename of \"\"", [&] { return s.rename(w, "", w, "z"); }, INVAL},
        {"symlink to a 4,096-byte target", [&] { return s.symlink(w, "long", std::string(4096, 't')); }, NAMETOOLONG},
        {"setattr of a time with 10^9 nanoseconds", [&] {
             sattr3 a = mtime_attr(2 /* SET_TO_CLIENT_TIME */);
             a.mtime.set_mtime_u.mtime.nseconds = 1000000000u;
             return setattr(s, f, a);
         }, INVAL},
        {"getattr of a removed file", [&] { return s.getattr(gone, nullptr); }, STALE},
        {"getattr of a made-up handle", [&] { return s.getattr(fh(16, 'z'), nullptr); }, BADHANDLE},
        {"readdir from a cookie with a zero verifier", [&] {
             char zero[8] = {}, verf[8];
             std::vector<dir_entry> part;
             bool eof;
             int st = s.readdir(w, 0, zero, 4096, &part, &eof, verf);
             return st != OK || part.size() < 3 ? -1 : s.readdir(w, part[2].cookie, zero, 4096, &part, &eof, verf);
         }, OK},
    };
    for (auto &r : rows)
        EXPECT_EQ(r.op(), r.want) << r.what;
    // Here they differ on purpose: the real server does not check cookie
    // verifiers at all, the simulated appliance refuses a verifier it never
    // gave (RFC 1813 leaves it to the server), so that a client that mixes
    // up its verifiers is caught.
    {
        char zero[8] = {}, verf[8], bad[8] = {9, 9, 9, 9, 9, 9, 9, 9};
        std::vector<dir_entry> part;
        bool eof;
        ASSERT_EQ(s.readdir(w, 0, zero, 4096, &part, &eof, verf), OK);
        ASSERT_GE(part.size(), 3u);
        EXPECT_EQ(s.readdir(w, part[2].cookie, bad, 4096, &part, &eof, verf), GetParam() == "qzsim" ? 10003 : OK);
    }
    // Nothing above changed the namespace.
    EXPECT_EQ(s.lookup(w, "f"), OK);
    EXPECT_EQ(s.lookup(d, "x"), OK);
    EXPECT_EQ(s.lookup(w, "e"), OK);
    EXPECT_EQ(s.lookup(w, "z"), NOENT);
}

TEST_P(ConformancePeerTest, RenameLinkAndSymlinkResults)
{
    fh f, d, moved, linked, sl;
    ASSERT_EQ(s.create(w, "a", 1, &f), OK);
    ASSERT_EQ(s.write(f, 0, "content", 2), OK);
    ASSERT_EQ(s.mkdir(w, "sub", &d), OK);

    ASSERT_EQ(s.rename(w, "a", d, "b"), OK);
    EXPECT_EQ(s.lookup(w, "a"), NOENT);
    ASSERT_EQ(s.lookup(d, "b", &moved), OK);
    EXPECT_EQ(moved, f) << "a rename keeps the handle";

    ASSERT_EQ(s.link(f, w, "c"), OK);
    ASSERT_EQ(s.lookup(w, "c", &linked), OK);
    fattr3 a{};
    ASSERT_EQ(s.getattr(f, &a), OK);
    EXPECT_EQ(a.nlink, 2u);
    ASSERT_EQ(s.remove(d, "b"), OK);
    ASSERT_EQ(s.getattr(linked, &a), OK);
    EXPECT_EQ(a.nlink, 1u);
    std::string data;
    bool eof;
    ASSERT_EQ(s.read(linked, 0, 100, &data, &eof), OK);
    EXPECT_EQ(data, "content");

    // A rename onto an existing file replaces it.
    ASSERT_EQ(s.create(w, "victim", 1), OK);
    ASSERT_EQ(s.rename(w, "c", w, "victim"), OK);
    EXPECT_EQ(s.lookup(w, "c"), NOENT);
    ASSERT_EQ(s.read(linked, 0, 100, &data, &eof), OK);
    EXPECT_EQ(data, "content");

    ASSERT_EQ(s.symlink(w, "sl", "sub/b", &sl), OK);
    ASSERT_EQ(s.getattr(sl, &a), OK);
    EXPECT_EQ(a.type, 5u);
    std::string target;
    ASSERT_EQ(s.readlink(sl, &target), OK);
    EXPECT_EQ(target, "sub/b");

    // A directory renamed carries its content.
    ASSERT_EQ(s.create(d, "inner", 1), OK);
    ASSERT_EQ(s.rename(w, "sub", w, "sub2"), OK);
    fh d2;
    ASSERT_EQ(s.lookup(w, "sub2", &d2), OK);
    EXPECT_EQ(s.lookup(d2, "inner"), OK);
    EXPECT_EQ(s.rmdir(w, "sub2"), NOTEMPTY);
    ASSERT_EQ(s.remove(d2, "inner"), OK);
    EXPECT_EQ(s.rmdir(w, "sub2"), OK);
    EXPECT_EQ(s.getattr(d2, nullptr), STALE);
}

TEST_P(ConformancePeerTest, ReaddirplusAcrossCookies)
{
    std::set<std::string> made;
    for (int i = 0; i < 60; i++) {
        std::string n = "entry-with-a-longish-name-" + std::to_string(i);
        ASSERT_EQ(s.create(w, n, 1), OK);
        made.insert(n);
    }
    ASSERT_EQ(s.mkdir(w, "a-directory"), OK);
    made.insert("a-directory");

    std::vector<dir_entry> all;
    int calls = 0;
    ASSERT_EQ(s.list_all(w, 1024, 4096, &all, &calls), OK);
    EXPECT_GT(calls, 2) << "small counts must take several calls";
    std::set<std::string> seen;
    std::set<std::uint64_t> cookies;
    for (auto &e : all) {
        EXPECT_TRUE(seen.insert(e.name).second) << "listed twice: " << e.name;
        EXPECT_TRUE(cookies.insert(e.cookie).second) << "cookie repeated";
        if (e.name != "." && e.name != "..") {
            EXPECT_TRUE(e.has_attrs) << e.name;
            ASSERT_TRUE(e.has_handle) << e.name;
            fh h;
            ASSERT_EQ(s.lookup(w, e.name, &h), OK);
            EXPECT_EQ(h, e.handle) << e.name;
        }
    }
    seen.erase(".");
    seen.erase("..");
    EXPECT_EQ(seen, made);

    // One listing in one call when the counts allow it, and plain READDIR
    // gives the same names.
    std::vector<dir_entry> one, plain;
    ASSERT_EQ(s.list_all(w, 65536, 262144, &one, &calls), OK);
    EXPECT_EQ(calls, 1);
    char verf[8] = {}, nv[8];
    bool eof = false;
    ASSERT_EQ(s.readdir(w, 0, verf, 65536, &plain, &eof, nv), OK);
    EXPECT_TRUE(eof);
    std::set<std::string> plain_names;
    for (auto &e : plain)
        plain_names.insert(e.name);
    plain_names.erase(".");
    plain_names.erase("..");
    EXPECT_EQ(plain_names, made);

    // An empty directory lists nothing but itself and its parent.
    fh empty;
    ASSERT_EQ(s.mkdir(w, "empty", &empty), OK);
    std::vector<dir_entry> none;
    ASSERT_EQ(s.list_all(empty, 4096, 8192, &none, &calls), OK);
    for (auto &e : none)
        EXPECT_TRUE(e.name == "." || e.name == "..") << e.name;
}

TEST_P(ConformancePeerTest, ExclusiveCreateIsIdempotent)
{
    fh a, b;
    ASSERT_EQ(s.create(w, "x", 2 /* EXCLUSIVE */, &a, 0x1122334455667788ull), OK);
    // The same verifier: a retransmission, same file.
    ASSERT_EQ(s.create(w, "x", 2, &b, 0x1122334455667788ull), OK);
    if (!b.empty()) {
        EXPECT_EQ(a, b);
    }
    EXPECT_EQ(s.create(w, "x", 2, nullptr, 0x99ull), EXIST);
}

// What new objects and size changes look like: symbolic links have mode
// 0777 whatever is asked; an exclusive create leaves the file to its owner
// until the client sets attributes; a size set to the size the file has
// still changes its times, as a truncate does; targets up to 4,095 bytes.
TEST_P(ConformancePeerTest, AttributesOfNewObjectsAndSizeChanges)
{
    SYMLINK3args a{};
    fh_set(&a.where.dir, w.data(), w.size());
    a.where.name = const_cast<char *>("sl");
    a.symlink.symlink_data = const_cast<char *>("target");
    a.symlink.symlink_attributes = mode_attr(0700);
    CREATE3res r{};
    struct timeval tv = {30, 0};
    ASSERT_EQ(clnt_call(s.nfs(), 10 /* SYMLINK */, xp(xdr_SYMLINK3args), reinterpret_cast<char *>(&a),
                        xp(xdr_CREATE3res), reinterpret_cast<char *>(&r), tv),
              RPC_SUCCESS);
    EXPECT_EQ(r.status, OK);
    xdr_free(xp(xdr_CREATE3res), reinterpret_cast<char *>(&r));
    fh sl, ex, f, lt;
    fattr3 at{};
    ASSERT_EQ(s.lookup(w, "sl", &sl), OK);
    ASSERT_EQ(s.getattr(sl, &at), OK);
    EXPECT_EQ(at.mode & 07777, 0777u);
    EXPECT_EQ(setattr(s, sl, mode_attr(0700)), OK);
    ASSERT_EQ(s.getattr(sl, &at), OK);
    EXPECT_EQ(at.mode & 07777, 0777u);

    const std::string target(4095, 't');
    ASSERT_EQ(s.symlink(w, "lt", target, &lt), OK);
    std::string back;
    ASSERT_EQ(s.readlink(lt, &back), OK);
    EXPECT_EQ(back, target);

    ASSERT_EQ(s.create(w, "ex", 2 /* EXCLUSIVE */, &ex, 0x77), OK);
    ASSERT_EQ(s.getattr(ex, &at), OK);
    EXPECT_EQ(at.mode & 07777, 0600u);

    ASSERT_EQ(s.create(w, "f", 1, &f), OK);
    ASSERT_EQ(s.write(f, 0, "data", 2), OK);
    ASSERT_EQ(setattr(s, f, mtime_attr(2 /* SET_TO_CLIENT_TIME */)), OK);
    ASSERT_EQ(s.set_size(f, 4), OK);
    ASSERT_EQ(s.getattr(f, &at), OK);
    EXPECT_EQ(at.size, 4u);
    EXPECT_NE(at.mtime.seconds, 1000u) << "a size set changes the times";
}

// Where the two answer differently on purpose (RFC 1813 allows both).
TEST_P(ConformancePeerTest, DifferByDesign)
{
    fh f, d, sl;
    ASSERT_EQ(s.create(w, "f", 1, &f), OK);
    ASSERT_EQ(s.mkdir(w, "d", &d), OK);
    ASSERT_EQ(s.symlink(w, "sl", "f", &sl), OK);
    struct row {
        const char *what;
        std::function<int()> op;
        int qzsim, ganesha;
    } rows[] = {
        // The name exists: RFC 1813 lists EXIST for CREATE, not ISDIR.
        {"create of \".\"", [&] { return s.create(w, ".", 1); }, EXIST, ISDIR},
        {"create of \"..\"", [&] { return s.create(w, "..", 1); }, EXIST, ISDIR},
        // RFC 1813 lists neither for SETATTR; BADTYPE is about creating a
        // type the server does not support. ISDIR as a truncate of a
        // directory answers, INVAL (in SETATTR's list) for other types.
        {"setattr size of a directory", [&] { return setattr(s, d, size_attr(0)); }, ISDIR, BADTYPE},
        {"setattr size of a symlink", [&] { return setattr(s, sl, size_attr(0)); }, INVAL, BADTYPE},
    };
    for (auto &r : rows)
        EXPECT_EQ(r.op(), ganesha() ? r.ganesha : r.qzsim) << r.what;

    // A name with an embedded NUL: the real server takes the name up to the
    // NUL (here it creates "xy" for "xy\0z"), the simulated appliance
    // refuses the call as garbage, as Linux's NFS server does, rather than
    // act on a name the client did not send.
    rpc_client c;
    ASSERT_TRUE(c.connect(nfs_port()));
    auto opaque = [](const std::string &b) {
        std::string out(4, '\0');
        for (int i = 0; i < 4; i++)
            out[i] = static_cast<char>(b.size() >> (24 - 8 * i));
        out += b;
        out.resize((out.size() + 3) / 4 * 4, '\0');
        return out;
    };
    // CREATE3args: the directory, the name, GUARDED and no attributes.
    std::string args = opaque(w) + opaque(std::string("xy\0z", 4)) + std::string(3, '\0') + '\1' + std::string(24, '\0');
    auto raw = [](XDR *x, std::string *b) { return xdr_opaque(x, b->data(), static_cast<u_int>(b->size())); };
    bool_t (*put)(XDR *, std::string *) = raw;
    CREATE3res cr{};
    rpc_result rr = c.call(8 /* CREATE */, xp(put), &args, xp(xdr_CREATE3res), &cr);
    if (ganesha()) {
        ASSERT_EQ(rr.stat, RPC_SUCCESS);
        EXPECT_EQ(cr.status, OK);
        xdr_free(xp(xdr_CREATE3res), reinterpret_cast<char *>(&cr));
        EXPECT_EQ(s.lookup(w, "xy"), OK);
    } else {
        EXPECT_EQ(rr.stat, RPC_CANTDECODEARGS);
        EXPECT_EQ(s.lookup(w, "xy"), NOENT);
    }
}

TEST_P(ConformancePeerTest, FilesystemInformation)
{
    std::uint32_t rtmax = 0, wtmax = 0, name_max = 0, granted = 0;
    EXPECT_EQ(s.fsstat(w), OK);
    ASSERT_EQ(s.fsinfo(w, &rtmax, &wtmax), OK);
    EXPECT_GE(rtmax, 65536u);
    EXPECT_GE(wtmax, 65536u);
    ASSERT_EQ(s.pathconf(w, &name_max), OK);
    // They differ here: the real server reports its configured limit (1024)
    // although its file system refuses names above 255 bytes, as both do
    // above; the simulated appliance reports the limit it enforces.
    EXPECT_GE(name_max, 255u);
    ASSERT_EQ(s.access(w, 0x1f, &granted), OK);
    EXPECT_EQ(granted & 0x1f, 0x1fu) << "root may read, look up, modify, extend and delete";
    fh f;
    ASSERT_EQ(s.create(w, "f", 1, &f), OK);
    ASSERT_EQ(s.set_mode(f, 0600), OK);
    fattr3 a{};
    ASSERT_EQ(s.getattr(f, &a), OK);
    EXPECT_EQ(a.mode & 07777, 0600u);
}

INSTANTIATE_TEST_SUITE_P(BothServers, ConformancePeerTest, ::testing::Values("qzsim", "ganesha"),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

}  // namespace

