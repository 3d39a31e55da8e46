// A double of the operations the login and TLS code asks of the layers
// above it, registered for the double's lifetime: the "qzcl ssl ctx mutex"
// (a plain mutex) and one connection, descriptor 0, whose login and TLS
// fields the tests read and set.
#pragma once

#include <atomic>

#include "auth/qzcl_auth_ops.h"
#include "auth/qzcl_ksv_auth.h"
#include "auth/qzcl_ksv_auth_ssl.h"

class qzcl_auth_ops_fake {
public:
    struct connection {
        CLIENT *nfs_client = nullptr;
        qz_uint32_t qzr_max_version = 0;
        char user_name[32] = {};
        const char *host = "localhost";
        qzcl_ksv_auth_ctx_t auth_ctx{};
        qzcl_ksv_ssl_ctx_t ssl_ctx{};
        qzcl_ksv_auth_connection_info_t saved_auth{};
        qz_uint32_t auth_mode = 0, answer_word = 0, encr_strength = 0, cert_verify_flag = 0;
        qz_uint32_t ssl_link = 0, ssl_connect_state = 0, conn_features = 0;
        qz_uint32_t anon_tls_cap = 0;
        int pins = 0;  // pinned now
        // What the double answers and saw.
        qz_errno_t refresh_error = 0;
        int refreshes = 0;
        int disconnects = 0;
    };

    qzcl_auth_ops_fake();
    ~qzcl_auth_ops_fake();
    qzcl_auth_ops_fake(const qzcl_auth_ops_fake &) = delete;
    qzcl_auth_ops_fake &operator=(const qzcl_auth_ops_fake &) = delete;

    connection &conn() { return conn_; }
    qzcl_nfs_conn_t *conn_ptr() { return reinterpret_cast<qzcl_nfs_conn_t *>(&conn_); }
    // Times the TLS code took the context mutex.
    static int ssl_ctx_locks() { return locks_.load(); }

private:
    static void lock();
    static void unlock();
    static qz_err_t *get_conn(int cd, qzcl_nfs_conn_t **out);
    static void put_conn(qzcl_nfs_conn_t *c);
    static qz_err_t *conn_view(qzcl_nfs_conn_t *c, qzcl_ksv_conn_view_t *out);
    static qz_err_t *refresh_auth(qzcl_nfs_conn_t *c);
    static void disconnect(int cd);
    static std::atomic<int> locks_;
    static qzcl_auth_ops_fake *self_;
    qzcl_auth_ops_t ops_;
    connection conn_;
};
