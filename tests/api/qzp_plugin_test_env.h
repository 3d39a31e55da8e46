// The library started through its own exports (qzp_init, an instance) on
// the core double, with the application's log callback keeping the lines.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qzp_test_lines.h"
#include "stravo.h"
#include "support/qzp_core_fake.h"

namespace qzp_test {

// What the application's log callback was given.
struct AppLog : KeptLines<AppLog> {
    static void cb(void *, const char *line, int severity) { keep(severity, line); }
};

class LibTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake = &qzp_core_fake_reset();
        AppLog::clear();
        ASSERT_EQ(qzp_init("qzp_plugin_test"), 0);
    }
    void TearDown() override
    {
        for (qzp_descriptor_t c : conns)
            (void)qzp_disconnect(c);
        if (inst != 0) {
            fake->uninit_error = 0;
            (void)qzp_instance_destroy(inst);
        }
        EXPECT_EQ(qzp_shutdown(), 0);
    }
    void make_instance(uint32_t cl_type = 0, const char *info = "backup app 1.0")
    {
        qzp_client_info_t ci{};
        ci.cl_type = cl_type;
        std::strncpy(ci.cl_info, info, sizeof(ci.cl_info) - 1);
        ASSERT_EQ(qzp_instance_create(0, &ci, &inst), 0);
        ASSERT_EQ(qzp_log_init(inst, nullptr, AppLog::cb), 0);
    }
    // A version-5 configuration for user and password.
    static qzp_conn_config_t v5(const char *user = "user1", const char *pass = "secret")
    {
        qzp_conn_config_t c{};
        c.v5.username = user;
        c.v5.password = pass;
        return c;
    }
    int connect5(qzp_conn_config_t *c, qzp_descriptor_t *d, const char *host = "appliance1")
    {
        int rc = qzp_connect_with_config(inst, host, "col1", 5, c, d);
        if (rc == 0)
            conns.push_back(*d);
        return rc;
    }
    void forget(qzp_descriptor_t d)
    {
        for (auto it = conns.begin(); it != conns.end(); ++it)
            if (*it == d) {
                conns.erase(it);
                return;
            }
    }
    qzp_core_fake *fake = nullptr;
    qzp_descriptor_t inst = 0;
    std::vector<qzp_descriptor_t> conns;
};

// An instance of client type 3 with one version-5 connection open.
class ConnectedTest : public LibTest {
protected:
    void SetUp() override
    {
        LibTest::SetUp();
        make_instance(3);
        qzp_conn_config_t c = v5();
        ASSERT_EQ(connect5(&c, &conn), 0);
    }
    qzp_descriptor_t conn = 0;
};

}  // namespace qzp_test
