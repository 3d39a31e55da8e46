// Connect and disconnect on the core double: the configuration checks, what
// reaches the connect, the clean-up of late failures and the disconnect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/qzp_dt.h"
#include "api/qzp_plugin_connect.h"
#include "qzp_plugin_test_env.h"
#include "support/qz_time_fake.h"

namespace {

using qzp_test::AppLog;
using qzp_test::LibTest;

// Each test starts with an instance already made and reaches the core double through fake.
// Descriptors opened by a direct library call are pushed onto conns by hand, while those from
// connect5() are not.
class ConnectTest : public LibTest {
protected:
    // gtest calls only the most derived SetUp, so the base one has to be called here, before
    // anything that relies on its state.
    void SetUp() override
    {
        LibTest::SetUp();
        make_instance();
    }
    // Needs at least one connect that reached the double, since back() on an empty list is
    // undefined. A refused configuration records nothing, so after a refusal this still gives the
    // previous connect. Call it again after each new connect.
    const qzp_core_fake::connect_call &last() { return fake->connects.back(); }
};

// Table-driven: each row starts from the good configuration of v5(), lets its setter change it,
// and names the expected code. Limits are mostly tested in pairs, the last accepted value and the
// first refused one, so moving a limit means changing both rows.
TEST_F(ConnectTest, ConfigurationChecks)
{
    // Static, because the setters are lambdas without captures and can only name objects of static
    // storage. It also keeps the c_str() pointers valid after a setter returns.
    static std::string p127(127, 'p'), p128(128, 'p');
    // As long as the largest token_len in the table, so even a read of the full claimed length
    // would stay inside the array.
    static const uint8_t tok[20481] = {1};
    struct row {
        const char *what;
        int version;
        void (*set)(qzp_conn_config_t *);
        int rc;
    } rows[] = {
        {"reconnect 4", 5, [](qzp_conn_config_t *c) { c->v5.max_reconnect_time = 4; }, 5008},
        {"reconnect 31", 5, [](qzp_conn_config_t *c) { c->v5.max_reconnect_time = 31; }, 5008},
        {"reconnect 0", 5, [](qzp_conn_config_t *c) { c->v5.max_reconnect_time = 0; }, 0},
        {"reconnect 5", 5, [](qzp_conn_config_t *c) { c->v5.max_reconnect_time = 5; }, 0},
        {"reconnect 30", 5, [](qzp_conn_config_t *c) { c->v5.max_reconnect_time = 30; }, 0},
        {"v5 password 127", 5, [](qzp_conn_config_t *c) { c->v5.password = p127.c_str(); }, 0},
        {"v5 password 128", 5, [](qzp_conn_config_t *c) { c->v5.password = p128.c_str(); }, 5008},
        {"v5 user 32", 5, [](qzp_conn_config_t *c) { c->v5.username = "uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu"; }, 5008},
        {"v5 no password", 5, [](qzp_conn_config_t *c) { c->v5.password = nullptr; }, 5008},
        {"token plus user", 2,
         [](qzp_conn_config_t *c) {
             *c = {};
             // The reset just above drops what v5() filled in, so only the version-2 fields set
             // here count.
             std::strcpy(c->v2.username, "user1");
             c->v2.token = tok;
             // 200 is clear of both refused lengths, 127 and 20481, so this row is about a token
             // and a user name given together.
             c->v2.token_len = 200;
         },
         5008},
        {"token 127", 2,
         [](qzp_conn_config_t *c) {
             *c = {};
             c->v2.token = tok;
             // One byte below the accepted 128. A short token has a code of its own, 5003, while
             // one that is too long gives 5008.
             c->v2.token_len = 127;
         },
         5003},
        {"token 20481", 2,
         [](qzp_conn_config_t *c) {
             *c = {};
             c->v2.token = tok;
             c->v2.token_len = 20481;
         },
         5008},
        {"token 128", 2,
         [](qzp_conn_config_t *c) {
             *c = {};
             c->v2.token = tok;
             c->v2.token_len = 128;
         },
         0},
        {"v1 token through a word", 1,
         [](qzp_conn_config_t *c) {
             *c = {};
             // These words are non-zero but lead to no real token, so the refusal has to come from
             // their being set, not from reading through them.
             c->v1.kerberos_3 = 0x1234;
             c->v1.kerberos_2 = 0x5678;
         },
         5045},
        {"verify flag 4", 5,
         [](qzp_conn_config_t *c) {
             c->v5.use_tls = 1;
             c->v5.auth_mode = 3;
             c->v5.encr_strength = 1;
             // Differs from the next row only in this flag, which makes 3 the highest accepted
             // value.
             c->v5.cert_verify_flag = 4;
         },
         5008},
        {"verify flag 3", 5,
         [](qzp_conn_config_t *c) {
             c->v5.use_tls = 1;
             c->v5.auth_mode = 3;
             c->v5.encr_strength = 1;
             c->v5.cert_verify_flag = 3;
         },
         0},
        {"tls mode 5", 5,
         [](qzp_conn_config_t *c) {
             c->v5.use_tls = 1;
             c->v5.auth_mode = 5;
             c->v5.encr_strength = 1;
         },
         5008},
        {"tls mode 1 without CA", 5,
         [](qzp_conn_config_t *c) {
             c->v5.use_tls = 1;
             c->v5.auth_mode = 1;
             c->v5.encr_strength = 2;
         },
         5008},
        {"tls CA fills its field", 5,
         [](qzp_conn_config_t *c) {
             c->v5.use_tls = 1;
             c->v5.auth_mode = 1;
             c->v5.encr_strength = 2;
             // Leaves no terminating null in the field, so the check has to stop at the field's
             // size. The version-4 password in the next test may fill its field; this path may
             // not.
             std::memset(c->v5.server_CA_file, 'a', sizeof(c->v5.server_CA_file));
         },
         5008},
        {"bindtype 1", 5, [](qzp_conn_config_t *c) { c->v5.bindtype = 1; }, 5045},
        {"bindtype 3", 5, [](qzp_conn_config_t *c) { c->v5.bindtype = 3; }, 5008},
        {"version 6", 6, [](qzp_conn_config_t *) {}, 5008},
        {"ext cred null sids", 5,
         [](qzp_conn_config_t *c) {
             static qzp_ext_cred_t ec{};
             // Claims two entries while the pointer to them is still null from the
             // value-initialisation, so the count must not be trusted before the pointer is
             // checked.
             ec.sid_count = 2;
             c->v5.ext_cred = &ec;
         },
         5008},
        {"ext cred 17 sub-authorities", 5,
         [](qzp_conn_config_t *c) {
             static uint32_t subs[17];
             // The configuration only holds pointers to these objects, and the connect runs after
             // the setter has returned, hence the statics. 17 sub-authorities is one more than the
             // accepted 16.
             static qzp_sid_t sid{1, 17, subs};
             static qzp_ext_cred_t ec{0, 0, 0, 1, &sid};
             c->v5.ext_cred = &ec;
         },
         5008},
        {"ext cred 16 sub-authorities", 5,
         [](qzp_conn_config_t *c) {
             static uint32_t subs[16];
             static qzp_sid_t sid{1, 16, subs};
             static qzp_ext_cred_t ec{0, 0, 0, 1, &sid};
             c->v5.ext_cred = &ec;
         },
         0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        qzp_conn_config_t c = v5();
        r.set(&c);
        size_t before = fake->connects.size();
        // Starts at 0 so that the -1 expected after a refusal can only have been written by the
        // call.
        qzp_descriptor_t d = 0;
        int rc = qzp_connect_with_config(inst, "appliance1", nullptr, r.version, &c, &d);
        ASSERT_EQ(rc, r.rc);
        if (rc == 0) {
            conns.push_back(d);
        } else {
            EXPECT_EQ(d, -1);
            EXPECT_EQ(fake->connects.size(), before);  // refused before any call
        }
    }
}

TEST_F(ConnectTest, WhatTheConnectIsGiven)
{
    // A version-4 password that fills its field is taken whole.
    qzp_conn_config_t c{};
    std::strcpy(c.v4.username, "user4");
    // All 64 bytes are used and no null follows within the field, so the library must copy by size
    // rather than look for a terminator.
    std::memset(c.v4.password, 'q', sizeof(c.v4.password));
    c.v4.ip_addr_mode = 2;
    c.v4.max_reconnect_time = 10;
    qzp_descriptor_t d = 0;
    ASSERT_EQ(qzp_connect_with_config(inst, "appliance1", "col", 4, &c, &d), 0);
    conns.push_back(d);
    EXPECT_EQ(last().password, std::string(64, 'q'));
    // The address mode is translated on the way: 2 arrives as family 23, and 1, further down, as
    // family 2.
    EXPECT_EQ(last().family, 23);
    EXPECT_EQ(last().minutes, 10u);
    EXPECT_EQ(last().node, 0u);
    EXPECT_FALSE(last().tls);
    EXPECT_EQ(last().flags, 0u);
    EXPECT_EQ(last().major, 7u);
    EXPECT_EQ(last().minor, 13u);
    EXPECT_EQ(last().host, "appliance1");
    EXPECT_EQ(last().version_text, "7.13.1.10-stravo-linux-x86_64");
    EXPECT_EQ(fake->clientinfos.back().second, "backup app 1.0");

    // TLS settings pass through; a token becomes the password text.
    static uint8_t tok[200];
    // The array holds 200 bytes without a null and token_len says 150. Exactly 150 must arrive,
    // which shows that the length field decides.
    std::memset(tok, 'T', sizeof(tok));
    c = v5("", "");
    c.v5.token = tok;
    c.v5.token_len = 150;
    c.v5.use_tls = 1;
    c.v5.auth_mode = 2;
    c.v5.encr_strength = 2;
    c.v5.cert_verify_flag = 1;
    std::strcpy(c.v5.server_CA_file, "/ca.pem");
    std::strcpy(c.v5.client_cert, "/c.pem");
    std::strcpy(c.v5.client_key, "/k.pem");
    c.v5.ip_addr_mode = 1;
    ASSERT_EQ(connect5(&c, &d), 0);
    EXPECT_TRUE(last().tls);
    EXPECT_EQ(last().auth_mode, 2u);
    EXPECT_EQ(last().encr_strength, 2u);
    EXPECT_EQ(last().cert_verify_flag, 1u);
    EXPECT_EQ(last().ca_file, "/ca.pem");
    EXPECT_EQ(last().client_key, "/k.pem");
    EXPECT_EQ(last().client_chain, "");
    EXPECT_EQ(last().password, std::string(150, 'T'));
    EXPECT_EQ(last().family, 2);

    // The file-system client passes its ids and its application's name.
    ASSERT_EQ(qzp_disconnect(d), 0);
    forget(d);
}

TEST_F(ConnectTest, HostNamesAndFibreChannel)
{
    std::string h255(255, 'h'), h256(256, 'h');
    qzp_conn_config_t c = v5();
    qzp_descriptor_t d = 0;
    EXPECT_EQ(connect5(&c, &d, h256.c_str()), 5008);
    EXPECT_EQ(connect5(&c, &d, h255.c_str()), 0);
    EXPECT_EQ(qzp_connect_with_user_pwd(inst, h256.c_str(), nullptr, "u", "p", &d), 5008);
    EXPECT_EQ(qzpi_connect(inst, h256.c_str(), nullptr, &d), 5008);
    EXPECT_TRUE(AppLog::contains("Hostname length > 255"));

    // A non-null start value, so the null seen after the failed match proves that the call clears
    // the output.
    const char *target = "x";
    EXPECT_EQ(qzpi_is_qfc_target_hostname("QFC-", &target), 0);
    EXPECT_EQ(target, nullptr);
    // The separator may be a colon or a dash, and the target is what follows those four
    // characters. A prefix with nothing after it, as above, is no target.
    EXPECT_EQ(qzpi_is_qfc_target_hostname("QFC:tgt1", &target), 1);
    EXPECT_STREQ(target, "tgt1");
    // No Fibre-Channel transport: one attempt, 5040, nothing connected.
    size_t before = fake->connects.size();
    EXPECT_EQ(connect5(&c, &d, "QFC-tgt1"), 5040);
    EXPECT_EQ(fake->connects.size(), before);
    EXPECT_TRUE(AppLog::contains("QZP QFC Register Failed."));
}

TEST(QfcRegister, AttemptsAndPausesByClientType)
{
    // This test does not use the fixture, so it has to reset the double itself.
    qzp_core_fake_reset();
    static int calls;
    _qzp_set_qfc_register_fn([](const char *, qz_uint32_t *) -> qz_err_t * {
        calls++;
        return qz_err_fmt(5010, "not yet");
    });
    struct row {
        qz_uint32_t type, minutes;
        int tries;
        // Pauses fall between attempts, never after the last: 20 tries make 19 pauses, so 19 * 30
        // = 570 seconds, or 19 * 5 = 95 when minutes is 10. Type 23 tries twice with a single
        // pause of 5.
        qz_uint64_t secs;
    } rows[] = {{23, 0, 2, 5}, {3, 0, 20, 19 * 30}, {3, 10, 20, 19 * 5}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.type);
        // A new clock for each row; the time is taken as a difference from t0, so its starting
        // value does not matter.
        qz_fake_clock clock;
        qz_uint64_t t0 = clock.now_ns();
        calls = 0;
        char out[32];
        qz_err_t *err = _qzp_register_qfc_target("tgt", out, r.type, r.minutes);
        EXPECT_EQ(qz_errno(err), 5010);
        EXPECT_EQ(calls, r.tries);
        EXPECT_EQ((clock.now_ns() - t0) / 1000000000ull, r.secs);
    }
    _qzp_set_qfc_register_fn([](const char *, qz_uint32_t *a) -> qz_err_t * {
        *a = 0x7F800102u;
        return nullptr;
    });
    char out[32];
    ASSERT_EQ(_qzp_register_qfc_target("tgt", out, 3, 0), nullptr);
    // The address is written from its highest byte down: 0x7F, 0x80, 0x01, 0x02 gives 127.128.1.2.
    EXPECT_STREQ(out, "127.128.1.2");
    // The hook is not tied to any instance, so it is taken out again before other tests run.
    _qzp_set_qfc_register_fn(nullptr);
}

TEST_F(ConnectTest, LateFailuresCloseWhatTheCoreConnected)
{
    size_t table = _qzp_dt_count();
    // The failure strikes when the core connection and the table record both exist, so both have
    // to be undone: one core disconnect with the same cd, and the table back at its earlier count.
    fake->property_error = 5010;  // after the insert
    qzp_conn_config_t c = v5();
    qzp_descriptor_t d = 0;
    EXPECT_EQ(connect5(&c, &d), 5010);
    EXPECT_EQ(d, -1);
    ASSERT_EQ(fake->connects.size(), 1u);
    EXPECT_EQ(fake->disconnects, std::vector<qz_int32_t>{fake->connects[0].cd});
    EXPECT_EQ(fake->conn_count, 0);
    EXPECT_EQ(_qzp_dt_count(), table);

    // A lookup service reached with an old configuration: refused, closed.
    fake->property_error = 0;
    fake->qznrs_hosts.insert("nrs1");
    qzp_conn_config_t c1{};
    std::strcpy(c1.v1.username, "user1");
    std::strcpy(c1.v1.password, "pw");
    // That the host is a lookup service is found only after connecting, so unlike the table's
    // refusals this one must also close the core connection.
    EXPECT_EQ(qzp_connect_with_config(inst, "nrs1", nullptr, 1, &c1, &d), 5045);
    EXPECT_EQ(fake->conn_count, 0);
    // Version 4 without a storage unit likewise; and the user-password form.
    qzp_conn_config_t c4{};
    std::strcpy(c4.v4.username, "user1");
    std::strcpy(c4.v4.password, "pw");
    EXPECT_EQ(qzp_connect_with_config(inst, "nrs1", nullptr, 4, &c4, &d), 5045);
    EXPECT_EQ(qzp_connect_with_user_pwd(inst, "nrs1", nullptr, "user1", "pw", &d), 5045);
    EXPECT_EQ(fake->conn_count, 0);
    EXPECT_EQ(_qzp_dt_count(), table);
}

TEST_F(ConnectTest, UserPasswordAndNoCredentialForms)
{
    qzp_descriptor_t d = 0;
    EXPECT_EQ(qzp_connect_with_user_pwd(inst, "a1", nullptr, std::string(32, 'u').c_str(), "p", &d), 5008);
    // This form takes passwords up to 63 characters, as the call below shows, while a version-5
    // configuration takes 127.
    EXPECT_EQ(qzp_connect_with_user_pwd(inst, "a1", nullptr, "u", std::string(64, 'p').c_str(), &d), 5008);
    fake->cap_word = 1;
    uint8_t result = 0;
    ASSERT_EQ(qzpi_connect_with_user_pwd(inst, "a1", nullptr, "u", std::string(63, 'p').c_str(), &d, &result), 0);
    conns.push_back(d);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(last().family, 2);
    EXPECT_EQ(last().minutes, 0u);
    ASSERT_EQ(qzpi_connect(inst, "a2", nullptr, &d), 0);
    conns.push_back(d);
    EXPECT_FALSE(last().cred);
    EXPECT_EQ(last().major, 7u);
    EXPECT_EQ(last().minor, 13u);
    // Not a handle that the library gave out, so it is refused with 5008.
    EXPECT_EQ(qzpi_connect(0x1234, "a2", nullptr, &d), 5008);
}

TEST_F(ConnectTest, DisconnectRefusedKeepsTheConnectionUsable)
{
    qzp_conn_config_t c = v5();
    qzp_descriptor_t d = 0;
    ASSERT_EQ(connect5(&c, &d), 0);
    // The double keys its refusals by the core's own id, not by the descriptor the caller holds.
    qz_int32_t cd = last().cd;
    fake->disconnect_refuses[cd] = 5037;  // a file is open on it
    // A refused disconnect must leave the record in place, or the caller could neither use the
    // connection nor retry the disconnect.
    EXPECT_EQ(qzp_disconnect(d), 5037);
    qzpi_server_property_t prop{};
    EXPECT_EQ(qzpi_get_server_property(d, &prop), 0);
    EXPECT_EQ(prop.protocol_version, 60u);
    fake->disconnect_refuses.clear();
    EXPECT_EQ(qzp_disconnect(d), 0);
    forget(d);
    EXPECT_EQ(qzp_disconnect(d), 5008);
    EXPECT_EQ(qzpi_get_server_property(d, &prop), 5008);
    // This query has no error code for an unknown descriptor; it simply answers 0.
    EXPECT_EQ(qzpi_is_conn_host_qznrs(d), 0);
    EXPECT_EQ(fake->conn_count, 0);
}

}  // namespace
