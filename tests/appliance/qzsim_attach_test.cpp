// Connections of the simulated appliance attached in memory, as a simulated
// Fibre-Channel circuit feeds them: served like accepted ones (records, call
// log, fault rules, the port mapper), refused where a connect would be, and
// the in-memory byte stream under them.
#include "appliance/qzsim_client.h"
#include "appliance/qzsim_io.h"
#include "appliance/qzsim_pmap.h"
#include "appliance/qzsim_server.h"
#include "appliance/qzsim_transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <rpc/pmap_prot.h>

#include <atomic>
#include <cstring>

using namespace qzsim;

namespace {

// One call record with its mark, AUTH_UNIX as uid 0 on "attach-test".
std::vector<char> call_record(std::uint32_t xid, std::uint32_t prog, std::uint32_t vers, std::uint32_t proc,
                              xdrproc_t xargs, void *args)
{
    static const std::uint32_t cred[] = {htonl(1), htonl(11), htonl(0x61747461), htonl(0x63682d74), htonl(0x65737400),
                                         htonl(0), htonl(0), htonl(0)};  // stamp, "attach-test", uid, gid, no gids
    struct rpc_msg m {};
    m.rm_xid = xid;
    m.rm_direction = CALL;
    m.rm_call.cb_rpcvers = 2;
    m.rm_call.cb_prog = prog;
    m.rm_call.cb_vers = vers;
    m.rm_call.cb_proc = proc;
    m.rm_call.cb_cred.oa_flavor = AUTH_UNIX;
    m.rm_call.cb_cred.oa_base = reinterpret_cast<caddr_t>(const_cast<std::uint32_t *>(cred));
    m.rm_call.cb_cred.oa_length = sizeof cred;
    m.rm_call.cb_verf = _null_auth;
    std::vector<char> b(4096);
    XDR x;
    xdrmem_create(&x, b.data() + 4, static_cast<u_int>(b.size() - 4), XDR_ENCODE);
    EXPECT_TRUE(xdr_callmsg(&x, &m) && xargs(&x, args));
    const u_int used = xdr_getpos(&x);
    xdr_destroy(&x);
    b.resize(used + 4);
    const std::uint32_t mark = htonl(LAST_FRAG | used);
    std::memcpy(b.data(), &mark, 4);
    return b;
}

struct reply {
    std::uint32_t xid = 0;
    int accept = -1;  // accept_stat, -1: none decoded
};

// Takes one whole reply record (one fragment, as the appliance writes them)
// off the stream and decodes its header and results.
bool take_reply(mem_stream &m, xdrproc_t xres, void *res, reply *out)
{
    std::uint8_t mark[4];
    if (!wait_until([&] { return m.available() >= 4; }))
        return false;
    m.take(mark, 4);
    std::uint32_t word;
    std::memcpy(&word, mark, 4);
    const std::uint32_t len = ntohl(word) & ~LAST_FRAG;
    if (!wait_until([&] { return m.available() >= len; }))
        return false;
    std::vector<char> rec(len);
    m.take(rec.data(), len);
    struct rpc_msg msg {};
    msg.acpted_rply.ar_verf = _null_auth;
    msg.acpted_rply.ar_results.where = static_cast<caddr_t>(res);
    msg.acpted_rply.ar_results.proc = xres;
    XDR x;
    xdrmem_create(&x, rec.data(), len, XDR_DECODE);
    const bool ok = xdr_replymsg(&x, &msg);
    xdr_destroy(&x);
    out->xid = msg.rm_xid;
    if (msg.rm_reply.rp_stat == MSG_ACCEPTED)
        out->accept = msg.acpted_rply.ar_stat;
    // A refused call carries no results: the header decoded is enough.
    return ok || out->accept > 0;
}

class QzsimAttachTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string why;
        srv = std::make_unique<server>(options{});
        ASSERT_TRUE(srv->start(&why)) << why;
    }
    void TearDown() override { srv->stop(); }
    std::unique_ptr<server> srv;
};

TEST_F(QzsimAttachTest, AttachedStreamIsServedLikeAnAcceptedConnection)
{
    const std::uint64_t accepted = srv->connections_accepted();
    std::shared_ptr<mem_stream> m = srv->attach(0, "qfc:111");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(srv->connections_accepted(), accepted + 1);
    EXPECT_EQ(srv->open_connections(), 1);
    std::atomic<int> wakeups{0};
    m->on_output([&] { ++wakeups; });

    // Two calls in one piece, the second split over two puts: records are
    // read across the stream's pieces as over a socket.
    struct pmap q {};
    q.pm_prog = NFS_PROG;
    q.pm_vers = NFS_VERS;
    q.pm_prot = IPPROTO_TCP;
    std::vector<char> bytes = call_record(7, NFS_PROG, NFS_VERS, 0, xp(xdr_void), nullptr);
    const std::vector<char> getport = call_record(8, PMAP_PROG, PMAP_VERS, PMAPPROC_GETPORT, xp(xdr_pmap), &q);
    bytes.insert(bytes.end(), getport.begin(), getport.begin() + 10);
    m->put(bytes.data(), bytes.size());
    m->put(getport.data() + 10, getport.size() - 10);
    reply r;
    ASSERT_TRUE(take_reply(*m, xp(xdr_void), nullptr, &r));
    EXPECT_EQ(r.xid, 7u);
    EXPECT_EQ(r.accept, SUCCESS);
    u_int port = 0;
    ASSERT_TRUE(take_reply(*m, xp(xdr_u_int), &port, &r));
    EXPECT_EQ(r.xid, 8u);
    EXPECT_EQ(port, QFC_NFS_PORT);  // where a circuit reaches NFS
    EXPECT_GE(wakeups.load(), 2);

    // Fault rules act on it as on a socket.
    srv->force_rpc_error(NFS_PROG, 0, PROC_UNAVAIL);
    bytes = call_record(9, NFS_PROG, NFS_VERS, 0, xp(xdr_void), nullptr);
    m->put(bytes.data(), bytes.size());
    ASSERT_TRUE(take_reply(*m, xp(xdr_void), nullptr, &r));
    EXPECT_EQ(r.accept, PROC_UNAVAIL);

    const auto log = srv->calls();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].name, "NFSPROC3_NULL");
    EXPECT_EQ(log[1].name, "PMAPPROC_GETPORT");
    EXPECT_EQ(log[1].args, "prog=100003 vers=3 prot=6");
    const std::vector<std::uint64_t> ids = srv->connection_ids();
    ASSERT_EQ(ids.size(), 1u);
    for (const auto &c : log) {
        EXPECT_EQ(c.conn, ids[0]);
        EXPECT_EQ(c.machine, "attach-test");
    }

    // The feeder hangs up: the connection ends and frees what it held.
    m->hang_up();
    EXPECT_TRUE(wait_until([&] { return srv->open_connections() == 0; }));
    EXPECT_TRUE(m->closed());
    m->put(bytes.data(), bytes.size());  // nobody reads it any more
    EXPECT_EQ(m->available(), 0u);
}

TEST_F(QzsimAttachTest, AttachIsRefusedWhereAConnectWouldBe)
{
    srv->refuse_connects(1);
    EXPECT_EQ(srv->attach(), nullptr);
    EXPECT_NE(srv->attach(), nullptr) << "the rule refused one connect only";
    EXPECT_EQ(srv->attach(5), nullptr) << "no such node";
    ASSERT_TRUE(srv->set_node_state(0, node_state::refusing));
    EXPECT_EQ(srv->attach(), nullptr);
    ASSERT_TRUE(srv->set_node_state(0, node_state::up));
    std::shared_ptr<mem_stream> m = srv->attach();
    ASSERT_NE(m, nullptr);
    // Stopping the server ends attached connections too.
    srv->stop();
    EXPECT_TRUE(m->closed());
    EXPECT_EQ(srv->open_connections(), 0);
    EXPECT_EQ(srv->attach(), nullptr);
    server idle{options{}};
    EXPECT_EQ(idle.attach(), nullptr) << "a server that never started";
}

// The stream under an attached connection: what the connection waits on
// (its eventfd) is readable exactly while input waits or the feeder has
// hung up, and the end of the stream reads as -1 once the input is taken.
TEST(QzsimMemStream, ReadinessFollowsInputAndHangUp)
{
    mem_stream m;
    ASSERT_TRUE(m.ok());
    auto readable = [&] {
        struct pollfd p = {m.fd(), POLLIN, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
    };
    char buf[8];
    short want = 0;
    EXPECT_FALSE(readable());
    EXPECT_EQ(m.read(buf, sizeof buf, &want), 0);
    EXPECT_EQ(want, POLLIN);
    m.put("abcdef", 6);
    m.put("gh", 2);
    EXPECT_TRUE(readable());
    EXPECT_EQ(m.read(buf, 5, &want), 5);
    EXPECT_TRUE(readable()) << "three bytes still wait";
    EXPECT_EQ(m.read(buf, sizeof buf, &want), 3);
    EXPECT_EQ(std::string(buf, 3), "fgh");
    EXPECT_FALSE(readable());
    int notified = 0;
    m.on_output([&] { ++notified; });
    EXPECT_EQ(m.write("xyz", 3), 3);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(m.available(), 3u);
    EXPECT_EQ(m.take(buf, 2), 2u);
    EXPECT_EQ(m.take(buf, 8), 1u);
    m.put("ij", 2);
    m.hang_up();
    EXPECT_TRUE(readable());
    EXPECT_EQ(m.read(buf, sizeof buf, &want), 2) << "input sent before the hang-up is read first";
    EXPECT_TRUE(readable());
    EXPECT_EQ(m.read(buf, sizeof buf, &want), -1);
    EXPECT_EQ(m.write("late", 4), -1) << "nobody takes it";
    m.on_output(nullptr);
    m.close();
    EXPECT_EQ(notified, 1);
    EXPECT_TRUE(m.closed());
}

}  // namespace
