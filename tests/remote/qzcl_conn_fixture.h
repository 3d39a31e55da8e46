// What the connect, transport, reconnect and description tests share: the
// runtime on a fake clock, a simulated appliance of three nodes
// (127.0.0.1-3, one port), test host names on them, the client core's
// double, and an API time-out source the tests set.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "appliance/qzsim_connect.h"
#include "appliance/qzsim_server.h"
#include "remote/qzcl_nfs3.h"
#include "remote/qzcl_remote_ops.h"
#include "runtime/qz_init.h"
#include "support/qz_resolver_fake.h"
#include "support/qz_time_fake.h"
#include "support/qzcl_remote_core_fake.h"

// Gives each connection test a fresh environment: a fake clock, a simulated server, a resolver
// double and a core double whose slots hold the connections. SetUp builds them in dependency
// order, since the client's ports come from the started server, and TearDown disconnects the slots
// before the core, names and server go. The time-out source reads two static atomics, which
// api_call() sets from the fake clock, so a test can place itself part way through an exported
// call.
struct qzcl_conn_test_api {
    static inline std::atomic<qz_int64_t> start{0};
    static inline std::atomic<qz_uint32_t> timeout{0};
    static int current(qz_int64_t *s, qz_bool_t *expired)
    {
        // Zero stands for "no exported call": neither output is written, so a caller has to go by
        // the returned 0.
        if (start.load() == 0)
            return 0;
        *s = start.load();
        *expired = QZ_FALSE;
        return 1;
    }
    static qz_uint32_t secs() { return timeout.load(); }
    static inline const qz_api_timeout_source_t source{current, secs};
};

class ConnTest : public ::testing::Test {
protected:
    static constexpr const char *kHost = "qzr1.test";
    static constexpr const char *kFailover = "qzr1-failover.test";
    static constexpr const char *kUser = "alice";
    static constexpr const char *kPassword = "correct horse";

    void SetUp() override
    {
        qz_test_runtime_init();
        clock = std::make_unique<qz_fake_clock>(1700000000);
        qzcl_conn_test_api::start = 0;
        qzcl_conn_test_api::timeout = 0;
        qz_api_timeout_set_source(&qzcl_conn_test_api::source);
        qzsim::options o;
        o.nodes = 3;
        std::string why;
        ASSERT_TRUE(o.prof.add_user(kUser, kPassword, {"admin"}, &why)) << why;
        // The ids are put on the account just added, before the server is constructed from these
        // options.
        o.prof.users.back().uid = 501;
        o.prof.users.back().gid = 20;
        srv = std::make_unique<qzsim::server>(o);
        ASSERT_TRUE(srv->start(&why)) << why;
        names = std::make_unique<qz_resolver_fake>();
        names->map(kHost, "127.0.0.1");
        names->map(kFailover, "127.0.0.3");
        core = std::make_unique<qzcl_remote_core_fake>();
        qzcl_vplovi_init_host_saddr();
        qzcl_nfs_set_ports(srv->port(), 0);
        qzcl_nfs_set_well_known_ports(0, 0);
    }
    void TearDown() override
    {
        for (int i = 0; i < qzcl_remote_core_fake::kSlots; i++)
            qzcl_nfs_disconnect(handle(i));
        core.reset();
        names.reset();
        if (srv)
            srv->stop();
        srv.reset();
        qzcl_nfs_set_ports(0, 0);
        qzcl_nfs_set_well_known_ports(0, 0);
        qz_api_timeout_set_source(nullptr);
        clock.reset();
        qz_test_runtime_shutdown();
    }
    qzcl_nfs_conn_t &nc(int slot = 0) { return core->slot(slot).nfs; }
    qzcl_conn *handle(int slot = 0) { return core->handle(slot); }
    void api_call(qz_uint32_t timeout, qz_int64_t spent = 0)
    {
        qzcl_conn_test_api::timeout = timeout;
        // Back-dates the start: at clock 1700000000, api_call(30, 10) stores 1699999990, so 10 of
        // the 30 seconds are already used.
        qzcl_conn_test_api::start = qz_time_now() - spent;
    }
    // Calls of a procedure the appliance logged.
    int calls_of(std::uint32_t proc) const
    {
        int n = 0;
        // The program is compared too, because procedure numbers repeat between RPC programs;
        // 100003 is NFS.
        for (auto &c : srv->calls())
            n += c.prog == 100003 && c.proc == proc ? 1 : 0;
        return n;
    }
    qz_int64_t now() const { return qz_time_now(); }

    std::unique_ptr<qz_fake_clock> clock;
    std::unique_ptr<qzsim::server> srv;
    std::unique_ptr<qz_resolver_fake> names;
    std::unique_ptr<qzcl_remote_core_fake> core;
};
