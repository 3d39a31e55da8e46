// Asynchronous reads, extended reads and writes on one thread: every
// completion runs exactly once (also under reordering and a dropped
// connection), the context pool refills, a send that finds every context
// out processes replies until one returns, and a wait that cannot end is
// bounded and reported through the completion.
#include "dedup/codec/qz_comp.h"
#include "remote/qzcl_nfs3_files_fixture.h"
#include "rpc/clnt_async.h"

namespace {

using qzsim::fault_rule;

// The error starts at -1, so a completion that never ran cannot pass for a success, and the count
// shows one that ran twice.
struct read_done {
    int calls = 0;
    int err = -1;
    qz_uint32_t bytes = 0;
};

void on_read(void *arg, qz_err_t *err, qz_uint32_t bytes)
{
    read_done *d = static_cast<read_done *>(arg);
    d->calls++;
    d->err = code(err);
    d->bytes = bytes;
}

void on_readext(void *arg, qz_err_t *err, qz_uint32_t bytes)
{
    fake_ra *d = static_cast<fake_ra *>(arg);
    d->calls++;
    d->err = code(err);
    d->bytes = bytes;
}

struct write_done {
    int calls = 0;
    // 99 is none of the results expected here, so a field the completion did not set stands out.
    qz_uint32_t rpc = 99, status = 99, committed = 99, bytes = 0;
    qz_uint64_t verf = 0;
};

void on_write(void *arg, qz_uint32_t rpc, qz_uint32_t status, qz_uint32_t committed, qz_uint32_t bytes,
              const qz_uint64_t *verf)
{
    write_done *d = static_cast<write_done *>(arg);
    d->calls++;
    d->rpc = rpc;
    d->status = status;
    d->committed = committed;
    d->bytes = bytes;
    // Read on failed writes too, so the library has to pass a valid verifier pointer with every
    // completion.
    d->verf = *verf;
}

class AsyncTest : public FilesTest {
protected:
    void SetUp() override
    {
        FilesTest::SetUp();
        mode(true, 40);
        // Long enough for the farthest read below, which ends at byte 64000, so none of them is
        // cut short by the end of the file.
        data = text(300000);
        file = make_file("data", data);
        ff.fh = file;
        ff.conn = h();
        ASSERT_EQ(qzcl_nfs_ctx_pool_create(&nc(), QZCL_NFS_CTX_COUNT), nullptr);
    }
    // Processes replies until cond holds (bounded).
    template <typename F>
    bool poll_until(F cond)
    {
        // The result of a poll is ignored on purpose: after a dropped connection the loop must go
        // on until the failed calls have run their completions.
        for (int i = 0; i < 2000 && !cond(); i++)
            (void)clnt_async_poll(nc().nfs_client, 0, 20);
        return cond();
    }
    qz_uint32_t out() { return qz_pool_outstanding(nc().ctx_pool); }

    std::vector<std::uint8_t> data;
    qzcl_fh_t file{};
    fake_file ff;
};

TEST_F(AsyncTest, read_readext_and_write_complete_once_each_and_the_pool_refills)
{
    // 1000 bytes longer than the read, so byte 4000 shows whether the reply was written past the
    // requested length.
    std::vector<std::uint8_t> buf(5000, 0xEE);
    read_done r;
    // Sent before the writes because its range, bytes 100 to 4099, covers both of their offsets,
    // 1000 and 2000; a write carried out first would change the bytes compared below.
    ASSERT_EQ(qzcl_nfs_read_remote_async(&nc(), &file, buf.data(), 4000, 100, on_read, &r), nullptr);
    settings().comp_type = QZ_LC_GZFAST;
    qz_page_testlist pages(std::vector<qz_uint32_t>(2, QZCL_READEXT_UNIT));
    fake_ra x;
    x.file = &ff;
    x.pages = &pages.list;
    ASSERT_EQ(qzcl_nfs_readext_remote_async(&nc(), &file, &pages.list, 40000, 0, 0, on_readext, &x), nullptr);
    write_done w, k;
    ASSERT_EQ(qzcl_nfs_write_remote_async(reinterpret_cast<qzcl_file *>(&ff), "hello", 5, 1000, 2, 0, on_write, &w),
              nullptr);
    ASSERT_EQ(qzcl_nfs_write_remote_async(reinterpret_cast<qzcl_file *>(&ff), "HELLO", 5, 2000, 0, 1, on_write, &k),
              nullptr);
    // Nothing has been polled yet, so each of the four calls still holds its context.
    EXPECT_EQ(out(), 4u);
    ASSERT_TRUE(poll_until([&] { return r.calls && x.calls && w.calls && k.calls; }));

    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.bytes, 4000u);
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 4000),
              std::vector<std::uint8_t>(data.begin() + 100, data.begin() + 4100));
    EXPECT_EQ(buf[4000], 0xEE);
    EXPECT_EQ(x.err, 0);
    EXPECT_EQ(x.bytes, 40000u);
    EXPECT_EQ(ff.spares.list.count, 8u);
    EXPECT_EQ(ff.seq, 1u);
    EXPECT_EQ(w.rpc, 0u);
    EXPECT_EQ(w.status, 0u);
    EXPECT_EQ(w.committed, 2u);
    EXPECT_EQ(w.bytes, 5u);
    EXPECT_EQ(w.verf, srv->write_verifier());
    EXPECT_EQ(k.bytes, 5u);
    EXPECT_EQ(calls_of(126).size(), 1u) << "kind 1 goes as the enhanced write";
    EXPECT_EQ(calls_of(30).size(), 1u);
    EXPECT_EQ(out(), 0u);
    // Nothing runs twice.
    poll_until([] { return false; });
    EXPECT_EQ(r.calls + x.calls + w.calls + k.calls, 4);
}

TEST_F(AsyncTest, the_80th_send_of_one_thread_processes_replies_until_a_context_returns)
{
    // One more than the pool holds, so the last send finds no free context.
    std::vector<read_done> done(QZCL_NFS_CTX_COUNT + 1);
    std::vector<std::vector<std::uint8_t>> bufs(done.size(), std::vector<std::uint8_t>(512));
    qzcl_nfs_read_counts_t c0{}, c1{}, c2{};
    qzcl_nfs_read_counts(&c0);
    for (std::size_t i = 0; i < QZCL_NFS_CTX_COUNT; i++)
        ASSERT_EQ(qzcl_nfs_read_remote_async(&nc(), &file, bufs[i].data(), 512, i * 512, on_read, &done[i]), nullptr);
    EXPECT_EQ(out(), QZCL_NFS_CTX_COUNT);
    qzcl_nfs_read_counts(&c1);
    EXPECT_EQ(c1.ctx_waits, c0.ctx_waits) << "a free context is taken without a wait";
    // No context is free: this send takes one once a reply came in.
    const std::size_t last = QZCL_NFS_CTX_COUNT;
    // There is no other thread to process replies, so the send has to do it itself; otherwise it
    // would wait for a context that nobody returns.
    ASSERT_EQ(qzcl_nfs_read_remote_async(&nc(), &file, bufs[last].data(), 512, last * 512, on_read, &done[last]),
              nullptr);
    ASSERT_TRUE(poll_until([&] {
        for (auto &d : done)
            if (d.calls == 0)
                return false;
        return true;
    }));
    for (std::size_t i = 0; i < done.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(done[i].calls, 1);
        EXPECT_EQ(done[i].err, 0);
        EXPECT_EQ(std::vector<std::uint8_t>(bufs[i]),
                  std::vector<std::uint8_t>(data.begin() + i * 512, data.begin() + (i + 1) * 512));
    }
    EXPECT_EQ(out(), 0u);
    qzcl_nfs_read_counts(&c2);
    // One wait may be counted more than once, so only the lower bound is fixed.
    EXPECT_GE(c2.ctx_waits, c1.ctx_waits + 1) << "the 80th send waited";
    // 80 reads of 512 bytes make 40960. The in-place count has to be the same, which means no
    // payload took the way through a second buffer.
    EXPECT_EQ(c2.payload_bytes - c0.payload_bytes, 512u * done.size());
    EXPECT_EQ(c2.in_place_bytes - c0.in_place_bytes, 512u * done.size()) << "each reply decoded into its buffer";
}

TEST_F(AsyncTest, reordered_replies_reach_their_own_completions)
{
    // Every second read reply changes its place. The reads lie 7000 bytes apart, so a reply
    // matched to the wrong call would leave the wrong bytes in that buffer.
    srv->add_rule(fault_rule{}.call(qzsim::NFS_PROG, 29).every(2).reorder());
    std::vector<read_done> done(10);
    std::vector<std::vector<std::uint8_t>> bufs(done.size(), std::vector<std::uint8_t>(1000));
    for (std::size_t i = 0; i < done.size(); i++)
        ASSERT_EQ(qzcl_nfs_read_remote_async(&nc(), &file, bufs[i].data(), 1000, i * 7000, on_read, &done[i]),
                  nullptr);
    ASSERT_TRUE(poll_until([&] {
        for (auto &d : done)
            if (d.calls == 0)
                return false;
        return true;
    }));
    for (std::size_t i = 0; i < done.size(); i++) {
        EXPECT_EQ(done[i].calls, 1);
        EXPECT_EQ(bufs[i], std::vector<std::uint8_t>(data.begin() + i * 7000, data.begin() + i * 7000 + 1000));
    }
    EXPECT_EQ(out(), 0u);
}

TEST_F(AsyncTest, a_dropped_connection_fails_every_pending_call_once)
{
    // The connection goes at the third write while others are under way. How many writes finished
    // before that is open, so the test asks only for at least one failure, with no bytes reported
    // for it.
    srv->add_rule(fault_rule{}.call(qzsim::NFS_PROG, 30).nth(3).drop_before());
    std::vector<write_done> done(6);
    for (std::size_t i = 0; i < done.size(); i++)
        ASSERT_EQ(qzcl_nfs_write_remote_async(reinterpret_cast<qzcl_file *>(&ff), "abcd", 4, i * 4, 0, 0, on_write,
                                              &done[i]),
                  nullptr);
    ASSERT_TRUE(poll_until([&] {
        for (auto &d : done)
            if (d.calls == 0)
                return false;
        return true;
    }));
    int failed = 0;
    for (auto &d : done) {
        EXPECT_EQ(d.calls, 1);
        if (d.rpc != 0) {
            failed++;
            EXPECT_EQ(d.bytes, 0u);
        }
    }
    EXPECT_GE(failed, 1);
    // A failed call has to give its context back as well, or the pool would shrink with every lost
    // connection.
    EXPECT_EQ(out(), 0u);
}

TEST_F(AsyncTest, a_wait_for_a_context_that_cannot_end_is_bounded_and_reported_through_the_completion)
{
    qzcl_nfs_ctx_pool_destroy(&nc());
    // A pool of two, which the two held reads below use up completely.
    ASSERT_EQ(qzcl_nfs_ctx_pool_create(&nc(), 2), nullptr);
    int hold = srv->add_rule(fault_rule{}.call(qzsim::NFS_PROG, 29).first(2).hold());
    std::vector<read_done> done(4);
    std::vector<std::uint8_t> buf(100);
    ASSERT_EQ(qzcl_nfs_read_remote_async(&nc(), &file, buf.data(), 10, 0, on_read, &done[0]), nullptr);
    ASSERT_EQ(qzcl_nfs_read_remote_async(&nc(), &file, buf.data() + 10, 10, 0, on_read, &done[1]), nullptr);
    // The connection's time-out has passed: the wait gives up at once.
    nc().conn_timeout = 0;
    // The send returns no error although it fails: the failure arrives only through the
    // completion, which has already run when the call returns. A caller that also handled a
    // returned error would otherwise count it twice.
    ASSERT_EQ(qzcl_nfs_read_remote_async(&nc(), &file, buf.data() + 20, 10, 0, on_read, &done[2]), nullptr);
    EXPECT_EQ(done[2].calls, 1);
    EXPECT_EQ(done[2].err, 5009);
    // And the API deadline, with 5203.
    nc().conn_timeout = 600;
    // The connection's time-out is back at 600, so it is the API deadline that ends the next two
    // waits.
    api_call(60, 60);
    write_done w;
    ASSERT_EQ(qzcl_nfs_write_remote_async(reinterpret_cast<qzcl_file *>(&ff), "x", 1, 0, 0, 0, on_write, &w), nullptr);
    EXPECT_EQ(w.calls, 1);
    // A write completion has no error object, so the expired wait shows as a nonzero rpc value.
    EXPECT_NE(w.rpc, 0u);
    ASSERT_EQ(qzcl_nfs_read_remote_async(&nc(), &file, buf.data() + 30, 10, 0, on_read, &done[3]), nullptr);
    EXPECT_EQ(done[3].err, 5203);
    // Static state, reset so that the deadline does not carry over into the polls below or into
    // later tests.
    qzcl_test_api::start = 0;
    // The appliance holds both replies before they are let go.
    ASSERT_TRUE(poll_until([&] { return srv->held_replies(hold) == 2; }));
    srv->release(hold);
    ASSERT_TRUE(poll_until([&] { return done[0].calls && done[1].calls; }));

    EXPECT_EQ(done[0].err, 0);
    // The sends that gave up never took a context, so the pool is full again once the two held
    // reads are done.
    EXPECT_EQ(out(), 0u);
}

}  // namespace
