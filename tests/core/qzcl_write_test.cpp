// The write path and NFS writes against the in-memory appliance: every
// scenario ends in a byte-for-byte comparison of what the appliance holds.
#include <set>

#include "qzcl_write_test_fixture.h"

namespace {

// Follows unstable data from the write to the close: the answers leave it counted as written but
// not durable, and the single COMMIT sent by the close makes it so.
TEST_F(QzclWrite, UnstableWritesAreCommittedAtClose)
{
    qz_int32_t dfd = open("su1/a");
    // With 32 KiB pages this is 24 full pages and 1000 bytes, 787432 in all. That is below the 1
    // MiB step, so the loop makes one write and substr cuts it to the data's length.
    std::string data = pattern(3 * QZCL_NFS_MAX_BUFS * QZCL_PAGE_SIZE + 1000);
    for (size_t off = 0; off < data.size(); off += 1048576)
        ASSERT_EQ(write(dfd, off, data.substr(off, 1048576)), nullptr);
    poll();
    EXPECT_GT(written_count(dfd), 0u);
    EXPECT_EQ(qzcl_fake_file_content("su1/a"), "") << "nothing is durable before the COMMIT";
    ASSERT_EQ(close(dfd), nullptr);
    EXPECT_EQ(qzcl_fake_count("commit"), 1u);
    EXPECT_EQ(qzcl_fake_file_content("su1/a"), data);
}

// Which answers free the buffers at once and which keep them for COMMIT.
TEST_F(QzclWrite, StabilityOfTheAnswerDecidesWhenBuffersFree)
{
    // kept says whether the buffers must outlive the WRITE's answer. DATA_SYNC counts as kept,
    // like UNSTABLE; FILE_SYNC alone needs no COMMIT.
    struct row {
        int stability;
        bool kept;
    } rows[] = {{QZCL_FILE_SYNC, false}, {QZCL_DATA_SYNC, true}, {QZCL_UNSTABLE, true}};
    int i = 0;
    for (const row &r : rows) {
        std::string path = "su1/s" + std::to_string(i++);
        qz_int32_t dfd = open(path.c_str());
        // Set before the write, since the stability under test is the one its answer will carry.
        qzcl_fake_write_attach(cd, r.stability);
        std::string data = pattern(5 * QZCL_PAGE_SIZE, i);
        ASSERT_EQ(write(dfd, 0, data), nullptr);
        poll();
        EXPECT_EQ(written_count(dfd) != 0, r.kept) << r.stability;
        EXPECT_EQ(free_bufs(dfd) == file(dfd)->pool_nbufs, !r.kept) << r.stability;
        // The fake's counter runs on across the rows, so the flush is judged by the difference.
        qz_uint64_t commits = qzcl_fake_count("commit");
        ASSERT_EQ(qzcl_fsync(dfd, 0), nullptr);
        EXPECT_EQ(qzcl_fake_count("commit") - commits, r.kept ? 1u : 0u) << r.stability;
        // Whatever the stability, a flush ends with the whole pool free: the buffers were released
        // by the answer or by the COMMIT.
        EXPECT_EQ(free_bufs(dfd), file(dfd)->pool_nbufs);
        ASSERT_EQ(close(dfd), nullptr);
        EXPECT_EQ(qzcl_fake_file_content(path), data);
    }
}

TEST_F(QzclWrite, NineContiguousBuffersGoOutAsEightAndOne)
{
    qz_int32_t dfd = open("su1/n");
    std::string data = pattern(9 * QZCL_PAGE_SIZE);
    ASSERT_EQ(write(dfd, 0, data), nullptr);
    // Each entry is an offset and a length: the first call covers pages 0 to 7, and the second
    // starts at byte 262144 with the ninth page.
    auto w = qzcl_fake_async_writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], std::make_pair(qz_uint64_t{0}, 8 * QZCL_PAGE_SIZE));
    EXPECT_EQ(w[1], std::make_pair(qz_uint64_t{8 * QZCL_PAGE_SIZE}, QZCL_PAGE_SIZE));
    ASSERT_EQ(close(dfd), nullptr);
    EXPECT_EQ(qzcl_fake_file_content("su1/n"), data);
}

// Pages for offsets 0 and 65536 are queued on one list. The second does not start where the first
// ends, at 32768, so one call cannot carry both.
TEST_F(QzclWrite, AGapInOffsetsSplitsTheCall)
{
    qz_int32_t dfd = open("su1/g");
    qzcl_file_t *f = file(dfd);
    dl_list_t a, b, writing;
    fill_pages(dfd, pattern(QZCL_PAGE_SIZE, 1), &a);
    fill_pages(dfd, pattern(QZCL_PAGE_SIZE, 2), &b);
    dl_init(&writing);
    // The inner steps are driven directly instead of through qzcl_pwrite, so the test takes the
    // exclusive hold itself and must give it back before the close.
    ASSERT_EQ(qzcl_get_file_excl(dfd, &f), nullptr);
    qzcl_setup_write_bufs(f, &a, QZCL_PAGE_SIZE, 0, nullptr, &writing, 0);
    qzcl_setup_write_bufs(f, &b, QZCL_PAGE_SIZE, 2 * QZCL_PAGE_SIZE, nullptr, &writing, 0);
    // Marked by hand because qzcl_pwrite is bypassed; the close must still see that there is data
    // to flush.
    f->needs_flush = 1;
    ASSERT_EQ(qzcl_pwrite_do_async(f, &writing), nullptr);
    qzcl_put_file_excl(f);
    EXPECT_EQ(qzcl_fake_async_writes().size(), 2u);
    ASSERT_EQ(close(dfd), nullptr);
    // The page that was never written reads back as zeros.
    std::string want = pattern(QZCL_PAGE_SIZE, 1) + std::string(QZCL_PAGE_SIZE, '\0') + pattern(QZCL_PAGE_SIZE, 2);
    EXPECT_EQ(qzcl_fake_file_content("su1/g"), want);
}

// A timeout says nothing about the data, so the buffers stay pending and no error is stored. The
// flush inside the close sends them again.
TEST_F(QzclWrite, RecoverableRpcFailureIsResentSynchronously)
{
    std::string data = pattern(3 * QZCL_PAGE_SIZE);
    qz_int32_t dfd = write_answered("su1/r", rpc_answer(RPC_TIMEDOUT), 1, data);
    EXPECT_EQ(pending_count(dfd), data.size());
    EXPECT_EQ(file(dfd)->nv->async_err, 0u);
    ASSERT_EQ(close(dfd), nullptr);
    // This counter covers synchronous WRITEs; the asynchronous one that timed out is not in it.
    EXPECT_EQ(qzcl_fake_count("write"), 1u);
    EXPECT_EQ(qzcl_fake_file_content("su1/r"), data);
}

// An error answered by the server itself is final: nothing is resent. It shows up in three places,
// the next write, the next flush and the close.
TEST_F(QzclWrite, NfsErrorIsStoredFailsTheNextWriteAndIsReportedOnce)
{
    qz_int32_t dfd = write_answered("su1/e", nfs_answer(5028), 1, pattern(QZCL_PAGE_SIZE));
    EXPECT_EQ(free_bufs(dfd), file(dfd)->pool_nbufs) << "the failed call's buffers are released";
    qz_err_t *err = write(dfd, QZCL_PAGE_SIZE, pattern(QZCL_PAGE_SIZE));
    EXPECT_EQ(code_of(err), 5028);
    EXPECT_EQ(text_of(err), "async write or commit failure (5028)");
    // The flush hands over the stored error and clears it. The close below still fails, so it
    // draws on a record that outlives async_err.
    err = qzcl_fsync(dfd, 0);
    EXPECT_EQ(code_of(err), 5028);
    EXPECT_NE(text_of(err).find("async writeback or commit failure"), std::string::npos);
    EXPECT_EQ(file(dfd)->nv->async_err, 0u) << "reported once";
    EXPECT_EQ(code_of(close(dfd)), 5028) << "the sticky error is the close's";
}

TEST_F(QzclWrite, ShortCountIsAnError)
{
    // The answer claims 32668 of the 32768 bytes. The rest is not sent again; the file takes an
    // I/O error instead.
    qzcl_fake_write_answer a;
    a.short_by = 100;
    qz_int32_t dfd = write_answered("su1/short", a, 1, pattern(QZCL_PAGE_SIZE));
    EXPECT_EQ(file(dfd)->nv->async_err, static_cast<qz_uint32_t>(QZ_ERR_IO));
    EXPECT_EQ(code_of(qzcl_fsync(dfd, 0)), QZ_ERR_IO);
}

// With this flag the buffers are freed by the answer even though a COMMIT is still due. The stored
// write verifier is then the sole means of telling whether the server lost the data.
TEST_F(QzclWrite, NvramBypassReleasesAtOnceAndStillCommits)
{
    qz_int32_t dfd = open("su1/nv", kWriteFlags | QZCL_O_NVRAM_BYPASS);
    std::string data = pattern(4 * QZCL_PAGE_SIZE);
    ASSERT_EQ(write(dfd, 0, data), nullptr);
    poll();
    EXPECT_EQ(free_bufs(dfd), file(dfd)->pool_nbufs);
    EXPECT_EQ(file(dfd)->writeverf_valid, 1u);
    ASSERT_EQ(qzcl_fsync(dfd, 0), nullptr);
    EXPECT_EQ(qzcl_fake_count("commit"), 1u);
    EXPECT_EQ(file(dfd)->writeverf_valid, 0u) << "a matching COMMIT clears the stored verifier";
    EXPECT_EQ(qzcl_fake_file_content("su1/nv"), data);

    // A restart between the WRITEs and the COMMIT loses data the client no
    // longer holds: the flush must fail.
    ASSERT_EQ(write(dfd, data.size(), data), nullptr);
    poll();
    qzcl_fake_commit_answer reboot;
    // The restart comes before the COMMIT is answered, so its verifier differs from the one stored
    // with the WRITEs. With the buffers gone there is nothing to resend.
    reboot.reboot_first = true;
    qzcl_fake_script_commit(reboot);
    qz_err_t *err = qzcl_fsync(dfd, 0);
    EXPECT_EQ(code_of(err), QZ_ERR_IO);
    EXPECT_EQ(text_of(err), "writeverf mismatch");
}

TEST_F(QzclWrite, NvramBypassVerifierChangeBetweenWritesFails)
{
    qz_int32_t dfd = open("su1/nv2", kWriteFlags | QZCL_O_NVRAM_BYPASS);
    ASSERT_EQ(write(dfd, 0, pattern(QZCL_PAGE_SIZE)), nullptr);
    poll();
    // The first answer has stored a verifier by now. After the restart the second WRITE is
    // answered with another, which means the first page may be lost, so the mismatch is an error
    // before any COMMIT is sent.
    qzcl_fake_reboot();
    ASSERT_EQ(write(dfd, QZCL_PAGE_SIZE, pattern(QZCL_PAGE_SIZE)), nullptr);
    poll();
    EXPECT_EQ(file(dfd)->nv->async_err, static_cast<qz_uint32_t>(QZ_ERR_IO));
}

// Flush before queueing: at buffer_bytes + 1, not at buffer_bytes; and a
// write overlapping a WRITE in flight by one byte flushes, one that only
// touches it does not.
TEST_F(QzclWrite, FlushThresholdsBeforeQueueing)
{
    qz_int32_t dfd = open("su1/t");
    qzcl_file_t *f = file(dfd);
    // The limit is 98305 bytes. The first two writes add 65536 and 32769 and meet it exactly; the
    // single byte after them would make 98306 and forces the flush.
    f->nv->buffer_bytes = 3 * QZCL_PAGE_SIZE + 1;
    // Raised out of reach, so that buffer_bytes is the limit being tested.
    f->high_water = ~0u;
    ASSERT_EQ(write(dfd, 0, pattern(2 * QZCL_PAGE_SIZE)), nullptr);
    poll();
    ASSERT_EQ(write(dfd, 2 * QZCL_PAGE_SIZE, pattern(QZCL_PAGE_SIZE + 1)), nullptr);
    EXPECT_EQ(qzcl_fake_count("commit"), 0u) << "exactly buffer_bytes does not flush";
    ASSERT_EQ(write(dfd, 3 * QZCL_PAGE_SIZE + 1, "x"), nullptr);
    EXPECT_EQ(qzcl_fake_count("commit"), 1u) << "buffer_bytes + 1 flushes";

    // The size limit is lifted too, which leaves overlap as the reason for a flush.
    f->nv->buffer_bytes = ~0u;
    qz_uint64_t base = 8 * QZCL_PAGE_SIZE;
    // No poll follows, because an answered WRITE would no longer be in flight. It covers bytes
    // 262144 to 327679.
    ASSERT_EQ(write(dfd, base, pattern(2 * QZCL_PAGE_SIZE)), nullptr); // left in flight
    // Starts at 327680, the first byte after that range.
    ASSERT_EQ(write(dfd, base + 2 * QZCL_PAGE_SIZE, pattern(QZCL_PAGE_SIZE)), nullptr);
    EXPECT_EQ(qzcl_fake_count("commit"), 1u) << "a shared boundary is no overlap";
    // Writes byte 327679, the last one of the WRITE in flight. Without the flush the two could
    // reach the server in either order.
    ASSERT_EQ(write(dfd, base + 2 * QZCL_PAGE_SIZE - 1, "y"), nullptr);
    EXPECT_EQ(qzcl_fake_count("commit"), 2u) << "one byte of overlap flushes";
    EXPECT_EQ(conn()->stats->c[QZCL_ST_overlap_writes], 1u);
}

TEST_F(QzclWrite, ManyUnstableWritesNeverWaitForBuffers)
{
    // Under the fake clock a sleep would show as a change in now_ns, so the test can prove there
    // was no wait without measuring real time.
    qz_fake_clock clock;
    qz_uint64_t start = clock.now_ns();
    qz_int32_t dfd = open("su1/big");
    std::string mib = pattern(1048576);
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(write(dfd, static_cast<qz_uint64_t>(i) * mib.size(), mib), nullptr) << i;
    EXPECT_EQ(conn()->stats->c[QZCL_ST_buf_waits_poll], 0u);
    EXPECT_EQ(clock.now_ns(), start) << "no wait, no sleep";
    ASSERT_EQ(close(dfd), nullptr);
    std::string got = qzcl_fake_file_content("su1/big");
    ASSERT_EQ(got.size(), 128u * mib.size());
    // Comparing one MiB at a time names the block that differs.
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(got.compare(static_cast<size_t>(i) * mib.size(), mib.size(), mib), 0) << i;
}

// A writer whose buffers come back (FILE_SYNC at once, UNSTABLE at each
// flush) keeps writing from the same few pages instead of walking its whole
// pool, and its pool is whole again before close.
TEST_F(QzclWrite, WritesReuseTheMostRecentlyFreedPages)
{
    // FILE_SYNC buffers come back in the poll, UNSTABLE ones in the fsync that follows it. Both
    // are free again before the next pass allocates.
    for (int stability : {QZCL_FILE_SYNC, QZCL_UNSTABLE}) {
        const std::string path = "su1/warm" + std::to_string(stability);
        qz_int32_t dfd = open(path.c_str());
        qzcl_fake_write_attach(cd, stability);
        const std::string mib = pattern(1048576, unsigned(stability) + 3);
        // The record of asynchronous calls also holds those of the previous stability, so this
        // round's begin at this index.
        const size_t calls0 = qzcl_fake_async_writes().size();
        // Collects page addresses over 40 writes. Were the pool walked from end to end, the set
        // would grow past the 32 pages of a single write.
        std::set<void *> seen;
        for (int i = 0; i < 40; i++) {
            dl_list_t pages;
            fill_pages(dfd, mib, &pages);
            for (dl_elem_t *e = pages.head; e != nullptr; e = e->next)
                seen.insert(qzcl_buf_from_elem(e)->page.data);
            qz_uint32_t written = 0;
            ASSERT_EQ(qzcl_pwrite(dfd, &pages, QZCL_PAGE_SIZE * 32, qz_uint64_t(i) * mib.size(), nullptr, &written),
                      nullptr);
            poll();
            ASSERT_EQ(qzcl_fsync(dfd, 0), nullptr);
        }
        EXPECT_EQ(seen.size(), 32u) << "pages of one write, for every write; stability " << stability;
        // The pages come back in order: every call still carries eight.
        auto calls = qzcl_fake_async_writes();
        // 32 pages at eight to a call make four calls for each write, 160 in all. Pages returned
        // out of order could still be reused, but the calls would then break up into smaller ones.
        ASSERT_EQ(calls.size() - calls0, 40u * 4u);
        for (size_t i = calls0; i < calls.size(); i++)
            ASSERT_EQ(calls[i].second, QZCL_NFS_MAX_BUFS * QZCL_PAGE_SIZE) << i;
        qzcl_file_t *f = file(dfd);
        EXPECT_EQ(free_bufs(dfd), f->pool_nbufs);
        // Checks the state of each buffer as well, since the length of the free list alone does
        // not show it.
        for (qz_uint32_t i = 0; i < f->pool_nbufs; i++)
            ASSERT_EQ(f->pool_bufs[i].nv->state, QZCL_NV_BUF_FREE) << i;
        ASSERT_EQ(close(dfd), nullptr);
        std::string got = qzcl_fake_file_content(path);
        ASSERT_EQ(got.size(), 40 * mib.size());
        for (int i = 0; i < 40; i++)
            ASSERT_EQ(got.compare(size_t(i) * mib.size(), mib.size(), mib), 0) << i;
    }
}

TEST_F(QzclWrite, ArgumentChecks)
{
    qz_int32_t dfd = open("su1/args");
    qz_int32_t rdfd = -1;
    qzcl_fake_add_file("su1/ro", "abc");
    ASSERT_EQ(qzcl_open(cd, "su1/ro", 0, 0, 0, &rdfd), nullptr);
    // This descriptor was opened without the fixture's helper, so it is added to the list by hand.
    open_dfds.push_back(rdfd);
    struct row {
        // The page counts are chosen so that the intended check is the one that answers:
        // QZCL_MAX_WRITE + 1 bytes need 33 pages, so that row has a matching list and fails on the
        // maximum.
        qz_int32_t dfd;
        qz_uint32_t count, pages;
        bool null_list;
        qz_errno_t code;
        const char *text;
    } rows[] = {
        {dfd, QZCL_MAX_WRITE + 1, 33, false, 5008, "count exceeds max (1048576)"},
        {dfd, 0, 1, false, 5008, "zero length write requested"},
        {dfd, 10, 1, true, 5008, "page list is NULL"},
        {dfd, QZCL_PAGE_SIZE + 1, 1, false, 5008, "count > page list total"},
        {dfd, QZCL_PAGE_SIZE, 2, false, 5008, "count < page list total"},
        {rdfd, 10, 1, false, 5034, "file not opened for writing"},
    };
    for (const row &r : rows) {
        dl_list_t pages;
        dl_init(&pages);
        // Pages come from the writable file even in the read-only row, where the mode check must
        // answer first.
        ASSERT_EQ(qzcl_alloc_fd_pages(dfd, &pages, r.pages), nullptr);
        // Preset to 7, so the 0 expected below must have been stored by the refused call.
        qz_uint32_t written = 7;
        qz_err_t *err = qzcl_pwrite(r.dfd, r.null_list ? nullptr : &pages, r.count, 0, nullptr, &written);
        EXPECT_EQ(code_of(err), r.code) << r.text;
        EXPECT_EQ(text_of(err), r.text);
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(pages.count, r.pages) << "a refused write leaves the pages to the caller";
        (void)qzcl_free_pages(&pages);
    }
    // The largest accepted count, one byte below the first row.
    ASSERT_EQ(write(dfd, 0, pattern(QZCL_MAX_WRITE)), nullptr) << "1 MiB is accepted";
}

// The call's buffers go back to the head of the writing list in order
// when there is no room to send, and its context to the pool.
TEST_F(QzclWrite, FailedWaitForRoomPutsBuffersBack)
{
    qz_int32_t dfd = open("su1/w");
    ASSERT_EQ(write(dfd, 0, pattern(QZCL_PAGE_SIZE)), nullptr); // makes the context pool
    poll();
    qzcl_file_t *f = file(dfd);
    dl_list_t pages, writing;
    fill_pages(dfd, pattern(10 * QZCL_PAGE_SIZE), &pages);
    dl_init(&writing);
    ASSERT_EQ(qzcl_get_file_excl(dfd, &f), nullptr);
    qzcl_setup_write_bufs(f, &pages, 10 * QZCL_PAGE_SIZE, 0, nullptr, &writing, 0);
    // Element addresses are recorded, so the later comparison proves that the same buffers are
    // back in the same order, not just the same number.
    std::vector<dl_elem_t *> order;
    for (dl_elem_t *e = writing.head; e != nullptr; e = e->next)
        order.push_back(e);
    CLIENT *cl = conn()->nfs_conn.nfs_client;
    // Taking the client away makes the wait for room fail. It is put back right after the call,
    // before the checks, because the file and connection are still to be closed.
    conn()->nfs_conn.nfs_client = nullptr;
    qz_uint32_t in_pool = qz_pool_count(f->async_ctx_pool);
    qz_err_t *err = qzcl_pwrite_do_async(f, &writing);
    conn()->nfs_conn.nfs_client = cl;
    EXPECT_EQ(code_of(err), 5040);
    EXPECT_EQ(text_of(err), "connection no longer valid");
    std::vector<dl_elem_t *> after;
    for (dl_elem_t *e = writing.head; e != nullptr; e = e->next)
        after.push_back(e);
    EXPECT_EQ(after, order);
    // Nothing may remain counted as pending or listed as in flight, or a later flush would wait
    // for an answer that never comes.
    EXPECT_EQ(f->async_pending_count, 0u);
    EXPECT_TRUE(dl_is_empty(&f->async_ctx_list));
    EXPECT_EQ(qz_pool_count(f->async_ctx_pool), in_pool);
    // These buffers were never sent, so no answer will release them. The test does it under the
    // core mutex, while it still holds the file exclusively.
    qz_mutex_lock(&qzcl->mutex);
    for (dl_elem_t *e; (e = _dl_dequeue(&writing)) != nullptr;)
        qzcl_release_buf_locked(qzcl_buf_from_elem(e));
    qz_mutex_unlock(&qzcl->mutex);
    qzcl_put_file_excl(f);
}

// A stream open answered 5012 or 5002 falls back to NFS writes; 5075, 5177
// and 5519 fail the write.
TEST_F(QzclWrite, DeduplicatingStreamRefusalsFallBackOrFail)
{
    // The capability must be present before the open, or the flag asserted below would not be kept
    // on the slot.
    conn()->server_info->w[QZCL_SERVER_INFO_CAP_WORD] |= QZCL_CAP_KRN;
    struct row {
        qz_errno_t code;
        bool fails;
    } rows[] = {{5012, false}, {5002, false}, {5075, true}, {5177, true}, {5519, true}};
    int i = 0;
    for (const row &r : rows) {
        std::string path = "su1/k" + std::to_string(i++);
        qz_int32_t dfd = open(path.c_str(), kWriteFlags | QZCL_O_KRN);
        ASSERT_TRUE(file(dfd)->nv->open_flags & QZCL_OF_KRN);
        file(dfd)->nv->open_flags |= QZCL_OF_KRN_CAPS_FRESH;
        // Armed after the open, so the failure meets the stream open made by the first write.
        qzcl_fake_fail_next("qzcp_open", r.code);
        std::string data = pattern(QZCL_PAGE_SIZE, i);
        qz_err_t *err = write(dfd, 0, data);
        EXPECT_EQ(code_of(err), r.fails ? r.code : 0) << r.code;
        // The flag goes in both outcomes, so later writes on the slot do not try the stream again.
        EXPECT_FALSE(file(dfd)->nv->open_flags & QZCL_OF_KRN);
        if (!r.fails) {
            ASSERT_EQ(close(dfd), nullptr);
            EXPECT_EQ(qzcl_fake_file_content(path), data);
        }
    }
}

} // namespace

// On a scale-out connection the first write moves to the file's data node,
// taking the write's own pin along: the write releases what it took and
// leaves no pin on either slot.
TEST_F(QzclWrite, FirstWriteMovedToTheDataNodeLeavesThePinsBalanced)
{
    // Connection descriptors of the group, with -1 in unused entries. Both connections point at
    // this local array, so the pointers must be cleared before it goes out of scope.
    qz_int32_t cds[16];
    for (qz_int32_t &c : cds)
        c = -1;
    qzcl_fake_conn_params p;
    p.cap_word = QZCL_CAP_READAHEAD;
    p.host = "qzr2.example";
    p.cds = cds;
    qz_int32_t second = connect(p);
    qzcl_fake_write_attach(second, QZCL_UNSTABLE);
    cds[0] = cd;
    cds[1] = second;
    qz_safe_strncpy(qzcl->conn[cd].nfs_conn.host_ip, "10.0.0.1", sizeof qzcl->conn[cd].nfs_conn.host_ip);
    qz_safe_strncpy(qzcl->conn[second].nfs_conn.host_ip, "10.0.0.2", sizeof qzcl->conn[second].nfs_conn.host_ip);
    qzcl->conn[cd].cds = cds;
    qz_int32_t dfd = open("su1/f");
    // The flag is set after the open and cleared before the close, which confines the move to the
    // write between them.
    for (qz_int32_t c : {cd, second})
        qzcl->conn[c].nfs_conn.server_flags |= 0x2u;
    // Names the second connection's host and address, which is how the write finds the connection
    // to move to.
    qzcl_pfake_dispatch_to("qzr2.example", "10.0.0.2");
    const std::string data = pattern(100000);
    EXPECT_EQ(write(dfd, 0, data), nullptr);
    // The slot has changed connection while the caller's descriptor stays valid for the close.
    EXPECT_EQ(file(dfd)->nv->cd, static_cast<qz_uint32_t>(second));
    // A pin left on the old slot, or one released twice on the new one, would show up in these two
    // counts.
    EXPECT_EQ(qzcl_conn_pin_holders(&qzcl->conn[cd]), 0u);
    EXPECT_EQ(qzcl_conn_pin_holders(&qzcl->conn[second]), 0u);
    qzcl_pfake_dispatch_to("", "");
    for (qz_int32_t c : {cd, second})
        qzcl->conn[c].nfs_conn.server_flags &= ~0x2u;
    EXPECT_EQ(close(dfd), nullptr);
    // Cleared before the test returns, as the teardown still walks the connections after cds is
    // gone.
    qzcl->conn[cd].cds = nullptr;
    qzcl->conn[second].cds = nullptr;
}
