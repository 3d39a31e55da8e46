// What the connect sequence, the transport set-up and the reconnect share
// inside this layer: the API-deadline bookkeeping of their loops, the busy
// window of the open loops, and the opens themselves.
#pragma once

#include "remote/qzcl_nfs3.h"

// The API deadline of a loop that waits for the appliance.  Without an
// exported call around it (or without an API time-out) there is none.
struct qzcl_api_clock {
    qz_int64_t start;     // the API call's start, 0 outside one
    qz_uint32_t timeout;  // seconds, 0 for none
    qz_int64_t mark;      // the loop's previous mark
    qzcl_api_clock();
    // Logs the progress line while the loop's last pass fitted in the time left.
    void step(const char *func);
    bool passed() const;
    // Whole seconds left, 0 without a deadline or past it.
    qz_uint32_t left() const;
};

// Attempts in windows of 60 seconds: the flag is 1 once 10 fell in one.
struct qzcl_busy_window {
    qz_int64_t window_start = 0;
    qz_uint32_t attempts = 0;
    int flag = 0;
    void count();
};

// The login's procedures, which land with the login layer: until then a
// call reports 5045.
qz_err_t *qzcl_ksv_generate_psk_key(int cd, qzcl_ksv_querysec_data_t *querysec, qzcl_ksv_auth_connection_info_t *cred,
                                    qzcl_ksv_mntsec_plain_t **reply, qz_uint32_t *flags) QZ_OPTIONAL;
qz_err_t *qzcl_ksv_mount_and_auth(qzcl_nfs_conn_t *conn, qzcl_ksv_auth_connection_info_t *cred,
                                  qz_uint32_t flags) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_ksv_reauth(qzcl_nfs_conn_t *conn, int recovery) QZ_OPTIONAL;
qz_err_t *qzcl_nfs_ksv_update_auth(qzcl_nfs_conn_t *conn) QZ_OPTIONAL;
qz_err_t *qzcl_ksv_query_with_key(int cd, const qzcl_ksv_client_version_t *version, const char *user,
                                  qzcl_ksv_querysec_data_t *querysec, int skip_secure, int reconnect,
                                  qz_uint32_t *flags) QZ_OPTIONAL;
qz_err_t *qzcl_ksv_query(int cd, const qzcl_ksv_client_version_t *version,
                         qzcl_ksv_querysec_data_t *querysec) QZ_OPTIONAL;
