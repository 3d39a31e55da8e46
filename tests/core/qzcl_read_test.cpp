// The synchronous read path: argument checks, READEXT in batches of eight
// pages, READ per run of adjacent caller pages, the end of the file,
// remote errors and replies that do not fit.
#include <set>

#include "core/qzcl_read_fixture.h"

namespace {
constexpr qz_uint32_t P = QZCL_PAGE_SIZE;

TEST_F(QzclRead, ArgumentsAreRefusedBeforeAnyRemoteCall)
{
    // One refusal per case. The text only has to occur within the message, while the code has to
    // match exactly.
    struct arg_case {
        const char *name;
        qz_uint32_t flags;
        qz_uint32_t count;
        bool null_pages;
        qz_errno_t code;
        const char *text;
    };
    const arg_case cases[] = {
        {"one byte above 1 MiB", QZCL_OF_READ, 1048577, false, 5008, "count exceeds max (1048576)"},
        {"zero bytes", QZCL_OF_READ, 0, false, 5008, "zero length read requested"},
        {"no page list", QZCL_OF_READ, 4096, true, 5008, "page list is NULL"},
        {"write-only file", QZCL_OF_WRITE, 4096, false, 5034, "file not opened for reading"},
        {"directory", QZCL_OF_READ | QZCL_OF_DIR, 4096, false, 5066, "is a directory"},
    };
    for (const arg_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The limit is 1048576 bytes, so the first case is over it by one. The file's size plays
        // no part in these refusals.
        qzcl_file_t *f = file_of(4 * P, 17, false, c.flags);
        qz_uint32_t got = 99;
        // Called directly because the helper passes pages_ in every case and could not leave the
        // list out.
        qz_err_t *err = qzcl_pread(f->dfd, c.null_pages ? nullptr : &pages_, c.count, 0, &got);
        EXPECT_EQ(code_of(err), c.code);
        EXPECT_NE(text_of(err).find(c.text), std::string::npos) << text_of(err);
        // A refused call still writes the count, so a caller that looks at it does not see the old
        // 99.
        EXPECT_EQ(got, 0u);
        EXPECT_TRUE(qzcl_fake_read_calls().empty());
        end_case(f);
    }
}

TEST_F(QzclRead, OneMiBIsReadWithReadextInBatchesOfEightPages)
{
    // Read-ahead is off unless file_of is asked for it, so the read has to take the synchronous
    // path.
    qzcl_file_t *f = file_of(2 * 1048576);
    qz_uint32_t got = 0;
    // The offset is not a multiple of the page size. Pages are filled from the read's own start,
    // so 1 MiB takes 32 of them and not 33.
    ASSERT_EQ(read(f, 1048576, 4096, &got), 0);
    EXPECT_EQ(got, 1048576u);
    EXPECT_TRUE(matches(4096, got));
    EXPECT_EQ(pages_.count, 32u);
    std::vector<std::string> want;
    // Calls at 4096, 266240, 528384 and 790528, each of 262144 bytes.
    for (qz_uint64_t i = 0; i < 4; i++)
        want.push_back("READEXT " + std::to_string(4096 + i * 8 * P) + " " + std::to_string(8 * P));
    EXPECT_EQ(qzcl_fake_read_calls(), want);
    // The read set the connection up for reading.
    EXPECT_EQ(qzcl->conn[cd_].nfs_conn.job, QZCL_READ_JOB);
    EXPECT_EQ(qzcl->conn[cd_].max_async_rpcs, 16u);
    expect_pool_whole(f);
}

TEST_F(QzclRead, ReadNearTheEndReturnsWhatIsThereWithoutError)
{
    // Version 16 reads with READ and 17 with READEXT, so the end of the file is checked on both
    // paths.
    for (qz_uint32_t version : {16u, 17u}) {
        SCOPED_TRACE(version);
        qzcl_file_t *f = file_of(100000, version);
        qz_uint32_t got = 0;
        // Asks for three pages from offset 99990 of a file of 100000 bytes, so ten bytes are left.
        ASSERT_EQ(read(f, 3 * P, 100000 - 10, &got), 0);
        EXPECT_EQ(got, 10u);
        EXPECT_TRUE(matches(100000 - 10, got));
        // At the end itself: nothing, no error, no pages.
        ASSERT_EQ(read(f, 100, 100000, &got), 0);
        EXPECT_EQ(got, 0u);
        // The pages taken for the read went back, as none of them received data.
        EXPECT_EQ(pages_.count, 0u);
        end_case(f);
    }
}

TEST_F(QzclRead, Version16ReadsOneCallPerRunOfAdjacentCallerPages)
{
    qzcl_file_t *f = file_of(8 * P, 16);
    // The test takes its pages before the first read, so it sets up the pool itself.
    ASSERT_EQ(qzcl_establish_file_buffer_pool(f), nullptr);
    dl_list_t taken;
    dl_init(&taken);
    ASSERT_EQ(qzcl_alloc_file_pages(f, &taken, 4, 1), nullptr);
    // Order p0 p1 p3 p2: runs [p0 p1] [p3] [p2].
    qz_page_t *pg[4];
    for (int i = 0; i < 4; i++)
        pg[i] = qz_page_from_elem(_dl_dequeue(&taken));
    // The expected runs depend on these neighbours. p3 after p1 leaves a gap, and p2 after p3 goes
    // backwards, so neither pair can share a call.
    ASSERT_EQ(pg[1]->data, pg[0]->data + P);
    ASSERT_EQ(pg[3]->data, pg[2]->data + P);
    dl_init(&pages_);
    for (int i : {0, 1, 3, 2})
        dl_enqueue(&pages_, &pg[i]->dlink);
    qz_uint32_t got = 0;
    // Called directly because the helper would free the prepared pages first. The read is 100
    // bytes short of four pages, so only the last call is cut.
    ASSERT_EQ(code_of(qzcl_pread(f->dfd, &pages_, 4 * P - 100, P, &got)), 0);
    EXPECT_EQ(got, 4 * P - 100);
    EXPECT_TRUE(matches(P, got));
    // Each offset is the previous one plus the bytes asked before it: P, then 2 * P further on,
    // then one more page.
    std::vector<std::string> want = {"READ " + std::to_string(P) + " " + std::to_string(2 * P),
                                     "READ " + std::to_string(3 * P) + " " + std::to_string(P),
                                     "READ " + std::to_string(4 * P) + " " + std::to_string(P - 100)};
    EXPECT_EQ(qzcl_fake_read_calls(), want);
    expect_pool_whole(f);
}

TEST_F(QzclRead, RemoteFailuresReturnNoBytesAndNoPages)
{
    // An empty entry in a script is a normal answer, so the error meets a read that already has
    // data. A reply of 8 * P + 1 is one byte more than a call asked for.
    struct fail_case {
        const char *name;
        qz_uint32_t version;
        std::vector<qzcl_fake_read_answer> script;
        qz_errno_t code;
    };
    const std::vector<fail_case> cases = {
        {"READEXT error in the second batch", 17, {{}, {5009, -1}}, 5009},
        {"READ error", 16, {{}, {5057, -1}}, 5057},
        {"READEXT reply above what was asked", 17, {{0, 8 * P + 1}}, 5011},
        {"READ reply above what was asked", 16, {{0, 8 * P + 1}}, 5011},
    };
    for (const fail_case &c : cases) {
        SCOPED_TRACE(c.name);
        qzcl_file_t *f = file_of(64 * P, c.version);
        qzcl_fake_read_script(c.script);
        qz_uint32_t got = 7;
        // For READEXT, 16 pages are two batches. The bytes of the first are not reported when the
        // second fails, so a caller gets the whole result or nothing.
        EXPECT_EQ(read(f, 16 * P, 0, &got), c.code);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(pages_.count, 0u);
        end_case(f);
    }
}

TEST_F(QzclRead, ShortReplyEndsTheReadAtWhatCame)
{
    qzcl_file_t *f = file_of(64 * P);
    // Answers the first of two batches with three full pages and 5 bytes of a fourth.
    qzcl_fake_read_script({{0, 3 * P + 5}});
    qz_uint32_t got = 0;
    ASSERT_EQ(read(f, 16 * P, 0, &got), 0);
    EXPECT_EQ(got, 3 * P + 5);
    // Three full pages and the one holding 5 bytes stay; the other twelve of the sixteen are
    // returned.
    EXPECT_EQ(pages_.count, 4u); // pages without data went back
    EXPECT_TRUE(matches(0, got));
    // The second batch is not sent: its data would lie behind a gap, while the caller is told one
    // continuous length.
    EXPECT_EQ(qzcl_fake_read_calls().size(), 1u);
    expect_pool_whole(f);
}

TEST_F(QzclRead, FileMovedIsTriedAtMostFourTimes)
{
    qzcl_file_t *f = file_of(64 * P);
    // Ten answers outnumber the tries allowed, so the read cannot succeed by outlasting the
    // script.
    qzcl_fake_read_script(std::vector<qzcl_fake_read_answer>(10, {5545, -1}));
    qz_uint32_t got = 7;
    // Which code comes back is left open; the test settles that the read fails and how often it
    // tries.
    EXPECT_NE(read(f, 4 * P, 0, &got), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_GE(count_calls(qzcl_fake_read_calls(), "READEXT"), 1u);
    EXPECT_LE(count_calls(qzcl_fake_read_calls(), "READEXT"), 4u);
    expect_pool_whole(f);
}

TEST_F(QzclRead, WritesStillOutstandingAfterTheFlushFailTheReadWithoutAStop)
{
    qzcl_file_t *f = file_of(8 * P);
    // No real write stands behind this count, so nothing will ever lower it. The read has to
    // report an error instead of waiting.
    f->pending_count = 1; // another thread's write under a shared pin
    qz_uint32_t got = 7;
    EXPECT_EQ(read(f, P, 0, &got), 5009);
    EXPECT_EQ(got, 0u);
    // Reading now could return data older than the outstanding write, so the refusal has to come
    // before any call.
    EXPECT_TRUE(qzcl_fake_read_calls().empty());
    f->pending_count = 0;
    // With the count back at zero the same file reads normally, so the failure left no lasting
    // error on it.
    EXPECT_EQ(read(f, P, 0, &got), 0);
    EXPECT_EQ(got, P);
}

TEST_F(QzclRead, CompressedReadsHoldEightDecompressionPagesOrFail)
{
    qzcl_file_t *f = file_of(8 * P, 17, false, QZCL_OF_READ | QZCL_OF_COMPRESSED_READ);
    qz_uint32_t got = 0;
    ASSERT_EQ(read(f, P, 0, &got), 0);
    EXPECT_EQ(f->rd->decomp_pages.count, 8u);

    // A private pool of four pages cannot spare eight.
    qzcl_file_t *g = open_file(cd_, "su1/other", QZCL_OF_READ | QZCL_OF_COMPRESSED_READ | QZCL_OF_RA_DISABLED);
    qzcl_fake_read_set_file(g, file_bytes(P));
    // Set before the first read of g, which creates the private pool at this size.
    g->ha_enabled = 1;
    g->ha_pages = 4;
    qz_err_t *err = qzcl_pread(g->dfd, &pages_, P, 0, &got);
    EXPECT_EQ(code_of(err), 5001);
    EXPECT_EQ(text_of(err), "memory alloc qzcl buffers for decompression failed");
    // A partial set is not kept: pages taken before the shortage are given back.
    EXPECT_EQ(g->rd->decomp_pages.count, 0u);
    expect_pool_whole(g);
}
} // namespace

namespace {
// What the remote layer's extended read takes of an open file: the
// decompression pages as its spare list (exactly eight) and the read state's
// counters; a file never read has none, and a read-ahead context gives its
// own file and pages.
TEST_F(QzclRead, RemoteViewOfAFileAndOfAReadAheadContext)
{
    qzcl_file_t *f = file_of(8 * P, 17, false, QZCL_OF_READ | QZCL_OF_COMPRESSED_READ);
    qz_uint32_t got = 0;
    ASSERT_EQ(read(f, P, 0, &got), 0);
    qz_uint32_t open_state = 0;
    qzcl_remote_file_view_t v{};
    // Filled in beforehand to show that the view leaves the members for writing as they were.
    v.open_state = &open_state;
    ASSERT_TRUE(qzcl_read_file_view(f, &v));
    EXPECT_EQ(v.conn, &qzcl->conn[cd_]);
    EXPECT_EQ(v.fh, &f->nv->fh);
    EXPECT_EQ(v.spare_pages, &f->rd->decomp_pages);
    EXPECT_EQ(v.spare_pages->count, QZCL_READEXT_SPARES);
    ASSERT_NE(v.readext_replies, nullptr);
    ASSERT_NE(v.wire_bytes, nullptr);
    ASSERT_NE(v.read_bytes, nullptr);
    ASSERT_NE(v.read_seq, nullptr);
    // Still zero after a read, because the read double does not add to these counters; the remote
    // layer does so through the pointers.
    EXPECT_EQ(*v.readext_replies + *v.wire_bytes + *v.read_bytes + *v.read_seq, 0u);
    EXPECT_EQ(v.open_state, &open_state) << "the write members are not the read path's";

    qzcl_file_t *g = open_file(cd_, "su1/never-read", QZCL_OF_READ);
    qzcl_remote_file_view_t none{};
    EXPECT_FALSE(qzcl_read_file_view(g, &none));
    // On failure the caller's view stays as it was, so it must not be used without checking the
    // result.
    EXPECT_EQ(none.spare_pages, nullptr);
    EXPECT_EQ(g->rd, nullptr) << "the view makes no read state";

    // Made by hand and in no list of the file, so the test frees it itself at the end.
    qzcl_ra_ctx_t *ctx = qzcl_alloc_ra_ctx(f);
    ASSERT_NE(ctx, nullptr);
    qzcl_file_t *of = nullptr;
    dl_list_t *op = nullptr;
    EXPECT_TRUE(qzcl_read_ra_view(ctx, &of, &op));
    EXPECT_EQ(of, f);
    // The context's own list and not a copy, so the caller works on the pages the context owns.
    EXPECT_EQ(op, &ctx->pages);
    EXPECT_FALSE(qzcl_read_ra_view(nullptr, &of, &op));
    qzcl_free_ra_ctx(ctx);
}

// A reader that hands its pages back is given the same pages again (mapped
// and warm) rather than the whole private pool in turn, and pages taken
// together still lie back to back, so version 16 keeps one READ per read.
TEST_F(QzclRead, ReadsThatFreeTheirPagesAreGivenTheSamePagesAgain)
{
    for (qz_uint32_t version : {16u, 17u}) {
        SCOPED_TRACE(version);
        // 64 reads of 8 pages, 512 pages in all, over a file of 16 MiB.
        const qz_uint32_t reads = 64;
        qzcl_file_t *f = file_of(reads * 8 * P, version);
        // Holds the data addresses; a page given out again adds nothing to the set.
        std::set<qz_uint8_t *> seen;
        qz_uint32_t got = 0;
        for (qz_uint64_t off = 0; off < qz_uint64_t{reads} * 8 * P; off += 8 * P) {
            // The helper frees the pages of the previous read just before this one, and that is
            // what lets them be given out again.
            ASSERT_EQ(read(f, 8 * P, off, &got), 0);
            ASSERT_EQ(got, 8 * P);
            ASSERT_TRUE(matches(off, got));
            for (dl_elem_t *e = pages_.head; e != nullptr; e = e->next)
                seen.insert(qz_page_from_elem(e)->data);
        }
        // The pool has more than 512 buffers, so handing them out in turn would give 512 different
        // addresses instead of the 8 expected next.
        EXPECT_LT(reads * 8, f->pool_nbufs) << "the pool could have been cycled through";
        EXPECT_EQ(seen.size(), 8u);
        // In version 16 this also proves that the 8 pages were adjacent, since each break between
        // them would cost another READ.
        EXPECT_EQ(qzcl_fake_read_calls().size(), reads) << "one call per read";
        end_case(f);
    }
}
} // namespace
