// The records of the secure login: buffers, the private data, the copy of
// the secure query's answer, the opening and checking of the appliance's
// reply, and the SSL-query helpers.
#include <arpa/inet.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "auth/qzcl_ksv_auth.h"
#include "auth/qzcl_ksv_auth_ssl.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"
#include "runtime/qz_sockaddr.h"

namespace {

// Versions from QZCL_KSV_VERS_DH up use the V2 lengths and carry a Diffie-Hellman public key;
// lower ones use the V1 lengths.
bool dh_version(qz_uint32_t v) { return v >= QZCL_KSV_VERS_DH; }

// Equal to `text` zero-padded over the whole field.
bool field_is(const char *field, size_t size, const char *text)
{
    size_t n = strnlen(text, size);
    // A text that fills the field leaves no room for a terminator and is refused before the
    // compare. With a field of 8 and the text "bob", n is 3: three bytes are compared here and
    // bytes 3 to 7 must be zero below, so a field holding "bobby" fails at index 3.
    if (n == size || std::memcmp(field, text, n) != 0) return false;
    for (size_t i = n; i < size; i++)
        if (field[i]) return false;
    return true;
}

// Gives one text for whichever check failed; the name of the calling function goes to the log and
// not into the returned error.
qz_err_t *mntsec_corrupt(const char *func)
{
    qz_err_t *e = qz_err_fmt(QZ_ERR_PERM, "Failed to authenticate the QZR (corrupted mount sec data)");
    qz_log(2, QZ_LOG_INFO, nullptr, "%s(): %s", func, qz_errstr(e));
    return e;
}

}  // namespace

// Reports both sizes for the version but allocates the ciphertext buffer alone and hangs it on the
// request. *allocated is set last, so after a failure it keeps the caller's value, while the two
// sizes may already have been written.
qz_err_t *qzcl_ksv_auth_allocate_query_secure_response(qz_uint32_t version, qz_uint32_t *enc_size,
                                                       qz_uint32_t *plain_size, int, int *allocated,
                                                       qzp_mntsec_request *request)
{
    if (!enc_size || !plain_size || !allocated || !request)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    *enc_size = dh_version(version) ? QZCL_KSV_CIPHER_LEN_V2 : QZCL_KSV_CIPHER_LEN_V1;
    *plain_size = dh_version(version) ? QZCL_KSV_REPLY_LEN_V2 : QZCL_KSV_REPLY_LEN_V1;
    auto *buf = static_cast<char *>(qz_calloc(1, *enc_size, QZ_MTYPE_BUF));
    if (!buf) return qz_err_fmt(QZ_ERR_NOMEM, "%s(): could not allocate private_val", __func__);
    request->ciphertext.ciphertext_val = buf;
    request->ciphertext.ciphertext_len = *enc_size;
    *allocated = 1;
    return nullptr;
}

// *size is the length that the version uses, which need not be the size of the allocation, so
// don't take one for the other.
qz_err_t *qzcl_ksv_auth_allocate_buffer_to_encrypt_private_data(qz_uint32_t version, int, qz_uint32_t *size,
                                                                void **buffer)
{
    if (!size || !buffer) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    *size = dh_version(version) ? QZCL_KSV_PRIVATE_LEN_V2 : QZCL_KSV_PRIVATE_LEN_V1;
    // Always the whole record, so that its fields can be written by name.
    *buffer = qz_calloc(1, sizeof(qzcl_ksv_private_data_t), QZ_MTYPE_BUF);
    if (!*buffer) return qz_err_fmt(QZ_ERR_NOMEM, "%s(): could not allocate void_private_data", __func__);
    return nullptr;
}

// *caller receives the same pointer as *buffer, not a second allocation, so the memory must be
// freed once. A size larger than the reply record is honoured in full.
qz_err_t *qzcl_ksv_auth_allocate_buffer_for_mntsec_response(qz_uint32_t size, int, void **buffer, void **caller)
{
    if (!buffer || size == 0) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    // The whole reply record, whatever the version reads of it.
    *buffer = qz_calloc(1, std::max<size_t>(size, sizeof(qzcl_ksv_mntsec_plain_t)), QZ_MTYPE_BUF);
    if (!*buffer) return qz_err_fmt(QZ_ERR_NOMEM, "%s(): could not allocate memory for mntsec response", __func__);
    if (caller) *caller = *buffer;
    return nullptr;
}

// A size of 0 leaves *buffer null and ends in the out-of-memory error. The allocation is size + 16
// bytes, and whoever wipes it must pass that same sum, as qzcl_ksv_auth_open_mntsec_reply does.
// The 16 is added after widening to size_t, so that a large 32-bit size can't wrap.
qz_err_t *qzcl_ksv_auth_allocate_buffer_to_decrypt_mntsec_response(qz_uint32_t size, int, void **buffer,
                                                                   void **second)
{
    // OpenSSL may write up to a block more than it is given.
    *buffer = size ? qz_calloc(1, static_cast<size_t>(size) + 16, QZ_MTYPE_BUF) : nullptr;
    if (!*buffer) {
        qz_err_t *e = qz_err_fmt(QZ_ERR_NOMEM, "%s(): could not allocate memory for void_private_data", __func__);
        qz_log(2, QZ_LOG_ERR, nullptr, "%s", qz_errstr(e));
        return e;
    }
    if (second) *second = *buffer;
    return nullptr;
}

qz_err_t *qzcl_ksv_auth_copy_private_data(qzcl_ksv_private_data_t *out, const unsigned char *client_nonce,
                                          const qzcl_ksv_querysec_data_t *querysec, const char *user,
                                          const dh_pub_key_t *pub_key, qz_uint32_t version)
{
    if (!out || !client_nonce || !querysec || !user)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    // The copies below write just the bytes of the names, so this clearing supplies their zero
    // padding. It also leaves the key fields zero for versions that carry no key.
    std::memset(out, 0, sizeof(*out));
    std::memcpy(out->client_nonce, client_nonce, QZCL_KSV_NONCE_LEN);
    std::memcpy(out->server_nonce, querysec->server_nonce, QZCL_KSV_NONCE_LEN);
    // A longer name is cut to QZCL_KSV_USER_LEN - 1 bytes without an error, and the server name
    // below is treated the same way with its own limit.
    std::memcpy(out->user_name, user, strnlen(user, QZCL_KSV_USER_LEN - 1));
    std::memcpy(out->server_name, querysec->server_name, strnlen(querysec->server_name, QZCL_KSV_HOST_LEN - 1));
    if (dh_version(version)) {
        // The key is required from the Diffie-Hellman versions on, and a null pub_key is accepted
        // below them. A key that is too long is refused rather than cut, since a shortened key
        // would be useless. By then the nonces and names are already in the record, so its content
        // counts only after a null return.
        if (!pub_key || !pub_key->value || pub_key->length == 0 || pub_key->length > QZCL_KSV_PEM_MAX)
            return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
        std::memcpy(out->dh_pub_key, pub_key->value, pub_key->length);
        out->dh_pub_key_len = pub_key->length;
    }
    return qzcl_nfs_get_full_host_name(out->client_host, sizeof(out->client_host));
}

// Fills qs from the decoded answer without judging it; qzcl_ksv_auth_verify_querysec_data does the
// judging afterwards. The RSA pointers in qs must be null or valid on entry, because the old key
// is freed first.
qz_err_t *qzcl_ksv_auth_copy_querysec_response(const KSVQUERYSEC3res *answer, int with_key,
                                               qzcl_ksv_querysec_data_t *qs)
{
    if (!answer || !qs) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    qs->first_version = answer->query.first_version;
    qs->protocol_version = answer->query.protocol_version;
    // Done even when with_key is 0, so that qs can't keep a key from an earlier answer.
    qzcl_free_rsa_public_key(qs);
    if (with_key)
        if (qz_err_t *e = qzcl_ksv_auth_copy_rsa_key(&answer->query.rsa_key, qs)) return e;
    // The answer's server_nonce area holds two things in a row: QZCL_KSV_NONCE_LEN bytes of nonce,
    // then the salt text, which the next line takes.
    std::memcpy(qs->server_nonce, answer->server_nonce, QZCL_KSV_NONCE_LEN);
    std::memcpy(qs->salt_area, answer->server_nonce + QZCL_KSV_NONCE_LEN, sizeof(qs->salt_area));
    // Cleared first because both copies below leave out the terminator. Trailing data of 80 bytes
    // without a NUL gives min(80, 63) = 63 characters, and the last byte stays zero.
    std::memset(qs->salt, 0, sizeof(qs->salt));
    // The salt: the text area when it holds one, else the trailing field;
    // a terminator always stays inside the 64-byte field.
    if (qs->salt_area[0])
        std::memcpy(qs->salt, qs->salt_area, strnlen(qs->salt_area, sizeof(qs->salt_area)));
    else if (answer->ext_data.ext_data_val)
        std::memcpy(qs->salt, answer->ext_data.ext_data_val,
                    strnlen(answer->ext_data.ext_data_val,
                            std::min<size_t>(answer->ext_data.ext_data_len, sizeof(qs->salt) - 1)));
    qs->digest_type = answer->digest_type;
    // Kept as the answer states it, not measured, so that the later check can compare it with the
    // real length of the salt text.
    qs->salt_len = answer->salt_len;
    qz_safe_strncpy(qs->server_name, answer->server_name, sizeof(qs->server_name));
    return nullptr;
}

// Replaces the key in qs with copies that qs owns. An absent or empty part leaves a null pointer
// with length 0 and still counts as success.
qz_err_t *qzcl_ksv_auth_copy_rsa_key(const qzp_rsa_key *k, qzcl_ksv_querysec_data_t *qs)
{
    if (!k || !qs) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    qzcl_free_rsa_public_key(qs);
    // The key states its lengths twice, in its own field and in the decoded array. Taking the
    // smaller keeps the copy inside the array: a stated length of 256 with an array of 128 bytes
    // copies 128.
    qz_uint32_t el = k->exponent.exponent_val ? std::min<qz_uint32_t>(k->exponent_len, k->exponent.exponent_len) : 0;
    qz_uint32_t ml = k->modulus.modulus_val ? std::min<qz_uint32_t>(k->modulus_len, k->modulus.modulus_len) : 0;
    if (el) {
        qs->rsa_exponent = static_cast<char *>(qz_malloc(el, QZ_MTYPE_BUF));
        if (!qs->rsa_exponent) return qz_err_fmt(QZ_ERR_NOMEM, "Could not allocate memory for public key");
        std::memcpy(qs->rsa_exponent, k->exponent.exponent_val, el);
        qs->rsa_exponent_len = el;
    }
    if (ml) {
        qs->rsa_modulus = static_cast<char *>(qz_malloc(ml, QZ_MTYPE_BUF));
        if (!qs->rsa_modulus) {
            // Releases the exponent copied above, so that a failure doesn't leave half a key
            // behind.
            qzcl_free_rsa_public_key(qs);
            return qz_err_fmt(QZ_ERR_NOMEM, "Could not allocate memory for public key");
        }
        std::memcpy(qs->rsa_modulus, k->modulus.modulus_val, ml);
        qs->rsa_modulus_len = ml;
    }
    return nullptr;
}

// Resets pointers and lengths together, which lets the copy functions call it before each refill
// without freeing the same memory twice.
void qzcl_free_rsa_public_key(qzcl_ksv_querysec_data_t *qs)
{
    if (!qs) return;
    qz_free(qs->rsa_exponent);
    qz_free(qs->rsa_modulus);
    qs->rsa_exponent = qs->rsa_modulus = nullptr;
    qs->rsa_exponent_len = qs->rsa_modulus_len = 0;
}

// Turns the numbers of a reply from network to host order in place. Run it once per reply: on a
// little-endian host a second run would swap them back. There the bytes 00 00 00 02 read as
// 0x02000000 and become 2.
void qzcl_ksv_auth_convert_mntsec_response(qzcl_ksv_mntsec_plain_t *reply, qz_uint32_t reply_version)
{
    if (!reply) return;
    reply->auth_mode = ntohl(reply->auth_mode);
    reply->encr_strength = ntohl(reply->encr_strength);
    for (auto &w : reply->words) w = ntohl(w);
    if (reply_version >= 2) reply->dh_pub_key_len = ntohl(reply->dh_pub_key_len);
}

// Copies the version's length as it stands, without changing byte order. The source must hold that
// many bytes, and whatever lies past them in out keeps its old value.
void qzcl_ksv_auth_copy_mntsec_response(qzcl_ksv_mntsec_plain_t *out, const void *plain, qz_uint32_t reply_version)
{
    if (!out || !plain) return;
    std::memcpy(out, plain, reply_version >= 2 ? QZCL_KSV_REPLY_LEN_V2 : QZCL_KSV_REPLY_LEN_V1);
}

qz_err_t *qzcl_ksv_auth_verify_querysec_data(const qzcl_ksv_querysec_data_t *qs, const unsigned char *client_nonce)
{
    // The stated salt length must match the text: a salt_len of 16 with 12 characters fails. A
    // server nonce equal to the client's own is refused because it adds nothing fresh to the
    // exchange.
    if (!qs || !client_nonce ||
        strnlen(qs->salt, sizeof(qs->salt)) != qs->salt_len ||
        std::memcmp(qs->server_nonce, client_nonce, QZCL_KSV_NONCE_LEN) == 0 || qs->server_name[0] == '\0')
        return qz_err_fmt(QZ_ERR_PERM, "Failed to authenticate the QZR (corrupted query sec data)");
    return nullptr;
}

// Ties a decrypted reply to this login: both nonces and both names must be those of the current
// exchange, so a reply recorded from another login fails on its nonces. Missing arguments give the
// same error as a mismatch. The reply is read and not changed.
qz_err_t *qzcl_ksv_auth_verify_mntsec_response(qzcl_ksv_mntsec_plain_t **reply, const qzcl_ksv_querysec_data_t *qs,
                                               const unsigned char *client_nonce, const char *user)
{
    if (!reply || !*reply || !qs || !client_nonce || !user) return mntsec_corrupt(__func__);
    const qzcl_ksv_mntsec_plain_t *r = *reply;
    // Whole fields: a name followed by more characters is another name.
    if (std::memcmp(r->server_nonce, qs->server_nonce, QZCL_KSV_NONCE_LEN) != 0 ||
        std::memcmp(r->client_nonce, client_nonce, QZCL_KSV_NONCE_LEN) != 0 ||
        !field_is(r->user_name, sizeof(r->user_name), user) ||
        !field_is(r->server_name, sizeof(r->server_name), qs->server_name))
        return mntsec_corrupt(__func__);
    return nullptr;
}

// Decrypts the reply and delivers it in host byte order; out is written only on success. Nonces
// and names are not compared here, so qzcl_ksv_auth_verify_mntsec_response still has to run on the
// result.
qz_err_t *qzcl_ksv_auth_open_mntsec_reply(const unsigned char *psk, const qzp_mntsec_request *request,
                                          const qzp_mntsec_reply *reply, qz_uint32_t reply_version,
                                          qzcl_ksv_mntsec_plain_t *out)
{
    if (!psk || !request || !reply || !out) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    qz_uint32_t need = reply_version >= 2 ? QZCL_KSV_REPLY_LEN_V2 : QZCL_KSV_REPLY_LEN_V1;
    qz_uint32_t len = reply->cipher_len;
    auto fail = [&] {
        qz_err_t *e = qz_err_fmt(QZ_ERR_PERM, "%s(): Failed to decrypt the mnt_sec response", "qzcl_nfs_ksv_mount_and_auth_secure");
        qz_log(2, QZ_LOG_ERR, nullptr, "%s", qz_errstr(e));
        return e;
    };
    // The length must be a positive multiple of 16 and lie within the received bytes: 40 is
    // refused since 40 % 16 is 8.
    if (len == 0 || len % 16 || len > reply->ciphertext.ciphertext_len || !reply->ciphertext.ciphertext_val)
        return fail();
    // A reply that repeats the request (its IV, or a ciphertext block at
    // the same offset) is a reflection: it proves nothing.
    if (std::memcmp(reply->iv, request->iv, sizeof(reply->iv)) == 0) return fail();
    const char *rc = reply->ciphertext.ciphertext_val, *qc = request->ciphertext.ciphertext_val;
    // The compare may run only as far as both sides have data. A reply of 48 bytes against a
    // request of 64 gives 48, so offsets 0, 16 and 32 are compared; without a request ciphertext
    // it is 0 and the loop does nothing.
    qz_uint32_t common = qc ? std::min<qz_uint32_t>(len, std::min(request->cipher_len, request->ciphertext.ciphertext_len)) : 0;
    for (qz_uint32_t off = 0; off + 16 <= common; off += 16)
        if (std::memcmp(rc + off, qc + off, 16) == 0) return fail();
    void *plain = nullptr;
    if (qz_err_t *e = qzcl_ksv_auth_allocate_buffer_to_decrypt_mntsec_response(len, 0, &plain, nullptr)) return e;
    int plain_len = 0;
    qz_err_t *e = qzcl_ksv_auth_decrypt_mntsec_response(psk, reply->iv, reinterpret_cast<const unsigned char *>(rc),
                                                        static_cast<int>(len), static_cast<unsigned char *>(plain),
                                                        &plain_len);
    // Without this a short plaintext would pass off the buffer's zero bytes as received fields.
    // The error made here just marks the failure; the caller gets the one from fail().
    if (!e && static_cast<qz_uint32_t>(plain_len) < need) e = qz_err(QZ_ERR_PERM);
    if (!e) {
        // Clears the fields that a version 1 reply doesn't reach.
        std::memset(out, 0, sizeof(*out));
        std::memcpy(out, plain, need);
        qzcl_ksv_auth_convert_mntsec_response(out, reply_version);
    }
    // Reached after success and failure alike, with the size that was allocated, so that no
    // plaintext stays behind in freed memory.
    qzcl_ksv_auth_free_cleansed_buffer(plain, static_cast<size_t>(len) + 16);
    return e ? fail() : nullptr;
}

// Prepares the query or decides that none is needed. A null return has two meanings, so look at
// *skipped first: when it is 1, args is all zero and there is nothing to send.
qz_err_t *qzcl_ksv_auth_set_ssl_query_args(QZP_SSL_QUERY3args *args, int *skipped, const char *server_addr,
                                           const qzcl_ksv_ssl_params_t *request)
{
    if (!args || !skipped || !request) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    std::memset(args, 0, sizeof(*args));
    *skipped = 0;
    qz_sockaddr_t a{};
    if (server_addr && qz_str_to_sockaddr(&a, server_addr) && a.sa.sa_family == AF_INET) {
        // The address is stored in network order, so b[0] is the first octet on hosts of either
        // byte order.
        const auto *b = reinterpret_cast<const unsigned char *>(&a.sin.sin_addr.s_addr);
        if (b[0] == 127 && (b[1] & 0x80)) {
            *skipped = 1;
            qz_log(2, QZ_LOG_INFO, nullptr, "Skipping SSL Query, QFC Connection");
            return nullptr;
        }
    }
    auto *host = static_cast<char *>(qz_calloc(1, QZCL_KSV_HOST_LEN, QZ_MTYPE_BUF));
    if (!host) return qz_err_fmt(QZ_ERR_NOMEM, "Unable to allocate client host name");
    if (qz_err_t *e = qzcl_nfs_get_full_host_name(host, QZCL_KSV_HOST_LEN)) {
        qz_free(host);
        return e;
    }
    args->auth_mode = request->auth_mode;
    args->recover = request->recover;
    // The buffer now belongs to args and must be released along with it; up to here this function
    // frees it on failure.
    args->client_fqdn = host;
    args->answer_word = request->answer_word;
    args->encr_strength = request->encr_strength;
    return nullptr;
}

// Status 0 is success, 1 a configuration error and other values are refused; out is written only
// on success.
qz_err_t *qzcl_ksv_auth_set_ssl_query_result(const QZP_SSL_QUERY3res *answer, const qzcl_ksv_ssl_params_t *request,
                                             qzcl_ksv_ssl_params_t *out)
{
    if (!answer || !request || !out) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    if (answer->status == 0) {
        qz_log(2, QZ_LOG_INFO, nullptr, "Stravo KSV_SSL_QUERY success with auth_mode:%d, recover:%d",
               static_cast<int>(answer->auth_mode), static_cast<int>(request->recover));
        out->auth_mode = answer->auth_mode;
        out->answer_word = answer->answer_word;
        out->encr_strength = answer->encr_strength;
        // Taken from the local request and not from the answer, so the server has no say in how
        // its certificate is checked.
        out->cert_verify_flag = request->cert_verify_flag;
        return nullptr;
    }
    if (answer->status == 1) return qz_err_fmt(QZ_ERR_PRIVILEGE, "Stravo ssl configuration error");
    return qz_err_fmt(QZ_ERR_INVALID_ARG, "Stravo ssl query status %d", static_cast<int>(answer->status));
}
