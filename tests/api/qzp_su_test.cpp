// Storage-unit and appliance-information exports on the core double.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/qzp_su.h"
#include "qzp_plugin_test_env.h"

namespace {

using SuTest = qzp_test::ConnectedTest;

// Checks the table of storage-unit kinds, the name rules and the exports that work on units or
// query the appliance. Apart from the table test, each test runs on a connected handle, sets the
// answers of the double through fake, calls the exports and compares the results and recorded
// calls. Names are held to one of two rules: the strict one refuses inner slashes, the plain one
// lets them pass, and both refuse climbing.
TEST(SuKinds, TwentyNineRows)
{
    EXPECT_STREQ(qzp_su_kind_names[0], "SU_UNKNOWN");
    EXPECT_STREQ(qzp_su_kind_names[1], "SU_APP_01");
    EXPECT_STREQ(qzp_su_kind_names[25], "SU_APP_25");
    EXPECT_STREQ(qzp_su_kind_names[26], "SU_APP_26");
    EXPECT_STREQ(qzp_su_kind_names[27], "SU_SPARE_0");
    EXPECT_STREQ(qzp_su_kind_names[28], "UNDEFINED");
    EXPECT_EQ(_qzp_su_client_type_index(29), 0u);
}

// Every name is tried on the validator in both modes, then on create, which follows the strict
// one. Slashes around a name are accepted, so "/su1/" passes, while "a/b" and "///" pass only the
// plain check. The limit is 50 characters.
TEST_F(SuTest, NameChecks)
{
    std::string n50(50, 'n'), n51(51, 'n');
    struct row {
        std::string name;
        bool strict_ok, plain_ok;
    } rows[] = {
        {"su1", true, true},     {"/su1/", true, true},   {"a/b", false, true},  {"///", false, true},
        {".", false, false},     {"..", false, false},    {"a\\b", false, false}, {"/a/../b", false, false},
        {"", false, false},      {n50, true, true},       {n51, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(_qzp_valid_su_name(r.name.c_str(), 1) != 0, r.strict_ok);
        EXPECT_EQ(_qzp_valid_su_name(r.name.c_str(), 0) != 0, r.plain_ok);
        fake->su_calls.clear();
        EXPECT_EQ(qzp_create_storage_unit(conn, r.name.c_str()), r.strict_ok ? 0 : 5008);
        EXPECT_EQ(fake->su_calls.size(), r.strict_ok ? 1u : 0u);
    }
    ASSERT_EQ(qzp_create_storage_unit(conn, "su9"), 0);
    EXPECT_EQ(fake->su_calls.back().second, 3u);  // the instance's kind row
    EXPECT_EQ(qzp_create_storage_unit(conn, nullptr), 5008);
    // The old name is valid, so this shows that the new one is checked too.
    EXPECT_EQ(qzp_rename_storage_unit(conn, "a", "b/c"), 5008);
    EXPECT_EQ(qzp_rename_storage_unit(conn, "a", "b"), 0);
    EXPECT_EQ(fake->su_calls.back().first, "rename:a>b");
    EXPECT_EQ(qzp_delete_storage_unit(conn, ".."), 5008);
}

TEST_F(SuTest, FileSystemClientKeepsInnerSlashesButNeverClimbs)
{
    // The client type belongs to the instance, so the connection is closed first, then its
    // instance destroyed, and both are made again with type 25.
    ASSERT_EQ(qzp_disconnect(conn), 0);
    forget(conn);
    ASSERT_EQ(qzp_instance_destroy(inst), 0);
    make_instance(25);
    qzp_conn_config_t c = v5();
    ASSERT_EQ(connect5(&c, &conn), 0);
    qzp_su_info_t info{};
    // The same name is refused by create below: for this client the info call applies the plain
    // rule, create the strict one.
    EXPECT_EQ(qzp_get_storage_unit_info(conn, "a/b", &info), 0);
    EXPECT_EQ(qzp_get_storage_unit_info(conn, "a/../b", &info), 5008);
    EXPECT_EQ(qzp_get_storage_unit_info(conn, "a\\b", &info), 5008);
    EXPECT_EQ(qzp_create_storage_unit(conn, "a/b"), 5008);  // strict first
}

TEST_F(SuTest, ListFitsOrReportsTheCount)
{
    // Five units against three places, the last name longer than the 50 characters and terminator
    // of a slot.
    fake->units = {"u1", "u2", "u3", "u4", std::string(60, 'L')};
    char names[3][51];
    qzp_su_list_t l{3, names};
    EXPECT_EQ(qzp_get_storage_units_list(conn, &l), 5002);
    EXPECT_EQ(l.count, 5u);
    // Count 0 with no array asks the export to allocate one, which the caller releases with
    // qzpi_free.
    qzp_su_list_t a{0, nullptr};
    ASSERT_EQ(qzp_get_storage_units_list(conn, &a), 0);
    ASSERT_EQ(a.count, 5u);
    ASSERT_NE(a.names, nullptr);
    EXPECT_STREQ(a.names[0], "u1");
    EXPECT_EQ(std::string(a.names[4]), std::string(50, 'L'));  // cut to its slot
    EXPECT_EQ(qzpi_free(a.names), 0);
    EXPECT_EQ(qzp_get_storage_units_list(conn, nullptr), 5008);
}

TEST_F(SuTest, InfoAndStreamCounts)
{
    fake->lsu.g[0] = 100;
    fake->lsu.g[1] = 40;
    fake->lsu.g[2] = 7;
    fake->lsu.g[5] = 60;
    for (int i = 0; i < 12; i++)
        fake->lsu.streams[i] = 100 + i;
    qzp_su_info_t info{};
    ASSERT_EQ(qzp_get_storage_unit_info(conn, "su1", &info), 0);
    EXPECT_EQ(info.su_total, 100u);
    EXPECT_EQ(info.su_used, 40u);
    EXPECT_EQ(info.su_available, 60u);
    EXPECT_EQ(info.su_figure_3, 7u);
    // g[5] still says 60 here, so the available figure cannot simply be that word. It has to stop
    // at 0, since 100 - 140 in unsigned arithmetic would wrap to a huge number.
    fake->lsu.g[1] = 140;  // used above total
    ASSERT_EQ(qzp_get_storage_unit_info(conn, "su1", &info), 0);
    EXPECT_EQ(info.su_available, 0u);
    qzp_su_stream_counts_t sc{};
    ASSERT_EQ(qzp_get_storage_unit_stream_counts(conn, "su1", &sc), 0);
    EXPECT_EQ(sc.counts[0], 100u);
    EXPECT_EQ(sc.counts[11], 111u);
    EXPECT_EQ(qzp_get_storage_unit_info(conn, std::string(51, 'x').c_str(), &info), 5008);

    // Each word holds ten times its index, so a sum shows its sources: counts[14] is 150 + 190 =
    // 340, from words 15 and 19.
    for (int i = 0; i < QZCL_STREAM_COUNT_WORDS; i++)
        fake->stream_record[i] = static_cast<qz_uint32_t>(i * 10);
    qzp_stream_counts_v1_t c{};
    ASSERT_EQ(qzp_get_stream_counts(conn, &c), 0);
    EXPECT_EQ(c.counts[0], 0u);
    EXPECT_EQ(c.counts[13], 130u);
    EXPECT_EQ(c.counts[14], 150u + 190u);  // e0 + e4
    EXPECT_EQ(c.counts[15], 160u + 200u);  // e1 + e5
    EXPECT_EQ(c.counts[16], 210u);         // e6
    EXPECT_EQ(c.counts[17], 220u);         // e7
}

TEST_F(SuTest, CapabilityQfcNameLogHostAndSystemInformation)
{
    // The capability depends on two answers: 0x100 is there with "QZ-MC-9" and gone with "QZ", and
    // bit 24 is set at version 28 but no longer at 29. The 0x11 stays throughout.
    uint32_t cap = 0;
    fake->sys_text1 = "QZ-MC-9";
    fake->qzr_version = 28;
    ASSERT_EQ(qzp_get_capability(conn, &cap), 0);
    EXPECT_EQ(cap, 0x11u | 0x100u | (1u << 24));
    fake->qzr_version = 29;
    ASSERT_EQ(qzp_get_capability(conn, &cap), 0);
    EXPECT_EQ(cap, 0x11u | 0x100u);
    fake->sys_text1 = "QZ";
    ASSERT_EQ(qzp_get_capability(conn, &cap), 0);
    EXPECT_EQ(cap, 0x11u);
    EXPECT_EQ(fake->sys_info_flags, (std::vector<qz_uint32_t>{1, 1, 1}));  // the capability's query
    EXPECT_EQ(qzp_get_capability(conn, nullptr), 5008);

    fake->qfc_name = "abcde";
    char small[4];
    qzp_qfc_server_name_t q{small, 4};
    EXPECT_EQ(qzp_get_qfc_server_name(conn, &q), 5002);
    // The length includes the prefix and the terminator: "QFC-" is 4, "abcde" 5, and one more
    // makes 10.
    EXPECT_EQ(q.length, 10u);
    qzp_qfc_server_name_t a{nullptr, 0};
    ASSERT_EQ(qzp_get_qfc_server_name(conn, &a), 0);
    EXPECT_STREQ(a.name, "QFC-abcde");
    EXPECT_EQ(a.length, 10u);
    qzpi_free(a.name);

    // 4096 characters is the longest message accepted.
    EXPECT_EQ(qzp_log_to_qzos(conn, std::string(4097, 'm').c_str()), 5008);
    EXPECT_EQ(qzp_log_to_qzos(conn, std::string(4096, 'm').c_str()), 0);
    EXPECT_EQ(qzp_gethostname(nullptr), 5008);
    char host[256];
    EXPECT_EQ(qzp_gethostname(host), 0);
    EXPECT_GT(std::strlen(host), 0u);

    // Starts at neither 0 nor 1, so the 1 checked below must have been written by the call.
    uint8_t compat = 7;
    ASSERT_EQ(qzp_qzos_compatible(conn, &compat), 0);
    EXPECT_EQ(compat, 1);
    qzp_sys_info_t si{};
    ASSERT_EQ(qzp_get_system_info(conn, &si), 0);
    // The full query asks with flags 15, where the capability asked with 1.
    EXPECT_EQ(fake->sys_info_flags.back(), 15u);
    EXPECT_EQ(si.value[0], 11u);
    EXPECT_STREQ(si.qzos_version, "7.13.0.0");
    EXPECT_EQ(qzp_get_physical_connections(conn), 1);
    EXPECT_EQ(qzp_get_physical_connections(0), 0);
}

}  // namespace
