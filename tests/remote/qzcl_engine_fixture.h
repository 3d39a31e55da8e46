// What the call-engine tests share: the runtime on a fake clock, the client
// core's double with slot 0 connected (logged in and mounted) to a
// simulated appliance, so that bounces reconnect it for real, an API
// time-out source the tests set, and a stub that reports what the engine
// handed it and answers with scripted statuses.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "appliance/qzsim_server.h"
#include "remote/qzcl_nfs3.h"
#include "runtime/qz_init.h"
#include "runtime/qz_alloc.h"
#include "support/qz_resolver_fake.h"
#include "support/qz_time_fake.h"
#include "support/qzcl_remote_core_fake.h"

// The API record of the calling thread and the application's time-out.
struct qzcl_test_api {
    static inline std::atomic<qz_int64_t> start{0};  // 0: not inside an exported call
    static inline std::atomic<qz_uint32_t> timeout{0};
    static int current(qz_int64_t *s, qz_bool_t *expired)
    {
        if (start.load() == 0)
            return 0;
        *s = start.load();
        *expired = QZ_FALSE;
        return 1;
    }
    static qz_uint32_t secs() { return timeout.load(); }
    static inline const qz_api_timeout_source_t source{current, secs};
};

// A stub that makes no call: it records the call's time-out and credential
// and answers with the next scripted status (then RPC_SUCCESS).
struct qzcl_probe {
    static inline std::mutex mu;
    static inline std::deque<enum clnt_stat> script;
    static inline struct timeval seen_timeout {};
    static inline AUTH *seen_auth = nullptr;
    static inline std::atomic<int> calls{0};
    static void reset()
    {
        std::lock_guard<std::mutex> g(mu);
        script.clear();
        seen_timeout = {};
        seen_auth = nullptr;
        calls = 0;
    }
    static void push(enum clnt_stat st, int n = 1)
    {
        std::lock_guard<std::mutex> g(mu);
        while (n-- > 0)
            script.push_back(st);
    }
    static enum clnt_stat stub(void *, void *, CLIENT *cl)
    {
        std::lock_guard<std::mutex> g(mu);
        calls++;
        clnt_control(cl, CLGET_TIMEOUT, reinterpret_cast<char *>(&seen_timeout));
        seen_auth = cl->cl_auth;
        if (script.empty())
            return RPC_SUCCESS;
        enum clnt_stat st = script.front();
        script.pop_front();
        return st;
    }
};

constexpr qz_int64_t kWallStart = 1700000000;

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qz_test_runtime_init();
        clock = std::make_unique<qz_fake_clock>(kWallStart);
        qzcl_test_api::start = 0;
        qzcl_test_api::timeout = 0;
        qz_api_timeout_set_source(&qzcl_test_api::source);
        qzcl_probe::reset();
        qzsim::options o;
        std::string why;
        ASSERT_TRUE(o.prof.add_user("alice", "correct horse", {"admin"}, &why)) << why;
        srv = std::make_unique<qzsim::server>(o);
        ASSERT_TRUE(srv->start(&why)) << why;
        names = std::make_unique<qz_resolver_fake>();
        names->map("qzr1.example", "127.0.0.1");
        qzcl_vplovi_init_host_saddr();
        qzcl_nfs_set_ports(srv->port(), 0);
        core = std::make_unique<qzcl_remote_core_fake>();
        ASSERT_TRUE(connect());
    }
    void TearDown() override
    {
        // A test may have dropped the client core already.
        for (int i = 0; core && i < qzcl_remote_core_fake::kSlots; i++)
            qzcl_nfs_disconnect(core->handle(i));
        core.reset();
        names.reset();
        qzcl_nfs_set_ports(0, 0);
        if (srv)
            srv->stop();
        srv.reset();
        qz_api_timeout_set_source(nullptr);
        clock.reset();
        qz_test_runtime_shutdown();
    }
    bool open(int slot, qz_uint32_t timeout_s = 330)
    {
        qz_sockaddr_t a{};
        qz_str_to_sockaddr(&a, "127.0.0.1");
        a.sin.sin_port = htons(srv->port());
        return core->open_client(slot, &a, timeout_s);
    }
    // Connects slot 0 as the connect sequence does.
    bool connect()
    {
        // A slot is freed disconnected: what an earlier connect left goes.
        qzcl_nfs_disconnect(core->handle(0));
        core->free_all();
        for (int i = 1; i < qzcl_remote_core_fake::kSlots; i++)
            core->slot(i).state = QZCL_SLOT_CONNECTED;
        qzcl_ksv_auth_connection_info_t cred{};
        qz_safe_strncpy(cred.user_name, "alice", sizeof cred.user_name);
        cred.password = "correct horse";
        cred.host = "qzr1.example";
        cred.version = {3, 0};
        int cd = -1;
        void *reserved = nullptr;
        qz_err_t *e = qzcl_ksv2_connect_ext(nullptr, &cd, &cred, &reserved, 2, nullptr, 0, 0, 0, 0, nullptr);
        qzcl_ksv_auth_free_saved_info(&cred);
        EXPECT_EQ(e, nullptr) << (e != nullptr ? e->msg : "");
        return e == nullptr && cd == 0;
    }
    // Successful reconnects of slot 0 since the test began.
    qz_uint64_t bounces() const { return core->slot(0).nfs.reconnect_gen - gen0; }
    void reset_bounces() { gen0 = core->slot(0).nfs.reconnect_gen; }
    qzcl_nfs_conn_t &nc(int slot = 0) { return core->slot(slot).nfs; }
    // An exported call of `timeout` seconds that began `spent` seconds ago.
    void api_call(qz_uint32_t timeout, qz_int64_t spent)
    {
        qzcl_test_api::timeout = timeout;
        qzcl_test_api::start = qz_time_now() - spent;
    }
    qz_err_t *probe(enum clnt_stat *st, int use_root = 0, const char *name = "GETATTR", qz_uint32_t proc = 1)
    {
        qzcl_conn *h = core->handle(0);
        int res = 0;
        return qzcl_do_nfs_proc(&h, qzcl_probe::stub, nullptr, st, &res, use_root, name, proc);
    }
    // A real GETATTR through the engine.
    qz_err_t *getattr(enum clnt_stat *st, int slot = 0)
    {
        qzcl_conn *h = core->handle(slot);
        nfs_fh3 fh{};
        fh.data.data_val = fh.data.data_mem;
        GETATTR3res res{};
        qz_err_t *e = qzcl_do_nfs_proc(&h, qzcl_nfs_stub(nfsproc3_getattr_3), &fh, st, &res, 0, "GETATTR",
                                       NFSPROC3_GETATTR);
        qzcl_nfs_free_result(*st, cat_xdrproc(xdr_GETATTR3res), &res);
        return e;
    }
    qz_int64_t elapsed() const { return qz_time_now() - kWallStart; }

    std::unique_ptr<qz_fake_clock> clock;
    std::unique_ptr<qzsim::server> srv;
    std::unique_ptr<qz_resolver_fake> names;
    std::unique_ptr<qzcl_remote_core_fake> core;
    qz_uint64_t gen0 = 0;
};
