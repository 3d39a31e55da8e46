// Opening and closing a stream: the open reply's words, scale-out
// redirects, capacities, and what close does with failures.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "dedup/stream/qzcl_qzcp_fixture.h"
#include "support/qzcl_stream_remote_fake.h"

namespace {

// Each row spoils one field of a fresh default profile. A refused open must leave no context and
// record the error for the file. In the row that doubles past 32 bits, twice 0x80000001 would wrap
// to 2, and the compression buffer is sized as twice the data limit.
TEST(QzcpOpen, HostileReplyWordsAreRefusedBeforeAnythingIsAllocated)
{
    // The lambdas capture nothing, so they convert to plain function pointers.
    struct row {
        const char *what;
        void (*set)(qzs_profile &);
    } rows[] = {
        {"reference limit 0", [](qzs_profile &p) { p.server_ref_limit = 0; }},
        {"restart interval 0", [](qzs_profile &p) { p.restart_interval = 0; }},
        {"data limit below one segment", [](qzs_profile &p) { p.max_data = 70000; }},
        {"data limit above the protocol's", [](qzs_profile &p) { p.max_data = QZ_XDR_DATA_MAX + 8; }},
        {"data limit that doubles past 32 bits", [](qzs_profile &p) { p.max_data = 0x80000001u; }},
        {"checksum algorithm 3", [](qzs_profile &p) { p.chksum_algo = 3; }},
        {"checksum algorithm 0", [](qzs_profile &p) { p.chksum_algo = 0; }},
    };
    for (const row &r : rows) {
        qzs_profile p;
        r.set(p);
        qzs_fake f(p);
        qz_err_t *e = f.open();
        ASSERT_NE(e, nullptr) << r.what;
        EXPECT_EQ(qz_errno(e), QZ_ERR_INVALID_ARG) << r.what;
        EXPECT_EQ(f.ctx(), nullptr) << r.what;
        EXPECT_EQ(f.rec()->last_error, QZ_ERR_INVALID_ARG) << r.what;
    }
}

TEST(QzcpOpen, ScaleOutRedirectsOnFileMovedUpToFourCalls)
{
    {
        qzs_profile p;
        p.scale_out = true;
        qzs_fake f(p);
        // A rule names a call, the error it gets and how often. Here the open call fails three
        // times, each failure leads to one redirect, and the fourth call succeeds.
        f.add_rule({57, 5545, 3});
        ASSERT_EQ(f.open(), nullptr);
        EXPECT_EQ(count_calls(f, "57"), 4u);
        EXPECT_EQ(count_calls(f, "redirect"), 3u);
        ASSERT_NE(f.ctx(), nullptr);
    }
    {
        qzs_profile p;
        p.scale_out = true;
        qzs_fake f(p);
        // Four failures use up the four calls, so the last error is returned without a fifth try.
        f.add_rule({57, 5545, 4});
        qz_err_t *e = f.open();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(qz_errno(e), 5545);
        EXPECT_NE(std::strstr(qz_errstr(e), "nfsproc3_qzcp_open_file_3 failed"), nullptr);
        EXPECT_EQ(count_calls(f, "57"), 4u);
        EXPECT_EQ(f.rec()->last_error, 5545);
    }
    {
        qzs_fake f; // not scale-out: the first 5545 ends the open
        f.add_rule({57, 5545, 1});
        qz_err_t *e = f.open();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(qz_errno(e), 5545);
        EXPECT_EQ(count_calls(f, "57"), 1u);
        EXPECT_EQ(count_calls(f, "redirect"), 0u);
    }
}

TEST(QzcpOpen, CapacitiesFollowTheBuffersAndTheReply)
{
    struct row {
        qz_uint32_t limit, max_data;
    } rows[] = {{500, 1u << 20}, {100, 1u << 20}, {5000, 1u << 19}};
    for (const row &r : rows) {
        qzs_profile p;
        p.server_ref_limit = r.limit;
        p.max_data = r.max_data;
        qzs_fake f(p);
        ASSERT_EQ(f.open(), nullptr);
        const qzcl_qzcp_ctx_t *c = f.ctx();
        // The number of largest segments that cover a buffer of 776 * 32768 bytes, rounded up and
        // capped at 2048.
        const qz_uint64_t k = std::min<qz_uint64_t>((776ull * 32768 + c->seg_max_size - 1) / c->seg_max_size, 2048);
        EXPECT_EQ(c->client_window, std::min<qz_uint64_t>(k, r.limit));
        // What the server allows beyond the client's own window. With a limit of 5000 and at most
        // 2048 segments, at least 2952 are held in reserve; a limit within the window leaves 0.
        EXPECT_EQ(c->window_reserve, r.limit > k ? r.limit - k : 0);
        EXPECT_EQ(c->refs_window, r.limit);
        // Seven eighths of the data limit: 917504 bytes for 1 << 20.
        EXPECT_EQ(c->seg_data_size, r.max_data / 8 * 7);
        EXPECT_EQ(c->comp_buf_size, 2 * r.max_data);
        EXPECT_EQ(c->segs_to_send_rb->capacity, c->client_window + 1);
        EXPECT_EQ(c->max_refs_per_send, 219u);
        EXPECT_EQ(c->resend.seq, 1u);
        EXPECT_EQ(c->seg_seq, 1u);
    }
}

TEST(QzcpOpen, VersionOneIgnoresTheStartOffsetAndUsesXor)
{
    qzs_profile p;
    p.qzcp_version = 1;
    p.start_offset = 123456;
    // Algorithm 2 is offered, yet the flags must stay 0, the XOR mode.
    p.chksum_algo = 2;
    qzs_fake f(p);
    ASSERT_EQ(f.open(), nullptr);
    EXPECT_EQ(f.ctx()->write_offset, 0u);
    EXPECT_EQ(f.ctx()->chksum_flags, 0u);
}

TEST(QzcpOpen, ResumedStreamContinuesTheChecksumOverTheFullOffset)
{
    // The existing bytes' checksum is combined with the whole 64-bit start
    // offset: a stream resumed past 4 GiB keeps the right rotation.
    qzs_profile p;
    p.chksum_algo = 1;
    p.start_offset = (1ull << 32) + 3;
    p.prior_chksum = 0x11223344u;
    qzs_fake f(p);
    ASSERT_EQ(f.open(), nullptr);
    qz_uint32_t got = 0;
    seg_chksum_final_t0(&f.ctx()->chk.chksum_ctx, &got);
    seg_chksum_ctx_t ref;
    seg_chksum_init_t0(&ref, 0);
    // In XOR mode the length matters only modulo 4, and 2^32 + 3 leaves 3, so a length of 3 gives
    // the same value. The piece enters an empty stream unrotated, which makes both sides
    // 0x11223344.
    seg_chksum_combine_t0(&ref, 0x11223344u, 3);
    qz_uint32_t want = 0;
    seg_chksum_final_t0(&ref, &want);
    EXPECT_EQ(got, want);
    // The write position keeps all 64 bits of the offset.
    EXPECT_EQ(f.ctx()->write_offset, p.start_offset);
}

TEST(QzcpClose, AppliancesStatusNineIsStaleUnlessTheConnectionWasReestablished)
{
    {
        qzs_fake f;
        ASSERT_EQ(f.open(), nullptr);
        ASSERT_EQ(f.write(bytes_of(50000, 1), 0), nullptr);
        f.add_rule({58, 9, 1});
        qz_err_t *e = f.close();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(qz_errno(e), QZ_ERR_STALE);
        // The context is gone even though close failed, so a caller cannot close the same stream
        // again.
        EXPECT_EQ(f.ctx(), nullptr);
        EXPECT_EQ(f.rec()->last_error, QZ_ERR_STALE);
    }
    {
        qzs_fake f;
        ASSERT_EQ(f.open(), nullptr);
        ASSERT_EQ(f.write(bytes_of(50000, 1), 0), nullptr);
        qzs_rule r{58, 9, 1};
        // The same status 9, but with a reconnection during the call, is taken as success and
        // leaves no error behind.
        r.bump_reconnect = true;
        f.add_rule(r);
        EXPECT_EQ(f.close(), nullptr);
        EXPECT_EQ(f.rec()->last_error, 0);
    }
}

TEST(QzcpClose, DrainFailureIsReturnedSkipsTheCloseCallAndFreesEverything)
{
    qzs_fake f;
    ASSERT_EQ(f.open(), nullptr);
    ASSERT_EQ(f.write(bytes_of(50000, 2), 0), nullptr);
    // Added after the write, so it can only hit a receive made by close itself.
    f.add_rule({61, 5040, 1}); // the drain's receive fails
    qz_err_t *e = f.close();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), 5040);
    // Once the drain has failed, the close call is not sent, but the context and its pages are
    // still released.
    EXPECT_EQ(count_calls(f, "58"), 0u);
    EXPECT_EQ(f.ctx(), nullptr);
    EXPECT_EQ(f.live_pages(), 0u);
    EXPECT_EQ(f.rec()->last_error, 5040);
}

TEST(QzcpClose, ReadOnlyFailureMasksLaterErrors)
{
    qzs_fake f;
    ASSERT_EQ(f.open(), nullptr);
    ASSERT_EQ(f.write(bytes_of(50000, 2), 0), nullptr);
    // The failure arises in the drain, and close must hand back this code rather than one from a
    // later step.
    f.add_rule({61, QZ_ERR_READ_ONLY, 1});
    qz_err_t *e = f.close();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_READ_ONLY);
    EXPECT_EQ(f.ctx(), nullptr);
}

TEST(QzcpClose, KeepOnNewAppliancesKeepsTheContextForFurtherWrites)
{
    qzs_fake f;
    const auto a = bytes_of(90000, 3), b = bytes_of(70000, 4);
    ASSERT_EQ(f.open(), nullptr);
    ASSERT_EQ(f.write(a, 0), nullptr);
    // Commit drains what was written: both offsets reach 90000 and no page stays in use, while the
    // context survives.
    ASSERT_EQ(qzcl_qzcp_commit(f.conn(), f.file(), 0), nullptr);
    ASSERT_NE(f.ctx(), nullptr);
    EXPECT_EQ(f.ctx()->send_offset, a.size());
    EXPECT_EQ(f.ctx()->anchor_offset, a.size());
    EXPECT_EQ(f.live_pages(), 0u);
    // Continues exactly where the committed data ended.
    ASSERT_EQ(f.write(b, a.size()), nullptr);
    ASSERT_EQ(f.close(), nullptr);
    std::vector<qz_uint8_t> all(a);
    all.insert(all.end(), b.begin(), b.end());
    EXPECT_EQ(f.file_bytes(), all);
    // The final close is not counted as a commit.
    EXPECT_EQ(f.stat("qzcp_n_commits"), 1u);
}

TEST(QzcpClose, CommitOfAnEmptyStreamDoesNothing)
{
    qzs_fake f;
    ASSERT_EQ(f.open(), nullptr);
    // Nothing was written, so there is nothing to settle: no close call goes out and the statistic
    // stays at 0.
    EXPECT_EQ(qzcl_qzcp_commit(f.conn(), f.file(), 0), nullptr);
    EXPECT_EQ(count_calls(f, "58"), 0u);
    EXPECT_EQ(f.stat("qzcp_n_commits"), 0u);
}

TEST(QzcpClose, WithoutAClientTheContextIsDestroyedNotLeaked)
{
    qzs_fake f;
    ASSERT_EQ(f.open(), nullptr);
    ASSERT_EQ(f.write(bytes_of(40000, 5), 0), nullptr);
    CLIENT *cl = qzcl_nfs_of(f.conn())->nfs_client;
    qzcl_nfs_of(f.conn())->nfs_client = nullptr;
    qz_err_t *e = f.close();
    // Put back before the first assertion, since a failed ASSERT returns at once and would leave
    // the fake with a null client.
    qzcl_nfs_of(f.conn())->nfs_client = cl;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_SYSTEM);
    EXPECT_EQ(f.ctx(), nullptr);
    EXPECT_EQ(f.live_pages(), 0u); // the pages went with the context
}

TEST(QzcpOps, WithoutTheCoreEveryEntryReports5045)
{
    qzs_fake f;
    // With no operations registered, open and close must both report the error. Close does so even
    // though no stream was opened.
    qzcl_qzcp_core_ops_register(nullptr);
    struct qzcl_conn *c = f.conn();
    qz_err_t *e = qzcl_qzcp_open(&c, f.fh(), f.file(), QZCL_OF_KRN);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_NOT_SUPPORTED);
    e = qzcl_qzcp_close(c, f.file(), 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_NOT_SUPPORTED);
}

} // namespace
