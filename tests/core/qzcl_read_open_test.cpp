// Reads through the open and close of the write path: a read right after a
// write sees the written data, with read-ahead and without; the close
// releases the read state.
#include "core/qzcl_read.h"
#include "core/qzcl_read_fixture.h"
#include "core/qzcl_write_test_fixture.h"

namespace {
TEST_F(QzclWrite, ReadRightAfterAWriteReturnsTheWrittenData)
{
    for (qz_uint32_t extra : {QZCL_O_READAHEAD, 0u}) {
        SCOPED_TRACE(extra);
        qzcl_fake_read_reset();
        std::string path = extra != 0 ? "su1/ra" : "su1/plain";
        qz_int32_t dfd = open(path.c_str(), 2u | QZCL_O_ASYNC | QZCL_O_CREAT | extra);
        ASSERT_GE(dfd, 0);
        qzcl_fake_read_track(file(dfd));
        EXPECT_EQ(file(dfd)->ra_on != 0, extra != 0);
        const std::string bytes = pattern(5 * QZCL_PAGE_SIZE + 123);
        ASSERT_EQ(write(dfd, 0, bytes), nullptr);
        dl_list_t pages;
        dl_init(&pages);
        qz_uint32_t got = 0;
        qz_err_t *err = qzcl_pread(dfd, &pages, 3 * QZCL_PAGE_SIZE, 1000, &got);
        ASSERT_EQ(err, nullptr) << text_of(err);
        ASSERT_EQ(got, 3 * QZCL_PAGE_SIZE);
        std::vector<std::uint8_t> seen = page_bytes(&pages);
        EXPECT_EQ(std::string(seen.begin(), seen.end()), bytes.substr(1000, got));
        EXPECT_EQ(qzcl_free_pages(&pages), nullptr);
        qzcl_file_t *f = file(dfd);
        EXPECT_EQ(close(dfd), nullptr);
        EXPECT_EQ(f->rd, nullptr) << "the read state goes with the slot";
    }
}
} // namespace
