// The HA recovery log, the HA appliance list, the retained data and the
// recovery of open files after a failover, on the in-memory appliance.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "qzcl_ha_fixture.h"
#include "support/qzcl_file_holder.h"
#include "runtime/qz_log.h"

namespace {
// ---- The recovery log ----

TEST_F(QzclHa, FirstMessageMakesThePrivateDirectoryAndReportsOneEvent)
{
    // Both messages go out before anything is checked: the first has to make the directory and the
    // file, and the second must add no further event, so the list below holds exactly one.
    qzcl_HA_failover_log("%s", "first");
    qzcl_HA_failover_log("%s", "second");
    struct stat st;
    ASSERT_EQ(lstat(logdir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(lstat((logdir + "/" QZCL_HA_LOG_NAME).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The event list is shared with the syslog hook, so it is read under its mutex. The lock stays
    // held to the end of the test, which also keeps the reference taken below valid.
    std::lock_guard<std::mutex> g(ha_syslog().mu);
    ASSERT_EQ(ha_syslog().events.size(), 1u);
    EXPECT_EQ(ha_syslog().events[0].first, LOG_INFO);
    const std::string &ev = ha_syslog().events[0].second;
    // rfind with position 0 can match only at the very start, so a result of 0 means the event
    // begins with this text; finding it later in the line would not pass.
    EXPECT_EQ(ev.rfind("A Orvalta Stravo HA Failover occurred.", 0), 0u) << ev;
    EXPECT_NE(ev.find("Stravo HA Failover created directory " + logdir), std::string::npos) << ev;
    EXPECT_NE(ev.find("The HA Log file is "), std::string::npos) << ev;
}

TEST_F(QzclHa, EventTellsAnExistingOrUnmakeableDirectory)
{
    // With the directory already there the event must leave out "created directory" but still name
    // the log file.
    ASSERT_EQ(mkdir(logdir.c_str(), 0700), 0);
    qzcl_HA_failover_log("%s", "x");
    // The parent "no" is not made here, so creating the directory has to fail. Moving to a new
    // directory also makes the next message report again, which gives the second event, this time
    // as LOG_ERR.
    qzcl_HA_set_log_dir((root + "/no/such").c_str());
    qzcl_HA_failover_log("%s", "y");
    std::lock_guard<std::mutex> g(ha_syslog().mu);
    ASSERT_EQ(ha_syslog().events.size(), 2u);
    EXPECT_EQ(ha_syslog().events[0].first, LOG_INFO);
    EXPECT_EQ(ha_syslog().events[0].second.find("created directory"), std::string::npos);
    EXPECT_NE(ha_syslog().events[0].second.find("The HA Log file is "), std::string::npos);
    EXPECT_EQ(ha_syslog().events[1].first, LOG_ERR);
    EXPECT_NE(ha_syslog().events[1].second.find("failed to created directory"), std::string::npos);
    EXPECT_NE(ha_syslog().events[1].second.find("Stravo HA Failover logging is disabled."), std::string::npos);
}

// While the trace ring takes lines, an HA message goes there too, in the
// ring's line form; a message that names a path is not read as a format.
std::mutex g_ring_mu;
std::vector<std::string> g_ring;
// The sink gets no context argument, so the lines go to a file-level list, guarded by its own
// mutex. The text is copied, so nothing here depends on how long the caller keeps the line.
void ring_sink(unsigned, unsigned long long, const char *line)
{
    std::lock_guard<std::mutex> g(g_ring_mu);
    g_ring.emplace_back(line);
}

// The same message is sent twice, before the sink is set and while it is set, so exactly one ring
// line shows that the copy depends on the sink. The "%n" inside the host name would be acted on if
// the finished text were used as a format again.
TEST_F(QzclHa, HaMessagesAreCopiedToTheTraceRing)
{
    g_ring.clear();
    qzcl_HA_msg("qzcl_HA_recovery", nullptr, "Recovering files connected to QZR %s", "qzr%n.example");
    qz_log_set_ring_sink(ring_sink);
    qzcl_HA_msg("qzcl_HA_recovery", nullptr, "Recovering files connected to QZR %s", "qzr%n.example");
    qz_log_set_ring_sink(nullptr);
    char want[128];
    // The doubled percent sign prints as one, so the expected line holds "qzr%n.example". The
    // process id is padded to five columns and the thread id is not padded.
    std::snprintf(want, sizeof want, "[%5u] [%llu] Recovering files connected to QZR qzr%%n.example",
                  static_cast<unsigned>(getpid()), qz_log_thread_id());
    std::lock_guard<std::mutex> g(g_ring_mu);
    ASSERT_EQ(g_ring.size(), 1u) << "only while the ring is on";
    EXPECT_EQ(g_ring[0], want);
    // The log file line carries the function name and "()" in front of the message; the ring line
    // compared above does not.
    EXPECT_TRUE(logged("qzcl_HA_recovery() Recovering files connected to QZR qzr%n.example"));
}

// Three messages try one edge each: a newline at the end, a text that is too long, and conversion
// characters in an argument. Each must come out as exactly one line.
TEST_F(QzclHa, LineFormatCutAndTrailingNewline)
{
    qzcl_HA_failover_log("%s", "hello\n");
    // Of the 2000 characters 1023 are kept. The cut must not lose the line end, or the third
    // message would run on in the second line.
    qzcl_HA_failover_log("%s", std::string(2000, 'x').c_str());
    qzcl_HA_failover_log("%s", "%s%n fmt");
    std::string text = log_text();
    std::istringstream in(text);
    std::string l1, l2, l3, extra;
    ASSERT_TRUE(std::getline(in, l1));
    ASSERT_TRUE(std::getline(in, l2));
    ASSERT_TRUE(std::getline(in, l3));
    EXPECT_FALSE(std::getline(in, extra)) << "an empty line after a message ending in a newline";
    // "HA-%llu (%llu) %m/%d/%y %H:%M:%S %s"
    struct parsed {
        unsigned long long pid = 0, tid = 0;
        std::string msg;
    };
    // sscanf returns 8 for the eight numbers, because %n is not counted; it stores the offset
    // where the message starts. n begins at -1 so that a match that ends before %n is noticed. A
    // blank in the format also matches no blank at all, so the character before the message is
    // checked separately.
    auto parse = [](const std::string &l, parsed *p) {
        int mo, d, y, h, mi, se, n = -1;
        if (std::sscanf(l.c_str(), "HA-%llu (%llu) %2d/%2d/%2d %2d:%2d:%2d %n", &p->pid, &p->tid, &mo, &d, &y, &h,
                        &mi, &se, &n) != 8 ||
            n < 0)
            return false;
        p->msg = l.substr(static_cast<size_t>(n));
        return mo >= 1 && mo <= 12 && l[static_cast<size_t>(n) - 1] == ' ';
    };
    parsed p;
    ASSERT_TRUE(parse(l1, &p)) << l1;
    EXPECT_EQ(p.pid, static_cast<unsigned long long>(getpid()));
    EXPECT_EQ(p.tid, qz_log_thread_id());
    EXPECT_EQ(p.msg, "hello");
    ASSERT_TRUE(parse(l2, &p));
    EXPECT_EQ(p.msg, std::string(1023, 'x'));
    ASSERT_TRUE(parse(l3, &p));
    EXPECT_EQ(p.msg, "%s%n fmt");
}

// The log's name is a symbolic link to a file outside the log directory. The victim must still
// hold exactly "keep", so neither appending nor truncating through the link would pass.
TEST_F(QzclHa, PlantedLinkIsNotFollowed)
{
    ASSERT_EQ(mkdir(logdir.c_str(), 0700), 0);
    std::string victim = root + "/victim";
    { std::ofstream(victim) << "keep"; }
    ASSERT_EQ(symlink(victim.c_str(), (logdir + "/" QZCL_HA_LOG_NAME).c_str()), 0);
    qzcl_HA_failover_log("%s", "must not land");
    std::ifstream in(victim);
    std::string v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(v, "keep");
}

// The target is a private directory of the same user, so the link is the only thing that can make
// it unfit. The check looks in the real directory, where a write through the link would have
// landed.
TEST_F(QzclHa, LinkedDirectoryIsNotUsed)
{
    std::string real = root + "/real";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(symlink(real.c_str(), logdir.c_str()), 0);
    qzcl_HA_failover_log("%s", "must not land");
    struct stat st;
    EXPECT_NE(lstat((real + "/" QZCL_HA_LOG_NAME).c_str(), &st), 0);
}

// Ownership is tried in two steps: first a foreign file in an own directory, then a foreign
// directory with no file in it.
TEST_F(QzclHa, AnotherUsersFileOrDirectoryIsNotWritten)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    ASSERT_EQ(mkdir(logdir.c_str(), 0700), 0);
    std::string path = logdir + "/" QZCL_HA_LOG_NAME;
    { std::ofstream(path) << ""; }
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    qzcl_HA_failover_log("%s", "must not land");
    EXPECT_EQ(log_text(), "");
    // The foreign file has to go first; otherwise it could be the reason for the second refusal
    // and the directory's owner would not be tested.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(chown(logdir.c_str(), 65534, 65534), 0);
    qzcl_HA_failover_log("%s", "must not land either");
    struct stat st;
    EXPECT_NE(lstat(path.c_str(), &st), 0);
}

// ---- The appliance list and the pool size ----

TEST_F(QzclHa, ListDropsTheOldestIdleEntryOrGrowsWhenAllAreBusy)
{
    // The inserts below take the appliance's name from the connection, so the test renames the
    // connection's host for each entry. The real name is kept here and put back at the end.
    char saved[257];
    std::memcpy(saved, conn()->nv->host, sizeof saved);
    auto insert = [&](int i) {
        std::snprintf(conn()->nv->host, sizeof conn()->nv->host, "qzr-%d", i);
        qzcl_HA_insert_qzr_list_entry(cd);
    };
    for (int i = 0; i < 2048; i++)
        insert(i);
    ASSERT_EQ(qzcl_HA_qzr_list_count(), 2048u);
    // The list holds 2048 idle entries, so one more pushes out the oldest: qzr-0 goes, qzr-1
    // becomes the head and qzr-2048 the tail, and the count stays the same.
    insert(2048);
    EXPECT_EQ(qzcl_HA_qzr_list_count(), 2048u);
    // The list is read and marked under ha_mutex, which is released before the next insert. The
    // casts hold only while the list link is the first member of an entry.
    qz_mutex_lock(&qzcl->ha_mutex);
    EXPECT_STREQ(reinterpret_cast<qzcl_ha_qzr_entry_t *>(qzcl->ha_list.head)->host, "qzr-1");
    EXPECT_STREQ(reinterpret_cast<qzcl_ha_qzr_entry_t *>(qzcl->ha_list.tail)->host, "qzr-2048");
    // With every entry busy there is none to drop, so the next new name makes the list grow to
    // 2049 instead of staying at 2048.
    for (dl_elem_t *e = qzcl->ha_list.head; e != nullptr; e = e->next)
        reinterpret_cast<qzcl_ha_qzr_entry_t *>(e)->busy = 1;
    qz_mutex_unlock(&qzcl->ha_mutex);
    insert(5000);
    EXPECT_EQ(qzcl_HA_qzr_list_count(), 2049u);
    insert(5000); // known: nothing added
    EXPECT_EQ(qzcl_HA_qzr_list_count(), 2049u);
    qz_mutex_lock(&qzcl->ha_mutex);
    for (dl_elem_t *e = qzcl->ha_list.head; e != nullptr; e = e->next)
        reinterpret_cast<qzcl_ha_qzr_entry_t *>(e)->busy = 0;
    qz_mutex_unlock(&qzcl->ha_mutex);
    std::memcpy(conn()->nv->host, saved, sizeof saved);
}

// The limit has three sources. With HA on it is 1 * 32 + 40 = 72, the same value as the file's
// ha_pages; with HA off it is 776; with a custom buffer size of 24 it is 768, which is 32 times
// the setting.
TEST_F(QzclHa, MaxFileBufs)
{
    qz_int32_t dfd = open("su1/f", kHaFlags);
    qzcl_file_t *f = file(dfd);
    ASSERT_TRUE(f->ha_enabled);
    EXPECT_EQ(qzcl_HA_max_file_bufs(f), 1u * 32u + 40u);
    EXPECT_EQ(qzcl_HA_max_file_bufs(f), f->ha_pages);
    f->ha_enabled = 0;
    EXPECT_EQ(qzcl_HA_max_file_bufs(f), 776u);
    qzcl->params.flags |= QZCL_PARAM_CUSTOM_BUFSIZE;
    qzcl->params.buffer_size = 24;
    EXPECT_EQ(qzcl_HA_max_file_bufs(f), 768u);
    qzcl->params.flags &= ~QZCL_PARAM_CUSTOM_BUFSIZE;
    f->ha_enabled = 1;
}

// 65536 bytes are retained as two buffers of 32768 bytes. Claiming a synced offset of 131072 makes
// the size check fail, which must turn HA off for this file and leave no buffer on the retained
// list.
TEST_F(QzclHa, SyncCheckWithAnotherSizeDisablesHaAndDropsTheBuffers)
{
    qz_int32_t dfd = open("su1/f", kHaFlags);
    put_stable(dfd, 0, pattern(65536));
    ASSERT_EQ(ha_bufs(dfd), 2u);
    // More than the appliance holds: the retained buffers end at 64 KiB.
    file(dfd)->ha_synced_offset = 131072;
    qz_err_t *err = qzcl_HA_sync_file(file(dfd));
    EXPECT_EQ(code_of(err), QZ_ERR_CORRUPTED);
    EXPECT_EQ(text_of(err), "sync offset error");
    EXPECT_FALSE(file(dfd)->ha_enabled);
    EXPECT_EQ(ha_bufs(dfd), 0u);
    expect_pool_whole(dfd);
}

// ---- Recovery ----

// Data answered FILE_SYNC since the last sync point is retained; a
// failover at the next COMMIT replays it, and the COMMIT's own resend
// brings back what it was committing.
TEST_F(QzclHa, FailoverAtCommitReplaysTheRetainedBuffers)
{
    // The three runs lie end to end at 0, 65536 and 131072, and each is in another state when the
    // failover comes: a is synced, b is retained in two buffers, and c still waits for its COMMIT.
    const std::string a = pattern(65536, 1), b = pattern(65536, 2), c = pattern(32768, 3);
    qz_int32_t dfd = open("su1/f", kHaFlags);
    synced(dfd, a);
    EXPECT_EQ(ha_bufs(dfd), 0u);
    put_stable(dfd, a.size(), b);
    ASSERT_EQ(ha_bufs(dfd), 2u);
    put(dfd, a.size() + b.size(), c);
    // Armed only after the earlier sync and writes, so the COMMIT of the fsync below is the one
    // that meets the failover.
    qzcl_fake_failover_at("commit");
    EXPECT_EQ(qzcl_fsync(dfd, 0), nullptr) << log_text();
    // One failover must lead to one recovery: the replay and the resend of the COMMIT must not
    // start another, and the fsync that met it still returns null.
    EXPECT_EQ(qzcl_fake_failovers(), 1u);
    EXPECT_EQ(file(dfd)->ha_recoveries, 1u);
    EXPECT_EQ(file(dfd)->ha_state, 0u);
    EXPECT_TRUE(file(dfd)->ha_enabled);
    EXPECT_TRUE(logged("Thread owning the write lock reported failover su1/f. Recover it."));
    EXPECT_TRUE(logged("Stravo HA Recovery successful for file su1/f"));
    EXPECT_EQ(busy(), 0u);
    expect_pool_whole(dfd);
    EXPECT_EQ(close(dfd), nullptr);
    EXPECT_TRUE(same_bytes(qzcl_fake_file_content("su1/f"), a + b + c));
}

// The sender's own buffers are not among the retained ones: a WRITE that a
// failover answered with nothing written is sent again after the recovery.
TEST_F(QzclHa, SynchronousWriteAnsweredEmptyAfterAFailoverIsSentAgain)
{
    const std::string a = pattern(65536, 3);
    qz_int32_t dfd = open("su1/f", kHaFlags);
    put(dfd, 0, a);
    ASSERT_EQ(written_count(dfd), a.size());
    // The COMMIT finds a new verifier: the unstable data goes again
    // synchronously, and a failover answers that WRITE.
    qzcl_fake_commit_answer reboot;
    reboot.reboot_first = true;
    qzcl_fake_script_commit(reboot);
    qzcl_fake_failover_at("write");
    // The close sends the COMMIT, so the new verifier, the synchronous resend, the failover and
    // the second resend all happen inside this one call, which must still succeed.
    EXPECT_EQ(close(dfd), nullptr);
    EXPECT_EQ(qzcl_fake_failovers(), 1u);
    EXPECT_TRUE(same_bytes(qzcl_fake_file_content("su1/f"), a));
}

// x and y fill 0 to 65536 and z starts at 98304, so a hole of 32768 bytes lies before the third
// buffer. A gap in offsets is only a warning, unlike a gap in sequence numbers, which fails the
// file.
TEST_F(QzclHa, GapInOffsetsWarnsAndReplaysEachRun)
{
    const std::string x = pattern(32768, 4), y = pattern(32768, 5), z = pattern(32768, 6);
    qz_int32_t dfd = open("su1/f", kHaFlags);
    put_stable(dfd, 0, x);
    put_stable(dfd, 32768, y);
    put_stable(dfd, 98304, z);
    ASSERT_EQ(ha_bufs(dfd), 3u);
    qz_uint64_t writes = qzcl_fake_count("write");
    qzcl_fake_failover();
    // The recovery is called directly with the host name, without a failing call around it, so
    // this thread holds no file when it starts.
    qzcl_HA_recovery(host());
    EXPECT_TRUE(logged("WARNING: Detected a non-sequential write at seq #3 !!!"));
    EXPECT_TRUE(logged("Expected Offset is 65536 but the next write is at offset 98304"));
    EXPECT_EQ(qzcl_fake_count("write") - writes, 3u) << "NFS files replay one buffer per WRITE";
    EXPECT_EQ(file(dfd)->ha_state, 0u);
    EXPECT_EQ(close(dfd), nullptr);
    // The hole must read back as zeros and z must stay at its own offset; a replay that closed the
    // gap would give a shorter file.
    EXPECT_TRUE(same_bytes(qzcl_fake_file_content("su1/f"), x + y + std::string(32768, '\0') + z));
}

// Three buffers are retained, and renumbering the last from 3 to 4 leaves no number 3. The replay
// cannot pass the missing number, so the file ends in state 3 with HA off and later calls on it
// answer 5548.
TEST_F(QzclHa, MissingSequenceFailsTheFileForGood)
{
    qz_int32_t dfd = open("su1/f", kHaFlags);
    put_stable(dfd, 0, pattern(98304, 7));
    ASSERT_EQ(ha_bufs(dfd), 3u);
    // The retained list is changed under the core's mutex, which is released before the recovery
    // starts.
    qz_mutex_lock(&qzcl->mutex);
    qzcl_buf_from_elem(file(dfd)->ha_bufs.tail)->ha_seq = 4;
    qz_mutex_unlock(&qzcl->mutex);
    const qz_uint32_t all = file(dfd)->pool_nbufs;
    qzcl_fake_failover();
    qzcl_HA_recovery(host());
    EXPECT_TRUE(logged("stopping at ha_seq 3"));
    EXPECT_TRUE(logged("ERROR: couldn't find a synthetic write or HA buf with ha_seq number 3"));
    EXPECT_TRUE(logged("HA Recovery failed for file su1/f rc = 5011."));
    EXPECT_EQ(file(dfd)->ha_state, 3u);
    EXPECT_FALSE(file(dfd)->ha_enabled);
    EXPECT_EQ(busy(), 0u);
    // State 3 is final: another failover schedules nothing.
    qzcl_HA_recovery(host());
    EXPECT_EQ(file(dfd)->ha_state, 3u);
    EXPECT_TRUE(logged("Failover reported: Found 0 files to recover"));
    dl_list_t pages;
    dl_init(&pages);
    // Asking for pages, syncing and closing each get the same error, so a caller learns of the
    // loss whichever call comes next.
    EXPECT_EQ(code_of(qzcl_alloc_fd_pages(dfd, &pages, 1)), 5548);
    EXPECT_EQ(code_of(qzcl_fsync(dfd, 0)), 5548);
    (void)all;
    expect_pool_whole(dfd);
    EXPECT_EQ(ha_bufs(dfd), 0u) << "a failed file keeps no retained data";
    EXPECT_EQ(code_of(close(dfd)), 5548);
    // The close reports the error but still frees the slot, so a failed file does not keep its
    // descriptor in use.
    EXPECT_EQ(file(dfd)->nv->state, QZCL_NV_FILE_FREE);
}

TEST_F(QzclHa, FailedReplayWriteGivesItsBuffersBack)
{
    qz_int32_t dfd = open("su1/f", kHaFlags);
    put_stable(dfd, 0, pattern(65536, 8));
    const qz_uint32_t all = file(dfd)->pool_nbufs;
    // The failover comes before the scripted error, and the first writes were answered long
    // before, so the WRITE that fails with 5009 is one of the replay.
    qzcl_fake_failover();
    qzcl_fake_fail_next("write", QZ_ERR_IO);
    qzcl_HA_recovery(host());
    EXPECT_EQ(file(dfd)->ha_state, 3u);
    EXPECT_TRUE(logged("ERROR: Return Code from qzcl_HA_resend_write_bufs() = 5009"));
    qz_mutex_lock(&qzcl->mutex);
    // All buffers of the pool must be free again, those the failed WRITE carried as well as those
    // still waiting to be replayed.
    EXPECT_EQ(file(dfd)->pool_free.count, all);
    qz_mutex_unlock(&qzcl->mutex);
    EXPECT_EQ(code_of(close(dfd)), 5548);
}

// The two rows differ in what the refusal means for the file. A skip answer leaves it in state 0
// with HA on, while another error puts it in state 3 with HA off. In both cases busy returns to 0
// and no SETATTR is sent.
TEST_F(QzclHa, BeginRefusals)
{
    struct row {
        qz_errno_t answer;
        qz_uint32_t state_after;
        bool enabled_after;
        const char *text;
    };
    const row rows[] = {
        {QZCL_HA_SKIP_FILE, 0, true, "which sent syn writes after HA Failover"},
        {QZ_ERR_IO, 3, false, "HA Recovery RPC failed for file su1/f"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.answer);
        qz_int32_t dfd = open("su1/f", kHaFlags);
        put_stable(dfd, 0, pattern(32768, 9));
        file(dfd)->ha_ctx_idx = 9; // an include stream: the appliance tracks this recovery
        qz_uint64_t setattrs = qzcl_fake_count("setattr");
        qzcl_fake_fail_next("ha_recovery", r.answer);
        qzcl_HA_recovery(host());
        // The recorded requests can include those of an earlier row, so only the last one is
        // checked.
        auto req = qzcl_fake_ha_requests();
        ASSERT_FALSE(req.empty());
        EXPECT_EQ(req.back().option, QZCL_HA_OPT_BEGIN_INCLUDE);
        EXPECT_EQ(req.back().index, 9u);
        EXPECT_EQ(file(dfd)->ha_state, r.state_after);
        EXPECT_EQ(file(dfd)->ha_enabled != 0, r.enabled_after);
        EXPECT_EQ(qzcl_fake_count("setattr"), setattrs) << "the file is left untouched";
        EXPECT_TRUE(logged(r.text));
        EXPECT_EQ(busy(), 0u);
        // The index set by hand is cleared before the close. The close's result is not checked
        // because it differs by row: after the second one the file has failed.
        file(dfd)->ha_ctx_idx = 0;
        (void)close(dfd);
    }
}

// Nothing was written, so there is nothing to replay, and the log must not claim a successful
// recovery. Failing to get the failover time is logged but does not fail the file.
TEST_F(QzclHa, NothingToRecoverKeepsHaOn)
{
    qz_int32_t dfd = open("su1/f", kHaFlags);
    qzcl_HA_recovery(host());
    EXPECT_TRUE(logged("There is nothing to recover for su1/f."));
    EXPECT_FALSE(logged("Stravo HA Recovery successful"));
    EXPECT_TRUE(file(dfd)->ha_enabled);
    EXPECT_EQ(file(dfd)->ha_state, 0u);
    EXPECT_TRUE(logged("ERROR: No connection found to use in get failover time RPC"));
    EXPECT_EQ(close(dfd), nullptr);
}

// For such a file the recovery replays the data but sends no COMMIT, so the COMMIT count must not
// move. Without that sync point the replayed buffers cannot be let go.
TEST_F(QzclHa, FssFileSkipsTheFinalSyncAndKeepsItsBuffers)
{
    qz_int32_t dfd = open("su1/f", kHaFlags);
    const std::string a = pattern(65536, 10);
    put_stable(dfd, 0, a);
    ASSERT_EQ(ha_bufs(dfd), 2u);
    file(dfd)->fss_value = 1;
    qz_uint64_t commits = qzcl_fake_count("commit");
    qzcl_fake_failover();
    qzcl_HA_recovery(host());
    EXPECT_EQ(file(dfd)->ha_state, 0u);
    EXPECT_EQ(qzcl_fake_count("commit"), commits);
    EXPECT_TRUE(logged("Skipping final fsync for FSS file su1/f"));
    poll();
    // A replayed buffer can be on the retained list or still among the written bytes, so the two
    // are added after turning bytes into buffers. The sum must be the two buffers from before the
    // failover.
    EXPECT_EQ(ha_bufs(dfd) + written_count(dfd) / QZCL_PAGE_SIZE, 2u) << "the replayed buffers stay retained";
    expect_pool_whole(dfd);
    file(dfd)->fss_value = 0;
    EXPECT_EQ(close(dfd), nullptr);
    EXPECT_TRUE(same_bytes(qzcl_fake_file_content("su1/f"), a));
}

// This thread holds the file and sets state 2 and a busy count of 1 by hand, as during a running
// recovery. A second report must neither count the file again nor start over, so busy stays at 1.
TEST_F(QzclHa, SecondReportDuringRecoveryOnlyLogs)
{
    qz_int32_t dfd = open("su1/f", kHaFlags);
    qzcl_file_t *f = nullptr;
    ASSERT_EQ(qzcl_get_file_excl(dfd, &f), nullptr);
    entry()->busy = 1;
    f->ha_state = 2;
    qzcl_HA_recovery(host());
    EXPECT_TRUE(logged("Recovery of file su1/f is already in progress"));
    EXPECT_EQ(busy(), 1u);
    // State and count are put back while the file is still held, so no other holder sees a
    // recovery that is not running.
    f->ha_state = 0;
    entry()->busy = 0;
    qzcl_put_file_excl(f);
}

// The lengths are not multiples of 32768: 40000 leaves 7232 bytes in the second buffer and 70000
// leaves 4464 in the third. The replay must therefore restore exact lengths, not whole buffers.
TEST_F(QzclHa, ReporterHoldingNoFileRecoversAllItCanLock)
{
    const std::string a = pattern(40000, 11), b = pattern(70000, 12);
    qz_int32_t d1 = open("su1/a", kHaFlags), d2 = open("su1/b", kHaFlags);
    put_stable(d1, 0, a);
    put_stable(d2, 0, b);
    qzcl_fake_failover();
    // The failover empties the file even though its data had been answered as stable, so the bytes
    // compared at the end can come only from the replay.
    EXPECT_TRUE(same_bytes(qzcl_fake_file_content("su1/a"), ""));
    qz_uint64_t before = qz_timeofday_usec();
    qzcl_HA_recovery(host());
    EXPECT_GE(entry()->failover_time, before);
    EXPECT_TRUE(logged("Failover reported: Found 2 files to recover"));
    EXPECT_TRUE(logged("HA Recovery succeeded for 2 of 2 files"));
    EXPECT_TRUE(logged("Finished HA Recovery for QZR " + std::string(host())));
    EXPECT_TRUE(same_bytes(qzcl_fake_file_content("su1/a"), a));
    EXPECT_TRUE(same_bytes(qzcl_fake_file_content("su1/b"), b));
    EXPECT_EQ(close(d1), nullptr);
    EXPECT_EQ(close(d2), nullptr);
}

// A file whose lock another thread holds is skipped and stays scheduled;
// its holder's next write recovers it, and busy comes back to 0.
TEST_F(QzclHa, SkippedFileIsRecoveredByItsOwnersNextWrite)
{
    const std::string a = pattern(65536, 13), b = pattern(32768, 14);
    qz_int32_t dfd = open("su1/f", kHaFlags);
    put_stable(dfd, 0, a);
    qzcl_fake_failover();
    qzcl_file_holder holder(dfd);
    qzcl_HA_recovery(host());
    EXPECT_TRUE(logged("TryLock failed for su1/f so skip it"));
    // State 1 means scheduled but not yet started. The file still counts in busy, so the
    // appliance's recovery is not finished while the file waits.
    EXPECT_EQ(file(dfd)->ha_state, 1u);
    EXPECT_EQ(busy(), 1u);
    holder.release();
    // The write first has to recover a and then add b behind it; the comparison at the end fails
    // if either part is missing or misplaced.
    put(dfd, a.size(), b);
    EXPECT_EQ(file(dfd)->ha_state, 0u);
    EXPECT_EQ(busy(), 0u);
    EXPECT_TRUE(logged("Finished HA Recovery for QZR"));
    EXPECT_EQ(close(dfd), nullptr);
    EXPECT_TRUE(same_bytes(qzcl_fake_file_content("su1/f"), a + b));
}

TEST_F(QzclHa, ClosingASkippedFileEndsItsPartInTheRecovery)
{
    qz_int32_t dfd = open("su1/f", kHaFlags);
    put(dfd, 0, pattern(32768, 15));
    // Scheduled but skipped: as if another thread had held it.
    entry()->busy = 1;
    file(dfd)->ha_state = 1;
    EXPECT_EQ(close(dfd), nullptr);
    // The close must take the file out of the count, since no later write can do it; otherwise
    // busy would never come back to 0.
    EXPECT_EQ(busy(), 0u);
    EXPECT_TRUE(logged("File su1/f was closed after being scheduled for recovery"));
    // The next failover of the appliance schedules again.
    qz_int32_t d2 = open("su1/g", kHaFlags);
    // Only the newly opened file is found: the closed one, which had been in state 1, must not be
    // counted again.
    qzcl_HA_recovery(host());
    EXPECT_TRUE(logged("Failover reported: Found 1 files to recover"));
    EXPECT_EQ(close(d2), nullptr);
}
} // namespace
