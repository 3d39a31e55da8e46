// File exports on the core double: the open-flag mapping, the create
// attributes and file tags, the transfer limits and page copies, the
// periodic-sync split, the stored error of a failed write, the close and
// its dead record, the statistics records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/qzp_dt.h"
#include "api/qzp_file.h"
#include "api/qzp_frame.h"
#include "qzp_plugin_test_env.h"
#include "remote/qzcl_nfs3_meta.h"
#include "runtime/qz_alloc.h"

namespace {

using qzp_test::AppLog;
using qzp_test::ConnectedTest;

// The name the default file tag is hashed from; tests compare against it instead of a fixed tag
// because it depends on the machine.
std::string host_name()
{
    char h[256] = "";
    EXPECT_EQ(qzcl_nfs_get_full_host_name(h, sizeof(h)), nullptr);
    return h;
}

// 131 is odd, so any 256 neighbouring bytes hold each value once. Seed 3 gives 3, 134, 9: 2 * 131
// + 3 = 265, cut to 8 bits.
std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 131 + seed) & 0xFF);
    return s;
}

// Runs the file calls on a connected descriptor with the core replaced by the fake. The open
// helpers put each descriptor they obtain into fds and TearDown closes what is left there, so a
// test that closes one itself calls forget_fd afterwards.
class FileTest : public ConnectedTest {
protected:
    void TearDown() override
    {
        // Files are closed before the page checks, and before the base class takes down the
        // connection they belong to. Results are ignored, because a file with a stored error
        // reports it again on close.
        for (qzp_descriptor_t d : fds)
            (void)qzp_close_file(d);
        // A transfer must give back the pages it took, also on its error paths; a leak shows up
        // here.
        EXPECT_EQ(fake->pages_out(), 0u);
        EXPECT_EQ(fake->bad_page_lists, 0);
        ConnectedTest::TearDown();
    }
    int open(uint32_t in_flags, qzp_descriptor_t *fd, const char *name = "f1")
    {
        qzp_path_t p{"su1", name};
        int rc = qzp_open_file(conn, &p, in_flags, 0644, fd);
        if (rc == 0)
            fds.push_back(*fd);
        return rc;
    }
    int open_ext(uint64_t in_flags, uint32_t access, int32_t mode, uint32_t version, qzp_attr_config_t *ac,
                 qzp_descriptor_t *fd, const char *name = "f1")
    {
        qzp_path_t p{"su1", name};
        int rc = qzp_open_file_ext(conn, &p, in_flags, access, mode, version, ac, fd);
        if (rc == 0)
            fds.push_back(*fd);
        return rc;
    }
    void forget_fd(qzp_descriptor_t d)
    {
        for (auto it = fds.begin(); it != fds.end(); ++it)
            if (*it == d) {
                fds.erase(it);
                return;
            }
    }
    qzp_descriptor_t writer()
    {
        qzp_descriptor_t fd = -1;
        // ASSERT macros need a function returning void, so a failed open is recorded here and -1
        // goes back to the test.
        EXPECT_EQ(open(QZP_O_RDWR | QZP_O_CREAT, &fd), 0);
        return fd;
    }
    std::vector<qzp_descriptor_t> fds;
};

// ---- open flags ----

TEST_F(FileTest, OpenFlagMapping)
{
    // 262 is 0x106 and 263 is 0x107: read-write is the write bits plus the read bit.
    const uint32_t R = 1, W = 262, RW = 263;
    // The low bits of the core flags are the mode: 0 read, 1 write, 2 read-write. Writing adds
    // 0x490000, reading adds 0x100000 for read-ahead, and read-write gets both: 0x490000 +
    // 0x100000 + 2 = 0x590002. Input 0x8 takes 0x400000 away. Input 0x10000 drops the read-ahead
    // bit and, when writing with KRN on, adds 0x10000000.
    struct row {
        const char *what;
        // Create 0x100 and truncate 0x200 keep their value in the core flags and exclusive 0x4
        // becomes 0x400, so 0x104 gives 0x490001 + 0x500. The bits 0x1000, 0x2000, 0x4000, 0x8000
        // and 0x20000 move up twelve places: 0x21000 turns into 0x21000000, hence 0x21590002.
        // Sub-mode 0x400 becomes 0x800000.
        uint64_t in;
        // Generic access rights count like the specific ones, and 0x4 alone is enough to make the
        // open a writing one.
        uint32_t access;
        uint32_t core;  // expected flags
        // Expected request limit of the core connection: 63 when the access includes writing,
        // otherwise 16.
        uint32_t limit;
    } rows[] = {
        {"read", 0, R, 0x100000, 16},
        {"read, no read-ahead", 0x10000, R, 0, 16},
        {"read compressed", 0x1000, R, 0x1100000, 16},
        {"write", 0, W, 0x490001, 63},
        {"write, no KRN", 0x8, W, 0x90001, 63},
        {"write, 0x10000: no dedup", 0x10000, W, 0x10490001, 63},
        {"write, 0x10000 and no KRN", 0x10008, W, 0x90001, 63},
        {"write, reserve stream", 0x20000, W, 0x20490001, 63},
        {"read-write", 0, RW, 0x590002, 63},
        {"read-write compressed, reserve", 0x21000, RW, 0x21590002, 63},
        {"read-write 0x10000", 0x10000, RW, 0x10490002, 63},
        {"create exclusive", 0x104, W, 0x490501, 63},
        {"create, no KRN", 0x108, W, 0x90101, 63},
        {"truncate", 0x200, W, 0x490201, 63},
        {"KRN sub-mode", 0x400, W, 0xC90001, 63},
        {"FSS type 1", 0x2000, W, 0x2490001, 63},
        {"FSS type 2 with setting", 0xC000, W, 0xC490001, 63},
        {"GENERIC_READ", 0, 0x80000000u, 0x100000, 16},
        {"GENERIC_WRITE", 0, 0x40000000u, 0x490001, 63},
        {"GENERIC_ALL is both", 0, 0x10000000u, 0x590002, 63},
        {"FILE_APPEND_DATA", 0, 0x4, 0x490001, 63},
        {"no access bits", 0x10000, 0, 0, 16},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        fake->opens.clear();
        fake->max_rpcs.clear();
        qzp_descriptor_t fd = -1;
        ASSERT_EQ(open_ext(r.in, r.access, 0644, 0, nullptr, &fd), 0);
        ASSERT_EQ(fake->opens.size(), 1u);
        EXPECT_EQ(fake->opens[0].flags, r.core) << std::hex << fake->opens[0].flags;
        EXPECT_EQ(fake->opens[0].access, r.access);
        EXPECT_EQ(fake->opens[0].path, "su1/f1");
        EXPECT_EQ(fake->opens[0].kind, 0u);
        EXPECT_EQ(fake->max_rpcs[fake->opens[0].cd], r.limit);
        EXPECT_EQ(qzp_close_file(fd), 0);
        forget_fd(fd);
    }
}

TEST_F(FileTest, OpenFileAccessFromFlags)
{
    struct row {
        uint32_t in;
        uint32_t access;
    } rows[] = {{0x0, 1}, {QZP_O_WRITE, 262}, {QZP_O_RDWR, 263}, {QZP_O_WRITE | QZP_O_RDWR, 263}};
    for (const auto &r : rows) {
        fake->opens.clear();
        qzp_descriptor_t fd = -1;
        ASSERT_EQ(open(r.in, &fd), 0);
        ASSERT_EQ(fake->opens.size(), 1u);
        EXPECT_EQ(fake->opens[0].access, r.access) << r.in;
        EXPECT_EQ(fake->opens[0].mode, 0644u);
        EXPECT_EQ(qzp_close_file(fd), 0);
        forget_fd(fd);
    }
    // 0x3: read and write, not write only.
    fake->opens.clear();
    qzp_descriptor_t fd = -1;
    ASSERT_EQ(open(0x3, &fd), 0);
    // The core's low two bits hold 2 for read-write; passing 0x3 through unchanged would give 3.
    EXPECT_EQ(fake->opens[0].flags & 0x3u, 0x2u);
}

TEST_F(FileTest, OpenFlagRefusals)
{
    struct row {
        const char *what;
        uint64_t in;
        uint32_t access;
        int rc;
        const char *text;
    } rows[] = {
        {"reserve stream reading", 0x20000, 1, 5008,
         "Reserve Stream on Open is only valid with QZP_O_WRITE and QZP_O_RDWR."},
        {"compressed writing", 0x1000, 262, 5008, "Read compression is not valid with QZP_O_WRITE."},
        {"FSS on an old appliance", 0x4000, 262, 5045, "Incompatible Version"},
    };
    // Version 24 matters to the FSS row alone; the other two are refused because the flag does not
    // suit the access.
    fake->qzr_version = 24;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        AppLog::clear();
        fake->opens.clear();
        qzp_descriptor_t fd = 77;
        EXPECT_EQ(open_ext(r.in, r.access, 0644, 0, nullptr, &fd), r.rc);
        EXPECT_EQ(fd, -1);
        EXPECT_TRUE(fake->opens.empty());
        EXPECT_TRUE(AppLog::contains(std::string("qzp_open_file_ext() failed for File: su1/f1, Err: ") +
                                     std::to_string(r.rc) + "-" + r.text));
    }
    // The log is cleared at the start of a row, so this still sees the last one; the FSS row has
    // to stay last.
    EXPECT_TRUE(AppLog::contains("qzp_open_file_ext: Incompatible Version. QZOS Stravo RPC Version 24 [Max 25]"));
    fake->qzr_version = 25;
    qzp_descriptor_t fd = -1;
    EXPECT_EQ(open_ext(0x4000, 262, 0644, 0, nullptr, &fd), 0);
}

TEST_F(FileTest, DirectoryRetryDropsOnlyTheExtraGroup)
{
    // The fake treats this path as a directory, so the first open is turned down and a second
    // follows.
    fake->dirs.insert("su1/d");
    qzp_descriptor_t fd = -1;
    ASSERT_EQ(open(QZP_O_WRITE | QZP_O_CREAT | QZP_O_TRUNC | QZP_O_EXCL, &fd, "d"), 0);
    ASSERT_EQ(fake->opens.size(), 2u);
    EXPECT_EQ(fake->opens[0].flags, 0x490701u);
    // 0x490701 without 0x490000 is 0x701: mode, create, truncate and exclusive survive the retry.
    EXPECT_EQ(fake->opens[1].flags, 0x701u);
    // One retry only, and only for 5066.
    fake->opens.clear();
    // Both attempts fail, so the second 5066 has to reach the caller and no third open may follow.
    fake->open_errors = {5066, 5066};
    qzp_descriptor_t fd2 = 5;
    EXPECT_EQ(open(QZP_O_WRITE, &fd2, "e"), 5066);
    EXPECT_EQ(fake->opens.size(), 2u);
    EXPECT_EQ(fd2, -1);
    fake->opens.clear();
    fake->open_errors = {5010};
    EXPECT_EQ(open(QZP_O_WRITE, &fd2, "e"), 5010);
    EXPECT_EQ(fake->opens.size(), 1u);
}

TEST_F(FileTest, OpenParameterChecks)
{
    qzp_attr_config_t ac{};
    qzp_descriptor_t fd = -1;
    qzp_path_t p{"su1", "f1"};
    qzp_path_t no_name{"su1", nullptr};
    std::string long_name(1009 - 3, 'n');  // 3 + 1006 + 16 = 1025
    qzp_path_t too_long{"su1", long_name.c_str()};
    struct row {
        const char *what;
        qzp_descriptor_t c;
        qzp_path_t *path;
        int32_t mode;
        // Version 0 takes its mode from the argument and no configuration; version 1 takes mode -2
        // together with a configuration, as the create tests below do. The last four rows break
        // these pairings or the version range.
        uint32_t version;
        qzp_attr_config_t *ac;
        qzp_descriptor_t *out;
    } rows[] = {
        {"bad connd", 0, &p, 0644, 0, nullptr, &fd},
        {"no path", conn, nullptr, 0644, 0, nullptr, &fd},
        {"no path_name", conn, &no_name, 0644, 0, nullptr, &fd},
        {"path too long", conn, &too_long, 0644, 0, nullptr, &fd},
        {"no ret_fd", conn, &p, 0644, 0, nullptr, nullptr},
        {"version 0 with attributes", conn, &p, -2, 0, &ac, &fd},
        {"version 0 mode -2", conn, &p, -2, 0, nullptr, &fd},
        {"version 1 attributes, mode not -2", conn, &p, 0644, 1, &ac, &fd},
        {"version 2", conn, &p, 0644, 2, nullptr, &fd},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        AppLog::clear();
        // Called directly because open_ext supplies its own connection and path and could not pass
        // the bad ones.
        EXPECT_EQ(qzp_open_file_ext(r.c, r.path, 0, 262, r.mode, r.version, r.ac, r.out), 5008);
        EXPECT_TRUE(AppLog::contains("Invalid Parameter: connd "));
    }
    EXPECT_TRUE(fake->opens.empty());
    // The longest path that fits is taken; "." components are not.
    long_name.pop_back();
    qzp_path_t fits{"su1", long_name.c_str()};
    EXPECT_EQ(open_ext(0, 262, 0644, 0, nullptr, &fd, fits.path_name), 0);
    qzp_path_t climbs{"su1", "a/../b"};
    EXPECT_EQ(qzp_open_file_ext(conn, &climbs, 0, 262, 0644, 0, nullptr, &fd), 5008);
    EXPECT_EQ(fake->opens.size(), 1u);
}

// ---- create attributes and file tags ----

TEST_F(FileTest, CreateAttributesWithoutConfiguration)
{
    qzp_descriptor_t fd = -1;
    ASSERT_EQ(open(QZP_O_WRITE | QZP_O_CREAT, &fd), 0);
    const auto &o = fake->opens.at(0);
    // A plain create still sends attributes: the tag defaults to the hash of the host name, and
    // tag_given 0 tells that default from a tag the caller chose.
    ASSERT_TRUE(o.has_attr);
    EXPECT_EQ(o.attr.version, 1u);
    EXPECT_EQ(o.attr.tag_given, 0u);
    EXPECT_EQ(o.attr.location_tag, qzcl_djb2_hash48(host_name().c_str()));
    EXPECT_EQ(o.attr.file_mode, 0u);
    EXPECT_EQ(o.attr.file_attr_flag, 0u);
    EXPECT_TRUE(fake->placement_tags.empty());
}

TEST_F(FileTest, FileTags)
{
    const std::string host = host_name();
    struct row {
        const char *what;
        uint32_t flag;
        uint64_t location;
        std::string tag;
        // A location tag is cut to its low 48 bits: 0xFFFF123456789ABC becomes 0x123456789ABC. The
        // byte 0xFF is hashed as the signed value -1: 5381 * 33 - 1 = 177572. With flag 0x80 the
        // string is appended to the host name before hashing.
        uint64_t expect;
        uint32_t given;
    } rows[] = {
        {"none", 0x0, 0, "", qzcl_djb2_hash48(host.c_str()), 0},
        {"location, 48 bits", 0x20, 0xFFFF123456789ABCull, "", 0x123456789ABCull, 1},
        {"string", 0x40, 0, "pool-7", qzcl_djb2_hash48("pool-7"), 1},
        {"string, signed bytes", 0x40, 0, "\xff", 5381ull * 33 - 1, 1},
        {"host and string", 0x80, 0, "-x", qzcl_djb2_hash48((host + "-x").c_str()), 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        fake->opens.clear();
        qzp_attr_config_t ac{};
        ac.file_attr_flag = r.flag;
        ac.location_tag = r.location;
        std::strcpy(ac.tag_string, r.tag.c_str());
        qzp_descriptor_t fd = -1;
        ASSERT_EQ(open_ext(0x100, 262, -2, 1, &ac, &fd), 0);
        EXPECT_EQ(fake->opens.at(0).attr.location_tag, r.expect);
        EXPECT_EQ(fake->opens.at(0).attr.tag_given, r.given);
        EXPECT_EQ(qzp_close_file(fd), 0);
        forget_fd(fd);
    }
    EXPECT_EQ(qzcl_djb2_hash48(""), 5381u);
    // Only the string tag names the file's placement.
    ASSERT_EQ(fake->placement_tags.size(), 2u);
    EXPECT_EQ(fake->placement_tags[0], "su1/f1=pool-7");
}

TEST_F(FileTest, CreateAttributeRefusals)
{
    struct row {
        const char *what;
        // Flag 0x60 is 0x20 and 0x40 together, 0xC0 is 0x40 and 0x80: one file takes one kind of
        // tag. The mask 16 is one above the 0xF that CreateAttributesFromConfiguration passes.
        uint32_t flag, dos, mask;
        int tag_len;  // -1: leave empty, 256: fill unterminated
        const char *text;
    } rows[] = {
        {"tags 0x20 and 0x40", 0x60, 0, 0, 3, "Invalid file tag flag=0x60"},
        {"tags 0x40 and 0x80", 0xC0, 0, 0, 3, "Invalid file tag flag=0xc0"},
        {"tags 0x20 and 0x80", 0xA0, 0, 0, 3, "Invalid file tag flag=0xa0"},
        {"option above 255", 0x100, 0, 0, 3, "Invalid file attribute option 0x100"},
        {"empty tag string", 0x40, 0, 0, -1, "Null tag string supplied"},
        {"tag string of 256", 0x40, 0, 0, 256, "Invalid length tag string supplied"},
        {"empty appended", 0x80, 0, 0, -1, "Null tag string supplied to append"},
        {"appended of 256", 0x80, 0, 0, 256, "Invalid length tag string supplied to append"},
        {"DOS mask 16", 0x01, 0, 16, 3, "Invalid file DOS mode attribute option 0x10"},
        {"DOS flag bit 0", 0x01, 0x1, 0, 3, "Invalid file DOS mode attributes 0x01"},
        {"times at create", 0x02, 0, 0, 3, "Invalid file attribute option during a create (flag = 0x02)."},
        {"size at create", 0x08, 0, 0, 3, "Invalid file attribute option during a create (flag = 0x08)."},
        {"owner at create", 0x10, 0, 0, 3, "Invalid file attribute option during a create (flag = 0x10)."},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        AppLog::clear();
        qzp_attr_config_t ac{};
        ac.file_attr_flag = r.flag;
        ac.dos_mode_flag = r.dos;
        ac.dos_mode_flag_mask = r.mask;
        // With -1 the string stays zeroed from the initialiser. The length is capped at the field
        // size, so 256 cannot write past the array; a length of 3 yields ttt.
        if (r.tag_len > 0)
            std::memset(ac.tag_string, 't', static_cast<size_t>(r.tag_len) < sizeof(ac.tag_string)
                                                ? static_cast<size_t>(r.tag_len)
                                                : sizeof(ac.tag_string));
        qzp_descriptor_t fd = 3;
        EXPECT_EQ(open_ext(0x100, 262, -2, 1, &ac, &fd), 5008);
        EXPECT_EQ(fd, -1);
        EXPECT_TRUE(AppLog::contains(std::string("Err: 5008-") + r.text));
    }
    EXPECT_TRUE(fake->opens.empty());
}

TEST_F(FileTest, CreateAttributesFromConfiguration)
{
    qzp_attr_config_t ac{};
    // DOS mode, file mode and location tag: 0x01 + 0x04 + 0x20 = 0x25, which is handed on
    // unchanged.
    ac.file_attr_flag = 0x01 | 0x04 | 0x20;
    ac.dos_mode_flag = 0xA0000000u;
    ac.dos_mode_flag_mask = 0xF;
    ac.file_mode = 0600;
    ac.location_tag = 9;
    qzp_descriptor_t fd = -1;
    ASSERT_EQ(open_ext(0x100, 262, -2, 1, &ac, &fd), 0);
    const auto &o = fake->opens.at(0);
    EXPECT_EQ(o.mode, 0600u);
    EXPECT_EQ(o.attr.file_mode, 0600u);
    EXPECT_EQ(o.attr.file_attr_flag, 0x25u);
    EXPECT_EQ(o.attr.dos_mode_flag, 0xA0000000u);
    EXPECT_EQ(o.attr.dos_mode_flag_mask, 0xFu);
    EXPECT_EQ(o.attr.location_tag, 9u);
    // Without 0x04 the mode still comes from file_mode, the attributes
    // carry none.
    fake->opens.clear();
    // file_mode keeps 0600 while its flag is gone, which separates the mode argument of the open
    // from the attribute.
    ac.file_attr_flag = 0;
    qzp_descriptor_t fd2 = -1;
    ASSERT_EQ(open_ext(0x100, 262, -2, 1, &ac, &fd2, "f2"), 0);
    EXPECT_EQ(fake->opens.at(0).mode, 0600u);
    EXPECT_EQ(fake->opens.at(0).attr.file_mode, 0u);
}

TEST_F(FileTest, FailedOpenAfterTheCoreClosesItsFile)
{
    // The core opened the file on a slot the connection does not have.
    fake->open_moves_to = 40;
    qzp_descriptor_t fd = 9;
    EXPECT_EQ(open(QZP_O_WRITE, &fd), 5004);
    EXPECT_EQ(fd, -1);
    ASSERT_EQ(fake->opens.size(), 1u);
    ASSERT_EQ(fake->closes.size(), 1u);
    // The close uses the core's own file number: the caller got no descriptor, so nobody else
    // could release the file.
    EXPECT_EQ(fake->closes[0], fake->opens[0].dfd);
    EXPECT_TRUE(fake->fd_path.empty());
}

// ---- transfers ----

TEST_F(FileTest, RoundTripsAcrossPageBoundaries)
{
    qzp_descriptor_t fd = writer();
    for (size_t n : {size_t{1}, size_t{32767}, size_t{32768}, size_t{32769}, size_t{1048576}}) {
        SCOPED_TRACE(n);
        std::string in = pattern(n, static_cast<unsigned>(n));
        uint64_t done = 0;
        // Offset 5 keeps file positions off the page multiples: 32768 bytes end at 32773. The
        // sizes share one file, and the later, longer writes cover the earlier ones.
        ASSERT_EQ(qzp_write(fd, in.data(), n, 5, &done), 0);
        EXPECT_EQ(done, n);
        EXPECT_EQ(fake->contents["su1/f1"].substr(5, n), in);
        std::string out(n + 64, 'z');
        uint64_t got = 0;
        ASSERT_EQ(qzp_read(fd, out.data(), n, 5, &got), 0);
        EXPECT_EQ(got, n);
        EXPECT_EQ(out.substr(0, n), in);
        EXPECT_EQ(out.substr(n), std::string(64, 'z'));  // nothing beyond the count
    }
    // A read past the end reads what is there.
    std::string out(100, 'z');
    uint64_t got = 7;
    // The largest round leaves 1048576 + 5 = 1048581 bytes, so the first read starts at 1048571
    // and finds 10.
    size_t size = fake->contents["su1/f1"].size();
    ASSERT_EQ(qzp_read(fd, out.data(), 100, static_cast<int64_t>(size - 10), &got), 0);
    EXPECT_EQ(got, 10u);
    // Starting beyond the end is a success with a count of 0, not an error.
    ASSERT_EQ(qzp_read(fd, out.data(), 100, static_cast<int64_t>(size + 10), &got), 0);
    EXPECT_EQ(got, 0u);
}

TEST_F(FileTest, TransferLimits)
{
    qzp_descriptor_t fd = writer();
    std::string buf(1048577, 'b');
    // The two values above 32 bits guard the width of the check: cut to 32 bits, 1 << 32 would be
    // 0 and (1 << 32) + 1 would pass as a count of 1.
    for (uint64_t n : {uint64_t{0}, uint64_t{1048577}, uint64_t{1} << 32, (uint64_t{1} << 32) + 1}) {
        SCOPED_TRACE(n);
        AppLog::clear();
        uint64_t done = 9;
        EXPECT_EQ(qzp_write(fd, buf.data(), n, 0, &done), 5008);
        EXPECT_EQ(done, 0u);
        EXPECT_TRUE(AppLog::contains("qzp_write() failed Offset 0, BytesToWrite " + std::to_string(n) +
                                     ", BytesWritten 0 Err: 5008-Invalid Input"));
        EXPECT_EQ(qzp_read(fd, buf.data(), n, 0, &done), 5008);
        EXPECT_TRUE(AppLog::contains("Err: 5008-Invalid Input"));
    }
    EXPECT_TRUE(fake->io_log.empty());
    uint64_t done = 0;
    EXPECT_EQ(qzp_write(fd, buf.data(), 1048576, 0, &done), 0);
    EXPECT_EQ(done, 1048576u);
}

TEST_F(FileTest, ParameterChecksBeforeTheStartTime)
{
    qzp_descriptor_t fd = writer();
    char b[8] = {};
    uint64_t done = 0;
    // The time record is fetched once and watched across the calls: zeroed before each row, it
    // must stay 0 after a refused call and be set by the good write at the end.
    qzp_api_time_t *t = _qzp_api_time_get();
    ASSERT_NE(t, nullptr);
    struct row {
        const char *what;
        int (*call)(qzp_descriptor_t, char *, uint64_t *);
        // Offsets are logged as unsigned 64-bit numbers: -1 shows as 18446744073709551615 and -5
        // as 18446744073709551611.
        const char *tail;  // the text after "Invalid Parameter: qzp_fd <fd>"
    } rows[] = {
        {"write, negative offset",
         [](qzp_descriptor_t d, char *p, uint64_t *n) { return qzp_write(d, p, 8, -1, n); },
         ", count 8, offset 18446744073709551615, bytes_written "},
        {"read, negative offset", [](qzp_descriptor_t d, char *p, uint64_t *n) { return qzp_read(d, p, 8, -1, n); },
         ", count 8, offset 18446744073709551615, bytes_read "},
        {"write, no buffer",
         [](qzp_descriptor_t d, char *, uint64_t *n) { return qzp_write(d, nullptr, 8, 0, n); },
         ", buf (nil), count 8, offset 0, bytes_written "},
        {"read, no count pointer",
         [](qzp_descriptor_t d, char *p, uint64_t *) { return qzp_read(d, p, 8, 0, nullptr); },
         ", count 8, offset 0, bytes_read (nil)"},
        {"truncate, negative", [](qzp_descriptor_t d, char *, uint64_t *) { return qzp_ftruncate(d, -5); },
         ", offset 18446744073709551611"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        AppLog::clear();
        t->start = 0;
        EXPECT_EQ(r.call(fd, b, &done), 5008);
        EXPECT_EQ(t->start, 0);
        EXPECT_TRUE(AppLog::contains("Err: 5008-Invalid Parameter: qzp_fd " + std::to_string(fd)));
        EXPECT_TRUE(AppLog::contains(r.tail)) << r.tail;
    }
    EXPECT_TRUE(fake->io_log.empty());
    EXPECT_EQ(qzp_write(fd, b, 8, 0, &done), 0);
    EXPECT_NE(t->start, 0);
}

// ---- the periodic-sync split ----

TEST_F(FileTest, PeriodicSyncSplit)
{
    qzp_descriptor_t fd = writer();
    std::string in = pattern(100, 3);
    struct row {
        const char *what;
        // A write is cut where it reaches a multiple of the block. At 948, 100 bytes end at 1048,
        // 24 past 1024, so 76 go first, then the sync, then 24. Ending exactly on 1024 syncs after
        // the write, starting on 2048 syncs before it, and ending at 1023 needs no sync. Block 0
        // switches this off.
        uint32_t block;
        int64_t offset;
        std::vector<std::string> log;
    } rows[] = {
        {"not due", 0, 948, {"write 100@948"}},
        {"ends on the boundary", 1024, 924, {"write 100@924", "sync"}},
        {"crosses it by 24", 1024, 948, {"write 76@948", "sync", "write 24@1024"}},
        {"starts on it", 1024, 2048, {"sync", "write 100@2048"}},
        {"ends before it", 1024, 100, {"write 100@100"}},
        {"one byte short of it", 1024, 923, {"write 100@923"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        fake->io_log.clear();
        fake->contents["su1/f1"].clear();
        fake->sync_block = r.block;
        uint64_t done = 0;
        ASSERT_EQ(qzp_write(fd, in.data(), in.size(), r.offset, &done), 0);
        EXPECT_EQ(done, 100u);
        EXPECT_EQ(fake->io_log, r.log);
        // The split must be invisible in the file: both parts join without a gap.
        EXPECT_EQ(fake->contents["su1/f1"].substr(static_cast<size_t>(r.offset)), in);
    }
}

TEST_F(FileTest, PeriodicSyncSplitShortAndFailedParts)
{
    qzp_descriptor_t fd = writer();
    std::string in = pattern(100, 4);
    fake->sync_block = 1024;
    // A short first part ends the call with success and its count.
    fake->short_write = 50;
    uint64_t done = 0;
    ASSERT_EQ(qzp_write(fd, in.data(), 100, 948, &done), 0);
    EXPECT_EQ(done, 50u);
    // No sync and no second part after 50 of 76 bytes; sending the rest at 1024 would leave a hole
    // from 998 to 1023.
    EXPECT_EQ(fake->io_log, (std::vector<std::string>{"write 76@948"}));
    // A failed sync ends it with the first part's count.
    fake->io_log.clear();
    fake->sync_error = 5010;
    ASSERT_EQ(qzp_write(fd, in.data(), 100, 948, &done), 5010);
    EXPECT_EQ(done, 76u);
    EXPECT_EQ(fake->io_log, (std::vector<std::string>{"write 76@948", "sync"}));
    fake->sync_error = 0;
    // A failed second part: its error, the first part's count in the text.
    fake->io_log.clear();
    fake->write_error = 5002;
    fake->write_error_after = 1;
    AppLog::clear();
    // This call gets to the core at all, so a failed periodic sync leaves no stored error on the
    // descriptor.
    ASSERT_EQ(qzp_write(fd, in.data(), 100, 948, &done), 5002);
    EXPECT_EQ(done, 76u);
    EXPECT_TRUE(AppLog::contains("qzp_write() failed Offset 948, BytesToWrite 100, BytesWritten 76 Err: 5002-"));
}

// ---- the stored error ----

TEST_F(FileTest, FailedWriteRefusesLaterDataCalls)
{
    qzp_descriptor_t fd = writer();
    char b[16] = {};
    uint64_t n = 0;
    fake->write_error = 5010;
    ASSERT_EQ(qzp_write(fd, b, 16, 0, &n), 5010);
    // The core works again from here on, so the 5010 answers below come from the descriptor and
    // not from the fake.
    fake->write_error = 0;
    fake->io_log.clear();
    std::string aborting = "Aborting API processing because qzp_fd[" + std::to_string(fd) + "] has previous error[5010] set";
    // Read, write, fsync and truncate share the check and differ in the name they log.
    struct row {
        const char *name;
        int (*call)(qzp_descriptor_t, char *, uint64_t *);
    } rows[] = {
        {"qzp_read", [](qzp_descriptor_t d, char *p, uint64_t *c) { return qzp_read(d, p, 16, 0, c); }},
        {"qzp_write", [](qzp_descriptor_t d, char *p, uint64_t *c) { return qzp_write(d, p, 16, 0, c); }},
        {"qzp_fsync", [](qzp_descriptor_t d, char *, uint64_t *) { return qzp_fsync(d); }},
        {"qzp_ftruncate", [](qzp_descriptor_t d, char *, uint64_t *) { return qzp_ftruncate(d, 0); }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        AppLog::clear();
        EXPECT_EQ(r.call(fd, b, &n), 5010);
        EXPECT_TRUE(AppLog::contains(std::string(r.name) + "() " + aborting));
    }
    EXPECT_TRUE(fake->io_log.empty());
    // The statistics still answer; the close reports the stored error and
    // removes the descriptor all the same.
    qzp_comp_stat_t cs;
    EXPECT_EQ(qzp_comp_stat(fd, &cs), 0);
    EXPECT_EQ(qzp_close_file(fd), 5010);
    forget_fd(fd);
    // 5008 instead of the stored 5010: the record is gone, so the lookup itself fails.
    EXPECT_EQ(qzp_fsync(fd), 5008);
}

TEST_F(FileTest, FailedReadStoresNothing)
{
    qzp_descriptor_t fd = writer();
    char b[16] = {};
    uint64_t n = 0;
    fake->read_error = 5010;
    EXPECT_EQ(qzp_read(fd, b, 16, 0, &n), 5010);
    fake->read_error = 0;
    EXPECT_EQ(qzp_write(fd, b, 16, 0, &n), 0);
    EXPECT_EQ(qzp_fsync(fd), 0);
    EXPECT_EQ(qzp_ftruncate(fd, 4), 0);
    // The failed read is logged too; the three calls after it prove that the descriptor stayed
    // usable.
    EXPECT_EQ(fake->io_log, (std::vector<std::string>{"read 16@0", "write 16@0", "fsync", "ftruncate 4"}));
}

// ---- close ----

TEST_F(FileTest, CloseRemovesTheDescriptor)
{
    qzp_descriptor_t fd = writer();
    qz_uint32_t before = _qzp_dt_count();
    EXPECT_EQ(qzp_close_file(fd), 0);
    forget_fd(fd);
    EXPECT_EQ(_qzp_dt_count(), before - 1);
    EXPECT_EQ(fake->closes.size(), 1u);
    // The job of the connection ends with the file (the instance logs jobs).
    ASSERT_EQ(fake->jobs.size(), 1u);
    EXPECT_EQ(fake->jobs[0].second, "0");
    // The second close fails without reaching the core, which could by then have given the number
    // to another file.
    EXPECT_EQ(qzp_close_file(fd), 5008);
    EXPECT_EQ(fake->closes.size(), 1u);
}

TEST_F(FileTest, CloseFailureStillRemoves)
{
    qzp_descriptor_t fd = writer();
    fake->close_errors[fake->opens.at(0).dfd] = 5010;
    AppLog::clear();
    EXPECT_EQ(qzp_close_file(fd), 5010);
    forget_fd(fd);
    EXPECT_TRUE(AppLog::contains("qzp_close_file: qzcl_close failed: scripted close failure[5010]"));
    // The descriptor goes even though the core close failed, so the caller has nothing left to
    // close.
    EXPECT_FALSE(_qzp_dt_valid(fd));
}

TEST_F(FileTest, CloseOfAConnectionDescriptor)
{
    EXPECT_EQ(qzp_close_file(conn), 5008);
    EXPECT_TRUE(fake->closes.empty());
    qzp_descriptor_t fd = -1;
    EXPECT_EQ(open(QZP_O_WRITE, &fd), 0);
}

TEST_F(FileTest, CloseWhileAnotherCallHoldsTheRecord)
{
    qzp_descriptor_t fd = writer();
    qz_int32_t core_fd = fake->opens.at(0).dfd;
    // Another thread's call between its lookup and its lock.
    qzp_dt_hdr_t *held = _qzp_dt_get(fd);
    ASSERT_NE(held, nullptr);
    AppLog::clear();
    // The core file is closed, but the record cannot be freed while it is referenced, hence 5012.
    EXPECT_EQ(qzp_close_file(fd), 5012);
    forget_fd(fd);
    EXPECT_TRUE(AppLog::contains("Err: 5012-QZP_REMOVE_PTR failed"));
    // The next open is given the same core file number; the held record
    // cannot reach it.
    qzp_descriptor_t fd2 = -1;
    ASSERT_EQ(open(QZP_O_WRITE, &fd2, "f2"), 0);
    // This reuse is the danger: a write through the old record would land in f2 if it still had
    // its core number.
    EXPECT_EQ(fake->opens.at(1).dfd, core_fd);
    // The cast relies on the header being the first part of the file record.
    auto *stale = reinterpret_cast<qzp_file_t *>(held);
    qz_err_t *locked = _qzp_lock_file_conn(stale);
    ASSERT_NE(locked, nullptr);
    // Close marks the record dead with a negative cl_fd, and the lock step answers 5008 for it, so
    // the late caller is turned away.
    EXPECT_EQ(qz_errno(locked), 5008);
    EXPECT_LT(stale->cl_fd, 0);
    EXPECT_FALSE(_qzp_dt_valid(fd));
    char b[4] = {};
    uint64_t n = 0;
    EXPECT_EQ(qzp_write(fd, b, 4, 0, &n), 5008);
    EXPECT_TRUE(fake->io_log.empty());
    // This must come last, since stale points into the same record.
    _qzp_dt_put(fd, held);  // the last reference frees it
}

// ---- statistics ----

TEST_F(FileTest, StatisticsRecords)
{
    qzp_descriptor_t fd = writer();
    qzp_write_stats_t ws;
    ASSERT_EQ(qzp_get_active_write_stats(fd, &ws), 0);
    const uint64_t w[6] = {3, 4, 1, 2, 5, 6};
    EXPECT_EQ(std::memcmp(ws.stats, w, sizeof(w)), 0);
    qzp_read_stats_t rs;
    // The fill value makes a word the call leaves untouched differ from the expected ones.
    std::memset(&rs, 0x55, sizeof(rs));
    ASSERT_EQ(qzp_get_active_read_stats(fd, &rs), 0);
    const uint64_t r[4] = {11, 12, 13, 14};
    EXPECT_EQ(std::memcmp(rs.stats, r, sizeof(r)), 0);
    EXPECT_EQ(rs.flag, 0xFE);
    qzp_comp_stat_t cs;
    ASSERT_EQ(qzp_comp_stat(fd, &cs), 0);
    for (uint32_t i = 0; i < 10; i++)
        EXPECT_EQ(cs.words[i], i + 1);
    AppLog::clear();
    // A connection descriptor is refused by both statistics calls; their texts differ, with qzp_fd
    // in one and fd in the other.
    EXPECT_EQ(qzp_get_active_write_stats(conn, &ws), 5008);
    EXPECT_TRUE(AppLog::contains("Invalid Input, qzp_fd = " + std::to_string(conn) + ", filep = "));
    EXPECT_EQ(qzp_get_active_read_stats(conn, &rs), 5008);
    EXPECT_TRUE(AppLog::contains("Invalid Input, fd = " + std::to_string(conn) + ", filep = "));
    EXPECT_EQ(qzp_comp_stat(fd, nullptr), 5008);
    EXPECT_TRUE(AppLog::contains("Invalid Parameter: qzp_fd " + std::to_string(fd) + ", buf (nil)"));
}

}  // namespace
