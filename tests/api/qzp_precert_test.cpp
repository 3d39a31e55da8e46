/*
 * Exercises the precert harness from its settings text to its trace log: parsing, fault lines,
 * injection, rotation, the settings file and the debug-parameter export. Most tests feed text
 * through load(), which fills the global g_qzppc and the fault table, and then check those
 * globals, the injected errors or the log written to a temporary directory. Because that state is
 * shared by the whole process, the fixture clears it after each test. Injection tests must also
 * call qzppc_init_fault_tables() after loading.
 */
#include "api/qzp_precert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/qzp_fi_priv.h"
#include "api/qzp_frame.h"
#include "qzp_api_test_env.h"
#include "support/qz_time_fake.h"

namespace {

using qzp_test::ApiTest;

// Gives each test its own directory, which load() passes as the default place for the logs.
class PrecertTest : public ApiTest {
protected:
    void SetUp() override
    {
        ApiTest::SetUp();
        char tmpl[] = "/tmp/qzp_precert_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        unsetenv("STRAVO_PRECERT_DIR");
        {
            // The clear routine expects its caller to hold the trace lock. The inner block
            // releases the lock before the directory is deleted.
            std::lock_guard<std::mutex> g(g_qzppc_trace_lock);
            qzppc_clear_locked();
        }
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        ApiTest::TearDown();
    }
    void load(const std::string &text)
    {
        // The stream is opened for reading only, so the const text behind the cast is not written.
        FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        ASSERT_NE(f, nullptr);
        qzppc_load_stream(f, dir.c_str());
        std::fclose(f);
    }
    // A missing file reads as an empty string, so the expectation on its content fails and names
    // the problem.
    std::string read_file(const std::string &p)
    {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write_file(const std::string &p, const std::string &text) { std::ofstream(p) << text; }
    std::string dir;
};

TEST_F(PrecertTest, TablesTranscribedOnce)
{
    // Spot checks along the table tie names to ids, since the other tests address faults by
    // number, such as 21 for QZP_WRITE and 49 for QZP_STAT64.
    EXPECT_STREQ(qzppc_api_names[0], "QZP_UNDEFINED");
    EXPECT_STREQ(qzppc_api_names[25], "QZP_STAT");
    EXPECT_STREQ(qzppc_api_names[49], "QZP_STAT64");
    EXPECT_STREQ(qzppc_api_names[64], "QZP_GET_ERROR_INFO");
    EXPECT_STREQ(qzppc_api_names[118], "QZP_GET_RETENTION_TIME_EXT");
    EXPECT_STREQ(qzppc_api_names[121], "QZP_API_TBD");
    struct Case {
        qz_uint32_t id, percent;
    } cases[] = {{0, 0}, {4, 1}, {20, 2}, {52, 5}, {58, 5}, {15, 20}, {96, 20}, {3, 10}, {118, 10}, {121, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(qzppc_default_percent(c.id), c.percent) << c.id;
    EXPECT_EQ(qzppc_err_name_count, 47);
}

TEST_F(PrecertTest, SettingsGrammar)
{
    constexpr qz_uint64_t MiB = 1024 * 1024;
    // Sizes are in MiB and capped at 1 GiB, so 5 gives 5 MiB and 2048 gives 1 GiB. Zero, trailing
    // text and a number that overflows fall back to 1 GiB. The file count is capped at 100, and a
    // negative one gives 0. In the last row nothing after the OK line is read, so the count of 3
    // has no effect.
    struct Case {
        const char *text;
        qz_uint64_t size;
        qz_uint32_t files;
        qz_uint8_t mode;
    } cases[] = {
        {"log_file_size=2048\n", QZPPC_GIB, 0, 1},
        {"log_file_size=5\n", 5 * MiB, 0, 1},
        {"log_file_size=0\n", QZPPC_GIB, 0, 1},
        {"log_file_size=10x\n", QZPPC_GIB, 0, 1},
        {"log_file_size=99999999999999999999\n", QZPPC_GIB, 0, 1},
        {"num_log_files=250\n", QZPPC_GIB, 100, 1},
        {"num_log_files=7\n  # comment\n", QZPPC_GIB, 7, 1},
        {"num_log_files=7 \n", QZPPC_GIB, 7, 1},  // trimmed
        {"num_log_files=-1\n", QZPPC_GIB, 0, 1},
        {"precert_enabled=false\n", QZPPC_GIB, 0, 0},
        {"*** QZP_PRECERT_INI OK ***\nnum_log_files=3\n", QZPPC_GIB, 0, 1},
    };
    for (const auto &c : cases) {
        // Each load must start again from the defaults: the row with -1 expects 0 files although
        // the row before it set 7.
        load(c.text);
        EXPECT_EQ(g_qzppc.log_file_size, c.size) << c.text;
        EXPECT_EQ(g_qzppc.num_log_files, c.files) << c.text;
        EXPECT_EQ(_qzp_fi_mode(), c.mode) << c.text;
        EXPECT_EQ(g_qzppc.fisl_local_dump.load(), 1) << c.text;
        EXPECT_EQ(g_qzppc.fisl_enabled.load(), 1) << c.text;
    }
    // The bracketed sections take their value from the line after the heading, unlike the
    // key=value settings.
    load("qzcl_logs_include=true\nqzcl_logs_sev=2\nfisl_enabled=false\nfisl_local_dump=false\n"
         "[SEED]\n42\n[ERROR_INJECTION]\n1\n");
    EXPECT_TRUE(_qzp_fi_client_logs_included(2));
    // The level set is the highest one included, so 2 passes and 3 does not.
    EXPECT_FALSE(_qzp_fi_client_logs_included(3));
    EXPECT_EQ(g_qzppc.fisl_enabled.load(), 0);
    EXPECT_EQ(g_qzppc.fisl_local_dump.load(), 0);
    EXPECT_EQ(qzppc_seed(), 42u);
    EXPECT_TRUE(qzppc_injection_on());
    load("qzcl_logs_sev=9\n");
    // A level above the range is lowered to 4 and not rejected.
    EXPECT_EQ(g_qzppc.qzcl_logs_sev.load(), 4u);
}

TEST_F(PrecertTest, LogNameAndDirectoryAreChecked)
{
    // A name holding a slash is dropped and the default kept, so a log name cannot lead out of the
    // log directory.
    load("log_file_name=../../etc/x\n");
    EXPECT_STREQ(g_qzppc.log_file_name, "stravo_precert.log");
    load("log_file_name=a/b\n");
    EXPECT_STREQ(g_qzppc.log_file_name, "stravo_precert.log");
    load("log_file_dir=/nonexistent/dir\nlog_file_name=mine.log\n");
    // The two settings are judged separately: the missing directory falls back to the one given to
    // load(), while the valid name is still used.
    EXPECT_EQ(std::string(g_qzppc.log_path), dir + "/mine.log");
    std::string sub = dir + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    load("log_file_dir=" + sub + "\n");
    EXPECT_EQ(std::string(g_qzppc.log_path), sub + "/stravo_precert.log");
    // The dump follows the chosen directory too, under its own fixed name.
    EXPECT_EQ(std::string(g_qzppc.dump_path), sub + "/stravo_fisl.log");
}

TEST_F(PrecertTest, FaultLinesTakeTheLongestNames)
{
    // QZP_STAT is a prefix of QZP_STAT64, so a match that stopped at the shorter name would put
    // the first line on entry 25 instead of 49.
    load("[QZP_STAT64] [QZ_ERR_RPC_CORRUPTED] [ON_OCCURRENCE] = [3] [ONE_SHOT]\n"
         "[QZP_WRITE] [QZ_ERR_IO] [RANDOM] = [1] [ONE_SHOT]\n"
         "[QZP_READ] [QZ_ERR_IO] [QZ_FI_NO_FAULT] = [1] [ONE_SHOT]\n"
         "[QZP_MKDIR] [QZ_ERR_IO] [AFTER_TIME] = [0x10] [CONTINUOUS]\n"
         "[QZP_RMDIR] [QZ_ERR_IO] [AFTER_TIME] = [5]\n");  // no trigger bracket: none
    const qzppc_fault_t *f = qzppc_fault(49);
    EXPECT_EQ(f->err_code, 5068u);
    EXPECT_EQ(f->fault_type, static_cast<qz_uint32_t>(ON_OCCURRENCE));
    EXPECT_EQ(f->inject_when, 3u);
    // Entry 25, QZP_STAT, must stay empty, which shows that the longer name won.
    EXPECT_EQ(qzppc_fault(25)->fault_type, 0u);
    EXPECT_EQ(qzppc_fault(21)->fault_type, 0u);  // RANDOM refused
    EXPECT_EQ(qzppc_fault(20)->fault_type, 0u);
    // The number may be hexadecimal: 0x10 is stored as 16.
    EXPECT_EQ(qzppc_fault(34)->inject_when, 16u);
    EXPECT_EQ(qzppc_fault(34)->trigger, static_cast<qz_uint32_t>(CONTINUOUS));
    EXPECT_EQ(qzppc_fault(35)->fault_type, 0u);
    // Echoed into the trace log.
    std::string log = read_file(dir + "/stravo_precert.log");
    EXPECT_NE(log.find("[QZP_STAT64] [QZ_ERR_RPC_CORRUPTED] [ON_OCCURRENCE] = [3] [ONE_SHOT]\n"), std::string::npos);
    EXPECT_NE(log.find("PRE CERT PARAMS File:'stravo_precert.ini'\n"), std::string::npos);
}

TEST_F(PrecertTest, InjectionOnOccurrenceAndAfterTime)
{
    // AFTER_TIME faults are timed on this clock, so it has to be in place before the tables are
    // prepared.
    qz_fake_clock clock(1700000000);
    load("[ERROR_INJECTION]\n1\n"
         "[QZP_WRITE] [QZ_ERR_IO] [ON_OCCURRENCE] = [3] [ONE_SHOT]\n"
         "[QZP_READ] [QZ_ERR_NOMEM] [ON_OCCURRENCE] = [3] [CONTINUOUS]\n"
         "[QZP_MKDIR] [QZ_ERR_EXIST] [AFTER_TIME] = [60] [ONE_SHOT]\n");
    qzppc_init_fault_tables();
    std::vector<int> write, read;
    // Two faults with the same count of 3 run side by side and differ only in their trigger. Entry
    // i of each list is the result of call i + 1.
    for (int i = 0; i < 5; i++) {
        write.push_back(qz_errno(qzppc_inject_error_full(21)));
        read.push_back(qz_errno(qzppc_inject_error_full(20)));
    }
    // ONE_SHOT injects at the third call and then stops, while CONTINUOUS injects from the third
    // call onwards.
    EXPECT_EQ(write, (std::vector<int>{0, 0, 5009, 0, 0}));
    EXPECT_EQ(read, (std::vector<int>{0, 0, 5001, 5001, 5001}));
    EXPECT_EQ(qzppc_inject_error_full(34), nullptr);
    // Exactly 60 seconds are enough; the fault does not need the time to be exceeded.
    clock.advance_sec(60);
    qz_err_t *e = qzppc_inject_error_full(34);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), 5056);
    EXPECT_STREQ(qz_errstr(e), "Injected Error");
    EXPECT_EQ(qzppc_inject_error_full(34), nullptr);
    // Calls go on being counted after the single shot is spent, so 5 calls stand beside 1 error.
    EXPECT_EQ(qzppc_fault(21)->calls, 5u);
    EXPECT_EQ(qzppc_fault(21)->errors, 1u);
    std::string log = read_file(dir + "/stravo_precert.log");
    EXPECT_NE(log.find("Injecting Error for function QZP_WRITE, Error [QZ_ERR_IO] = [5009] "), std::string::npos);
    // The statistics are written to the log at shutdown, so the file has to be read again.
    qzppc_shutdown();
    log = read_file(dir + "/stravo_precert.log");
    EXPECT_NE(log.find("API CALL STATISTICS"), std::string::npos);
    // Read against the heading checked next, the row says 2 percent, 5 calls, 1 error, due at call
    // 3, injected.
    EXPECT_NE(log.find("               QZP_WRITE \t5009\tON_OCCURRENCE\tONE_SHOT\t2\t5\t1\t3\tTRUE\n"),
              std::string::npos);
    EXPECT_NE(log.find("                API Name \tError \tType \t\tTrigger\t\tPrcnt\tCalls\tErrors\tWhen  \tInjected\n"),
              std::string::npos);
}

TEST_F(PrecertTest, RotationMovesOnlyOwnRegularFiles)
{
    load("num_log_files=2\nlog_file_size=1\n");
    std::string log = std::string(g_qzppc.log_path);
    // The echoed settings already fill part of the file, so their length is measured here and
    // added to the expected size.
    size_t harness = read_file(log).size();  // the settings echoed: not counted
    // An older log in slot 1 shows the shift: it must move to slot 2 before the current log takes
    // its place.
    write_file(log + ".1", "old one\n");
    std::string line(600 * 1024, 'x');
    line += '\n';
    // One line is 614401 bytes, below the limit of 1048576, and two are 1228802. The second append
    // therefore passes the limit and triggers the rotation after it is written, so both lines end
    // up together in slot 1.
    ASSERT_EQ(_qzp_fi_trace_append(line.data(), static_cast<qz_uint32_t>(line.size())), 0);
    ASSERT_EQ(_qzp_fi_trace_append(line.data(), static_cast<qz_uint32_t>(line.size())), 0);  // passes 1 MiB
    EXPECT_EQ(read_file(log + ".2"), "old one\n");
    EXPECT_EQ(read_file(log + ".1").size(), harness + 2 * line.size());
    // Rotation leaves no current log behind; the next append creates it.
    EXPECT_NE(access(log.c_str(), F_OK), 0);
    struct stat st;
    ASSERT_EQ(stat((log + ".1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Something else at a rotation name is left alone, and not replaced.
    std::string target = dir + "/target";
    write_file(target, "keep");
    ASSERT_EQ(std::remove((log + ".2").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), (log + ".2").c_str()), 0);
    // Two more lines pass the limit again, this time with a link in the slot that the older log
    // would move to.
    ASSERT_EQ(_qzp_fi_trace_append(line.data(), static_cast<qz_uint32_t>(line.size())), 0);
    ASSERT_EQ(_qzp_fi_trace_append(line.data(), static_cast<qz_uint32_t>(line.size())), 0);
    EXPECT_EQ(read_file(target), "keep");
    // lstat looks at the link itself, where stat would follow it and report the target.
    EXPECT_EQ(lstat((log + ".2").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(PrecertTest, NoRotationWithoutACount)
{
    load("log_file_size=1\n");
    size_t harness = read_file(g_qzppc.log_path).size();
    // Three lines of 716800 bytes come to more than twice the limit, so a rotation would have had
    // to happen if a missing count allowed it.
    std::string line(700 * 1024, 'y');
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(_qzp_fi_trace_append(line.data(), static_cast<qz_uint32_t>(line.size())), 0);
    EXPECT_EQ(read_file(g_qzppc.log_path).size(), harness + 3 * line.size());
    EXPECT_NE(access((std::string(g_qzppc.log_path) + ".1").c_str(), F_OK), 0);
}

TEST_F(PrecertTest, SettingsFileOnlyFromTheNamedDirectoryAndNeverThroughALink)
{
    // With no directory named, no settings file is read and the mode stays 0, while fisl_enabled
    // still has its default of 1.
    unsetenv("STRAVO_PRECERT_DIR");
    qzppc_load_config();
    EXPECT_EQ(_qzp_fi_mode(), 0u);
    EXPECT_EQ(g_qzppc.fisl_enabled.load(), 1);
    setenv("STRAVO_PRECERT_DIR", dir.c_str(), 1);
    qzppc_load_config();
    EXPECT_EQ(_qzp_fi_mode(), 0u);  // no file there
    std::string real = dir + "/real.ini";
    // The same content is offered first through a link and then as a regular file, so the link
    // alone explains the different outcomes.
    write_file(real, "num_log_files=4\n");
    ASSERT_EQ(symlink(real.c_str(), (dir + "/stravo_precert.ini").c_str()), 0);
    qzppc_load_config();
    EXPECT_EQ(_qzp_fi_mode(), 0u);
    ASSERT_EQ(std::remove((dir + "/stravo_precert.ini").c_str()), 0);
    // Renaming puts the regular file under the expected name without changing its content.
    ASSERT_EQ(rename(real.c_str(), (dir + "/stravo_precert.ini").c_str()), 0);
    qzppc_load_config();
    EXPECT_EQ(_qzp_fi_mode(), 1u);
    EXPECT_EQ(g_qzppc.num_log_files, 4u);
    EXPECT_EQ(std::string(g_qzppc.log_path), dir + "/stravo_precert.log");
    struct stat st;
    ASSERT_EQ(stat(g_qzppc.log_path, &st), 0);
    // The log is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PrecertTest, DebugParams)
{
    EXPECT_EQ(qzpi_set_debug_params(nullptr), 5008);
    qzpi_debug_params_t p{};
    p.version = 2;
    EXPECT_EQ(qzpi_set_debug_params(&p), 5045);
    p.version = 1;
    p.mode = 1;
    std::snprintf(p.log_file_name, sizeof(p.log_file_name), "%s", "api.log");
    std::snprintf(p.log_file_dir, sizeof(p.log_file_dir), "%s", (dir + "/missing").c_str());
    // A directory that does not exist and, below, a path that is a plain file give the same code.
    EXPECT_EQ(qzpi_set_debug_params(&p), 5049);
    write_file(dir + "/afile", "x");
    std::snprintf(p.log_file_dir, sizeof(p.log_file_dir), "%s", (dir + "/afile").c_str());
    EXPECT_EQ(qzpi_set_debug_params(&p), 5049);
    std::snprintf(p.log_file_name, sizeof(p.log_file_name), "%s", "x/y");
    // The directory is still the plain file from the step before, so getting 5008 and not 5049
    // shows that the name is checked first.
    EXPECT_EQ(qzpi_set_debug_params(&p), 5008);
    // Root is not held back by permission bits and could write to a directory of mode 0500, so the
    // case is skipped for it.
    if (geteuid() != 0) {
        std::string ro = dir + "/ro";
        ASSERT_EQ(mkdir(ro.c_str(), 0500), 0);
        std::snprintf(p.log_file_name, sizeof(p.log_file_name), "%s", "api.log");
        std::snprintf(p.log_file_dir, sizeof(p.log_file_dir), "%s", ro.c_str());
        EXPECT_EQ(qzpi_set_debug_params(&p), 5075);
    }
    std::snprintf(p.log_file_name, sizeof(p.log_file_name), "%s", "api.log");
    std::snprintf(p.log_file_dir, sizeof(p.log_file_dir), "%s", dir.c_str());
    // Zero asks for the defaults, which here are 1 GiB and 100 files. In a settings file a missing
    // count gives 0 and so no rotation.
    p.log_file_size = 0;
    p.num_log_files = 0;
    ASSERT_EQ(qzpi_set_debug_params(&p), 0);
    EXPECT_EQ(_qzp_fi_mode(), 1u);
    EXPECT_EQ(g_qzppc.log_file_size, QZPPC_GIB);
    EXPECT_EQ(g_qzppc.num_log_files, 100u);
    // This route switches on the logging only; error injection stays off.
    EXPECT_FALSE(qzppc_injection_on());
    std::string log = read_file(dir + "/api.log");
    EXPECT_NE(log.find("PRE CERT PARAMS API:'qzpi_configure_precert_logs'\n"), std::string::npos);
    // The call that turns the log on is itself recorded in it, because its exit line is written
    // after the new mode has taken effect.
    EXPECT_NE(log.find("Function: qzpi_set_debug_params, Exit with return code: err[0]"), std::string::npos);
    // Only the mode changes; the remaining fields stay valid, and the same call turns the harness
    // off.
    p.mode = 0;
    ASSERT_EQ(qzpi_set_debug_params(&p), 0);
    EXPECT_EQ(_qzp_fi_mode(), 0u);
}

}  // namespace
