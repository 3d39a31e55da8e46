#include "qz_peers.h"

#include <rpc/rpc.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <sstream>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// These helpers wait for real external processes, so they poll with real
// sleeps; nothing here runs under a test's injectable clock.
namespace {

constexpr int kPollMs = 20;
constexpr int kTermWaitMs = 5000;
// A first start on a fresh, busy machine reads everything from a cold disk.
constexpr int kRpcbindReadyMs = 60000;
// Where the pid of the ganesha this code starts is kept, so that a test
// process killed before its teardown does not leave the fixed ports taken.
constexpr const char *kStalePidFile = "/tmp/qz_peers_ganesha.pid";
// The same for the rpcbind this code starts: it drops root for its own user,
// which clears the parent-death signal, so it outlives a test process that
// dies (or fails an assertion) before stopping it.
constexpr const char *kStaleRpcbindFile = "/tmp/qz_peers_rpcbind.pid";
// The peers sit on fixed ports and in the shared files above: one process
// at a time may use them, also across test runs of different build trees or
// checkouts, which CTest's resource lock does not see.
constexpr const char *kLockFile = "/tmp/qz_peers.lock";
constexpr int kLockWaitMs = 5 * 60 * 1000;  // below the tests' own time-out

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string find_program(const char *name)
{
    static const char *const dirs[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin",
                                       "/usr/local/sbin", "/usr/local/bin"};
    for (const char *d : dirs) {
        std::string p = std::string(d) + "/" + name;
        if (access(p.c_str(), X_OK) == 0)
            return p;
    }
    return "";
}

// fork + exec with stdin from /dev/null and stdout/stderr to out_path; the
// child gets SIGKILL when the thread that started it goes away.
pid_t spawn(const std::string &prog, const std::vector<std::string> &args,
            const std::string &out_path, std::string *why)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(prog.c_str()));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) {
        *why = "cannot open " + out_path + ": " + strerror(errno);
        return -1;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        *why = std::string("fork: ") + strerror(errno);
        close(out);
        return -1;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0)
            dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        closefrom(3);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    close(out);
    return pid;
}

// Waits up to ms for pid to exit; true when it has been reaped.
bool reap_within(pid_t pid, int ms)
{
    for (int waited = 0;; waited += kPollMs) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return true;
        if (waited >= ms)
            return false;
        sleep_ms(kPollMs);
    }
}

void terminate(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    if (!reap_within(pid, kTermWaitMs)) {
        kill(pid, SIGKILL);
        reap_within(pid, kTermWaitMs);
    }
}

bool exited(pid_t pid)
{
    int st = 0;
    return waitpid(pid, &st, WNOHANG) == pid;
}

std::string tail_of(const std::string &path, size_t n = 3000)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    return s.size() > n ? s.substr(s.size() - n) : s;
}

bool runs(long pid, const char *comm)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    return pid > 1 && (f >> name) && name == comm;
}

// Who started a ganesha: kept in kStalePidFile and in the server's directory
// as "<server pid> <server start> <owner pid> <owner start>".
struct owner_record {
    long server = 0;
    unsigned long long server_start = 0;
    long owner = 0;
    unsigned long long owner_start = 0;
};

bool read_owner(const std::string &path, owner_record *r)
{
    std::ifstream f(path);
    return (f >> r->server >> r->server_start >> r->owner >> r->owner_start) && r->server > 1 &&
           r->owner > 1;
}

void write_owner(const std::string &path, const owner_record &r)
{
    if (FILE *f = fopen(path.c_str(), "w")) {
        fprintf(f, "%ld %llu %ld %llu\n", r.server, r.server_start, r.owner, r.owner_start);
        fclose(f);
    }
}

bool owner_alive(const owner_record &r)
{
    return r.owner_start != 0 && qz_peer_start_ticks(r.owner) == r.owner_start;
}

// A server left by a test process that died before its teardown: only one
// this code started (recorded in `record`, still that very `comm`) whose
// owning test process is gone. A server another process still uses is left
// alone.
void kill_stale(const char *record, const char *comm)
{
    owner_record r;
    if (!read_owner(record, &r) || owner_alive(r))
        return;
    if (runs(r.server, comm) && qz_peer_start_ticks(r.server) == r.server_start) {
        kill(static_cast<pid_t>(r.server), SIGKILL);
        for (int i = 0; i < kTermWaitMs / kPollMs && qz_peer_start_ticks(r.server) == r.server_start; i++)
            sleep_ms(kPollMs);
    }
    unlink(record);
}

// Directories of servers whose owning test process is gone (one that died
// before its teardown leaves its directory behind).
void remove_stale_dirs()
{
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/tmp", ec)) {
        if (e.path().filename().string().rfind("qz_ganesha.", 0) != 0)
            continue;
        owner_record r;
        if (read_owner((e.path() / "owner").string(), &r)) {
            if (!owner_alive(r))
                std::filesystem::remove_all(e.path(), ec);
            continue;
        }
        // No record yet: being set up right now, or left by an older run.
        // Only an old one that runs no server goes.
        std::ifstream pf(e.path() / "ganesha.pid");
        long pid = 0;
        auto age = std::filesystem::file_time_type::clock::now() -
                   std::filesystem::last_write_time(e.path(), ec);
        if (!ec && age > std::chrono::minutes(10) && (!(pf >> pid) || !runs(pid, "ganesha.nfsd")))
            std::filesystem::remove_all(e.path(), ec);
    }
}

int g_lock_fd = -1;

// Takes the peers lock for the rest of this process; the kernel drops it
// when the process ends, however it ends. Forked children share it; spawn()
// closes it in the peers themselves.
bool hold_peers_lock(std::string *why)
{
    if (g_lock_fd >= 0)
        return true;
    int fd = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        *why = std::string("cannot open ") + kLockFile + ": " + strerror(errno);
        return false;
    }
    for (int waited = 0;; waited += kPollMs) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            g_lock_fd = fd;
            return true;
        }
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= kLockWaitMs) {
            *why = std::string("cannot lock ") + kLockFile + ": " +
                   (errno == EWOULDBLOCK ? "another process keeps using the peers" : strerror(errno));
            close(fd);
            return false;
        }
        sleep_ms(kPollMs);
    }
}

pid_t g_rpcbind_pid = -1;
int g_rpcbind_users = 0;

void rpcbind_end()
{
    if (g_rpcbind_pid <= 0)
        return;
    terminate(g_rpcbind_pid);
    owner_record r;
    if (read_owner(kStaleRpcbindFile, &r) && r.server == g_rpcbind_pid && r.owner == getpid())
        unlink(kStaleRpcbindFile);
    g_rpcbind_pid = -1;
}

// A test that fails an assertion returns before its stop call; the rpcbind
// it started goes when the process exits.
struct rpcbind_at_exit {
    ~rpcbind_at_exit() { rpcbind_end(); }
} g_rpcbind_at_exit;

}  // namespace

// Start time of pid in clock ticks since boot (field 22 of /proc/<pid>/stat),
// 0 when there is no such process (or only its zombie); with the pid it names one process even
// after the pid has been reused.
unsigned long long qz_peer_start_ticks(long pid)
{
    if (pid <= 1)
        return 0;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = s.rfind(')');
    if (paren == std::string::npos)
        return 0;
    std::istringstream rest(s.substr(paren + 1));
    std::string field;
    // After the command come state (field 3) ... starttime (field 22); a
    // zombie counts as gone.
    if (!(rest >> field) || field == "Z")
        return 0;
    for (int i = 4; i < 22; i++)
        if (!(rest >> field))
            return 0;
    unsigned long long t = 0;
    return (rest >> t) ? t : 0;
}


bool qz_peer_rpc_ping(std::uint16_t port, std::uint32_t prog, std::uint32_t vers, int timeout_ms)
{
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int sock = RPC_ANYSOCK;
    CLIENT *c = clnttcp_create(&sin, prog, vers, &sock, 0, 0);
    if (c == nullptr)
        return false;
    struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    // xdr_void takes no arguments in libtirpc's prototype; the detour through
    // void(*)() keeps the cast from tripping -Wcast-function-type.
    auto xvoid = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
    enum clnt_stat st = clnt_call(c, NULLPROC, xvoid, nullptr, xvoid, nullptr, tv);
    clnt_destroy(c);
    return st == RPC_SUCCESS;
}

std::string qz_peer_unavailable_reason()
{
    if (geteuid() != 0)
        return "real peers need root";
    if (find_program("rpcbind").empty() && !qz_peer_rpc_ping(QZ_PEER_RPCBIND_PORT, 100000, 2))
        return "rpcbind is not installed";
    if (find_program("ganesha.nfsd").empty())
        return "ganesha.nfsd is not installed";
    return "";
}

bool qz_peer_rpcbind_start(std::string *why)
{
    if (g_rpcbind_users > 0) {
        g_rpcbind_users++;
        return true;
    }
    if (!hold_peers_lock(why))
        return false;
    kill_stale(kStaleRpcbindFile, "rpcbind");
    if (qz_peer_rpc_ping(QZ_PEER_RPCBIND_PORT, 100000, 2)) {
        g_rpcbind_users = 1;  // someone else's: reuse, never stop it
        return true;
    }
    std::string prog = find_program("rpcbind");
    if (prog.empty()) {
        *why = "rpcbind is not installed";
        return false;
    }
    mkdir("/run/rpcbind", 0755);
    std::string log = "/tmp/qz_peers_rpcbind.log";
    pid_t pid = spawn(prog, {"-w", "-f"}, log, why);
    if (pid < 0)
        return false;
    owner_record rec;
    rec.server = pid;
    rec.server_start = qz_peer_start_ticks(pid);
    rec.owner = getpid();
    rec.owner_start = qz_peer_start_ticks(getpid());
    write_owner(kStaleRpcbindFile, rec);
    for (int waited = 0; waited < kRpcbindReadyMs; waited += kPollMs) {
        if (qz_peer_rpc_ping(QZ_PEER_RPCBIND_PORT, 100000, 2, 200)) {
            g_rpcbind_pid = pid;
            g_rpcbind_users = 1;
            return true;
        }
        if (exited(pid)) {
            *why = "rpcbind exited: " + tail_of(log);
            return false;
        }
        sleep_ms(kPollMs);
    }
    terminate(pid);
    *why = "rpcbind did not answer on 127.0.0.1:111: " + tail_of(log);
    return false;
}

void qz_peer_rpcbind_stop()
{
    if (g_rpcbind_users == 0 || --g_rpcbind_users > 0)
        return;
    rpcbind_end();
}

bool qz_peer_ganesha_start(qz_peer_ganesha_t *g, std::string *why, int ready_timeout_ms)
{
    std::string prog = find_program("ganesha.nfsd");
    if (prog.empty()) {
        *why = "ganesha.nfsd is not installed";
        return false;
    }
    if (!hold_peers_lock(why))
        return false;
    kill_stale(kStalePidFile, "ganesha.nfsd");
    remove_stale_dirs();
    if (qz_peer_rpc_ping(g->nfs_port, 100003, 3, 200)) {
        *why = "another NFS server already answers on 127.0.0.1:" + std::to_string(g->nfs_port);
        return false;
    }
    char tmpl[] = "/tmp/qz_ganesha.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        *why = std::string("mkdtemp: ") + strerror(errno);
        return false;
    }
    g->dir = tmpl;
    g->export_path = g->dir + "/export";
    g->conf_path = g->dir + "/ganesha.conf";
    g->log_path = g->dir + "/ganesha.log";
    g->pid_path = g->dir + "/ganesha.pid";
    mkdir(g->export_path.c_str(), 0777);
    chmod(g->export_path.c_str(), 0777);
    {
        std::ofstream conf(g->conf_path);
        conf << "NFS_Core_Param {\n"
                "  Protocols = 3;\n"
                "  Enable_NLM = false;\n"
                "  Enable_RQUOTA = false;\n"
                "  Enable_UDP = false;\n"
                "  Bind_addr = 127.0.0.1;\n"
                "  NFS_Port = " << g->nfs_port << ";\n"
                "  MNT_Port = " << g->mnt_port << ";\n"
                "}\n"
                "NFS_KRB5 { Active_krb5 = false; }\n"
                "NFSV4 { Graceless = true; }\n"
                "EXPORT {\n"
                "  Export_Id = 1;\n"
                "  Path = " << g->export_path << ";\n"
                "  Pseudo = " << g->export_path << ";\n"
                "  Protocols = 3;\n"
                "  Transports = TCP;\n"
                "  Access_Type = RW;\n"
                "  Squash = No_Root_Squash;\n"
                "  SecType = sys;\n"
                "  FSAL { Name = VFS; }\n"
                "}\n";
        if (!conf) {
            *why = "cannot write " + g->conf_path;
            return false;
        }
    }
    std::string out = g->dir + "/ganesha.out";
    g->pid = spawn(prog, {"-F", "-L", g->log_path, "-f", g->conf_path, "-p", g->pid_path}, out, why);
    if (g->pid < 0)
        return false;
    owner_record rec;
    rec.server = g->pid;
    rec.server_start = qz_peer_start_ticks(g->pid);
    rec.owner = getpid();
    rec.owner_start = qz_peer_start_ticks(getpid());
    write_owner(g->dir + "/owner", rec);
    write_owner(kStalePidFile, rec);
    for (int waited = 0; waited < ready_timeout_ms; waited += kPollMs) {
        if (qz_peer_rpc_ping(g->nfs_port, 100003, 3, 200) &&
            qz_peer_rpc_ping(g->mnt_port, 100005, 3, 200))
            return true;
        if (exited(g->pid)) {
            g->pid = -1;
            *why = "ganesha.nfsd exited: " + tail_of(g->log_path) + tail_of(out);
            return false;
        }
        sleep_ms(kPollMs);
    }
    *why = "ganesha.nfsd did not answer NFSv3 on 127.0.0.1:" + std::to_string(g->nfs_port) +
           ": " + tail_of(g->log_path);
    qz_peer_ganesha_stop(g);
    return false;
}

void qz_peer_ganesha_stop(qz_peer_ganesha_t *g)
{
    if (g->pid > 0) {
        terminate(g->pid);
        // The shared record may name another process's server by now.
        owner_record r;
        if (read_owner(kStalePidFile, &r) && r.server == g->pid && r.owner == getpid())
            unlink(kStalePidFile);
    }
    g->pid = -1;
    if (!g->dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(g->dir, ec);
        g->dir.clear();
    }
}

namespace {
qz_peer_ganesha_t *g_suite_ganesha = nullptr;
std::string g_suite_skip;
std::string g_suite_error;
bool g_suite_rpcbind = false;
}  // namespace

void QzPeerTest::SetUpTestSuite()
{
    g_suite_skip = qz_peer_unavailable_reason();
    g_suite_error.clear();
    if (!g_suite_skip.empty())
        return;
    std::string why;
    if (!qz_peer_rpcbind_start(&why)) {
        g_suite_error = why;
        return;
    }
    g_suite_rpcbind = true;
    auto *g = new qz_peer_ganesha_t;
    if (!qz_peer_ganesha_start(g, &why)) {
        delete g;
        g_suite_error = why;
        return;
    }
    g_suite_ganesha = g;
}

void QzPeerTest::TearDownTestSuite()
{
    if (g_suite_ganesha != nullptr) {
        qz_peer_ganesha_stop(g_suite_ganesha);
        delete g_suite_ganesha;
        g_suite_ganesha = nullptr;
    }
    if (g_suite_rpcbind) {
        qz_peer_rpcbind_stop();
        g_suite_rpcbind = false;
    }
}

qz_peer_ganesha_t *QzPeerTest::ganesha() { return g_suite_ganesha; }

void QzPeerTest::SetUp()
{
    if (!g_suite_skip.empty())
        GTEST_SKIP() << g_suite_skip;
    ASSERT_EQ(g_suite_error, "") << "peers did not start";
    ASSERT_NE(g_suite_ganesha, nullptr);
}
