// Port lookup against a scripted rpcbind on [::1]:111 and against the real
// rpcbind (IPv4 and ::1).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netconfig.h>
#include <rpc/rpc.h>

#include <cstring>
#include <thread>

#include "support/clnt_async_peer.h"
#include "support/qz_peers.h"
#include "support/qz_time_fake.h"
#include "wire/qz_rpcb_clnt.h"

namespace {

// Runs the port lookup end to end, first against a scripted peer that picks the reply bytes, then
// against a real rpcbind holding two registrations. In the scripted cases the peer's callback
// answers with the xid of the call it received, and the test then checks the returned port, the
// caller's address and the recorded request. Both halves use port 111 and the same program and
// version. The scripted tests skip if the peer can't listen, the real ones if rpcbind can't be
// used.
constexpr uint32_t kProg = 400177, kVers = 3;

qz_sockaddr_t v6_loopback()
{
    qz_sockaddr_t a{};
    a.sin6.sin6_family = AF_INET6;
    a.sin6.sin6_addr = in6addr_loopback;
    return a;
}

// Encodes a string as XDR: a four-byte length, the text, then zeros up to a multiple of four.
// "::1.8.1" has 7 characters, so it takes 4 + 7 + 1 = 12 bytes.
std::vector<uint8_t> xdr_string_bytes(const std::string &s)
{
    std::vector<uint8_t> v = clnt_async_peer::u32(uint32_t(s.size()));
    v.insert(v.end(), s.begin(), s.end());
    while (v.size() % 4) v.push_back(0);
    return v;
}

struct fake_case {
    // Also becomes the test's name suffix, where gtest accepts only letters, digits and
    // underscores.
    const char *name;
    std::function<void(clnt_async_peer &, const clnt_async_peer_call &)> answer;
    // The port expected from qz_rpcb_getport, or -1 when the lookup must fail.
    int want;
};

void PrintTo(const fake_case &c, std::ostream *os) { *os << c.name; }


class QzRpcbScripted : public ::testing::TestWithParam<fake_case> {};

TEST_P(QzRpcbScripted, Getport)
{
    clnt_async_peer peer(true, nullptr, 111);
    if (!peer.listening()) GTEST_SKIP() << "[::1]:111 is taken";
    peer.on_call = GetParam().answer;
    qz_sockaddr_t a = v6_loopback();
    // Kept to show that a failed lookup leaves every byte of the caller's address as it was.
    qz_sockaddr_t before = a;
    int r = qz_rpcb_getport(&a.sa, kProg, kVers, IPPROTO_TCP);
    EXPECT_EQ(r, GetParam().want);
    if (r > 0)
        EXPECT_EQ(ntohs(a.sin6.sin6_port), uint16_t(r));
    else
        EXPECT_EQ(std::memcmp(&a, &before, sizeof(a)), 0);
    // One call exactly: a bad reply must not trigger a second request.
    ASSERT_EQ(peer.calls().size(), 1u);
    auto c = peer.calls()[0];
    EXPECT_EQ(c.xid, qz_rpcb_last_xid());
    EXPECT_EQ(c.prog, 100000u);
    EXPECT_EQ(c.vers, 3u);
    EXPECT_EQ(c.proc, 3u);
    // r_prog, r_vers, "tcp6", "", "qz_rpcb_clnt": 80 bytes with the mark.
    EXPECT_EQ(c.args.size(), 76u - 40u);  // 80 bytes with the mark
    // The program and version take 8 bytes and the string length 4, so the netid's text starts at
    // 12. The empty address is just a length at 16, the owner's length sits at 20 and its text at
    // 24.
    EXPECT_EQ(std::memcmp(c.args.data() + 12, "tcp6", 4), 0);
    EXPECT_EQ(std::memcmp(c.args.data() + 24, "qz_rpcb_clnt", 12), 0);
}

std::vector<uint8_t> accepted_uaddr(uint32_t xid, const std::string &u)
{
    return clnt_async_peer::accepted(xid, SUCCESS, xdr_string_bytes(u));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QzRpcbScripted,
    ::testing::Values(
        fake_case{"port_2049", [](clnt_async_peer &p, const clnt_async_peer_call &c) { p.send_records({accepted_uaddr(c.xid, "::1.8.1")}); }, 2049},
        fake_case{"not_registered", [](clnt_async_peer &p, const clnt_async_peer_call &c) { p.send_records({accepted_uaddr(c.xid, "")}); }, -1},
        fake_case{"other_xid", [](clnt_async_peer &p, const clnt_async_peer_call &c) { p.send_records({accepted_uaddr(c.xid + 1, "::1.8.1")}); }, -1},
        fake_case{"denied", [](clnt_async_peer &p, const clnt_async_peer_call &c) { p.send_records({clnt_async_peer::denied_auth(c.xid, AUTH_TOOWEAK)}); }, -1},
        fake_case{"fragments_joined", [](clnt_async_peer &p, const clnt_async_peer_call &c) {
            // The reply is split after 10 bytes, inside its third header word, so it can be read
            // only once both fragments are joined. The first mark lacks the top bit, meaning more
            // follows; the second sets it to end the record.
            auto r = accepted_uaddr(c.xid, "::1.3.7");
            std::vector<uint8_t> out = clnt_async_peer::u32(10);
            out.insert(out.end(), r.begin(), r.begin() + 10);
            auto m = clnt_async_peer::u32(0x80000000u | uint32_t(r.size() - 10));
            out.insert(out.end(), m.begin(), m.end());
            out.insert(out.end(), r.begin() + 10, r.end());
            p.send_raw(out); }, 3 * 256 + 7},
        fake_case{"oversized", [](clnt_async_peer &p, const clnt_async_peer_call &c) {
            // A valid reply sits at the front of a 5000-byte fragment, followed by a last one of
            // 4001 bytes, 9001 in all. Reading only the start would give 2049, so -1 shows the
            // whole record was refused.
            auto r = accepted_uaddr(c.xid, "::1.8.1");
            std::vector<uint8_t> out = clnt_async_peer::u32(5000);
            out.insert(out.end(), r.begin(), r.end());
            out.resize(4 + 5000);
            auto m = clnt_async_peer::u32(0x80000000u | 4001);
            out.insert(out.end(), m.begin(), m.end());
            out.resize(out.size() + 4001);
            p.send_raw(out); }, -1}),
    [](const ::testing::TestParamInfo<fake_case> &i) { return std::string(i.param.name); });

TEST(QzRpcbScriptedClock, SilentServerGivesUpAfterSixtySeconds)
{
    qz_fake_clock clock;
    clnt_async_peer peer(true, nullptr, 111);
    if (!peer.listening()) GTEST_SKIP() << "[::1]:111 is taken";
    // 0 while the lookup is still running, 1 once it returned -1, 2 for any other result.
    std::atomic<int> r{0};
    std::thread t([&] {
        qz_sockaddr_t a = v6_loopback();
        r = qz_rpcb_getport(&a.sa, kProg, kVers, IPPROTO_TCP) == -1 ? 1 : 2;
    });
    // The clock moves only after the request has arrived, so the wait being measured has a call
    // behind it. With no callback set, the peer never answers.
    ASSERT_TRUE(peer.wait_calls(1));
    clock.advance_sec(59);
    // Real time, giving the lookup a chance to return too early at 59 fake seconds; the next step
    // takes the clock to 61.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(r, 0);
    clock.advance_sec(2);
    t.join();
    EXPECT_EQ(r, 1);
}

TEST(QzRpcbScripted, ConsecutiveLookupsUseConsecutiveXids)
{
    clnt_async_peer peer(true, nullptr, 111);
    if (!peer.listening()) GTEST_SKIP() << "[::1]:111 is taken";
    peer.on_call = [](clnt_async_peer &p, const clnt_async_peer_call &c) {
        p.send_records({accepted_uaddr(c.xid, "::1.8.1")});
    };
    // Read before the lookup, since the call itself moves the counter on.
    uint32_t first = qz_rpcb_last_xid() + 1;
    qz_sockaddr_t a = v6_loopback();
    EXPECT_EQ(qz_rpcb_getaddr6(&a.sa, kProg, kVers, IPPROTO_TCP), 2049u);
    ASSERT_EQ(peer.calls().size(), 1u);
    EXPECT_EQ(peer.calls()[0].xid, first);
    if (first == 1) SUCCEED() << "first lookup of the process used xid 1";
}

// The real rpcbind with a service registered for tcp and tcp6.
class QzRpcbReal : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string why = qz_peer_unavailable_reason();
        if (why.empty() && !qz_peer_rpcbind_start(&why)) {}
        skip_ = why;
        if (!skip_.empty()) return;
        // Clears what an earlier run may have left, because rpcb_set refuses to replace an
        // existing mapping with a different address.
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
        // Differs from the IPv4 port, so the result shows which registration answered. Neither
        // port needs a listener, as rpcbind only stores the address.
        s6.sin6_port = htons(20491);
        registered6_ = register_on("tcp6", &s6, sizeof(s6));
    }
    // Registers the address under one netid and returns false if that netid isn't configured or
    // rpcbind refuses. The netconfig entry is allocated by the library and is released here after
    // use.
    static bool register_on(const char *netid, void *sa, unsigned len)
    {
        struct netconfig *nc = getnetconfigent(netid);
        if (!nc) return false;
        struct netbuf nb = {len, len, sa};
        bool ok = rpcb_set(kProg, kVers, nc, &nb);
        freenetconfigent(nc);
        return ok;
    }
    static void TearDownTestSuite()
    {
        // A skipped suite registered nothing, so there is nothing to undo.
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
    qz_sockaddr_t b{};
    b.sin.sin_family = AF_INET;
    b.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The next program number isn't registered: the lookup must fail and leave the port at 0.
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
