// Conformance of the simulated appliance with a real NFSv3 server: the same
// standard exchanges, through the protocol's client stubs, run against both
// the simulated appliance and nfs-ganesha (VFS back end) over the library's
// RPC client, and must give the same statuses and the same observable
// results.
//
// Where the two must differ by design: the simulated appliance exports
// "/data/col1" with storage units as its top-level directories, while the
// real server exports a temporary directory; each test mounts whatever its
// server exports and creates its storage-unit directory there first.
#include "appliance/qzsim_nfs_session.h"
#include "appliance/qzsim_server.h"
#include "support/qz_peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

using namespace qzsim;

namespace {

enum : int {
    OK = 0, PERM = 1, NOENT = 2, EXIST = 17, NOTDIR = 20, ISDIR = 21, INVAL = 22,
    NAMETOOLONG = 63, NOTEMPTY = 66, STALE = 70, BADHANDLE = 10001, BADTYPE = 10007,
};

class ConformancePeerTest : public ::testing::TestWithParam<std::string> {
  public:
    static void TearDownTestSuite()
    {
        if (sim_) {
            sim_->stop();
            sim_.reset();
        }
        if (ganesha_) {
            qz_peer_ganesha_stop(ganesha_.get());
            ganesha_.reset();
        }
        if (rpcbind_) {
            qz_peer_rpcbind_stop();
            rpcbind_ = false;
        }
    }

  protected:
    void SetUp() override
    {
        std::string why, export_path;
        std::uint16_t nfs_port, mnt_port;
        if (GetParam() == "ganesha") {
            if (std::string skip = qz_peer_unavailable_reason(); !skip.empty())
                GTEST_SKIP() << skip;
            if (!rpcbind_) {
                ASSERT_TRUE(qz_peer_rpcbind_start(&why)) << why;
                rpcbind_ = true;
            }
            if (!ganesha_) {
                auto g = std::make_unique<qz_peer_ganesha_t>();
                ASSERT_TRUE(qz_peer_ganesha_start(g.get(), &why)) << why;
                ganesha_ = std::move(g);
            }
            nfs_port = ganesha_->nfs_port;
            mnt_port = ganesha_->mnt_port;
            export_path = ganesha_->export_path;
        } else {
            if (!sim_) {
                sim_ = std::make_unique<server>(options{});
                ASSERT_TRUE(sim_->start(&why)) << why;
            }
            nfs_port = mnt_port = sim_->port();
            export_path = std::string(EXPORT_ROOT) + "/";
        }
        // Through the library's own RPC client.
        ASSERT_TRUE(s.open(nfs_port, mnt_port, rpc_transport::library));
        ASSERT_EQ(s.mount(export_path, &root), 0);
        // A storage unit per test, so tests share nothing.
        std::string su = std::string("su-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(su.begin(), su.end(), '/', '-');
        ASSERT_EQ(s.mkdir(root, su, &w), OK);
    }

    static std::unique_ptr<server> sim_;
    static std::unique_ptr<qz_peer_ganesha_t> ganesha_;
    static bool rpcbind_;
    nfs_session s;
    fh root, w;
};

std::unique_ptr<server> ConformancePeerTest::sim_;
std::unique_ptr<qz_peer_ganesha_t> ConformancePeerTest::ganesha_;
bool ConformancePeerTest::rpcbind_ = false;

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
    while (!eof) {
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
