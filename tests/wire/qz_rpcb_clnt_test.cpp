// Port lookup pieces that need no port mapper.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "wire/qz_rpcb_clnt.h"

namespace {

// Parses universal addresses and checks the early exit of the lookup. The last two decimal parts
// are the port's high and low byte, so ::1.8.1 gives 8 * 256 + 1 = 2049; malformed text expects 0,
// the same answer as a real port 0.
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

INSTANTIATE_TEST_SUITE_P(
    Cases, QzRpcbUaddr,
    ::testing::Values(uaddr_case{"::1.8.1", 2049}, uaddr_case{"127.0.0.1.0.111", 111},
                      uaddr_case{"10.1.2.3.255.255", 65535}, uaddr_case{"fe80::1.0.0", 0},
                      uaddr_case{"8.1", 0}, uaddr_case{"", 0}, uaddr_case{"::1.256.1", 0},
                      uaddr_case{"::1.8.-1", 0}, uaddr_case{"::1.8.", 0}, uaddr_case{"::1..1", 0},
                      uaddr_case{"::1.8.1x", 0}, uaddr_case{"::1.0008.1", 0},
                      uaddr_case{"::1. 8.1", 0}));

TEST(QzRpcbGetport, KeepsAPortAlreadySet)
{
    // Saved because the return value 0 alone can't show that no request went out; an xid that
    // hasn't moved can.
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

}  // namespace
