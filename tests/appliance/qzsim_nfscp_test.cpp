// An independent NFSv3 client against the qzsim program: libnfs's nfs-cp
// copies a 100 MiB file into the export and back out, and the bytes match.
// Skipped, with a message, where nfs-cp is not installed (scripts/deps.sh
// installs it: Debian's libnfs-utils).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

namespace fsys = std::filesystem;

constexpr std::size_t SIZE = 100u << 20;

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

// Starts argv[0] with standard output on out_fd (or inherited when -1).
pid_t start(const std::vector<std::string> &args, int out_fd = -1)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// The child's exit code once it ends, bounded: a child still running after
// timeout_ms is killed (-1).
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

// Whether fd has input within timeout_ms.
bool readable(int fd, int timeout_ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

// One nfs-cp run, bounded by timeout(1) so that a stalled copy fails.
int nfs_cp(const std::string &nfs_cp_path, const std::string &from, const std::string &to)
{
    pid_t pid = start({find_in_path("timeout"), "120", nfs_cp_path, from, to});
    return pid < 0 ? -1 : exit_code(pid, 130 * 1000);
}

struct qzsim_process {
    pid_t pid = -1;
    ~qzsim_process()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            exit_code(pid, 30 * 1000);
        }
    }
};

struct temp_dir {
    fsys::path path;
    temp_dir()
    {
        std::string t = (fsys::temp_directory_path() / "qzsim-nfscp-XXXXXX").string();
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

TEST(QzsimNfsCpTest, HundredMegabytesInAndOutMatch)
{
    std::string nfs_cp_path = find_in_path("nfs-cp");
    if (nfs_cp_path.empty())
        GTEST_SKIP() << "nfs-cp is not installed (Debian package libnfs-utils; scripts/deps.sh installs it)";
    ASSERT_FALSE(find_in_path("timeout").empty());
    temp_dir tmp;
    ASSERT_FALSE(tmp.path.empty());

    // The program as from the command line, on a free port.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    qzsim_process sim;
    sim.pid = start({QZSIM_EXE_PATH, "--port", "0", "--data-dir", (tmp.path / "qzsim").string()}, fds[1]);
    close(fds[1]);
    ASSERT_GT(sim.pid, 0);
    FILE *out = fdopen(fds[0], "r");
    ASSERT_NE(out, nullptr);
    char line[256] = {};
    bool got = readable(fds[0], 60 * 1000) && std::fgets(line, sizeof line, out) != nullptr;
    std::fclose(out);
    ASSERT_TRUE(got) << "qzsim printed nothing";
    unsigned port = 0;
    ASSERT_EQ(std::sscanf(line, "qzsim listening on 127.0.0.1:%u", &port), 1) << line;

    // Every byte position distinct within 4 GiB, none a run of zeros.
    std::string in = (tmp.path / "in").string(), back = (tmp.path / "back").string();
    {
        std::vector<std::uint32_t> words(SIZE / 4);
        for (std::size_t i = 0; i < words.size(); i++)
            words[i] = static_cast<std::uint32_t>(i * 2654435761u) ^ 0x5a5aa5a5u;
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char *>(words.data()), static_cast<std::streamsize>(SIZE));
        ASSERT_TRUE(f.good());
    }
    std::string url = "nfs://127.0.0.1/data/col1/nfscp.bin?version=3&nfsport=" + std::to_string(port) +
                      "&mountport=" + std::to_string(port);
    ASSERT_EQ(nfs_cp(nfs_cp_path, in, url), 0) << "copy in";
    ASSERT_EQ(nfs_cp(nfs_cp_path, url, back), 0) << "copy out";

    ASSERT_EQ(fsys::file_size(back), SIZE);
    std::ifstream a(in, std::ios::binary), b(back, std::ios::binary);
    std::vector<char> x(1u << 20), y(1u << 20);
    std::size_t differ = 0;
    for (std::size_t off = 0; off < SIZE; off += x.size()) {
        a.read(x.data(), static_cast<std::streamsize>(x.size()));
        b.read(y.data(), static_cast<std::streamsize>(y.size()));
        ASSERT_TRUE(a.good() && b.good()) << "at " << off;
        differ += x != y;
    }
    EXPECT_EQ(differ, 0u) << "MiB pieces that differ";
}

}  // namespace
