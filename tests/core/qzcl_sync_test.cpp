// FSS codes, the block-size map and the periodic sync.
#include "qzcl_write_test_fixture.h"

namespace {

// The sync size and the mark count in this unit, while offsets and lengths are passed in bytes.
constexpr qz_uint64_t kMiB = 1048576;

using QzclSync = QzclWrite;

// Codes 1 to 4 double from 4096 up to 32768. Code 0, the codes above 4 and the largest 32-bit
// value give 0, meaning no fixed size.
TEST(QzclFss, BlockSizeMap)
{
    const qz_uint32_t want[] = {0, 4096, 8192, 16384, 32768, 0, 0};
    for (qz_uint32_t code = 0; code < 7; code++)
        EXPECT_EQ(qzcl_fss_block_size(code), want[code]) << code;
    EXPECT_EQ(qzcl_fss_block_size(0xffffffffu), 0u);
}

// The attribute's value is the appliance's: only 1 to 4 are codes; any
// other byte or an empty value means no fixed size, and the attribute stays.
TEST_F(QzclSync, AttributeValuesOutsideTheMapMeanNoFss)
{
    // The first byte alone is the code, so "\x02rest" is 2, while the text "1" is byte 0x31 and no
    // code. 0x80 and 0xff would be negative in a signed char and must not slip past the range
    // check.
    struct row {
        std::string value;
        qz_uint32_t code;
    } rows[] = {{"\x01", 1}, {"\x02rest", 2}, {"\x04", 4}, {"", 0}, {"\x05", 0}, {"\xff", 0}, {"\x80", 0}, {"1", 0}};
    int i = 0;
    for (const row &r : rows) {
        std::string path = "su1/v" + std::to_string(i++);
        qzcl_fake_add_file(path);
        qzcl_fake_set_xattr(path, "fm_fss_attr_8k", r.value);
        qz_int32_t dfd = open(path.c_str(), 0);
        ASSERT_EQ(qzcl_get_file_fss_attr_value(conn(), file(dfd)), nullptr);
        EXPECT_EQ(file(dfd)->fss_value, r.code) << i;
        EXPECT_TRUE(qzcl_fake_has_xattr(path, "fm_fss_attr_8k"));
        ASSERT_EQ(close(dfd), nullptr);
    }
}

// A missing attribute is a normal result and leaves the value 0; a failed read is returned to the
// caller. At version 24 the attribute is not read at all.
TEST_F(QzclSync, MissingAttributesAndOldAppliances)
{
    qzcl_fake_add_file("su1/none");
    qz_int32_t dfd = open("su1/none", 0);
    ASSERT_EQ(qzcl_get_file_fss_attr_value(conn(), file(dfd)), nullptr);
    EXPECT_EQ(file(dfd)->fss_value, 0u);
    EXPECT_EQ(qzcl_fake_count("xattr_get"), 2u) << "8k first, then 4k";
    qzcl_fake_fail_next("xattr_get", QZ_ERR_RPC_CONN_FAIL);
    EXPECT_EQ(code_of(qzcl_get_file_fss_attr_value(conn(), file(dfd))), QZ_ERR_RPC_CONN_FAIL);

    conn()->nfs_conn.qzr_max_version = 24;
    qz_uint64_t reads = qzcl_fake_count("xattr_get");
    // A non-zero start shows that the call resets the write code, even though it reads nothing.
    file(dfd)->fss_write_code = 5;
    ASSERT_EQ(qzcl_set_file_fss_value(conn(), nullptr, file(dfd), 0), nullptr);
    EXPECT_EQ(file(dfd)->fss_write_code, 0u);
    EXPECT_EQ(qzcl_fake_count("xattr_get"), reads);
}

// The attribute survives the first write if the open asked for the same code and the offset is a
// multiple of that block size. 8192 is twice 4096 and passes; 6144 is one and a half times and
// does not: the attribute goes, yet the write code stays 1.
TEST_F(QzclSync, SettlingTheCodeAtTheFirstWrite)
{
    struct row {
        const char *attr;
        std::string value;
        qz_uint32_t open_flags;
        qz_uint64_t offset;
        qz_uint32_t value_after, write_code;
        bool kept;
    } rows[] = {
        {"fm_fss_attr_4k", "\x01", 0, 8192, 0, 0, false},            // not asked for
        {"fm_fss_attr_4k", "\x01", QZCL_O_FSS1, 8192, 1, 1, true},   // aligned
        {"fm_fss_attr_4k", "\x01", QZCL_O_FSS1, 6144, 0, 1, false},  // not aligned
        {"fm_fss_attr_8k", "\x02", QZCL_O_FSS1, 0, 0, 0, false},     // asked for another
        {"fm_fss_attr_8k", "\x02", QZCL_O_FSS2, 16384, 2, 2, true},
    };
    int i = 0;
    for (const row &r : rows) {
        std::string path = "su1/f" + std::to_string(i++);
        qzcl_fake_add_file(path);
        qzcl_fake_set_xattr(path, r.attr, r.value);
        qz_int32_t dfd = open(path.c_str(), 1u | QZCL_O_ASYNC | r.open_flags);
        ASSERT_EQ(write(dfd, r.offset, pattern(4096)), nullptr) << i;
        EXPECT_EQ(file(dfd)->fss_value, r.value_after) << i;
        EXPECT_EQ(file(dfd)->fss_write_code, r.write_code) << i;
        EXPECT_EQ(qzcl_fake_has_xattr(path, r.attr), r.kept) << i;
        ASSERT_EQ(close(dfd), nullptr);
    }
}

TEST_F(QzclSync, ApplianceWithItsOwnCodeGetsNoneFromFiles)
{
    // Set before the first write, because that is when the file's code is settled.
    conn()->server_info->w[QZCL_SERVER_INFO_CAP_WORD] |= QZCL_CAP_FSS_4K;
    EXPECT_EQ(qzcl_conn_fss_code(conn()), 1u);
    qzcl_fake_add_file("su1/own");
    qzcl_fake_set_xattr("su1/own", "fm_fss_attr_4k", "\x01");
    qz_int32_t dfd = open("su1/own", 1u | QZCL_O_ASYNC);
    ASSERT_EQ(write(dfd, 0, pattern(4096)), nullptr);
    EXPECT_EQ(file(dfd)->fss_value, 1u);
    EXPECT_EQ(file(dfd)->fss_write_code, 0u);
}

// The write path's periodic flush: one step of the mark per write.
TEST_F(QzclSync, PeriodicFlushMarks)
{
    // Set before the open, since the file takes the size over into its own field.
    qzcl->params.sync_size = 64;
    qz_int32_t dfd = open("su1/p");
    qzcl_file_t *f = file(dfd);
    EXPECT_EQ(f->sync_size, 64u);
    // A call moves the mark by 64 if the write's end has reached mark + 64. An end of 200
    // therefore needs three calls to get to 192 and then stops, because 256 is not reached; 255 is
    // still short of it.
    struct step {
        qz_uint64_t end_mib, mark;
    } steps[] = {{63, 0}, {200, 64}, {200, 128}, {200, 192}, {200, 192}, {255, 192}, {256, 256}};
    for (const step &s : steps) {
        ASSERT_EQ(qzcl_sync_after_write(f, s.end_mib * kMiB), nullptr);
        EXPECT_EQ(f->sync_mark, s.mark) << s.end_mib;
    }
}

// A sync is due when offset plus length reaches the mark plus 64 MiB: 62 + 1 is short, 63 + 1 is
// due. The forced sync puts the mark at 64, so the next one is due at 128, which 127 + 1 reaches.
TEST_F(QzclSync, PeriodicSyncCheckForPlainFiles)
{
    qzcl->params.sync_size = 64;
    qzcl_fake_add_file("su1/c");
    qzcl_fake_set_xattr("su1/c", "fm_fss_attr_4k", "\x01");
    qz_int32_t dfd = open("su1/c", 1u | QZCL_O_ASYNC | QZCL_O_FSS1);
    qz_uint32_t bs = 7;
    EXPECT_EQ(qzcl_fss_periodic_sync_check(dfd, kMiB, 62 * kMiB, &bs), 0);
    EXPECT_EQ(bs, 4096u);
    EXPECT_EQ(qzcl_fss_periodic_sync_check(dfd, kMiB, 63 * kMiB, &bs), 1);
    ASSERT_EQ(qzcl_fss_periodic_sync_force(dfd), nullptr);
    EXPECT_EQ(file(dfd)->sync_mark, 64u);
    EXPECT_EQ(qzcl_fss_periodic_sync_check(dfd, kMiB, 126 * kMiB, &bs), 0);
    EXPECT_EQ(qzcl_fss_periodic_sync_check(dfd, kMiB, 127 * kMiB, &bs), 1);
    // Without a place for the block size, or with a negative descriptor, the answer is 0.
    EXPECT_EQ(qzcl_fss_periodic_sync_check(dfd, kMiB, 0, nullptr), 0);
    EXPECT_EQ(qzcl_fss_periodic_sync_check(-5, kMiB, 0, &bs), 0);
}

// An HA file is due when its free buffers fall below the write's pages
// plus 42: 49 free before a 256 KiB write, not 50.
TEST_F(QzclSync, PeriodicSyncCheckForHaFiles)
{
    qzcl_fake_add_file("su1/h");
    qzcl_fake_set_xattr("su1/h", "fm_fss_attr_4k", "\x01");
    qz_int32_t dfd = open("su1/h", 1u | QZCL_O_ASYNC | QZCL_O_FSS1);
    qzcl_file_t *f = file(dfd);
    // The pool has to exist first: its size is used below to work out how many pages to take.
    ASSERT_EQ(qzcl_establish_file_buffer_pool(f), nullptr);
    f->ha_enabled = 1;
    dl_list_t held;
    dl_init(&held);
    // Leaves 50 buffers free. The write needs 8 pages, and 8 + 42 = 50 is not below 50; taking one
    // more leaves 49, which is. At offset 0 the write ends far below 64 MiB, so the mark plays no
    // part.
    qzcl_alloc_file_pages_nowait(f, &held, f->pool_nbufs - 50);
    qz_uint32_t bs = 0;
    EXPECT_EQ(qzcl_fss_periodic_sync_check(dfd, 256 * 1024, 0, &bs), 0);
    dl_list_t one;
    dl_init(&one);
    qzcl_alloc_file_pages_nowait(f, &one, 1);
    EXPECT_EQ(qzcl_fss_periodic_sync_check(dfd, 256 * 1024, 0, &bs), 1);
    f->ha_enabled = 0;
    // Both lists live on the stack, so their pages go back before the test returns.
    ASSERT_EQ(qzcl_free_pages(&held), nullptr);
    ASSERT_EQ(qzcl_free_pages(&one), nullptr);
}

} // namespace
