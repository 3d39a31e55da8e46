// The login of the real RPC client and remote engine against the simulated
// appliance: the runtime on a fake clock, the client core's double with
// slot 0 opened bare to the appliance (never logged in), and the steps of
// the connect sequence that surround the login (credentials encrypted and
// saved, AUTH_UNIX renewed, the authenticated mount).
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "appliance/qzsim_login.h"
#include "appliance/qzsim_server.h"
#include "auth/qzcl_ksv_auth.h"
#include "auth/qzcl_ksv_auth_ssl.h"
#include "remote/qzcl_engine_fixture.h"
#include "remote/qzcl_nfs3.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_init.h"
#include "runtime/qz_time.h"
#include "support/qz_time_fake.h"
#include "support/qzcl_remote_core_fake.h"

// The remote layer's operations for the login, with the connection fields
// and the call status it does not hand out yet taken from the connection
// record itself.
struct qzcl_login_ops {
    static inline const qzcl_auth_ops_t *base = nullptr;
    static inline qzcl_auth_ops_t ops{};
    static qz_err_t *view(qzcl_nfs_conn_t *nc, qzcl_ksv_conn_view_t *out)
    {
        if (qz_err_t *e = base->conn_view(nc, out)) return e;
        if (!out->root_fh_len && nc->root_fh) {
            out->root_fh_len = &nc->root_fh->len;
            out->root_fh_data = nc->root_fh->data;
        }
        if (!out->mount_path) out->mount_path = nc->mount_path;
        if (!out->saved_mount_flags) out->saved_mount_flags = &nc->saved_mount_flags;
        return nullptr;
    }
    static qz_err_t *call(qzcl_nfs_conn_t *nc, qzcl_auth_stub_t stub, void *args, void *res, const char *log_name,
                          int proc, enum clnt_stat *st)
    {
        qzcl_conn *c = reinterpret_cast<qzcl_conn *>(nc);
        return qzcl_do_nfs_proc(&c, reinterpret_cast<qzcl_nfs_stub_t>(stub), args, st, res, 0, log_name,
                                static_cast<qz_uint32_t>(proc));
    }
    static void install()
    {
        base = qzcl_auth_ops();
        ops = *base;
        ops.conn_view = view;
        if (!ops.do_nfs_proc_stat) ops.do_nfs_proc_stat = call;
        qzcl_auth_ops_register(&ops);
    }
};

// One login's records, released at the end.
struct qzcl_login_run {
    qzcl_ksv_querysec_data_t qs{};
    qzcl_ksv_auth_connection_info_t cred{};
    qzcl_ksv_mntsec_plain_t *reply = nullptr;
    qz_uint32_t flags = 0;       // login flags
    qz_uint32_t mount_flags = 0;
    std::string password;
    qzcl_login_run(const char *user, const std::string &pw) : password(pw)
    {
        qz_safe_strncpy(cred.user_name, user, sizeof(cred.user_name));
        cred.password = password.c_str();
        cred.version = {3, 0};
    }
    ~qzcl_login_run()
    {
        qz_free(reply);
        qzcl_free_rsa_public_key(&qs);
        OPENSSL_clear_free(qs.dh_secret, qs.dh_secret_len);
        cred.password = nullptr;
        qzcl_ksv_auth_free_saved_info(&cred);
        OPENSSL_cleanse(password.data(), password.size());
    }
};

// The engine's fixture with a user "alice" (uid 501, gid 20) on the
// appliance and the login's operations installed.
class LoginSim : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        if (HasFatalFailure()) return;
        // These tests log in themselves: slot 0 starts as a connection that
        // never logged in, opened bare, with nothing sent on it yet.
        release_slots();
        core.reset();
        core = std::make_unique<qzcl_remote_core_fake>();
        ASSERT_TRUE(open());
        srv->clear_calls();
        std::string why;
        ASSERT_TRUE(srv->add_user("alice", "correct horse", {"admin"}, &why)) << why;
        qzsim::profile p = srv->get_profile();
        for (auto &u : p.users)
            if (u.name == "alice") {
                u.uid = 501;
                u.gid = 20;
            }
        srv->set_profile(p);
        qzcl_login_ops::install();
        std::strcpy(core->slot(0).host_name, "localhost");
        std::strcpy(core->slot(0).mount_path, "/data/col1/");
    }
    void TearDown() override
    {
        release_slots();
        EngineTest::TearDown();
    }
    void release_slots()
    {
        for (int i = 0; core && i < qzcl_remote_core_fake::kSlots; i++) {
            qzcl_ksv_auth_free_saved_info(&core->slot(i).nfs.saved_auth.cred);
            qzcl_ksv_ssl_ctx_free_all(&core->slot(i).nfs.ssl_ctx);
        }
    }
    bool open() { return EngineTest::open(0); }
    void add_user(const std::string &name, const std::string &hash)
    {
        qzsim::profile p = srv->get_profile();
        qzsim::user_account u;
        u.name = name;
        u.hash = hash;
        u.uid = 600;
        u.gid = 60;
        p.users.push_back(u);
        srv->set_profile(p);
    }
    template <typename F> void login_settings(F change)
    {
        qzsim::login_settings l = qzsim::get_login(*srv);
        change(l);
        qzsim::set_login(*srv, l);
    }
    // The connect sequence's steps around the login: the credentials
    // encrypted (AES from version 37, else RSA) and saved, AUTH_UNIX
    // renewed, the authenticated mount, AUTH_UNIX renewed again.
    qz_err_t *mount(qzcl_login_run &r)
    {
        r.mount_flags = 0;
        qzcl_ksv_auth_set_auth_flags(&r.cred, &r.qs, 0, &r.mount_flags);
        qz_err_t *e = (r.mount_flags & QZCL_KSV_MNT_AES) ? qzcl_ksv_auth_encrypt_username_pwd_aes(&r.qs, &r.cred)
                                                        : qzcl_ksv_auth_encrypt_username_pwd(&r.qs, &r.cred, r.mount_flags);
        if (e) return e;
        if ((e = qzcl_ksv_auth_save_auth_connection_info(&r.cred, r.mount_flags, &nc().saved_auth.cred))) return e;
        if ((e = qzcl_nfs_ksv_update_auth(&nc()))) return e;
        if ((e = qzcl_ksv_mount_and_auth(&nc(), &r.cred, r.mount_flags))) return e;
        if ((e = qzcl_nfs_ksv_update_auth(&nc()))) return e;
        nc().saved_mount_flags = r.mount_flags;
        return nullptr;
    }
    // The login of `r` at the appliance's protocol version, then the mount.
    qz_err_t *login(qzcl_login_run &r, qz_uint32_t version = 60)
    {
        srv->set_protocol_version(version);
        if (qz_err_t *e = qzcl_ksv_generate_psk_key(0, &r.qs, &r.cred, &r.reply, &r.flags)) return e;
        return mount(r);
    }
    std::vector<qzsim::call_record> calls_of(std::uint32_t proc)
    {
        std::vector<qzsim::call_record> out;
        for (auto &c : srv->calls())
            if (c.prog == qzsim::NFS_PROG && c.proc == proc) out.push_back(c);
        return out;
    }
};
