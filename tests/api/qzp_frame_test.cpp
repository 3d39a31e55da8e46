/*
 * Checks what the frame writes and holds around one API call: exit lines, the trace file, the log
 * ring, path checks, the lookup guard, the start time and client log levels. The fixture gives
 * each test its own temporary directory and trace path; a test turns tracing on with _qzp_fi_set
 * and reads the file back through traced(). Ring lines take another way: a forced dump calls
 * keep_ring, which drains them into g_ring_lines. Trace mode, the ring and its flag are set
 * through free functions and not held by the fixture, so TearDown switches them off before it
 * removes the directory.
 */
#include "api/qzp_frame.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "api/qzp_fi.h"
#include "qzp_api_test_env.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_fisl.h"
#include "support/qz_time_fake.h"

namespace {

using qzp_test::ApiTest;

// Global because keep_ring ignores its context argument; SetUp empties it so that no test sees the
// lines of an earlier one.
std::vector<std::string> g_ring_lines;
int keep_ring(void *, qz_dring_t *ring)
{
    // One byte longer than the size given to the dequeue, so a line of full length still has a
    // zero behind it.
    char buf[QZ_FISL_LINE_MAX + 1] = {};
    while (qz_dring_deq(ring, buf, QZ_FISL_LINE_MAX) == 1)
        g_ring_lines.emplace_back(buf);
    return 1;
}

class FrameTest : public ApiTest {
protected:
    void SetUp() override
    {
        ApiTest::SetUp();
        char tmpl[] = "/tmp/qzp_frame_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        trace = dir + "/trace.log";
        g_ring_lines.clear();
    }
    void TearDown() override
    {
        // Tracing and the API's ring flag go off before the ring is shut down, so nothing is still
        // being sent to it.
        _qzp_fi_set(0, nullptr);
        _qzp_fisl_set_on(0);
        qz_fisl_shutdown(0);
        std::remove(trace.c_str());
        std::remove((dir + "/elsewhere").c_str());
        rmdir(dir.c_str());
        ApiTest::TearDown();
    }
    // The messages of the trace file's lines (behind the time text).
    std::vector<std::string> traced()
    {
        std::vector<std::string> out;
        std::ifstream in(trace);
        // Cuts at the first tab; without one, npos + 1 wraps to 0 and the line is kept whole.
        for (std::string l; std::getline(in, l);)
            out.push_back(l.substr(l.find('\t') + 1));
        return out;
    }
    // Both steps are needed: qz_fisl_init starts the ring, and the API's own flag lets
    // _qzp_api_log write to it. ModeOneWithTheRingOffWritesTheFileOnly does the first without the
    // second.
    void start_ring()
    {
        qz_fisl_config_t cfg{};
        cfg.kind = QZ_FISL_KIND_SMS;
        cfg.buffer_size = QZ_FISL_MIN_SIZE;
        cfg.mode = 1;
        cfg.send_cb = keep_ring;
        ASSERT_EQ(qz_fisl_init(&cfg), 1);
        _qzp_fisl_set_on(1);
    }
    std::string dir, trace;
};

TEST_F(FrameTest, ExitLinesBothForms)
{
    _qzp_fi_set(1, trace.c_str());
    qz_err_t *err = qz_err_fmt(5010, "gone");
    // Taken from the error itself, so the expected text stays right when the line that makes the
    // error moves.
    std::string tail = std::string(", err>file[") + qz_err_file(err) + "], err>func[" + qz_err_func(err) +
                       "], err>lineno[" + std::to_string(qz_err_line(err)) + "], err>str[gone]";
    qzp_version_t v{7, 13, 1, 0, "b42"};
    int x = 0;
    char px[32];
    std::snprintf(px, sizeof(px), "%p", static_cast<void *>(&x));
    // The calls run while the array is being filled, and a braced list is evaluated from left to
    // right, so line i of the trace belongs to case i. The forms differ in small ways that are
    // checked exactly: the byte count form has no comma before err>file (hence substr(1)), the
    // version form has two spaces before v_engineering on success only, and the va form puts its
    // own fields behind the error's. The value "100%d" must come out as it is and not be read as a
    // format.
    struct Case {
        int got;
        std::string want;
    } cases[] = {
        {_qzp_log_exit("f", nullptr), "Function: f, Exit with return code: err[0]"},
        {_qzp_log_exit("f", err), "Function: f, Exit with return code: err>errnum[5010]" + tail},
        {_qzp_log_exit_desc("f", nullptr, 9), "Function: f, Exit with return code: err[0], descriptor[9]"},
        {_qzp_log_exit_desc("f", err, 9), "Function: f, Exit with return code: err[5010], descriptor[9]" + tail},
        {_qzp_log_exit_ptr("f", nullptr, &x), std::string("Function: f, Exit with return code: err[0], descriptor[") + px + "]"},
        {_qzp_log_exit_src_dst("f", err, 1, 2),
         "Function: f, Exit with return code: err[5010], src_descriptor[1], dst_descriptor[2]" + tail},
        {_qzp_log_exit_bytes("f", nullptr, 5, 3), "Function: f, Exit with return code: err[0], byte_count[5], qzp_fd[3]"},
        {_qzp_log_exit_bytes("f", err, 5, 3),
         "Function: f, Exit with return code: err[5010], byte_count[5], qzp_fd[3]" + tail.substr(1)},
        {_qzp_log_exit_version("f", nullptr, &v),
         "Function: f, Exit with return code: err[0], v_major[7], v_minor[13], v_patch[1],  v_engineering[0], "
         "v_build[b42], os[THIS_IS_WIN32]"},
        {_qzp_log_exit_version("f", err, &v),
         "Function: f, Exit with return code: err[5010], v_major[7], v_minor[13], v_patch[1], v_engineering[0], "
         "v_build[b42], os[THIS_IS_WIN32]" + tail},
        {_qzp_log_exit_va("f", nullptr, "ha[%s]", "100%d"), "Function: f, Exit with return code: err[0], ha[100%d]"},
        {_qzp_log_exit_va("f", err, "ha[%d]", 1), "Function: f, Exit with return code: err[5010]" + tail + ", ha[1]"},
    };
    auto lines = traced();
    ASSERT_EQ(lines.size(), sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_EQ(lines[i], cases[i].want) << i;
        // The expected return value is read from the expected text: a line with "err[0]" must have
        // returned 0, any other one 5010.
        EXPECT_EQ(cases[i].got, cases[i].want.find("err[0]") != std::string::npos ? 0 : 5010) << i;
    }
    struct stat st;
    ASSERT_EQ(stat(trace.c_str(), &st), 0);
    // The trace file may be read and written by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FrameTest, TraceFileLinesCarryPidThreadSequenceAndTime)
{
    _qzp_fi_set(1, trace.c_str());
    // If the break were kept, the second getline would read "two" and the sscanf on b would not
    // find its fields.
    _qzp_api_log("one\ntwo");
    _qzp_api_log("three");
    std::ifstream in(trace);
    std::string a, b;
    std::getline(in, a);
    std::getline(in, b);
    unsigned pid = 0;
    unsigned long long tid = 0, seq_a = 0, seq_b = 0;
    ASSERT_EQ(std::sscanf(a.c_str(), "[%u] [%llu] [%llu]", &pid, &tid, &seq_a), 3);
    // The thread number is skipped with %*u and not counted, so 2 conversions here stand for the
    // same three fields as above.
    ASSERT_EQ(std::sscanf(b.c_str(), "[%u] [%*u] [%llu]", &pid, &seq_b), 2);
    EXPECT_EQ(pid, static_cast<unsigned>(getpid()));
    EXPECT_EQ(seq_b, seq_a + 1);
    EXPECT_NE(a.find("\tone two"), std::string::npos);  // line breaks flattened
}

TEST_F(FrameTest, TracingOffFormsNoLine)
{
    EXPECT_FALSE(_qzp_tracing());
    // The error number is still returned with tracing off; callers rely on the exit function for
    // their result, not just for the line.
    EXPECT_EQ(_qzp_log_exit("f", qz_err_fmt(5008, "x")), 5008);
    _qzp_api_log("nothing");
    EXPECT_NE(access(trace.c_str(), F_OK), 0);
}

TEST_F(FrameTest, ModeOneWithTheRingOffWritesTheFileOnly)
{
    qz_fisl_config_t cfg{};
    cfg.kind = QZ_FISL_KIND_SMS;
    cfg.buffer_size = QZ_FISL_MIN_SIZE;
    cfg.mode = 1;
    cfg.send_cb = keep_ring;
    ASSERT_EQ(qz_fisl_init(&cfg), 1);  // running, but the API's ring flag is off
    _qzp_fi_set(1, trace.c_str());
    _qzp_api_log("only in the file");
    EXPECT_EQ(traced().size(), 1u);
    // A dump returns 0 when there was nothing to send; the ring test below gets 1 for its one
    // line.
    EXPECT_EQ(_qz_fisl_dump_now(), 0);
}

TEST_F(FrameTest, LongMessageIsCutAt2047)
{
    start_ring();
    // 3000 characters go in and 2047 must come out. The prefix holds only digits, brackets and
    // spaces, so the first 'm' marks where the message begins.
    std::string msg(3000, 'm');
    _qzp_api_log("%s", msg.c_str());
    ASSERT_EQ(_qz_fisl_dump_now(), 1);
    ASSERT_EQ(g_ring_lines.size(), 1u);
    const std::string &l = g_ring_lines[0];
    size_t first = l.find('m');
    // A ring line carries only process and thread, with the process number right-aligned in five
    // places: 42 gives "[   42]". Sequence and time are found in the trace file only.
    EXPECT_EQ(l.substr(0, first), "[" + std::string(5 - std::to_string(getpid()).size(), ' ') +
                                      std::to_string(getpid()) + "] [" + std::to_string(qz_log_thread_id()) + "] ");
    EXPECT_EQ(l.size() - first, 2047u + 1u);  // and the line end
}

TEST_F(FrameTest, SymlinkedTraceFileIsNotWritten)
{
    // The target doesn't exist yet. Had the open followed the link, it would have created it, so
    // its absence shows that the link was refused.
    std::string target = dir + "/elsewhere";
    ASSERT_EQ(symlink(target.c_str(), trace.c_str()), 0);
    _qzp_fi_set(1, trace.c_str());
    _qzp_api_log("must not land");
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}

TEST_F(FrameTest, PathJoinRefusesWhatLeavesOrNamesTheUnit)
{
    // Only whole components count: ".." and "." are refused anywhere, in the unit's name too,
    // while "..a" and "b." are ordinary names. An empty name is accepted or refused by need_name
    // alone.
    struct Case {
        const char *su;
        const char *name;
        bool need_name;
        const char *want;  // null: refused
    } cases[] = {
        {"su1", "dir/file", false, "su1/dir/file"},
        {"su1", "dir//file/", false, "su1/dir//file/"},  // extra slashes stay
        {"su1", "", false, "su1/"},
        {"su1", "", true, nullptr},
        {"", "su2/file", false, nullptr},
        {"su1", "../su2/file", false, nullptr},
        {"su1", "a/./b", false, nullptr},
        {"su1", "a/..", false, nullptr},
        {"..", "x", false, nullptr},
        {"su1", "a\\b", false, nullptr},
        {"su1", "..a/b.", false, "su1/..a/b."},
    };
    for (const auto &c : cases) {
        qzp_path_t p{c.su, c.name};
        char out[QZP_PATH_LEN];
        qz_err_t *err = _qzp_join_path(&p, c.need_name, "Invalid Parameter: connd 3", out);
        if (c.want == nullptr) {
            ASSERT_NE(err, nullptr) << c.su << "|" << c.name;
            EXPECT_EQ(qz_errno(err), 5008);
            // The caller's text comes back unchanged, so each export can name its own arguments in
            // the message.
            EXPECT_STREQ(qz_errstr(err), "Invalid Parameter: connd 3");
        } else {
            ASSERT_EQ(err, nullptr) << c.su << "|" << c.name;
            EXPECT_STREQ(out, c.want);
        }
    }
    // The parts and 16 must stay below the 1,025 bytes.
    std::string longest(1025 - 16 - 3 - 1, 'n');
    // 1025 - 16 - 3 - 1 gives 1005 characters. With "su1" and the 16 that makes 1024, the largest
    // sum allowed; one more character reaches 1025 and is refused.
    qzp_path_t ok{"su1", longest.c_str()};
    EXPECT_TRUE(_qzp_path_args_valid(&ok));
    std::string too_long = longest + "n";
    qzp_path_t p{"su1", too_long.c_str()};
    EXPECT_FALSE(_qzp_path_args_valid(&p));
}

TEST_F(FrameTest, GuardReleasesWhatTheLookupTookAndTagsTheCall)
{
    qzp_conn_t *c = _qzp_allocate_conn(nullptr);
    c->cd[0] = 2;
    qzp_descriptor_t cd = 0;
    ASSERT_EQ(_qzp_dt_insert(&c->hdr, &cd), 0);
    qzp_file_t *f = _qzp_allocate_file();
    f->conn = c;
    f->cl_fd = 4;
    qzp_descriptor_t fd = 0;
    ASSERT_EQ(_qzp_dt_insert(&f->hdr, &fd), 0);
    {
        // The inner block ends the guard's life, and the checks behind it show that the destructor
        // alone undoes the lock, the reference and the thread tag.
        qzp_call call;
        qzp_file_t *got = nullptr;
        ASSERT_EQ(call.file(fd, &got), nullptr);
        EXPECT_EQ(got, f);
        EXPECT_EQ(c->conn_mutex.lock_state, 1u);
        EXPECT_EQ(f->hdr.ref_cnt, 1);
        // The tag is the file's connection, not the file.
        EXPECT_EQ(qz_fisl_thread_tag(), c);
    }
    EXPECT_EQ(c->conn_mutex.lock_state, 0u);
    EXPECT_EQ(f->hdr.ref_cnt, 0);
    EXPECT_EQ(qz_fisl_thread_tag(), nullptr);
    {
        qzp_call call;
        qzp_conn_t *got = nullptr;
        qz_err_t *err = call.conn(fd, &got);  // a file where a connection is expected
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(qz_errstr(err), "Invalid Input");
        qzp_file_t *a = nullptr, *b = nullptr;
        qzp_call two;
        ASSERT_EQ(two.two_files(fd, fd, &a, &b), nullptr);  // one connection, locked once
        // Both lookups were of the same file, so it is counted twice. The 2 also shows that the
        // failed conn() above kept no reference of its own.
        EXPECT_EQ(f->hdr.ref_cnt, 2);
    }
    EXPECT_EQ(f->hdr.ref_cnt, 0);
    EXPECT_EQ(c->conn_mutex.lock_state, 0u);
    // A dead file stays in the table until it is removed, but lookups refuse it, and the refusal
    // must leave the count at 0.
    _qzp_file_mark_dead(f);
    {
        qzp_call call;
        qzp_file_t *got = nullptr;
        qz_err_t *err = call.file(fd, &got);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(qz_errno(err), 5008);
    }
    EXPECT_EQ(f->hdr.ref_cnt, 0);
    qzp_dt_hdr_t *out = nullptr;
    // The file is removed before the connection it points to. The mutex is destroyed while c is
    // still allocated, because the qz_free after it ends that block.
    ASSERT_EQ(_qzp_dt_remove(fd, &out), 0);
    qz_free(out);
    ASSERT_EQ(_qzp_dt_remove(cd, &out), 0);
    qz_mutex_destroy(&c->conn_mutex);
    qz_free(out);
}

TEST_F(FrameTest, StartTimeComesFromTheClockAndFeedsTheTimeOutSource)
{
    qz_fake_clock clock(1800000000);
    _qzp_api_time_register();
    _qzp_api_timeout_set(30);
    // A new thread has no start time of its own, so it reads 0.
    std::thread([] { EXPECT_EQ(_qzp_api_get_time(), 0); }).join();  // no record yet
    _qzp_api_set_time();
    EXPECT_EQ(_qzp_api_get_time(), 1800000000);
    EXPECT_EQ(_qzp_api_timed_out(), 0);
    // 31 seconds against a limit of 30. Setting the start time again begins a new period, so the
    // next check is back to 0.
    clock.advance_sec(31);
    EXPECT_EQ(_qzp_api_timed_out(), 1);
    _qzp_api_set_time();
    EXPECT_EQ(_qzp_api_timed_out(), 0);
    // The clock has not moved since the last start time, so only the flag can cause this time-out.
    _qzp_api_time_get()->expired = 1;  // what the remote operations set
    EXPECT_EQ(_qzp_api_timed_out(), 1);
    _qzp_api_time_unregister();
}

struct Severity {
    std::vector<std::pair<std::string, int>> seen;
};
// The context is the instance's log_ctx, here the test's Severity on the stack.
void app_log(void *ctx, const char *line, int sev) { static_cast<Severity *>(ctx)->seen.emplace_back(line, sev); }

TEST_F(FrameTest, ClientLogCallbackMapsLevels)
{
    Severity s;
    qzp_instance_t inst{};
    inst.hdr.magic = QZP_INSTANCE_MAGIC;
    inst.log_cb = app_log;
    inst.log_ctx = &s;
    _qzp_log_instance_set(&inst);
    _qzp_fi_set(1, trace.c_str());
    // Client logs on, with severity 2 as the limit for the trace file. The limit doesn't hold for
    // the application's callback, which gets all four lines.
    _qzp_fi_set_client_logs(1, 2);
    for (int level : {3, 4, 6, 7})
        _qzp_client_log_cb(level, ("l" + std::to_string(level)).c_str());
    // inst and s live on this function's stack, so the log must let go of them before the test
    // returns.
    _qzp_log_instance_set(nullptr);
    _qzp_fi_set_client_logs(0, 0);
    // Levels 3, 4, 6 and 7 become severities 1 to 4. The callback gets the bare text; the trace
    // file puts the level's name before it.
    EXPECT_EQ(s.seen, (std::vector<std::pair<std::string, int>>{{"l3", 1}, {"l4", 2}, {"l6", 3}, {"l7", 4}}));
    EXPECT_EQ(traced(), (std::vector<std::string>{"ERROR: l3", "WARN: l4"}));  // severity 2 and below
}

}  // namespace
