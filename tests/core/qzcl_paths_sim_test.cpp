// On the whole library against the simulated appliance: the path side's
// attribute, namespace and directory calls go through the real remote
// wrappers (the connection variable, SETATTR's sattr3, READLINK's length,
// the listing's verifier, FSSTAT's protocol handle).
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "runtime/qz_alloc.h"
#include "support/qzcl_core_sim.h"

namespace {


qz_errno_t code_of(qz_err_t *e) { return e == nullptr ? 0 : qz_errno(e); }
std::string text_of(qz_err_t *e) { return e == nullptr ? std::string() : std::string(e->msg); }

class PathsSim : public qzcl_core_sim {
protected:
    // Resolution walks the path one LOOKUP a component (the one-request
    // form of later versions is the appliance's to resolve).
    PathsSim()
    {
        sim_.make_su = true;
        sim_.connect_at = 33;
        sim_.check_uninit = true;
    }
    // A file the appliance holds with these bytes, behind the client's back.
    void put_file(const std::string &dir, const std::string &name, const std::string &data)
    {
        qzsim::fs &f = srv_->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *d = nullptr;
        ASSERT_EQ(f.walk("/data/col1/" + dir, &d), qzsim::S_OK) << dir;
        qzsim::node *n = f.create(qzsim::T_REG, 0644, sim_.uid, sim_.gid);
        f.link(d, name, n);
        f.write(n, 0, reinterpret_cast<const std::uint8_t *>(data.data()), data.size(), true);
    }
    // Every name of a directory stream, the appliance's "." and ".." too.
    std::set<std::string> listing(const char *path)
    {
        std::set<std::string> out;
        qz_int32_t fd = -1;
        qz_err_t *err = qzcl_opendir(cd_, path, &fd);
        EXPECT_EQ(err, nullptr) << text_of(err);
        if (err != nullptr)
            return out;
        qzcl_dirent_t ent;
        while ((err = qzcl_readdir(fd, &ent)) == nullptr)
            out.insert(ent.name);
        EXPECT_EQ(text_of(err), "end of directory");
        EXPECT_EQ(qzcl_closedir(fd), nullptr);
        return out;
    }

};

constexpr std::uint32_t kVendorGetattr = 26;

TEST_F(PathsSim, MkdirStatListAndRenameThroughTheRemoteLayer)
{
    ASSERT_EQ(text_of(qzcl_mkdir(cd_, "su1/d", 0750)), "");
    for (const char *sub : {"su1/d/a", "su1/d/b"})
        ASSERT_EQ(text_of(qzcl_mkdir(cd_, sub, 0755)), "") << sub;
    put_file("su1/d", "f", "hello");

    qzcl_stat_t st{};
    ASSERT_EQ(qzcl_stat(cd_, "su1/d", &st), nullptr);
    EXPECT_EQ(st.mode & 0xF000u, 0x4000u);
    EXPECT_EQ(st.mode & 0777u, 0750u);
    EXPECT_EQ(st.uid, sim_.uid);
    qzcl_stat64_t st64{};
    ASSERT_EQ(qzcl_stat64(cd_, "/su1//d/f", &st64), nullptr);
    EXPECT_EQ(st64.mode & 0xF000u, 0x8000u);
    EXPECT_EQ(st64.size, 5u);
    // What is no link takes one GETATTR, its attributes being the answer.
    const int getattrs = calls_of(kVendorGetattr);
    ASSERT_EQ(qzcl_stat64(cd_, "su1/d/f", &st64), nullptr);
    EXPECT_EQ(calls_of(kVendorGetattr) - getattrs, 1) << call_log();
    EXPECT_NE(qzcl_stat(cd_, "su1/d/nosuch", &st), nullptr);

    EXPECT_EQ(listing("su1/d"), (std::set<std::string>{".", "..", "a", "b", "f"}));
    // A file is no directory stream.
    qz_int32_t fd = 0;
    EXPECT_EQ(code_of(qzcl_opendir(cd_, "su1/d/f", &fd)), QZ_ERR_INVALID_ARG);
    EXPECT_EQ(fd, -1);

    ASSERT_EQ(qzcl_rename(cd_, "su1/d/a", "su1/d/z"), nullptr);
    ASSERT_EQ(qzcl_rename(cd_, "su1/d/f", "su1/g"), nullptr);
    EXPECT_NE(qzcl_stat(cd_, "su1/d/a", &st), nullptr);
    ASSERT_EQ(qzcl_stat(cd_, "su1/g", &st), nullptr);
    EXPECT_EQ(st.size, 5u);
    // The namespace change dropped the cached listing.
    EXPECT_EQ(listing("su1/d"), (std::set<std::string>{".", "..", "b", "z"}));

    ASSERT_EQ(qzcl_rmdir(cd_, "su1/d/b"), nullptr);
    ASSERT_EQ(qzcl_unlink(cd_, "su1/g"), nullptr);
    EXPECT_EQ(listing("su1/d"), (std::set<std::string>{".", "..", "z"}));
    EXPECT_EQ(listing("su1"), (std::set<std::string>{".", "..", "d"}));
}

TEST_F(PathsSim, LinksModesTimesAndFileSystemFigures)
{
    ASSERT_EQ(text_of(qzcl_mkdir(cd_, "su1/d", 0755)), "");
    put_file("su1/d", "f", "0123456789");
    ASSERT_EQ(qzcl_symlink(cd_, "su1", "l", "d/f"), nullptr);

    // READLINK copies at most the length asked and reports the bytes copied.
    char buf[8] = {};
    qz_uint64_t len = 3;
    qzcl_stat64_t lst{};
    ASSERT_EQ(text_of(qzcl_readlink(cd_, "su1/l", buf, &len, &lst, 0)), "");
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(std::string(buf, 3), "d/f");
    EXPECT_EQ(lst.mode & 0xF000u, 0xA000u);
    qzcl_stat_t st{};
    ASSERT_EQ(qzcl_lstat(cd_, "su1/l", &st), nullptr);
    EXPECT_EQ(st.mode & 0xF000u, 0xA000u);
    ASSERT_EQ(qzcl_stat(cd_, "su1/l", &st), nullptr);
    EXPECT_EQ(st.mode & 0xF000u, 0x8000u);
    EXPECT_EQ(st.size, 10u);

    // SETATTR: the mode, then only the modification time.
    ASSERT_EQ(qzcl_chmod(cd_, "su1/l", 0600), nullptr);
    ASSERT_EQ(qzcl_stat(cd_, "su1/d/f", &st), nullptr);
    EXPECT_EQ(st.mode & 0777u, 0600u);
    qz_uint32_t atime = st.atime;
    const qz_int64_t only_mtime[2] = {-1, 1234};
    ASSERT_EQ(qzcl_utime(cd_, "su1/d/f", only_mtime), nullptr);
    ASSERT_EQ(qzcl_stat(cd_, "su1/d/f", &st), nullptr);
    EXPECT_EQ(st.mtime, 1234u);
    EXPECT_EQ(st.atime, atime);
    EXPECT_EQ(qzcl_access(cd_, "su1/d/f", 6), nullptr);

    // Below version 34 the extended form is the 64-bit record with the
    // modification time repeated.
    qzcl_ext_stat_t ext;
    ASSERT_EQ(qzcl_ext_lstat(cd_, 0x1, "su1/d/f", &ext), nullptr);
    EXPECT_EQ(ext.st.size, 10u);
    EXPECT_EQ(ext.st.mode & 0xF000u, 0x8000u);
    EXPECT_EQ(ext.ext_time.sec, 1234u);

    // FSSTAT of the export root and of a path.
    qzcl_statfs_t fs{};
    ASSERT_EQ(qzcl_statfs(cd_, nullptr, &fs), nullptr);
    EXPECT_EQ(fs.bsize, 512u);
    EXPECT_GT(fs.blocks, 0u);
    qzcl_statfs_t fs2{};
    ASSERT_EQ(qzcl_statfs(cd_, "su1/d", &fs2), nullptr);
    EXPECT_EQ(fs2.blocks, fs.blocks);
}

TEST_F(PathsSim, ALargeDirectoryIsReadInListingsOf250)
{
    ASSERT_EQ(text_of(qzcl_mkdir(cd_, "su1/big", 0755)), "");
    for (int i = 0; i < 598; i++)
        put_file("su1/big", "f" + std::to_string(i), "");
    srv_->clear_calls();
    // With "." and "..": 600 names, so three listings, each going on from
    // the last cookie with the verifier of the one before.
    std::set<std::string> names_seen = listing("su1/big");
    EXPECT_EQ(names_seen.size(), 600u);
    EXPECT_EQ(names_seen.count("f597"), 1u);
    int listings = 0;
    for (const auto &r : srv_->calls())
        listings += r.prog == qzsim::NFS_PROG && (r.proc == 149 || r.proc == 17) ? 1 : 0;
    EXPECT_EQ(listings, 3);
}

} // namespace
