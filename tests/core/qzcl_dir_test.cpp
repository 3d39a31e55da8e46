// Directory streams and their shared listings against the fake remote layer.
#include <string>

#include "core/qzcl_path_fixture.h"
#include "support/qz_time_fake.h"

namespace {
std::string name_of(int i)
{
    // The fixed-width number lets the last name show how far a read came: after 250 entries it is
    // e0249.
    char b[16];
    std::snprintf(b, sizeof b, "e%04d", i);
    return b;
}

void make_dir(const std::string &dir, int n)
{
    qzcl_pfake_dir(dir);
    for (int i = 0; i < n; i++)
        qzcl_pfake_file(dir + "/" + name_of(i));
}

qz_int32_t open_stream(qz_int32_t cd, const char *path)
{
    qz_int32_t dfd = -1;
    qz_err_t *err = qzcl_opendir(cd, path, &dfd);
    // A failed open is recorded but does not end the test, since a fatal assertion cannot be used
    // in a function that returns a value. The caller then goes on with whatever dfd holds.
    EXPECT_EQ(err, nullptr) << path << ": " << text_of(err);
    return dfd;
}

// Reads up to n entries; their count.
int read_n(qz_int32_t dfd, int n, std::string *last = nullptr)
{
    qzcl_dirent_t ent;
    int got = 0;
    // The count is tested first, so no entry past n is consumed and no further fetch is set off.
    // Any error ends the loop, not just the end of the directory, so callers compare the count.
    while (got < n && qzcl_readdir(dfd, &ent) == nullptr) {
        got++;
        if (last != nullptr)
            *last = ent.name;
    }
    return got;
}
} // namespace

TEST(QzclDirType, FromTheModesFileTypeBits)
{
    struct {
        qz_uint32_t mode;
        qz_uint8_t type;
    } cases[] = {{0x81A4, 1}, {0x41ED, 2}, {0x2000, 3}, {0x6000, 4}, {0xA1FF, 5}, {0x1000, 6}, {0xC000, 0}, {0, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(qzcl_dirent_type(c.mode), c.type) << std::hex << c.mode;
}

TEST_F(QzclPaths, EmptyDirectoryEndsAtOnce)
{
    qz_int32_t cd = conn_at(40);
    qzcl_pfake_dir("su1/empty");
    qz_int32_t dfd = open_stream(cd, "su1/empty");
    qzcl_dirent_t ent;
    qz_err_t *err = qzcl_readdir(dfd, &ent);
    // The end of a directory is reported as an error with its own code, not as success with an
    // empty entry.
    EXPECT_EQ(code_of(err), QZ_ERR_EMPTY);
    EXPECT_EQ(text_of(err), "end of directory");
    ASSERT_EQ(qzcl_closedir(dfd), nullptr);
    // A stream occupies a file slot, which closing must give back.
    EXPECT_EQ(qzcl->num_open_files, 0);
}

TEST_F(QzclPaths, ListingsAreFetched250AtATimeAndSharedForTwoSeconds)
{
    qz_fake_clock clock(1700000000);
    qz_int32_t cd = conn_at(40);
    make_dir("su1/big", 600);
    qz_int32_t a = -1, b = -1;
    ASSERT_EQ(qzcl_opendir(cd, "su1/big", &a), nullptr);
    EXPECT_EQ(read_n(a, 250), 250);
    EXPECT_EQ(qzcl_pfake_count("readdir"), 1);
    // A second stream from the start is served from the cached first 250.
    ASSERT_EQ(qzcl_opendir(cd, "su1/big", &b), nullptr);
    std::string last;
    EXPECT_EQ(read_n(b, 250, &last), 250);
    EXPECT_EQ(last, name_of(249));
    EXPECT_EQ(qzcl_pfake_count("readdir"), 1);
    // The rest of the first stream: two more calls, then the end.
    EXPECT_EQ(read_n(a, 1000, &last), 350);
    EXPECT_EQ(last, name_of(599));
    // 600 entries arrive as 250 + 250 + 100, and finding the end costs no fourth call.
    EXPECT_EQ(qzcl_pfake_count("readdir"), 3);
    // Past two seconds a listing is refilled.
    ASSERT_EQ(qzcl_rewinddir(b), nullptr);
    clock.advance_sec(3);
    EXPECT_EQ(read_n(b, 1), 1);
    EXPECT_EQ(qzcl_pfake_count("readdir"), 4);
    // So is one whose age turns negative when the clock is set back.
    ASSERT_EQ(qzcl_rewinddir(b), nullptr);
    // No time has passed since the refill, so this read comes from the cache. It shows that the
    // next fetch is due to the clock step alone.
    EXPECT_EQ(read_n(b, 1), 1);
    EXPECT_EQ(qzcl_pfake_count("readdir"), 4);
    // If the age were only compared with the upper limit, a negative one would pass as fresh and
    // the old listing would be served until the clock caught up.
    clock.step_wall_sec(-60);
    ASSERT_EQ(qzcl_rewinddir(b), nullptr);
    EXPECT_EQ(read_n(b, 1), 1);
    EXPECT_EQ(qzcl_pfake_count("readdir"), 5);
    ASSERT_EQ(qzcl_closedir(a), nullptr);
    ASSERT_EQ(qzcl_closedir(b), nullptr);
}

TEST_F(QzclPaths, TellSeekAndRewind)
{
    qz_int32_t cd = conn_at(40);
    make_dir("su1/d", 5);
    qz_int32_t dfd = open_stream(cd, "su1/d");
    qzcl_dirent_t ent;
    ASSERT_EQ(qzcl_readdir(dfd, &ent), nullptr);
    ASSERT_EQ(qzcl_readdir(dfd, &ent), nullptr);
    EXPECT_STREQ(ent.name, "e0001");
    EXPECT_EQ(ent.type, 1);
    qz_uint64_t pos = 0;
    ASSERT_EQ(qzcl_telldir(dfd, &pos), nullptr);
    // The position is the offset of the entry returned last, and seeking to it continues with the
    // entry after it: told at e0001, the stream resumes at e0002.
    EXPECT_EQ(pos, ent.offset);
    ASSERT_EQ(qzcl_readdir(dfd, &ent), nullptr);
    ASSERT_EQ(qzcl_readdir(dfd, &ent), nullptr);
    ASSERT_EQ(qzcl_seekdir(dfd, pos), nullptr);
    ASSERT_EQ(qzcl_readdir(dfd, &ent), nullptr);
    EXPECT_STREQ(ent.name, "e0002");
    ASSERT_EQ(qzcl_rewinddir(dfd), nullptr);
    ASSERT_EQ(qzcl_readdir(dfd, &ent), nullptr);
    EXPECT_STREQ(ent.name, "e0000");
    ASSERT_EQ(qzcl_closedir(dfd), nullptr);
}

TEST_F(QzclPaths, ACreateInTheDirectoryDropsItsListing)
{
    qz_int32_t cd = conn_at(40);
    make_dir("su1/d", 2);
    qz_int32_t dfd = open_stream(cd, "su1/d");
    EXPECT_EQ(read_n(dfd, 10), 2);
    ASSERT_EQ(qzcl_mkdir(cd, "su1/d/sub", 0755), nullptr);
    // The stream stands at its end and must go back to the start. Were the listing not dropped,
    // the two cached entries would normally be served again, being under two seconds old.
    ASSERT_EQ(qzcl_rewinddir(dfd), nullptr);
    EXPECT_EQ(read_n(dfd, 10), 3);
    EXPECT_EQ(qzcl_pfake_count("readdir"), 2);
    ASSERT_EQ(qzcl_closedir(dfd), nullptr);
}

TEST_F(QzclPaths, AFileIsNoStream)
{
    qz_int32_t cd = conn_at(40);
    qzcl_pfake_file("su1/f");
    // Starts at a plausible value, so the check for -1 proves that a failed open overwrites it.
    qz_int32_t dfd = 7;
    qz_err_t *err = qzcl_opendir(cd, "su1/f", &dfd);
    EXPECT_EQ(code_of(err), QZ_ERR_INVALID_ARG);
    EXPECT_EQ(text_of(err), "not a directory");
    EXPECT_EQ(dfd, -1);
    // The refusal must also give back any slot taken on the way, in the global count and the
    // connection's own.
    EXPECT_EQ(qzcl->num_open_files, 0);
    EXPECT_EQ(qzcl->conn[cd].num_open_files, 0);
    EXPECT_EQ(code_of(qzcl_opendir(cd, "su1/nosuch", &dfd)), QZ_ERR_NOT_FOUND);
    EXPECT_EQ(qzcl->num_open_files, 0);

    // The descriptor of an ordinary file is refused by the stream calls too, including the close,
    // so it still needs close_file.
    qzcl_file_t *f = open_at(cd, "su1/f");
    qzcl_dirent_t ent;
    EXPECT_EQ(text_of(qzcl_readdir(f->dfd, &ent)), "not a directory");
    qz_uint64_t pos;
    EXPECT_EQ(code_of(qzcl_telldir(f->dfd, &pos)), QZ_ERR_INVALID_ARG);
    EXPECT_EQ(code_of(qzcl_closedir(f->dfd)), QZ_ERR_INVALID_ARG);
    close_file(f);
}

TEST_F(QzclPaths, LongNamesAndFaultyAnswersStayBounded)
{
    qz_int32_t cd = conn_at(40);
    std::string longname(1020, 'L');
    qzcl_pfake_dir("su1/d");
    qzcl_pfake_file("su1/d/" + longname);
    qz_int32_t dfd = open_stream(cd, "su1/d");
    qzcl_dirent_t ent;
    ASSERT_EQ(qzcl_readdir(dfd, &ent), nullptr);
    EXPECT_EQ(std::string(ent.name), longname);
    ASSERT_EQ(qzcl_closedir(dfd), nullptr);

    // An answer claiming 251 entries with unterminated names.
    make_dir("su1/many", 300);
    qzcl_pfake_readdir_misbehave(251, true);
    dfd = open_stream(cd, "su1/many");
    ASSERT_EQ(qzcl_readdir(dfd, &ent), nullptr);
    // An unterminated name is cut at 1020 characters, the same length that came through whole
    // above.
    EXPECT_EQ(std::string(ent.name), std::string(1020, 'n'));
    // With the entry read above this makes 300, the number of files created: the overstated count
    // neither adds an entry nor loses one.
    EXPECT_EQ(read_n(dfd, 1000), 299);
    qzcl_pfake_readdir_misbehave(0, false);
    ASSERT_EQ(qzcl_closedir(dfd), nullptr);
}

TEST_F(QzclPaths, OneUsersListingIsNeverAnothersAnswer)
{
    qz_int32_t a = conn_at(40);
    qz_int32_t b = conn_at(40);
    // Set before either stream is opened. Path and call sequence are the same for both
    // connections, so the second fetch shows that the user is part of what identifies a cached
    // listing.
    qzcl->conn[b].nfs_conn.auth_uid = 1001;
    make_dir("su1/d", 3);
    qz_int32_t da = -1, db = -1;
    ASSERT_EQ(qzcl_opendir(a, "su1/d", &da), nullptr);
    EXPECT_EQ(read_n(da, 10), 3);
    ASSERT_EQ(qzcl_opendir(b, "su1/d", &db), nullptr);
    EXPECT_EQ(read_n(db, 10), 3);
    EXPECT_EQ(qzcl_pfake_count("readdir"), 2);
    ASSERT_EQ(qzcl_closedir(da), nullptr);
    ASSERT_EQ(qzcl_closedir(db), nullptr);
}
