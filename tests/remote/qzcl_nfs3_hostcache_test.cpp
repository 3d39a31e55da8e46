// The host-address cache: its 30 seconds, shared entries of one address,
// its 2,048 entries, IPv4 and IPv6 addresses with their ports.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <string>

#include "remote/qzcl_nfs3.h"
#include "support/qz_time_fake.h"
#include "support/qzcl_remote_core_fake.h"

namespace {

// Builds an address from its text and a port, which goes into the field of the parsed family in
// network byte order. The check uses EXPECT because a fatal ASSERT cannot be used in a function
// that returns a value.
qz_sockaddr_t addr(const char *text, qz_uint16_t port)
{
    qz_sockaddr_t a{};
    EXPECT_TRUE(qz_str_to_sockaddr(&a, text));
    if (a.sa.sa_family == AF_INET6)
        a.sin6.sin6_port = htons(port);
    else
        a.sin.sin_port = htons(port);
    return a;
}

// The text leaves out the port, so tests that care about the port compare it separately.
std::string text(const qz_sockaddr_t &a)
{
    char b[80];
    qz_sockaddr_to_str(&a, b, sizeof b);
    return b;
}

// The cache outlives a single test, so SetUp empties it after the clock and the client core are in
// place. TearDown releases the core before the clock, the reverse of their creation.
class HostCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qz_test_runtime_init();
        clock = std::make_unique<qz_fake_clock>(1700000000);
        core = std::make_unique<qzcl_remote_core_fake>();
        qzcl_vplovi_init_host_saddr();
    }
    void TearDown() override
    {
        core.reset();
        clock.reset();
        qz_test_runtime_shutdown();
    }
    std::unique_ptr<qz_fake_clock> clock;
    std::unique_ptr<qzcl_remote_core_fake> core;
};

TEST_F(HostCacheTest, an_entry_is_used_for_30_seconds_and_not_at_31)
{
    qz_sockaddr_t a = addr("127.0.0.5", 2049);
    qzcl_vplovi_set_host_saddr("qzr1.example", &a, 1);
    // The steps add up: the entry is read at 0 and at 30 seconds, and one more second after the
    // loop makes 31. The successful read at 30 must not renew the entry, or the miss at 31 would
    // not happen.
    for (int step : {0, 30}) {
        SCOPED_TRACE(step);
        clock->advance_sec(step);
        qz_sockaddr_t out{};
        qz_uint32_t type = 9;
        ASSERT_EQ(qzcl_vplovi_get_host_saddr("qzr1.example", &out, &type), 1);
        EXPECT_EQ(text(out), "127.0.0.5");
        EXPECT_EQ(ntohs(out.sin.sin_port), 2049);
        EXPECT_EQ(type, 1u);
    }
    clock->advance_sec(1);
    qz_sockaddr_t out{};
    // The type is optional: a null pointer is accepted for it.
    EXPECT_EQ(qzcl_vplovi_get_host_saddr("qzr1.example", &out, nullptr), 0);
    // A new resolution fills the expired entry again.
    qz_sockaddr_t b = addr("127.0.0.6", 2049);
    qzcl_vplovi_set_host_saddr("qzr1.example", &b, 0);
    qz_uint32_t type = 9;
    ASSERT_EQ(qzcl_vplovi_get_host_saddr("qzr1.example", &out, &type), 1);
    EXPECT_EQ(text(out), "127.0.0.6");
    EXPECT_EQ(type, 0u);
    // A set does not overwrite an entry in use; an update does.
    qz_sockaddr_t c = addr("127.0.0.7", 2049);
    qzcl_vplovi_set_host_saddr("qzr1.example", &c, 0);
    ASSERT_EQ(qzcl_vplovi_get_host_saddr("qzr1.example", &out, nullptr), 1);
    EXPECT_EQ(text(out), "127.0.0.6");
    qzcl_vplovi_update_host_saddr("qzr1.example", &c, 1);
    ASSERT_EQ(qzcl_vplovi_get_host_saddr("qzr1.example", &out, &type), 1);
    EXPECT_EQ(text(out), "127.0.0.7");
    EXPECT_EQ(type, 1u);
    // A wall clock set back makes no entry younger.
    clock->step_wall_sec(-3600);
    // The entry was updated just before the step, so its time now lies an hour ahead of the wall
    // clock. It must count as unusable and not as valid for another hour.
    EXPECT_EQ(qzcl_vplovi_get_host_saddr("qzr1.example", &out, nullptr), 0);
}

// Entries are shared by address, and the port takes no part in the comparison: the second name
// comes with port 4000 but is answered with the first name's 2049. It also takes up no further
// slot.
TEST_F(HostCacheTest, two_names_of_one_address_share_one_entry)
{
    qz_sockaddr_t a = addr("127.0.0.5", 2049);
    qzcl_vplovi_set_host_saddr("qzr1.example", &a, 0);
    qz_sockaddr_t same = addr("127.0.0.5", 4000);
    qzcl_vplovi_set_host_saddr("qzr1-alias.example", &same, 0);
    qz_sockaddr_t out{};
    ASSERT_EQ(qzcl_vplovi_get_host_saddr("qzr1-alias.example", &out, nullptr), 1);
    EXPECT_EQ(ntohs(out.sin.sin_port), 2049) << "the entry is the first name's";
    // The 2,047 other slots are still free: fill them, then one more host
    // finds no room and is not stored.
    for (int i = 1; i < QZCL_HOST_SADDR_MAX; i++) {
        std::string name = "h" + std::to_string(i);
        // The addresses must all differ, or names would share a slot and the cache would not fill.
        // The number is spread over two bytes: 2047 becomes 10.0.7.255.
        qz_sockaddr_t x = addr(("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)).c_str(), 2049);
        qzcl_vplovi_set_host_saddr(name.c_str(), &x, 0);
    }
    ASSERT_EQ(qzcl_vplovi_get_host_saddr("h2047", &out, nullptr), 1);
    qz_sockaddr_t last = addr("10.9.9.9", 2049);
    qzcl_vplovi_set_host_saddr("h2048", &last, 0);
    EXPECT_EQ(qzcl_vplovi_get_host_saddr("h2048", &out, nullptr), 0);
    qzcl_vplovi_init_host_saddr();
    EXPECT_EQ(qzcl_vplovi_get_host_saddr("qzr1.example", &out, nullptr), 0);
}

TEST_F(HostCacheTest, ipv6_addresses_keep_their_port_and_names_that_do_not_fit_are_not_cached)
{
    qz_sockaddr_t a = addr("::1", 2049);
    qzcl_vplovi_set_host_saddr("v6.example", &a, 0);
    qz_sockaddr_t out{};
    ASSERT_EQ(qzcl_vplovi_get_host_saddr("v6.example", &out, nullptr), 1);
    EXPECT_EQ(out.sa.sa_family, AF_INET6);
    EXPECT_EQ(text(out), "::1");
    EXPECT_EQ(ntohs(out.sin6.sin6_port), 2049);
    // The same IPv4 bytes are not the same address.
    qz_sockaddr_t v4 = addr("0.0.0.0", 2049);
    // The first four bytes of ::1 are zero, just like 0.0.0.0. A comparison that left out the
    // family could give this name the IPv6 entry.
    qzcl_vplovi_set_host_saddr("v4.example", &v4, 0);
    ASSERT_EQ(qzcl_vplovi_get_host_saddr("v4.example", &out, nullptr), 1);
    EXPECT_EQ(out.sa.sa_family, AF_INET);

    // The limit is 256 characters. One more is dropped entirely and not cut, since a cut name
    // could answer for a different host.
    std::string longest(256, 'n'), too_long(257, 'n');
    qzcl_vplovi_set_host_saddr(longest.c_str(), &v4, 0);
    EXPECT_EQ(qzcl_vplovi_get_host_saddr(longest.c_str(), &out, nullptr), 1);
    qz_sockaddr_t other = addr("10.1.1.1", 1);
    qzcl_vplovi_set_host_saddr(too_long.c_str(), &other, 0);
    EXPECT_EQ(qzcl_vplovi_get_host_saddr(too_long.c_str(), &out, nullptr), 0);
    qzcl_vplovi_set_host_saddr("", &other, 0);
    EXPECT_EQ(qzcl_vplovi_get_host_saddr("", &out, nullptr), 0);
}

TEST_F(HostCacheTest, without_the_client_core_nothing_is_cached)
{
    core.reset();
    qz_sockaddr_t a = addr("127.0.0.5", 2049), out{};
    qzcl_vplovi_set_host_saddr("qzr1.example", &a, 0);
    // A core is present again for the lookup, so the miss shows that nothing was stored earlier
    // and not merely that a lookup without a core fails.
    core = std::make_unique<qzcl_remote_core_fake>();
    EXPECT_EQ(qzcl_vplovi_get_host_saddr("qzr1.example", &out, nullptr), 0);
}

}  // namespace

namespace {

// An address text keeps its own family whatever the preference says: ::1 stays IPv6 with
// preference 2. The preference matters for names, and the last row depends on how the host running
// the test resolves localhost.
TEST(qzcl_get_host_ipv6_ipv4_addr, address_texts_as_they_are_names_by_the_family_preference)
{
    struct row {
        const char *name;
        qz_uint32_t pref;
        int family;
        const char *text;
    } rows[] = {
        {"127.0.0.5", 23, AF_INET, "127.0.0.5"},
        {"::1", 2, AF_INET6, "::1"},
        {"localhost", 2, AF_INET, "127.0.0.1"},
        {"localhost", 0, AF_INET, "127.0.0.1"},
        {"localhost", 23, AF_INET, "127.0.0.1"},  // IPv6 first, else IPv4 (this host has no IPv6 name)
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.pref));
        qz_sockaddr_t a{};
        ASSERT_EQ(qzcl_get_host_ipv6_ipv4_addr(r.name, &a, r.pref), nullptr);
        EXPECT_EQ(a.sa.sa_family, r.family);
        EXPECT_EQ(text(a), r.text);
    }
    qz_sockaddr_t a{};
    qz_err_t *e = qzcl_get_host_ipv6_ipv4_addr("", &a, 2);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_ILLEGAL);
    // The two spaces stand around the empty host name.
    EXPECT_STREQ(e->msg, "Cannot resolve IP address from Host  for ip family 2");
}

}  // namespace
