// On the whole library against the simulated appliance: the public start,
// instance, connect and disconnect exports reach the real client core,
// remote operations and login, with no double in between.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "appliance/qzsim_server.h"
#include "remote/qzcl_nfs3.h"
#include "runtime/qz_init.h"
#include "runtime/qz_time.h"
#include "stravo.h"
#include "support/qz_resolver_fake.h"
#include "support/qz_time_fake.h"

namespace {

constexpr const char *kHost = "qzr1.test";

// The application's log: what a failed connect says about itself.
std::mutex g_log_mu;
std::string g_log;
void app_log(void *, const char *line, int severity)
{
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log += std::to_string(severity) + ": " + line + "\n";
}
void app_log_clear()
{
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log.clear();
}
std::string app_log_text()
{
    std::lock_guard<std::mutex> g(g_log_mu);
    return g_log;
}

class ConnectSim : public testing::Test {
protected:
    void SetUp() override
    {
        // A preset cycle rate spares qzp_init its one-second calibration.
        if (qz_cycles_per_msec == 0)
            qz_cycles_set_per_msec(1000000);
        clock = std::make_unique<qz_fake_clock>(1700000000);
        qzsim::options o;
        std::string why;
        ASSERT_TRUE(o.prof.add_user("alice", "correct horse", {"admin"}, &why)) << why;
        srv = std::make_unique<qzsim::server>(o);
        ASSERT_TRUE(srv->start(&why)) << why;
        names = std::make_unique<qz_resolver_fake>();
        names->map(kHost, "127.0.0.1");
        ASSERT_EQ(qzp_init("qzp_connect_sim_test"), 0);
        started = true;
        qzp_client_info_t ci{};
        ci.cl_type = 3;
        std::strcpy(ci.cl_info, "sim app 1.0");
        ASSERT_EQ(qzp_instance_create(0, &ci, &inst), 0);
        app_log_clear();
        ASSERT_EQ(qzp_log_init(inst, nullptr, app_log), 0);
        // The appliance listens on its own port, not the well-known ones.
        qzcl_nfs_set_ports(srv->port(), 0);
        qzcl_nfs_set_well_known_ports(0, 0);
    }
    void TearDown() override
    {
        if (inst != 0) {
            EXPECT_EQ(qzp_instance_destroy(inst), 0);
        }
        qzcl_nfs_set_ports(0, 0);
        if (started) {
            EXPECT_EQ(qzp_shutdown(), 0);
        }
        names.reset();
        if (srv)
            srv->stop();
        srv.reset();
        clock.reset();
    }
    std::unique_ptr<qz_fake_clock> clock;
    std::unique_ptr<qzsim::server> srv;
    std::unique_ptr<qz_resolver_fake> names;
    bool started = false;
    qzp_descriptor_t inst = 0;
};

// The names of the procedures the appliance was sent, and the argument
// summary of each.
std::multimap<std::string, std::string> sent(const qzsim::server &srv)
{
    std::multimap<std::string, std::string> out;
    for (const qzsim::call_record &c : srv.calls())
        out.emplace(c.name, c.args);
    return out;
}

TEST_F(ConnectSim, EachConnectFormLogsInAndMountsThroughTheWholeLibrary)
{
    struct row {
        const char *what;
        std::function<int(qzp_descriptor_t *)> connect;
        bool login;
    } rows[] = {
        {"configuration",
         [&](qzp_descriptor_t *d) {
             qzp_conn_config_t c{};
             c.v5.username = "alice";
             c.v5.password = "correct horse";
             return qzp_connect_with_config(inst, kHost, "col1", 5, &c, d);
         },
         true},
        {"user and password",
         [&](qzp_descriptor_t *d) { return qzp_connect_with_user_pwd(inst, kHost, "col1", "alice", "correct horse", d); },
         true},
        {"no credentials", [&](qzp_descriptor_t *d) { return qzpi_connect(inst, kHost, "col1", d); }, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        srv->clear_calls();
        app_log_clear();
        qzp_descriptor_t conn = 0;
        int rc = r.connect(&conn);
        auto calls = sent(*srv);
        if (r.login) {
            for (const char *p : {"NFSPROC3_KSVQUERYSEC", "NFSPROC3_KSVMNTSEC", "NFSPROC3_QZP_AUTH_MOUNT",
                                  "NFSPROC3_QZP_STRAVO_INFO"})
                EXPECT_EQ(calls.count(p), 1u) << p;
            auto m = calls.find("NFSPROC3_QZP_AUTH_MOUNT");
            if (m != calls.end()) {
                EXPECT_NE(m->second.find("user=alice"), std::string::npos) << m->second;
                EXPECT_NE(m->second.find("path=/data/col1/"), std::string::npos) << m->second;
            }
        } else {
            auto q = calls.find("NFSPROC3_QZP_QUERY");
            ASSERT_NE(q, calls.end());
            EXPECT_EQ(q->second, "major=7 minor=13");
        }
        // Every connect reads the server properties after the legacy query.
        EXPECT_GE(calls.count("NFSPROC3_QZP_GETPROPERTY"), 1u);
        std::string all;
        for (const auto &[name, args] : calls)
            all += name + "{" + args + "} ";
        if (rc == 0) {
            EXPECT_NE(conn, -1);
            EXPECT_EQ(qzp_disconnect(conn), 0);
            EXPECT_EQ(qzp_disconnect(conn), 5008);
            continue;
        }
        EXPECT_EQ(conn, -1);
        ADD_FAILURE() << r.what << ": " << rc << " " << qzp_errstr(rc) << "\n" << all << "\n" << app_log_text();
    }
    // Nothing is left open: the client core stops only without connections.
    EXPECT_EQ(qzp_instance_destroy(inst), 0);
    inst = 0;
}

TEST_F(ConnectSim, WrongPasswordLeavesNoConnection)
{
    qzp_conn_config_t c{};
    c.v5.username = "alice";
    c.v5.password = "wrong horse";
    qzp_descriptor_t conn = 0;
    EXPECT_NE(qzp_connect_with_config(inst, kHost, "col1", 5, &c, &conn), 0);
    EXPECT_EQ(conn, -1);
    EXPECT_EQ(qzp_instance_destroy(inst), 0);  // no slot was left taken
    inst = 0;
}

}  // namespace
