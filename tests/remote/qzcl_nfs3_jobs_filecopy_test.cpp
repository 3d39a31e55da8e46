// File copy against the simulated appliance: procedures and records by
// version, the status folding and its bounded wait on the fake clock,
// statistics (a finished copy needs no call), stop, the stream-limit
// texts, hints and synthesis information.
#include <string>

#include "remote/qzcl_nfs3_jobs_fixture.h"

namespace {

// Not a multiple of the 1024 bytes copied per tick: nine ticks give 9216 and the tenth stops at
// 10000, so the tests also meet a short last step.
constexpr std::uint64_t kSize = 10000;

class FilecopyTest : public JobsTest {
protected:
    // The target begins with a single byte, so its full content later can only come from the copy.
    // It is opened for dedup as well, which lets a test see when the copy closes that stream.
    void SetUp() override
    {
        JobsTest::SetUp();
        src = open_file("src", QZCL_JOBS_OF_READ, text(kSize));
        dst = open_file("dst", QZCL_JOBS_OF_WRITE | QZCL_JOBS_OF_DEDUP, {0});
        js().copy_bytes_per_tick = 1024;
        // Each status query moves the fake clock by one second, and so lets the copy advance by
        // 1024 bytes. A waiting test makes progress without real time passing.
        js().status_tick = 1;
    }
    // By default the cache is left out, so the answer comes from the appliance.
    qz_err_t *status(qz_uint64_t start, qz_uint64_t len, qz_uint64_t *copied, int use_cache = 0)
    {
        return qzcl_filecopy_status_by_fd(src, dst, start, len, copied, use_cache);
    }
    int src = -1, dst = -1;
};

// A whole-file copy uses the older procedure at 24 and the extended one with record version 1 from
// 25. A region needs 29 and record version 2; at 28 it is refused without a call.
TEST_F(FilecopyTest, start_procedure_and_record_by_version)
{
    struct row {
        const char *what;
        qz_uint32_t version;
        qz_uint64_t off, len;
        std::uint32_t proc;
        const char *record_version;
        int err;
    } rows[] = {
        {"whole at 24", 24, 0, 0, NFSPROC3_QZP_REPL_START, "<none>", 0},
        {"whole at 25", 25, 0, 0, NFSPROC3_FILECOPY_START_EXT, "1", 0},
        {"region at 28", 28, 100, 200, 0, "", 5045},
        {"region at 29", 29, 100, 200, NFSPROC3_FILECOPY_START_EXT, "2", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        mode(true, r.version);
        srv->clear_calls();
        qz_err_t *e = qzcl_filecopy_region_start(src, r.off, r.len, dst, nullptr);
        EXPECT_EQ(code(e), r.err) << msg(e);
        if (r.err != 0) {
            EXPECT_EQ(msg(e), "Cannot do region filecopy with an unsupported QZOS version");
            EXPECT_TRUE(calls_of(NFSPROC3_FILECOPY_START_EXT).empty());
            continue;
        }
        const qzsim::call_record c = calls_of(r.proc).at(0);
        EXPECT_EQ(field(c, "version"), r.record_version);
        EXPECT_EQ(field(c, "offset"), std::to_string(r.off));
        EXPECT_EQ(field(c, "length"), std::to_string(r.len));
        EXPECT_EQ(field(c, "host"), "qzr1.example");
        // Ends the copy, since the next row starts one into the same target and would otherwise be
        // answered "already".
        ASSERT_EQ(qzcl_filecopy_stop(0, dst), nullptr);
    }
    EXPECT_EQ(jobs_core::syncs, 4);  // the refused region flushed first too
    // Three starts went through, but the dedup stream of the target is closed just once.
    EXPECT_EQ(jobs_core::files[dst].dedup_closed, 1);
}

// The host given at the start is kept with the target descriptor. Later status and stop calls use
// it although their caller does not name it.
TEST_F(FilecopyTest, an_alternate_host_stays_for_status_and_stop)
{
    ASSERT_EQ(qzcl_filecopy_region_start(src, 0, 0, dst, "qzr9.example"), nullptr);
    EXPECT_EQ(field(calls_of(NFSPROC3_FILECOPY_START_EXT).at(0), "host"), "qzr9.example");
    qz_uint64_t copied = 0;
    ASSERT_EQ(status(0, 0, &copied), nullptr);
    EXPECT_EQ(field(calls_of(NFSPROC3_QZP_REPL_STATUS).at(0), "host"), "qzr9.example");
    // One query with the caller's host, as it comes.
    qz_uint64_t done = 0, total = 0;
    ASSERT_EQ(qzcl_filecopy_status_no_wait(0, dst, "qzr8.example", &done, &total), nullptr);
    EXPECT_EQ(field(calls_of(NFSPROC3_QZP_REPL_STATUS).back(), "host"), "qzr8.example");
    EXPECT_EQ(total, kSize);
    EXPECT_GT(done, 0u);
    ASSERT_EQ(qzcl_filecopy_stop(0, dst), nullptr);
    // The one-off query with qzr8 did not replace the kept host, so the stop still goes to qzr9.
    EXPECT_EQ(field(calls_of(NFSPROC3_QZP_REPL_STOP).at(0), "host"), "qzr9.example");
}

// The rows share one copy and build on each other's progress. With 0/0 a single query returns
// 1024; the next row keeps asking until 4096 is reached, and the third until the file ends. That
// one asks for 10000 bytes from 8192 on and gets the 1808 that exist.
TEST_F(FilecopyTest, status_folds_the_answers_and_ends_by_the_request)
{
    struct row {
        const char *what;
        qz_uint64_t start, len;
        int err;
        qz_uint64_t copied;
    } rows[] = {
        {"0/0: copied so far", 0, 0, 0, 1024},
        {"region end", 0, 4096, 0, 4096},
        {"file end", 8192, 10000, 0, kSize - 8192},
        {"offset past the size", kSize + 1, 10, 5008, 0},
    };
    ASSERT_EQ(qzcl_filecopy_region_start(src, 0, 0, dst, nullptr), nullptr);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // A preset no row expects, so even the 0 of the refused row must have been written by the
        // call.
        qz_uint64_t copied = 77;
        qz_err_t *e = status(r.start, r.len, &copied);
        EXPECT_EQ(code(e), r.err) << msg(e);
        EXPECT_EQ(copied, r.copied);
    }
    // Holds because the third row waited for the end of the file.
    EXPECT_EQ(content(resolve_fh("t/dst")), text(kSize));
    // With the cache, a known size answers the first pass without a query.
    srv->clear_calls();
    qz_uint64_t copied = 0;
    ASSERT_EQ(status(0, 4096, &copied, 1), nullptr);
    EXPECT_EQ(copied, 4096u);
    EXPECT_TRUE(calls_of(NFSPROC3_QZP_REPL_STATUS).empty());
}

// A copy that never moves must not hold the caller for ever. Without an API time-out the wait ends
// with 5009 after the 40 seconds of the connection time-out; with one of 20 seconds it ends
// earlier, with 5203.
TEST_F(FilecopyTest, a_stalled_copy_ends_the_wait)
{
    js().copy_bytes_per_tick = 0;
    ASSERT_EQ(qzcl_filecopy_region_start(src, 0, 0, dst, nullptr), nullptr);
    nc().conn_timeout = 40;
    qz_uint64_t copied = 0;
    qz_err_t *e = status(0, 4096, &copied);
    EXPECT_EQ(code(e), 5009) << msg(e);
    EXPECT_EQ(elapsed(), 40);
    // With an API time-out the deadline ends it instead.
    api_call(20, 0);
    const qz_int64_t t0 = elapsed();
    e = status(0, 4096, &copied);
    EXPECT_EQ(code(e), 5203) << msg(e);
    // One second beyond the 20 is allowed, because the clock moves in whole seconds between two
    // checks.
    EXPECT_LE(elapsed() - t0, 21);
}

// The version field of the caller's record picks the form: 0 asks for the plain one, from version
// 13, and 1 for the extended one, from 52. Each is refused one version lower without a call.
TEST_F(FilecopyTest, statistics_plain_extended_and_finished_without_a_call)
{
    mode(true, 12);
    qzcl_filecopy_stats_t st{};
    EXPECT_EQ(msg(qzcl_get_filecopy_stats_by_fd(src, dst, &st)), "Filecopy Stats not supported in this version");
    mode(true, 51);
    st.version = 1;
    EXPECT_EQ(msg(qzcl_get_filecopy_stats_by_fd(src, dst, &st)),
              "Extended Filecopy Stats not supported in this QZOS version");
    EXPECT_TRUE(calls_of(NFSPROC3_QZP_GET_FILECOPY_STATS).empty());
    // Back to a recent version to start the copy; the lower ones are set again just for the
    // statistics calls.
    mode(true, 60);
    ASSERT_EQ(qzcl_filecopy_region_start(src, 0, 0, dst, nullptr), nullptr);
    // Three seconds at 1024 bytes give the 3072 expected below, and the simulated plain answer
    // reports half of that, 1536, as nw_bytes.
    js().now += 3;
    st = qzcl_filecopy_stats_t{};
    mode(true, 13);  // the plain form's minimum
    ASSERT_EQ(qzcl_get_filecopy_stats_by_fd(src, dst, &st), nullptr);
    EXPECT_EQ(st.size, kSize);
    EXPECT_EQ(st.pre_lc_bytes, 3072u);
    EXPECT_EQ(st.nw_bytes, 1536u);
    EXPECT_EQ(st.post_lc_bytes, 0u);  // the plain form has none
    // Finished: the extended answer fills all five; then no more calls.
    js().now += 100;
    st = qzcl_filecopy_stats_t{};
    st.version = 1;
    mode(true, 52);  // the extended form's minimum
    ASSERT_EQ(qzcl_get_filecopy_stats_by_fd(src, dst, &st), nullptr);
    EXPECT_EQ(st.pre_lc_bytes, kSize);
    EXPECT_EQ(st.post_lc_bytes, kSize / 2);
    EXPECT_EQ(st.nw_bytes, kSize / 4);
    // The 3 seconds from before and the 100 added here.
    EXPECT_EQ(st.duration, 103u);
    srv->clear_calls();
    // A fresh record, so its figures must come from what the client kept of the finished copy.
    qzcl_filecopy_stats_t again{};
    again.version = 1;
    ASSERT_EQ(qzcl_get_filecopy_stats_by_fd(src, dst, &again), nullptr);
    // Compares five 64-bit fields in one go, which relies on them lying next to each other from
    // size onwards.
    EXPECT_EQ(std::memcmp(&again.size, &st.size, 5 * sizeof(qz_uint64_t)), 0);
    EXPECT_TRUE(calls_of(NFSPROC3_QZP_GET_FILECOPY_STATS_EXT).empty());
    EXPECT_TRUE(calls_of(NFSPROC3_QZP_GET_FILECOPY_STATS).empty());
}

// Finished statistics and the alternate host are kept with the descriptor, but they belong to one
// file handle. Once the handle changes, the client has to forget both and ask again.
TEST_F(FilecopyTest, a_slot_reused_for_another_file_does_not_inherit_the_progress)
{
    ASSERT_EQ(qzcl_filecopy_region_start(src, 0, 0, dst, "qzr9.example"), nullptr);
    // Far more than the ten seconds the copy needs, so the call below sees it finished and keeps
    // the figures.
    js().now += 100;
    qzcl_filecopy_stats_t st{};
    st.version = 1;
    ASSERT_EQ(qzcl_get_filecopy_stats_by_fd(src, dst, &st), nullptr);
    ASSERT_EQ(st.pre_lc_bytes, kSize);
    // The same record now holds another file: its copy is unknown here.
    jobs_core::files[dst].fh = make_file("next", {1});
    srv->clear_calls();
    EXPECT_EQ(code(qzcl_get_filecopy_stats_by_fd(src, dst, &st)), 5004);  // no copy into it
    // A call went out, so the kept figures of the earlier file were not used.
    ASSERT_EQ(calls_of(NFSPROC3_QZP_GET_FILECOPY_STATS_EXT).size(), 1u);
    // Nor the earlier file's alternate host.
    EXPECT_EQ(field(calls_of(NFSPROC3_QZP_GET_FILECOPY_STATS_EXT).at(0), "host"), "qzr1.example");
}

TEST_F(FilecopyTest, an_extended_answer_of_another_version_is_refused)
{
    ASSERT_EQ(qzcl_filecopy_region_start(src, 0, 0, dst, nullptr), nullptr);
    // The client asks for record version 1 and must not read fields out of an answer laid out for
    // another version.
    js().stats_ext_version = 2;
    qzcl_filecopy_stats_t st{};
    st.version = 1;
    EXPECT_EQ(msg(qzcl_get_filecopy_stats_by_fd(src, dst, &st)), "RPC version doesn't match, actual = 2, expected = 1");
}

TEST_F(FilecopyTest, already_answers_of_start_and_stop_count_only_after_a_reconnect)
{
    ASSERT_EQ(qzcl_filecopy_region_start(src, 0, 0, dst, nullptr), nullptr);
    EXPECT_EQ(code(qzcl_filecopy_region_start(src, 0, 0, dst, nullptr)), 5056);
    ASSERT_EQ(qzcl_filecopy_stop(0, dst), nullptr);
    // Nothing is left to stop, and without a reconnect that is an error.
    EXPECT_EQ(code(qzcl_filecopy_stop(0, dst)), 5004);
    reset_bounces();
    lose_answer(NFSPROC3_FILECOPY_START_EXT);
    // The first sending starts the copy but its answer is lost. The second is told "already",
    // which counts as success after the reconnect.
    ASSERT_EQ(qzcl_filecopy_region_start(src, 0, 0, dst, nullptr), nullptr);
    lose_answer(NFSPROC3_QZP_REPL_STOP);
    ASSERT_EQ(qzcl_filecopy_stop(0, dst), nullptr);
    EXPECT_GE(bounces(), 2u);
}

TEST_F(FilecopyTest, refused_starts_are_explained_by_the_stream_counts)
{
    int other = open_file("other", QZCL_JOBS_OF_WRITE, {0});
    // One stream in all, which the first copy takes, so the second start is bound to be refused.
    js().stream_limit = 1;
    ASSERT_EQ(qzcl_filecopy_region_start(src, 0, 0, dst, nullptr), nullptr);
    qz_err_t *e = qzcl_filecopy_region_start(src, 0, 0, other, nullptr);
    EXPECT_NE(msg(e).find("nfs filecopy start failed with replication stream limit exceeded"), std::string::npos)
        << msg(e);
    // The counts are asked for once, after the refusal; the successful start before it did not
    // need them.
    EXPECT_EQ(calls_of(NFSPROC3_QZP_STREAM_COUNTS).size(), 1u);
    {
        std::lock_guard<std::mutex> g(qzsim::jobs(*srv).mu);
        // Status 71 replaces the appliance's own answer for one call, so this refusal is about a
        // file that is not local and gets its own text and code.
        js().script[NFSPROC3_FILECOPY_START_EXT] = {71};
    }
    e = qzcl_filecopy_region_start(src, 0, 0, other, nullptr);
    EXPECT_EQ(code(e), 5545);
    EXPECT_NE(msg(e).find("file not local error"), std::string::npos) << msg(e);
}

// A scale-out source gets five retries after the first call, six calls in all. Five bad answers
// therefore still end in success, while a sixth uses up the last call and gives 5545. Other
// sources fail on the first one.
TEST_F(FilecopyTest, not_local_answers_are_retried_five_times_on_a_scale_out_source)
{
    struct row {
        const char *what;
        bool scale_out;
        int answers;  // "not local" answers scripted
        std::size_t calls;
        int err;
    } rows[] = {
        {"scale-out, 5 then success", true, 5, 6, 0},
        {"scale-out, 6", true, 6, 6, 5545},
        {"not scale-out", false, 1, 1, 5545},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        mode(true, 60, r.scale_out);
        srv->clear_calls();
        {
            std::lock_guard<std::mutex> g(qzsim::jobs(*srv).mu);
            js().script[NFSPROC3_FILECOPY_START_EXT] = std::deque<std::uint32_t>(r.answers, 71);
            // The first row leaves a copy running into the same target, and without this the next
            // rows could meet "already" instead.
            qzsim::jobs(*srv).copies.clear();
        }
        qz_err_t *e = qzcl_filecopy_region_start(src, 0, 0, dst, nullptr);
        EXPECT_EQ(code(e), r.err) << msg(e);
        EXPECT_EQ(calls_of(NFSPROC3_FILECOPY_START_EXT).size(), r.calls);
    }
}

TEST_F(FilecopyTest, hints_and_synthesis_information)
{
    make_file("base", {1});
    ASSERT_EQ(qzcl_filecopy_record_replica(0, "t/src", "su9/dst", "qzr9.example"), nullptr);
    qzsim::call_record c = calls_of(NFSPROC3_QZP_FILECOPY_HINTS).at(0);
    EXPECT_EQ(field(c, "type"), "1");
    EXPECT_EQ(field(c, "text1"), "t/src");
    EXPECT_EQ(field(c, "text2"), "su9/dst");
    EXPECT_EQ(field(c, "text3"), "qzr9.example");
    EXPECT_EQ(field(c, "flag"), "0");
    // The base file is the first path argument here but travels as the second text, after the
    // source. Type 0 and flag 1 set this hint apart from the replica record above.
    ASSERT_EQ(qzcl_set_base_file(0, "t/base", "t/src"), nullptr);
    c = calls_of(NFSPROC3_QZP_FILECOPY_HINTS).at(1);
    EXPECT_EQ(field(c, "type"), "0");
    EXPECT_EQ(field(c, "text1"), "t/src");
    EXPECT_EQ(field(c, "text2"), "t/base");
    EXPECT_EQ(field(c, "flag"), "1");
    EXPECT_EQ(msg(qzcl_set_base_file(0, nullptr, "t/src")), "file information is missing");
    EXPECT_EQ(jobs_core::resolve_flags_seen.back(), QZCL_JOBS_RESOLVE_REFERRAL);
    qz_uint32_t repl = 9;
    qz_uint64_t n = 0, usable = 0;
    ASSERT_EQ(qzcl_filecopy_synth_info(0, "t/src", "qzr9.example", &repl, &n, &usable), nullptr);
    EXPECT_EQ(repl, 1u);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(usable, 1u);

    // Both calls share the same gates: version 17 at least, and the unit of the source path, "t",
    // when the connection is restricted. The target "x/y" lies in another unit and is not held
    // against the call.
    struct row {
        const char *what;
        qz_uint32_t version;
        const char *restricted;
        int err;
    } rows[] = {{"16", 16, "", 5045}, {"17", 17, "", 0}, {"another unit", 60, "other", 5075}, {"its unit", 60, "t", 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        mode(true, r.version);
        restrict_to(r.restricted);
        srv->clear_calls();
        EXPECT_EQ(code(qzcl_filecopy_record_replica(0, "t/src", "x/y", "h")), r.err);
        EXPECT_EQ(code(qzcl_filecopy_synth_info(0, "t/src", "h", &repl, &n, &usable)), r.err);
        // Each of the two functions sends one call when it is let through, and neither sends any
        // when refused.
        EXPECT_EQ(calls_of(NFSPROC3_QZP_FILECOPY_HINTS).size() + calls_of(NFSPROC3_QZP_FILECOPY_SYNTH_INFO).size(),
                  r.err == 0 ? 2u : 0u);
    }
}

}  // namespace
