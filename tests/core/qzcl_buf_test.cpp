/*
 * Exercises the page buffer pools: the private pool each open file gets, the global pool, and the
 * stash that keeps the regions of closed files for later opens. Most tests open a file through
 * file_with_pool, take pages onto a list, change buffer states and give the list back with
 * qzcl_free_pages, then check where each buffer went. Pool lists are guarded by the qzcl mutex,
 * which the tests take to read a free count or to release a file's buffers. Waits for buffers are
 * driven by queued completions that run from polls, and in the private-pool wait tests by a fake
 * clock, so long timeouts pass without real delay.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/qzcl_remote_calls.h"
#include "core/qzcl_test_fixture.h"

// The deduplicating sender, as this test scripts it.
namespace {
// Zero makes the sender succeed. SetUp clears it before each test, since a value left over would
// make later waits on stream files fail.
qz_errno_t g_send_err = 0;
} // namespace
// Defined outside the unnamed namespace because the buffer code has to link to it; it ignores its
// argument, so a test may put any non-null pointer in qzcp_ctx.
qz_err_t *qzcl_retry_send_loop(qzcl_file_t *) { return g_send_err ? qz_err_fmt(g_send_err, "send failed") : nullptr; }

namespace {

class QzclBuf : public QzclCore {
protected:
    void SetUp() override
    {
        QzclCore::SetUp();
        g_send_err = 0;
        cd = connect();
    }
    // Opens a file and gives it a pool at once, instead of on first use. A non-zero ha_pages makes
    // it an HA file whose pool has that many buffers.
    qzcl_file_t *file_with_pool(const char *path, qz_uint32_t flags = QZCL_OF_WRITE, qz_uint32_t ha_pages = 0)
    {
        qzcl_file_t *f = open_file(cd, path, flags);
        // Known to the appliance (empty), so that an HA sync check passes.
        std::string name = path[0] == '/' ? path + 1 : path;
        qzcl_pfake_file(name);
        // The handle starts as the root's, and the lookup of the name relative to it is given the
        // same field to fill with the file's own handle.
        f->nv->fh = qzcl->conn[cd].nv->root_fh;
        qzcl_conn_t *c = &qzcl->conn[cd];
        EXPECT_EQ(qzcl_nfs_lookup(&c, &f->nv->fh, name.c_str()), nullptr);
        // The HA settings must be in place before the pool is made, because they decide its size.
        f->ha_enabled = ha_pages != 0;
        f->ha_pages = ha_pages;
        qz_err_t *err = qzcl_establish_file_buffer_pool(f);
        EXPECT_EQ(err, nullptr) << text_of(err);
        return f;
    }
    qz_uint32_t free_count(qzcl_file_t *f)
    {
        // A file's free list is guarded by the global mutex, not by one of its own, so the count
        // is read under it.
        qz_mutex_lock(&qzcl->mutex);
        qz_uint32_t n = f->pool_free.count;
        qz_mutex_unlock(&qzcl->mutex);
        return n;
    }
    qz_int32_t cd = -1;
};

TEST_F(QzclBuf, PoolSizes)
{
    qzcl_file_t *f = file_with_pool("/su1/default");
    EXPECT_EQ(f->pool_nbufs, 776u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f->pool_bufs[5].page.data) % QZCL_PAGE_SIZE, 0u);
    EXPECT_EQ(free_count(f), 776u);
    // These parameters stay set for the remaining opens. A buffer_size of 4 gives 128 buffers, 32
    // for each unit, while the QZCL_OF_KRN file keeps the default 776 and the HA file takes its 48
    // from ha_pages.
    qzcl->params.flags = QZCL_PARAM_CUSTOM_BUFSIZE;
    qzcl->params.buffer_size = 4;
    EXPECT_EQ(file_with_pool("/su1/custom")->pool_nbufs, 128u);
    EXPECT_EQ(file_with_pool("/su1/krn", QZCL_OF_WRITE | QZCL_OF_KRN)->pool_nbufs, 776u);
    EXPECT_EQ(file_with_pool("/su1/ha", QZCL_OF_WRITE, 48)->pool_nbufs, 48u);
}

// A closed file's pool region serves the next open of the same size whole:
// every buffer free, every buffer record cleared, nothing of the old file
// left on its lists.
TEST_F(QzclBuf, AClosedFilesRegionServesTheNextOpen)
{
    qzcl_file_t *a = file_with_pool("/su1/a");
    void *region = a->pool_region;
    dl_list_t pages;
    dl_init(&pages);
    ASSERT_EQ(qzcl_alloc_file_pages(a, &pages, 3, 0), nullptr);
    // Written and given back: the replay records keep what they held.
    for (dl_elem_t *e = pages.head; e != nullptr; e = e->next) {
        qzcl_buf_t *w = qzcl_buf_from_elem(e);
        // Each field gets a value that differs from a cleared record, so anything carried over to
        // the next file shows up in the loop below.
        std::memset(w->page.data, 0x5A, 16);
        *w->nv = {QZCL_NV_BUF_DIRTY, 7, 3, 12345, 100};
    }
    qzcl_free_pages(&pages);
    // qzcl_release_client_buffers is called with the qzcl mutex held, here and in the other tests.
    qz_mutex_lock(&qzcl->mutex);
    qzcl_release_client_buffers(a);
    qz_mutex_unlock(&qzcl->mutex);
    qzcl_file_t *b = file_with_pool("/su1/b");
    EXPECT_EQ(b->pool_region, region);
    EXPECT_EQ(free_count(b), b->pool_nbufs);
    for (qz_uint32_t i = 0; i < b->pool_nbufs; i++) {
        const qzcl_nv_buf_t &nv = *b->pool_bufs[i].nv;
        ASSERT_EQ(nv.state, QZCL_NV_BUF_FREE) << i;
        ASSERT_TRUE(nv.seq == 0 && nv.dfd == 0 && nv.offset == 0 && nv.dirty_len == 0) << i;
        // The owner pointers must be set again on reuse: in the old file they led to that file's
        // free list, and a buffer freed through a stale one would go to a closed file.
        ASSERT_EQ(b->pool_bufs[i].owner, &b->pool_free);
    }
    // Three closed at once are kept; a stop frees what is kept (ASan sees
    // either go wrong).
    qzcl_file_t *c = file_with_pool("/su1/c"), *d = file_with_pool("/su1/d");
    qz_mutex_lock(&qzcl->mutex);
    for (qzcl_file_t *f : {b, c, d})
        qzcl_release_client_buffers(f);
    qz_mutex_unlock(&qzcl->mutex);
    qzcl_buf_stash_drain();
    EXPECT_NE(file_with_pool("/su1/e")->pool_region, nullptr);
}

// What a kept region costs is the pages its file touched: many files that
// wrote a little each all get their regions back, while of regions touched
// whole only as many are kept as fit four default pools, the most touched
// going first.
TEST_F(QzclBuf, ClosedRegionsAreKeptByThePagesTheyHoldInMemory)
{
    // Closes the whole group under one hold of the mutex, so no open can take a region out of the
    // stash between two releases.
    auto close_all = [](const std::vector<qzcl_file_t *> &files) {
        qz_mutex_lock(&qzcl->mutex);
        for (qzcl_file_t *f : files)
            qzcl_release_client_buffers(f);
        qz_mutex_unlock(&qzcl->mutex);
    };
    // Writes n whole pages so that they really occupy memory, then returns them. The free count
    // check makes sure the pool is complete again, as a pool with a buffer out would not be kept.
    auto touch = [this](qzcl_file_t *f, qz_uint32_t n) {
        dl_list_t pages;
        dl_init(&pages);
        ASSERT_EQ(qzcl_alloc_file_pages(f, &pages, n, 0), nullptr);
        for (dl_elem_t *e = pages.head; e != nullptr; e = e->next)
            std::memset(qzcl_buf_from_elem(e)->page.data, 0x33, QZCL_PAGE_SIZE);
        qzcl_free_pages(&pages);
        EXPECT_EQ(free_count(f), f->pool_nbufs);
    };
    auto reopen = [this](int n, const char *prefix) {
        std::set<void *> regions;
        for (int i = 0; i < n; i++)
            regions.insert(file_with_pool((std::string("/su1/") + prefix + std::to_string(i)).c_str())->pool_region);
        return regions;
    };
    // Counts the regions in the new set that also occur in the old one, which is how many were
    // reused by address.
    auto kept = [](const std::set<void *> &old, const std::set<void *> &now) {
        int n = 0;
        for (void *r : now)
            n += old.count(r) != 0;
        return n;
    };

    const size_t whole_pool = size_t(QZCL_DEFAULT_FILE_BUFS) * QZCL_PAGE_SIZE;
    int regions = 0;
    std::vector<qzcl_file_t *> small;
    std::set<void *> small_regions;
    for (int i = 0; i < 12; i++) {
        small.push_back(file_with_pool(("/su1/s" + std::to_string(i)).c_str()));
        // Twelve files with 32 touched pages each come to 384 pages, less than the 776 of one
        // whole pool, so all twelve regions fit in the stash.
        touch(small.back(), 32);
        small_regions.insert(small.back()->pool_region);
    }
    close_all(small);
    EXPECT_LT(qzcl_buf_stash_held(&regions), whole_pool);
    EXPECT_EQ(regions, 12);
    // Reopening twelve files empties the stash and leaves those regions in use, so the next group
    // starts from new regions.
    EXPECT_EQ(kept(small_regions, reopen(12, "t")), 12);
    EXPECT_EQ(qzcl_buf_stash_held(&regions), 0u);
    EXPECT_EQ(regions, 0);

    // One file with a single touched page is closed with five that touched their whole pools. Each
    // full region costs its 776 pages plus its records, so four of them would pass the limit of
    // four bare pools.
    std::vector<qzcl_file_t *> mixed{file_with_pool("/su1/light")};
    touch(mixed.back(), 1);
    for (int i = 0; i < 5; i++) {
        mixed.push_back(file_with_pool(("/su1/h" + std::to_string(i)).c_str()));
        touch(mixed.back(), mixed.back()->pool_nbufs);
    }
    close_all(mixed);
    const size_t held = qzcl_buf_stash_held(&regions);
    EXPECT_EQ(regions, 4) << "three whole pools with their records fit, a fourth does not; the light one stays";
    EXPECT_GE(held, 3 * whole_pool);
    EXPECT_LE(held, 4 * whole_pool);
    qzcl_buf_stash_drain();
    EXPECT_EQ(qzcl_buf_stash_held(&regions), 0u);

    // A pool with a buffer still out is not kept.
    qzcl_file_t *out = file_with_pool("/su1/out");
    dl_list_t taken;
    dl_init(&taken);
    ASSERT_EQ(qzcl_alloc_file_pages(out, &taken, 1, 0), nullptr);
    // The taken list still points into this pool. Handing the region to another file would give
    // one buffer two users.
    close_all({out});
    EXPECT_EQ(qzcl_buf_stash_held(&regions), 0u);
    EXPECT_EQ(regions, 0);
}

// A file's takes hand out the most recently freed buffers, in list order
// (a new pool's last ones first); an HA file's the oldest.
TEST_F(QzclBuf, TakesHandOutTheNewestFreedBuffersButHaFilesTheOldest)
{
    struct row {
        const char *path;
        qz_uint32_t ha_pages;
        std::vector<qz_uint32_t> first, second;  // indexes in the pool
    } rows[] = {
        {"/su1/takes", 0, {773, 774, 775}, {774, 775}},
        {"/su1/takes_ha", 100, {0, 1, 2}, {3, 4}},
    };
    for (const row &r : rows) {
        qzcl_file_t *f = file_with_pool(r.path, QZCL_OF_WRITE, r.ha_pages);
        auto indexes = [f](const dl_list_t &l) {
            std::vector<qz_uint32_t> v;
            for (dl_elem_t *e = l.head; e != nullptr; e = e->next) {
                EXPECT_EQ(qzcl_buf_from_elem(e)->nv->state, QZCL_NV_BUF_OWNED);
                // Subtracting the start of the pool's buffer array from the buffer's address gives
                // its index.
                v.push_back(static_cast<qz_uint32_t>(qzcl_buf_from_elem(e) - f->pool_bufs));
            }
            return v;
        };
        dl_list_t pages;
        dl_init(&pages);
        ASSERT_EQ(qzcl_alloc_file_pages(f, &pages, 3, 1), nullptr);
        EXPECT_EQ(indexes(pages), r.first) << r.path;
        qzcl_free_pages(&pages);
        ASSERT_EQ(qzcl_alloc_file_pages(f, &pages, 2, 1), nullptr);
        EXPECT_EQ(indexes(pages), r.second) << r.path;
        qzcl_free_pages(&pages);
        EXPECT_EQ(free_count(f), f->pool_nbufs);
    }
}

TEST_F(QzclBuf, CountsRefused)
{
    qzcl_file_t *f = file_with_pool("/su1/f");
    dl_list_t pages;
    dl_init(&pages);
    // The valid range is 1 to the pool size of 776, so these are the values just outside each end.
    for (qz_uint32_t n : {0u, 777u}) {
        qz_err_t *err = qzcl_alloc_file_pages(f, &pages, n, 1);
        EXPECT_EQ(code_of(err), 5008);
        EXPECT_EQ(text_of(err), "invalid page_count " + std::to_string(n) + " max (776)");
    }
    EXPECT_EQ(text_of(qzcl_alloc_file_pages(f, nullptr, 1, 1)), "NULL pages pointer");
    EXPECT_EQ(pages.count, 0u);
}

TEST_F(QzclBuf, HaSyncWhenFewerThanCountPlusFortyAreFree)
{
    qzcl_file_t *f = file_with_pool("/su1/ha", QZCL_OF_WRITE, 100);
    dl_list_t held, pages;
    dl_init(&held);
    dl_init(&pages);
    // Takes 52 of the 100 buffers. The getattr count is read after this step, so whatever the
    // setup sent is not counted.
    qzcl_alloc_file_pages_nowait(f, &held, 100 - 48); // 48 free
    // The HA sync check asks the appliance for the file's size.
    const qz_uint64_t getattrs = qzcl_fake_count("getattr");
    ASSERT_EQ(qzcl_alloc_file_pages(f, &pages, 8, 1), nullptr); // 48 free = 8 + 40
    EXPECT_EQ(qzcl_fake_count("getattr"), getattrs);
    ASSERT_EQ(qzcl_alloc_file_pages(f, &pages, 1, 1), nullptr); // 40 free = 1 + 39
    EXPECT_EQ(qzcl_fake_count("getattr"), getattrs + 1);
    qzcl_free_pages(&pages);
    qzcl_free_pages(&held);
}

TEST_F(QzclBuf, ReturnsByState)
{
    // With a pool of 4 even a take of one is below the count plus forty limit, so an HA sync check
    // runs on each take; this is why file_with_pool makes the file known to the fake.
    qzcl_file_t *f = file_with_pool("/su1/states", QZCL_OF_WRITE, 4);
    dl_list_t pages;
    dl_init(&pages);
    ASSERT_EQ(qzcl_alloc_file_pages(f, &pages, 3, 1), nullptr);
    ASSERT_EQ(pages.count, 3u);
    qzcl_buf_t *owned = qzcl_buf_from_elem(pages.head);
    qzcl_buf_t *dirty = qzcl_buf_from_elem(pages.head->next);
    qzcl_buf_t *retained = qzcl_buf_from_elem(pages.tail);
    EXPECT_EQ(owned->nv->state, QZCL_NV_BUF_OWNED);
    dirty->nv->state = QZCL_NV_BUF_DIRTY;
    // A short page size must not survive the return: the next user of the buffer expects a full
    // page, which is checked below.
    dirty->page.size = 100;
    // The retain mark sends this buffer to ha_bufs instead of the free list, and the mark is
    // cleared on the way. One buffer never left the pool and two come back, hence three free.
    retained->ha_retain = 1;
    retained->ha_len = 7;
    ASSERT_EQ(qzcl_free_pages(&pages), nullptr);
    EXPECT_EQ(pages.count, 0u);
    EXPECT_EQ(free_count(f), 3u); // 4 - 3 + 2
    EXPECT_EQ(owned->nv->state, QZCL_NV_BUF_FREE);
    EXPECT_EQ(dirty->nv->state, QZCL_NV_BUF_FREE);
    EXPECT_EQ(dirty->page.size, QZCL_PAGE_SIZE);
    EXPECT_EQ(f->ha_bufs.count, 1u);
    EXPECT_EQ(retained->ha_retain, 0u);
}

// Giving back a sticky page while the file is pinned exclusively by the
// same thread: the sticky pointer is cleared under "qzcl mutex" alone.
TEST_F(QzclBuf, StickyPageUnderExclusivePin)
{
    qzcl_file_t *f = file_with_pool("/su1/sticky", QZCL_OF_WRITE, 4);
    qzcl_file_t *pinned;
    ASSERT_EQ(qzcl_get_file_excl(f->dfd, &pinned), nullptr);
    dl_list_t pages;
    dl_init(&pages);
    ASSERT_EQ(qzcl_alloc_file_pages(f, &pages, 1, 1), nullptr);
    qzcl_buf_t *b = qzcl_buf_from_elem(pages.head);
    // A sticky page is described in three places that must agree: the state, the dfd naming its
    // file and the file's sticky_bufp pointing back at it. The free clears the pointer so that it
    // does not lead to a buffer already on the free list.
    b->nv->state = QZCL_NV_BUF_STICKY;
    b->nv->dfd = static_cast<qz_uint32_t>(f->dfd);
    f->sticky_bufp = b;
    ASSERT_EQ(qzcl_free_pages(&pages), nullptr);
    EXPECT_EQ(f->sticky_bufp, nullptr);
    EXPECT_EQ(free_count(f), 4u);
    qzcl_put_file_excl(pinned);
}

TEST_F(QzclBuf, InvalidReturnsStop)
{
    qzcl_file_t *f = file_with_pool("/su1/bad", QZCL_OF_WRITE, 4);
    dl_list_t pages;
    dl_init(&pages);
    ASSERT_EQ(qzcl_alloc_file_pages(f, &pages, 1, 1), nullptr);
    qzcl_buf_t *b = qzcl_buf_from_elem(pages.head);
    b->nv->state = QZCL_NV_BUF_STICKY;
    b->nv->dfd = static_cast<qz_uint32_t>(f->dfd);
    // The file's sticky_bufp was never set, so the state and the pointer disagree. A death test
    // runs its statement in a child process, so here the page stays on the list and can be used
    // for the next case.
    EXPECT_DEATH(qzcl_free_pages(&pages), "sticky page pointer mismatch in free");
    b->nv->state = 9;
    EXPECT_DEATH(qzcl_free_pages(&pages), "buf_state/pagelist invalid in free");
    // Puts back a valid state so that the page can be returned normally and the pool is whole
    // again.
    b->nv->state = QZCL_NV_BUF_OWNED;
    qzcl_free_pages(&pages);
}

TEST_F(QzclBuf, GlobalPoolChecks)
{
    dl_list_t pages;
    dl_init(&pages);
    // The global pool holds a single page in this fixture, so 2 can never be met and is refused at
    // once instead of waiting.
    EXPECT_EQ(text_of(qzcl_alloc_pages_with_reserve(&pages, 2)), "page_count exceeds max (1)");
    EXPECT_EQ(text_of(qzcl_alloc_pages_with_reserve(&pages, 0)), "page_count == 0");
    EXPECT_EQ(text_of(qzcl_alloc_pages_with_reserve(nullptr, 1)), "NULL pages pointer");
    ASSERT_EQ(qzcl_alloc_pages_with_reserve(&pages, 1), nullptr);
    EXPECT_EQ(qzcl->free_pages.count, 0u);
    qzcl_free_pages(&pages);
    EXPECT_EQ(qzcl->free_pages.count, 1u);
}

// The global pool is empty; a poll's completion gives the page back.
TEST_F(QzclBuf, GlobalWaitServedByACompletion)
{
    dl_list_t held, pages;
    dl_init(&held);
    dl_init(&pages);
    ASSERT_EQ(qzcl_alloc_pages_with_reserve(&held, 1), nullptr);
    // The completion captures held by reference, so that list has to outlive the poll that runs
    // it. With the one global page taken, the second allocation can finish only after this has
    // run.
    qzcl_fake_queue_completion(cd, [&] { qzcl_free_pages(&held); });
    ASSERT_EQ(qzcl_alloc_pages_with_reserve(&pages, 1), nullptr);
    EXPECT_EQ(pages.count, 1u);
    EXPECT_EQ(qzcl_fake_completions_run(), 1u);
    qzcl_free_pages(&pages);
}

// A lone writer: the buffers its own writes hold come back only through
// the completions of its own polls.
TEST_F(QzclBuf, PrivateWaitServedByItsOwnPolls)
{
    qz_fake_clock clock;
    qzcl_file_t *f = file_with_pool("/su1/lone", QZCL_OF_WRITE, 4);
    dl_list_t held, pages;
    dl_init(&held);
    dl_init(&pages);
    // Takes the whole pool, so the next take has to wait until a poll runs the completion that
    // returns all four.
    ASSERT_EQ(qzcl_alloc_file_pages(f, &held, 4, 1), nullptr);
    qzcl_fake_queue_completion(cd, [&] { qzcl_free_pages(&held); });
    ASSERT_EQ(qzcl_alloc_file_pages(f, &pages, 2, 1), nullptr);
    EXPECT_EQ(pages.count, 2u);
    EXPECT_EQ(qzcl_fake_completions_run(), 1u);
    qzcl_free_pages(&pages);
}

TEST_F(QzclBuf, PrivateWaitEndsAtTheLongerOfSixHundredSecondsAndTheTimeout)
{
    qz_fake_clock clock;
    qzcl_file_t *f = file_with_pool("/su1/short", QZCL_OF_WRITE, 4);
    dl_list_t held, pages;
    dl_init(&held);
    dl_init(&pages);
    ASSERT_EQ(qzcl_alloc_file_pages(f, &held, 4, 1), nullptr);
    // The wait lasts the larger of 600 and the connection timeout: 300 gives 600 seconds, 900
    // gives 900.
    for (qz_uint32_t timeout : {300u, 900u}) {
        SCOPED_TRACE(timeout);
        qzcl->conn[cd].nfs_conn.conn_timeout = timeout;
        qz_uint64_t t0 = clock.now_ns();
        qz_err_t *err = qzcl_alloc_file_pages(f, &pages, 1, 1);
        EXPECT_EQ(text_of(err), "out of free file buffers");
        qz_uint64_t waited = (clock.now_ns() - t0) / 1000000000ull;
        qz_uint64_t want = timeout < 600 ? 600 : timeout;
        EXPECT_GE(waited, want);
        EXPECT_LE(waited, want + 1);
        // At least one poll per second of waiting: a longer sleep between polls would delay the
        // completions that bring buffers back. The counter is cleared so that the second pass
        // counts its own polls.
        EXPECT_GE(qzcl->conn[cd].stats->c[QZCL_ST_buf_waits_poll], want);
        qzcl->conn[cd].stats->c[QZCL_ST_buf_waits_poll] = 0;
    }
    // A plain file has no deduplicating sender to push: a sender's failure
    // does not cut its wait short.
    g_send_err = 5009;
    qzcl_fake_queue_completion(cd, [&] {}); // nothing returned by the poll
    qz_uint64_t t0 = clock.now_ns();
    qz_err_t *err = qzcl_alloc_file_pages(f, &pages, 1, 1);
    EXPECT_EQ(text_of(err), "out of free file buffers");
    // The connection timeout is still 900 from the last pass, so 600 is a lower bound here and not
    // the exact wait.
    EXPECT_GE((clock.now_ns() - t0) / 1000000000ull, 600u);
    // A file with a stream: the failing sender ends the wait, and its error
    // hands out no buffers even when enough came back meanwhile.
    int stream_stand_in = 0;
    f->qzcp_ctx = &stream_stand_in;
    qzcl_fake_queue_completion(cd, [&] {});
    err = qzcl_alloc_file_pages(f, &pages, 1, 1);
    EXPECT_EQ(code_of(err), 5009);
    EXPECT_EQ(pages.count, 0u);
    // Cleared before the test returns, because it points to a local variable that is about to go
    // out of scope.
    f->qzcp_ctx = nullptr;
    qzcl_free_pages(&held);
}

TEST_F(QzclBuf, NowaitTakesWhatIsFree)
{
    qzcl_file_t *f = file_with_pool("/su1/nowait", QZCL_OF_WRITE, 4);
    dl_list_t pages;
    dl_init(&pages);
    // Asks for 8 from a pool of 4 and gets the 4 there are, with no wait and no error. A caller
    // has to look at the list's count to learn how many it got.
    qzcl_alloc_file_pages_nowait(f, &pages, 8);
    EXPECT_EQ(pages.count, 4u);
    qzcl_alloc_file_pages_nowait(f, &pages, 1);
    EXPECT_EQ(pages.count, 4u);
    qzcl_free_pages(&pages);
}

TEST_F(QzclBuf, FdEntryPinsAndMakesThePool)
{
    // Opened without file_with_pool, so there is no pool yet; the first take through the
    // descriptor makes one of the default size.
    qzcl_file_t *f = open_file(cd, "/su1/fd");
    dl_list_t pages;
    dl_init(&pages);
    ASSERT_EQ(qzcl_alloc_fd_pages(f->dfd, &pages, 8), nullptr);
    EXPECT_EQ(f->pool_nbufs, 776u);
    EXPECT_EQ(pages.count, 8u);
    qzcl_free_pages(&pages);
    EXPECT_EQ(code_of(qzcl_alloc_fd_pages(-1, &pages, 8)), 5008);
}

} // namespace
