// TLS 1.2 for a connection: the per-slot contexts of the four modes, their
// loading, the PSK client callback, the host-name checks of certificates,
// sessions, and the switch of a connection into TLS.
#pragma once

#include <cstddef>

#include "auth/qzcl_auth_ops.h"
#include "runtime/qz_error.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
struct qzcl_ksv_auth_ctx_t;

// Authentication modes (shared with the application's configuration and
// the SSL query): 0 none, 1 one-way certificate, 2 two-way certificate,
// 3 anonymous, 4 pre-shared key.
#define QZCL_SSL_MODE_NONE 0u
#define QZCL_SSL_MODE_1WAY 1u
#define QZCL_SSL_MODE_2WAY 2u
#define QZCL_SSL_MODE_ANON 3u
#define QZCL_SSL_MODE_PSK 4u

// cert_verify_flag bits.
#define QZCL_SSL_VERIFY_SERVER_HOST 0x1u
#define QZCL_SSL_VERIFY_CLIENT_HOST 0x2u

// Certificates in a chain file beyond the first 11 are not read; the
// verification depth is the same.
#define QZCL_SSL_CHAIN_MAX 11
#define QZCL_SSL_VERIFY_DEPTH 11

// The TLS contexts of one connection slot.
struct qzcl_ksv_ssl_ctx_t {
    SSL_CTX *ctx[4];  // modes 1 to 4 (index mode - 1)
    qz_uint32_t cert_loaded;
    qz_uint32_t chain_loaded;
    qz_uint32_t key_loaded;
    qz_uint32_t loaded_1w;
    qz_uint32_t loaded_2w;
    qz_uint32_t configured_anon;
    qz_uint32_t configured_psk;
};

// The TLS configuration the connect call hands down.
struct qzcl_ksv_ssl_info_t {
    qz_uint32_t auth_mode;
    qz_uint32_t encr_strength;  // 1 medium, 2 high
    const char *server_CA_file;
    const char *ca_dir;
    const char *client_cert;
    const char *client_key;
    const char *client_chain;
    qz_uint32_t cert_verify_flag;
};

// TLS parameters: SSL-query request, and what a switch is enabled with.
struct qzcl_ksv_ssl_params_t {
    qz_uint32_t auth_mode;
    qz_uint32_t answer_word;
    qz_uint32_t encr_strength;
    qz_uint32_t recover;
    qz_uint32_t cert_verify_flag;
};
static_assert(sizeof(qzcl_ksv_ssl_params_t) == 20, "five words");

// --- contexts ---------------------------------------------------------------

void qzcl_ksv_init_ssl_ctx(qzcl_ksv_ssl_ctx_t *rec);
void qzcl_ksv_ssl_ctx_free_all(qzcl_ksv_ssl_ctx_t *rec);
// Makes and loads the context of mode 1 or 2; other modes do nothing.
qz_err_t *qzcl_ksv_load_ssl_ctx(qzcl_ksv_ssl_ctx_t *rec, const qzcl_ksv_ssl_info_t *info);
qz_err_t *qzcl_ksv_load_1w_ssl_ctx(qzcl_ksv_ssl_ctx_t *rec, const char *ca_file, const char *ca_dir);
qz_err_t *qzcl_ksv_load_2w_ssl_ctx(qzcl_ksv_ssl_ctx_t *rec, const char *cert, const char *key, const char *ca_file,
                                   const char *ca_dir, const char *chain, qz_uint32_t cert_verify_flag);
qz_err_t *qzcl_ksv_load_ssl_ca(SSL_CTX *ctx, const char *ca_file, const char *ca_dir);
qz_err_t *qzcl_ksv_load_ssl_clnt_cert(qzcl_ksv_ssl_ctx_t *rec, SSL_CTX *ctx, const char *file, int type,
                                      qz_uint32_t cert_verify_flag);
qz_err_t *qzcl_ksv_load_ssl_clnt_chain_cert(qzcl_ksv_ssl_ctx_t *rec, SSL_CTX *ctx, const char *file, int type);
qz_err_t *qzcl_ksv_load_ssl_clnt_pk(qzcl_ksv_ssl_ctx_t *rec, SSL_CTX *ctx, const char *file, int type);
// The mode's context, made when missing; none for a mode outside 1 to 4
// or on failure.
SSL_CTX *qzcl_ksv_create_ssl_ctx(qzcl_ksv_ssl_ctx_t *rec, qz_uint32_t mode);
// A new session of the mode's context, or none.
SSL *qzcl_ksv_ssl_session_create(qzcl_ksv_ssl_ctx_t *rec, qz_uint32_t mode);

// --- pre-shared key -----------------------------------------------------------

// Gives one handshake of `ssl` its identity and key (below protocol version
// 37 both the pre-shared key; from 37 the server nonce and the 64-byte
// secret).  The values travel with the session, so PSK handshakes of other
// connections run at the same time; the callback uses them once.  An
// all-zero key (no secure login happened) is refused with 5045.
qz_err_t *qzcl_ksv_auth_set_psk_credentials(SSL *ssl, const qzcl_ksv_auth_ctx_t *auth,
                                            qz_uint32_t server_version);
unsigned int qzcl_ksv_ssl_psk_client_cb(SSL *ssl, const char *hint, char *identity, unsigned int max_identity,
                                        unsigned char *psk, unsigned int max_psk);

// --- certificates ---------------------------------------------------------------

qz_err_t *qzcl_ksv_verify_server_cert(SSL *ssl, const char *host, qz_uint32_t cert_verify_flag, qz_uint32_t mode);
qz_err_t *qzcl_ksv_verify_client_cert(const char *file, qz_uint32_t cert_verify_flag);
qz_err_t *qzcl_verify_host_from_cert_file(const char *file, const char *host);
qz_err_t *qzcl_X509_verify_host(X509 *cert, const char *host);
// 5004 when no DNS entry matches, 5402 for a DNS entry holding a NUL;
// *cn_allowed = 1 only when the certificate names no DNS entry at all (the
// common name may then be asked).
qz_err_t *qzcl_X509_verify_host_from_SAN(X509 *cert, const char *host, int *cn_allowed);
// The first common name; one holding a NUL is refused with 5402.
qz_err_t *qzcl_X509_verify_host_from_SN(X509 *cert, const char *host);

// Lower-case hexadecimal text of count bytes, terminated; out holds
// 2 * count + 1 bytes.
void qzcl_bin_to_hex(const unsigned char *bytes, size_t count, char *out);
void qzcl_ksv_dump_ssl_errors(void);

// --- TLS on a connection ----------------------------------------------------------

qz_err_t *qzcl_nfs_ksv2_query_ssl(qzcl_nfs_conn_t *conn, const qzcl_ksv_ssl_params_t *request,
                                  qzcl_ksv_ssl_params_t *answer, int *skipped);
qz_err_t *qzcl_ssl_client_enable(qzcl_nfs_conn_t *conn, const qzcl_ksv_ssl_params_t *params);
qz_err_t *qzcl_ksv_set_ssl_anon(int *cd);
qz_err_t *qzcl_ksv_set_ssl_link(int *cd, const qzcl_ksv_ssl_info_t *info);
qz_err_t *qzcl_ksv_set_ssl_psk(int *cd, const qzcl_ksv_ssl_params_t *request);
qz_err_t *qzcl_reconnect_ssl_conn(qzcl_nfs_conn_t *conn, int attempt);
qz_err_t *qzcl_form_ssl_string(qz_uint32_t ssl_connect_state, qz_uint32_t auth_mode, qz_uint32_t encr_strength,
                               char *buffer, size_t size);

// SSL-query helpers of the exchange.
struct QZP_SSL_QUERY3args;
struct QZP_SSL_QUERY3res;
qz_err_t *qzcl_ksv_auth_set_ssl_query_args(QZP_SSL_QUERY3args *args, int *skipped, const char *server_addr,
                                           const qzcl_ksv_ssl_params_t *request);
qz_err_t *qzcl_ksv_auth_set_ssl_query_result(const QZP_SSL_QUERY3res *answer,
                                             const qzcl_ksv_ssl_params_t *request, qzcl_ksv_ssl_params_t *out);
