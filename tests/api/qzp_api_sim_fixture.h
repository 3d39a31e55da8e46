// The public exports' sim tests share one start: the simulated appliance
// with user alice, the name qzr1.test resolving to it, the library started
// with one instance, and the core pointed at the appliance's own port. A
// suite tunes the appliance's options, adds to its namespace before the
// library starts, and connects in its own SetUp.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "appliance/qzsim_fs.h"
#include "appliance/qzsim_server.h"
#include "remote/qzcl_nfs3.h"
#include "runtime/qz_init.h"
#include "runtime/qz_time.h"
#include "stravo.h"
#include "support/qz_resolver_fake.h"
#include "support/qz_time_fake.h"

namespace qzp_api_sim {

inline constexpr const char *kHost = "qzr1.test";

// The application's log: what the library says about a call.
inline std::mutex g_log_mu;
inline std::string g_log;
inline void app_log(void *, const char *line, int severity)
{
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log += std::to_string(severity) + ": " + line + "\n";
}
inline void app_log_clear()
{
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log.clear();
}
inline std::string app_log_text()
{
    std::lock_guard<std::mutex> g(g_log_mu);
    return g_log;
}

class ApiSim : public testing::Test {
protected:
    // `app` names the library's start; `with_log` routes the instance's log
    // to app_log.
    ApiSim(const char *app, bool with_log) : app_(app), with_log_(with_log) {}

    // Before the appliance starts: its users and profile.
    virtual void tune(qzsim::options &) {}
    // After the appliance starts, before the library does.
    virtual void populate() {}

    void SetUp() override
    {
        // A preset cycle rate spares qzp_init its one-second calibration.
        if (qz_cycles_per_msec == 0)
            qz_cycles_set_per_msec(1000000);
        clock = std::make_unique<qz_fake_clock>(1700000000);
        qzsim::options o;
        std::string why;
        ASSERT_TRUE(o.prof.add_user("alice", "correct horse", {"admin"}, &why)) << why;
        tune(o);
        srv = std::make_unique<qzsim::server>(o);
        ASSERT_TRUE(srv->start(&why)) << why;
        populate();
        names = std::make_unique<qz_resolver_fake>();
        names->map(kHost, "127.0.0.1");
        ASSERT_EQ(qzp_init(app_), 0);
        started = true;
        qzp_client_info_t ci{};
        ci.cl_type = 3;
        std::strcpy(ci.cl_info, "sim app 1.0");
        ASSERT_EQ(qzp_instance_create(0, &ci, &inst), 0);
        if (with_log_) {
            app_log_clear();
            ASSERT_EQ(qzp_log_init(inst, nullptr, app_log), 0);
        }
        // The appliance listens on its own port, not the well-known ones.
        qzcl_nfs_set_ports(srv->port(), 0);
        qzcl_nfs_set_well_known_ports(0, 0);
    }
    void TearDown() override
    {
        if (conn > 0) {
            EXPECT_EQ(qzp_disconnect(conn), 0);
        }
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

    // Connects `conn` as the appliance's user through the version-5
    // configuration.
    void connect_with_config()
    {
        qzp_conn_config_t c{};
        c.v5.username = "alice";
        c.v5.password = "correct horse";
        ASSERT_EQ(qzp_connect_with_config(inst, kHost, "col1", 5, &c, &conn), 0);
    }
    // A storage unit's directory under the export, as the appliance keeps one.
    qzsim::node *add_unit(const char *name)
    {
        qzsim::fs &f = srv->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *su = f.create(qzsim::T_DIR, 0777, 0, 0);
        f.link(f.get(f.export_id), name, su);
        return su;
    }

    std::unique_ptr<qz_fake_clock> clock;
    std::unique_ptr<qzsim::server> srv;
    std::unique_ptr<qz_resolver_fake> names;
    bool started = false;
    qzp_descriptor_t inst = 0, conn = 0;

private:
    const char *app_;
    bool with_log_;
};

}  // namespace qzp_api_sim
