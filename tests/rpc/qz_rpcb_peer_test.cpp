// Port lookup and client creation against the real rpcbind (IPv4 and ::1).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netconfig.h>
#include <rpc/rpc.h>

#include <fcntl.h>

#include <cstring>

#include "support/clnt_async_peer.h"
#include "support/qz_peers.h"
#include "rpc/clnt_async.h"
#include "rpc/qz_rpcb_clnt.h"

namespace {

constexpr uint32_t kProg = 400177, kVers = 3;

qz_sockaddr_t v6_loopback()
{
    qz_sockaddr_t a{};
    a.sin6.sin6_family = AF_INET6;
    a.sin6.sin6_addr = in6addr_loopback;
    return a;
}

// The real rpcbind with a service registered for tcp and tcp6.
class QzRpcbReal : public ::testing::Test {
protected:
    // Runs once for the suite. A failure here does not fail the tests: the reason goes into skip_,
    // and SetUp skips each test with it.
    static void SetUpTestSuite()
    {
        std::string why = qz_peer_unavailable_reason();
        // Only the text in why decides whether to skip, so a failed start counts through the
        // reason it stores there.
        if (why.empty() && !qz_peer_rpcbind_start(&why)) {}
        skip_ = why;
        if (!skip_.empty()) return;
        // A null netconfig drops the registrations for all transports, so leftovers of an earlier
        // run cannot get in the way of rpcb_set.
        rpcb_unset(kProg, kVers, nullptr);
        // rpcb_set, not pmap_set: the latter leaks inside the RPC library.
        struct sockaddr_in s4{};
        s4.sin_family = AF_INET;
        s4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        s4.sin_port = htons(2049);
        registered4_ = register_on("tcp", &s4, sizeof(s4));
        struct sockaddr_in6 s6{};
        s6.sin6_family = AF_INET6;
        s6.sin6_addr = in6addr_loopback;
        // Differs from the IPv4 port, so a lookup answered from the wrong registration shows up in
        // the result.
        s6.sin6_port = htons(20491);
        registered6_ = register_on("tcp6", &s6, sizeof(s6));
    }
    static bool register_on(const char *netid, void *sa, unsigned len)
    {
        return register_on_prog(kProg, netid, sa, len);
    }
    static bool register_on_prog(uint32_t prog, const char *netid, void *sa, unsigned len)
    {
        // Null when the netid is not in the netconfig database, which is reported as not
        // registered. Otherwise the entry is ours and must be freed after rpcb_set, whatever that
        // returns.
        struct netconfig *nc = getnetconfigent(netid);
        if (!nc) return false;
        struct netbuf nb = {len, len, sa};
        bool ok = rpcb_set(prog, kVers, nc, &nb);
        freenetconfigent(nc);
        return ok;
    }
    // The registration is removed while rpcbind can still answer. A skipped suite has nothing to
    // undo.
    static void TearDownTestSuite()
    {
        if (!skip_.empty()) return;
        rpcb_unset(kProg, kVers, nullptr);
        qz_peer_rpcbind_stop();
    }
    void SetUp() override
    {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }
    static inline std::string skip_;
    static inline bool registered4_ = false, registered6_ = false;
};

TEST_F(QzRpcbReal, IPv4FindsRegisteredPort)
{
    ASSERT_TRUE(registered4_);
    qz_sockaddr_t a{};
    a.sin.sin_family = AF_INET;
    a.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(qz_rpcb_getport(&a.sa, kProg, kVers, IPPROTO_TCP), 2049);
    EXPECT_EQ(ntohs(a.sin.sin_port), 2049);
    // A fresh address is needed, since a now holds a port and would return 0 without any lookup.
    qz_sockaddr_t b{};
    b.sin.sin_family = AF_INET;
    b.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(qz_rpcb_getport(&b.sa, kProg + 1, kVers, IPPROTO_TCP), -1);
    EXPECT_EQ(b.sin.sin_port, 0);
}

TEST_F(QzRpcbReal, IPv6FindsRegisteredPort)
{
    ASSERT_TRUE(registered6_);
    qz_sockaddr_t a = v6_loopback();
    EXPECT_EQ(qz_rpcb_getport(&a.sa, kProg, kVers, IPPROTO_TCP), 20491);
    EXPECT_EQ(ntohs(a.sin6.sin6_port), 20491);
    qz_sockaddr_t b = v6_loopback();
    EXPECT_EQ(qz_rpcb_getport(&b.sa, kProg + 1, kVers, IPPROTO_TCP), -1);
    EXPECT_EQ(b.sin6.sin6_port, 0);
}

}  // namespace

namespace {

// Probes descriptors 0 to 4095, as F_GETFD fails on a closed one. Two counts are comparable only
// if no other thread opens or closes descriptors in between.
int open_fds()
{
    int n = 0;
    for (int fd = 0; fd < 4096; fd++)
        if (fcntl(fd, F_GETFD) != -1) n++;
    return n;
}

// A client for an address without a port asks rpcbind first.
TEST_F(QzRpcbReal, CreateWithoutPortLooksItUp)
{
    clnt_async_peer peer(true);
    peer.on_call = [](clnt_async_peer &p, const clnt_async_peer_call &c) { p.reply(c.xid); };
    // The peer's own address is registered under a separate program number, while the client gets
    // only the loopback address with port 0. The call can therefore reach the peer only through
    // the lookup.
    struct sockaddr_in6 s6 = peer.addr()->sin6;
    ASSERT_TRUE(register_on_prog(kProg + 7, "tcp6", &s6, sizeof(s6)));
    qz_sockaddr_t a = v6_loopback();
    clnt_async_createerr_t ce{};
    CLIENT *cl = clnt_async_create(&a, kProg + 7, kVers, 5, 0, &ce, 0, 0, nullptr, nullptr, nullptr,
                                   0, nullptr, nullptr);
    // Done before the assertions, so that a failed one does not leave the program registered for
    // later tests.
    rpcb_unset(kProg + 7, kVers, nullptr);
    ASSERT_NE(cl, nullptr) << ce.cf_stat;
    const struct timeval tmo = {25, 0};
    EXPECT_EQ(clnt_call(cl, 0, cat_xdrproc(xdr_void), nullptr, cat_xdrproc(xdr_void), nullptr, tmo),
              RPC_SUCCESS);
    EXPECT_EQ(peer.calls().at(0).prog, kProg + 7);
    CLNT_DESTROY(cl);
}

TEST_F(QzRpcbReal, CreateWithFailedLookupLeavesNoSocket)
{
    // Equal counts before and after mean that whatever the failed create opened, for the lookup or
    // for the client, was closed again.
    int before = open_fds();
    qz_sockaddr_t a = v6_loopback();
    clnt_async_createerr_t ce{};
    EXPECT_EQ(clnt_async_create(&a, kProg + 9, kVers, 5, 0, &ce, 0, 0, nullptr, nullptr, nullptr, 0,
                                nullptr, nullptr), nullptr);
    EXPECT_EQ(ce.cf_stat, RPC_SYSTEMERROR);
    EXPECT_EQ(ce.cf_error.re_errno, 2);
    EXPECT_EQ(open_fds(), before);
}

}  // namespace
