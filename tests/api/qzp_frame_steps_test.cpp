// The frame's steps as an export runs them, against the fake client core.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "api/qzp_fi.h"
#include "api/qzp_frame.h"
#include "api/qzp_precert.h"
#include "qzp_api_test_env.h"
#include "support/qzp_core_fake.h"

namespace {

using qzp_test::ApiTest;
using qzp_test::LogCapture;

// A file export as the frame has it: checks, start time, injection, lookup,
// sticky error, the call below, report, release, exit line.
int sample_write(qzp_descriptor_t fd, const void *buf)
{
    static const char *const name = "qzp_write";
    qz_err_t *err = nullptr;
    // Every later step runs only while err is still null, so the first failure decides the result
    // and the steps after it are skipped. A bad descriptor and a null buffer share this branch and
    // the code 5008.
    if (!_qzp_dt_valid(fd) || buf == nullptr)
        err = _qzp_param_failed(name, qz_err_fmt(5008, "Invalid Parameter: qzp_fd %d, buf %p", fd, buf));
    if (err == nullptr) {
        // Start time and injection come before the lookup, so an injected error ends the call with
        // no file looked up.
        _qzp_api_set_time();
        err = _qzp_inject(21);
    }
    // Built outside the conditions so that release() can run on every path, also when nothing was
    // looked up.
    qzp_call call;
    qzp_file_t *file = nullptr;
    if (err == nullptr)
        err = call.file(fd, &file);
    // This check needs the file from the lookup, so a refusal here happens with the connection
    // locked and a reference held. That is why the release below doesn't depend on err.
    if (err == nullptr)
        err = _qzp_file_sticky_error(name, fd, file);
    if (err == nullptr)
        qzp_core_fake_get().calls_below++;  // stands for the call below
    if (err != nullptr)
        qz_log(QZP_API_MODULE, 3, nullptr, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    call.release();
    return _qzp_log_exit_bytes(name, err, 0, fd);
}

// Puts one connection and one file into the descriptor table by hand, without connecting or
// opening anything, so the tests can look at the lock and the reference count directly.
class FrameSteps : public ApiTest {
protected:
    void SetUp() override
    {
        ApiTest::SetUp();
        fake = &qzp_core_fake_reset();
        char tmpl[] = "/tmp/qzp_steps_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        trace = dir + "/trace.log";
        conn = _qzp_allocate_conn(nullptr);
        conn->cd[0] = 3;
        ASSERT_EQ(_qzp_dt_insert(&conn->hdr, &cd), 0);
        file = _qzp_allocate_file();
        file->conn = conn;
        // The sticky error test sets sticky_fd to this same 9; the fake is keyed by this number
        // and not by the table's descriptor.
        file->cl_fd = 9;
        ASSERT_EQ(_qzp_dt_insert(&file->hdr, &fd), 0);
    }
    void TearDown() override
    {
        _qzp_fi_set(0, nullptr);
        // The file goes first because it points to the connection. Only the block with the
        // connection's magic has a mutex to destroy, and that must happen before the block is
        // freed.
        for (qzp_descriptor_t d : {fd, cd}) {
            qzp_dt_hdr_t *out = nullptr;
            EXPECT_EQ(_qzp_dt_remove(d, &out), 0);
            if (out != nullptr && out->magic == QZP_CONN_MAGIC)
                qz_mutex_destroy(&reinterpret_cast<qzp_conn_t *>(out)->conn_mutex);
            qz_free(out);
        }
        std::remove(trace.c_str());
        rmdir(dir.c_str());
        ApiTest::TearDown();
    }
    std::vector<std::string> traced()
    {
        std::vector<std::string> out;
        std::ifstream in(trace);
        for (std::string l; std::getline(in, l);)
            out.push_back(l.substr(l.find('\t') + 1));
        return out;
    }
    qzp_core_fake *fake = nullptr;
    qzp_conn_t *conn = nullptr;
    qzp_file_t *file = nullptr;
    qzp_descriptor_t cd = -1, fd = -1;
    std::string dir, trace;
};

TEST_F(FrameSteps, InvalidParameterReachesNothingBelow)
{
    _qzp_fi_set(1, trace.c_str());
    char b = 0;
    // The flipped bit gives a number that differs from a live descriptor in one place only, and it
    // must still be refused.
    EXPECT_EQ(sample_write(fd ^ 0x10000, &b), 5008);
    EXPECT_EQ(sample_write(fd, nullptr), 5008);
    EXPECT_EQ(fake->calls_below, 0);
    auto lines = traced();
    // Two refused calls give two lines each: one for the parameters and one for the exit.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Function: qzp_write, Params: Invalid Parameter");
    EXPECT_EQ(lines[1].rfind("Function: qzp_write, Exit with return code: err[5008], byte_count[0], qzp_fd[", 0), 0u);
    EXPECT_EQ(sample_write(fd, &b), 0);
    EXPECT_EQ(fake->calls_below, 1);
}

TEST_F(FrameSteps, StickyErrorRefusesBeforeTheCall)
{
    // Matches the file's cl_fd, so the lookup succeeds and the refusal comes from the sticky
    // check.
    fake->sticky_fd = 9;
    fake->sticky_error = 5009;
    char b = 0;
    EXPECT_EQ(sample_write(fd, &b), 5009);
    EXPECT_EQ(fake->calls_below, 0);
    EXPECT_TRUE(LogCapture::contains("qzp_write() Aborting API processing because qzp_fd[" + std::to_string(fd) +
                                     "] has previous error[5009] set"));
    EXPECT_EQ(conn->conn_mutex.lock_state, 0u);  // released all the same
    EXPECT_EQ(file->hdr.ref_cnt, 0);
}

TEST_F(FrameSteps, InjectionOnlyInModeOne)
{
    // The rule is marked CONTINUOUS, so the success of the second call comes from mode 0 and not
    // from a rule that was used up.
    std::string text = "[ERROR_INJECTION]\n1\n[QZP_WRITE] [QZ_ERR_IO] [ON_OCCURRENCE] = [1] [CONTINUOUS]\n";
    FILE *f = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(f, nullptr);
    qzppc_load_stream(f, dir.c_str());
    std::fclose(f);
    char b = 0;
    EXPECT_EQ(sample_write(fd, &b), 5009);
    EXPECT_EQ(fake->calls_below, 0);
    _qzp_fi_set(0, nullptr);
    EXPECT_EQ(sample_write(fd, &b), 0);
    // rmdir in TearDown removes only an empty directory, so this log has to go first.
    std::remove((dir + "/stravo_precert.log").c_str());
}

TEST_F(FrameSteps, InternalFailureIsOneLine)
{
    // A null error is passed through as 0, so callers can hand over their result without testing
    // it.
    EXPECT_EQ(_qzpi_log_failure("qzpi_thing", nullptr), 0);
    EXPECT_EQ(_qzpi_log_failure("qzpi_thing", qz_err_fmt(5045, "not here")), 5045);
    EXPECT_TRUE(LogCapture::has(3, "] qzpi_thing() failed, Err: 5045-not here"));
}

}  // namespace
