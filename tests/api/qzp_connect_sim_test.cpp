// On the whole library against the simulated appliance: the public start,
// instance, connect and disconnect exports reach the real client core,
// remote operations and login, with no double in between.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "qzp_api_sim_fixture.h"

namespace {

using namespace qzp_api_sim;

class ConnectSim : public ApiSim {
protected:
    ConnectSim() : ApiSim("qzp_connect_sim_test", true) {}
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
