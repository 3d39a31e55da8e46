// Encryption of the mount's credentials (AES-256-CBC under the key derived
// from the login's secrets, or RSA for older appliances), the mount's flag
// word and arguments, and the copy a connection keeps for re-authentication.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>

#include "auth/qzcl_ksv_auth.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

namespace {

// Takes the oldest entry off OpenSSL's error queue, so a second call reports a different error.
// The buffer belongs to the thread and the next call overwrites it: use the text at once, and not
// twice in one message.
const char *ssl_text()
{
    static thread_local char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    return text;
}

// Null means either nothing to copy or no memory, so callers look at the length or the source
// pointer before they read a null result as a failed allocation.
void *dup_bytes(const void *p, size_t n)
{
    if (!p || n == 0) return nullptr;
    void *q = qz_malloc(n, QZ_MTYPE_BUF);
    if (q) std::memcpy(q, p, n);
    return q;
}

// A null text stays null, so here too null is a failure only when the source was not null.
char *dup_text(const char *s) { return s ? qz_strdup(s) : nullptr; }

// Overwrites the bytes before giving the memory back. OPENSSL_cleanse is used because a plain
// memset just before a free may be optimised away. n must not exceed the allocated size.
void clear_free(void *p, size_t n)
{
    if (!p) return;
    OPENSSL_cleanse(p, n);
    qz_free(p);
}

// A length-counted hexadecimal text as a terminated one (BN_hex2bn reads
// up to a NUL the appliance's copy need not carry).
BIGNUM *hex_to_bn(const char *hex, qz_uint32_t len)
{
    if (!hex || len == 0) return nullptr;
    char *t = static_cast<char *>(qz_malloc(len + 1, QZ_MTYPE_BUF));
    if (!t) return nullptr;
    std::memcpy(t, hex, len);
    t[len] = '\0';
    BIGNUM *bn = nullptr;
    // BN_hex2bn returns how many characters it consumed and stops at the first one that is not a
    // hex digit. Comparing that with the whole length refuses trailing rubbish: "10001" gives 5 of
    // 5 and is accepted as 65537, while "10001g" gives 5 of 6 and is refused. A NUL counted in len
    // does no harm, since strlen stops there as well.
    int used = BN_hex2bn(&bn, t);
    size_t whole = std::strlen(t);
    qz_free(t);
    if (used <= 0 || static_cast<size_t>(used) != whole) {
        BN_free(bn);
        return nullptr;
    }
    return bn;
}

// Frees the key on each way out of the function that holds it. EVP_PKEY_free accepts null, so a
// key that was never made is fine.
struct pkey_free {
    EVP_PKEY *k = nullptr;
    ~pkey_free() { EVP_PKEY_free(k); }
};

// RSA PKCS #1 v1.5 encryption of n bytes into a buffer of the key's size.
bool rsa_encrypt(EVP_PKEY *key, const void *in, size_t n, unsigned char **out, qz_uint32_t *out_len, bool *nomem)
{
    *nomem = false;
    // The result is as long as the modulus whatever the input length: 256 bytes for a 2048-bit
    // key. This padding takes at least 11 bytes, so such a key encrypts at most 245 bytes and
    // EVP_PKEY_encrypt fails on more.
    size_t size = static_cast<size_t>(EVP_PKEY_get_size(key));
    auto *buf = static_cast<unsigned char *>(qz_calloc(1, size, QZ_MTYPE_BUF));
    if (!buf) {
        *nomem = true;
        return false;
    }
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // Goes in as the room in buf and comes back as the number of bytes written.
    size_t len = size;
    bool ok = c && EVP_PKEY_encrypt_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_encrypt(c, buf, &len, static_cast<const unsigned char *>(in), n) == 1;
    EVP_PKEY_CTX_free(c);
    // out and out_len are written on success alone. nomem tells the caller whether a false result
    // was an allocation failure or an OpenSSL one.
    if (!ok) {
        qz_free(buf);
        return false;
    }
    *out = buf;
    *out_len = static_cast<qz_uint32_t>(len);
    return true;
}

}  // namespace

// Packs name and password into one plaintext, encrypts it under a key derived from the DH secret
// and the psk, and stores the result in enc_user; enc_password is not touched. The random IV is
// left in cred->iv, where qzcl_ksv_auth_set_mount_args picks it up, so this must run before the
// arguments are built. IV and enc_user from one call belong together.
qz_err_t *qzcl_ksv_auth_encrypt_username_pwd_aes(const qzcl_ksv_querysec_data_t *querysec,
                                                 qzcl_ksv_auth_connection_info_t *cred)
{
    if (!querysec || !cred || !cred->password)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    // The plaintext buffer holds a 32-byte name and 128 password bytes.
    if (qz_err_t *e = qzcl_ksv_auth_check_credentials(cred->user_name, cred->password)) return e;
    unsigned char plain[QZCL_KSV_USER_LEN + QZCL_KSV_PASSWORD_MAX];
    unsigned char key[32];
    // The destructors overwrite plaintext and key on each return below, the error paths included.
    struct wipe {
        unsigned char *p;
        size_t n;
        ~wipe() { OPENSSL_cleanse(p, n); }
    } wipe_plain{plain, sizeof(plain)}, wipe_key{key, sizeof(key)};

    // At most 31 characters of the name are taken, so the 32-byte field ends in at least one
    // space.
    size_t ul = strnlen(cred->user_name, QZCL_KSV_USER_LEN - 1);
    size_t pl = std::strlen(cred->password);
    // The padding gives the password a fixed offset, so no separator or length is needed. "bob"
    // with "secret" becomes "bob", 29 spaces and "secret": 32 + 6 = 38 bytes, with no NUL.
    std::memset(plain, ' ', QZCL_KSV_USER_LEN);
    std::memcpy(plain, cred->user_name, ul);
    // Nothing here limits pl. The copy stays inside plain only because the credentials were
    // checked first, so keep that check ahead of it.
    std::memcpy(plain + QZCL_KSV_USER_LEN, cred->password, pl);
    int plain_len = static_cast<int>(QZCL_KSV_USER_LEN + pl);

    // Failures from here on are collected in err instead of returned, so that they all pass the
    // one log call at the end.
    qz_err_t *err = nullptr;
    if (qz_err_t *e = qz_ksv_generate_enc_key(querysec->dh_secret, querysec->dh_secret_len, sizeof(key),
                                              querysec->psk, sizeof(querysec->psk), key)) {
        err = qz_err_fmt(qz_errno(e), "%s():qz_ksv_generate_enc_key failed to generate AES key", __func__);
    } else if (RAND_bytes(cred->iv, sizeof(cred->iv)) != 1) {
        unsigned long code = ERR_peek_last_error();
        err = qz_err_fmt(QZ_ERR_SYSTEM, "%s():Failed to generate randomized IV (%lu, %s)\n", __func__, code,
                         ssl_text());
    } else {
        // CBC with block padding adds at most one 16-byte block: 38 plain bytes would become 48,
        // within the 54 allocated.
        auto *out = static_cast<unsigned char *>(qz_calloc(1, static_cast<size_t>(plain_len) + 16, QZ_MTYPE_BUF));
        int out_len = 0;
        if (!out) {
            err = qz_err_fmt(QZ_ERR_NOMEM, "%s() No memory for encrypted username", __func__);
        } else if (qz_err_t *e = qzcl_ksv_rpc_encrypt(key, cred->iv, plain, plain_len, out, &out_len)) {
            err = qz_err_fmt(QZ_ERR_SYSTEM, "%s(): failed to encrypt data (%s)", __func__, qz_errstr(e));
            qz_free(out);
        } else {
            // A connect tried again encrypts again: the earlier copy goes.
            clear_free(cred->enc_user, cred->enc_user_len);
            cred->enc_user = out;
            cred->enc_user_len = static_cast<qz_uint32_t>(out_len);
        }
    }
    if (err) qz_log(2, QZ_LOG_ERR, nullptr, "%s(): %s", __func__, qz_errstr(err));
    return err;
}

// The RSA counterpart of the AES function: name and password are encrypted separately, into
// enc_user and enc_password, and no IV is involved. With QZCL_KSV_MNT_KERBEROS the name alone is
// encrypted and the password may be null. The fields in cred are replaced after all encryption has
// succeeded, so a failure leaves the earlier ones in place.
qz_err_t *qzcl_ksv_auth_encrypt_username_pwd(const qzcl_ksv_querysec_data_t *querysec,
                                             qzcl_ksv_auth_connection_info_t *cred, qz_uint32_t flags)
{
    if (!querysec || !cred || (!(flags & QZCL_KSV_MNT_KERBEROS) && !cred->password))
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    if (qz_err_t *e = qzcl_ksv_auth_check_credentials(cred->user_name, cred->password)) return e;

    BIGNUM *e_bn = hex_to_bn(querysec->rsa_exponent, querysec->rsa_exponent_len);
    if (!e_bn) return qz_err_fmt(QZ_ERR_SYSTEM, "%s() BN_hex2bn(public_key.e) %s", __func__, ssl_text());
    BIGNUM *n_bn = hex_to_bn(querysec->rsa_modulus, querysec->rsa_modulus_len);
    if (!n_bn) {
        BN_free(e_bn);
        return qz_err_fmt(QZ_ERR_SYSTEM, "%s() BN_hex2bn(public_key.n) %s", __func__, ssl_text());
    }
    pkey_free key;
    // The public key is assembled from modulus and exponent through OpenSSL's parameter builder.
    // Failures are not handled step by step: a null bld leaves params null, and the test for made
    // catches that.
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM *params = nullptr;
    if (bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n_bn) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e_bn))
        params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *kc = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    bool made = params && kc && EVP_PKEY_fromdata_init(kc) == 1 &&
                EVP_PKEY_fromdata(kc, &key.k, EVP_PKEY_PUBLIC_KEY, params) == 1;
    // These frees come before made is tested so that success and failure share them. The OpenSSL
    // ones accept null, and the finished key does not depend on the two numbers.
    EVP_PKEY_CTX_free(kc);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(e_bn);
    BN_free(n_bn);
    if (!made) return qz_err_fmt(QZ_ERR_SYSTEM, "%s() RSA_new() %s", __func__, ssl_text());

    unsigned char *user = nullptr, *pass = nullptr;
    qz_uint32_t user_len = 0, pass_len = 0;
    bool nomem = false;
    // Name and password go in without padding or a terminating NUL; unlike in the AES layout, the
    // plaintext is just the characters.
    size_t ul = strnlen(cred->user_name, QZCL_KSV_USER_LEN - 1);
    if (!rsa_encrypt(key.k, cred->user_name, ul, &user, &user_len, &nomem)) {
        if (nomem) return qz_err_fmt(QZ_ERR_NOMEM, "%s() No memory for encrypted username", __func__);
        return qz_err_fmt(QZ_ERR_SYSTEM, "%s() RSA_public_encrypt(%s) %s", __func__, cred->user_name, ssl_text());
    }
    if (!(flags & QZCL_KSV_MNT_KERBEROS) &&
        !rsa_encrypt(key.k, cred->password, std::strlen(cred->password), &pass, &pass_len, &nomem)) {
        // The encrypted name is still held locally at this point and would leak otherwise.
        qz_free(user);
        if (nomem) return qz_err_fmt(QZ_ERR_NOMEM, "%s() No memory for encrypted passwd", __func__);
        return qz_err_fmt(QZ_ERR_SYSTEM, "%s() RSA_public_encrypt(****) %s", __func__, ssl_text());
    }
    clear_free(cred->enc_user, cred->enc_user_len);
    cred->enc_user = user;
    cred->enc_user_len = user_len;
    if (!(flags & QZCL_KSV_MNT_KERBEROS)) {
        clear_free(cred->enc_password, cred->enc_password_len);
        cred->enc_password = pass;
        cred->enc_password_len = pass_len;
    }
    return nullptr;
}

// Adds bits to *flags and never clears one, so the caller's own bits survive. Without querysec the
// version counts as 0 and the version-dependent bits stay unset. The QZCL_KSV_MNT_AES bit matters
// beyond the wire: argument building and saving copy the IV only when it is set.
void qzcl_ksv_auth_set_auth_flags(const qzcl_ksv_auth_connection_info_t *cred,
                                  const qzcl_ksv_querysec_data_t *querysec, int request_bit, qz_uint32_t *flags)
{
    if (!flags) return;
    qz_uint32_t version = querysec ? querysec->protocol_version : 0;
    if (cred && cred->use_uid_gid) *flags |= QZCL_KSV_MNT_USE_UID_GID;
    if (cred && cred->ext_cred) *flags |= QZCL_KSV_MNT_EXT_CRED;
    if (request_bit) *flags |= QZCL_KSV_MNT_RECOVERY;
    if (version >= QZCL_KSV_VERS_DH) *flags |= QZCL_KSV_MNT_AES;
    *flags |= QZCL_KSV_MNT_ALWAYS;
    if (version >= 30) *flags |= QZCL_KSV_MNT_FINAL;
}

// Fills args with copies of the path, the encrypted fields and the mount text, which
// qzcl_ksv_auth_free_mount_args releases. After an error args may be partly filled, and the caller
// still has to release it that way. For AES the IV is added as words: bytes 01 02 03 04 become
// 0x04030201.
qz_err_t *qzcl_ksv_auth_set_mount_args(const qzcl_ksv_auth_connection_info_t *cred, const char *mount_text,
                                       const char *mount_path, qz_uint32_t version, qz_uint32_t flags,
                                       QZP_AUTH_MOUNT3args *args)
{
    if (!args) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s failed to setup arguments", __func__);
    // Zeroing comes before the other checks so that args can be released after any later failure:
    // what was not reached is a null pointer.
    std::memset(args, 0, sizeof(*args));
    if (!cred || !mount_path) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s failed to setup arguments", __func__);
    size_t path_len = std::strlen(mount_path);
    args->export_path.export_path_val = static_cast<char *>(dup_bytes(mount_path, path_len));
    // dup_bytes returns null for an empty path too, so null counts as an error only when there was
    // something to copy. An empty path is passed on with length 0.
    if (path_len && !args->export_path.export_path_val)
        return qz_err_fmt(QZ_ERR_NOMEM, "%s failed to setup arguments", __func__);
    args->export_path.export_path_len = static_cast<u_int>(path_len);
    args->client_major = static_cast<int>(cred->version.major);
    args->client_minor = static_cast<int>(cred->version.minor);
    if (cred->enc_user_len) {
        // A length without a buffer is an inconsistent credential, reported as a system error
        // rather than as lack of memory.
        if (!cred->enc_user) return qz_err_fmt(QZ_ERR_SYSTEM, "%s failed to setup username", __func__);
        args->enc_user.enc_user_val = static_cast<char *>(dup_bytes(cred->enc_user, cred->enc_user_len));
        if (!args->enc_user.enc_user_val) return qz_err_fmt(QZ_ERR_NOMEM, "%s failed to setup username", __func__);
        args->enc_user.enc_user_len = cred->enc_user_len;
    }
    if (cred->enc_password_len) {
        if (!cred->enc_password) return qz_err_fmt(QZ_ERR_SYSTEM, "%s failed to setup arguments", __func__);
        args->enc_password.enc_password_val =
            static_cast<char *>(dup_bytes(cred->enc_password, cred->enc_password_len));
        if (!args->enc_password.enc_password_val)
            return qz_err_fmt(QZ_ERR_NOMEM, "%s failed to setup arguments", __func__);
        // The length is set after its buffer exists, so the release never wipes more than was
        // allocated.
        args->enc_password.enc_password_len = cred->enc_password_len;
    }
    auto *host = static_cast<char *>(qz_calloc(1, QZCL_KSV_HOST_LEN, QZ_MTYPE_BUF));
    if (!host) return qz_err_fmt(QZ_ERR_NOMEM, "%s failed to setup arguments", __func__);
    // args takes the buffer before the host name is looked up, so the early return below does not
    // lose it.
    args->client_host.client_host_val = host;
    if (qz_err_t *e = qzcl_nfs_get_full_host_name(host, QZCL_KSV_HOST_LEN)) return e;
    args->client_host.client_host_len = static_cast<u_int>(std::strlen(host));
    // Below version 17 the flag word is sent as 0. The flags parameter itself still decides about
    // the IV further down.
    args->mount_flags = version >= 17 ? flags : 0;
    args->client_type = cred->client_type;
    args->uid = cred->uid;
    args->gid = cred->gid;
    if (mount_text) {
        // The mount text is sent with its NUL counted, the export path without: "abc" has length 4
        // here, while a path "/vol" also has length 4.
        size_t n = std::strlen(mount_text) + 1;
        args->mount_string.mount_string_val = static_cast<char *>(dup_bytes(mount_text, n));
        if (!args->mount_string.mount_string_val)
            return qz_err_fmt(QZ_ERR_NOMEM, "%s failed to setup arguments", __func__);
        args->mount_string.mount_string_len = static_cast<u_int>(n);
    }
    // Borrowed, not copied: the credential must outlive args, and the release just forgets this
    // pointer.
    args->ext_cred = cred->ext_cred;
    // The IV goes in the first four words as the client's memory holds it:
    // each word is four IV bytes read in little-endian order (so on the
    // wire each group of four bytes stands reversed; the appliance reads
    // the words back the same way).
    if (flags & QZCL_KSV_MNT_AES)
        for (int i = 0; i < 4; i++)
            args->iv_words[i] = static_cast<qz_uint32_t>(cred->iv[4 * i]) |
                                static_cast<qz_uint32_t>(cred->iv[4 * i + 1]) << 8 |
                                static_cast<qz_uint32_t>(cred->iv[4 * i + 2]) << 16 |
                                static_cast<qz_uint32_t>(cred->iv[4 * i + 3]) << 24;
    return nullptr;
}

// Releases what qzcl_ksv_auth_set_mount_args copied, wiping the encrypted fields first, but not
// args itself. The pointers are set to null while the lengths stay, so args must be filled anew
// before it is used again.
void qzcl_ksv_auth_free_mount_args(QZP_AUTH_MOUNT3args *args, qz_uint32_t enc_user_len)
{
    (void)enc_user_len;  // every copy is freed by its own pointer
    if (!args) return;
    qz_free(args->export_path.export_path_val);
    clear_free(args->enc_user.enc_user_val, args->enc_user.enc_user_len);
    clear_free(args->enc_password.enc_password_val, args->enc_password.enc_password_len);
    qz_free(args->client_host.client_host_val);
    qz_free(args->mount_string.mount_string_val);
    args->export_path.export_path_val = nullptr;
    args->enc_user.enc_user_val = nullptr;
    args->enc_password.enc_password_val = nullptr;
    args->client_host.client_host_val = nullptr;
    args->mount_string.mount_string_val = nullptr;
    args->ext_cred = nullptr;
}

// Copies the plain fields as a whole and then replaces the four strings with duplicates. dst is
// written only on success, and its former strings are overwritten without being freed, so a caller
// reusing a filled record has to release them itself.
qz_err_t *qzcl_copy_kerberos_info(const qzcl_ksv_kerberos_info_t *src, qzcl_ksv_kerberos_info_t *dst)
{
    if (!src || !dst) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    qzcl_ksv_kerberos_info_t t = *src;
    t.principal = dup_text(src->principal);
    t.user_name = dup_text(src->user_name);
    t.host_name = dup_text(src->host_name);
    t.service_name = dup_text(src->service_name);
    // A null duplicate is a failure only where the source had a string; absent strings stay
    // absent.
    if ((src->principal && !t.principal) || (src->user_name && !t.user_name) || (src->host_name && !t.host_name) ||
        (src->service_name && !t.service_name)) {
        qz_free(t.principal);
        qz_free(t.user_name);
        qz_free(t.host_name);
        qz_free(t.service_name);
        return qz_err_fmt(QZ_ERR_NOMEM, "%s(): could not allocate memory for kerberos info", __func__);
    }
    *dst = t;
    return nullptr;
}

// Replaces the Kerberos record in cred with copies of the given strings. The user must not be
// empty, while host and service may be. principal is not set here, so an earlier one is dropped.
qz_err_t *qzcl_ksv_cred_init_kerberos_info(qzcl_ksv_auth_connection_info_t *cred, const char *user,
                                           const char *host, const char *service, qz_uint32_t word1,
                                           qz_uint32_t word3, qz_uint32_t word2)
{
    if (!cred || !user || !host || !service || !*user)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    qzcl_ksv_kerberos_info_t src{};
    // The casts only satisfy the field types: src is read by the copy and its strings are neither
    // changed nor freed.
    src.user_name = const_cast<char *>(user);
    src.host_name = const_cast<char *>(host);
    src.service_name = const_cast<char *>(service);
    // The words are stored in parameter order, so word3 lands in slot 1 and word2 in slot 2.
    src.kerberos_words[0] = word1;
    src.kerberos_words[1] = word3;
    src.kerberos_words[2] = word2;
    src.use_kerberos = 1;
    qzcl_ksv_kerberos_info_t k{};
    // Copying before the old strings are freed keeps cred intact if memory runs out, and lets the
    // arguments point into the old record.
    if (qz_err_t *e = qzcl_copy_kerberos_info(&src, &k))
        return e;
    qzcl_ksv_kerberos_info_t &old = cred->kerberos;
    qz_free(old.principal);
    qz_free(old.user_name);
    qz_free(old.host_name);
    qz_free(old.service_name);
    old = k;
    return nullptr;
}

// Also used on a half-built copy, so it relies on unset pointers being null and on sids_len
// matching the array.
void qzcl_ksv_auth_free_ext_cred(qzp_ext_cred *cred)
{
    if (!cred) return;
    for (u_int i = 0; cred->sids.sids_val && i < cred->sids.sids_len; i++)
        qz_free(cred->sids.sids_val[i].subauths.subauths_val);
    qz_free(cred->sids.sids_val);
    qz_free(cred->ext_words.ext_words_val);
    qz_free(cred->ext_data.ext_data_val);
    qz_free(cred);
}

// Makes a deep copy that shares no memory with src. A list whose pointer is null or whose length
// is 0 becomes an empty one. On failure the partial copy is freed and *out stays null.
qz_err_t *qzcl_ksv_auth_dup_ext_cred(const qzp_ext_cred *src, qzp_ext_cred **out)
{
    if (!src || !out) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    *out = nullptr;
    auto *c = static_cast<qzp_ext_cred *>(qz_calloc(1, sizeof(qzp_ext_cred), QZ_MTYPE_BUF));
    if (!c) return qz_err_fmt(QZ_ERR_NOMEM, "%s(): could not copy the extended credential", __func__);
    c->cred_word1 = src->cred_word1;
    c->cred_word2 = src->cred_word2;
    c->cred_word3 = src->cred_word3;
    bool ok = true;
    u_int nsids = src->sids.sids_val ? src->sids.sids_len : 0;
    if (nsids) {
        // Zeroed memory matters here: if a later subauths copy fails, the entries not reached hold
        // null pointers, and the cleanup walks over all nsids of them.
        c->sids.sids_val = static_cast<qzp_sid *>(qz_calloc(nsids, sizeof(qzp_sid), QZ_MTYPE_BUF));
        ok = c->sids.sids_val != nullptr;
        if (ok) c->sids.sids_len = nsids;
        for (u_int i = 0; ok && i < nsids; i++) {
            const qzp_sid &s = src->sids.sids_val[i];
            qzp_sid &d = c->sids.sids_val[i];
            d.sid_word = s.sid_word;
            u_int n = s.subauths.subauths_val ? s.subauths.subauths_len : 0;
            if (!n) continue;
            d.subauths.subauths_val =
                static_cast<qzp_sid_subauth *>(dup_bytes(s.subauths.subauths_val, n * sizeof(qzp_sid_subauth)));
            // A failure here ends the loop through its condition and also skips the two lists
            // below, leading straight to the cleanup.
            ok = d.subauths.subauths_val != nullptr;
            if (ok) d.subauths.subauths_len = n;
        }
    }
    if (ok && src->ext_words.ext_words_val && src->ext_words.ext_words_len) {
        c->ext_words.ext_words_val = static_cast<qz_uint64_t *>(
            dup_bytes(src->ext_words.ext_words_val, src->ext_words.ext_words_len * sizeof(qz_uint64_t)));
        ok = c->ext_words.ext_words_val != nullptr;
        if (ok) c->ext_words.ext_words_len = src->ext_words.ext_words_len;
    }
    if (ok && src->ext_data.ext_data_val && src->ext_data.ext_data_len) {
        c->ext_data.ext_data_val = static_cast<char *>(dup_bytes(src->ext_data.ext_data_val, src->ext_data.ext_data_len));
        ok = c->ext_data.ext_data_val != nullptr;
        if (ok) c->ext_data.ext_data_len = src->ext_data.ext_data_len;
    }
    if (!ok) {
        qzcl_ksv_auth_free_ext_cred(c);
        return qz_err_fmt(QZ_ERR_NOMEM, "%s(): could not copy the extended credential", __func__);
    }
    *out = c;
    return nullptr;
}

// Releases what a saved copy owns and resets those fields, but neither frees the record nor
// touches its plain ones, such as the granted ids or the user name. The save function also uses it
// to drop a half-built copy.
void qzcl_ksv_auth_free_saved_info(qzcl_ksv_auth_connection_info_t *saved)
{
    if (!saved) return;
    clear_free(saved->enc_user, saved->enc_user_len);
    clear_free(saved->enc_password, saved->enc_password_len);
    saved->enc_user = saved->enc_password = nullptr;
    saved->enc_user_len = saved->enc_password_len = 0;
    OPENSSL_cleanse(saved->iv, sizeof(saved->iv));
    qzcl_ksv_auth_free_ext_cred(saved->ext_cred);
    saved->ext_cred = nullptr;
    qzcl_ksv_kerberos_info_t &k = saved->kerberos;
    qz_free(k.principal);
    qz_free(k.user_name);
    qz_free(k.host_name);
    qz_free(k.service_name);
    k.principal = k.user_name = k.host_name = k.service_name = nullptr;
}

// Keeps what a later re-authentication needs: encrypted fields, IV, identity, and the Kerberos or
// extended credential if its flag is set. The plain password is not carried over. On failure saved
// keeps its old content.
qz_err_t *qzcl_ksv_auth_save_auth_connection_info(qzcl_ksv_auth_connection_info_t *cred, qz_uint32_t flags,
                                                  qzcl_ksv_auth_connection_info_t *saved)
{
    if (!cred || !saved) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    qz_log(2, QZ_LOG_DEBUG, nullptr, "%s: MOUNT information over NFS port", __func__);
    // Built apart and swapped in at the end: the saved copy may itself be
    // the source (a reconnect saves what it logged in with).
    qzcl_ksv_auth_connection_info_t t{};
    // The granted ids are taken from the saved copy rather than from cred, so saving again does
    // not lose them.
    t.granted_uid = saved->granted_uid;
    t.granted_gid = saved->granted_gid;
    if (cred->enc_user_len) {
        t.enc_user = static_cast<unsigned char *>(dup_bytes(cred->enc_user, cred->enc_user_len));
        // Nothing has been allocated in t yet, so a plain return is enough; the later failures
        // must release t first.
        if (!t.enc_user) return qz_err_fmt(QZ_ERR_NOMEM, "Unable to store username");
        t.enc_user_len = cred->enc_user_len;
    }
    if (!(flags & QZCL_KSV_MNT_KERBEROS) && cred->enc_password_len) {
        t.enc_password = static_cast<unsigned char *>(dup_bytes(cred->enc_password, cred->enc_password_len));
        if (!t.enc_password) {
            qzcl_ksv_auth_free_saved_info(&t);
            return qz_err_fmt(QZ_ERR_NOMEM, "Unable to store password");
        }
        t.enc_password_len = cred->enc_password_len;
    }
    // Without the AES bit the IV in t stays zero from its initialisation.
    if (flags & QZCL_KSV_MNT_AES) std::memcpy(t.iv, cred->iv, sizeof(t.iv));
    t.version = cred->version;
    qz_safe_strncpy(t.version_text, cred->version_text, sizeof(t.version_text));
    qz_safe_strncpy(t.user_name, cred->user_name, sizeof(t.user_name));
    t.client_type = cred->client_type;
    std::memcpy(t.client_info, cred->client_info, sizeof(t.client_info));
    t.use_uid_gid = cred->use_uid_gid;
    t.secure_login = cred->secure_login;
    t.uid = cred->uid;
    t.gid = cred->gid;
    if (flags & QZCL_KSV_MNT_KERBEROS) {
        if (qz_err_t *e = qzcl_copy_kerberos_info(&cred->kerberos, &t.kerberos)) {
            qzcl_ksv_auth_free_saved_info(&t);
            return e;
        }
    }
    // The saved copy owns its own extended credential: the application's
    // record is freed by the application, the copy by the disconnect.
    if ((flags & QZCL_KSV_MNT_EXT_CRED) && cred->ext_cred) {
        if (qz_err_t *e = qzcl_ksv_auth_dup_ext_cred(cred->ext_cred, &t.ext_cred)) {
            qzcl_ksv_auth_free_saved_info(&t);
            return e;
        }
    }
    // By now t holds its own copy of everything allocated, so the old content can go even when
    // cred and saved are the same record.
    qzcl_ksv_auth_free_saved_info(saved);
    *saved = t;
    // Only the pointer is dropped, nothing is freed, so arguments built later from this cred carry
    // no extended credential.
    if (!(flags & QZCL_KSV_MNT_EXT_CRED)) cred->ext_cred = nullptr;
    return nullptr;
}
