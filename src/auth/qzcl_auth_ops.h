// What the login and TLS code needs of the layers above it (the remote
// operations' call engine and connection record, the client core's slots
// and locks), as one operations table.  The client core registers it at
// start-up (tests register doubles); until then every call through it
// reports 5045.
#pragma once

#include <rpc/rpc.h>

#include "runtime/qz_error.h"
#include "runtime/qz_types.h"

// The remote operations' connection record (qzcl_nfs3.h above this layer);
// only ever handled by pointer here.
struct qzcl_nfs_conn_t;
struct qzcl_ksv_auth_ctx_t;
struct qzcl_ksv_ssl_ctx_t;
struct qzcl_ksv_auth_connection_info_t;

// A client stub as the protocol defines them (args, result, client).
typedef enum clnt_stat (*qzcl_auth_stub_t)(void *args, void *res, CLIENT *cl);

// The fields of a connection that the login and TLS code reads and writes,
// handed out by the remote operations for a pinned connection.
struct qzcl_ksv_conn_view_t {
    CLIENT *nfs_client;
    qz_uint32_t *qzr_max_version;
    char *user_name;      // 32 characters
    const char *host;     // the host name the connection was opened with
    qzcl_ksv_auth_ctx_t *auth_ctx;
    qzcl_ksv_ssl_ctx_t *ssl_ctx;
    qzcl_ksv_auth_connection_info_t *saved_auth;
    qz_uint32_t *auth_mode;
    qz_uint32_t *answer_word;
    qz_uint32_t *encr_strength;
    qz_uint32_t *cert_verify_flag;
    qz_uint32_t *ssl_link;
    qz_uint32_t *ssl_connect_state;
    qz_uint32_t *conn_features;  // bit 0: the namespace-redirection service
    qz_uint32_t *anon_tls_cap;   // versions 17 to 20: the appliance offers anonymous TLS
    // For the authenticated mount, its re-authentication and the renewal of
    // the AUTH_UNIX credentials (none where a connection has no such field).
    qz_uint32_t *root_fh_len = nullptr;      // the root file handle: length and
    qz_uint8_t *root_fh_data = nullptr;      // QZCL_KSV_FH_MAX bytes
    const char *mount_path = nullptr;        // the connection's mount path
    const char *mount_text = nullptr;        // its second mount text
    qz_uint32_t *saved_mount_flags = nullptr;  // the flags of the last mount
};

// The longest root file handle a connection keeps.
#define QZCL_KSV_FH_MAX 64

#define QZCL_AUTH_OPS_MAGIC 0x5A417554u

struct qzcl_auth_ops_t {
    qz_uint32_t magic;
    // Client core: pin and release a connection slot, close one.
    qz_err_t *(*get_conn)(int cd, qzcl_nfs_conn_t **conn);
    void (*put_conn)(qzcl_nfs_conn_t *conn);
    void (*disconnect)(int cd);
    // Client core: "qzcl ssl ctx mutex", around loading files into TLS
    // contexts and making sessions.
    void (*ssl_ctx_lock)(void);
    void (*ssl_ctx_unlock)(void);
    // Remote operations.
    qz_err_t *(*conn_view)(qzcl_nfs_conn_t *conn, qzcl_ksv_conn_view_t *out);
    qz_err_t *(*do_nfs_proc)(qzcl_nfs_conn_t *conn, qzcl_auth_stub_t stub, void *args, void *res,
                             const char *log_name, int proc);
    qz_err_t *(*nfs_err_fmt)(qz_uint32_t nfs_status, const char *fmt, ...) QZ_PRINTF_FMT(2, 3);
    qz_err_t *(*refresh_auth)(qzcl_nfs_conn_t *conn);  // qzcl_nfs_auth_refresh
    qz_err_t *(*set_credentials)(qzcl_nfs_conn_t *conn, AUTH *user_auth, AUTH *root_auth);
    qz_err_t *(*ksv2_log)(qzcl_nfs_conn_t *conn, int level, const char *text);
    // do_nfs_proc that also gives the last call's RPC status (RPC_FAILED
    // before any call): the login tells an appliance without a procedure
    // from a failed call by it.
    qz_err_t *(*do_nfs_proc_stat)(qzcl_nfs_conn_t *conn, qzcl_auth_stub_t stub, void *args, void *res,
                                  const char *log_name, int proc, enum clnt_stat *rpc_stat) = nullptr;
};

// Registers the table (null withdraws it); the table is kept by pointer.
void qzcl_auth_ops_register(const qzcl_auth_ops_t *ops);
const qzcl_auth_ops_t *qzcl_auth_ops(void);

// The calls, each 5045 while no table (or no such entry) is registered.
qz_err_t *qzcl_auth_get_conn(int cd, qzcl_nfs_conn_t **conn);
void qzcl_auth_put_conn(qzcl_nfs_conn_t *conn);
qz_err_t *qzcl_auth_disconnect(int cd);
qz_err_t *qzcl_auth_conn_view(qzcl_nfs_conn_t *conn, qzcl_ksv_conn_view_t *out);
qz_err_t *qzcl_auth_refresh(qzcl_nfs_conn_t *conn);
// The call engine; *rpc_stat (may be null) gets the last call's status
// where the engine tells it, else RPC_FAILED.
qz_err_t *qzcl_auth_do_nfs_proc(qzcl_nfs_conn_t *conn, qzcl_auth_stub_t stub, void *args, void *res,
                                const char *log_name, int proc, enum clnt_stat *rpc_stat);
qz_err_t *qzcl_auth_set_credentials(qzcl_nfs_conn_t *conn, AUTH *user_auth, AUTH *root_auth);
// The appliance's log; nothing is sent (and nothing fails) while no
// provider is registered.
qz_err_t *qzcl_auth_ksv2_log(qzcl_nfs_conn_t *conn, int level, const char *text);

// A connection pinned for a scope (qzcl_get_conn / qzcl_put_conn).
struct qzcl_auth_conn_pin {
    qzcl_nfs_conn_t *conn = nullptr;
    qzcl_auth_conn_pin() = default;
    qzcl_auth_conn_pin(const qzcl_auth_conn_pin &) = delete;
    qzcl_auth_conn_pin &operator=(const qzcl_auth_conn_pin &) = delete;
    ~qzcl_auth_conn_pin() { qzcl_auth_put_conn(conn); }
    qz_err_t *pin(int cd) { return qzcl_auth_get_conn(cd, &conn); }
};

// Holds "qzcl ssl ctx mutex" for a scope; `err` is 5045 when nobody
// registered the lock (nothing is held then).
class qzcl_ssl_ctx_guard {
public:
    qzcl_ssl_ctx_guard();
    ~qzcl_ssl_ctx_guard();
    qzcl_ssl_ctx_guard(const qzcl_ssl_ctx_guard &) = delete;
    qzcl_ssl_ctx_guard &operator=(const qzcl_ssl_ctx_guard &) = delete;
    qz_err_t *err() const { return err_; }

private:
    const qzcl_auth_ops_t *ops_;
    qz_err_t *err_;
};
