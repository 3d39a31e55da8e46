// The RPC frame of the simulated appliance: calls, credentials, RPC-level
// errors, garbage, and the fault hooks that act below the procedures.
#include "appliance/qzsim_client.h"
#include "appliance/qzsim_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <thread>

using namespace qzsim;

namespace {

class QzsimServerTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string why;
        srv = std::make_unique<server>(options{});
        ASSERT_TRUE(srv->start(&why)) << why;
    }
    void TearDown() override { srv->stop(); }

    void connect(rpc_client &c, std::uint32_t prog = NFS_PROG, std::uint32_t vers = NFS_VERS)
    {
        ASSERT_TRUE(c.connect(srv->port()));
        c.set_program(prog, vers);
        c.set_timeout_ms(5000);
    }

    rpc_result null_call(rpc_client &c, std::uint32_t proc = 0)
    {
        return c.call(proc, xp(xdr_void), nullptr, xp(xdr_void), nullptr);
    }

    std::unique_ptr<server> srv;
};

TEST_F(QzsimServerTest, NullCallsAreAnsweredAndLoggedWithTheirCredentials)
{
    rpc_client c;
    c.set_cred(1234, 567, "backup-host");
    connect(c);
    EXPECT_EQ(null_call(c).stat, RPC_SUCCESS);
    c.set_program(MOUNT_PROG, MOUNT_VERS);
    EXPECT_EQ(null_call(c).stat, RPC_SUCCESS);

    auto log = srv->calls();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].name, "NFSPROC3_NULL");
    EXPECT_EQ(log[1].name, "MOUNTPROC3_NULL");
    for (auto &r : log) {
        EXPECT_EQ(r.flavor, static_cast<std::uint32_t>(AUTH_UNIX));
        EXPECT_EQ(r.uid, 1234u);
        EXPECT_EQ(r.gid, 567u);
        EXPECT_EQ(r.machine, "backup-host");
        EXPECT_EQ(r.status, 0);
    }
    srv->clear_calls();
    EXPECT_TRUE(srv->calls().empty());
}

TEST_F(QzsimServerTest, RpcLevelErrorsKeepTheConnection)
{
    struct {
        std::uint32_t prog, vers, proc;
        enum clnt_stat want;
    } cases[] = {
        {NFS_PROG, NFS_VERS, 9999, RPC_PROCUNAVAIL},
        {MOUNT_PROG, MOUNT_VERS, 77, RPC_PROCUNAVAIL},
        {NFS_PROG, 2, 0, RPC_PROGVERSMISMATCH},
        {NFS_PROG, 4, 0, RPC_PROGVERSMISMATCH},
        {100021, 4, 0, RPC_PROGUNAVAIL},
    };
    rpc_client c;
    connect(c);
    for (auto &k : cases) {
        c.set_program(k.prog, k.vers);
        EXPECT_EQ(null_call(c, k.proc).stat, k.want) << k.prog << "/" << k.vers << "/" << k.proc;
    }
    c.set_program(NFS_PROG, NFS_VERS);
    EXPECT_EQ(null_call(c).stat, RPC_SUCCESS);
    auto log = srv->calls();
    ASSERT_EQ(log.size(), std::size(cases) + 1);
    EXPECT_EQ(log[0].rpc_error, PROC_UNAVAIL);
    EXPECT_EQ(log[0].status, -1);
}

// Builds a record-marked call by hand: header words after the xid.
std::vector<char> raw_call(std::vector<std::uint32_t> words, bool last = true)
{
    std::vector<char> b(4 + 4 * words.size());
    std::uint32_t mark = htonl((last ? 0x80000000u : 0) | static_cast<std::uint32_t>(4 * words.size()));
    std::memcpy(b.data(), &mark, 4);
    for (std::size_t i = 0; i < words.size(); i++) {
        std::uint32_t w = htonl(words[i]);
        std::memcpy(b.data() + 4 + 4 * i, &w, 4);
    }
    return b;
}

TEST_F(QzsimServerTest, GarbageClosesTheConnectionAndTheServerServesOn)
{
    const std::vector<std::vector<char>> garbage = {
        raw_call({1, 1}),                     // a reply, not a call
        raw_call({1, 0, 2, 100003}),          // header cut short
        raw_call({1, 0, 2, 100003, 3, 0, 1, 4000, 0, 0, 0}),  // credential longer than allowed
        [] {  // a record of 2 GiB announced
            std::vector<char> b(4);
            std::uint32_t mark = htonl(0x80000000u | 0x7ffffff0u);
            std::memcpy(b.data(), &mark, 4);
            return b;
        }(),
    };
    for (auto &g : garbage) {
        rpc_client c;
        connect(c);
        ASSERT_TRUE(c.send_raw(g.data(), g.size()));
        std::vector<char> rec;
        EXPECT_FALSE(c.recv_record(&rec)) << "connection should close";
    }
    rpc_client c;
    connect(c);
    EXPECT_EQ(null_call(c).stat, RPC_SUCCESS);
}

TEST_F(QzsimServerTest, BadRpcVersionAndCredentialsAreDenied)
{
    rpc_client c;
    connect(c);
    // rpcvers 3
    auto v3 = raw_call({7, 0, 3, 100003, 3, 0, 0, 0, 0, 0});
    ASSERT_TRUE(c.send_raw(v3.data(), v3.size()));
    EXPECT_EQ(c.recv(7, xp(xdr_void), nullptr).stat, RPC_VERSMISMATCH);
    // an AUTH_UNIX body that does not decode, and an unknown flavour
    auto badcred = raw_call({8, 0, 2, 100003, 3, 0, 1, 4, 0xffffffff, 0, 0});
    ASSERT_TRUE(c.send_raw(badcred.data(), badcred.size()));
    EXPECT_EQ(c.recv(8, xp(xdr_void), nullptr).stat, RPC_AUTHERROR);
    auto flavor = raw_call({9, 0, 2, 100003, 3, 0, 6, 0, 0, 0});
    ASSERT_TRUE(c.send_raw(flavor.data(), flavor.size()));
    EXPECT_EQ(c.recv(9, xp(xdr_void), nullptr).stat, RPC_AUTHERROR);
    EXPECT_EQ(null_call(c).stat, RPC_SUCCESS);
}

TEST_F(QzsimServerTest, FragmentedCallsAreReassembled)
{
    rpc_client c;
    connect(c);
    auto a = raw_call({11, 0, 2, 100003}, false);
    auto b = raw_call({3, 0, 0, 0, 0, 0});
    ASSERT_TRUE(c.send_raw(a.data(), a.size()));
    ASSERT_TRUE(c.send_raw(b.data(), b.size()));
    EXPECT_EQ(c.recv(11, xp(xdr_void), nullptr).stat, RPC_SUCCESS);
}

TEST_F(QzsimServerTest, FaultHooks)
{
    // refused connects: accepted and closed at once
    srv->refuse_connects(2);
    for (int i = 0; i < 2; i++) {
        rpc_client c;
        connect(c);
        EXPECT_NE(null_call(c).stat, RPC_SUCCESS);
    }
    rpc_client c;
    connect(c);
    EXPECT_EQ(null_call(c).stat, RPC_SUCCESS);

    // forced RPC error on one procedure only
    srv->force_rpc_error(NFS_PROG, 0, SYSTEM_ERR);
    EXPECT_EQ(null_call(c).stat, RPC_SYSTEMERROR);
    c.set_program(MOUNT_PROG, MOUNT_VERS);
    EXPECT_EQ(null_call(c).stat, RPC_SUCCESS);
    c.set_program(NFS_PROG, NFS_VERS);
    srv->clear_faults();
    EXPECT_EQ(null_call(c).stat, RPC_SUCCESS);

    // the second call from now is not answered
    for (bool mid : {false, true}) {
        srv->drop_connection_after(2, mid);
        rpc_client d;
        connect(d);
        EXPECT_EQ(null_call(d).stat, RPC_SUCCESS);
        rpc_result r = null_call(d);
        EXPECT_TRUE(r.closed);
        EXPECT_NE(r.stat, RPC_SUCCESS);
    }

    // reorder: three calls in flight come back last first
    srv->set_reorder_window(3);
    rpc_client e;
    connect(e);
    // Send all three in one write so the server sees them queued.
    std::vector<char> all;
    for (std::uint32_t xid : {21u, 22u, 23u}) {
        auto r = raw_call({xid, 0, 2, 100003, 3, 0, 0, 0, 0, 0});
        all.insert(all.end(), r.begin(), r.end());
    }
    ASSERT_TRUE(e.send_raw(all.data(), all.size()));
    std::vector<std::uint32_t> order;
    for (int i = 0; i < 3; i++) {
        std::vector<char> rec;
        ASSERT_TRUE(e.recv_record(&rec));
        std::uint32_t xid;
        std::memcpy(&xid, rec.data(), 4);
        order.push_back(ntohl(xid));
    }
    EXPECT_EQ(order, (std::vector<std::uint32_t>{23, 22, 21}));
}

TEST(QzsimServerLifecycle, ConnectionsBeyondTheLimitAreClosed)
{
    options o;
    o.max_connections = 2;
    server s(o);
    std::string why;
    ASSERT_TRUE(s.start(&why)) << why;
    rpc_client a, b, c;
    for (rpc_client *k : {&a, &b, &c}) {
        ASSERT_TRUE(k->connect(s.port()));
        k->set_timeout_ms(5000);
    }
    EXPECT_EQ(a.call(0, xp(xdr_void), nullptr, xp(xdr_void), nullptr).stat, RPC_SUCCESS);
    EXPECT_EQ(b.call(0, xp(xdr_void), nullptr, xp(xdr_void), nullptr).stat, RPC_SUCCESS);
    EXPECT_TRUE(c.call(0, xp(xdr_void), nullptr, xp(xdr_void), nullptr).closed);
    a.close();
    // Once the server has seen a connection go, the next one is served.
    while (s.open_connections() != 1)
        std::this_thread::yield();
    rpc_client d;
    ASSERT_TRUE(d.connect(s.port()));
    d.set_timeout_ms(5000);
    EXPECT_EQ(d.call(0, xp(xdr_void), nullptr, xp(xdr_void), nullptr).stat, RPC_SUCCESS)
        << "no connection served after one closed";
}

TEST(QzsimServerLifecycle, BindsLoopbackOnlyAndStopLeavesNothing)
{
    for (bool v6 : {false, true}) {
        options o;
        o.ipv6 = v6;
        server s(o);
        std::string why;
        ASSERT_TRUE(s.start(&why)) << why;
        std::uint16_t port = s.port();
        ASSERT_NE(port, 0);
        rpc_client a, b;
        ASSERT_TRUE(a.connect(port, v6));
        ASSERT_TRUE(b.connect(port, v6));
        EXPECT_EQ(a.call(0, xp(xdr_void), nullptr, xp(xdr_void), nullptr).stat, RPC_SUCCESS);
        EXPECT_EQ(b.call(0, xp(xdr_void), nullptr, xp(xdr_void), nullptr).stat, RPC_SUCCESS);
        EXPECT_EQ(s.open_connections(), 2);
        s.stop();
        EXPECT_TRUE(a.call(0, xp(xdr_void), nullptr, xp(xdr_void), nullptr).closed);
        rpc_client c;
        EXPECT_FALSE(c.connect(port, v6));
    }
}

}  // namespace
