// Read-ahead through the read call: the windows of the triggers, pages
// handed over whole or through spare pages, the fallback to synchronous
// reads, failed and oversized completions, and the pool after clean-up.
#include "core/qzcl_read_fixture.h"

namespace {
constexpr qz_uint32_t P = QZCL_PAGE_SIZE;
constexpr qz_uint32_t KiB256 = 8 * P;

qz_uint64_t stat(qz_int32_t cd, int idx) { return qzcl->conn[cd].stats->c[idx]; }

// Matches the bare prefix, so "READEXT" also picks the READEXT_ASYNC entries. count_calls adds a
// space and counts the exact name only.
std::vector<std::string> with_prefix(const std::vector<std::string> &calls, const std::string &prefix)
{
    std::vector<std::string> out;
    for (const std::string &c : calls)
        if (c.rfind(prefix, 0) == 0)
            out.push_back(c);
    return out;
}

TEST_F(QzclRead, SequentialFileIsServedFromReadAheadToItsEnd)
{
    // Twelve reads of 256 KiB. The first window covers 2 MiB, so the last four calls have to come
    // from later triggers.
    const qz_uint32_t size = 3 * 1048576;
    qzcl_file_t *f = file_of(size, 17, true);
    qz_uint32_t got = 0;
    ASSERT_EQ(read(f, KiB256, 0, &got), 0);
    EXPECT_EQ(got, KiB256);
    EXPECT_TRUE(matches(0, got));
    // The first trigger: 64 buffers in 8 READEXT calls of 8 pages.
    std::vector<std::string> want;
    for (qz_uint64_t i = 0; i < 8; i++)
        want.push_back("READEXT_ASYNC " + std::to_string(i * KiB256) + " " + std::to_string(KiB256));
    // Both kinds of READEXT pass this filter, so equality also shows that no synchronous call was
    // made for the first read.
    EXPECT_EQ(with_prefix(qzcl_fake_read_calls(), "READEXT"), want);
    // Whole pages handed over, no copy.
    for (dl_elem_t *e = pages_.head; e != nullptr; e = e->next)
        EXPECT_EQ(qz_page_from_elem(e)->size, P);
    for (qz_uint64_t off = KiB256; off < size; off += KiB256) {
        SCOPED_TRACE(off);
        ASSERT_EQ(read(f, KiB256, off, &got), 0);
        ASSERT_EQ(got, KiB256);
        EXPECT_TRUE(matches(off, got));
        // The count changes as calls are sent and completed, so it is read under the read-ahead
        // mutex. It is in bytes; the division gives buffers.
        qz_mutex_lock(&f->ra_mutex);
        qz_uint32_t in_flight = f->rd->ra_count / P;
        qz_mutex_unlock(&f->ra_mutex);
        // 40 is the 32 buffers plus one more call of 8 pages.
        EXPECT_LE(in_flight, 40u) << "about 32 buffers in flight after the first window";
    }
    EXPECT_EQ(count_calls(qzcl_fake_read_calls(), "READEXT"), 0u) << "no synchronous read";
    // Twelve calls of 256 KiB for 3 MiB: no range is asked twice.
    EXPECT_EQ(count_calls(qzcl_fake_read_calls(), "READEXT_ASYNC"), size / KiB256);
    EXPECT_EQ(stat(cd_, QZCL_ST_n_ra_out_of_seq), 0u);
    EXPECT_EQ(stat(cd_, QZCL_ST_n_ras), stat(cd_, QZCL_ST_n_ra_cbs));
    // Past the end: nothing and no error, from the appliance.
    ASSERT_EQ(read(f, KiB256, size, &got), 0);
    EXPECT_EQ(got, 0u);
    end_readahead(f);
}

// Reads of 1 MiB, the window's size, use up four contexts each, and each
// context used up mid-read is replaced at once: the refills stay inside
// the window, ask every byte once and serve every read whole.
TEST_F(QzclRead, ReadsOfTheWindowsSizeAreRefilledWithinTheWindow)
{
    // 32 pages, which is four contexts of 8 pages.
    constexpr qz_uint32_t MiB = 1048576;
    const qz_uint32_t size = 8 * MiB;
    qzcl_file_t *f = file_of(size, 17, true);
    qz_uint32_t got = 0;
    for (qz_uint64_t off = 0; off < size; off += MiB) {
        SCOPED_TRACE(off);
        ASSERT_EQ(read(f, MiB, off, &got), 0);
        ASSERT_EQ(got, MiB);
        EXPECT_TRUE(matches(off, got));
        // Asked so far: never more than the first window past the reader.
        const qz_uint64_t asked = count_calls(qzcl_fake_read_calls(), "READEXT_ASYNC") * KiB256;
        // At least one more read is asked ahead of the reader. After the read at 0 that is 2 MiB;
        // near the end the file's 8 MiB cap it.
        EXPECT_GE(asked, std::min<qz_uint64_t>(off + 2 * MiB, size));
        // After the read at 0 the reader stands at 1 MiB, and 64 pages are 2 MiB, so at most 3 MiB
        // may have been asked.
        EXPECT_LE(asked, off + MiB + 64 * P);
        qz_mutex_lock(&f->ra_mutex);
        qz_uint32_t in_flight = f->rd->ra_count / P;
        qz_mutex_unlock(&f->ra_mutex);
        EXPECT_LE(in_flight, 64u);
    }
    EXPECT_EQ(count_calls(qzcl_fake_read_calls(), "READEXT"), 0u) << "no synchronous read";
    EXPECT_EQ(count_calls(qzcl_fake_read_calls(), "READEXT_ASYNC"), size / KiB256) << "every byte asked once";
    EXPECT_EQ(stat(cd_, QZCL_ST_n_ra_out_of_seq), 0u);
    end_readahead(f);
}

TEST_F(QzclRead, SmallReadsComeFromTheContextThroughSparePages)
{
    qzcl_file_t *f = file_of(64 * P, 17, true);
    qz_uint32_t got = 0;
    ASSERT_EQ(read(f, 100, 0, &got), 0);
    EXPECT_EQ(got, 100u);
    EXPECT_TRUE(matches(0, got));
    // Taken after the first read, so the calls its trigger sent are already counted and a new one
    // would show.
    size_t sent = qzcl_fake_read_calls().size();
    ASSERT_EQ(read(f, 100, 100, &got), 0);
    EXPECT_EQ(got, 100u);
    EXPECT_TRUE(matches(100, got));
    EXPECT_EQ(qzcl_fake_read_calls().size(), sent) << "served without another call";
    ASSERT_EQ(pages_.count, 1u);
    qz_page_t *pg = qz_page_first(&pages_);
    // Just the bytes of this read. The data was copied to a page of its own, because the context
    // needs the original for the reads that follow.
    EXPECT_EQ(pg->size, 100u);
    // The context still holds its first page, 200 bytes handed out.
    auto *ctx = DL_ENTRY(f->ra_list.head, qzcl_ra_ctx_t, link);
    // The context began at offset 0, so the bytes used of its first page and its current file
    // offset are the same number here: 100 + 100.
    EXPECT_EQ(ctx->first_consumed, 200u);
    EXPECT_EQ(ctx->offset, 200u);
    // A read across the rest of the first page and into the next ones.
    ASSERT_EQ(read(f, 2 * P, 200, &got), 0);
    // Starts 200 bytes into page 0, so it takes P - 200 bytes there, all of page 1 and 200 bytes
    // of page 2.
    EXPECT_EQ(got, 2 * P);
    EXPECT_TRUE(matches(200, got));
    end_readahead(f);
}

TEST_F(QzclRead, ReadElsewhereFallsBackAndReadsSynchronously)
{
    qzcl_file_t *f = file_of(64 * P, 17, true);
    qz_uint32_t got = 0;
    ASSERT_EQ(read(f, KiB256, 0, &got), 0);
    // Page 40 lies within the 64 pages already asked, but the reader stands at page 8. Being
    // covered by a context further on is not enough: the jump counts as out of sequence.
    ASSERT_EQ(read(f, KiB256, 40 * P, &got), 0);
    EXPECT_EQ(got, KiB256);
    EXPECT_TRUE(matches(40 * P, got));
    EXPECT_EQ(count_calls(qzcl_fake_read_calls(), "READEXT"), 1u);
    EXPECT_EQ(f->ra_list.count, 0u) << "every context discarded";
    // Cleared so that the following read may trigger read-ahead again.
    EXPECT_EQ(f->rd->ra_started, 0u);
    EXPECT_EQ(stat(cd_, QZCL_ST_n_ra_out_of_seq), 1u);
    expect_pool_whole(f);
    // The next read starts read-ahead afresh at its offset.
    ASSERT_EQ(read(f, KiB256, 48 * P, &got), 0);
    EXPECT_TRUE(matches(48 * P, got));
    // The first start was at 0, so this value can only come from a new start.
    EXPECT_EQ(f->rd->ra_start, 48u * P);
    end_readahead(f);
}

TEST_F(QzclRead, FailedOrOversizedCompletionFailsTheRead)
{
    // The scripted answer goes to the first read-ahead call alone; the other calls of the window
    // are answered normally, and their contexts have to go as well.
    struct case_t {
        const char *name;
        qzcl_fake_read_answer first;
        qz_errno_t code;
    };
    const case_t cases[] = {
        {"an error other than moved", {5009, -1}, 5009},
        {"more bytes than its pages hold", {0, KiB256 + 1}, 5011},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        qzcl_file_t *f = file_of(64 * P, 17, true);
        qzcl_fake_read_script({c.first});
        // Not zero beforehand, so the check below proves that the failing read wrote it.
        qz_uint32_t got = 7;
        EXPECT_EQ(read(f, KiB256, 0, &got), c.code);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(pages_.count, 0u);
        EXPECT_EQ(f->ra_list.count, 0u);
        // A call completes into its context's pages, so none may be out once the contexts are
        // freed.
        EXPECT_EQ(qzcl_fake_read_outstanding(), 0u);
        // file_of connects anew in each case, so the connection of this one has to be closed
        // first.
        end_case(f);
    }
}

TEST_F(QzclRead, FileMovedInACompletionKeepsItsDataAndReadAheadGoesOn)
{
    qzcl_file_t *f = file_of(64 * P, 17, true);
    // The moved code arrives together with the data, and only for the first call.
    qzcl_fake_read_script({{5545, -1}});
    qz_uint32_t got = 0;
    ASSERT_EQ(read(f, KiB256, 0, &got), 0);
    EXPECT_EQ(got, KiB256);
    EXPECT_TRUE(matches(0, got));
    EXPECT_EQ(f->rd->ra_moved, 1u) << "the next trigger follows the file";
    // Unlike the errors in the test above, a move does not end read-ahead for the file.
    EXPECT_EQ(f->rd->ra_stopped, 0u);
    for (qz_uint64_t off = KiB256; off < 64 * P; off += KiB256) {
        ASSERT_EQ(read(f, KiB256, off, &got), 0);
        EXPECT_TRUE(matches(off, got));
    }
    // Had the moved answer's data been dropped, its range would have needed a synchronous call.
    EXPECT_EQ(count_calls(qzcl_fake_read_calls(), "READEXT"), 0u);
    end_readahead(f);
}

TEST_F(QzclRead, Version16ReadAheadUsesReadIntoAdjacentPages)
{
    qzcl_file_t *f = file_of(20 * P, 16, true);
    qz_uint32_t got = 0;
    ASSERT_EQ(read(f, 4 * P, 0, &got), 0);
    EXPECT_TRUE(matches(0, got));
    std::vector<std::string> calls = with_prefix(qzcl_fake_read_calls(), "READ_ASYNC");
    ASSERT_FALSE(calls.empty());
    // 8 pages although the reader asked for 4: the length of a read-ahead call does not depend on
    // the read that triggers it.
    EXPECT_EQ(calls[0], "READ_ASYNC 0 " + std::to_string(KiB256));
    // 20 pages in runs of at most 8: 8, 8, 4 (cut at the end of the file).
    EXPECT_EQ(calls.size(), 3u);
    // Reads of 4 pages use up a context of 8 in two steps and the last one, of 4 pages, in one.
    for (qz_uint64_t off = 4 * P; off < 20 * P; off += 4 * P) {
        ASSERT_EQ(read(f, 4 * P, off, &got), 0);
        EXPECT_TRUE(matches(off, got));
    }
    // Counts the exact name, so the READ_ASYNC entries do not matter here.
    EXPECT_EQ(count_calls(qzcl_fake_read_calls(), "READ"), 0u);
    end_readahead(f);
}

TEST_F(QzclRead, FileGrownAfterReadAheadStartedIsReadSynchronouslyBeyondTheFirstSize)
{
    // 16 pages make two calls of 8, and the first read fixes this size for the read-ahead.
    qzcl_file_t *f = file_of(16 * P, 17, true);
    qz_uint32_t got = 0;
    ASSERT_EQ(read(f, KiB256, 0, &got), 0);
    // file_bytes depends on the position alone, so the first 16 pages keep their content and data
    // already read ahead still matches.
    data_ = file_bytes(32 * P);
    qzcl_fake_read_set_data(f, data_);
    ASSERT_EQ(read(f, KiB256, KiB256, &got), 0);
    EXPECT_TRUE(matches(KiB256, got));
    EXPECT_EQ(count_calls(qzcl_fake_read_calls(), "READEXT_ASYNC"), 2u) << "stops at the size first seen";
    // Offset 16 * P is the first byte past the size seen at the start, so no context covers it.
    ASSERT_EQ(read(f, KiB256, 2 * KiB256, &got), 0);
    EXPECT_EQ(got, KiB256);
    EXPECT_TRUE(matches(2 * KiB256, got));
    EXPECT_EQ(count_calls(qzcl_fake_read_calls(), "READEXT"), 1u) << "beyond it the read falls back";
    end_readahead(f);
}

TEST_F(QzclRead, ClosingTheSlotReleasesEveryReadAheadPage)
{
    qzcl_file_t *f = file_of(64 * P, 17, true);
    qz_uint32_t got = 0;
    // A read this small leaves the first context partly used and the rest of the window untouched,
    // which gives the clean-up both kinds to release.
    ASSERT_EQ(read(f, 100, 0, &got), 0);
    free_pages();
    // Calls still out are drained before the contexts they complete into are discarded.
    qzcl_pread_async_drain_pending(f);
    qzcl_ra_cleanup(f, 1);
    qzcl_print_apd_summary(f);
    EXPECT_EQ(f->ra_list.count, 0u);
    // The pages used for copies belong to the same pool, so they have to go back too.
    EXPECT_EQ(f->rd->spare_pages.count, 0u);
    expect_pool_whole(f);
    close_file(f);
    EXPECT_EQ(f->rd, nullptr);

    // Without a clean-up first: the release returns the contexts' pages.
    qzcl_file_t *g = open_file(cd_, "su1/data", QZCL_OF_READ);
    qzcl_fake_read_set_file(g, data_);
    ASSERT_EQ(qzcl_init_apd_ctx(&qzcl->conn[cd_], g), nullptr);
    ASSERT_EQ(read(g, 100, 0, &got), 0);
    free_pages();
    qzcl_pread_async_drain_pending(g);
    // The drain ends the calls but keeps the contexts, so their pages are left for the close to
    // return.
    EXPECT_NE(g->ra_list.count, 0u);
    close_file(g);
    // The slot's pool counters can still be read after the close, and they show that nothing was
    // left behind.
    expect_pool_whole(g);
}
} // namespace
