// The client's side of the secure login that runs on a pinned connection
// without remote calls: building the mount-and-auth-secure request (nonce,
// crypt hash, PSK, IV, encrypted private data) and the check of the TLS
// mode the appliance settled on.
#include <openssl/crypto.h>

#include <algorithm>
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
    // Callers compare these ranks, not the raw mode values, so the numbering of the constants does
    // not matter. The validation below refuses -1 on either side before it compares.
    switch (mode) {
    case QZCL_SSL_MODE_NONE: return 0;
    case QZCL_SSL_MODE_ANON: return 1;
    case QZCL_SSL_MODE_PSK: return 2;
    case QZCL_SSL_MODE_1WAY: return 3;
    case QZCL_SSL_MODE_2WAY: return 4;
    default: return -1;
    }
}

}  // namespace

// Each step feeds the next: the nonce goes into the private data, the password's crypt hash
// becomes the PSK, and the PSK with a fresh IV encrypts the private data into the request. Results
// land in four places: client_nonce, qs->psk, the connection's auth context and the request. A
// failure part way leaves those written so far as they are, so the caller must not send the
// request after an error.
qz_err_t *qzcl_nfs_ksv_create_query_secure_response(qzcl_nfs_conn_t *conn, const char *user, const char *password,
                                                    qzcl_ksv_querysec_data_t *qs, dh_pub_key_t *pub_key,
                                                    qzp_mntsec_request *request, unsigned char *client_nonce,
                                                    int reconnect)
{
    // Read ahead of the null check because the check itself depends on the version; a null qs
    // counts as version 0 and is refused right after.
    qz_uint32_t version = qs ? qs->protocol_version : 0;
    // A missing password is accepted on a reconnect, where the crypt hash kept in the auth context
    // replaces it. The public key is demanded from QZCL_KSV_VERS_DH on; an older version may pass
    // an empty one.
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
    // Clears the key material on every way out, errors included. It holds the address of pd, not
    // its value, because pd is still null when the guard is built and gets its buffer much later.
    struct wipe {
        unsigned char *a, *b, *c;
        qzcl_ksv_private_data_t **pd;
        ~wipe()
        {
            OPENSSL_cleanse(a, QZCL_KSV_NONCE_LEN);
            OPENSSL_cleanse(b, 64);
            OPENSSL_cleanse(c, QZCL_KSV_PSK_LEN);
            // Null when the function returns before the private data was allocated.
            if (*pd) {
                OPENSSL_cleanse(*pd, sizeof(**pd));
                qz_free(*pd);
            }
        }
    } wipe_all{nonce, salt, psk, &pd};

    if (qz_err_t *e = qzcl_ksv_auth_generate_clnt_nonce(nonce)) return e;
    // The caller needs its own copy, since the local nonce is wiped on return and the appliance's
    // answer is later verified against it.
    std::memcpy(client_nonce, nonce, sizeof(nonce));
    const EVP_MD *sha256 = nullptr;
    if (qz_err_t *e = qzcl_ksv_auth_get_digestbyname("SHA256", &sha256)) {
        qz_log(2, QZ_LOG_ERR, nullptr, "%s(): Failed to get SHA-256 digest, Error: %d (%s)", __func__, qz_errno(e),
               qz_errstr(e));
        return e;
    }
    // On a reconnect auth->crypt_hash must still hold the hash of an earlier login on this
    // connection: the key derivation below reads it in either case.
    if (!reconnect) {
        if (qz_err_t *e = qzcl_ksv_auth_generate_crypt_hash(password, qs->salt, qs->digest_type, auth->crypt_hash))
            return e;
    } else {
        qz_log(2, QZ_LOG_DEBUG, nullptr, "%s: Skipping password crypt hash generation", __func__);
    }
    auth->digest_type = static_cast<qz_uint32_t>(qs->digest_type);

    // PBKDF2 salt: the server nonce, then the user name zero-padded to 32.
    std::memset(salt, 0, sizeof(salt));
    // With the user name "bob" the three letters directly follow the nonce and the rest of the 64
    // bytes stays zero from the memset. The whole array goes into the derivation, so the padding
    // counts: leftover bytes would give a different key from the same password.
    std::memcpy(salt, qs->server_nonce, QZCL_KSV_NONCE_LEN);
    std::memcpy(salt + QZCL_KSV_NONCE_LEN, user, strnlen(user, QZCL_KSV_USER_LEN - 1));
    // The bound covers a hash that fills its field without a terminator. The terminator is not
    // part of the input to the key derivation.
    size_t hash_len = strnlen(auth->crypt_hash, sizeof(auth->crypt_hash));
    if (qz_err_t *e = qzcl_ksv_auth_generate_encryption_key(auth->crypt_hash, static_cast<int>(hash_len), salt,
                                                            sizeof(salt), sha256, sizeof(psk), psk)) {
        qz_log(2, QZ_LOG_ERR, nullptr, "%s(): Failed to generate encryption key, Error: %d (%s)", __func__,
               qz_errno(e), qz_errstr(e));
        return e;
    }
    // The query data gets the key here, but the auth context gets it after the encryption has
    // succeeded, so a failure in between leaves the connection's PSK as it was.
    std::memcpy(qs->psk, psk, sizeof(psk));
    // Written straight into the request, because the encryption below reads it there and the
    // appliance has to receive the same IV along with the ciphertext.
    if (qz_err_t *e = qzcl_ksv_auth_get_public_iv(request->iv)) {
        qz_log(2, QZ_LOG_ERR, nullptr, "%s(): Failed to generate initialization vector, Error: %d (%s)", __func__,
               qz_errno(e), qz_errstr(e));
        return e;
    }
    qz_uint32_t plain_len = 0;
    void *buf = nullptr;
    if (qz_err_t *e = qzcl_ksv_auth_allocate_buffer_to_encrypt_private_data(version, 0, &plain_len, &buf)) return e;
    // Handing the buffer to pd at once puts it under the guard, which then clears and frees it on
    // each later return.
    pd = static_cast<qzcl_ksv_private_data_t *>(buf);
    if (qz_err_t *e = qzcl_ksv_auth_copy_private_data(pd, nonce, qs, user, pub_key, version)) return e;
    // The encryption is given no buffer size, so the room has to be checked before it runs. A
    // plain length of 200 needs a ciphertext buffer of at least 216 bytes.
    if (request->ciphertext.ciphertext_len < plain_len + 16)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    int cipher_len = 0;
    if (qz_err_t *e = qzcl_ksv_rpc_encrypt(psk, request->iv, reinterpret_cast<unsigned char *>(pd),
                                           static_cast<int>(plain_len),
                                           reinterpret_cast<unsigned char *>(request->ciphertext.ciphertext_val),
                                           &cipher_len))
        return e;
    // The length really produced goes into a field of its own. ciphertext_len keeps the size of
    // the buffer, which the owner needs to clear all of it.
    request->cipher_len = static_cast<qz_uint32_t>(cipher_len);
    // The mount step opens the appliance's reply with this copy, so the request has to be built on
    // the same connection before it is sent.
    std::memcpy(auth->psk, psk, sizeof(psk));
    // Clearing the field first keeps bytes of an earlier name from following a shorter one.
    std::memset(request->user_name, 0, sizeof(request->user_name));
    std::memcpy(request->user_name, user, strnlen(user, QZCL_KSV_USER_LEN - 1));
    return nullptr;
}

// The variant for a connection descriptor: the pin stays in scope until the call returns, so
// pin.conn is used while it is held.
qz_err_t *qzcl_ksv_create_query_secure_response(int cd, const char *user, const char *password,
                                                qzcl_ksv_querysec_data_t *qs, dh_pub_key_t *pub_key,
                                                qzp_mntsec_request *request, unsigned char *client_nonce,
                                                int reconnect)
{
    qzcl_auth_conn_pin pin;
    if (qz_err_t *e = pin.pin(cd)) return e;
    return qzcl_nfs_ksv_create_query_secure_response(pin.conn, user, password, qs, pub_key, request, client_nonce,
                                                     reconnect);
}

// Compares the mode the client asked for with the one in the appliance's reply. It either refuses
// the pair, leaves the configuration alone, or, for PSK, may overwrite the client's mode and
// strength. A one-way client (rank 3) facing PSK (rank 2) keeps its own mode unless the redirector
// feature is set.
qz_err_t *qzcl_ksv_set_validate_auth_encr_strength(qzcl_ksv_ssl_info_t *config, qzcl_ksv_mntsec_plain_t **reply,
                                                   int cd)
{
    if (!config || !reply || !*reply) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): Invalid arguments", __func__);
    qzcl_ksv_mntsec_plain_t *r = *reply;
    int client_rank = rank_of(config->auth_mode), server_rank = rank_of(r->auth_mode);
    if (client_rank < 0 || server_rank < 0)
        return qz_err_fmt(QZ_ERR_PRIVILEGE, "Invalid client(%u) or server(%u) auth mode requested.", config->auth_mode,
                          r->auth_mode);
    // Such a client ranks below 4 and would fail the later comparison too; here it is refused
    // before a connection is pinned, with a message that names the mode expected.
    if (r->auth_mode == QZCL_SSL_MODE_2WAY && config->auth_mode != QZCL_SSL_MODE_2WAY)
        return qz_err_fmt(QZ_ERR_PRIVILEGE, "Invalid client auth mode(%u) requested. Expected auth mode(%u)",
                          config->auth_mode, r->auth_mode);
    // Pinned ahead of the branch so that a bad descriptor is reported for each mode, even where
    // the connection is not looked at.
    qzcl_auth_conn_pin pin;
    if (qz_err_t *e = pin.pin(cd)) return e;
    if (r->auth_mode != QZCL_SSL_MODE_PSK) {
        // One-way from the appliance (3) against an anonymous client (1) is refused. Anonymous (1)
        // against a one-way client (3) passes, and the client's stronger mode stays in the
        // configuration.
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
    // What is left untouched here is a client that asked for PSK or two-way, or for one-way
    // without the redirector bit.
    if (config->auth_mode == QZCL_SSL_MODE_NONE || config->auth_mode == QZCL_SSL_MODE_ANON ||
        (config->auth_mode == QZCL_SSL_MODE_1WAY && redirector)) {
        config->auth_mode = r->auth_mode;
        config->encr_strength = r->encr_strength;
    }
    return nullptr;
}

namespace {

// What one login owns until it ends: the client's key pair, its PEM public
// key, the request's ciphertext buffer.
struct login_scratch {
    // Stays null for a version without the key exchange; the destructor then hands the null
    // pointer and the empty public key to the same free functions.
    ksv_dh_keys_t *keys = nullptr;
    dh_pub_key_t pub{};
    qzp_mntsec_request request{};
    int allocated = 0;
    ~login_scratch()
    {
        // The flag is filled in by the request's allocator, so a login that fails earlier does not
        // touch the buffer.
        if (allocated)
            qzcl_ksv_auth_free_cleansed_buffer(request.ciphertext.ciphertext_val, request.ciphertext.ciphertext_len);
        ksv_free_dh_keys(keys);
        ksv_free_dh_pub_key(&pub);
    }
};

// Returns the error it was given, which lets a caller log and return in one statement; the error
// still belongs to the caller.
qz_err_t *logged(int level, const char *func, qz_err_t *e)
{
    qz_log(2, level, nullptr, "%s(): Error: (%d-%s)", func, qz_errno(e), qz_errstr(e));
    return e;
}

}  // namespace

// Runs the whole login: query, check of the answer, request, mount, check of the reply, then the
// shared secret. A null return has three meanings: the legacy flag was set and nothing was proved,
// the secure part was skipped, or the login succeeded and cred->secure_login is 1. Callers must
// look at the flags and that field to tell them apart. Each step pins cd anew, so no pin is held
// from one to the next.
qz_err_t *qzcl_ksv_generate_psk_key(int cd, qzcl_ksv_querysec_data_t *qs, qzcl_ksv_auth_connection_info_t *cred,
                                    qzcl_ksv_mntsec_plain_t **reply, qz_uint32_t *flags)
{
    if (!qs || !cred || !reply || !flags) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    // Names and passwords that do not fit their fields are refused before
    // anything is sent.
    if (qz_err_t *e = qzcl_ksv_auth_check_credentials(cred->user_name, cred->password)) return e;
    bool reconnect = (*flags & QZCL_KSV_LOGIN_RECONNECT) != 0;
    // A reconnect goes by the saved encrypted name, since the plain one may be gone. At a first
    // login an empty name with a password means skip, while an empty name with a null password
    // does not.
    bool skip = reconnect ? cred->enc_user_len == 0 : (cred->user_name[0] == '\0' && cred->password != nullptr);
    if (qz_err_t *e = qzcl_ksv_query_with_key(cd, &cred->version, cred->user_name, qs, skip, reconnect, flags)) {
        qz_log(2, QZ_LOG_ERR, nullptr, "%s(): KSV secure query RPC failure (%d - %s)", __func__, qz_errno(e),
               qz_errstr(e));
        return e;
    }
    // Tested before skip, because the query may just have set this flag when it fell back.
    if (*flags & QZCL_KSV_LOGIN_LEGACY) {
        qz_log(2, QZ_LOG_ERR, nullptr, "%s(): Using legacy non-PSK authentication mechanism", __func__);
        return nullptr;
    }
    if (skip) return nullptr;
    unsigned char none[QZCL_KSV_NONCE_LEN] = {};
    if (qz_err_t *e = qzcl_ksv_auth_verify_querysec_data(qs, none)) return logged(QZ_LOG_INFO, __func__, e);
    qz_uint32_t version = qs->protocol_version;
    // The limit can be tested no earlier, as the version comes from the query. A password of 63
    // characters passes at any version; one of 64 needs at least QZCL_KSV_VERS_LONG_PASSWORD.
    if (cred->password && std::strlen(cred->password) >= 64 && version < QZCL_KSV_VERS_LONG_PASSWORD) {
        qz_log(2, QZ_LOG_ERR, nullptr,
               "%s(): Connected Orvalta stravo server does notsupport password length greater than %d", __func__, 64);
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED,
                          "%s(): Password length greater than %d not supported by stravo on connected orvalta",
                          __func__, 64);
    }
    // Declared ahead of the first allocation, so that each return below releases whatever the
    // login holds by then.
    login_scratch s;
    if (version >= QZCL_KSV_VERS_DH)
        if (qz_err_t *e = qzcl_ksv_auth_get_client_public_key(&s.keys, &s.pub))
            return logged(QZ_LOG_INFO, __func__, e);
    qz_uint32_t enc_size = 0, plain_size = 0;
    // plain_size is kept for later: it gives the size of the buffer that takes the decrypted
    // reply.
    if (qz_err_t *e = qzcl_ksv_auth_allocate_query_secure_response(version, &enc_size, &plain_size, 0, &s.allocated,
                                                                   &s.request))
        return logged(QZ_LOG_INFO, __func__, e);
    unsigned char client_nonce[QZCL_KSV_NONCE_LEN] = {};
    struct wipe_nonce {
        unsigned char *p;
        ~wipe_nonce() { OPENSSL_cleanse(p, QZCL_KSV_NONCE_LEN); }
    } wn{client_nonce};
    if (qz_err_t *e = qzcl_ksv_create_query_secure_response(cd, cred->user_name, cred->password, qs, &s.pub,
                                                            &s.request, client_nonce, reconnect ? 1 : 0)) {
        qz_log(2, QZ_LOG_ERR, nullptr, "%s():%d: failed to create ksv query secure response", __func__, __LINE__);
        return e;
    }
    void *buf = nullptr;
    // The buffer has to exist before the request is sent, since the mount step refuses a null
    // *reply and decrypts into it. Once *reply is set, this function does not release the buffer
    // itself, not even on a later error, so the caller has to deal with it.
    if (qz_err_t *e = qzcl_ksv_auth_allocate_buffer_for_mntsec_response(plain_size, 0, &buf, nullptr)) {
        qz_log(2, QZ_LOG_ERR, nullptr, "%s():%d Error: %d : %s", __func__, __LINE__, qz_errno(e), qz_errstr(e));
        return e;
    }
    *reply = static_cast<qzcl_ksv_mntsec_plain_t *>(buf);
    // A reconnect asks for the direct call, which brings its own retry loop and deadline instead
    // of going through the connection's engine.
    if (qz_err_t *e = qzcl_ksv_mount_and_auth_secure(cd, &s.request, reply, qs, reconnect ? 1 : 0)) {
        qz_log(2, QZ_LOG_INFO, nullptr, "%s():%d: KSV secure auth_mount RPC failure", __func__, __LINE__);
        return e;
    }
    // Nothing from the reply may be used before this check, which ties it to the nonce made for
    // this login and to the user name.
    if (qz_err_t *e = qzcl_ksv_auth_verify_mntsec_response(reply, qs, client_nonce, cred->user_name)) {
        qz_log(2, QZ_LOG_ERR, nullptr, "%s():%d Error: %d : %s", __func__, __LINE__, qz_errno(e), qz_errstr(e));
        return e;
    }
    qz_log(2, QZ_LOG_INFO, nullptr, "%s(): QZR %s authenticated successfully using PSK", __func__, qs->server_name);
    if (version >= QZCL_KSV_VERS_DH) {
        qzcl_ksv_mntsec_plain_t *r = *reply;
        // The length is the appliance's word: never past the key's field.
        if (r->dh_pub_key_len == 0 || r->dh_pub_key_len > QZCL_KSV_PEM_MAX) {
            qz_log(2, QZ_LOG_ERR, nullptr, "%s(): failed to generate dh secret key", __func__);
            return qz_err_fmt(QZ_ERR_PERM, "Failed to authenticate the QZR (corrupted mount sec data)");
        }
        // An earlier login may have left a secret here. Pointer and length are reset before the
        // new one is made, so a failure leaves no pointer to freed memory.
        OPENSSL_clear_free(qs->dh_secret, qs->dh_secret_len);
        qs->dh_secret = nullptr;
        qs->dh_secret_len = 0;
        if (qz_err_t *e = ksv_generate_dh_secret(s.keys, reinterpret_cast<const unsigned char *>(r->dh_pub_key),
                                                 r->dh_pub_key_len, &qs->dh_secret, &qs->dh_secret_len)) {
            qz_log(2, QZ_LOG_ERR, nullptr, "%s(): failed to generate dh secret key", __func__);
            return e;
        }
        qzcl_auth_conn_pin pin;
        if (qz_err_t *e = pin.pin(cd)) {
            qz_log(2, QZ_LOG_ERR, nullptr, "%s(): failed to get connection", __func__);
            return e;
        }
        qzcl_ksv_conn_view_t view{};
        if (qz_err_t *e = qzcl_auth_conn_view(pin.conn, &view)) return e;
        if (!view.auth_ctx) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
        // An unpadded secret may be shorter than 64 bytes: the rest stays zero.
        std::memset(view.auth_ctx->dh_secret, 0, sizeof(view.auth_ctx->dh_secret));
        // A secret longer than the field is cut to the field's size; qs keeps it in full.
        std::memcpy(view.auth_ctx->dh_secret, qs->dh_secret,
                    std::min<size_t>(qs->dh_secret_len, sizeof(view.auth_ctx->dh_secret)));
        std::memcpy(view.auth_ctx->server_nonce, qs->server_nonce, sizeof(view.auth_ctx->server_nonce));
    }
    // Reached after the reply was verified and, where the version has one, the secret stored. A
    // reconnect reads this mark in the saved credentials and then refuses to fall back to the
    // legacy query.
    cred->secure_login = 1;
    return nullptr;
}
