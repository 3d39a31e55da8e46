#include "runtime/qz_sockaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

qz_sockaddr_t parse(const char *text)
{
    qz_sockaddr_t a;
    EXPECT_TRUE(qz_str_to_sockaddr(&a, text)) << text;
    return a;
}

TEST(Sockaddr, Loopback)
{
    struct {
        const char *text;
        bool loop;
    } cases[] = {{"127.0.0.1", true}, {"127.255.0.1", true}, {"::1", true},
                 {"128.0.0.1", false}, {"126.255.255.255", false}, {"::2", false}, {"::ffff:127.0.0.1", false}};
    for (auto &c : cases) {
        qz_sockaddr_t a = parse(c.text);
        EXPECT_EQ(qz_sockaddr_is_loopback(&a) != 0, c.loop) << c.text;
    }
    qz_sockaddr_t u{};
    u.sa.sa_family = AF_UNIX;
    EXPECT_FALSE(qz_sockaddr_is_loopback(&u));
}

TEST(Sockaddr, TextConversions)
{
    qz_sockaddr_t a = parse("10.1.2.3");
    EXPECT_EQ(a.sa.sa_family, AF_INET);
    a.sin.sin_port = htons(2049);
    char buf[64];
    EXPECT_STREQ(qz_sockaddr_to_str(&a, buf, sizeof(buf)), "10.1.2.3");
    EXPECT_EQ(qz_sockaddr_to_str(&a, buf, 5), nullptr);  // does not fit

    qz_sockaddr_t b = parse("fe80::1:2");
    EXPECT_EQ(b.sa.sa_family, AF_INET6);
    EXPECT_STREQ(qz_sockaddr_to_str(&b, buf, sizeof(buf)), "fe80::1:2");

    qz_sockaddr_t c;
    EXPECT_FALSE(qz_str_to_sockaddr(&c, "appliance.example"));
    EXPECT_FALSE(qz_str_to_sockaddr(&c, "256.1.1.1"));
    EXPECT_FALSE(qz_str_to_sockaddr(&c, nullptr));
}

// A resolver answer list built by hand.
struct Answers {
    struct sockaddr_in v4[2];
    struct sockaddr_in6 v6[2];
    struct addrinfo ai[5];
    Answers(const char *order)  // e.g. "6u46": v6, unix, v4, v6
    {
        std::memset(this, 0, sizeof(*this));
        int n4 = 0, n6 = 0, n = static_cast<int>(std::strlen(order));
        for (int i = 0; i < n; i++) {
            addrinfo &a = ai[i];
            if (order[i] == '4') {
                v4[n4].sin_family = AF_INET;
                v4[n4].sin_addr.s_addr = htonl(0x0a000001 + n4);
                a.ai_family = AF_INET;
                a.ai_addr = reinterpret_cast<sockaddr *>(&v4[n4++]);
            } else if (order[i] == '6') {
                v6[n6].sin6_family = AF_INET6;
                v6[n6].sin6_addr.s6_addr[15] = static_cast<unsigned char>(n6 + 1);
                a.ai_family = AF_INET6;
                a.ai_addr = reinterpret_cast<sockaddr *>(&v6[n6++]);
            } else {
                a.ai_family = AF_UNIX;
            }
            a.ai_next = i + 1 < n ? &ai[i + 1] : nullptr;
        }
    }
};

TEST(Sockaddr, SelectionByPreference)
{
    Answers mixed("u646");
    EXPECT_EQ(qz_addrinfo_select(mixed.ai, 0), &mixed.ai[1]);
    EXPECT_EQ(qz_addrinfo_select(mixed.ai, 1), &mixed.ai[2]);
    EXPECT_EQ(qz_addrinfo_select(mixed.ai, 2), &mixed.ai[2]);
    EXPECT_EQ(qz_addrinfo_select(mixed.ai, 3), &mixed.ai[1]);
    EXPECT_EQ(qz_addrinfo_select(mixed.ai, 4), &mixed.ai[1]);
    Answers only6("66");
    EXPECT_EQ(qz_addrinfo_select(only6.ai, 1), &only6.ai[0]);
    EXPECT_EQ(qz_addrinfo_select(only6.ai, 2), nullptr);
    Answers only4("u4");
    EXPECT_EQ(qz_addrinfo_select(only4.ai, 3), &only4.ai[1]);
    EXPECT_EQ(qz_addrinfo_select(only4.ai, 4), nullptr);
    Answers none("u");
    EXPECT_EQ(qz_addrinfo_select(none.ai, 0), nullptr);
}

TEST(Sockaddr, ResolvesNumericTextWithPortZero)
{
    qz_sockaddr_t a;
    memset(&a, 0xff, sizeof(a));
    ASSERT_EQ(qz_getaddrinfo(&a, "127.0.0.1", 0), 0);
    EXPECT_EQ(a.sa.sa_family, AF_INET);
    EXPECT_EQ(a.sin.sin_port, 0);
    EXPECT_TRUE(qz_sockaddr_is_loopback(&a));
    ASSERT_EQ(qz_getaddrinfo(&a, "::1", 4), 0);
    EXPECT_EQ(a.sa.sa_family, AF_INET6);
    EXPECT_EQ(a.sin6.sin6_port, 0);
    // An IPv6 text with IPv4 only: the resolver's error or "not found".
    EXPECT_NE(qz_getaddrinfo(&a, "::1", 2), 0);
}

}  // namespace
