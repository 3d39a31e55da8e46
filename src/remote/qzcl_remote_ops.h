// What the remote operations need of the client core above them (slots,
// pins, "qzcl ssl ctx mutex", locations, redirection, HA and reconnect
// recovery), as one operations table the client core registers at
// start-up (tests register a double).  Until then every call through it
// reports 5045.  Registering it also registers, for the login and TLS code
// below, the operations table of src/auth/qzcl_auth_ops.h.
#pragma once

#include "remote/qzcl_nfs3.h"

#define QZCL_REMOTE_CORE_OPS_MAGIC 0x5A52434Fu

struct qzcl_remote_core_ops_t {
    qz_uint32_t magic;
    // Pin and release a connection slot by descriptor; close one.
    qz_err_t *(*get_conn)(int cd, struct qzcl_conn **conn);
    void (*put_conn)(struct qzcl_conn *conn);
    void (*disconnect)(int cd);
    // "qzcl mutex" (it also guards the host-address cache of this layer).
    void (*global_lock)(void);
    void (*global_unlock)(void);
    // "qzcl ssl ctx mutex".
    void (*ssl_ctx_lock)(void);
    void (*ssl_ctx_unlock)(void);
    // The slot's feature word (bit 0: the namespace-redirection service).
    qz_uint32_t *(*conn_features)(struct qzcl_conn *conn);
    // Where the connection's object lives on a scale-out system: the
    // current file's pair of locations, else the connection's own.
    void (*object_locations)(struct qzcl_conn *conn, qzcl_location_t *first, qzcl_location_t *second);
    // Moves the pinned handle to the logical connection's slot for that
    // node (made when there is none).
    qz_err_t *(*redirect_connection)(struct qzcl_conn **conn, const char *host, const char *ip);
    // Resolves the current file's path again into its handle (nothing when
    // there is no current file or its path is empty).
    qz_err_t *(*resolve_current_file)(struct qzcl_conn *conn);
    // The failover handling of an appliance (its result is not used).
    void (*ha_recovery)(const char *host_name);
    // The recovery of the open files after a reconnect.
    qz_err_t *(*recover_stravo)(struct qzcl_conn *conn);
};

// Registers the table (null withdraws it); kept by pointer.
void qzcl_remote_core_ops_register(const qzcl_remote_core_ops_t *ops);
const qzcl_remote_core_ops_t *qzcl_remote_core_ops(void);

// Holds "qzcl mutex" for a scope; held() is false (nothing is held) while
// no client core is registered.
class qzcl_remote_global_guard {
public:
    qzcl_remote_global_guard();
    ~qzcl_remote_global_guard();
    qzcl_remote_global_guard(const qzcl_remote_global_guard &) = delete;
    qzcl_remote_global_guard &operator=(const qzcl_remote_global_guard &) = delete;
    bool held() const { return ops_ != nullptr; }

private:
    const qzcl_remote_core_ops_t *ops_;
};

// The calls, each 5045 (or nothing) while no table or entry is registered.
qz_err_t *qzcl_remote_redirect_connection(struct qzcl_conn **conn, const char *host, const char *ip);
qz_err_t *qzcl_remote_resolve_current_file(struct qzcl_conn *conn);
qz_err_t *qzcl_remote_object_locations(struct qzcl_conn *conn, qzcl_location_t *first, qzcl_location_t *second);
void qzcl_remote_ha_recovery(const char *host_name);
qz_err_t *qzcl_remote_recover_stravo(struct qzcl_conn *conn);

// Calls of this layer whose providers land on their own (reconnect); a
// missing one is absent (its caller reports 5045), never looked up in the
// host process.
// Drops the connection's transport and reconnects it in place.
qz_err_t *qzcl_nfs_bounce_connection(struct qzcl_conn *conn) QZ_OPTIONAL;
