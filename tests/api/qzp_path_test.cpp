// Path and stat exports on the core double.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/qzp_dt.h"
#include "qzp_plugin_test_env.h"
#include "support/qz_time_fake.h"
#include "support/qzp_core_fake_paths.h"

namespace {

// The path double keeps one state for the whole process, so it is reset before and after each
// test. Otherwise objects, injected failures and recorded calls would leak into the next one. pf
// points at the current state.
class PathTest : public qzp_test::ConnectedTest {
protected:
    void SetUp() override
    {
        ConnectedTest::SetUp();
        pf = &qzp_paths_fake_reset();
    }
    void TearDown() override
    {
        qzp_paths_fake_reset();
        ConnectedTest::TearDown();
    }
    // Objects are keyed by the joined "unit/name" text. Inode numbers matter to the rename tests,
    // where two keys with the same number are one file.
    void add(const std::string &path, qz_uint32_t mode, qz_uint64_t ino, const std::string &link = "")
    {
        qzp_paths_fake::object o;
        o.mode = mode;
        o.ino = ino;
        o.link = link;
        pf->objects[path] = o;
    }
    std::vector<std::string> calls() { return pf->calls; }
    qzp_paths_fake *pf = nullptr;
};

// The path record wants writable char pointers. The string must outlive the record and stay
// unchanged while the record is in use.
char *c(std::string &s) { return s.data(); }

TEST_F(PathTest, JoinedLengthLimit)
{
    // The limit of 1008 counts the unit and the name without the slash between them: 3 + 1005 =
    // 1008 passes, and 3 + 1006 = 1009 is refused.
    std::string su = "su1", n1008(1008 - 3, 'p'), n1009(1009 - 3, 'p');
    qzp_path_t ok{c(su), c(n1008)}, bad{c(su), c(n1009)};
    qzp_stat_t st{};
    add("su1/" + n1008, 0x81A4, 5);
    EXPECT_EQ(qzp_stat(conn, &ok, &st), 0);
    pf->calls.clear();
    EXPECT_EQ(qzp_stat(conn, &bad, &st), 5008);
    // The calls were cleared after the good stat, so an empty list means that the long name was
    // stopped before the core.
    EXPECT_TRUE(pf->calls.empty());
}

// Names that climb out of the unit, alias it, or name the unit itself where
// something would be removed or replaced: refused before any call.
TEST_F(PathTest, RefusedNamesReachNothing)
{
    // The rows cover both halves of a path: dots and a backslash in the name, and dots or nothing
    // at all in the unit.
    struct row {
        const char *su, *name;
    } climbing[] = {{"su1", "."},    {"su1", ".."},     {"su1", "a/../b"}, {"su1", "a/./b"},
                    {"su1", "a\\b"}, {"..", "a"},       {".", "a"},        {"su1/..", "x"},
                    {"", "a"},       {"su1", "a/.."}};
    qzp_stat_t st{};
    qzp_statfs_t fs{};
    for (const row &r : climbing) {
        SCOPED_TRACE(std::string(r.su) + " | " + r.name);
        std::string su = r.su, name = r.name;
        qzp_path_t p{c(su), c(name)};
        std::string ok_su = "su1", ok_name = "dst";
        // A good path for the other end of the two-path calls. Rename is tried both ways round, so
        // a check of the source alone or of the target alone would be caught.
        qzp_path_t ok{c(ok_su), c(ok_name)};
        qzp_stat64_t st64{};
        EXPECT_EQ(qzp_stat(conn, &p, &st), 5008);
        EXPECT_EQ(qzp_lstat64(conn, &p, &st64), 5008);
        EXPECT_EQ(qzp_chmod(conn, &p, 0644), 5008);
        EXPECT_EQ(qzp_mkdir(conn, &p, 0755), 5008);
        EXPECT_EQ(qzp_unlink(conn, &p), 5008);
        EXPECT_EQ(qzp_rmdir(conn, &p), 5008);
        EXPECT_EQ(qzp_rename(conn, &p, &ok), 5008);
        EXPECT_EQ(qzp_rename(conn, &ok, &p), 5008);
        EXPECT_EQ(qzp_link(conn, &ok, &p), 5008);
        EXPECT_EQ(qzp_symlink(conn, "target", &p), 5008);
        EXPECT_EQ(qzp_statfs_su(conn, &p, &fs), 5008);
        uint64_t h = 0;
        EXPECT_EQ(qzp_rmdir_rf_start(conn, &p, &h), 5008);
        EXPECT_EQ(qzp_rmdir_rf(conn, &p), 5008);
        EXPECT_EQ(calls(), std::vector<std::string>{});
        // Cleared for the next row, so that a call that got through is reported once, under its
        // own trace.
        pf->calls.clear();
    }
    // The unit itself may be looked at, never removed or replaced.
    std::string su = "su1", empty;
    qzp_path_t unit{c(su), c(empty)};
    std::string d = "dst";
    // The other end is valid, so the two rename refusals below are due to the bare unit.
    qzp_path_t other{c(su), c(d)};
    EXPECT_EQ(qzp_unlink(conn, &unit), 5008);
    EXPECT_EQ(qzp_rmdir(conn, &unit), 5008);
    EXPECT_EQ(qzp_rename(conn, &unit, &other), 5008);
    EXPECT_EQ(qzp_rename(conn, &other, &unit), 5008);
    uint64_t h = 0;
    EXPECT_EQ(qzp_rmdir_rf_start(conn, &unit, &h), 5008);
    EXPECT_EQ(qzp_rmdir_rf(conn, &unit), 5008);
    EXPECT_EQ(calls(), std::vector<std::string>{});
    // With an empty name the joined text keeps its slash, so the object is stored under "su1/".
    add("su1/", 0x41ED, 2);
    EXPECT_EQ(qzp_stat(conn, &unit, &st), 0);
}

TEST_F(PathTest, StatKeepsSixteenModeBitsStat64TheWholeWord)
{
    // 0x381A4 has bits above the low sixteen. stat cuts it to 0x81A4, and stat64 returns it whole.
    add("su1/f", 0x381A4, 77);
    pf->objects["su1/f"].size = 1025;
    std::string su = "su1", n = "f";
    qzp_path_t p{c(su), c(n)};
    qzp_stat_t st{};
    ASSERT_EQ(qzp_stat(conn, &p, &st), 0);
    EXPECT_EQ(st.st_mode, 0x81A4u);
    EXPECT_EQ(st.st_ino, 77u);
    EXPECT_EQ(st.st_size, 1025u);
    // 1025 bytes need three blocks of 512: two hold 1024, and the last byte takes a third.
    EXPECT_EQ(st.st_blocks, 3u);
    EXPECT_EQ(st.st_blksize, 512u);
    EXPECT_EQ(st.st_mtime, 2000u);
    EXPECT_EQ(st.st_ctime, 3000u);
    qzp_stat64_t s64{};
    ASSERT_EQ(qzp_stat64(conn, &p, &s64), 0);
    EXPECT_EQ(s64.st_mode, 0x381A4u);
    EXPECT_EQ(s64.st_atime, 1000u);
    EXPECT_EQ(s64.st_atime_nsec, 1u);
    EXPECT_EQ(s64.st_ctime_nsec, 3u);
    // The two widths reach the core as different calls, so the wide record is not built from the
    // narrow answer.
    EXPECT_EQ(calls(), (std::vector<std::string>{"stat su1/f", "stat64 su1/f"}));

    // A failure leaves the caller's record as it was.
    std::string missing = "nope";
    qzp_path_t m{c(su), c(missing)};
    qzp_stat_t keep{};
    // A marker value: it is still there after the failed stat only if the call writes nothing on
    // error.
    keep.st_ino = 4242;
    EXPECT_EQ(qzp_stat(conn, &m, &keep), 5004);
    EXPECT_EQ(keep.st_ino, 4242u);
    EXPECT_EQ(qzp_stat(conn, &p, nullptr), 5008);
    EXPECT_EQ(qzp_stat(0, &p, &st), 5008);
}

TEST_F(PathTest, ExtendedStatWritesOnlyWhatTheFlagsAsk)
{
    pf->ext.st.ino = 9;
    pf->ext.st.mode = 0x181A4;
    pf->ext.ext_time = {111, 222};
    pf->ext.ext_word = 0x55;
    std::string su = "su1", n = "f";
    qzp_path_t p{c(su), c(n)};
    qzp_extstat_t out;
    auto sentinel = [&] {
        // Marks the whole record, so a field that still reads 0xEE was not written. It has to be
        // run again once a call has filled some of the fields.
        std::memset(&out, 0xEE, sizeof(out));
    };
    sentinel();
    // 0x10 lies outside the flags the call takes and is refused before the core sees anything.
    EXPECT_EQ(qzp_ext_lstat(conn, 0x10, &p, &out), 5008);
    EXPECT_TRUE(pf->calls.empty());
    // No flags is a valid request that succeeds and writes nothing. The record thus keeps its
    // marks, and the next call needs no new fill.
    ASSERT_EQ(qzp_ext_lstat(conn, 0, &p, &out), 0);
    EXPECT_EQ(out.st.st_ino, 0xEEEEEEEEEEEEEEEEull);
    EXPECT_EQ(out.ext_attributes, 0xEEEEEEEEu);
    // 0x9 is 0x1 for the stat part plus 0x8 for the attribute word. The time belongs to 0x4 and
    // keeps its mark.
    ASSERT_EQ(qzp_ext_lstat(conn, 0x9, &p, &out), 0);
    EXPECT_EQ(pf->ext_flags, 0x9u);
    EXPECT_EQ(out.st.st_ino, 9u);
    EXPECT_EQ(out.st.st_mode, 0x181A4u);
    EXPECT_EQ(out.ext_attributes, 0x55u);
    EXPECT_EQ(out.ext_time.sec, 0xEEEEEEEEu);  // not asked for
    sentinel();
    ASSERT_EQ(qzp_ext_lstat(conn, 0x6, &p, &out), 0);  // 0x2 only goes down
    EXPECT_EQ(out.ext_time.sec, 111u);
    EXPECT_EQ(out.ext_time.nsec, 222u);
    EXPECT_EQ(out.st.st_ino, 0xEEEEEEEEEEEEEEEEull);
    EXPECT_EQ(out.ext_attributes, 0xEEEEEEEEu);
}

TEST_F(PathTest, StoredWriteErrorStopsFstatNotExtFstat)
{
    std::string su = "su1", n = "d";
    qzp_path_t p{c(su), c(n)};
    qzp_descriptor_t fd = -1;
    ASSERT_EQ(qzp_open_dir(conn, &p, &fd), 0);  // any file record serves
    qzp_stat_t st{};
    ASSERT_EQ(qzp_fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode, 0x81A4u);  // the double's 0x181A4 cut to 16 bits
    qzp_extstat_t ext{};
    EXPECT_EQ(qzp_ext_fstat(16, fd, &ext), 5008);
    {
        // The lock covers only the change to the double's shared fields and is released before the
        // next library call. 40 is the core's number for this open file, as the recorded calls
        // below show.
        std::lock_guard<std::mutex> g(fake->mu);
        fake->sticky_fd = 40;
        fake->sticky_error = 5005;
    }
    pf->calls.clear();
    qzp_stat64_t s64{};
    // The stored error is returned in place of a new answer, and the empty call list shows that
    // the core was not asked.
    EXPECT_EQ(qzp_fstat(fd, &st), 5005);
    EXPECT_EQ(qzp_fstat64(fd, &s64), 5005);
    EXPECT_TRUE(pf->calls.empty());
    EXPECT_TRUE(qzp_test::AppLog::contains("Aborting API processing because qzp_fd"));
    pf->ext.ext_word = 3;
    // The same stored error is still set, yet this call and the two changes after it go through.
    EXPECT_EQ(qzp_ext_fstat(8, fd, &ext), 0);
    EXPECT_EQ(ext.ext_attributes, 3u);
    EXPECT_EQ(qzp_fchmod(fd, 0600), 0);
    EXPECT_EQ(qzp_fchown(fd, 0xFFFFFFFFu, 5), 0);
    // The double prints decimal numbers: 0600 is 384, and the owner 0xFFFFFFFF appears as -1.
    EXPECT_EQ(calls(), (std::vector<std::string>{"ext_fstat 40", "fchmod 40 384", "fchown 40 -1 5"}));
    {
        std::lock_guard<std::mutex> g(fake->mu);
        // Cleared before the close, so that the result of the close depends on the descriptor
        // alone.
        fake->sticky_fd = -1;
        fake->sticky_error = 0;
    }
    EXPECT_EQ(qzp_close_dir(fd), 0);
    // After the close the number is no longer a valid descriptor, which gives 5008 and not the
    // stored 5005.
    EXPECT_EQ(qzp_fstat(fd, &st), 5008);
}

TEST_F(PathTest, StatfsSuProbesForALink)
{
    pf->statfs.bsize = 512;
    pf->statfs.blocks = 1000;
    pf->statfs.bavail = 400;
    pf->statfs.namelen = 255;
    // One link and one ordinary file: the probe must tell them apart without being told which is
    // which.
    add("su1/lnk", 0xA1FF, 3, "/su2/data");
    add("su1/plain", 0x81A4, 4);
    std::string su = "su1", lnk = "lnk", plain = "plain", empty;
    qzp_statfs_t fs{};
    qzp_path_t pl{c(su), c(lnk)}, pp{c(su), c(plain)}, pe{c(su), c(empty)};
    ASSERT_EQ(qzp_statfs_su(conn, &pl, &fs), 0);
    ASSERT_EQ(qzp_statfs_su(conn, &pp, &fs), 0);
    ASSERT_EQ(qzp_statfs_su(conn, &pe, &fs), 0);
    // A null name is accepted here and means the same as an empty one, the unit itself.
    qzp_path_t pn{c(su), nullptr};
    ASSERT_EQ(qzp_statfs_su(conn, &pn, &fs), 0);
    // Only the link is passed on with its full path. For the plain file the name is dropped and
    // the unit is asked about.
    EXPECT_EQ(pf->statfs_paths, (std::vector<std::string>{"su1/lnk", "su1", "su1", "su1"}));
    // The probe is a readlink with 32 bytes of room. It is skipped when there is no name, so four
    // requests leave six recorded calls.
    EXPECT_EQ(calls(), (std::vector<std::string>{"readlink su1/lnk 32", "statfs su1/lnk", "readlink su1/plain 32",
                                                 "statfs su1", "statfs su1", "statfs su1"}));
    EXPECT_EQ(fs.f_blocks, 1000u);
    EXPECT_EQ(fs.f_bavail, 400u);
    EXPECT_EQ(fs.f_frsize, 512u);
    EXPECT_EQ(fs.f_namemax, 255u);
    // A failed probe is never reported.
    EXPECT_FALSE(qzp_test::AppLog::contains("not a link"));

    // A unit with no name after it may have 1007 characters. 1008 is refused, although that total
    // is allowed for a unit and name together.
    std::string s1008(1008, 's'), s1007(1007, 's');
    qzp_path_t big{c(s1008), nullptr}, fits{c(s1007), nullptr}, none{c(empty), nullptr};
    EXPECT_EQ(qzp_statfs_su(conn, &big, &fs), 5008);
    EXPECT_EQ(qzp_statfs_su(conn, &none, &fs), 5008);
    EXPECT_TRUE(qzp_test::AppLog::contains("Invalid Parameter: path->su_name"));
    EXPECT_EQ(qzp_statfs_su(conn, &fits, &fs), 0);
    ASSERT_EQ(qzp_statfs(conn, &fs), 0);
    EXPECT_EQ(pf->statfs_paths.back(), "");  // the mounted root
}

TEST_F(PathTest, ExtSetattrChecksAndRecord)
{
    // A fixed clock makes the "now" time below an exact number.
    qz_fake_clock clock(1700000000);
    std::string su = "su1", n = "f";
    qzp_path_t p{c(su), c(n)};
    qzp_attr_config_t a{};
    EXPECT_EQ(qzp_ext_setattr(conn, 1, &a, &p), 0);  // nothing selected: nothing sent
    EXPECT_TRUE(pf->calls.empty());
    // Record version 2 is refused even though nothing is selected, so the version check does not
    // wait for something to send.
    EXPECT_EQ(qzp_ext_setattr(conn, 2, &a, &p), 5008);
    struct row {
        qz_uint32_t flag, dos, dos_mask, time_mask;
        int rc;
    } rows[] = {
        {0x100, 0, 0, 0, 5008},          {0x01, 1u << 28, 1, 0, 0},   {0x01, 1, 1, 0, 5008},
        {0x01, 1, 0, 0, 0},  // a mask of 0 takes no values
        {0x01, 0, 16, 0, 5008},          {0x02, 0, 0, 8, 5008},       {0x02, 0, 0, 7, 0},
        {0xE0, 0, 0, 0, 0},  // bits 5 to 7 go as they are
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.flag);
        pf->calls.clear();
        qzp_attr_config_t x{};
        x.file_attr_flag = r.flag;
        x.dos_mode_flag = r.dos;
        x.dos_mode_flag_mask = r.dos_mask;
        x.file_time_mask = r.time_mask;
        EXPECT_EQ(qzp_ext_setattr(conn, 1, &x, &p), r.rc);
        // One call for an accepted row and none for a refused one, so a refusal never sends part
        // of the record.
        EXPECT_EQ(pf->calls.size(), r.rc == 0 ? 1u : 0u);
    }
    // All five groups are selected, with values that differ, so a field copied to the wrong place
    // would show.
    qzp_attr_config_t x{};
    x.file_attr_flag = 0x1F;
    x.dos_mode_flag = 0;
    x.file_time_mask = 0x3;  // entries 0 and 1
    x.file_time[0] = 0;      // now
    x.file_time[1] = 55;
    x.file_time[2] = 66;     // not selected
    x.file_mode = 0640;
    // Larger than 32 bits can hold, so a narrowed size would come out as 0.
    x.size = 1ull << 33;
    x.uid = 0xFFFFFFFFu;
    x.gid = 7;
    // Moves the clock after the record is filled. The expected 1700000005 shows that "now" is
    // taken during the call.
    clock.advance_sec(5);
    ASSERT_EQ(qzp_ext_setattr(conn, 1, &x, &p), 0);
    const qzcl_attr_config_t &s = pf->setattr;
    EXPECT_EQ(s.attr_version, 1u);
    EXPECT_EQ(s.file_time[0], 1700000005u);
    EXPECT_EQ(s.file_time[1], 55u);
    // The mask 0x3 covers entries 0 and 1, so the 66 in entry 2 is not sent.
    EXPECT_EQ(s.file_time[2], 0u);
    EXPECT_EQ(s.file_time_mask, 0x3u);
    EXPECT_EQ(s.file_mode, 0640u);
    EXPECT_EQ(s.size, 1ull << 33);
    EXPECT_EQ(s.uid, 0xFFFFFFFFu);
    EXPECT_EQ(s.gid, 7u);
    EXPECT_EQ(s.file_attr_flag, 0x1Fu);
    // x still holds its size, times and group from before. They arrive as zero because the flag no
    // longer selects them.
    x.file_attr_flag = 0x04;  // groups not selected stay zero
    ASSERT_EQ(qzp_ext_setattr(conn, 1, &x, &p), 0);
    EXPECT_EQ(pf->setattr.size, 0u);
    EXPECT_EQ(pf->setattr.file_time[1], 0u);
    EXPECT_EQ(pf->setattr.gid, 0u);
}

TEST_F(PathTest, AccessUtimeReadlink)
{
    std::string su = "su1", n = "f";
    qzp_path_t p{c(su), c(n)};
    ASSERT_EQ(qzp_access(conn, &p, 0x1F), 0);
    // Plain access passes on only the low three bits, so 0x1F becomes 0x7. The extended call sends
    // its mask unchanged.
    EXPECT_EQ(pf->access_mode, 0x7u);
    ASSERT_EQ(qzp_access_ext(conn, &p, 0x120089), 0);
    EXPECT_EQ(pf->access_mode, 0x120089u);
    // A negative time and one too large for 32 bits, to show that both go down as signed 64-bit
    // values.
    qzp_utimbuf_t t{-1, 1ll << 40};
    ASSERT_EQ(qzp_utime(conn, &p, &t), 0);
    EXPECT_EQ(pf->utimes[0], -1);
    EXPECT_EQ(pf->utimes[1], 1ll << 40);

    std::string text(40, 'L');
    add("su1/lnk", 0xA1FF, 3, text);
    std::string l = "lnk";
    qzp_path_t pl{c(su), c(l)};
    char buf[16];
    std::memset(buf, '#', sizeof(buf));
    // Smaller than both the buffer and the 40-character text, so the cut must come from this
    // number.
    uint64_t size = 10;
    ASSERT_EQ(qzp_readlink(conn, &pl, buf, &size), 0);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(std::string(buf, 10), std::string(10, 'L'));
    EXPECT_EQ(buf[10], '#');  // nothing past the capacity, no terminator
    char big[64];
    // The last call left 10 here. The room has to be set again, or the second read would be cut as
    // well.
    size = sizeof(big);
    ASSERT_EQ(qzp_readlink(conn, &pl, big, &size), 0);
    EXPECT_EQ(size, 40u);
    EXPECT_EQ(qzp_readlink(conn, &p, big, nullptr), 5008);
}

TEST_F(PathTest, MkdirFollowsTheSlotTheCoreUsed)
{
    std::string su = "su1", n = "d";
    qzp_path_t p{c(su), c(n)};
    ASSERT_EQ(qzp_mkdir(conn, &p, 0755), 0);
    // 493 is 0755 in decimal.
    EXPECT_EQ(calls(), std::vector<std::string>{"mkdir su1/d 493"});
    // The core reports which slot it used. If the connection does not have that slot the call
    // fails with 5004, although the core's mkdir itself was carried out.
    pf->mkdir_slot = 1999;  // not one of the connection's slots
    EXPECT_EQ(qzp_mkdir(conn, &p, 0755), 5004);
    EXPECT_TRUE(qzp_test::AppLog::contains("Connection descriptor not found"));
    // -1 reports no slot, so the connection stays on the one it had.
    pf->mkdir_slot = -1;
    EXPECT_EQ(qzp_mkdir(conn, &p, 0755), 0);  // the current slot is unchanged
}

TEST_F(PathTest, RenameByDirectoryOrFeatureBit)
{
    add("su1/dir", 0x41ED, 10);
    add("su1/f", 0x81A4, 11);
    std::string su = "su1", d = "dir", f = "f", t = "t";
    qzp_path_t pd{c(su), c(d)}, pfile{c(su), c(f)}, pt{c(su), c(t)};
    // A directory is renamed directly with no feature bit set. The lstat64 before it is how the
    // call learns what the source is.
    ASSERT_EQ(qzp_rename(conn, &pd, &pt), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"lstat64 su1/dir", "rename su1/dir su1/t"}));
    pf->calls.clear();
    // With this bit set a plain file takes the direct way too. Without it the file would go
    // through the clone fallback that the next test covers.
    fake->features = 0x800000;
    ASSERT_EQ(qzp_rename(conn, &pfile, &pt), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"lstat64 su1/f", "rename su1/f su1/t"}));
    // The bit is still set in the double, but the query for it fails. The rename then returns that
    // error and does not guess which way to go.
    fake->property_error = 5028;
    pf->calls.clear();
    add("su1/g", 0x81A4, 12);
    std::string g = "g";
    qzp_path_t pg{c(su), c(g)};
    EXPECT_EQ(qzp_rename(conn, &pg, &pt), 5028);
    EXPECT_TRUE(qzp_test::AppLog::contains("Unable to get server property."));
}

TEST_F(PathTest, RenameFallbackClonesThenUnlinks)
{
    qz_fake_clock clock(1700000000);
    add("su1/f", 0x81A4, 11);
    std::string su = "su1", f = "f", t = "t";
    qzp_path_t pfile{c(su), c(f)}, pt{c(su), c(t)};
    // Two answers of "not yet" and then the final one make the three status calls listed below.
    pf->polls_to_done = 2;
    qz_uint64_t t0 = clock.now_ns() / 1000000000u;
    ASSERT_EQ(qzp_rename(conn, &pfile, &pt), 0);
    // The order protects the data: the source is unlinked only after the status reports the clone
    // as done. Both names are looked up first, to find out whether they are the same file.
    EXPECT_EQ(calls(), (std::vector<std::string>{"lstat64 su1/f", "lstat64 su1/t", "clone_start su1/f su1/t 1",
                                                 "clone_status dynamic.sfs.clone.77",
                                                 "clone_status dynamic.sfs.clone.77",
                                                 "clone_status dynamic.sfs.clone.77", "unlink su1/f"}));
    ASSERT_EQ(pf->poll_seconds.size(), 3u);
    // The second poll comes 1 second after the start and the third at 3 seconds, so the wait grows
    // from 1 second to 2.
    EXPECT_EQ(pf->poll_seconds[1] - t0, 1u);
    EXPECT_EQ(pf->poll_seconds[2] - t0, 3u);

    // A clone that fails to start or to report leaves the source alone.
    for (const char *what : {"clone_start", "clone_status"}) {
        SCOPED_TRACE(what);
        // The reset starts a clean state, and pf is fetched again so that it points at that one.
        qzp_paths_fake_reset();
        pf = &qzp_paths_fake_get();
        add("su1/f", 0x81A4, 11);
        // The map makes the named core call fail with this code. The rename must return it
        // unchanged.
        pf->fail[what] = 5009;
        EXPECT_EQ(qzp_rename(conn, &pfile, &pt), 5009);
        EXPECT_EQ(pf->objects.count("su1/f"), 1u);
        // rfind with position 0 tests whether the entry starts with "unlink".
        for (const std::string &l : pf->calls)
            EXPECT_NE(l.rfind("unlink", 0), 0u) << l;
    }
    // A key the appliance garbled: nothing polled, nothing removed.
    qzp_paths_fake_reset();
    pf = &qzp_paths_fake_get();
    add("su1/f", 0x81A4, 11);
    // The letter at the end spoils the number in the key. The rename gives up with 5025 before the
    // first poll, as it cannot learn how the clone ended.
    pf->clone_key = "dynamic.sfs.clone.9x";
    EXPECT_EQ(qzp_rename(conn, &pfile, &pt), 5025);
    EXPECT_EQ(pf->objects.count("su1/f"), 1u);
    EXPECT_TRUE(pf->poll_keys.empty());
}

TEST_F(PathTest, RenameFallbackNamesOfOneFileAndLinks)
{
    // What makes two names one file is the inode number, not the text: 11 is shared by f and hard,
    // 12 by the two spellings of a/b.
    add("su1/f", 0x81A4, 11);
    add("su1/hard", 0x81A4, 11);  // another name of the same file
    add("su1/a/b", 0x81A4, 12);
    add("su1/a//b", 0x81A4, 12);  // the same object by another spelling
    std::string su = "su1", f = "f", hard = "hard", ab = "a/b", abb = "a//b";
    qzp_path_t pf1{c(su), c(f)}, ph{c(su), c(hard)}, pab{c(su), c(ab)}, pabb{c(su), c(abb)};
    for (auto pair : {std::make_pair(&pf1, &pf1), std::make_pair(&pf1, &ph), std::make_pair(&pabb, &pab)}) {
        pf->calls.clear();
        ASSERT_EQ(qzp_rename(conn, pair.first, pair.second), 0);
        // The rename reports success and does nothing. Cloning and then unlinking would take away
        // a name of the very file it should keep.
        EXPECT_EQ(pf->calls.size(), 2u);  // the two lstats, nothing else
    }
    EXPECT_EQ(pf->objects.size(), 4u);

    // A link moves as a link: its target is never copied.
    add("su1/lnk", 0xA1FF, 13, "f");
    std::string l = "lnk", nl = "newlnk";
    qzp_path_t pl{c(su), c(l)}, pnl{c(su), c(nl)};
    pf->calls.clear();
    ASSERT_EQ(qzp_rename(conn, &pl, &pnl), 0);
    // The link's text is read, a new link is made from it, and the old one is removed last. If
    // making the new link failed, the old one would still exist.
    EXPECT_EQ(calls(), (std::vector<std::string>{"lstat64 su1/lnk", "lstat64 su1/newlnk", "readlink su1/lnk 1024",
                                                 "symlink su1 newlnk f", "unlink su1/lnk"}));
    EXPECT_EQ(pf->objects["su1/newlnk"].link, "f");
    EXPECT_EQ(pf->objects.count("su1/lnk"), 0u);
}

TEST_F(PathTest, NamespaceCallsPassTheirPaths)
{
    std::string su = "su1", a = "a", b = "b", su2 = "su2";
    // The two paths lie in different units, so a swap of source and target, or a unit taken from
    // the wrong path, would show in the record.
    qzp_path_t pa{c(su), c(a)}, pb{c(su2), c(b)};
    EXPECT_EQ(qzp_link(conn, &pa, &pb), 0);
    EXPECT_EQ(qzp_symlink(conn, "../x", &pb), 0);  // the link's text is the appliance's to resolve
    EXPECT_EQ(qzp_unlink(conn, &pa), 0);
    EXPECT_EQ(qzp_rmdir(conn, &pb), 0);
    EXPECT_EQ(qzp_chmod(conn, &pa, 04755), 0);
    // The double prints the mode in decimal: 04755 is 4 * 512 + 493 = 2541, so the set-user-ID bit
    // is passed on with the rest.
    EXPECT_EQ(calls(), (std::vector<std::string>{"link su1/a su2/b", "symlink su2 b ../x", "unlink su1/a",
                                                 "rmdir su2/b", "chmod su1/a 2541"}));
    // The link text is not checked for dots, but it must not be empty, and 1025 characters are too
    // many.
    EXPECT_EQ(qzp_symlink(conn, "", &pb), 5008);
    EXPECT_EQ(qzp_symlink(conn, std::string(1025, 't').c_str(), &pb), 5008);
    EXPECT_EQ(qzp_chmod(0, &pa, 0), 5008);
    EXPECT_EQ(qzp_chmod(conn, nullptr, 0), 5008);
    // An error from the core comes back unchanged, and the log line names the unit, the path and
    // the code.
    pf->fail["unlink"] = 5004;
    EXPECT_EQ(qzp_unlink(conn, &pa), 5004);
    EXPECT_TRUE(qzp_test::AppLog::contains("qzp_unlink() failed, su_name=su1, path_name=a, Err: 5004"));
}

}  // namespace
