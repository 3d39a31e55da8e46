// Open and close against the in-memory appliance.
#include "qzcl_write_test_fixture.h"

namespace {

using QzclOpen = QzclWrite;

// Refusals made before any slot is taken.
TEST_F(QzclOpen, FlagAndPathChecksComeBeforeTheSlot)
{
    std::string long_path(QZCL_MAX_PATH + 1, 'a');
    struct row {
        const char *path;
        qz_uint32_t flags;
        const char *text;
    } rows[] = {
        {"su1/x", 1u | QZCL_O_CREAT, "flags and mode combination invalid"},
        {"su1/x", QZCL_O_TRUNC | QZCL_O_ASYNC, "flags and mode combination invalid"},
        {long_path.c_str(), 0, "pathname too long"},
        {"su1/x", 0x4u, "unsupported flag (0x4)"},
        {"su1/x", kWriteFlags | 0x40000000u, "unsupported flag (0x40000000)"},
    };
    for (const row &r : rows) {
        qz_int32_t dfd = 7;
        qz_err_t *err = qzcl_open(cd, r.path, r.flags, 0644, 0, &dfd);
        EXPECT_EQ(code_of(err), QZ_ERR_INVALID_ARG) << r.text;
        EXPECT_EQ(text_of(err), r.text);
        EXPECT_EQ(dfd, -1);
        EXPECT_EQ(qzcl->num_open_files, 0);
    }
    EXPECT_EQ(qzcl_fake_count("resolve"), 0u);
    EXPECT_EQ(code_of(qzcl_open_ext(nullptr, "su1/x", 0, 1, 0, 0, nullptr, nullptr)), QZ_ERR_INVALID_ARG);
}

TEST_F(QzclOpen, ExistenceRules)
{
    qzcl_fake_add_file("su1/here", "abc");
    qz_err_t *err = nullptr;
    EXPECT_EQ(open("su1/here", kWriteFlags | QZCL_O_EXCL, &err), -1);
    EXPECT_EQ(code_of(err), QZ_ERR_EXIST);
    EXPECT_EQ(text_of(err), "su1/here exists and (O_CREAT|O_EXCL) provided to qzcl_open");
    // Without create the lookup's error comes back as it is.
    EXPECT_EQ(open("su1/absent", 1u | QZCL_O_ASYNC, &err), -1);
    EXPECT_EQ(code_of(err), QZ_ERR_NOT_FOUND);
    EXPECT_FALSE(qzcl_fake_file_exists("su1/absent"));
    // With it, a name the appliance does not know (5004) or the path walk
    // found nowhere (5049) is created; any other failure stops the open.
    const struct {
        const char *path;
        qz_errno_t lookup;
        bool created;
    } rows[] = {
        {"su1/new", 0, true},
        {"su1/noent", QZ_ERR_UNMATCHED, true},
        {"su1/nowhere", QZ_ERR_NOT_FOUND, true},
        {"su1/denied", QZ_ERR_PRIVILEGE, false},
    };
    int open_files = 0;
    for (const auto &r : rows) {
        if (r.lookup != 0)
            qzcl_pfake_fail("lookup", r.lookup, 1);
        qz_int32_t dfd = open(r.path, kWriteFlags | QZCL_O_EXCL, &err);
        EXPECT_EQ(dfd >= 0, r.created) << r.path;
        EXPECT_EQ(qzcl_fake_file_exists(r.path), r.created) << r.path;
        if (r.created)
            open_files++;
        else
            EXPECT_EQ(code_of(err), r.lookup) << r.path;
    }
    EXPECT_EQ(qzcl->num_open_files, open_files);
}

TEST_F(QzclOpen, DirectoriesOpenOnlyWithoutFlags)
{
    qzcl_fake_add_file("su1/d", "", true);
    qz_err_t *err = nullptr;
    EXPECT_EQ(open("su1/d", QZCL_O_READAHEAD, &err), -1);
    EXPECT_EQ(code_of(err), QZ_ERR_FILE_IS_DIR);
    EXPECT_EQ(qzcl->num_open_files, 0);
    qz_int32_t dfd = open("su1/d", 0);
    ASSERT_GE(dfd, 0);
    EXPECT_TRUE(file(dfd)->nv->open_flags & QZCL_OF_DIR);
    EXPECT_EQ(qzcl_fsync(dfd, 1), nullptr);
    EXPECT_EQ(close(dfd), nullptr);
    EXPECT_EQ(qzcl->num_open_files, 0);
}

TEST_F(QzclOpen, TruncationComesAfterEveryCheckThatCanFail)
{
    qzcl_fake_add_file("su1/keep", "precious");
    qz_err_t *err = nullptr;
    // Compressed reads that the appliance does not offer fail the open.
    EXPECT_EQ(open("su1/keep", 2u | QZCL_O_ASYNC | QZCL_O_TRUNC | QZCL_O_READ_COMPRESS, &err), -1);
    EXPECT_EQ(code_of(err), QZ_ERR_NOTIMPL);
    EXPECT_EQ(qzcl_fake_file_content("su1/keep"), "precious");
    qzcl_fake_fail_next("access_ext", QZ_ERR_PRIVILEGE);
    EXPECT_EQ(open("su1/keep", 1u | QZCL_O_ASYNC | QZCL_O_TRUNC, &err), -1);
    EXPECT_EQ(code_of(err), QZ_ERR_PRIVILEGE);
    EXPECT_EQ(qzcl_fake_count("setattr"), 0u);
    EXPECT_EQ(qzcl_fake_file_content("su1/keep"), "precious");
    EXPECT_EQ(qzcl->num_open_files, 0);
    qz_int32_t dfd = open("su1/keep", 1u | QZCL_O_ASYNC | QZCL_O_TRUNC);
    ASSERT_GE(dfd, 0);
    EXPECT_EQ(qzcl_fake_file_content("su1/keep"), "");
}

TEST_F(QzclOpen, BufferMarksAndModes)
{
    qz_int32_t dfd = open("su1/m", kWriteFlags | QZCL_O_NVRAM_BYPASS | QZCL_O_FSS2);
    qzcl_file_t *f = file(dfd);
    EXPECT_EQ(f->nv->buffer_bytes, 776u * 32768u);
    EXPECT_EQ(f->high_water, 19070976u);
    EXPECT_EQ(f->low_water, 2542796u);
    EXPECT_EQ(f->nv->open_flags & (QZCL_OF_WRITE | QZCL_OF_ASYNC | QZCL_OF_NVRAM_BYPASS | QZCL_OF_NO_READAHEAD),
              QZCL_OF_WRITE | QZCL_OF_ASYNC | QZCL_OF_NVRAM_BYPASS | QZCL_OF_NO_READAHEAD);
    EXPECT_EQ(f->fss_requested, 2u);
    EXPECT_EQ(f->fss_value, 5u);
    EXPECT_EQ(f->fss_write_code, 5u);
    EXPECT_EQ(f->nv->state, QZCL_NV_FILE_OPEN);
}

// A second writer of one path on one appliance is refused; readers are not.
TEST_F(QzclOpen, SecondWriterIsRefused)
{
    qz_int32_t w = open("su1/one");
    ASSERT_GE(w, 0);
    qz_err_t *err = nullptr;
    EXPECT_EQ(open("su1/one", 1u | QZCL_O_ASYNC, &err), -1);
    EXPECT_EQ(code_of(err), QZ_ERR_EXIST);
    EXPECT_GE(open("su1/one", 0), 0);
}

TEST_F(QzclOpen, CloseWithAStickyErrorReportsItWithoutFlushing)
{
    qz_int32_t dfd = open("su1/sticky");
    ASSERT_EQ(write(dfd, 0, pattern(QZCL_PAGE_SIZE)), nullptr);
    poll();
    qzcl_set_filep_error(dfd, 5028);
    qz_err_t *err = close(dfd);
    EXPECT_EQ(code_of(err), 5028);
    EXPECT_NE(text_of(err).find("A previous operation on this file has failed"), std::string::npos);
    EXPECT_EQ(qzcl_fake_count("commit"), 0u);
    EXPECT_EQ(qzcl->num_open_files, 0);
}

TEST_F(QzclOpen, CloseAfterFailedHaRecoveryReturns5548AndFreesTheSlot)
{
    qz_int32_t dfd = open("su1/hafail");
    file(dfd)->ha_state = 3;
    EXPECT_EQ(code_of(close(dfd)), 5548);
    EXPECT_EQ(qzcl->num_open_files, 0);
}

TEST_F(QzclOpen, CloseWithAStickyBufferIsRefused)
{
    qz_int32_t dfd = open("su1/sb");
    dl_list_t pages;
    fill_pages(dfd, "z", &pages);
    qzcl_buf_t *b = qzcl_buf_from_elem(pages.head);
    qz_mutex_lock(&qzcl->mutex);
    b->nv->state = QZCL_NV_BUF_STICKY;
    b->nv->dfd = static_cast<qz_uint32_t>(dfd);
    file(dfd)->sticky_bufp = b;
    qz_mutex_unlock(&qzcl->mutex);
    qz_err_t *err = qzcl_close(dfd);
    EXPECT_EQ(text_of(err), "sticky buf allocated");
    EXPECT_EQ(qzcl->num_open_files, 1);
    ASSERT_EQ(qzcl_free_pages(&pages), nullptr);
}

TEST_F(QzclOpen, HaIsAskedForOnLongTimeOutConnections)
{
    qzcl_fake_set_ha(true, 64);
    conn()->nfs_conn.conn_timeout = 600;
    qz_int32_t dfd = open("su1/ha");
    EXPECT_EQ(file(dfd)->ha_enabled, 1u);
    EXPECT_EQ(file(dfd)->ha_pages, 64u * 32u + 40u);
    EXPECT_EQ(conn()->nfs_conn.ha_in_use, 1u);
    conn()->nfs_conn.conn_timeout = 599;
    qz_int32_t other = open("su1/ha2");
    EXPECT_EQ(file(other)->ha_enabled, 0u);
}

} // namespace
