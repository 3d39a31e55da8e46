/*
 * Checks the conversion of socket addresses to and from text, the loopback test, the choice among
 * resolver answers and numeric lookups. Text goes through qz_str_to_sockaddr into a union-like
 * address whose family decides which fields are then compared, and back through
 * qz_sockaddr_to_str. The selection test uses hand-made address lists, so its results do not
 * depend on the machine's resolver. Outputs are often filled with a pattern first, so that a field
 * the code under test leaves unwritten shows up.
 */
#include "runtime/qz_sockaddr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A failed parse is recorded with its text, but the calling test goes on, because ASSERT_TRUE
// cannot be used in a function that returns a value.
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
    // The port is set to show that the text form leaves it out.
    a.sin.sin_port = htons(2049);
    char buf[64];
    EXPECT_STREQ(qz_sockaddr_to_str(&a, buf, sizeof(buf)), "10.1.2.3");
    // The text needs 9 bytes with its terminator, so 5 must give null and not a shortened address.
    EXPECT_EQ(qz_sockaddr_to_str(&a, buf, 5), nullptr);  // does not fit

    qz_sockaddr_t b = parse("fe80::1:2");
    EXPECT_EQ(b.sa.sa_family, AF_INET6);
    EXPECT_STREQ(qz_sockaddr_to_str(&b, buf, sizeof(buf)), "fe80::1:2");

    qz_sockaddr_t c;
    // A host name is refused here: this conversion takes numeric text only, while names are a
    // matter for the resolver.
    EXPECT_FALSE(qz_str_to_sockaddr(&c, "appliance.example"));
    EXPECT_FALSE(qz_str_to_sockaddr(&c, "256.1.1.1"));
    EXPECT_FALSE(qz_str_to_sockaddr(&c, nullptr));
}

// Numeric texts, with a port after an IPv4 address or a bracketed IPv6
// one, and IPv6 scope ids (numbers or interface names).
TEST(Sockaddr, TextWithPortAndScope)
{
    // Rows with ok false are compared only for an untouched output, so their remaining fields are
    // placeholders.
    struct row {
        const char *text;
        bool ok;
        int family;
        unsigned port, scope;
        const char *addr; // numeric text of the address alone
    };
    const row rows[] = {
        {"10.1.2.3", true, AF_INET, 0, 0, "10.1.2.3"},
        {"10.1.2.3:2049", true, AF_INET, 2049, 0, "10.1.2.3"},
        {"10.1.2.3:0", true, AF_INET, 0, 0, "10.1.2.3"},
        {"10.1.2.3:65535", true, AF_INET, 65535, 0, "10.1.2.3"},
        {"10.1.2.3:65536", false, 0, 0, 0, nullptr},
        {"10.1.2.3:", false, 0, 0, 0, nullptr},
        {"10.1.2.3:+1", false, 0, 0, 0, nullptr},
        {"10.1.2.3:20x9", false, 0, 0, 0, nullptr},
        {"10.1.2.3:99999999999999999999999", false, 0, 0, 0, nullptr},
        {":2049", false, 0, 0, 0, nullptr},
        {"10.1.2.3%1", false, 0, 0, 0, nullptr},
        {"[10.1.2.3]:2049", false, 0, 0, 0, nullptr},
        {"::1", true, AF_INET6, 0, 0, "::1"},
        {"fe80::1:80", true, AF_INET6, 0, 0, "fe80::1:80"}, // an address, not a port
        {"[::1]", true, AF_INET6, 0, 0, "::1"},
        {"[::1]:2049", true, AF_INET6, 2049, 0, "::1"},
        {"fe80::1%2", true, AF_INET6, 0, 2, "fe80::1"},
        {"fe80::1%lo", true, AF_INET6, 0, if_nametoindex("lo"), "fe80::1"},
        {"[fe80::1%4294967295]:111", true, AF_INET6, 111, 4294967295u, "fe80::1"},
        {"fe80::1%4294967296", false, 0, 0, 0, nullptr},
        {"fe80::1%", false, 0, 0, 0, nullptr},
        {"fe80::1%no-such-interface", false, 0, 0, 0, nullptr},
        {"[::1", false, 0, 0, 0, nullptr},
        {"::1]", false, 0, 0, 0, nullptr},
        {"[::1]x", false, 0, 0, 0, nullptr},
        {"[::1]:", false, 0, 0, 0, nullptr},
        {"[::1]:70000", false, 0, 0, 0, nullptr},
        {"[]:80", false, 0, 0, 0, nullptr},
        {"", false, 0, 0, 0, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        qz_sockaddr_t a;
        // The pattern serves both outcomes: a refused text must leave every byte as it was, and an
        // accepted one must overwrite the fields checked below.
        std::memset(&a, 0xAB, sizeof(a));
        const qz_sockaddr_t untouched = a;
        ASSERT_EQ(qz_str_to_sockaddr(&a, r.text) != 0, r.ok);
        if (!r.ok) {
            EXPECT_EQ(std::memcmp(&a, &untouched, sizeof(a)), 0);
            continue;
        }
        EXPECT_EQ(a.sa.sa_family, r.family);
        char buf[INET6_ADDRSTRLEN];
        // The scope is not part of the text: "fe80::1%2" comes back as "fe80::1", with the 2 only
        // in sin6_scope_id.
        EXPECT_STREQ(qz_sockaddr_to_str(&a, buf, sizeof(buf)), r.addr);
        if (r.family == AF_INET) {
            EXPECT_EQ(ntohs(a.sin.sin_port), r.port);
        } else {
            EXPECT_EQ(ntohs(a.sin6.sin6_port), r.port);
            EXPECT_EQ(a.sin6.sin6_scope_id, r.scope);
            // No text sets the flow information, so it must be cleared explicitly or it would
            // still hold the fill pattern.
            EXPECT_EQ(a.sin6.sin6_flowinfo, 0u);
        }
    }
    // A text longer than any address is refused, not copied.
    qz_sockaddr_t a;
    EXPECT_FALSE(qz_str_to_sockaddr(&a, std::string(4096, '1').c_str()));
}

// A resolver answer list built by hand.
struct Answers {
    struct sockaddr_in v4[2];
    struct sockaddr_in6 v6[2];
    struct addrinfo ai[5];
    Answers(const char *order)  // e.g. "6u46": v6, unix, v4, v6
    {
        // Clearing first leaves ai_addr null in entries that are neither IPv4 nor IPv6.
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
    // The entries are unix, v6, v4, v6 at 0 to 3. Preference 0 takes the first IP entry of either
    // family; 1 prefers IPv4 and 3 prefers IPv6, each falling back to the other; 2 and 4 accept
    // only IPv4 and only IPv6, and give null without one.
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
    // Filled with ones so that a port of zero proves it was written.
    memset(&a, 0xff, sizeof(a));
    ASSERT_EQ(qz_getaddrinfo(&a, "127.0.0.1", 0), 0);
    EXPECT_EQ(a.sa.sa_family, AF_INET);
    EXPECT_EQ(a.sin.sin_port, 0);
    EXPECT_TRUE(qz_sockaddr_is_loopback(&a));
    // The same variable still holds the IPv4 result, so the family has to be replaced as well.
    ASSERT_EQ(qz_getaddrinfo(&a, "::1", 4), 0);
    EXPECT_EQ(a.sa.sa_family, AF_INET6);
    EXPECT_EQ(a.sin6.sin6_port, 0);
    // An IPv6 text with IPv4 only: the resolver's error or "not found".
    EXPECT_NE(qz_getaddrinfo(&a, "::1", 2), 0);
}

}  // namespace
