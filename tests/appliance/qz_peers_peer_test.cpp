// The real-peer fixtures themselves: both peers answer while the suite runs,
// and stopping leaves neither the server nor its files behind.
#include "support/qz_peers.h"

#include <rpc/rpc.h>

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <signal.h>
#include <utility>
#include <vector>

namespace {

// MOUNT procedure 1 by hand: status of the reply and the handle's length.
struct mnt_reply {
    int status = -1;
    u_int fh_len = 0;
};

bool_t xdr_mnt_reply(XDR *x, mnt_reply *r)
{
    if (!xdr_int(x, &r->status))
        return FALSE;
    if (r->status != 0)
        return TRUE;
    char buf[64];
    char *p = buf;
    if (!xdr_bytes(x, &p, &r->fh_len, sizeof buf))
        return FALSE;
    u_int n = 0;
    if (!xdr_u_int(x, &n))
        return FALSE;
    for (u_int i = 0; i < n; i++) {
        int flavor;
        if (!xdr_int(x, &flavor))
            return FALSE;
    }
    return TRUE;
}

bool_t xdr_dirpath_arg(XDR *x, std::string *path)
{
    char *p = path->data();
    return xdr_string(x, &p, 1024);
}

mnt_reply mount_call(std::uint16_t port, std::string path)
{
    mnt_reply r;
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int sock = RPC_ANYSOCK;
    CLIENT *c = clnttcp_create(&sin, 100005, 3, &sock, 0, 0);
    if (c == nullptr)
        return r;
    c->cl_auth = authunix_create_default();
    struct timeval tv = {5, 0};
    enum clnt_stat st = clnt_call(c, 1, reinterpret_cast<xdrproc_t>(xdr_dirpath_arg), &path,
                                  reinterpret_cast<xdrproc_t>(xdr_mnt_reply), &r, tv);
    auth_destroy(c->cl_auth);
    clnt_destroy(c);
    if (st != RPC_SUCCESS)
        r.status = -2;
    return r;
}

bool still_runs(long pid, unsigned long long start) { return start != 0 && qz_peer_start_ticks(pid) == start; }

// Live processes running `comm`, with their start.
std::vector<std::pair<long, unsigned long long>> processes_named(const std::string &comm)
{
    std::vector<std::pair<long, unsigned long long>> found;
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream f(e.path() / "comm");
        std::string c;
        long pid = std::stol(name);
        if ((f >> c) && c == comm && qz_peer_start_ticks(pid) != 0)
            found.emplace_back(pid, qz_peer_start_ticks(pid));
    }
    return found;
}

}  // namespace

class QzPeersPeerTest : public QzPeerTest {};

TEST_F(QzPeersPeerTest, BothPeersAnswerOnLoopback)
{
    qz_peer_ganesha_t *g = ganesha();
    EXPECT_TRUE(qz_peer_rpc_ping(QZ_PEER_RPCBIND_PORT, 100000, 2));
    EXPECT_TRUE(qz_peer_rpc_ping(g->nfs_port, 100003, 3));
    EXPECT_TRUE(qz_peer_rpc_ping(g->mnt_port, 100005, 3));
    EXPECT_TRUE(std::filesystem::is_directory(g->export_path));
    mnt_reply r = mount_call(g->mnt_port, g->export_path);
    EXPECT_EQ(r.status, 0);
    EXPECT_GT(r.fh_len, 0u);
    EXPECT_NE(mount_call(g->mnt_port, "/no/such/export").status, 0);
}

TEST(QzPeersStandalonePeerTest, StopLeavesNothingAndRestarts)
{
    std::string skip = qz_peer_unavailable_reason();
    if (!skip.empty())
        GTEST_SKIP() << skip;
    std::string why;
    ASSERT_TRUE(qz_peer_rpcbind_start(&why)) << why;
    for (int round = 0; round < 2; round++) {
        qz_peer_ganesha_t g;
        ASSERT_TRUE(qz_peer_ganesha_start(&g, &why)) << why;
        pid_t pid = g.pid;
        std::string dir = g.dir;
        qz_peer_ganesha_stop(&g);
        EXPECT_NE(kill(pid, 0), 0) << "server still running";
        EXPECT_FALSE(std::filesystem::exists(dir));
        EXPECT_FALSE(qz_peer_rpc_ping(QZ_PEER_NFS_PORT, 100003, 3, 200));
    }
    qz_peer_rpcbind_stop();
}

// The shared record of the last server started names its owner: a second
// start while that owner lives must leave the server alone; once the record
// names an owner that is gone, the server counts as stale and goes.
TEST(QzPeersStandalonePeerTest, StaleServerKilledOnlyWhenItsOwnerIsGone)
{
    std::string skip = qz_peer_unavailable_reason();
    if (!skip.empty())
        GTEST_SKIP() << skip;
    std::string why;
    ASSERT_TRUE(qz_peer_rpcbind_start(&why)) << why;
    qz_peer_ganesha_t first;
    ASSERT_TRUE(qz_peer_ganesha_start(&first, &why)) << why;

    qz_peer_ganesha_t second;
    EXPECT_FALSE(qz_peer_ganesha_start(&second, &why));
    EXPECT_NE(why.find("already answers"), std::string::npos) << why;
    EXPECT_EQ(kill(first.pid, 0), 0) << "a live owner's server was killed";
    EXPECT_TRUE(qz_peer_rpc_ping(first.nfs_port, 100003, 3));
    EXPECT_TRUE(std::filesystem::is_directory(first.dir)) << "a live owner's directory went";

    // Same record, but with an owner that has exited.
    std::string rec;
    {
        std::ifstream f("/tmp/qz_peers_ganesha.pid");
        std::getline(f, rec);
    }
    std::istringstream in(rec);
    long spid = 0, opid = 0;
    unsigned long long sstart = 0, ostart = 0;
    ASSERT_TRUE(in >> spid >> sstart >> opid >> ostart) << rec;
    ASSERT_EQ(spid, first.pid);
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    {
        std::ofstream f("/tmp/qz_peers_ganesha.pid");
        f << spid << ' ' << sstart << ' ' << gone << ' ' << ostart << '\n';
    }
    qz_peer_ganesha_t third;
    ASSERT_TRUE(qz_peer_ganesha_start(&third, &why)) << why;
    EXPECT_NE(third.pid, first.pid);
    qz_peer_ganesha_stop(&third);
    qz_peer_ganesha_stop(&first);
    qz_peer_rpcbind_stop();
}

// Test runs of other build trees or checkouts use the same ports and files:
// while this process uses the peers, no other process may take their lock.
TEST(QzPeersStandalonePeerTest, UsingThePeersHoldsTheirLockAgainstOtherProcesses)
{
    std::string skip = qz_peer_unavailable_reason();
    if (!skip.empty())
        GTEST_SKIP() << skip;
    std::string why;
    ASSERT_TRUE(qz_peer_rpcbind_start(&why)) << why;
    pid_t other = fork();
    if (other == 0) {
        // A description of its own, as another process would have.
        int fd = open("/tmp/qz_peers.lock", O_RDWR | O_CLOEXEC);
        _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
    }
    ASSERT_GT(other, 0);
    int st = 0;
    ASSERT_EQ(waitpid(other, &st, 0), other);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "another process took the peers lock";
    qz_peer_rpcbind_stop();
}

// rpcbind drops root for its own user, which clears the parent-death signal:
// one started by a process that died before stopping it keeps running, and
// must go at the next start instead of being taken for someone else's.
TEST(QzPeersStandalonePeerTest, RpcbindLeftByADeadProcessGoesAtTheNextStart)
{
    std::string skip = qz_peer_unavailable_reason();
    if (!skip.empty())
        GTEST_SKIP() << skip;
    if (qz_peer_rpc_ping(QZ_PEER_RPCBIND_PORT, 100000, 2))
        GTEST_SKIP() << "an rpcbind not started by these tests answers already";
    // Others may run elsewhere (another network namespace, say).
    std::vector<std::pair<long, unsigned long long>> before = processes_named("rpcbind");
    pid_t gone = fork();
    if (gone == 0) {
        std::string why;
        _exit(qz_peer_rpcbind_start(&why) ? 0 : 1);  // and no stop
    }
    ASSERT_GT(gone, 0);
    int st = 0;
    ASSERT_EQ(waitpid(gone, &st, 0), gone);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    std::vector<std::pair<long, unsigned long long>> left;
    for (auto p : processes_named("rpcbind"))
        if (std::find(before.begin(), before.end(), p) == before.end())
            left.push_back(p);
    ASSERT_FALSE(left.empty()) << "the dead process started no rpcbind";

    std::string why;
    ASSERT_TRUE(qz_peer_rpcbind_start(&why)) << why;
    EXPECT_TRUE(qz_peer_rpc_ping(QZ_PEER_RPCBIND_PORT, 100000, 2));
    for (auto [pid, start] : left)
        EXPECT_FALSE(still_runs(pid, start)) << "rpcbind " << pid << " of the dead process still runs";
    qz_peer_rpcbind_stop();
    EXPECT_FALSE(qz_peer_rpc_ping(QZ_PEER_RPCBIND_PORT, 100000, 2, 200)) << "an rpcbind still answers";
}
