// Port lookup pieces that need no port mapper.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>

#include <thread>

#include "support/clnt_async_peer.h"
#include "support/qz_time_fake.h"
#include "rpc/qz_rpcb_clnt.h"

namespace {

struct uaddr_case {
    const char *text;
    uint32_t port;
};

void PrintTo(const uaddr_case &c, std::ostream *os) { *os << '"' << c.text << '"'; }


class QzRpcbUaddr : public ::testing::TestWithParam<uaddr_case> {};

TEST_P(QzRpcbUaddr, Port)
{
    EXPECT_EQ(qz_rpcb_uaddr2port(GetParam().text), GetParam().port) << GetParam().text;
}

// The last two dotted fields are the high and low byte of the port, so "::1.8.1" gives 8 * 256 + 1
// = 2049. Zero is expected both for an encoded port 0 and for refused text, such as a field over
// 255, a sign, a space, a four-digit field or trailing characters, so callers cannot tell the two
// apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, QzRpcbUaddr,
    ::testing::Values(uaddr_case{"::1.8.1", 2049}, uaddr_case{"127.0.0.1.0.111", 111},
                      uaddr_case{"10.1.2.3.255.255", 65535}, uaddr_case{"fe80::1.0.0", 0},
                      uaddr_case{"8.1", 0}, uaddr_case{"", 0}, uaddr_case{"::1.256.1", 0},
                      uaddr_case{"::1.8.-1", 0}, uaddr_case{"::1.8.", 0}, uaddr_case{"::1..1", 0},
                      uaddr_case{"::1.8.1x", 0}, uaddr_case{"::1.0008.1", 0},
                      uaddr_case{"::1. 8.1", 0}));

// A nonzero port in the address short-circuits the lookup: the result is 0, neither a port nor the
// -1 of a failure, and the address stays as it was.
TEST(QzRpcbGetport, KeepsAPortAlreadySet)
{
    uint32_t before = qz_rpcb_last_xid();
    struct sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(4242);
    struct sockaddr_in6 copy = a;
    EXPECT_EQ(qz_rpcb_getport(reinterpret_cast<sockaddr *>(&a), 100003, 3, IPPROTO_TCP), 0);
    EXPECT_EQ(std::memcmp(&a, &copy, sizeof(a)), 0);
    EXPECT_EQ(qz_rpcb_last_xid(), before);  // nothing was sent
}

constexpr uint32_t kProg = 400177, kVers = 3;

qz_sockaddr_t v6_loopback()
{
    // Zeroing leaves the port at 0, without which qz_rpcb_getport would not ask rpcbind at all.
    qz_sockaddr_t a{};
    a.sin6.sin6_family = AF_INET6;
    a.sin6.sin6_addr = in6addr_loopback;
    return a;
}

// A scripted rpcbind on ::1 at a free port, which the lookup is pointed at.
struct scripted_rpcbind : clnt_async_peer {
    // The base is built first, so port() is already known here. The lookup port is set outside
    // this object, so two of these must not overlap; the destructor puts 0 back before the base
    // goes away.
    scripted_rpcbind() : clnt_async_peer(true) { qz_rpcb_set_lookup_port(port()); }
    ~scripted_rpcbind() { qz_rpcb_set_lookup_port(0); }
};

// XDR form: a length word, the bytes, then zeros up to a multiple of four. "::1.8.1" takes 4 + 7 =
// 11 bytes and one zero, 12 in all.
std::vector<uint8_t> xdr_string_bytes(const std::string &s)
{
    std::vector<uint8_t> v = clnt_async_peer::u32(uint32_t(s.size()));
    v.insert(v.end(), s.begin(), s.end());
    while (v.size() % 4) v.push_back(0);
    return v;
}

struct fake_case {
    const char *name;
    std::function<void(clnt_async_peer &, const clnt_async_peer_call &)> answer;
    int want;
};

void PrintTo(const fake_case &c, std::ostream *os) { *os << c.name; }


class QzRpcbScripted : public ::testing::TestWithParam<fake_case> {};

// A found port is both returned and stored in the address, while a failure must leave every byte
// of the address alone. Either way exactly one call goes out, so a bad reply is not retried.
TEST_P(QzRpcbScripted, Getport)
{
    scripted_rpcbind peer;
    peer.on_call = GetParam().answer;
    qz_sockaddr_t a = v6_loopback();
    qz_sockaddr_t before = a;
    int r = qz_rpcb_getport(&a.sa, kProg, kVers, IPPROTO_TCP);
    EXPECT_EQ(r, GetParam().want);
    if (r > 0)
        EXPECT_EQ(ntohs(a.sin6.sin6_port), uint16_t(r));
    else
        EXPECT_EQ(std::memcmp(&a, &before, sizeof(a)), 0);
    ASSERT_EQ(peer.calls().size(), 1u);
    auto c = peer.calls()[0];
    EXPECT_EQ(c.xid, qz_rpcb_last_xid());
    EXPECT_EQ(c.prog, 100000u);
    EXPECT_EQ(c.vers, 3u);
    EXPECT_EQ(c.proc, 3u);
    // r_prog, r_vers, "tcp6", "", "qz_rpcb_clnt": 80 bytes with the mark.
    EXPECT_EQ(c.args.size(), 76u - 40u);  // 80 bytes with the mark
    // Offset 12 skips the program, the version and the length word of the netid. Offset 24 skips
    // four more bytes of text and two further length words.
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
            // The first mark has its top bit clear, so more fragments follow. Cutting at byte 10
            // splits the third word, which decodes properly only if the fragments are joined
            // before decoding.
            auto r = accepted_uaddr(c.xid, "::1.3.7");
            std::vector<uint8_t> out = clnt_async_peer::u32(10);
            out.insert(out.end(), r.begin(), r.begin() + 10);
            auto m = clnt_async_peer::u32(0x80000000u | uint32_t(r.size() - 10));
            out.insert(out.end(), m.begin(), m.end());
            out.insert(out.end(), r.begin() + 10, r.end());
            p.send_raw(out); }, 3 * 256 + 7},
        fake_case{"oversized", [](clnt_async_peer &p, const clnt_async_peer_call &c) {
            // A valid reply stands at the front of 5000 + 4001 = 9001 bytes. It would yield port
            // 2049 if the record were accepted, so -1 shows that the size alone rejects it.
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
    scripted_rpcbind peer;
    // 0 while the lookup runs, 1 once it has returned -1, 2 for any other result.
    std::atomic<int> r{0};
    std::thread t([&] {
        qz_sockaddr_t a = v6_loopback();
        r = qz_rpcb_getport(&a.sa, kProg, kVers, IPPROTO_TCP) == -1 ? 1 : 2;
    });
    // The call must be out before the clock moves, or the lookup could start its timeout from the
    // later time.
    ASSERT_TRUE(peer.wait_calls(1));
    clock.advance_sec(59);
    // Without this wait, r could still be 0 merely because the lookup had not yet looked at the
    // new time. The next step brings the total to 61 seconds, past the limit.
    ASSERT_TRUE(clnt_async_waiters_saw_clock());
    EXPECT_EQ(r, 0);
    clock.advance_sec(2);
    t.join();
    EXPECT_EQ(r, 1);
}

TEST(QzRpcbScripted, ConsecutiveLookupsUseConsecutiveXids)
{
    scripted_rpcbind peer;
    peer.on_call = [](clnt_async_peer &p, const clnt_async_peer_call &c) {
        p.send_records({accepted_uaddr(c.xid, "::1.8.1")});
    };
    // Taken relative to the current counter, because earlier tests in the same process may have
    // used xids already.
    uint32_t first = qz_rpcb_last_xid() + 1;
    qz_sockaddr_t a = v6_loopback();
    EXPECT_EQ(qz_rpcb_getaddr6(&a.sa, kProg, kVers, IPPROTO_TCP), 2049u);
    ASSERT_EQ(peer.calls().size(), 1u);
    EXPECT_EQ(peer.calls()[0].xid, first);
    if (first == 1) SUCCEED() << "first lookup of the process used xid 1";
}

}  // namespace
