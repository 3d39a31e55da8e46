// The secure login: its records, the exchange (secure query, PSK,
// AES-protected private data, Diffie-Hellman), the encryption of the
// mount's credentials, and the authentication procedures.
#pragma once

#include <cstddef>

#include "auth/dh_common.h"
#include "auth/qzcl_auth_ops.h"
#include "auth/qzcl_crypt.h"
#include "proto/ksv_common.h"
#include "runtime/qz_error.h"

typedef struct evp_md_st EVP_MD;
struct qzcl_ksv_ssl_info_t;

// Login flags (passed by address through the exchange).
#define QZCL_KSV_LOGIN_RECONNECT 0x1u  // saved credentials, saved hash
#define QZCL_KSV_LOGIN_LEGACY 0x2u     // set when the legacy exchange was used
#define QZCL_KSV_LOGIN_LEGACY_ONLY 0x4u

// Mount flags.
#define QZCL_KSV_MNT_REAUTH 0x02u
#define QZCL_KSV_MNT_USE_UID_GID 0x04u
#define QZCL_KSV_MNT_KERBEROS 0x08u
#define QZCL_KSV_MNT_FINAL 0x10u
#define QZCL_KSV_MNT_EXT_CRED 0x20u
#define QZCL_KSV_MNT_ALWAYS 0x40u
#define QZCL_KSV_MNT_RECOVERY 0x80u
#define QZCL_KSV_MNT_AES 0x100u

// Protocol versions the login's forms change at.
#define QZCL_KSV_VERS_DH 37u
#define QZCL_KSV_VERS_LONG_PASSWORD 50u

#define QZCL_KSV_NONCE_LEN 32
#define QZCL_KSV_PSK_LEN 32
#define QZCL_KSV_IV_LEN 16
#define QZCL_KSV_USER_LEN 32     // field size; names have at most 31 characters
#define QZCL_KSV_PASSWORD_MAX 128
#define QZCL_KSV_HOST_LEN 256
#define QZCL_KSV_CRYPT_HASH_LEN 1024
#define QZCL_KSV_DH_SECRET_KEEP 64
#define QZCL_KSV_PEM_MAX 2048

// Sizes of the private data, its ciphertext field and the decrypted reply,
// below protocol version 37 and from 37.
#define QZCL_KSV_PRIVATE_LEN_V1 608u
#define QZCL_KSV_PRIVATE_LEN_V2 2660u
#define QZCL_KSV_CIPHER_LEN_V1 624u
#define QZCL_KSV_CIPHER_LEN_V2 2676u
#define QZCL_KSV_REPLY_LEN_V1 372u
#define QZCL_KSV_REPLY_LEN_V2 2424u

// The client's copy of the secure query's answer and what is derived from
// it; one per connect, zeroed by the caller.
struct qzcl_ksv_querysec_data_t {
    qz_uint32_t first_version;
    qz_uint32_t protocol_version;
    qz_uint32_t rsa_exponent_len;
    char *rsa_exponent;  // hexadecimal text (qzcl_free_rsa_public_key)
    qz_uint32_t rsa_modulus_len;
    char *rsa_modulus;
    unsigned char server_nonce[QZCL_KSV_NONCE_LEN];
    char salt_area[32];  // older appliances put the salt here
    char salt[64];
    qz_int32_t digest_type;
    qz_uint32_t salt_len;
    char server_name[QZCL_KSV_HOST_LEN];
    unsigned char psk[QZCL_KSV_PSK_LEN];
    unsigned char *dh_secret;  // the crypto library's allocator; the caller frees it
    qz_uint32_t dh_secret_len;
};

// The connection's authentication context.
struct qzcl_ksv_auth_ctx_t {
    qz_uint32_t digest_type;
    char crypt_hash[QZCL_KSV_CRYPT_HASH_LEN];
    unsigned char psk[QZCL_KSV_PSK_LEN];
    unsigned char dh_secret[QZCL_KSV_DH_SECRET_KEEP];
    unsigned char server_nonce[QZCL_KSV_NONCE_LEN];
};
static_assert(sizeof(qzcl_ksv_auth_ctx_t) == 1156, "authentication context");

// The plaintext of the mount-and-auth-secure request (the first 608 bytes
// below version 37).
struct qzcl_ksv_private_data_t {
    unsigned char client_nonce[QZCL_KSV_NONCE_LEN];
    unsigned char server_nonce[QZCL_KSV_NONCE_LEN];
    char user_name[QZCL_KSV_USER_LEN];
    char server_name[QZCL_KSV_HOST_LEN];
    char client_host[QZCL_KSV_HOST_LEN];
    char dh_pub_key[QZCL_KSV_PEM_MAX];
    qz_uint32_t dh_pub_key_len;  // host order
};
static_assert(sizeof(qzcl_ksv_private_data_t) == QZCL_KSV_PRIVATE_LEN_V2, "private data");
static_assert(offsetof(qzcl_ksv_private_data_t, dh_pub_key) == QZCL_KSV_PRIVATE_LEN_V1, "private data");

// The decrypted reply (the first 372 bytes for reply version 1).
struct qzcl_ksv_mntsec_plain_t {
    unsigned char client_nonce[QZCL_KSV_NONCE_LEN];
    unsigned char server_nonce[QZCL_KSV_NONCE_LEN];
    char user_name[QZCL_KSV_USER_LEN];
    char server_name[QZCL_KSV_HOST_LEN];
    qz_uint32_t auth_mode;  // the five words: network order on the wire
    qz_uint32_t encr_strength;
    qz_uint32_t words[3];
    char dh_pub_key[QZCL_KSV_PEM_MAX];
    qz_uint32_t dh_pub_key_len;
};
static_assert(sizeof(qzcl_ksv_mntsec_plain_t) == QZCL_KSV_REPLY_LEN_V2, "decrypted reply");
static_assert(offsetof(qzcl_ksv_mntsec_plain_t, dh_pub_key) == QZCL_KSV_REPLY_LEN_V1, "decrypted reply");
static_assert(offsetof(qzcl_ksv_mntsec_plain_t, auth_mode) == 352, "decrypted reply");

// The client version both queries and the mount carry.
struct qzcl_ksv_client_version_t {
    qz_uint32_t major;
    qz_uint32_t minor;
};

// Kerberos login information (copied by qzcl_copy_kerberos_info).
struct qzcl_ksv_kerberos_info_t {
    char *principal;  // the text at its start
    qz_uint32_t word;
    char realm[257];
    char service[256];
    char *user_name;
    char *host_name;
    char *service_name;
    qz_uint32_t kerberos_words[3];
    qz_uint32_t use_kerberos;  // non-zero: a Kerberos login
};

// The credentials of a login (the application's, or the connection's
// saved copy, which never holds the clear password).
struct qzcl_ksv_auth_connection_info_t {
    qz_uint32_t granted_uid;
    qz_uint32_t granted_gid;
    unsigned char *enc_user;  // AES: user name and password together
    qz_uint32_t enc_user_len;
    unsigned char *enc_password;  // RSA only; a token login: the token
    qz_uint32_t enc_password_len;
    unsigned char iv[QZCL_KSV_IV_LEN];
    qzcl_ksv_client_version_t version;
    char version_text[128];
    char user_name[QZCL_KSV_USER_LEN];
    const char *password;
    qz_uint32_t client_type;
    char client_info[128];
    const char *host;
    qz_uint32_t use_uid_gid;
    qz_uint32_t uid;
    qz_uint32_t gid;
    qzcl_ksv_kerberos_info_t kerberos;
    qzp_ext_cred *ext_cred;  // in a saved copy: the copy's own
    // Set by a secure login (the appliance proved it knows the password);
    // saved with the copy, whose later logins then demand that proof.
    qz_uint32_t secure_login;
};

// --- the exchange --------------------------------------------------------

qz_err_t *qzcl_ksv_generate_psk_key(int cd, qzcl_ksv_querysec_data_t *querysec,
                                    qzcl_ksv_auth_connection_info_t *cred, qzcl_ksv_mntsec_plain_t **reply,
                                    qz_uint32_t *flags);
qz_err_t *qzcl_ksv_create_query_secure_response(int cd, const char *user, const char *password,
                                                qzcl_ksv_querysec_data_t *querysec, dh_pub_key_t *pub_key,
                                                qzp_mntsec_request *request, unsigned char *client_nonce,
                                                int reconnect);
qz_err_t *qzcl_nfs_ksv_create_query_secure_response(qzcl_nfs_conn_t *conn, const char *user, const char *password,
                                                    qzcl_ksv_querysec_data_t *querysec, dh_pub_key_t *pub_key,
                                                    qzp_mntsec_request *request, unsigned char *client_nonce,
                                                    int reconnect);

// User name (at most 31 characters) and password (at most 128) of a login;
// 5008 otherwise.
qz_err_t *qzcl_ksv_auth_check_credentials(const char *user, const char *password);

qz_err_t *qzcl_ksv_auth_generate_clnt_nonce(unsigned char *out);
qz_err_t *qzcl_ksv_auth_generate_encryption_key(const char *password, int password_len, const unsigned char *salt,
                                                int salt_len, const EVP_MD *digest, int key_len,
                                                unsigned char *out);
qz_err_t *qzcl_ksv_auth_get_digestbyname(const char *name, const EVP_MD **digest);
qz_err_t *qzcl_ksv_auth_get_public_iv(unsigned char *iv);
// AES-256-CBC with PKCS #7 padding; out holds in_len + 16 bytes.
qz_err_t *qzcl_ksv_rpc_encrypt(const unsigned char *key, const unsigned char *iv, const unsigned char *in,
                               int in_len, unsigned char *out, int *out_len);
qz_err_t *qzcl_ksv_auth_decrypt_mntsec_response(const unsigned char *key, const unsigned char *iv,
                                                const unsigned char *in, int in_len, unsigned char *out,
                                                int *out_len);

qz_err_t *qzcl_ksv_auth_allocate_query_secure_response(qz_uint32_t version, qz_uint32_t *enc_size,
                                                       qz_uint32_t *plain_size, int unused, int *allocated,
                                                       qzp_mntsec_request *request);
qz_err_t *qzcl_ksv_auth_allocate_buffer_to_encrypt_private_data(qz_uint32_t version, int unused,
                                                                qz_uint32_t *size, void **buffer);
qz_err_t *qzcl_ksv_auth_allocate_buffer_for_mntsec_response(qz_uint32_t size, int unused, void **buffer,
                                                            void **caller);
qz_err_t *qzcl_ksv_auth_allocate_buffer_to_decrypt_mntsec_response(qz_uint32_t size, int unused, void **buffer,
                                                                   void **second);
void qzcl_ksv_auth_free_cleansed_buffer(void *buffer, size_t size);

qz_err_t *qzcl_ksv_auth_copy_private_data(qzcl_ksv_private_data_t *out, const unsigned char *client_nonce,
                                          const qzcl_ksv_querysec_data_t *querysec, const char *user,
                                          const dh_pub_key_t *pub_key, qz_uint32_t version);
qz_err_t *qzcl_ksv_auth_copy_querysec_response(const KSVQUERYSEC3res *answer, int with_key,
                                               qzcl_ksv_querysec_data_t *querysec);
void qzcl_ksv_auth_convert_mntsec_response(qzcl_ksv_mntsec_plain_t *reply, qz_uint32_t reply_version);
void qzcl_ksv_auth_copy_mntsec_response(qzcl_ksv_mntsec_plain_t *out, const void *plain,
                                        qz_uint32_t reply_version);
void qzcl_free_rsa_public_key(qzcl_ksv_querysec_data_t *querysec);
// Copies an answer's RSA key texts into querysec: as many bytes as each
// length word says, never more than the answer carried.
qz_err_t *qzcl_ksv_auth_copy_rsa_key(const qzp_rsa_key *key, qzcl_ksv_querysec_data_t *querysec);

qz_err_t *qzcl_ksv_auth_verify_querysec_data(const qzcl_ksv_querysec_data_t *querysec,
                                             const unsigned char *client_nonce);
qz_err_t *qzcl_ksv_auth_verify_mntsec_response(qzcl_ksv_mntsec_plain_t **reply,
                                               const qzcl_ksv_querysec_data_t *querysec,
                                               const unsigned char *client_nonce, const char *user);

// Opens the appliance's reply to mount-and-auth-secure under the PSK into
// out (the five words in host order): the ciphertext length must be a
// non-zero multiple of 16 within what came, the plaintext at least the
// reply version's layout (372 or 2,424 bytes), and neither the IV nor any
// ciphertext block may repeat the request's at the same offset (a
// reflected request proves nothing).  5075 otherwise.
qz_err_t *qzcl_ksv_auth_open_mntsec_reply(const unsigned char *psk, const qzp_mntsec_request *request,
                                          const qzp_mntsec_reply *reply, qz_uint32_t reply_version,
                                          qzcl_ksv_mntsec_plain_t *out);

// The client's fully qualified host name, kept for the process.
qz_err_t *qzcl_nfs_get_full_host_name(char *buffer, size_t size);
qz_uint64_t qzcl_get_time_usecs(void);

// The TLS mode check after a secure login (5034 for an appliance stronger
// than the configuration).  When the appliance settled on PSK, a client of
// no TLS or anonymous TLS, and a one-way client of the namespace-redirection
// service, take the appliance's mode and strength into config, which the
// connect then sets TLS up by; the reply is left as it came.
qz_err_t *qzcl_ksv_set_validate_auth_encr_strength(qzcl_ksv_ssl_info_t *config, qzcl_ksv_mntsec_plain_t **reply,
                                                   int cd);
// Always 5045: FIPS mode is never on.
qz_err_t *qzcl_fips_mode_enable(void);

// --- credential encryption -----------------------------------------------

qz_err_t *qzcl_ksv_auth_encrypt_username_pwd_aes(const qzcl_ksv_querysec_data_t *querysec,
                                                 qzcl_ksv_auth_connection_info_t *cred);
qz_err_t *qzcl_ksv_auth_encrypt_username_pwd(const qzcl_ksv_querysec_data_t *querysec,
                                             qzcl_ksv_auth_connection_info_t *cred, qz_uint32_t flags);
void qzcl_ksv_auth_set_auth_flags(const qzcl_ksv_auth_connection_info_t *cred,
                                  const qzcl_ksv_querysec_data_t *querysec, int request_bit, qz_uint32_t *flags);
qz_err_t *qzcl_ksv_auth_set_mount_args(const qzcl_ksv_auth_connection_info_t *cred, const char *mount_text,
                                       const char *mount_path, qz_uint32_t version, qz_uint32_t flags,
                                       QZP_AUTH_MOUNT3args *args);
void qzcl_ksv_auth_free_mount_args(QZP_AUTH_MOUNT3args *args, qz_uint32_t enc_user_len);
qz_err_t *qzcl_ksv_auth_save_auth_connection_info(qzcl_ksv_auth_connection_info_t *cred, qz_uint32_t flags,
                                                  qzcl_ksv_auth_connection_info_t *saved);
qz_err_t *qzcl_copy_kerberos_info(const qzcl_ksv_kerberos_info_t *src, qzcl_ksv_kerberos_info_t *dst);
// Makes cred a Kerberos login: its own copies of the user, host and
// service names, the three words as given; on failure nothing is kept.
qz_err_t *qzcl_ksv_cred_init_kerberos_info(qzcl_ksv_auth_connection_info_t *cred, const char *user,
                                           const char *host, const char *service, qz_uint32_t word1,
                                           qz_uint32_t word3, qz_uint32_t word2);
// A deep copy of an extended credential, and its release.
qz_err_t *qzcl_ksv_auth_dup_ext_cred(const qzp_ext_cred *src, qzp_ext_cred **out);
void qzcl_ksv_auth_free_ext_cred(qzp_ext_cred *cred);
// Wipes and frees what a saved copy owns (encrypted forms, extended
// credential, Kerberos texts) and clears the pointers.
void qzcl_ksv_auth_free_saved_info(qzcl_ksv_auth_connection_info_t *saved);

// --- authentication procedures -------------------------------------------

qz_err_t *qzcl_ksv_query_with_key(int cd, const qzcl_ksv_client_version_t *version, const char *user,
                                  qzcl_ksv_querysec_data_t *querysec, int skip_secure, int reconnect,
                                  qz_uint32_t *flags);
qz_err_t *qzcl_nfs_ksv_query_with_key(qzcl_nfs_conn_t *conn, const qzcl_ksv_client_version_t *version,
                                      const char *user, qzcl_ksv_querysec_data_t *querysec, int skip_secure,
                                      qz_uint32_t *flags);
qz_err_t *qzcl_ksv_query(int cd, const qzcl_ksv_client_version_t *version, qzcl_ksv_querysec_data_t *querysec);
qz_err_t *qzcl_nfs_ksv_query(qzcl_nfs_conn_t *conn, const qzcl_ksv_client_version_t *version,
                             qzcl_ksv_querysec_data_t *querysec);
qz_err_t *qzcl_nfs_ksv_query_internal(qzcl_nfs_conn_t *conn, const qzcl_ksv_client_version_t *version,
                                      qzcl_ksv_querysec_data_t *querysec, int with_key);
qz_err_t *qzcl_nfs_ksv_query_secure_internal(qzcl_nfs_conn_t *conn, const qzcl_ksv_client_version_t *version,
                                             const char *user, qzcl_ksv_querysec_data_t *querysec, int with_key,
                                             int direct);
qz_err_t *qzcl_ksv_mount_and_auth_secure(int cd, qzp_mntsec_request *request, qzcl_ksv_mntsec_plain_t **reply,
                                         qzcl_ksv_querysec_data_t *querysec, int direct);
qz_err_t *qzcl_nfs_ksv_mount_and_auth_secure(qzcl_nfs_conn_t *conn, qzp_mntsec_request *request,
                                             qzcl_ksv_mntsec_plain_t **reply, qzcl_ksv_querysec_data_t *querysec,
                                             int direct);
qz_err_t *qzcl_ksv_mount_and_auth(qzcl_nfs_conn_t *conn, qzcl_ksv_auth_connection_info_t *cred,
                                  qz_uint32_t flags);
qz_err_t *qzcl_nfs_ksv_reauth(qzcl_nfs_conn_t *conn, int recovery);
qz_err_t *qzcl_nfs_ksv_update_auth(qzcl_nfs_conn_t *conn);
