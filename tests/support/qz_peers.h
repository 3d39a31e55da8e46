// Real peers for tests: rpcbind and an NFSv3 server (nfs-ganesha with its
// VFS back end), started in user space on loopback and stopped again.
//
// Both need root. Tests that use them live in *_peer_test.cpp files, which
// CTest runs one at a time (the ports below are fixed). Across test runs
// (two build trees, two checkouts) a lock file does the same: the first
// start in a process waits until no other process uses the peers and holds
// the lock until the process exits.
//
// Typical use:
//
//   class MyPeerTest : public QzPeerTest {};
//   TEST_F(MyPeerTest, Mounts) {
//       qz_peer_ganesha_t *g = QzPeerTest::ganesha();
//       ... talk to 127.0.0.1:g->nfs_port, mount g->export_path ...
//   }
//
// The suite fixture starts rpcbind (or reuses one already answering on
// 127.0.0.1:111) and ganesha once per test suite, and skips the tests when
// the process is not root or the programs are missing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sys/types.h>

// Fixed ports of the NFS server; below Linux's ephemeral range so that no
// client socket of another test takes them.
constexpr std::uint16_t QZ_PEER_NFS_PORT = 32049;
constexpr std::uint16_t QZ_PEER_MNT_PORT = 32048;
constexpr std::uint16_t QZ_PEER_RPCBIND_PORT = 111;

// True when an RPC NULL call to (prog, vers) over TCP on 127.0.0.1:port
// answers within timeout_ms.
bool qz_peer_rpc_ping(std::uint16_t port, std::uint32_t prog, std::uint32_t vers,
                      int timeout_ms = 1000);

// Start time of a live (not zombie) process in clock ticks since boot, 0 when
// there is none: with the pid it names one process even after pid reuse.
unsigned long long qz_peer_start_ticks(long pid);

// Why peers cannot run here (not root, program missing), or "" when they can.
std::string qz_peer_unavailable_reason();

// rpcbind: reuse one already answering on 127.0.0.1:111, else start
// "rpcbind -w -f" and wait until it answers. Stopping ends only an rpcbind
// this process started; one left running (a test returned before its stop
// call) ends when the process exits, or at the next start once its process
// is gone. Returns false with a reason in *why on failure.
bool qz_peer_rpcbind_start(std::string *why);
void qz_peer_rpcbind_stop();

struct qz_peer_ganesha_t {
    std::uint16_t nfs_port = QZ_PEER_NFS_PORT;
    std::uint16_t mnt_port = QZ_PEER_MNT_PORT;
    std::string dir;          // temporary directory: config, log, pid file
    std::string export_path;  // the exported directory (MOUNT dirpath)
    std::string conf_path;
    std::string log_path;
    std::string pid_path;
    pid_t pid = -1;
};

// Starts ganesha.nfsd in the foreground with a minimal NFSv3-only, TCP-only
// configuration (no NLM, no RQUOTA, no Kerberos) and one read-write export
// without root squashing, bound to 127.0.0.1 on the fixed ports, and waits
// until NFS version 3 answers. rpcbind must be running (ganesha registers
// with it). On failure the log's tail is in *why.
bool qz_peer_ganesha_start(qz_peer_ganesha_t *g, std::string *why,
                           int ready_timeout_ms = 60000);
// SIGTERM, then SIGKILL after a short wait; removes the temporary directory.
void qz_peer_ganesha_stop(qz_peer_ganesha_t *g);

// Suite fixture: rpcbind + ganesha for every test of the suite.
class QzPeerTest : public ::testing::Test {
  public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    static qz_peer_ganesha_t *ganesha();

  protected:
    void SetUp() override;
};
