// Path, stat and directory exports through the whole library against the
// simulated appliance.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "appliance/qzsim_fs.h"
#include "qzp_api_sim_fixture.h"

namespace {

using namespace qzp_api_sim;

// Gives each test a live connection and an empty unit su1 on the simulated appliance, and keeps
// the strings that its path records point into.
class PathSim : public ApiSim {
protected:
    PathSim() : ApiSim("qzp_path_sim_test", false) {}
    void SetUp() override
    {
        ApiSim::SetUp();
        // A fatal failure in the base SetUp only returns from that function. Without this check
        // the code would go on to connect to a setup that was never finished.
        if (HasFatalFailure())
            return;
        connect_with_config();
        add_unit("su1");
    }
    qzp_path_t at(const char *name)
    {
        // The path record holds bare pointers, so the text has to outlive it. A deque leaves its
        // existing elements in place when it grows. A vector would move them, and earlier paths to
        // short names would then dangle.
        keep.emplace_back(name);
        return qzp_path_t{su.data(), keep.back().data()};
    }
    void make_file(const char *name, const char *data)
    {
        qzp_path_t p = at(name);
        qzp_descriptor_t fd = -1;
        // An ASSERT here leaves only this helper, so a test carries on after a failed setup with
        // the failure already recorded.
        ASSERT_EQ(qzp_open_file(conn, &p, QZP_O_CREAT | QZP_O_WRITE, 0644, &fd), 0);
        uint64_t n = 0;
        ASSERT_EQ(qzp_write(fd, data, std::strlen(data), 0, &n), 0);
        ASSERT_EQ(qzp_close_file(fd), 0);
    }
    std::set<std::string> list(const char *dir)
    {
        std::set<std::string> out;
        qzp_path_t p = at(dir);
        qzp_descriptor_t dd = -1;
        EXPECT_EQ(qzp_open_dir(conn, &p, &dd), 0);
        qzp_dirent_t e;
        int rc;
        // The loop stops at any nonzero code, and the check after it accepts only 5006, the end of
        // the directory. A read error therefore cannot pass for a short listing.
        while ((rc = qzp_readdir(dd, &e)) == 0)
            out.insert(e.d_name);
        EXPECT_EQ(rc, 5006);
        EXPECT_EQ(qzp_close_dir(dd), 0);
        return out;
    }
    std::string su = "su1";
    std::deque<std::string> keep;
};

TEST_F(PathSim, DirectoriesStatAndListing)
{
    qzp_path_t d = at("d");
    ASSERT_EQ(qzp_mkdir(conn, &d, 0755), 0);
    make_file("d/one", "hello");
    qzp_path_t sub = at("d/sub");
    ASSERT_EQ(qzp_mkdir(conn, &sub, 0700), 0);
    qzp_stat_t st{};
    ASSERT_EQ(qzp_stat(conn, &d, &st), 0);
    // The top four mode bits give the file type: 0x4 for a directory, 0x8 for a regular file and
    // 0xA for a symbolic link.
    EXPECT_EQ(st.st_mode & 0xF000u, 0x4000u);
    qzp_path_t one = at("d/one");
    qzp_stat64_t s64{};
    ASSERT_EQ(qzp_stat64(conn, &one, &s64), 0);
    EXPECT_EQ(s64.st_mode & 0xF000u, 0x8000u);
    EXPECT_EQ(s64.st_size, 5u);
    EXPECT_EQ(s64.st_blksize, 512u);

    std::set<std::string> names = list("d");
    // Erasing a name that is not in the set does nothing, so the test holds whether or not the
    // listing includes the dot entries.
    names.erase(".");
    names.erase("..");
    EXPECT_EQ(names, (std::set<std::string>{"one", "sub"}));

    qzp_descriptor_t dd = -1;
    ASSERT_EQ(qzp_open_dir(conn, &d, &dd), 0);
    char found[64] = "";
    // Part of the name is enough: "ne" finds "one", and the full name is written to the buffer.
    EXPECT_EQ(qzpi_ksv_resolve_filename(dd, "ne", found, sizeof(found)), 0);
    EXPECT_STREQ(found, "one");
    // Puts the directory back at its start, so the 5004 for "zzz" covers all its entries and not
    // just those after "one".
    EXPECT_EQ(qzp_rewinddir(dd), 0);
    EXPECT_EQ(qzpi_ksv_resolve_filename(dd, "zzz", found, sizeof(found)), 5004);
    EXPECT_EQ(qzp_close_dir(dd), 0);

    qzp_statfs_t fs{};
    ASSERT_EQ(qzp_statfs(conn, &fs), 0);
    EXPECT_EQ(fs.f_frsize, 512u);
    EXPECT_GT(fs.f_blocks, 0u);
    // An empty name stands for the unit itself.
    qzp_path_t unit = at("");
    ASSERT_EQ(qzp_statfs_su(conn, &unit, &fs), 0);

    // The contents go first, because rmdir on d needs an empty directory.
    EXPECT_EQ(qzp_rmdir(conn, &sub), 0);
    EXPECT_EQ(qzp_unlink(conn, &one), 0);
    EXPECT_EQ(qzp_stat(conn, &one, &st), 5004);
    EXPECT_EQ(qzp_rmdir(conn, &d), 0);
}

TEST_F(PathSim, ClimbingNamesNeverReachTheAppliance)
{
    make_file("f", "x");
    // Creating the file made calls of its own. They are dropped here so that the empty list at the
    // end speaks for the refused names alone.
    srv->clear_calls();
    qzp_stat_t st{};
    // The first name would lead back to the existing file f and is still refused: the spelling
    // decides, not the place it leads to.
    for (const char *n : {"../su1/f", "a/../f", "./f", "a\\f"}) {
        qzp_path_t p = at(n);
        EXPECT_EQ(qzp_stat(conn, &p, &st), 5008) << n;
        EXPECT_EQ(qzp_unlink(conn, &p), 5008) << n;
    }
    qzp_path_t unit = at("");
    // The empty name passes for statfs_su in the test above, but not where it would remove the
    // unit.
    EXPECT_EQ(qzp_unlink(conn, &unit), 5008);
    EXPECT_EQ(qzp_rmdir_rf(conn, &unit), 5008);
    EXPECT_TRUE(srv->calls().empty());
}

TEST_F(PathSim, LinksAndRename)
{
    make_file("f", "contents");
    qzp_path_t f = at("f"), lnk = at("lnk");
    ASSERT_EQ(qzp_symlink(conn, "f", &lnk), 0);
    char buf[4];
    // size carries the room in and the length out. The link text is one character, and only that
    // byte is compared, as no terminator is promised.
    uint64_t size = sizeof(buf);
    ASSERT_EQ(qzp_readlink(conn, &lnk, buf, &size), 0);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(buf[0], 'f');
    qzp_stat_t st{};
    // lstat describes the link itself, while the stat after it follows the link to the regular
    // file.
    ASSERT_EQ(qzp_lstat(conn, &lnk, &st), 0);
    EXPECT_EQ(st.st_mode & 0xF000u, 0xA000u);
    ASSERT_EQ(qzp_stat(conn, &lnk, &st), 0);
    EXPECT_EQ(st.st_mode & 0xF000u, 0x8000u);

    // A file renamed onto itself, or onto another name of it: still there.
    qzp_path_t hard = at("hard");
    ASSERT_EQ(qzp_link(conn, &f, &hard), 0);
    EXPECT_EQ(qzp_rename(conn, &f, &f), 0);
    EXPECT_EQ(qzp_rename(conn, &f, &hard), 0);
    // This names the same file as the target, but the dot in the spelling is refused before that
    // can matter.
    qzp_path_t alias = at("./f");
    EXPECT_EQ(qzp_rename(conn, &alias, &f), 5008);
    ASSERT_EQ(qzp_stat(conn, &f, &st), 0);
    // "contents" is 8 bytes long, so the size shows that the data survived the renames and not
    // just the name.
    EXPECT_EQ(st.st_size, 8u);

    // A directory moves by name; a link moves as a link.
    qzp_path_t d = at("d"), d2 = at("d2");
    ASSERT_EQ(qzp_mkdir(conn, &d, 0755), 0);
    ASSERT_EQ(qzp_rename(conn, &d, &d2), 0);
    EXPECT_EQ(qzp_stat(conn, &d, &st), 5004);
    qzp_path_t lnk2 = at("lnk2");
    ASSERT_EQ(qzp_rename(conn, &lnk, &lnk2), 0);
    ASSERT_EQ(qzp_lstat(conn, &lnk2, &st), 0);
    EXPECT_EQ(st.st_mode & 0xF000u, 0xA000u);
    EXPECT_EQ(qzp_lstat(conn, &lnk, &st), 5004);
    ASSERT_EQ(qzp_stat(conn, &f, &st), 0);  // the target stayed where it was

    // A file that needs the appliance's copy keeps its source whatever the
    // copy does.
    qzp_path_t g = at("g");
    // Either outcome is accepted. With 0 the file must be at g, otherwise still at f, and in both
    // cases with all 8 bytes.
    int rc = qzp_rename(conn, &f, &g);
    ASSERT_EQ(qzp_stat(conn, rc == 0 ? &g : &f, &st), 0) << rc;
    EXPECT_EQ(st.st_size, 8u);

    // This second name was not part of the last rename, so it is there whichever way that went.
    qzp_path_t ch = at("hard");
    EXPECT_EQ(qzp_chmod(conn, &ch, 0600), 0);
    ASSERT_EQ(qzp_stat(conn, &ch, &st), 0);
    EXPECT_EQ(st.st_mode & 0777u, 0600u);
    EXPECT_EQ(qzp_access(conn, &ch, 0x1E), 0);     // read and write
    // 0x1F differs from 0x1E only in bit 0, the execute bit, which mode 0600 does not grant.
    EXPECT_EQ(qzp_access(conn, &ch, 0x1F), 5034);  // and execute
}

}  // namespace
