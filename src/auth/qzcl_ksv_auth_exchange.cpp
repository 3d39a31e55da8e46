// The client's side of the secure login that runs on a pinned connection
// without remote calls: building the mount-and-auth-secure request (nonce,
// crypt hash, PSK, IV, encrypted private data) and the check of the TLS
// mode the appliance settled on.
#include <openssl/crypto.h>

#include <cstring>

#include "auth/qzcl_ksv_auth.h"
#include "auth/qzcl_ksv_auth_ssl.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

namespace {

// The strength order of the TLS modes: none, anonymous, PSK, one-way,
// two-way certificate; -1 for a mode without a rank.
int rank_of(qz_uint32_t mode)
{
    switch (mode) {
    case QZCL_SSL_MODE_NONE: return 0;
    case QZCL_SSL_MODE_ANON: return 1;
    case QZCL_SSL_MODE_PSK: return 2;
    case QZCL_SSL_MODE_1WAY: return 3;
    case QZCL_SSL_MODE_2WAY: return 4;
    default: return -1;
    }
}

struct conn_pin {
    qzcl_nfs_conn_t *conn = nullptr;
    ~conn_pin() { qzcl_auth_put_conn(conn); }
};

}  // namespace

qz_err_t *qzcl_nfs_ksv_create_query_secure_response(qzcl_nfs_conn_t *conn, const char *user, const char *password,
                                                    qzcl_ksv_querysec_data_t *qs, dh_pub_key_t *pub_key,
                                                    qzp_mntsec_request *request, unsigned char *client_nonce,
                                                    int reconnect)
{
    qz_uint32_t version = qs ? qs->protocol_version : 0;
    if (!conn || !user || !qs || !request || !client_nonce ||
        (version >= QZCL_KSV_VERS_DH && (!pub_key || !pub_key->value)) || (!reconnect && !password) ||
        !request->ciphertext.ciphertext_val)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    if (qz_err_t *e = qzcl_ksv_auth_check_credentials(user, password)) return e;
    qzcl_ksv_conn_view_t view{};
    if (qz_err_t *e = qzcl_auth_conn_view(conn, &view)) return e;
    if (!view.auth_ctx) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    qzcl_ksv_auth_ctx_t *auth = view.auth_ctx;

    unsigned char nonce[QZCL_KSV_NONCE_LEN], salt[64], psk[QZCL_KSV_PSK_LEN];
    qzcl_ksv_private_data_t *pd = nullptr;
    struct wipe {
        unsigned char *a, *b, *c;
        qzcl_ksv_private_data_t **pd;
        ~wipe()
        {
            OPENSSL_cleanse(a, QZCL_KSV_NONCE_LEN);
            OPENSSL_cleanse(b, 64);
            OPENSSL_cleanse(c, QZCL_KSV_PSK_LEN);
            if (*pd) {
                OPENSSL_cleanse(*pd, sizeof(**pd));
                qz_free(*pd);
            }
        }
    } wipe_all{nonce, salt, psk, &pd};

    if (qz_err_t *e = qzcl_ksv_auth_generate_clnt_nonce(nonce)) return e;
    std::memcpy(client_nonce, nonce, sizeof(nonce));
    const EVP_MD *sha256 = nullptr;
    if (qz_err_t *e = qzcl_ksv_auth_get_digestbyname("SHA256", &sha256)) {
        qz_log(2, QZ_LOG_ERR, nullptr, "%s(): Failed to get SHA-256 digest, Error: %d (%s)", __func__, qz_errno(e),
               qz_errstr(e));
        return e;
    }
    if (!reconnect) {
        if (qz_err_t *e = qzcl_ksv_auth_generate_crypt_hash(password, qs->salt, qs->digest_type, auth->crypt_hash))
            return e;
    } else {
        qz_log(2, QZ_LOG_DEBUG, nullptr, "%s: Skipping password crypt hash generation", __func__);
    }
    auth->digest_type = static_cast<qz_uint32_t>(qs->digest_type);

    // PBKDF2 salt: the server nonce, then the user name zero-padded to 32.
    std::memset(salt, 0, sizeof(salt));
    std::memcpy(salt, qs->server_nonce, QZCL_KSV_NONCE_LEN);
    std::memcpy(salt + QZCL_KSV_NONCE_LEN, user, strnlen(user, QZCL_KSV_USER_LEN - 1));
    size_t hash_len = strnlen(auth->crypt_hash, sizeof(auth->crypt_hash));
    if (qz_err_t *e = qzcl_ksv_auth_generate_encryption_key(auth->crypt_hash, static_cast<int>(hash_len), salt,
                                                            sizeof(salt), sha256, sizeof(psk), psk)) {
        qz_log(2, QZ_LOG_ERR, nullptr, "%s(): Failed to generate encryption key, Error: %d (%s)", __func__,
               qz_errno(e), qz_errstr(e));
        return e;
    }
    std::memcpy(qs->psk, psk, sizeof(psk));
    if (qz_err_t *e = qzcl_ksv_auth_get_public_iv(request->iv)) {
        qz_log(2, QZ_LOG_ERR, nullptr, "%s(): Failed to generate initialization vector, Error: %d (%s)", __func__,
               qz_errno(e), qz_errstr(e));
        return e;
    }
    qz_uint32_t plain_len = 0;
    void *buf = nullptr;
    if (qz_err_t *e = qzcl_ksv_auth_allocate_buffer_to_encrypt_private_data(version, 0, &plain_len, &buf)) return e;
    pd = static_cast<qzcl_ksv_private_data_t *>(buf);
    if (qz_err_t *e = qzcl_ksv_auth_copy_private_data(pd, nonce, qs, user, pub_key, version)) return e;
    if (request->ciphertext.ciphertext_len < plain_len + 16)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    int cipher_len = 0;
    if (qz_err_t *e = qzcl_ksv_rpc_encrypt(psk, request->iv, reinterpret_cast<unsigned char *>(pd),
                                           static_cast<int>(plain_len),
                                           reinterpret_cast<unsigned char *>(request->ciphertext.ciphertext_val),
                                           &cipher_len))
        return e;
    request->cipher_len = static_cast<qz_uint32_t>(cipher_len);
    std::memcpy(auth->psk, psk, sizeof(psk));
    std::memset(request->user_name, 0, sizeof(request->user_name));
    std::memcpy(request->user_name, user, strnlen(user, QZCL_KSV_USER_LEN - 1));
    return nullptr;
}

qz_err_t *qzcl_ksv_create_query_secure_response(int cd, const char *user, const char *password,
                                                qzcl_ksv_querysec_data_t *qs, dh_pub_key_t *pub_key,
                                                qzp_mntsec_request *request, unsigned char *client_nonce,
                                                int reconnect)
{
    conn_pin pin;
    if (qz_err_t *e = qzcl_auth_get_conn(cd, &pin.conn)) return e;
    return qzcl_nfs_ksv_create_query_secure_response(pin.conn, user, password, qs, pub_key, request, client_nonce,
                                                     reconnect);
}

qz_err_t *qzcl_ksv_set_validate_auth_encr_strength(qzcl_ksv_ssl_info_t *config, qzcl_ksv_mntsec_plain_t **reply,
                                                   int cd)
{
    if (!config || !reply || !*reply) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): Invalid arguments", __func__);
    qzcl_ksv_mntsec_plain_t *r = *reply;
    int client_rank = rank_of(config->auth_mode), server_rank = rank_of(r->auth_mode);
    if (client_rank < 0 || server_rank < 0)
        return qz_err_fmt(QZ_ERR_PRIVILEGE, "Invalid client(%u) or server(%u) auth mode requested.", config->auth_mode,
                          r->auth_mode);
    if (r->auth_mode == QZCL_SSL_MODE_2WAY && config->auth_mode != QZCL_SSL_MODE_2WAY)
        return qz_err_fmt(QZ_ERR_PRIVILEGE, "Invalid client auth mode(%u) requested. Expected auth mode(%u)",
                          config->auth_mode, r->auth_mode);
    conn_pin pin;
    if (qz_err_t *e = qzcl_auth_get_conn(cd, &pin.conn)) return e;
    if (r->auth_mode != QZCL_SSL_MODE_PSK) {
        if (server_rank > client_rank)
            return qz_err_fmt(QZ_ERR_PRIVILEGE,
                              "Connection failed. Server auth mode(%u) greater than client auth mode(%u). ",
                              r->auth_mode, config->auth_mode);
        return nullptr;
    }
    qzcl_ksv_conn_view_t view{};
    if (qz_err_t *e = qzcl_auth_conn_view(pin.conn, &view)) return e;
    // The appliance settled on PSK: a weaker client (and a one-way client of
    // the namespace-redirection service) sets TLS up with the appliance's
    // mode and strength; the connect reads them from the configuration.
    bool redirector = view.conn_features && (*view.conn_features & 1u);
    if (config->auth_mode == QZCL_SSL_MODE_NONE || config->auth_mode == QZCL_SSL_MODE_ANON ||
        (config->auth_mode == QZCL_SSL_MODE_1WAY && redirector)) {
        config->auth_mode = r->auth_mode;
        config->encr_strength = r->encr_strength;
    }
    return nullptr;
}
