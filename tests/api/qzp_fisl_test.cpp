/*
 * Drives the in-memory log ring through the API layer, with a fake core in place of the appliance.
 * Lines logged while the thread tag names a connection go out over that connection's core number
 * when it is dumped; a failed send puts them in a local dump file instead. A second fixture builds
 * on the first and checks how the appliance's record, the client parameters and the local consent
 * decide whether the ring runs and how large it is. The ring, the tag and the dump setting outlive
 * a test, so teardown resets them.
 */
#include "api/qzp_fisl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "api/qzp_fi.h"
#include "api/qzp_fi_priv.h"
#include "api/qzp_frame.h"
#include "qzp_api_test_env.h"
#include "runtime/qz_fisl.h"
#include "support/qzp_core_fake.h"

namespace {

using qzp_test::ApiTest;

class FislApiTest : public ApiTest {
protected:
    void SetUp() override
    {
        ApiTest::SetUp();
        fake = &qzp_core_fake_reset();
        // mkdtemp writes the final name into its argument, so this must be a writable array.
        char tmpl[] = "/tmp/qzp_fisl_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        dump = dir + "/dump";
        conn = _qzp_allocate_conn(nullptr);
        // 33 and 44 stand for live core connections; the sends recorded by the fake are told apart
        // by them.
        conn->cd[0] = 33;
        other = _qzp_allocate_conn(nullptr);
        other->cd[0] = 44;
    }
    void TearDown() override
    {
        // The ring is stopped and the tag cleared before the connections are freed, as the tag is
        // a connection's address and must not outlive it.
        _qzp_fisl_stop();
        _qzp_fi_set_dump(0, nullptr);
        qz_fisl_set_thread_tag(nullptr);
        for (qzp_conn_t *c : {conn, other}) {
            // The records are freed by hand here, so a test that puts conn into the descriptor
            // table has to take it out again first.
            qz_mutex_destroy(&c->conn_mutex);
            qz_free(c);
        }
        std::remove(dump.c_str());
        rmdir(dir.c_str());
        ApiTest::TearDown();
    }
    std::string dumped()
    {
        std::ifstream in(dump);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Lines of `size` characters, numbered, from the connection's call.
    std::string log_lines(qzp_conn_t *c, int count, size_t size)
    {
        qz_fisl_set_thread_tag(c);
        std::string all;
        for (int i = 0; i < count; i++) {
            std::string l = std::to_string(i) + ":" + std::string(size - std::to_string(i).size() - 2, 'x') + "\n";
            EXPECT_EQ(qz_fisl_log(1, 1, 0, 0, "%s", l.c_str()), 1);
            all += l;
        }
        qz_fisl_set_thread_tag(nullptr);
        return all;
    }
    qzp_core_fake *fake = nullptr;
    qzp_conn_t *conn = nullptr;
    qzp_conn_t *other = nullptr;
    std::string dir, dump;
};

TEST_F(FislApiTest, StartSetsTheRingFlagAndTheRuntimeLogFeedsIt)
{
    // A null configuration starts the ring with the default path and the minimum size.
    _qzp_fisl_init(nullptr);
    EXPECT_TRUE(_qzp_fisl_is_on());
    EXPECT_TRUE(_qzp_tracing());
    qz_fisl_config_t out{};
    char path[256];
    ASSERT_EQ(qz_fisl_get_config(&out, path, sizeof(path)), 1);
    EXPECT_STREQ(path, "/qzr/var/log/debug/ksv/SMS_fisl");
    EXPECT_EQ(out.buffer_size, QZ_FISL_MIN_SIZE);
    // The runtime hands its lines to the ring while no client callback takes them.
    qz_log_client_deregister_cbfn(qzp_test::LogCapture::cb);
    qz_fisl_set_thread_tag(conn);
    qz_log(2, 3, nullptr, "%s", "a runtime line");
    qz_log_client_register_cbfn(qzp_test::LogCapture::cb);
    qz_fisl_set_thread_tag(nullptr);
    EXPECT_EQ(qz_fisl_dump_conn(conn), 1);
    ASSERT_EQ(fake->fisl_sends.size(), 1u);
    EXPECT_EQ(fake->fisl_sends[0].cd, 33);
    EXPECT_NE(fake->fisl_sends[0].chunk.find("] a runtime line\n"), std::string::npos);
    _qzp_fisl_stop();
    EXPECT_FALSE(_qzp_fisl_is_on());
    qzp_fisl_server_config_t bad{};
    // One byte under the minimum must keep the ring off rather than be rounded up.
    bad.buffer_size = QZ_FISL_MIN_SIZE - 1;
    _qzp_fisl_init(&bad);
    EXPECT_FALSE(_qzp_fisl_is_on());
}

TEST_F(FislApiTest, ThreeMebibytesShipAsChunksJustUnderOneMebibyte)
{
    qzp_fisl_server_config_t big{};
    big.buffer_size = 4 * QZ_FISL_MIN_SIZE;
    _qzp_fisl_init(&big);
    std::string all = log_lines(conn, 3 * 1024, 1024);
    EXPECT_EQ(qz_fisl_dump_conn(conn), 1);
    std::string joined;
    // 1023 lines a chunk, the last 3 lines in a fourth.
    ASSERT_EQ(fake->fisl_sends.size(), 4u);
    for (size_t i = 0; i < fake->fisl_sends.size(); i++) {
        const auto &s = fake->fisl_sends[i];
        // 1023 lines of 1024 bytes are 1047552, one line short of 1 MiB, and chunks end on a line.
        // 3072 - 3 * 1023 leaves 3 lines.
        EXPECT_EQ(s.chunk.size(), i < 3 ? 1023u * 1024u : 3u * 1024u);
        joined += s.chunk;
    }
    EXPECT_EQ(joined, all);
}

TEST_F(FislApiTest, FailedSendDumpsTheChunkAndTheRest)
{
    qzp_fisl_server_config_t big{};
    big.buffer_size = 4 * QZ_FISL_MIN_SIZE;
    _qzp_fisl_init(&big);
    _qzp_fi_set_dump(1, dump.c_str());
    // One send works and the next fails, so 1023 lines are shipped and the other 2049 go to the
    // dump.
    fake->fisl_sends_ok = 1;
    std::string all = log_lines(conn, 3 * 1024, 1024);
    EXPECT_EQ(qz_fisl_dump_conn(conn), 0);
    ASSERT_EQ(fake->fisl_sends.size(), 1u);
    EXPECT_EQ(fake->fisl_sends[0].chunk + dumped(), all);
    struct stat st;
    ASSERT_EQ(stat(dump.c_str(), &st), 0);
    // The dump holds log lines, so group and others get no access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FislApiTest, WithoutTheClientCoreCallTheLinesAreDumped)
{
    _qzp_fisl_init(nullptr);
    _qzp_fi_set_dump(1, dump.c_str());
    fake->fisl_sends_ok = 0;
    fake->fisl_send_error = 5045;
    std::string all = log_lines(conn, 3, 50);
    EXPECT_EQ(qz_fisl_dump_conn(conn), 0);
    EXPECT_EQ(dumped(), all);
}

TEST_F(FislApiTest, AnotherConnectionsLinesNeverReachThisAppliance)
{
    _qzp_fisl_init(nullptr);
    _qzp_fi_set_dump(1, dump.c_str());
    std::string a = log_lines(conn, 3, 40);
    std::string b = log_lines(other, 3, 60);
    fake->fisl_sends_ok = 0;  // A's shipment fails and is dumped
    EXPECT_EQ(qz_fisl_dump_conn(conn), 0);
    EXPECT_EQ(dumped(), a);
    fake->fisl_sends_ok = 1;
    // The second connection's lines were in the same ring during the first one's failed dump and
    // must still be there in full.
    EXPECT_EQ(qz_fisl_dump_conn(other), 1);
    ASSERT_EQ(fake->fisl_sends.size(), 1u);
    EXPECT_EQ(fake->fisl_sends[0].cd, 44);
    EXPECT_EQ(fake->fisl_sends[0].chunk, b);
}

TEST_F(FislApiTest, DeadConnectionShipsNothing)
{
    _qzp_fisl_init(nullptr);
    log_lines(conn, 2, 30);
    // A negative core number marks a dead connection; its lines have nowhere to go.
    conn->cd[0] = -1;
    EXPECT_EQ(qz_fisl_dump_conn(conn), 0);
    EXPECT_TRUE(fake->fisl_sends.empty());
}

}  // namespace

namespace {

class FislConfigTest : public FislApiTest {
protected:
    // The ring's size when running, 0 when stopped.
    qz_uint64_t running_size()
    {
        qz_fisl_config_t out{};
        return qz_fisl_get_config(&out, nullptr, 0) == 1 ? out.buffer_size : 0;
    }
    void set_appliance(qz_uint32_t override_client, qz_uint32_t enabled, qz_uint64_t size)
    {
        qzp_fisl_server_config_t rec{};
        rec.override_client = override_client;
        rec.enabled = enabled;
        rec.buffer_size = size;
        std::memcpy(fake->fisl_config, &rec, sizeof(rec));
    }
};

TEST_F(FislConfigTest, ReconfigurationAfterAConnect)
{
    constexpr qz_uint64_t MiB = 1024 * 1024;
    qzp_descriptor_t d = 0;
    ASSERT_EQ(_qzp_dt_insert(&conn->hdr, &d), 0);
    struct Case {
        const char *what;
        // With override_client set, the appliance alone decides on the switch and the size, even
        // against the consent. Without it, parameter switch and consent must both be on, and the
        // size comes from the parameter: 4 gives 4 MiB although the appliance names 5.
        qz_uint32_t override_client, enabled;
        qz_uint64_t appliance_size;
        qz_uint32_t param_on, param_mib;
        qz_uint8_t consent;
        qz_uint64_t want;
    } cases[] = {
        {"appliance disables", 1, 0, 2 * MiB, 1, 1, 1, 0},
        {"appliance sets its size", 1, 1, 3 * MiB, 1, 1, 1, 3 * MiB},
        {"appliance wins over the consent", 1, 1, 2 * MiB, 0, 1, 0, 2 * MiB},
        {"no override: parameter size", 0, 1, 5 * MiB, 1, 4, 1, 4 * MiB},
        {"no override: parameter switch off", 0, 1, 5 * MiB, 0, 4, 1, 0},
        {"no override: the settings file refuses", 0, 1, 5 * MiB, 1, 4, 0, 0},
    };
    for (const auto &c : cases) {
        // A running ring at the start makes a wanted 0 prove that it was stopped.
        _qzp_fisl_init(nullptr);
        set_appliance(c.override_client, c.enabled, c.appliance_size);
        fake->fisl_param_on = c.param_on;
        fake->fisl_param_mib = c.param_mib;
        g_qzppc.fisl_enabled.store(c.consent);
        qzp_fisl_server_config_t buf{};
        EXPECT_EQ(_qzp_configure_fisl(d, &buf, conn), nullptr) << c.what;
        EXPECT_EQ(running_size(), c.want) << c.what;
        EXPECT_EQ(_qzp_fisl_is_on(), c.want != 0) << c.what;
        _qzp_fisl_stop();
    }
    // The consent is global and the last case left it at 0.
    g_qzppc.fisl_enabled.store(1);
    // Unchanged size: the running ring and its lines stay.
    _qzp_fisl_init(nullptr);
    log_lines(conn, 1, 20);
    set_appliance(1, 1, MiB);
    qzp_fisl_server_config_t buf{};
    EXPECT_EQ(_qzp_configure_fisl(d, &buf, conn), nullptr);
    EXPECT_EQ(qz_fisl_dump_conn(conn), 1);
    // The client parameters unreadable: nothing changes.
    fake->params_error = 5010;
    _qzp_fisl_stop();
    EXPECT_NE(_qzp_configure_fisl(d, &buf, conn), nullptr);
    EXPECT_EQ(running_size(), 0u);
    qzp_dt_hdr_t *out = nullptr;
    ASSERT_EQ(_qzp_dt_remove(d, &out), 0);
}

TEST_F(FislConfigTest, ApplianceSettingsNeedALiveConnection)
{
    qzp_fisl_server_config_t out{};
    qz_err_t *err = _qzp_get_fisl_config(12345, &out, conn);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(qz_errno(err), 5008);
    qzp_descriptor_t d = 0;
    ASSERT_EQ(_qzp_dt_insert(&conn->hdr, &d), 0);
    // 7 is below the ring's minimum, yet the call returns it as received: it reads the record and
    // does not judge it.
    set_appliance(1, 1, 7);
    ASSERT_EQ(_qzp_get_fisl_config(d, &out, conn), nullptr);
    EXPECT_EQ(out.buffer_size, 7u);
    // One request, on 33: the unknown descriptor before it was refused without asking the
    // appliance.
    EXPECT_EQ(fake->fisl_config_calls, (std::vector<qz_int32_t>{33}));
    conn->cd[0] = -1;
    err = _qzp_get_fisl_config(d, &out, conn);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(qz_errstr(err), "Invalid Input");
    qzp_dt_hdr_t *rec = nullptr;
    ASSERT_EQ(_qzp_dt_remove(d, &rec), 0);
}

}  // namespace
