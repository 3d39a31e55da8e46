// Acknowledgements, resends after failures and bounces, the reference
// exchange's failures and fan-outs, and HA support.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "dedup/stream/qzcl_qzcp_fixture.h"
#include "support/clnt_async_peer.h"
#include "support/qzcl_stream_remote_fake.h"

namespace {

// Puts a stream through failed, held and repeated messages, then checks that the file on the fake
// appliance equals the bytes written or that the expected error comes back. A test sets up the
// fake, opens the stream, writes in pieces through write_all, which stops at the first error, and
// then closes the stream or inspects its context. Rules given to the fake choose which calls get
// which status and how often. Two sequence numbers in the context show how far recovery has come:
// resend.seq is the oldest unacknowledged message, seg_seq the next new one.
qz_err_t *write_all(qzs_fake &f, const std::vector<qz_uint8_t> &data, size_t chunk = 65536)
{
    for (size_t at = 0; at < data.size(); at += chunk) {
        std::vector<qz_uint8_t> part(data.begin() + long(at), data.begin() + long(std::min(at + chunk, data.size())));
        if (qz_err_t *e = f.write(part, at))
            return e;
    }
    return nullptr;
}

// Completes slot s of the stream as a reply with this status would.
void complete(qzcl_qzcp_ctx_t *c, qz_uint32_t seq, qz_uint32_t status, enum clnt_stat st = RPC_SUCCESS)
{
    qzcl_qzcp_slot_t *slot = &c->send_slots[seq % QZCL_QZCP_SLOTS];
    slot->args.seq = seq;
    slot->status = static_cast<nfsstat3>(status);
    // Slots are reused modulo QZCL_QZCP_SLOTS, so slot_seq tells which message holds the slot; the
    // completion of a failed message must clear it, as the next test checks for message 8.
    c->slot_seq[seq % QZCL_QZCP_SLOTS] = seq;
    struct rpc_err e {};
    e.re_status = st;
    qzcl_qzcp_send_segs_complete(nullptr, 62, slot, &slot->status, c, e);
}

TEST(QzcpAck, CompletionsAreCumulativeAndLeaveTheMutexFree)
{
    qzs_fake f;
    ASSERT_EQ(f.open(), nullptr);
    qzcl_qzcp_ctx_t *c = f.ctx();
    // Messages 5 to 8 are outstanding, and 9 is the next number to be given out.
    c->resend.seq = 5;
    c->seg_seq = 9;
    // Five completions follow, so five calls are entered as pending and started; the count must be
    // back at 0 after the last one.
    f.rec()->async_pending = 5;
    for (int i = 0; i < 5; ++i)
        qzcl_qzcp_core_ops()->rpc_started(f.conn());
    complete(c, 5, 0);
    EXPECT_EQ(c->resend.seq, 6u);
    // The answer to 7 also acknowledges 6, whose own answer has not come yet, so resend.seq goes
    // from 6 to 8.
    complete(c, 7, 0);
    EXPECT_EQ(c->resend.seq, 8u);
    complete(c, 6, 0); // a duplicate answer: nothing moves back
    EXPECT_EQ(c->resend.seq, 8u);
    complete(c, 8, 5549); // failover: the HA recovery takes over, nothing recorded
    EXPECT_EQ(c->eno, 0);
    EXPECT_EQ(c->resend.seq, 8u);
    complete(c, 8, 5011); // a server error is recorded for a resend
    EXPECT_EQ(c->eno, 5011);
    EXPECT_EQ(c->send_segs_recovery_needed, 1u);
    EXPECT_EQ(f.rec()->async_pending, 0u);
    EXPECT_EQ(c->slot_seq[8 % QZCL_QZCP_SLOTS], 0u);
    // The mutex is free: taking it does not block.
    ASSERT_EQ(pthread_mutex_trylock(&c->async_mutex.pmutex), 0);
    pthread_mutex_unlock(&c->async_mutex.pmutex);
    // Clears the recorded error and makes both sequence numbers equal, so the hand-made state
    // leaves nothing to resend when f goes out of scope.
    c->eno = 0;
    c->send_segs_recovery_needed = 0;
    c->resend.seq = c->seg_seq = 1;
}

TEST(QzcpResend, AsynchronousServerErrorIsCuredByAResendAndCountedAsDuplicate)
{
    qzs_fake f;
    f.add_rule({62, 5011, 1}); // the first message is taken in but answered with an error
    const auto a = bytes_of(600000, 1);
    ASSERT_EQ(f.open(), nullptr);
    ASSERT_EQ(write_all(f, a), nullptr);
    // Neither the write nor the close may report the 5011; the test leaves open which of them
    // cures it.
    qz_err_t *e = f.close();
    ASSERT_EQ(e, nullptr) << qz_errstr(e);
    EXPECT_EQ(f.file_bytes(), a);
    EXPECT_TRUE(f.errors().empty()) << f.errors().front();
}

TEST(QzcpResend, DroppedConnectionBouncesAndResendsInOrder)
{
    qzs_profile p;
    // Few references per message make many messages, so 20 can be out before the 3 MiB are
    // written.
    p.max_refs_per_send = 8;
    qzs_fake f(p);
    const auto a = bytes_of(3u << 20, 2);
    ASSERT_EQ(f.open(), nullptr);
    f.hold_async(true); // messages go out, their answers never come
    std::thread drop([&f] {
        // The connection goes while messages are in flight.
        clnt_async_wait_until([&f] { return f.segs_messages() >= 20; });
        f.drop_connection();
    });
    qz_err_t *e = write_all(f, a);
    // Joined before the first assertion on e: a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the process.
    drop.join();
    ASSERT_EQ(e, nullptr) << qz_errstr(e);
    e = f.close();
    ASSERT_EQ(e, nullptr) << qz_errstr(e);
    EXPECT_GE(f.bounces(), 1u);
    EXPECT_EQ(f.file_bytes(), a);
    EXPECT_GE(f.duplicates(), 1u); // resent messages the appliance had
    EXPECT_TRUE(f.errors().empty()) << f.errors().front();
}

TEST(QzcpResend, FailedResendKeepsItsRecordsAndTheNextSucceeds)
{
    qzs_profile p;
    p.max_refs_per_send = 8;
    qzs_fake f(p);
    const auto a = bytes_of(2u << 20, 3);
    ASSERT_EQ(f.open(), nullptr);
    f.hold_async(true); // the messages stay unacknowledged
    qz_err_t *e = write_all(f, a, 1u << 20);
    ASSERT_EQ(e, nullptr) << qz_errstr(e);
    qzcl_qzcp_ctx_t *c = f.ctx();
    ASSERT_NE(c, nullptr);
    // Without an unacknowledged message there would be nothing to resend, and the rule below would
    // not be met.
    ASSERT_LT(c->resend.seq, c->seg_seq);
    f.add_rule({162, 5040, 1}); // the first resent message fails
    const qz_uint32_t held = c->resend.segs_to_send_rb->count, seq = c->resend.seq;
    e = qzcl_qzcp_send_file_recover(f.file(), 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), 5040);
    // A failed resend must leave both the records and resend.seq as they were, since the next
    // attempt starts again from them.
    EXPECT_EQ(c->resend.segs_to_send_rb->count, held);
    EXPECT_EQ(c->resend.seq, seq);
    // The rule was good for one failure, so this attempt goes through. Asynchronous answers are
    // still held, yet resend.seq must reach seg_seq.
    EXPECT_EQ(qzcl_qzcp_send_file_recover(f.file(), 0), nullptr);
    EXPECT_EQ(c->resend.seq, c->seg_seq);
    EXPECT_GE(f.duplicates(), 1u); // the appliance had them: 17, counted as duplicates
    e = f.close();
    ASSERT_EQ(e, nullptr) << qz_errstr(e);
    EXPECT_EQ(f.file_bytes(), a);
}

TEST(QzcpRefs, SendRefsFailuresAreErrorsNotSuccess)
{
    struct row {
        qz_uint32_t status;
        bool bump;
        qz_errno_t want;
    } rows[] = {{5040, false, 5040}, {17, false, 5040}, {9, false, QZ_ERR_STALE}, {17, true, 0}};
    // Status 17 is an error on an unchanged connection, but a success when the fake had applied
    // the message and the reconnect count moved, because the message is then a repeat.
    for (const row &r : rows) {
        qzs_fake f;
        qzs_rule rule{59, r.status, 1};
        rule.bump_reconnect = r.bump;
        rule.applied = r.bump;
        f.add_rule(rule);
        ASSERT_EQ(f.open(), nullptr);
        qz_err_t *e = write_all(f, bytes_of(200000, 4));
        // The failure may show up in the write or only in the close, so the first error from
        // either is kept.
        if (e == nullptr)
            e = f.close();
        if (r.want == 0) {
            // The repeat of a message the appliance had after a reconnect.
            EXPECT_EQ(e, nullptr) << qz_errstr(e);
        } else {
            ASSERT_NE(e, nullptr) << r.status;
            // The second row's 5040 is only a placeholder: status 17 without a reconnect must come
            // back as QZ_ERR_SYSTEM, while the first row's 5040 comes back unchanged.
            EXPECT_EQ(qz_errno(e), r.want == 5040 && r.status == 17 ? QZ_ERR_SYSTEM : r.want) << r.status;
        }
    }
}

TEST(QzcpFanout, ServerFanoutDrainsAndResendsWithoutCountingTwice)
{
    qzs_fake f;
    f.add_rule({59, 5048, 1});
    const auto a = bytes_of(400000, 5);
    ASSERT_EQ(f.open(), nullptr);
    ASSERT_EQ(write_all(f, a), nullptr);
    ASSERT_EQ(f.close(), nullptr);
    EXPECT_EQ(f.file_bytes(), a); // the checksum the appliance checked counts each reference once
    // If the references sent again after the fan-out were counted a second time, the client's
    // totals would exceed what the appliance took and the 400000 bytes written.
    EXPECT_EQ(f.stat("qzcp_n_segments"), f.refs_received());
    EXPECT_EQ(f.stat("qzcp_n_bytes"), a.size());
    EXPECT_EQ(f.segs_received_bytes(), a.size());
}

TEST(QzcpFanout, SecondFanoutWithoutMarkersIsTheError)
{
    qzs_fake f;
    // Two failures, so the resend that follows the first fan-out meets the status again.
    f.add_rule({59, 5048, 2});
    ASSERT_EQ(f.open(), nullptr);
    qz_err_t *e = write_all(f, bytes_of(400000, 6));
    if (e == nullptr)
        e = f.close();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), 5048);
}

TEST(QzcpFanout, SecondFanoutWithMarkersResegmentsWithoutThem)
{
    qzs_profile p;
    // These capabilities turn marker detection on, which the assertion after open confirms; 900000
    // bytes span more than three restart intervals of 262144.
    p.caps = 0x40;
    p.restart_interval = 256 * 1024;
    qzs_fake f(p);
    f.add_rule({59, 5105, 2});
    const auto a = bytes_of(900000, 7);
    ASSERT_EQ(f.open(), nullptr);
    ASSERT_EQ(f.ctx()->detect_markers, 1u);
    ASSERT_EQ(write_all(f, a), nullptr);
    qzcl_qzcp_ctx_t *c = f.ctx();
    // Read before the close, which takes the context away; afterwards the same count is read
    // through stat().
    EXPECT_EQ(c->stats.n_forced_resegmentations, 1u);
    qz_err_t *e = f.close();
    ASSERT_EQ(e, nullptr) << qz_errstr(e);
    EXPECT_EQ(f.file_bytes(), a);
    EXPECT_EQ(f.stat("qzcp_n_forced_resegmentations"), 1u);
}

TEST(QzcpHa, FailoverDuringAWriteCountsAsWrittenOnlyForHaFiles)
{
    for (qz_uint32_t ha : {0u, 1u}) {
        qzs_fake f;
        f.rec()->ha_on = ha;
        ASSERT_EQ(f.open(), nullptr);
        f.add_rule({1059, 0, 1});
        qz_uint32_t w = 0;
        qz_err_t *e = nullptr;
        const auto a = bytes_of(3u << 20, 8);
        size_t last = 0;
        // Up to the write that met the failover; the client core's HA
        // recovery takes the stream over from there.
        for (size_t at = 0; at < a.size() && f.rec()->ha_failover_cnt == 0; at += 65536) {
            std::vector<qz_uint8_t> part(a.begin() + long(at), a.begin() + long(std::min(at + 65536, a.size())));
            last = part.size();
            e = f.write(part, at, 0, &w);
            // Writes before the failover must succeed; the result of the write that met it is kept
            // in e and w for the checks after the loop.
            if (f.rec()->ha_failover_cnt == 0) {
                ASSERT_EQ(e, nullptr);
            }
        }
        // Also catches a loop that ran through all 3 MiB without meeting the failover.
        ASSERT_EQ(f.rec()->ha_failover_cnt, 1u);
        if (ha) {
            EXPECT_EQ(e, nullptr) << qz_errstr(e);
            EXPECT_EQ(w, last);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(qz_errno(e), 5549);
            EXPECT_EQ(w, 0u);
        }
        // No HA recovery runs in this test, so the stream is dropped by the cleanup instead of
        // being closed.
        qzcl_qzcp_cleanup(f.file());
    }
}

TEST(QzcpHa, RecoveryRequestsAreCheckedBeforeAnythingIsSent)
{
    qzs_fake f;
    ASSERT_EQ(f.open(), nullptr);
    struct qzcl_conn *c = f.conn();
    qz_uint32_t idx = 7;
    qz_err_t *e = qzcl_qzcp_ha_recovery(&c, 1, &idx, 2);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_INVALID_ARG);
    EXPECT_NE(std::strstr(qz_errstr(e), "Invalid Option Parameter = 2"), nullptr);
    // The count must be refused before the array is read: idx is a single value, and 65 entries
    // would run past it.
    e = qzcl_qzcp_ha_recovery(&c, 65, &idx, 3);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_INVALID_ARG);
    EXPECT_EQ(count_prefix(f, "131"), 0u);
    EXPECT_EQ(qzcl_qzcp_ha_recovery(&c, 1, &idx, 3), nullptr);
    EXPECT_EQ(count_prefix(f, "131 op 3 n 1"), 1u);
    qz_uint64_t t = 0;
    EXPECT_EQ(qzcl_qzcp_ha_failover_time(&c, &t), nullptr);
    EXPECT_EQ(t, 42u);
    e = qzcl_qzcp_ha_failover_time(&c, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_INVALID_ARG);
    qzcl_nfs_of(c)->qzr_max_version = 24;
    e = qzcl_qzcp_ha_failover_qzr(&c);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_NOT_SUPPORTED);
    qzcl_nfs_of(c)->qzr_max_version = 40;

    qz_uint32_t got = 0;
    EXPECT_EQ(qzcl_qzcp_get_ctx_idx(f.file(), &got), 0);
    EXPECT_EQ(got, f.ctx()->ctx_idx);
    f.ctx()->ctx_idx = QZCL_QZCP_NO_IDX;
    // A failed lookup must leave got alone, because the next line restores the context's index
    // from it.
    EXPECT_EQ(qzcl_qzcp_get_ctx_idx(f.file(), &got), QZ_ERR_NOT_FOUND);
    f.ctx()->ctx_idx = got;
}

TEST(QzcpHa, ResetToTheSyncedOffsetAndReplayRebuildsTheFile)
{
    qzs_fake f;
    const auto a = bytes_of(300000, 9), b = bytes_of(200000, 10);
    ASSERT_EQ(f.open(), nullptr);
    ASSERT_EQ(write_all(f, a), nullptr);
    qz_uint32_t sum = 0, flags = 0, off = 0;
    ASSERT_EQ(qzcl_qzcp_checksum_file(f.file(), &sum, &flags, &off), nullptr);
    EXPECT_EQ(off, a.size());
    // Calls in flight are waited for first, so the state saved next covers all of a.
    ASSERT_EQ(qzcl_qzcp_core_ops()->wait_all_rpcs(f.file()), nullptr);
    ASSERT_EQ(qzcl_qzcp_ha_save_state(f.file()), nullptr);
    EXPECT_EQ(f.rec()->saved_chksum, sum);
    struct qzcl_conn *c = f.conn();
    qz_uint32_t idx = f.ctx()->ctx_idx;
    ASSERT_EQ(qzcl_qzcp_ha_recovery(&c, 1, &idx, 3), nullptr);
    // The reset drops the stream's pages and starts message numbers at 1 again, but the file
    // offset stays at 300000, where the replay must begin.
    ASSERT_EQ(qzcl_qzcp_ha_reset_state(f.file(), a.size()), nullptr);
    EXPECT_EQ(f.ctx()->seg_seq, 1u);
    EXPECT_EQ(f.live_pages(), 0u);
    for (size_t at = 0; at < b.size(); at += 65536) {
        std::vector<qz_uint8_t> part(b.begin() + long(at), b.begin() + long(std::min(at + 65536, b.size())));
        // The pieces of b land at 300000, 365536, 431072 and 496608, the last one 3392 bytes long.
        ASSERT_EQ(f.write(part, a.size() + at), nullptr);
    }
    qz_err_t *e = f.close();
    ASSERT_EQ(e, nullptr) << qz_errstr(e);
    std::vector<qz_uint8_t> all(a);
    all.insert(all.end(), b.begin(), b.end());
    EXPECT_EQ(f.file_bytes(), all);
}

} // namespace
