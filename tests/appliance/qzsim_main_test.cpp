// The qzsim program: its help, and serving on a free port until SIGTERM.
#include "appliance/qzsim_calllog.h"
#include "appliance/qzsim_nfs_session.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// pid stays -1 when no process was started, which the tests check before going on. The stream
// belongs to this struct until wait_exit closes it.
struct child {
    pid_t pid = -1;
    FILE *out = nullptr;
};

// Starts qzsim with args, its standard output on a pipe.
child spawn(std::vector<std::string> args)
{
    int fds[2];
    child c;
    if (pipe(fds) != 0)
        return c;
    // The pointers refer to exe and to the strings in args, so both must stay unchanged until
    // execv. args is taken by value to get writable characters.
    std::vector<char *> argv;
    std::string exe = QZSIM_EXE_PATH;
    argv.push_back(exe.data());
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    c.pid = fork();
    if (c.pid == 0) {
        // Makes the pipe the child's standard output; the two original descriptors are then
        // surplus and are closed.
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execv(exe.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, and 127 differs from the codes 0 and 2 that the tests expect.
        _exit(127);
    }
    // The parent must give up its copy of the write end, or reading would never meet end of file
    // after the child exits.
    close(fds[1]);
    c.out = fdopen(fds[0], "r");
    return c;
}

// Waits for the child, closes its stream and returns the exit code, or -1 when a signal ended it.
// A SIGTERM that qzsim did not catch would therefore fail the comparison with 0.
int wait_exit(child &c)
{
    int st = 0;
    waitpid(c.pid, &st, 0);
    if (c.out)
        fclose(c.out);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(QzsimMainTest, HelpDocumentsEveryOption)
{
    child c = spawn({"--help"});
    ASSERT_GT(c.pid, 0);
    std::string text;
    char buf[256];
    // Reads to end of file before waiting, since a child blocked on a full pipe would never exit.
    while (fgets(buf, sizeof buf, c.out))
        text += buf;
    EXPECT_EQ(wait_exit(c), 0);
    for (const char *opt : {"--port", "--ipv6", "--nodes", "--protocol-version", "--user", "--profile", "--set",
                            "--idle-timeout-ms", "--log-level", "--tls-cert", "--tls-key", "--tls-client-ca",
                            "--data-dir", "--calls-log-max", "--stream-comp", "--fault", "--help",
                            "user NAME:PASSWORD", "unit NAME"})
        EXPECT_NE(text.find(opt), std::string::npos) << opt;
    // Each pair must be refused with 2 while the options are read. Port 70000 is above 65535,
    // stream codec 7 is above 6, and "proc=62 nth=2" picks a call but names no action.
    for (std::vector<std::string> args : {std::vector<std::string>{"--port", "70000"}, {"--nodes", "0"},
                                          {"--user", "nopassword"}, {"--set", "no-such-setting 1"},
                                          {"--profile", "/nonexistent/profile"}, {"--stream-comp", "7"},
                                          {"--fault", "proc=62 nth=2"}, {"--fault", "proc=62 nth=2 drop_before x"},
                                          {"--fault", "proc=6x2 drop_before"}}) {
        child bad = spawn(args);
        EXPECT_EQ(wait_exit(bad), 2) << args[0] << " " << args[1];
    }
}

TEST(QzsimMainTest, ServesOnAFreePortUntilTerminated)
{
    // The process id in the name keeps test runs at the same time apart.
    std::string dir = std::filesystem::temp_directory_path() / ("qzsim-main-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
        // The inner block closes the file, so its text is on disk before the child reads it.
        std::ofstream pf(dir + "/profile");
        pf << "# two nodes, one unit on the second\nnodes 2\nnode-name 1 second\nunit su node=1 read-only\n";
    }
    child c = spawn({"--port", "0", "--protocol-version", "42", "--data-dir", dir, "--profile", dir + "/profile",
                     "--user", "backup:secret:admin,backup"});
    ASSERT_GT(c.pid, 0);
    char line[256] = {};
    // Blocks until the server is listening, which replaces a sleep or a retry loop.
    ASSERT_NE(fgets(line, sizeof line, c.out), nullptr);
    unsigned port = 0;
    ASSERT_EQ(sscanf(line, "qzsim listening on 127.0.0.1:%u", &port), 1) << line;
    ASSERT_NE(fgets(line, sizeof line, c.out), nullptr);
    // Node 0 has no name in the profile and shows the default one; node 1 shows the name set
    // there. Both use the same port on different loopback addresses.
    EXPECT_EQ(std::string(line), "qzsim node 0 qzsim-0 on 127.0.0.1:" + std::to_string(port) + "\n");
    ASSERT_NE(fgets(line, sizeof line, c.out), nullptr);
    EXPECT_EQ(std::string(line), "qzsim node 1 second on 127.0.0.2:" + std::to_string(port) + "\n");
    std::ifstream pf(dir + "/port");
    unsigned file_port = 0;
    pf >> file_port;
    EXPECT_EQ(file_port, port);

    {
        qzsim::nfs_session s;
        // The port is given twice because NFS and MOUNT are served on one port.
        ASSERT_TRUE(s.open(static_cast<std::uint16_t>(port), static_cast<std::uint16_t>(port)));
        qzsim::fh root, su, d;
        ASSERT_EQ(s.mount("/data/col1/", &root), 0);
        // The profile's storage unit is there.
        ASSERT_EQ(s.mount("/data/col1/su", &su), 0);
        EXPECT_EQ(s.mkdir(su, "d", &d), 0);
    }
    // The call log is read only after the process has ended, when nothing more is written to it.
    kill(c.pid, SIGTERM);
    EXPECT_EQ(wait_exit(c), 0);
    std::ifstream log(dir + "/calls.log");
    std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("MOUNTPROC3_MNT"), std::string::npos) << all;
    EXPECT_NE(all.find("NFSPROC3_MKDIR"), std::string::npos) << all;
    EXPECT_NE(all.find(" conn="), std::string::npos) << all;
    std::filesystem::remove_all(dir);
}

// Drives the log class directly. A line is 99 characters and its newline, so ten lines fill the
// limit of 1000 bytes, and 100 lines are enough to fill the current file and three old ones and to
// push older lines out.
TEST(QzsimMainTest, CallLogRotatesBySize)
{
    std::string dir = std::filesystem::temp_directory_path() / ("qzsim-rot-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
        qzsim::rotating_log log;
        ASSERT_TRUE(log.open(dir + "/calls.log", 1000, 3));
        for (int i = 0; i < 100; i++)
            log.write(std::string(99, static_cast<char>('a' + i % 26)));
    }
    for (const char *f : {"calls.log", "calls.log.1", "calls.log.2", "calls.log.3"}) {
        ASSERT_TRUE(std::filesystem::exists(dir + "/" + f)) << f;
        EXPECT_LE(std::filesystem::file_size(dir + "/" + f), 1000u) << f;
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/calls.log.4"));
    // The newest lines are in calls.log: the last one written was 'a' + 99 % 26.
    std::ifstream in(dir + "/calls.log");
    std::string line, last;
    while (std::getline(in, line))
        last = line;
    // 99 % 26 is 21, so the last line consists of the letter 'v'.
    EXPECT_EQ(last, std::string(99, static_cast<char>('a' + 99 % 26)));
    std::filesystem::remove_all(dir);
}

// A rule given on the command line is in force from the first call and acts
// on exactly the call it picks.
TEST(QzsimMainTest, FaultRuleFromTheCommandLineActsOnItsCall)
{
    // prog= keeps calls of the MOUNT program out of the count. Procedure 9 is MKDIR, so nth=1
    // picks the first MKDIR and answers it with 28.
    child c = spawn({"--port", "0", "--fault", "prog=100003 proc=9 nth=1 status=28", "--set", "unit su"});
    ASSERT_GT(c.pid, 0);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, c.out), nullptr);
    unsigned port = 0;
    ASSERT_EQ(sscanf(line, "qzsim listening on 127.0.0.1:%u", &port), 1) << line;
    {
        qzsim::nfs_session s;
        ASSERT_TRUE(s.open(static_cast<std::uint16_t>(port), static_cast<std::uint16_t>(port)));
        qzsim::fh su, d;
        ASSERT_EQ(s.mount("/data/col1/su", &su), 0);
        EXPECT_EQ(s.mkdir(su, "d", &d), 28) << "the first MKDIR: the rule's status";
        EXPECT_EQ(s.mkdir(su, "d", &d), 0) << "the second: the rule is spent";
    }
    kill(c.pid, SIGTERM);
    EXPECT_EQ(wait_exit(c), 0);
}

}  // namespace
