// The pure parts of reconnecting: the address walk over IPv4 and IPv6, and
// the failover name a host gets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "remote/qzcl_nfs3.h"

namespace {

// One step of the walk: the state and the known addresses before it, then the state, the more flag
// and the group address expected after it.
struct walk_row {
    qz_uint32_t from;
    bool ifgroup, alt_differs, failover;
    qz_uint32_t to;
    // The flag is 1 in a single row, the step from the group address back to the host, where the
    // failover name is still to be tried.
    int more;
    bool ifgroup_after;  // an interface-group address is still known
};

// Leaving the group for the host forgets the group address. Without that, the next step from the
// host would pick the group again and never reach the failover name. From the failover address a
// known group is tried once more before the host.
const walk_row kWalk[] = {
    {QZCL_ADDR_HOST, true, false, true, QZCL_ADDR_IFGROUP, 0, true},
    {QZCL_ADDR_HOST, false, false, true, QZCL_ADDR_FAILOVER, 0, false},
    {QZCL_ADDR_HOST, false, false, false, QZCL_ADDR_HOST, 0, false},
    {QZCL_ADDR_IFGROUP, true, true, true, QZCL_ADDR_IFGROUP_ALT, 0, true},
    {QZCL_ADDR_IFGROUP, true, false, true, QZCL_ADDR_HOST, 1, false},
    {QZCL_ADDR_IFGROUP_ALT, true, false, false, QZCL_ADDR_HOST, 0, false},
    {QZCL_ADDR_FAILOVER, true, false, true, QZCL_ADDR_IFGROUP, 0, true},
    {QZCL_ADDR_FAILOVER, false, false, true, QZCL_ADDR_HOST, 0, false},
};

}  // namespace

TEST(ReconnectWalk, ipv4_and_ipv6_walk_the_same_table)
{
    for (bool v6 : {false, true}) {
        for (const walk_row &r : kWalk) {
            SCOPED_TRACE(std::to_string(v6) + " from " + std::to_string(r.from) + " ifgroup " +
                         std::to_string(r.ifgroup) + " alt " + std::to_string(r.alt_differs) + " failover " +
                         std::to_string(r.failover));
            // A fresh connection for each row, because a step changes the addresses as well as the
            // state.
            qzcl_nfs_conn_t nc{};
            nc.addr_state = r.from;
            if (r.failover)
                std::strcpy(nc.failover_name, "qzr1-failover");
            // Starts at neither valid answer, so a step that fails to write the flag is noticed.
            int more = -1;
            if (!v6) {
                nc.ifgroup_ipv4 = r.ifgroup ? 0x0200007fu : 0;
                // An alternate equal to the current address counts as no alternate.
                nc.ifgroup_ipv4_alt = r.alt_differs ? 0x0300007fu : nc.ifgroup_ipv4;
                qzcl_nfs_ksv_reconnect_next_ipv4(&nc, &more);
                EXPECT_EQ(nc.ifgroup_ipv4 != 0, r.ifgroup_after);
                if (r.to == QZCL_ADDR_IFGROUP_ALT) {
                    EXPECT_EQ(nc.ifgroup_ipv4, 0x0300007fu) << "the alternate becomes current";
                }
            } else {
                if (r.ifgroup)
                    nc.ifgroup_ipv6[15] = 2;
                // The copy comes before the change of the last byte, so the two addresses are
                // equal unless the row asks for a difference.
                std::memcpy(nc.ifgroup_ipv6_alt, nc.ifgroup_ipv6, 16);
                if (r.alt_differs)
                    nc.ifgroup_ipv6_alt[15] = 3;
                qzcl_nfs_ksv_reconnect_next_ipv6(&nc, &more);
                static const qz_uint8_t zero[16] = {};
                EXPECT_EQ(std::memcmp(nc.ifgroup_ipv6, zero, 16) != 0, r.ifgroup_after);
                if (r.to == QZCL_ADDR_IFGROUP_ALT) {
                    EXPECT_EQ(nc.ifgroup_ipv6[15], 3);
                }
            }
            EXPECT_EQ(nc.addr_state, r.to);
            EXPECT_EQ(more, r.more);
        }
    }
}

TEST(ReconnectWalk, a_reconnect_from_the_host_with_a_group_and_a_failover_name_tries_group_host_failover_host)
{
    qzcl_nfs_conn_t nc{};
    // The alternate stays 0, which the walk must not take for a second group address: step two
    // goes to the host.
    nc.ifgroup_ipv4 = 0x0200007fu;
    std::strcpy(nc.failover_name, "qzr1-failover");
    qz_uint32_t seen[4];
    int mores[4];
    // Step one takes the group and step two returns to the host and drops it, so step three finds
    // only the failover name. Step four is back at the host with nothing more to try.
    for (int i = 0; i < 4; i++) {
        qzcl_nfs_ksv_reconnect_next_ipv4(&nc, &mores[i]);
        seen[i] = nc.addr_state;
    }
    EXPECT_EQ(seen[0], QZCL_ADDR_IFGROUP);
    EXPECT_EQ(seen[1], QZCL_ADDR_HOST);
    EXPECT_EQ(mores[1], 1);
    EXPECT_EQ(seen[2], QZCL_ADDR_FAILOVER);
    EXPECT_EQ(seen[3], QZCL_ADDR_HOST);
    EXPECT_EQ(mores[3], 0);
}

TEST(ReconnectWalk, failover_names)
{
    // The suffix "-failover" adds 9 characters to the first label: 60 becomes 69, past the 63 a
    // DNS label may have, so no name is made. The last row grows from 252 to 261 characters, too
    // long for a whole DNS name.
    const std::string long_short(60, 'a');
    struct row {
        std::string host, name;
    } rows[] = {
        {"qzr1.example.com", "qzr1-failover.example.com"},
        {"qzr1", "qzr1-failover"},
        {"10.1.2.3", ""},
        {"fe80::1", ""},
        {"host.rack7", ""},  // a last label with a digit counts as an address
        {long_short + ".example", ""},
        {"a." + std::string(250, 'b'), ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.host);
        qzcl_nfs_conn_t nc{};
        qzcl_nfs_ksv_failover_name(r.host.c_str(), &nc);
        EXPECT_EQ(std::string(nc.failover_name), r.name);
    }
    // Computed once.
    qzcl_nfs_conn_t nc{};
    qzcl_nfs_ksv_failover_name("one.example", &nc);
    // The second host is ignored because the connection already holds a name.
    qzcl_nfs_ksv_failover_name("two.example", &nc);
    EXPECT_STREQ(nc.failover_name, "one-failover.example");
}
