// Attribute calls by path and by open file against the fake remote layer.
#include <string>

#include "core/qzcl_path_fixture.h"
#include "support/qz_time_fake.h"

TEST_F(QzclPaths, StatOfAnOpenPathUsesTheOpenFile)
{
    qz_int32_t cd = conn_at(40);
    qzcl_pfake_file("su1/f", 42);
    qzcl_file_t *f = open_at(cd, "su1/f");
    // The reset clears the recorded calls, so the counts below start from zero; the file is
    // registered again after it so that the getattr still finds it.
    qzcl_pfake_reset();
    qzcl_pfake_file("su1/f", 42);
    // The open file answers through its own handle: no lookup.
    qzcl_stat_t st{};
    // The doubled and leading slashes still match the file opened as su1/f, so the comparison is
    // made on a cleaned path rather than on the raw string.
    ASSERT_EQ(qzcl_stat(cd, "/su1//f", &st), nullptr);
    EXPECT_EQ(qzcl_pfake_count("lookup"), 0);
    EXPECT_EQ(qzcl_pfake_count("getattr"), 1);
    qzcl_stat64_t st64{};
    ASSERT_EQ(qzcl_fstat64(f->dfd, &st64), nullptr);
    EXPECT_EQ(qzcl_pfake_count("getattr64"), 1);
    close_file(f);
    EXPECT_EQ(code_of(qzcl_stat(cd, std::string(QZCL_MAX_PATH + 1, 'a').c_str(), &st)), QZ_ERR_INVALID_ARG);
}

TEST_F(QzclPaths, LstatReportsTheLinkAndStatItsTarget)
{
    qzcl_pfake_file("su1/f", 42);
    qzcl_pfake_link("su1/l", "f");
    // Below version 32 links are not followed: stat reports the link too.
    for (qz_uint32_t version : {31u, 40u}) {
        qz_int32_t cd = conn_at(version);
        // The top four mode bits give the file type: 0xA000 is a symbolic link, 0x8000 a regular
        // file. At version 31 the expected stat result is therefore 0xA000, at version 40 it is
        // 0x8000.
        qz_uint32_t target = version >= 32 ? 0x8000u : 0xA000u;
        qzcl_stat_t st{};
        ASSERT_EQ(qzcl_lstat(cd, "su1/l", &st), nullptr);
        EXPECT_EQ(st.mode & 0xF000u, 0xA000u);
        ASSERT_EQ(qzcl_stat(cd, "su1/l", &st), nullptr);
        EXPECT_EQ(st.mode & 0xF000u, target);
        qzcl_stat64_t st64{};
        ASSERT_EQ(qzcl_lstat64(cd, "su1/l", &st64), nullptr);
        EXPECT_EQ(st64.mode & 0xF000u, 0xA000u);
        ASSERT_EQ(qzcl_stat64(cd, "su1/l", &st64), nullptr);
        EXPECT_EQ(st64.mode & 0xF000u, target);
    }
    // Both readlinks come from the version 40 pass, one for stat and one for stat64. The lstat
    // calls and the whole version 31 pass add none.
    EXPECT_EQ(qzcl_pfake_count("readlink"), 2);
}

TEST_F(QzclPaths, AccessModesMapToNfsBits)
{
    qz_int32_t cd = conn_at(40);
    qzcl_pfake_file("su1/f");
    // Mode 0 asks just whether the path exists, so the lookup answers it and no access call goes
    // out; a missing name still fails.
    ASSERT_EQ(qzcl_access(cd, "su1/f", 0), nullptr);
    EXPECT_EQ(qzcl_pfake_count("access"), 0);
    EXPECT_EQ(code_of(qzcl_access(cd, "su1/nosuch", 0)), QZ_ERR_NOT_FOUND);
    struct {
        qz_uint32_t mode, bits;
    } cases[] = {{4, 0x1}, {2, 0x4}, {1, 0x20}, {7, 0x25}, {6, 0x5}};
    for (const auto &c : cases) {
        ASSERT_EQ(qzcl_access(cd, "su1/f", c.mode), nullptr);
        EXPECT_EQ(last_call(), "access su1/f " + std::to_string(c.bits)) << c.mode;
    }
    qz_err_t *err = qzcl_access(cd, "su1/f", 8);
    EXPECT_EQ(code_of(err), QZ_ERR_INVALID_ARG);
    EXPECT_EQ(text_of(err), "invalid mode (0x8) specified");
    // With read alone granted, mode 2 asks for 0x4 and gets nothing back. The call itself succeeds
    // remotely, so the refusal comes from comparing the granted bits with the requested ones.
    qzcl_pfake_find("su1/f")->granted = 0x1;
    EXPECT_EQ(code_of(qzcl_access(cd, "su1/f", 2)), QZ_ERR_PRIVILEGE);
}

TEST_F(QzclPaths, OwnerModeAndTimes)
{
    qz_fake_clock clock(1700000000);
    qz_int32_t cd = conn_at(40);
    qzcl_pfake_file("su1/f");
    qzcl_file_t *f = open_at(cd, "su1/f");
    // An id of -1 means leave it as it is, so that field is missing from the request. With both at
    // -1 an empty setattr is still sent, unlike utime below, which then sends nothing.
    ASSERT_EQ(qzcl_fchown(f->dfd, -1, 100), nullptr);
    EXPECT_EQ(last_call(), "setattr su1/f gid=100");
    ASSERT_EQ(qzcl_fchown(f->dfd, -1, -1), nullptr);
    EXPECT_EQ(last_call(), "setattr su1/f");
    // The fake logs modes in decimal: 0600 is 384 and 0640 is 416.
    ASSERT_EQ(qzcl_fchmod(f->dfd, 0600), nullptr);
    EXPECT_EQ(last_call(), "setattr su1/f mode=384");
    ASSERT_EQ(qzcl_chmod(cd, "su1/f", 0640), nullptr);
    EXPECT_EQ(last_call(), "setattr su1/f mode=416");
    close_file(f);

    qzcl_pfake_reset();
    qzcl_pfake_file("su1/f");
    // The low 32 bits of 0x1FFFFFFFF are all ones, the same as those of -1, so both entries count
    // as times to keep.
    const qz_int64_t keep_both[2] = {0x1FFFFFFFFll, -1};
    ASSERT_EQ(qzcl_utime(cd, "su1/f", keep_both), nullptr);
    EXPECT_TRUE(qzcl_pfake_calls().empty());
    const qz_int64_t only_mtime[2] = {-1, 1234};
    ASSERT_EQ(qzcl_utime(cd, "su1/f", only_mtime), nullptr);
    EXPECT_EQ(last_call(), "setattr su1/f mtime=1234");
    // A null times pointer sets both times to the current time, which the fake clock fixes at
    // 1700000000.
    ASSERT_EQ(qzcl_utime(cd, "su1/f", nullptr), nullptr);
    EXPECT_EQ(last_call(), "setattr su1/f atime=1700000000 mtime=1700000000");
}

TEST_F(QzclPaths, TruncateOfAStreamIsRefusedAndSticks)
{
    qz_int32_t cd = conn_at(40);
    qzcl_pfake_dir("su1/d");
    qzcl_pfake_file("su1/f");
    qz_int32_t dfd = -1;
    ASSERT_EQ(qzcl_opendir(cd, "su1/d", &dfd), nullptr);
    EXPECT_EQ(code_of(qzcl_ftruncate(dfd, 0)), QZ_ERR_FILE_IS_DIR);
    EXPECT_EQ(code_of(qzcl_get_filep_error(dfd)), QZ_ERR_FILE_IS_DIR);
    // On an open file a null figures pointer gives QZ_ERR_INVALID_ARG; on the directory stream the
    // directory error is reported ahead of it.
    EXPECT_EQ(code_of(qzcl_comp_stats(dfd, nullptr)), QZ_ERR_FILE_IS_DIR);
    ASSERT_EQ(qzcl_closedir(dfd), nullptr);

    qzcl_file_t *f = open_at(cd, "su1/f");
    qzcl_pfake_reset();
    qzcl_pfake_file("su1/f");
    // The reset dropped the fake's files, so the handle from the open is cleared and resolved
    // again before the truncate uses it.
    f->nv->fh = {};
    qzcl_conn_t *c = &qzcl->conn[cd];
    ASSERT_EQ(qzcl_resolve_pathname(&c, "su1/f", &f->nv->fh), nullptr);
    ASSERT_EQ(qzcl_ftruncate(f->dfd, 77), nullptr);
    auto calls = qzcl_pfake_calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "setattr su1/f size=77");
    EXPECT_EQ(calls.back(), "sync");
    // The injected failure must be returned by the truncate and also stay on the open file, where
    // qzcl_get_filep_error reads it afterwards.
    qzcl_pfake_fail("setattr", QZ_ERR_IO);
    EXPECT_EQ(code_of(qzcl_ftruncate(f->dfd, 1)), QZ_ERR_IO);
    EXPECT_EQ(code_of(qzcl_get_filep_error(f->dfd)), QZ_ERR_IO);
    close_file(f);
}

TEST_F(QzclPaths, ExtendedStatAndVersionGates)
{
    qzcl_pfake_file("su1/f");
    qzcl_pfake_find("su1/f")->mtime = 99;
    qzcl_pfake_find("su1/f")->mtime_nsec = 5;
    qz_int32_t old = conn_at(33);
    qz_int32_t cur = conn_at(34);
    // Left uninitialized on purpose of the check below: the zero ext_word has to be written by the
    // version 33 fallback, which fills the times from plain attributes.
    qzcl_ext_stat_t st;
    ASSERT_EQ(qzcl_ext_lstat(old, 0xF, "su1/f", &st), nullptr);
    EXPECT_EQ(st.ext_time.sec, 99u);
    EXPECT_EQ(st.ext_time.nsec, 5u);
    EXPECT_EQ(st.ext_word, 0u);
    EXPECT_EQ(qzcl_pfake_count("extgetattr"), 0);
    ASSERT_EQ(qzcl_ext_lstat(cur, 0xF, "su1/f", &st), nullptr);
    EXPECT_EQ(last_call(), "extgetattr flags=15");
    EXPECT_EQ(st.ext_time.sec, 7u);
    EXPECT_EQ(st.ext_word, 9u);

    qzcl_file_t *f = open_at(old, "su1/f");
    ASSERT_EQ(qzcl_ext_fstat(0x1, f->dfd, &st), nullptr);
    EXPECT_EQ(st.ext_time.sec, 99u);
    close_file(f);

    EXPECT_EQ(code_of(qzcl_access_ext(old, "su1/f", 1)), QZ_ERR_NOT_SUPPORTED);
    ASSERT_EQ(qzcl_access_ext(cur, "su1/f", 0x80), nullptr);
    EXPECT_EQ(last_call(), "access_ext 128");

    qz_int32_t ancient = conn_at(8);
    qzcl_file_t *g = open_at(ancient, "su1/f");
    qz_uint32_t sum = 0, kind = 0;
    qz_err_t *err = qzcl_checksum_file(g->dfd, &sum, &kind, nullptr);
    EXPECT_EQ(code_of(err), QZ_ERR_NOT_SUPPORTED);
    EXPECT_EQ(text_of(err), "checksum not supported on qzr1.example");
    close_file(g);
}

TEST_F(QzclPaths, ChecksumAndCompressionFiguresOfAnOpenFile)
{
    qz_int32_t cd = conn_at(40);
    qzcl_pfake_file("su1/f", 4096);
    qzcl_file_t *f = open_at(cd, "su1/f");
    // The kind goes in as 0, the request carries kind=1 and 2 comes back, so the output reflects
    // the answer and not what was asked for.
    qz_uint32_t sum = 0, kind = 0;
    qz_uint64_t size = 0;
    ASSERT_EQ(qzcl_checksum_file(f->dfd, &sum, &kind, &size), nullptr);
    EXPECT_EQ(last_call(), "checksum su1/f kind=1");
    EXPECT_EQ(sum, 0xC0FFEEu);
    EXPECT_EQ(kind, 2u);
    EXPECT_EQ(size, 4096u);
    // Outputs the caller does not want may be null.
    ASSERT_EQ(qzcl_checksum_file(f->dfd, nullptr, nullptr, nullptr), nullptr);
    qz_uint64_t figures[5] = {};
    ASSERT_EQ(qzcl_comp_stats(f->dfd, figures), nullptr);
    EXPECT_EQ(last_call(), "compstats su1/f");
    EXPECT_EQ(figures[4] - figures[0], 4u);
    EXPECT_EQ(code_of(qzcl_comp_stats(f->dfd, nullptr)), QZ_ERR_INVALID_ARG);
    close_file(f);
}

TEST_F(QzclPaths, StatfsWithoutAPathUsesTheRootHandle)
{
    qz_int32_t cd = conn_at(40);
    qzcl_pfake_dir("su1/d");
    qzcl_statfs_t fs{};
    ASSERT_EQ(qzcl_statfs(cd, nullptr, &fs), nullptr);
    // The empty path in the single logged call shows that the root handle is used directly, with
    // no lookup before it.
    EXPECT_EQ(qzcl_pfake_calls(), std::vector<std::string>{"statfs "});
    EXPECT_EQ(fs.bsize, 512u);
    EXPECT_EQ(fs.namelen, 255u);
    ASSERT_EQ(qzcl_statfs(cd, "su1/d", &fs), nullptr);
    EXPECT_EQ(last_call(), "statfs su1/d");
    EXPECT_EQ(code_of(qzcl_statfs(cd, "su1/d", nullptr)), QZ_ERR_INVALID_ARG);
}
