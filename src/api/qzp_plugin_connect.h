// The connects' shared steps: the direct connection (also used by the
// scale-out connect for the nodes a lookup service names), the Fibre-Channel
// host names, and the disconnect of a record.
#pragma once

#include "api/qzp_dt.h"
#include "runtime/qz_error.h"
#include "stravo.h"

// The fields of any configuration version, read within their fields.
typedef struct qzp_conn_fields {
    int version;
    // One more than the longest accepted, so that an over-long text shows.
    char username[33];
    char password[129];
    char su_name[52];
    qz_uint8_t use_tls;
    qz_uint32_t encr_strength, auth_mode;
    const char *server_CA_file, *client_cert, *client_key, *client_chain;
    size_t ca_len, cert_len, key_len, chain_len;  // 1025: not terminated in its field
    qz_uint32_t cert_verify_flag, ip_addr_mode, max_reconnect_time;
    const qz_uint8_t *token;
    qz_uint32_t token_len;
    qz_bool_t token_via_word;  // versions 1 and 3 name a token in a 32-bit word
    qzp_ext_cred_t *ext_cred;
    qz_uint32_t reserved_int_1, kerberos[3], svfs_flags, uid, gid;
    const char *svfs_app_name;
    qz_uint32_t bindtype;
    const char *bindparam;
} qzp_conn_fields_t;

// 5008 for a version outside 1 to 5 (nothing read).
qz_err_t *_qzp_conn_read_fields(int version, const qzp_conn_config_t *cfg, qzp_conn_fields_t *out);
// Wipes the credential texts of the fields.
void _qzp_conn_fields_wipe(qzp_conn_fields_t *f);

// The direct connection; node 1 when the host was named by a lookup
// service. On success *ret_conn names the new record.
qz_err_t *_qzp_connect_direct(qzp_descriptor_t instd, const char *host, const char *col_name,
                              const qzp_conn_fields_t *f, qzp_descriptor_t *ret_conn, qz_uint32_t node);
// The user-and-password connect (f) or the connect without credentials
// (f null); *result (when given) is 1 when the appliance's capability word
// is 1.
qz_err_t *_qzp_connect_user(qzp_descriptor_t instd, const char *host, const qzp_conn_fields_t *f,
                            qzp_descriptor_t *ret_conn, qz_uint8_t *result);
// Closes the connection's client-core connections and removes its record;
// the record stays (with what is still open) when a close fails.
qz_err_t *_qzp_disconnect(qzp_descriptor_t connd);

// Fibre-Channel targets: "QFC:" or "QFC-" and a name. Tests replace the
// registration (null: the transport's).
typedef qz_err_t *(*qzp_qfc_register_fn_t)(const char *target, qz_uint32_t *addr);
void _qzp_set_qfc_register_fn(qzp_qfc_register_fn_t fn);
qz_err_t *_qzp_register_qfc_target(const char *target, char *result, qz_uint32_t client_type,
                                   qz_uint32_t reconnect_minutes);
