// The demo program as the end-to-end test of the library: small backups
// through the exported interface, plain and with each TLS mode, an
// independent NFSv3 read (libnfs's nfs-cp) of what it wrote, and bad input
// that must end in a clear error and a non-zero exit, never a hang.
#include "stravo.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

namespace fsys = std::filesystem;

std::string find_in_path(const std::string &prog)
{
    const char *path = std::getenv("PATH");
    std::string all = path ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= all.size();) {
        std::size_t end = all.find(':', at);
        if (end == std::string::npos)
            end = all.size();
        fsys::path p = fsys::path(all.substr(at, end - at)) / prog;
        if (access(p.c_str(), X_OK) == 0)
            return p;
        at = end + 1;
    }
    return "";
}

std::string slurp(const fsys::path &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct temp_dir {
    fsys::path path;
    temp_dir()
    {
        std::string t = (fsys::temp_directory_path() / "stravo-demo-test-XXXXXX").string();
        if (mkdtemp(t.data()) != nullptr)
            path = t;
    }
    ~temp_dir()
    {
        std::error_code ec;
        if (!path.empty())
            fsys::remove_all(path, ec);
    }
};

// Starts args[0] with standard output and error into files (or a pipe for
// out_fd), the environment plus extra.
pid_t spawn(const std::vector<std::string> &args, const std::vector<std::string> &extra_env, int out_fd,
            const fsys::path &err_file)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text(extra_env);
    for (char **e = environ; *e != nullptr; e++)
        if (std::string(*e).rfind("STRAVO_DEMO_PASSWORD=", 0) != 0)
            env_text.push_back(*e);
    std::vector<char *> envp;
    for (auto &e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    if (!err_file.empty())
        posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// The child's exit code, bounded: one still running after timeout_ms is
// killed and reported as -1 (a hang).
int exit_code(pid_t pid, int timeout_ms)
{
    int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    struct pollfd p = {pfd, POLLIN, 0};
    bool ended = pfd >= 0 && poll(&p, 1, timeout_ms) == 1;
    if (pfd >= 0)
        close(pfd);
    if (!ended)
        kill(pid, SIGKILL);
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !ended)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

struct demo_run {
    int code = -1;
    std::string out, err;
    std::map<std::string, std::string> report;
    std::uint64_t num(const std::string &k) const
    {
        auto it = report.find(k);
        return it == report.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10);
    }
};

demo_run run_demo(const temp_dir &tmp, std::vector<std::string> args, const std::vector<std::string> &env = {})
{
    demo_run r;
    fsys::path out = tmp.path / "demo.out", err = tmp.path / "demo.err", rep = tmp.path / "demo.report";
    fsys::remove(rep);
    args.insert(args.begin(), STRAVO_DEMO_EXE);
    args.insert(args.end(), {"--report", rep.string()});
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = spawn(args, env, fd, err);
    if (fd >= 0)
        close(fd);
    if (pid < 0)
        return r;
    r.code = exit_code(pid, 50 * 1000);
    r.out = slurp(out);
    r.err = slurp(err);
    std::ifstream f(rep);
    std::string k, v;
    while (f >> k >> v)
        r.report[k] = v;
    return r;
}

std::string sha256_of(const fsys::path &p)
{
    std::string data = slurp(p);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; i++) {
        s += d[md[i] >> 4];
        s += d[md[i] & 15];
    }
    return s;
}

// The simulated appliance, started by the test as an appliance the demo is
// pointed at (--host).
struct appliance {
    pid_t pid = -1;
    unsigned port = 0;
    // extra: further qzsim arguments (fault rules, a data directory).
    bool start(const temp_dir &tmp, const std::string &profile_text, const std::vector<std::string> &extra = {})
    {
        fsys::path prof = tmp.path / "profile";
        std::ofstream(prof) << profile_text;
        fsys::permissions(prof, fsys::perms::owner_read | fsys::perms::owner_write);
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        std::vector<std::string> args = {QZSIM_EXE, "--port", "0", "--profile", prof.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        pid = spawn(args, {}, fds[1], {});
        close(fds[1]);
        std::string line;
        char ch = 0;
        struct pollfd p = {fds[0], POLLIN, 0};
        while (line.size() < 200 && poll(&p, 1, 30 * 1000) == 1 && read(fds[0], &ch, 1) == 1 && ch != '\n')
            line += ch;
        close(fds[0]);
        return pid > 0 && std::sscanf(line.c_str(), "qzsim listening on 127.0.0.1:%u", &port) == 1;
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    ~appliance()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            exit_code(pid, 30 * 1000);
        }
    }
};

// The error number the demo named ("(error N)") and whether its text is the
// library's text of that number.
bool names_library_error(const std::string &err, int *num)
{
    std::size_t at = err.rfind("(error ");
    if (at == std::string::npos)
        return false;
    *num = std::atoi(err.c_str() + at + 7);
    return *num != 0 && err.find(std::string(qzp_errstr(*num)) + " (error ") != std::string::npos;
}

class DemoRoundTrip : public testing::TestWithParam<const char *> {};

TEST_P(DemoRoundTrip, BothBackupsReadBackEqualAndTheSecondSendsFarLess)
{
    temp_dir tmp;
    ASSERT_FALSE(tmp.path.empty());
    std::vector<std::string> args = {"--size", "4M"};
    if (std::string(GetParam()) != "plain")
        args.insert(args.end(), {"--tls", GetParam()});
    demo_run r = run_demo(tmp, args);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.num("backup1.logical"), 4u << 20);
    EXPECT_EQ(r.num("backup1.read_equal"), 1u);
    EXPECT_EQ(r.num("backup2.read_equal"), 1u);
    EXPECT_EQ(r.report["backup1.sha256"], r.report["backup1.read_sha256"]);
    EXPECT_NE(r.report["backup1.sha256"], r.report["backup2.sha256"]);
    if ((r.num("capability") & 0x10u) == 0)
        GTEST_SKIP() << "the simulated appliance reports no deduplicating streams (capability 0x10): "
                        "the round trip went as plain NFS writes";
    // Content-defined segments find most of backup 1 in backup 2.
    std::uint64_t sent1 = r.num("backup1.sent"), sent2 = r.num("backup2.sent");
    EXPECT_GT(sent1, 0u);
    EXPECT_LT(sent2 * 4, sent1) << r.out;
    if (r.report.count("backup2.appliance.refs_asked") != 0) {
        EXPECT_LT(r.num("backup2.appliance.refs_asked") * 4, r.num("backup2.appliance.refs_received")) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Tls, DemoRoundTrip, testing::Values("plain", "anon", "psk", "cert"),
                         [](const testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

TEST(DemoIndependentRead, NfsCpReadsBackup1AsWritten)
{
    std::string nfs_cp = find_in_path("nfs-cp");
    if (nfs_cp.empty())
        GTEST_SKIP() << "nfs-cp is not installed (Debian package libnfs-utils; scripts/deps.sh installs it)";
    temp_dir tmp;
    ASSERT_FALSE(tmp.path.empty());
    appliance sim;
    ASSERT_TRUE(sim.start(tmp, "user demo:s3cret roles=admin\nunit demo\ncapabilities 16\n"));
    demo_run r = run_demo(tmp, {"--host", sim.host(), "--size", "3M"}, {"STRAVO_DEMO_PASSWORD=s3cret"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_EQ(r.report["backup1.path"], "demo/backup-1.img");

    fsys::path copy = tmp.path / "backup-1.copy";
    std::string url = "nfs://127.0.0.1/data/col1/demo/backup-1.img?version=3&nfsport=" + std::to_string(sim.port) +
                      "&mountport=" + std::to_string(sim.port);
    pid_t pid = spawn({find_in_path("timeout"), "40", nfs_cp, url, copy.string()}, {}, -1, tmp.path / "nfs-cp.err");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(exit_code(pid, 45 * 1000), 0) << slurp(tmp.path / "nfs-cp.err");
    EXPECT_EQ(fsys::file_size(copy), r.num("backup1.logical"));
    EXPECT_EQ(sha256_of(copy), r.report["backup1.sha256"]);
}

// A loopback port nothing listens on: bound, then closed.
unsigned closed_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    unsigned port = 0;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0)
        close(s);
    return port;
}

TEST(DemoBadInput, EachEndsWithTheLibrarysErrorTextAndANonZeroExit)
{
    temp_dir tmp;
    ASSERT_FALSE(tmp.path.empty());
    appliance sim;
    ASSERT_TRUE(sim.start(tmp, "user demo:right roles=admin\nunit demo\ncapabilities 16\n"));
    fsys::path wrong = tmp.path / "wrong-password";
    std::ofstream(wrong) << "wrong\n";
    fsys::path right = tmp.path / "right-password";
    std::ofstream(right) << "right\n";
    unsigned nowhere = closed_port();
    ASSERT_NE(nowhere, 0u);
    struct row {
        const char *what;
        std::vector<std::string> args;
        const char *says;  // what the message names
    } rows[] = {
        {"wrong password", {"--host", sim.host(), "--password-file", wrong.string()}, "connect to"},
        {"unknown storage unit", {"--host", sim.host(), "--password-file", right.string(), "--storage-unit", "nosuch"},
         "nosuch"},
        {"no appliance there",
         {"--host", "127.0.0.1:" + std::to_string(nowhere), "--password-file", right.string(), "--timeout",
          "3"},
         "connect to"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        std::vector<std::string> args = w.args;
        args.insert(args.end(), {"--size", "1M"});
        demo_run r = run_demo(tmp, args);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        int num = 0;
        EXPECT_TRUE(names_library_error(r.err, &num)) << r.err;
        EXPECT_NE(r.err.find(w.says), std::string::npos) << r.err;
        EXPECT_EQ(r.report.count("backup1.sha256"), 0u);
    }
}

// The appliance drops the connection in the middle of backup 1. Where the
// stream's resend recovery can carry on (one drop, before or after a
// reply), the library reconnects, resends what was unacknowledged and the
// backup completes: both backups read back equal. Where it cannot (every
// segment message's connection dropped), the demo ends with the library's
// error text and exit 1 within its time-out, never a crash or a hang.
TEST(DemoDroppedConnection, OneDropResumesAndEndlessDropsEndWithTheLibrarysError)
{
    // The codec the appliance offers its streams varies with the row, so
    // that resent messages of each kind of compression are decoded too.
    struct row {
        const char *what;
        const char *rule;
        const char *codec;
        bool completes;
    } rows[] = {
        {"a segment message unanswered", "proc=62 nth=3 drop_before", "4", true},
        {"a reference message answered, then the connection gone", "proc=59 nth=2 drop_after", "1", true},
        {"a receive cut off mid-reply", "proc=61 nth=2 cut_reply", "3", true},
        {"every segment message unanswered", "proc=62 every=1 drop_before", "3", false},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        temp_dir tmp;
        ASSERT_FALSE(tmp.path.empty());
        appliance sim;
        ASSERT_TRUE(sim.start(tmp, "user demo:s3cret roles=admin\nunit demo\ncapabilities 16\n",
                              {"--fault", w.rule, "--stream-comp", w.codec}));
        demo_run r = run_demo(tmp, {"--host", sim.host(), "--size", "3M", "--timeout", "10"},
                              {"STRAVO_DEMO_PASSWORD=s3cret"});
        if (w.completes) {
            ASSERT_EQ(r.code, 0) << r.out << r.err;
            EXPECT_EQ(r.num("backup1.logical"), 3u << 20);
            EXPECT_EQ(r.num("backup1.read_equal"), 1u);
            EXPECT_EQ(r.num("backup2.read_equal"), 1u);
            EXPECT_EQ(r.report["backup1.sha256"], r.report["backup1.read_sha256"]);
        } else {
            EXPECT_EQ(r.code, 1) << r.out << r.err;
            int num = 0;
            EXPECT_TRUE(names_library_error(r.err, &num)) << r.err;
            EXPECT_EQ(r.report.count("backup1.read_sha256"), 0u);
        }
    }
}

// The appliance goes away for good in the middle of backup 1 (its process
// killed once the first segments arrived): the library's reconnects find
// nothing, the demo's time-out cancels them, and it ends with exit 1 and
// the library's error text.
TEST(DemoDroppedConnection, ApplianceGoneMidBackupEndsWithinTheTimeOut)
{
    temp_dir tmp;
    ASSERT_FALSE(tmp.path.empty());
    const fsys::path data = tmp.path / "sim";
    appliance sim;
    ASSERT_TRUE(sim.start(tmp, "user demo:s3cret roles=admin\nunit demo\ncapabilities 16\n",
                          {"--data-dir", data.string()}));
    demo_run r;
    fsys::path out = tmp.path / "demo.out", err = tmp.path / "demo.err";
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = spawn({STRAVO_DEMO_EXE, "--host", sim.host(), "--size", "64M", "--timeout", "5"},
                      {"STRAVO_DEMO_PASSWORD=s3cret"}, fd, err);
    if (fd >= 0)
        close(fd);
    ASSERT_GT(pid, 0);
    // Once a segment message is in the appliance's call log, it goes.
    bool seen = false;
    for (int i = 0; i < 600 && !seen; i++) {
        seen = slurp(data / "calls.log").find("NFSPROC3_QZP_SEND_SEGS") != std::string::npos;
        if (!seen)
            usleep(50 * 1000);
    }
    kill(sim.pid, SIGKILL);
    exit_code(sim.pid, 30 * 1000);
    sim.pid = -1;
    ASSERT_TRUE(seen) << slurp(err);
    r.code = exit_code(pid, 45 * 1000);
    r.err = slurp(err);
    EXPECT_EQ(r.code, 1) << slurp(out) << r.err;
    int num = 0;
    EXPECT_TRUE(names_library_error(r.err, &num)) << r.err;
}

}  // namespace
