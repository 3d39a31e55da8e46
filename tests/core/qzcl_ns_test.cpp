// Namespace operations against the fake remote layer: the remote call, and
// the handle cache, listings and open files kept consistent with it.
#include <string>

#include "core/qzcl_path_fixture.h"
#include "support/qz_time_fake.h"

namespace {
// Reads a whole directory through a fresh stream; the number of entries.
int read_all(qz_int32_t cd, const char *path)
{
    // Each call opens a stream of its own, so when a second read causes no remote call the listing
    // must have come from a cache outside the stream. The count ends at the first result that is
    // not null.
    qz_int32_t dfd = -1;
    EXPECT_EQ(qzcl_opendir(cd, path, &dfd), nullptr);
    int n = 0;
    qzcl_dirent_t ent;
    while (qzcl_readdir(dfd, &ent) == nullptr)
        n++;
    EXPECT_EQ(qzcl_closedir(dfd), nullptr);
    return n;
}
} // namespace

TEST_F(QzclPaths, MkdirAtTheRootUsesTheRootHandleAndDropsTheRootListing)
{
    qz_int32_t cd = conn_at(40, true);
    qzcl_pfake_dir("su1");
    EXPECT_EQ(read_all(cd, "/"), 1);
    EXPECT_EQ(read_all(cd, "/"), 1);
    // Two reads, one remote call: the second was served from the cached listing. This has to hold
    // first, or the later count of 2 would not prove that mkdir dropped it.
    ASSERT_EQ(qzcl_pfake_count("readdir"), 1);
    ASSERT_EQ(qzcl_mkdir(cd, "/su2/", 0755), nullptr);
    // The slashes around the name are gone, and no lookup follows because the parent is the root,
    // whose handle is already known.
    EXPECT_EQ(last_call(), "mkdir su2 cd=" + std::to_string(cd));
    EXPECT_EQ(qzcl_pfake_count("lookup"), 0);
    EXPECT_EQ(read_all(cd, "/"), 2);
    EXPECT_EQ(qzcl_pfake_count("readdir"), 2);
    // A path with a ".." component is refused, even where it would stay inside the tree.
    EXPECT_EQ(code_of(qzcl_mkdir(cd, "su1/../x", 0755)), QZ_ERR_INVALID_ARG);
}

TEST_F(QzclPaths, DirectoryRenameMovesOpenFilesAndForgetsCachedHandlesBelow)
{
    // Runs with both settings of the bypass, since cached handles must be forgotten either way;
    // the value is printed on failure.
    for (bool bypass : {false, true}) {
        qz_int32_t cd = caching_conn(bypass);
        qzcl_pfake_file("su1/d1/x", 3);
        qzcl_pfake_file("su1/d1/y/z", 4);
        qzcl_stat_t st{};
        ASSERT_EQ(qzcl_stat(cd, "su1/d1/y/z", &st), nullptr); // cached below d1
        qzcl_file_t *f = open_at(cd, "su1/d1/x");
        ASSERT_EQ(qzcl_rename(cd, "su1/d1", "su1/d2"), nullptr);
        // Only the leading su1/d1 is replaced and the rest of the path is kept, so the open file
        // follows its directory.
        EXPECT_STREQ(f->nv->path, "su1/d2/x");
        // The handle cached for d1/y/z names d2/y/z now: it must be gone.
        EXPECT_EQ(code_of(qzcl_stat(cd, "su1/d1/y/z", &st)), QZ_ERR_NOT_FOUND) << bypass;
        EXPECT_EQ(code_of(qzcl_stat(cd, "su1/d1/x", &st)), QZ_ERR_NOT_FOUND) << bypass;
        // The size of 4 shows that the new name reaches the file that was moved, not merely some
        // entry.
        ASSERT_EQ(qzcl_stat(cd, "su1/d2/y/z", &st), nullptr);
        EXPECT_EQ(st.size, 4u);
        close_file(f);
    }
}

TEST_F(QzclPaths, FileRenameOverAnOpenFileMarksItGone)
{
    qz_int32_t cd = conn_at(40);
    qzcl_pfake_file("su1/f1");
    qzcl_pfake_file("su1/f2");
    qzcl_file_t *a = open_at(cd, "su1/f1");
    qzcl_file_t *b = open_at(cd, "su1/f2");
    ASSERT_EQ(qzcl_rename(cd, "su1/f1", "su1/f2"), nullptr);
    EXPECT_EQ(last_call(), "rename su1/f1 su1/f2");
    EXPECT_STREQ(a->nv->path, "su1/f2");
    EXPECT_EQ(a->gone, 0u);
    // The rename replaced the file that b has open, so b no longer has a name, while a takes over
    // the path su1/f2.
    EXPECT_EQ(b->gone, 1u);
    qzcl_file_t *found = nullptr;
    ASSERT_EQ(qzcl_get_file_by_pathname(cd, "su1/f2", &found), nullptr);
    // Both slots have been known as su1/f2; the lookup must skip the one marked gone. It also
    // takes a reference, which the put below returns.
    EXPECT_EQ(found, a);
    qzcl_put_file(found);
    close_file(a);
    close_file(b);
    EXPECT_EQ(code_of(qzcl_rename(cd, nullptr, "x")), QZ_ERR_INVALID_ARG);
}

// Does its own start and stop and takes a file slot directly, because a path this long is needed
// only in the local table and never opened remotely.
TEST(QzclNsPaths, MovedPathsThatNoLongerFitMarkTheFileGone)
{
    qz_test_runtime_init();
    qzcl_fake_reset();
    ASSERT_EQ(qzcl_init(QZCL_KEY_REMOTE, 0, 0, nullptr), nullptr);
    qzcl_fake_conn_params p;
    qz_int32_t cd = qzcl_fake_connect(p);
    // 6 + 1000 = 1006 characters fit in a slot. Replacing the 5 of su1/d by 104 gives 1105, which
    // no longer fits.
    std::string deep = "su1/d/" + std::string(1000, 'x');
    qzcl_file_t *f = nullptr;
    ASSERT_EQ(qzcl_alloc_file_slot(&qzcl->conn[cd], &f, deep.c_str()), nullptr);
    // Set by hand because no open call was made; the slot has to count as an open file for the
    // path change to matter to it.
    f->nv->state = QZCL_NV_FILE_OPEN;
    qzcl_change_open_file_paths(qzcl->conn[cd].system_name, "su1/d", ("su1/" + std::string(100, 'n')).c_str(), 0);
    EXPECT_EQ(f->gone, 1u);
    // The old path stays whole. A shortened new one could name some other file.
    EXPECT_EQ(std::string(f->nv->path), deep);
    // The slot goes back to the shared table, so the library's mutex is held around the release.
    qz_mutex_lock(&qzcl->mutex);
    qzcl_dealloc_file_slot(f);
    qz_mutex_unlock(&qzcl->mutex);
    qzcl_fake_disconnect(cd);
    EXPECT_EQ(qzcl_uninit(), nullptr);
    qz_test_runtime_shutdown();
}

TEST_F(QzclPaths, UnlinkAndRmdirMarkOpenFilesAndDropTheirHandles)
{
    set_bypass(true);
    qz_int32_t cd = conn_at(40, true);
    qzcl_pfake_file("su1/d/a");
    qzcl_pfake_file("su1/f");
    qzcl_file_t *a = open_at(cd, "su1/d/a");
    qzcl_file_t *f = open_at(cd, "su1/f");
    qzcl_stat_t st{};
    ASSERT_EQ(qzcl_unlink(cd, "su1/f"), nullptr);
    EXPECT_EQ(f->gone, 1u);
    qzcl_pfake_file("su1/f", 9); // made again by someone else
    // The size of 9 belongs to the new file, so the handle cached for the removed one was not used
    // again.
    ASSERT_EQ(qzcl_stat(cd, "su1/f", &st), nullptr);
    EXPECT_EQ(st.size, 9u);
    ASSERT_EQ(qzcl_rmdir(cd, "su1/d"), nullptr);
    // Only the directory was named, yet the open file below it is marked too: the match covers
    // everything under the path.
    EXPECT_EQ(a->gone, 1u);
    EXPECT_EQ(code_of(qzcl_stat(cd, "su1/d/a", &st)), QZ_ERR_NOT_FOUND);
    close_file(a);
    close_file(f);
}

TEST_F(QzclPaths, UnlinkOfARetentionLockedFileOnOlderAppliances)
{
    // A fixed clock makes the comparison with atime exact: 3600 seconds ahead counts as locked,
    // 3600 seconds behind does not.
    qz_fake_clock clock(1700000000);
    qz_int32_t cd = conn_at(53);
    qzcl_pfake_file("su1/f");
    qzcl_pfake_find("su1/f")->atime = 1700000000 + 3600;
    qzcl_pfake_fail("remove", QZ_ERR_PRIVILEGE);
    qz_err_t *err = qzcl_unlink(cd, "su1/f");
    // The appliance answers only with a privilege error. For version 53 the library looks at
    // atime, finds it in the future and replaces the error by this clearer one.
    EXPECT_EQ(code_of(err), 5520);
    EXPECT_EQ(text_of(err), "Cannot delete or modify a retention locked file");
    qzcl_pfake_find("su1/f")->atime = 1700000000 - 3600;
    // The failure is armed anew before each unlink. With atime in the past the privilege error has
    // some other cause and passes through unchanged.
    qzcl_pfake_fail("remove", QZ_ERR_PRIVILEGE);
    EXPECT_EQ(code_of(qzcl_unlink(cd, "su1/f")), QZ_ERR_PRIVILEGE);
    // From version 54 the appliance says so itself.
    qz_int32_t cur = conn_at(54);
    qzcl_pfake_find("su1/f")->atime = 1700000000 + 3600;
    qzcl_pfake_fail("remove", QZ_ERR_PRIVILEGE);
    EXPECT_EQ(code_of(qzcl_unlink(cur, "su1/f")), QZ_ERR_PRIVILEGE);
}

TEST_F(QzclPaths, LinksAndReadlink)
{
    qz_int32_t cd = conn_at(40);
    qzcl_pfake_dir("su1/d");
    qzcl_pfake_file("su1/f");
    ASSERT_EQ(qzcl_symlink(cd, "su1/d", "l", "abcdef"), nullptr);
    EXPECT_EQ(last_call(), "symlink su1/d/l -> abcdef");
    char buf[16] = {};
    // In and out: the room in the buffer on entry, the bytes stored on return. The target has 6
    // characters, so 3 are stored and the rest is cut without an error.
    qz_uint64_t size = 3;
    qzcl_stat64_t st{};
    ASSERT_EQ(qzcl_readlink(cd, "su1/d/l", buf, &size, &st, 0), nullptr);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");
    // The fourth byte was not overwritten with target text. Callers should go by size and not
    // count on a terminator.
    EXPECT_EQ(buf[3], '\0');
    // The top four mode bits hold the file type: 0xA000 is a symbolic link, 0x8000 a regular file.
    EXPECT_EQ(st.mode & 0xF000u, 0xA000u);
    // Flags 1: a non-link answers with its attributes.
    size = sizeof buf;
    ASSERT_EQ(qzcl_readlink(cd, "su1/f", buf, &size, &st, 1), nullptr);
    EXPECT_EQ(st.mode & 0xF000u, 0x8000u);

    // Empties the record of calls, so the check below proves that the long target was refused
    // before anything was sent. The directory and files have to be made again afterwards.
    qzcl_pfake_reset();
    std::string long_target(QZCL_MAX_PATH + 1, 't');
    qz_err_t *err = qzcl_symlink(cd, "su1/d", "m", long_target.c_str());
    EXPECT_EQ(code_of(err), QZ_ERR_INVALID_ARG);
    EXPECT_EQ(text_of(err), "link_string too long");
    EXPECT_TRUE(qzcl_pfake_calls().empty());

    qzcl_pfake_dir("su1/d");
    EXPECT_EQ(code_of(qzcl_symlink(cd, "su1/d", "..", "x")), QZ_ERR_INVALID_ARG);
    qzcl_pfake_file("su1/f");
    qzcl_pfake_link("su1/lf", "f");
    ASSERT_EQ(qzcl_link(cd, "su1/lf", "su1/d/hard"), nullptr);
    // The source su1/lf is a symbolic link, and the hard link goes to the file it points to, not
    // to the link itself.
    EXPECT_EQ(last_call(), "link su1/d/hard <- su1/f");
    std::string long_path(QZCL_MAX_PATH + 1, 'p');
    err = qzcl_link(cd, "su1/f", long_path.c_str());
    EXPECT_EQ(text_of(err), "link_pathname too long");
}
