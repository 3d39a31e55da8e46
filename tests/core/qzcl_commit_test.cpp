// Commit, write verifiers, write-back recovery and the flush: nothing that
// was written is dropped while the appliance fails, restarts or answers
// with changing verifiers.
#include "qzcl_write_test_fixture.h"

namespace {

class QzclCommit : public QzclWrite {
protected:
    // A file with `n` pages written UNSTABLE and answered.
    qz_int32_t written_file(const char *path, qz_uint32_t n, std::string *data)
    {
        qz_int32_t dfd = open(path);
        *data = pattern(n * QZCL_PAGE_SIZE + 123, n);
        EXPECT_EQ(write(dfd, 0, *data), nullptr);
        poll();
        EXPECT_EQ(written_count(dfd), data->size());
        return dfd;
    }
};

TEST_F(QzclCommit, RestartBetweenWriteAndCommitResendsAndCommits)
{
    std::string data;
    qz_int32_t dfd = written_file("su1/reboot", 9, &data);
    qzcl_fake_commit_answer reboot;
    reboot.reboot_first = true;
    qzcl_fake_script_commit(reboot);
    ASSERT_EQ(qzcl_fsync(dfd, 0), nullptr);
    EXPECT_EQ(qzcl_fake_count("commit"), 2u);
    EXPECT_EQ(qzcl_fake_count("write"), 2u) << "8 + 2 buffers resent in two calls";
    EXPECT_EQ(qzcl_get_unstable_count(file(dfd)), 0u);
    EXPECT_EQ(qzcl_fake_file_content("su1/reboot"), data);
}

TEST_F(QzclCommit, VerifierChangingAtEveryCommitGivesUpWithTheDataKept)
{
    std::string data;
    qz_int32_t dfd = written_file("su1/flap", 3, &data);
    qzcl_fake_commit_reboots(true);
    qzcl_file_t *f = file(dfd);
    ASSERT_EQ(qzcl_get_file(dfd, &f), nullptr);
    qz_err_t *err = qzcl_do_sync_write_and_commit(f, 0);
    EXPECT_EQ(code_of(err), QZ_ERR_IO);
    EXPECT_NE(text_of(err).find("writeverf mismatch in commit"), std::string::npos) << text_of(err);
    EXPECT_EQ(qzcl_fake_count("commit"), QZCL_COMMIT_MAX_RESENDS + 1u);
    EXPECT_EQ(written_count(dfd), data.size()) << "every buffer stays for the next flush";
    EXPECT_EQ(f->committing_count, 0u);
    EXPECT_EQ(f->needs_flush, 1u);
    qzcl_fake_commit_reboots(false);
    EXPECT_EQ(qzcl_do_sync_write_and_commit(f, 0), nullptr);
    qzcl_put_file(f);
    EXPECT_EQ(qzcl_fake_file_content("su1/flap"), data);
}

// A failed COMMIT, and the HA failover answer on a file without HA, fail
// the flush and lose nothing.
TEST_F(QzclCommit, FailedCommitKeepsTheBuffers)
{
    const qz_errno_t codes[] = {QZ_ERR_RPC_OP, 5549};
    int i = 0;
    for (qz_errno_t code : codes) {
        std::string path = "su1/fc" + std::to_string(i++), data;
        qz_int32_t dfd = written_file(path.c_str(), 2, &data);
        qzcl_fake_commit_answer fail;
        fail.code = code;
        qzcl_fake_script_commit(fail);
        qzcl_file_t *f;
        ASSERT_EQ(qzcl_get_file(dfd, &f), nullptr);
        EXPECT_EQ(code_of(qzcl_do_sync_write_and_commit(f, 0)), code);
        EXPECT_EQ(written_count(dfd), data.size()) << code;
        EXPECT_EQ(f->committing_count, 0u);
        EXPECT_EQ(qzcl_do_sync_write_and_commit(f, 0), nullptr) << code;
        qzcl_put_file(f);
        EXPECT_EQ(qzcl_fake_file_content(path), data) << code;
        ASSERT_EQ(close(dfd), nullptr);
    }
}

TEST_F(QzclCommit, FailoverOnAnHaFileCommitsAgainOnceRecoveryIsOver)
{
    std::string data;
    qz_int32_t dfd = written_file("su1/ha", 2, &data);
    file(dfd)->ha_enabled = 1;
    qzcl_fake_commit_answer fail;
    fail.code = 5549;
    fail.reboot_first = true; // the surviving node has a verifier of its own
    qzcl_fake_script_commit(fail);
    ASSERT_EQ(qzcl_fsync(dfd, 0), nullptr);
    EXPECT_EQ(qzcl_fake_count("commit"), 3u) << "failover, mismatch, match";
    file(dfd)->ha_enabled = 0;
    EXPECT_EQ(qzcl_fake_file_content("su1/ha"), data);
}

TEST_F(QzclCommit, FlushWithoutNewWritesSendsNothingButReportsTheStoredError)
{
    std::string data;
    qz_int32_t dfd = written_file("su1/idle", 1, &data);
    ASSERT_EQ(qzcl_fsync(dfd, 0), nullptr);
    qz_uint64_t commits = qzcl_fake_count("commit");
    ASSERT_EQ(qzcl_fsync(dfd, 0), nullptr);
    EXPECT_EQ(qzcl_fake_count("commit"), commits);
    file(dfd)->nv->async_err = 5028;
    qzcl_file_t *f;
    ASSERT_EQ(qzcl_get_file(dfd, &f), nullptr);
    EXPECT_EQ(code_of(qzcl_do_sync_write_and_commit(f, 0)), 5028);
    EXPECT_EQ(qzcl_do_sync_write_and_commit(f, 0), nullptr) << "reported once";
    qzcl_put_file(f);
    EXPECT_EQ(qzcl_fake_count("commit"), commits);
}

// A resend that fails puts the unsent buffers back at the head of
// pending_bufs, in order, and reports the error.
TEST_F(QzclCommit, FailedWriteBackKeepsPendingBuffersInOrder)
{
    qz_int32_t dfd = open("su1/wb");
    qzcl_fake_write_answer lost;
    lost.rpc_status = RPC_CANTRECV;
    qzcl_fake_script_write(lost);
    qzcl_fake_script_write(lost);
    std::string data = pattern(12 * QZCL_PAGE_SIZE);
    ASSERT_EQ(write(dfd, 0, data), nullptr);
    poll();
    qzcl_file_t *f = file(dfd);
    ASSERT_EQ(pending_count(dfd), data.size());
    std::vector<dl_elem_t *> order;
    for (dl_elem_t *e = f->pending_bufs.head; e != nullptr; e = e->next)
        order.push_back(e);
    qzcl_fake_write_answer ok, fail;
    ok.stability = QZCL_FILE_SYNC;
    fail.nfs_status = 5028;
    qzcl_fake_script_write(ok); // the first 8 are made durable; the last 4 fail
    qzcl_fake_script_write(fail);
    ASSERT_EQ(qzcl_get_file(dfd, &f), nullptr);
    EXPECT_EQ(code_of(qzcl_do_sync_writeback(f)), QZ_ERR_SYSTEM);
    std::vector<dl_elem_t *> after;
    for (dl_elem_t *e = f->pending_bufs.head; e != nullptr; e = e->next)
        after.push_back(e);
    EXPECT_EQ(after, std::vector<dl_elem_t *>(order.begin() + 8, order.end()));
    EXPECT_EQ(pending_count(dfd), 4 * QZCL_PAGE_SIZE);
    EXPECT_EQ(written_count(dfd), 0u);
    EXPECT_EQ(f->writing_in_progress, 0u);
    EXPECT_EQ(qzcl_do_sync_write_and_commit(f, 0), nullptr);
    qzcl_put_file(f);
    EXPECT_EQ(qzcl_fake_file_content("su1/wb"), data);
}

// Mixed answers to one write-back: stably answered calls are released,
// and only the buffers left are counted as written.
TEST_F(QzclCommit, MixedAnswersToAWriteBackKeepTheCountsTrue)
{
    qz_int32_t dfd = open("su1/mix");
    qzcl_fake_write_answer lost;
    lost.rpc_status = RPC_CANTSEND;
    qzcl_fake_script_write(lost);
    qzcl_fake_script_write(lost);
    std::string data = pattern(10 * QZCL_PAGE_SIZE);
    ASSERT_EQ(write(dfd, 0, data), nullptr);
    poll();
    qzcl_fake_write_answer stable, unstable;
    stable.stability = QZCL_FILE_SYNC;
    unstable.stability = QZCL_UNSTABLE;
    qzcl_fake_script_write(stable);
    qzcl_fake_script_write(unstable);
    qzcl_file_t *f;
    ASSERT_EQ(qzcl_get_file(dfd, &f), nullptr);
    ASSERT_EQ(qzcl_do_sync_writeback(f), nullptr);
    EXPECT_EQ(written_count(dfd), 2 * QZCL_PAGE_SIZE);
    EXPECT_EQ(f->written_bufs.count, 2u);
    EXPECT_EQ(qzcl_do_sync_write_and_commit(f, 0), nullptr);
    qzcl_put_file(f);
    EXPECT_EQ(qzcl_fake_file_content("su1/mix"), data);
}

// A wait that fails with WRITEs in flight is the flush's error, and close
// lets their completions run before the pool goes.
TEST_F(QzclCommit, FailedWaitFailsTheFlushAndCloseStillReleasesSafely)
{
    qz_int32_t dfd = open("su1/wait");
    std::string data = pattern(4 * QZCL_PAGE_SIZE);
    qzcl_fake_hold_replies(true);
    ASSERT_EQ(write(dfd, 0, data), nullptr);
    qzcl_fake_fail_polls(cd, QZ_ERR_IO);
    qzcl_file_t *f;
    ASSERT_EQ(qzcl_get_file(dfd, &f), nullptr);
    EXPECT_EQ(code_of(qzcl_do_sync_write_and_commit(f, 0)), QZ_ERR_IO);
    EXPECT_EQ(f->async_pending_count, data.size());
    qzcl_put_file(f);
    EXPECT_EQ(code_of(close(dfd)), QZ_ERR_IO);
    EXPECT_EQ(qzcl_fake_count("bounce"), 1u);
    EXPECT_EQ(qzcl_fake_writes_in_flight(), 0u);
    EXPECT_EQ(qzcl->num_open_files, 0);
}

// A flush waits for the file's own calls, not for other files' traffic
// on the same connection.
TEST_F(QzclCommit, FlushWaitsOnlyForTheFilesOwnCalls)
{
    qz_int32_t a = open("su1/own-a"), b = open("su1/own-b");
    ASSERT_EQ(write(a, 0, pattern(QZCL_PAGE_SIZE)), nullptr);
    poll();
    ASSERT_EQ(write(b, 0, pattern(QZCL_PAGE_SIZE)), nullptr); // in flight
    qz_uint64_t polls = qzcl_fake_polls(cd);
    ASSERT_EQ(qzcl_fsync(a, 0), nullptr);
    EXPECT_EQ(qzcl_fake_polls(cd), polls);
    EXPECT_EQ(qzcl_fake_writes_in_flight(), 1u);
}

TEST_F(QzclCommit, WaitsStopAtTheTimeLimit)
{
    qz_fake_clock clock;
    qz_int32_t dfd = open("su1/slow");
    ASSERT_EQ(write(dfd, 0, pattern(QZCL_PAGE_SIZE)), nullptr);
    poll();
    // No reply comes: polls find nothing, and time runs on.
    __atomic_store_n(&file(dfd)->async_pending_count, 1u, __ATOMIC_RELEASE);
    for (int i = 0; i < 2; i++)
        qzcl_fake_queue_completion(cd, [&clock] { clock.advance_sec(151); });
    qzcl_file_t *f;
    ASSERT_EQ(qzcl_get_file(dfd, &f), nullptr);
    qz_err_t *err = qzcl_wait_all_rpcs(f);
    EXPECT_EQ(code_of(err), QZ_ERR_IO);
    EXPECT_NE(text_of(err).find("qzcl_poll_conn timed out"), std::string::npos) << text_of(err);
    qzcl_put_file(f);
    file(dfd)->async_pending_count = 0;
}

// Room for another call: with a maximum of 63 a call waits while 60 are
// out, with 24 while 21 are.
TEST_F(QzclCommit, WaitForRoomThresholds)
{
    qz_fake_clock clock;
    qz_int32_t dfd = open("su1/room");
    struct row {
        qz_uint32_t max, outstanding;
        bool waits;
    } rows[] = {{63, 59, false}, {63, 60, true}, {24, 20, false}, {24, 21, true}, {0, 100, false}};
    for (const row &r : rows) {
        conn()->max_async_rpcs = r.max;
        conn()->outstanding_rpcs = r.outstanding;
        qzcl_fake_queue_completion(cd, [&clock] { clock.advance_sec(301); });
        qz_uint64_t polls = qzcl_fake_polls(cd);
        qz_err_t *err = qzcl_wait_max_rpcs(file(dfd));
        EXPECT_EQ(code_of(err), r.waits ? QZ_ERR_IO : 0) << r.max << " " << r.outstanding;
        EXPECT_EQ(qzcl_fake_polls(cd) > polls, r.waits);
        if (!r.waits)
            poll();
    }
    conn()->outstanding_rpcs = 0;
}

} // namespace
