// Diffs, recursive deletes, remote files and image sets against the
// simulated appliance: gates, the pair check, regions paged by number,
// forgotten delete keys judged by the path, the HA-failover retries on the
// fake clock, the stale-handle second pass and what a failed create leaves.
#include <string>

#include "remote/qzcl_nfs3_jobs_fixture.h"
#include "runtime/qz_alloc.h"

namespace {

// ---- Diff ----

class DiffTest : public JobsTest {
protected:
    // Both files hold the same six blocks of 4096 bytes, and then b gets three one-byte changes:
    // at 4101 in block 1, at 12288 (first byte of block 3) and at 20479 (last byte of block 4).
    // Blocks 3 and 4 touch, so the tests expect two regions, not three.
    void SetUp() override
    {
        JobsTest::SetUp();
        // The block size of the simulated diff has to match the 4096 used for the offsets below,
        // or the expected regions shift.
        js().diff_block = 4096;
        std::vector<std::uint8_t> a = text(6 * 4096), b = a;
        b[4096 + 5] ^= 1;                       // block 1
        b[3 * 4096] ^= 1;                       // blocks 3 and 4
        b[4 * 4096 + 4095] ^= 1;
        f1 = open_file("a", QZCL_JOBS_OF_READ, a);
        f2 = open_file("b", QZCL_JOBS_OF_READ | QZCL_JOBS_OF_WRITE, b);
    }
    // The -1 marks a descriptor not opened yet; SetUp replaces both before a test body runs.
    int f1 = -1, f2 = -1;
};

// The fourth argument of the status call is the number of the last region already received. The
// test passes 0, 1 and 2 and expects region 1, region 2 and then an empty page.
TEST_F(DiffTest, regions_come_from_the_bytes_paged_by_last_number)
{
    // One region per answer forces the two regions onto two pages, so the paging is exercised even
    // with this little data.
    js().diff_page = 1;
    ASSERT_EQ(qzcl_diff_start(f1, 0, f2, 0, 6 * 4096, 6 * 4096, 0), nullptr);
    qzcl_diff_result_t out{};
    // Preset to a value the call does not return here, so that the 0 expected below must have been
    // written by it.
    qz_uint32_t done = 9;
    ASSERT_EQ(qzcl_diff_status(f1, f2, 0, 0, 0, &out, &done), nullptr);
    ASSERT_EQ(out.count, 1u);
    EXPECT_EQ(out.regions[0].v[0], 4096u);
    EXPECT_EQ(out.regions[0].v[1], 4096u);
    // This is the region's number, and the next call hands it back to get the page after it.
    EXPECT_EQ(out.regions[0].v[2], 1u);
    // Not done yet: region 2 is still to be fetched.
    EXPECT_EQ(done, 0u);
    // The region array belongs to the caller and is freed here before the same result record is
    // filled again.
    qz_free(out.regions);
    ASSERT_EQ(qzcl_diff_status(f1, f2, 0, 1, 0, &out, &done), nullptr);
    ASSERT_EQ(out.count, 1u);
    // Changes at 12288 and 20479 come back as one region of whole blocks, offset 12288 and length
    // 8192, because blocks 3 and 4 are adjacent.
    EXPECT_EQ(out.regions[0].v[0], 3u * 4096u);
    EXPECT_EQ(out.regions[0].v[1], 2u * 4096u);
    EXPECT_EQ(done, 1u);
    qz_free(out.regions);
    ASSERT_EQ(qzcl_diff_status(f1, f2, 0, 2, 0, &out, &done), nullptr);
    EXPECT_EQ(out.count, 0u);
    // An empty page carries no array, so there is nothing to free after this call.
    EXPECT_EQ(out.regions, nullptr);
    ASSERT_EQ(qzcl_diff_stop(f1, f2, 0, 0), nullptr);
    // No job any more: the status is the appliance's "no such" error.
    EXPECT_EQ(code(qzcl_diff_status(f1, f2, 0, 0, 0, &out, &done)), 5004);
}

// Each row expects either one start call or none at all, which shows that a refusal is decided in
// the client. A plain diff needs version 25 and flag 4 needs version 48; each limit is tried one
// below and exactly on it.
TEST_F(DiffTest, gates_and_the_pair_check_refuse_before_any_call)
{
    struct row {
        const char *what;
        qz_uint32_t version, flags;
        bool remote;
        int err;
    } rows[] = {
        {"24", 24, 0, false, 5045},          {"25", 25, 0, false, 0},
        {"flag 4 at 47", 47, 4, false, 5045}, {"flag 4 at 48", 48, 4, false, 0},
        {"a remote file", 60, 0, true, 5008},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        mode(true, r.version);
        srv->clear_calls();
        // Set on every row, so that the remote mark never leaks into a row that expects a local
        // file. The remote row runs at version 60, which rules out the version gate as the reason
        // for its error.
        jobs_core::files[f2].remote = r.remote ? "qzr2.example" : "";
        qz_err_t *e = qzcl_diff_start(f1, 0, f2, 0, 4096, 4096, r.flags);
        EXPECT_EQ(code(e), r.err) << msg(e);
        EXPECT_EQ(calls_of(NFSPROC3_QZP_DIFF_START).size(), r.err == 0 ? 1u : 0u);
        if (r.remote) {
            EXPECT_NE(msg(e).find("one or both opened remotely"), std::string::npos);
        }
        // An accepted row leaves a job for this pair. Without the stop, the next accepted start
        // would be answered 5056.
        if (r.err == 0) {
            ASSERT_EQ(qzcl_diff_stop(f1, f2, 0, r.flags), nullptr);
        }
    }
    // Both descriptors must be open for reading.
    int wo = open_file("wo", QZCL_JOBS_OF_WRITE);
    // The write-only file is the second of the pair, yet the text still speaks of the source file.
    // The check guards stop as well as start.
    EXPECT_EQ(msg(qzcl_diff_stop(f1, wo, 0, 0)), "source file not opened for reading");
}

// A repeated start or stop is an error on an unbroken connection. After a lost answer the same
// reply means that the first sending did the work, so the call reports success.
TEST_F(DiffTest, already_answers_count_only_after_a_reconnect)
{
    ASSERT_EQ(qzcl_diff_start(f1, 0, f2, 0, 4096, 4096, 0), nullptr);
    EXPECT_EQ(code(qzcl_diff_start(f1, 0, f2, 0, 4096, 4096, 0)), 5056);
    ASSERT_EQ(qzcl_diff_stop(f1, f2, 0, 0), nullptr);
    EXPECT_NE(qzcl_diff_stop(f1, f2, 0, 0), nullptr);  // 22, on the same connection
    // The count starts again from zero here, so the check at the end covers just the two lost
    // answers.
    reset_bounces();
    // The appliance starts the job but its answer never arrives. The client reconnects and sends
    // again, gets "already", and has to turn that into success.
    lose_answer(NFSPROC3_QZP_DIFF_START);
    ASSERT_EQ(qzcl_diff_start(f1, 0, f2, 0, 4096, 4096, 0), nullptr);
    lose_answer(NFSPROC3_QZP_DIFF_STOP);
    ASSERT_EQ(qzcl_diff_stop(f1, f2, 0, 0), nullptr);
    // One reconnect for the lost start and one for the lost stop make at least two.
    EXPECT_GE(bounces(), 2u);
}

// ---- Recursive delete ----

class RmdirRfTest : public JobsTest {
protected:
    void SetUp() override
    {
        JobsTest::SetUp();
        SetUp_tree();
    }

public:
    // t/tree/sub/leaf
    void SetUp_tree()
    {
        // The tree is built straight in the simulated namespace rather than through client calls,
        // so the call records stay free of set-up traffic. The namespace mutex is held throughout
        // because the server works on the same nodes. A test can call this again once a delete has
        // removed the tree.
        qzsim::fs &f = srv->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *t = nullptr;
        // The parent /data/col1/t has to exist by now, since the new directory is linked under the
        // node found here.
        f.walk("/data/col1/t", &t);
        qzsim::node *tree = f.create(qzsim::T_DIR, 0755, kUser, kUser);
        f.link(t, "tree", tree);
        qzsim::node *sub = f.create(qzsim::T_DIR, 0755, kUser, kUser);
        f.link(tree, "sub", sub);
        f.link(sub, "leaf", f.create(qzsim::T_REG, 0644, kUser, kUser));
    }
};

// Below 13 the delete is refused, from 13 to 24 the older procedure is used, and from 25 the
// extended one. The rows sit on both sides of each change.
TEST_F(RmdirRfTest, procedure_by_version_and_the_gate)
{
    struct row {
        qz_uint32_t version;
        std::uint32_t proc;
        int err;
    } rows[] = {{12, 0, 5045}, {13, NFSPROC3_RMDIR_RF, 0}, {24, NFSPROC3_RMDIR_RF, 0},
                {25, NFSPROC3_RMDIR_RF_START_EXT, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.version);
        mode(true, r.version);
        srv->clear_calls();
        // With zero ticks the job is finished as soon as it starts, so the first status call below
        // can already report 1.
        js().rmdir_ticks = 0;
        char key[256];
        qz_err_t *e = qzcl_rmdir_rf_start(0, "t/tree", key, sizeof key);
        EXPECT_EQ(code(e), r.err) << msg(e);
        // Both procedures are added up, so a call through the wrong one, or through both, fails
        // here as well.
        EXPECT_EQ(calls_of(NFSPROC3_RMDIR_RF).size() + calls_of(NFSPROC3_RMDIR_RF_START_EXT).size(),
                  r.err == 0 ? 1u : 0u);
        if (r.err != 0) {
            EXPECT_EQ(msg(e), "Recursive directory delete not supported in this version.");
            // The status call has the same version gate as the start, so any key will do for this
            // check.
            qz_uint32_t st = 0;
            EXPECT_EQ(code(qzcl_rmdir_rf_status(0, "k", &st, "t/tree")), 5045);
            continue;
        }
        EXPECT_EQ(calls_of(r.proc).size(), 1u);
        // The extended request alone is checked for a record version; the older procedure is told
        // apart by its number.
        if (r.proc == NFSPROC3_RMDIR_RF_START_EXT) {
            EXPECT_EQ(field(calls_of(r.proc)[0], "version"), "1");
        }
        // The caller gives a path relative to /data/col1, and the request carries the full one.
        EXPECT_EQ(field(calls_of(r.proc)[0], "path"), "/data/col1/t/tree");
        EXPECT_EQ(std::string(key).rfind("dynamic.sfs.rmdirrf.", 0), 0u);
        // The start itself flushes the cache once, before any status is asked. The counter is set
        // back so that the next row can expect 1 again.
        EXPECT_EQ(jobs_core::flushes, 1);
        jobs_core::flushes = 0;
        qz_uint32_t st = 0;
        ASSERT_EQ(qzcl_rmdir_rf_status(0, key, &st, "t/tree"), nullptr);
        EXPECT_EQ(st, 1u);
        EXPECT_FALSE(exists("tree"));
        // The finished delete took the tree away, and the next row needs one to delete.
        SetUp_tree();
    }
}

// A path ending in a dot name is refused at the start: the tree it would
// reach (the parent's) stays whole.
TEST_F(RmdirRfTest, dot_names_are_refused)
{
    // A start accepted by mistake would delete at once, so the check for the tree after each call
    // would notice it.
    js().rmdir_ticks = 0;
    // The last form ends in a slash, which must not hide the dot name in front of it.
    for (const char *p : {"t/tree/sub/..", "t/tree/sub/.", "t/tree/sub/../"}) {
        SCOPED_TRACE(p);
        char key[256];
        EXPECT_NE(qzcl_rmdir_rf_start(0, p, key, sizeof key), nullptr);
        EXPECT_TRUE(exists("tree"));
    }
}

// When the appliance no longer knows the key, the status call looks the path up instead. While the
// path still resolves the result is error 5009; once it is gone the delete counts as finished and
// the state is 1.
TEST_F(RmdirRfTest, a_forgotten_key_is_judged_by_the_path)
{
    // The tree survives for five seconds of the fake clock, which leaves time for a status call
    // while it is still there.
    js().rmdir_ticks = 5;
    js().forget_keys = true;
    char key[256];
    ASSERT_EQ(qzcl_rmdir_rf_start(0, "t/tree", key, sizeof key), nullptr);
    qz_uint32_t st = 0;
    qz_err_t *e = qzcl_rmdir_rf_status(0, key, &st, "t/tree");
    EXPECT_EQ(code(e), 5009);
    EXPECT_EQ(msg(e), "Path resolved with status 0 after recursive directory delete");
    // The look-up has to bypass the cache, because a cached entry could make a deleted tree look
    // present.
    EXPECT_EQ(jobs_core::resolve_flags_seen.back(), QZCL_JOBS_RESOLVE_NOCACHE);
    // This moves the fake clock to the end of the five-second job, so the tree is gone at the next
    // call.
    js().now += 5;
    ASSERT_EQ(qzcl_rmdir_rf_status(0, key, &st, "t/tree"), nullptr);
    EXPECT_EQ(st, 1u);
}

TEST_F(RmdirRfTest, start_answered_exists_counts_only_after_a_reconnect)
{
    // Fifty ticks keep the first job running through the whole test, so that each later start
    // meets it.
    js().rmdir_ticks = 50;
    char key[256];
    ASSERT_EQ(qzcl_rmdir_rf_start(0, "t/tree", key, sizeof key), nullptr);
    // Copied now, because the refused start on the next line is given the same buffer.
    const std::string first = key;
    EXPECT_EQ(code(qzcl_rmdir_rf_start(0, "t/tree", key, sizeof key)), 5056);
    reset_bounces();
    lose_answer(NFSPROC3_RMDIR_RF_START_EXT);
    // A separate, zeroed buffer proves that the key was filled in by the retried start and is not
    // left over from the first one.
    char again[256] = {};
    ASSERT_EQ(qzcl_rmdir_rf_start(0, "t/tree", again, sizeof again), nullptr);
    EXPECT_GE(bounces(), 1u);
    EXPECT_EQ(std::string(again), first);  // the job already running
}

// Each length is tried one step past its limit: a 255-byte buffer where 256 is needed, a key of
// 257 characters and a path of 1025.
TEST_F(RmdirRfTest, keys_that_do_not_fit_and_restricted_units)
{
    char key[256];
    EXPECT_EQ(msg(qzcl_rmdir_rf_start(0, "t/tree", key, 255)),
              "Return key length too small, should be at least 256 bytes");
    // A key of 256 characters needs 257 bytes with its terminator, one more than the buffer has.
    // The start fails and leaves an empty string rather than a cut-off key.
    js().key_text = std::string(256, 'r');
    EXPECT_EQ(code(qzcl_rmdir_rf_start(0, "t/tree", key, sizeof key)), 5003);
    EXPECT_EQ(key[0], '\0');
    qz_uint32_t st = 0;
    const std::string k257(257, 'r');
    EXPECT_EQ(msg(qzcl_rmdir_rf_status(0, k257.c_str(), &st, "t/tree")), "Key Length too long");
    const std::string p1025(1025, 'p');
    EXPECT_EQ(msg(qzcl_rmdir_rf_start(0, p1025.c_str(), key, sizeof key)), "pathname too long");
    srv->clear_calls();
    // The connection is now limited to another unit than the path's "t", so the start is refused
    // without a call.
    restrict_to("other");
    EXPECT_EQ(code(qzcl_rmdir_rf_start(0, "t/tree", key, sizeof key)), 5075);
    EXPECT_TRUE(calls_of(NFSPROC3_RMDIR_RF_START_EXT).empty());
}

// ---- Remote files ----

class RemoteFileTest : public JobsTest {
protected:
    // Builds a request whose handles are left at length zero; a test that sees a handle on the
    // wire knows the client put it there. The file t/local has to be made by the tests that need
    // it resolved.
    qzcl_remote_fileop_args_t args(qz_uint32_t op)
    {
        qzcl_remote_fileop_args_t a{};
        a.op = op;
        a.value = 41;
        qz_safe_strncpy(a.target_host, "qzr2.example", sizeof a.target_host);
        qz_safe_strncpy(a.target_path, "/data/col1/su2/f", sizeof a.target_path);
        qz_safe_strncpy(a.local_path, "t/local", sizeof a.local_path);
        return a;
    }
    void long_timeout(bool on) { nc().long_timeout = on ? 1 : 0; }
    // Queues the same status n times for one procedure. Queued answers are used up first, one per
    // call, and then the simulated appliance answers normally again.
    void script(std::uint32_t proc, std::uint32_t status, int n)
    {
        // The server takes its answers from this queue, so the lock is held while it grows.
        std::lock_guard<std::mutex> g(qzsim::jobs(*srv).mu);
        for (int i = 0; i < n; i++)
            js().script[proc].push_back(status);
    }
};

TEST_F(RemoteFileTest, operations_and_the_local_handle)
{
    make_file("local", {1, 2, 3});
    qzcl_remote_fileop_result_t res{};
    // Operation 3 is outside the supported range and is refused before anything is sent.
    qzcl_remote_fileop_args_t a = args(3);
    EXPECT_EQ(msg(qzcl_remote_fileop(0, &a, &res)), "3 does not match supported REM_FILECOPY operations)");
    EXPECT_TRUE(calls_of(NFSPROC3_QZP_REMFILEOPS).empty());
    a = args(0);
    ASSERT_EQ(qzcl_remote_fileop(0, &a, &res), nullptr);
    const qzsim::call_record c = calls_of(NFSPROC3_QZP_REMFILEOPS).at(0);
    // Operation 0 turns the local path into a handle and sends it as the second one, although the
    // caller left it empty.
    EXPECT_EQ(field(c, "fh2_len"), std::to_string(qzsim::FH_SIZE));
    EXPECT_EQ(field(c, "word"), "1");
    // The simulated appliance answers with the value plus one: 41 went in and 42 comes back.
    EXPECT_EQ(res.value[0], 42u);
    EXPECT_EQ(res.fh1.len, static_cast<qz_uint32_t>(qzsim::FH_SIZE));  // the appliance echoes the handle
    // Operation 1 sends the handles as given.
    a = args(1);
    ASSERT_EQ(qzcl_remote_fileop(0, &a, &res), nullptr);
    // The call records were not cleared, so this is entry 1. The zero length shows that the local
    // path was not looked up for this operation.
    EXPECT_EQ(field(calls_of(NFSPROC3_QZP_REMFILEOPS).at(1), "fh2_len"), "0");
}

// Status 70 means that the handle is stale. The client flushes its cache under the cache lock and
// goes through the operation a second time, which makes two calls for one stale answer.
TEST_F(RemoteFileTest, a_stale_handle_runs_a_second_pass_after_a_flush)
{
    make_file("local", {1});
    script(NFSPROC3_QZP_REMFILEOPS, 70, 1);
    qzcl_remote_fileop_args_t a = args(0);
    qzcl_remote_fileop_result_t res{};
    ASSERT_EQ(qzcl_remote_fileop(0, &a, &res), nullptr);
    EXPECT_EQ(calls_of(NFSPROC3_QZP_REMFILEOPS).size(), 2u);
    EXPECT_EQ(jobs_core::flushes, 1);
    EXPECT_EQ(jobs_core::cache_locks, 1);
    // Two stale answers use up both passes, so the error reaches the caller as 5057 instead of
    // starting a third pass.
    script(NFSPROC3_QZP_REMFILEOPS, 70, 2);
    EXPECT_EQ(code(qzcl_remote_fileop(0, &a, &res)), 5057);
}

// Status 10010 is retried after a one-second wait, so n calls take n - 1 seconds: three such
// answers give four calls in three seconds. The endless row scripts 700 answers, more than the 601
// calls that fit into 600 seconds.
TEST_F(RemoteFileTest, ha_failover_answers_are_retried_each_second_only_with_the_long_time_out_mark)
{
    struct row {
        const char *what;
        std::uint32_t proc;
        bool mark;
        int answers;  // 10010 answers scripted
        qz_uint32_t op;
        std::size_t calls;
        int err;
    } rows[] = {
        {"create, 3 then success", NFSPROC3_QZP_REMFILECREATE, true, 3, 0, 4, 0},
        {"create without the mark", NFSPROC3_QZP_REMFILECREATE, false, 3, 0, 1, 5009},
        {"delete, 2 then success", NFSPROC3_QZP_REMFILEREMOVE, true, 2, 0, 3, 0},
        {"file op 0", NFSPROC3_QZP_REMFILEOPS, true, 2, 0, 3, 0},
        {"file op 1 is not retried", NFSPROC3_QZP_REMFILEOPS, true, 2, 1, 1, 5009},
        {"endless: 600 s", NFSPROC3_QZP_REMFILECREATE, true, 700, 0, 601, 5009},
    };
    make_file("local", {1});
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        long_timeout(r.mark);
        srv->clear_calls();
        {
            std::lock_guard<std::mutex> g(qzsim::jobs(*srv).mu);
            // Rows can leave unused answers behind: the one without the mark scripts three and
            // uses one. They must not reach the next row.
            js().script.clear();
            // Gives the delete row a file to remove once its two failover answers are used up.
            js().remote_files.insert("qzr2.example:/data/col1/su2/f");
        }
        script(r.proc, 10010, r.answers);
        // Earlier rows have moved the fake clock already, so the wait is measured from here.
        const qz_int64_t t0 = elapsed();
        qz_err_t *e = nullptr;
        if (r.proc == NFSPROC3_QZP_REMFILECREATE) {
            int fd = -1;
            e = qzcl_remfilecreate(0, "/data/col1/su2/f", "qzr2.example", &fd);
        } else if (r.proc == NFSPROC3_QZP_REMFILEREMOVE) {
            e = qzcl_remfiledelete(0, "/data/col1/su2/f", "qzr2.example");
        } else {
            qzcl_remote_fileop_args_t a = args(r.op);
            qzcl_remote_fileop_result_t res{};
            e = qzcl_remote_fileop(0, &a, &res);
        }
        EXPECT_EQ(code(e), r.err) << msg(e);
        EXPECT_EQ(calls_of(r.proc).size(), r.calls);
        // The first call goes out at once and each retry waits one second, hence one second less
        // than there are calls.
        EXPECT_EQ(elapsed() - t0, static_cast<qz_int64_t>(r.calls - 1));
    }
}

TEST_F(RemoteFileTest, create_claims_a_slot_only_on_success_and_delete_marks_files)
{
    int fd = -1;
    ASSERT_EQ(qzcl_remfilecreate(0, "/data/col1/su2/f", "qzr2.example", &fd), nullptr);
    ASSERT_EQ(jobs_core::files.count(fd), 1u);
    EXPECT_TRUE(jobs_core::files[fd].open);
    EXPECT_EQ(jobs_core::files[fd].flags, 0x202u);
    EXPECT_EQ(jobs_core::files[fd].remote, "qzr2.example");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(jobs_core::files[fd].fh.data)), "remote-file-handle");
    // Taken after the successful create, so that the refused one below can be shown to add no
    // slot.
    const std::size_t slots = jobs_core::files.size();
    script(NFSPROC3_QZP_REMFILECREATE, 13, 1);
    int fd2 = -1;
    EXPECT_NE(qzcl_remfilecreate(0, "/data/col1/su2/g", "qzr2.example", &fd2), nullptr);
    EXPECT_EQ(jobs_core::files.size(), slots);
    // The caller's descriptor is left untouched by the failure.
    EXPECT_EQ(fd2, -1);
    const std::string p1025(1025, 'p');
    EXPECT_EQ(msg(qzcl_remfilecreate(0, p1025.c_str(), "qzr2.example", &fd2)), "dst_path too long");
    ASSERT_EQ(qzcl_remfiledelete(0, "/data/col1/su2/f", "qzr2.example"), nullptr);
    // The delete leaves one mark with the host and the path, so other users of the file can be
    // told about it.
    ASSERT_EQ(jobs_core::marks.size(), 1u);
    EXPECT_EQ(jobs_core::marks[0], "qzr2.example /data/col1/su2/f 1");
}

// Here the calls end up on a second simulated server, so the results can be checked in that
// server's own namespace instead of against a canned handle.
TEST_F(RemoteFileTest, files_are_made_and_removed_on_a_second_appliance)
{
    qzsim::options o;
    std::string why;
    ASSERT_TRUE(o.prof.add_user("bob", "pw", {"admin"}, &why)) << why;
    qzsim::server peer(o);
    ASSERT_TRUE(peer.start(&why)) << why;
    // Takes the peer out of the registry on every way out, including a failed assertion. It is
    // declared after the server and so destroyed before it, which keeps the registry from holding
    // a pointer to a dead server.
    struct unregister {
        ~unregister() { qzsim::register_peer("qzr2.example", nullptr); }
    } u;
    qzsim::register_peer("qzr2.example", &peer);
    {
        qzsim::fs &f = peer.namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *col1 = nullptr;
        f.walk("/data/col1", &col1);
        // The parent directory must exist on the peer; the create under "none" below shows the
        // error when it does not.
        f.link(col1, "su2", f.create(qzsim::T_DIR, 0755, 0, 0));
    }
    // Looks the file up on the peer itself and copies out its handle. False means that the file is
    // not there, which the test also uses to prove the delete.
    auto peer_fh = [&](qzcl_fh_t *out) {
        qzsim::fs &f = peer.namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *n = nullptr;
        if (f.walk("/data/col1/su2/f", &n) != qzsim::S_OK)
            return false;
        std::uint8_t b[qzsim::FH_SIZE];
        f.make_fh(*n, b);
        out->len = qzsim::FH_SIZE;
        std::memcpy(out->data, b, qzsim::FH_SIZE);
        return true;
    };
    int fd = -1;
    ASSERT_EQ(qzcl_remfilecreate(0, "/data/col1/su2/f", "qzr2.example", &fd), nullptr);
    qzcl_fh_t made{};
    ASSERT_TRUE(peer_fh(&made));
    // The handle in the slot is the one the peer made for this very file.
    EXPECT_EQ(jobs_core::files[fd].fh.len, made.len);
    EXPECT_EQ(std::memcmp(jobs_core::files[fd].fh.data, made.data, made.len), 0);
    EXPECT_EQ(code(qzcl_remfilecreate(0, "/data/col1/none/g", "qzr2.example", &fd)), 5004);
    ASSERT_EQ(qzcl_remfiledelete(0, "/data/col1/su2/f", "qzr2.example"), nullptr);
    EXPECT_FALSE(peer_fh(&made));
    // Nothing was lost on the way this time, so "not found" stays an error.
    EXPECT_EQ(code(qzcl_remfiledelete(0, "/data/col1/su2/f", "qzr2.example")), 5004);
    peer.stop();
}

TEST_F(RemoteFileTest, delete_not_found_counts_as_done_only_after_a_reconnect)
{
    // Without a reconnect a missing file is an error, which gives the contrast to the lost answer
    // below.
    EXPECT_EQ(code(qzcl_remfiledelete(0, "/data/col1/su2/none", "qzr2.example")), 5004);
    js().remote_files.insert("qzr2.example:/data/col1/su2/f");
    reset_bounces();
    lose_answer(NFSPROC3_QZP_REMFILEREMOVE);
    ASSERT_EQ(qzcl_remfiledelete(0, "/data/col1/su2/f", "qzr2.example"), nullptr);
    EXPECT_GE(bounces(), 1u);
    // One call for the missing file, one whose answer was lost and one sent again, which finds the
    // file already gone.
    EXPECT_EQ(calls_of(NFSPROC3_QZP_REMFILEREMOVE).size(), 3u);
}

// ---- Image sets ----

TEST_F(JobsTest, imageset_passes_the_record_with_two_paths_exchanged)
{
    qzcl_imageset_args_t a{};
    a.op = 3;
    // The two halves differ, 1 in the upper 32 bits and 2 in the lower, so a swap would show in
    // the result words.
    a.value = 0x100000002ull;
    qz_safe_strncpy(a.text1, "one", sizeof a.text1);
    qz_safe_strncpy(a.text4, "four", sizeof a.text4);
    qz_safe_strncpy(a.path[0], "p1", sizeof a.path[0]);
    qz_safe_strncpy(a.path[1], "p2", sizeof a.path[1]);
    qz_safe_strncpy(a.path[2], "p3", sizeof a.path[2]);
    a.block4096[0] = 0xAB;
    qzcl_imageset_result_t r{};
    ASSERT_EQ(qzcl_imageset_op(0, &a, &r), nullptr);
    const qzsim::call_record c = calls_of(NFSPROC3_QZP_IMAGESETOPS).at(0);
    // The second and third paths change places on the wire: the caller's order p1, p2, p3 goes out
    // as p1, p3, p2.
    EXPECT_EQ(field(c, "paths"), "p1,p3,p2");
    // The two texts in the middle were left empty and still keep their places.
    EXPECT_EQ(field(c, "texts"), "one,,,four");
    // 0xAB is 171 in decimal, so the first byte of the data block arrived unchanged.
    EXPECT_EQ(field(c, "data0"), "171");
    EXPECT_EQ(field(c, "word"), "1");
    EXPECT_EQ(r.w[0], 3u);
    EXPECT_EQ(r.w[1], 7u);
    // The 64-bit value comes back as two words, the upper half first.
    EXPECT_EQ(r.w[2], 1u);
    EXPECT_EQ(r.w[3], 2u);
}

}  // namespace
