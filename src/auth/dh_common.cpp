// Diffie-Hellman key pairs in the built-in ffdhe4096 group through EVP,
// PEM public keys in memory BIOs, the shared secret and the key derivation.
#include "auth/dh_common.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>

#include "runtime/qz_log.h"

namespace {

// The error of a step, logged with the crypto library's last error.
qz_err_t *dh_fail(const char *func, qz_errno_t code, const char *text)
{
    // The newest queue entry is read before ERR_clear_error empties the queue, so a later failure
    // does not report this one's code. The clearing also drops older entries. With an empty queue
    // lib is 0, as when an argument check fails before any library call.
    unsigned long lib = ERR_peek_last_error();
    char lib_text[256];
    ERR_error_string_n(lib, lib_text, sizeof(lib_text));
    ERR_clear_error();
    qz_log(2, QZ_LOG_ERR, nullptr, "%s(): %s (%d - %s) (%lu - %s)", func, text, code, qz_errno_str(code), lib,
           lib_text);
    return qz_err_fmt(code, "%s: %s", func, text);
}

// Frees the BIO on every return path. BIO_free ignores null, so the guard can be built before the
// allocation is checked.
struct bio_free {
    BIO *b;
    ~bio_free() { BIO_free(b); }
};
// The same guard for a key context, used by key generation and by the secret's derivation.
struct pkey_ctx_free {
    EVP_PKEY_CTX *c;
    ~pkey_ctx_free() { EVP_PKEY_CTX_free(c); }
};

}  // namespace

// Returns null on success, otherwise an error already logged by dh_fail. A key that *keys held
// before is overwritten and not freed, so the caller releases it first.
qz_err_t *ksv_generate_dh_keys(ksv_dh_keys_t **keys)
{
    if (!keys) return dh_fail(__func__, QZ_ERR_UNINITIALIZED, "Uninitialized ksv_dh_keys");
    *keys = nullptr;
    // The group's p, q and g are the library's own (RFC 7919); "DH" keeps
    // the PKCS #3 form on the wire, which the appliance reads.
    pkey_ctx_free ctx{EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr)};
    if (!ctx.c) return dh_fail(__func__, QZ_ERR_NOMEM, "Allocating EVP_PKEY_CTX failed.");
    if (EVP_PKEY_keygen_init(ctx.c) != 1)
        return dh_fail(__func__, QZ_ERR_SYSTEM, "Failed to initialize the keygen context.");
    // The group can only be chosen once keygen_init has put the context in key generation mode,
    // and it must be set before the generate call.
    if (EVP_PKEY_CTX_set_group_name(ctx.c, "ffdhe4096") != 1)
        return dh_fail(__func__, QZ_ERR_SYSTEM, "Failed to set ksv_dh_params.");
    // EVP_PKEY_generate allocates a new key object only when *keys is null, which is why it was
    // cleared above.
    if (EVP_PKEY_generate(ctx.c, keys) != 1) {
        *keys = nullptr;
        return dh_fail(__func__, QZ_ERR_SYSTEM, "Failed to generate DH keys.");
    }
    return nullptr;
}

// Writes the public half as PEM into a memory BIO, then copies it to a buffer the caller owns. The
// outputs are cleared first and set only at the end, so past the argument check a failure leaves
// null and 0.
qz_err_t *extract_public_key(ksv_dh_keys_t *key, qz_uint32_t *length, unsigned char **text)
{
    if (!key || !length || !text) return dh_fail(__func__, QZ_ERR_INVALID_ARG, "Invalid arguments");
    *text = nullptr;
    *length = 0;
    bio_free bio{BIO_new(BIO_s_mem())};
    if (!bio.b) return dh_fail(__func__, QZ_ERR_NOMEM, "Allocating publicBIO failed.");
    if (PEM_write_bio_PUBKEY(bio.b, key) != 1)
        return dh_fail(__func__, QZ_ERR_SYSTEM, "Failed to write the keys to publicBIO.");
    // The BIO now holds just the PEM text, so the pending count is its exact length. The buffer
    // gets no room for a terminator, and readers must go by *length.
    long pending = static_cast<long>(BIO_pending(bio.b));
    if (pending <= 0) return dh_fail(__func__, QZ_ERR_SYSTEM, "Invalid length from BIO_pending");
    auto *buf = static_cast<unsigned char *>(OPENSSL_malloc(static_cast<size_t>(pending)));
    if (!buf) return dh_fail(__func__, QZ_ERR_NOMEM, "Allocating memory for pub_key failed.");
    // A short read counts as a failure, since a truncated PEM text could not be parsed by the
    // peer.
    if (BIO_read(bio.b, buf, static_cast<int>(pending)) != pending) {
        OPENSSL_clear_free(buf, static_cast<size_t>(pending));
        return dh_fail(__func__, QZ_ERR_SYSTEM, "Failed to read pub_key from publicBIO.");
    }
    *text = buf;
    *length = static_cast<qz_uint32_t>(pending);
    return nullptr;
}

qz_err_t *ksv_get_dh_public_key_value(ksv_dh_keys_t *keys, dh_pub_key_t *pub_key)
{
    // Checked here because the call below takes the addresses of the record's members. An earlier
    // value in the record is overwritten, not freed.
    if (!pub_key) {
        qz_log(2, QZ_LOG_ERR, nullptr, "%s(): %s (%d - %s)", __func__, "dh_pub_key invalid or unintialized",
               QZ_ERR_UNINITIALIZED, qz_errno_str(QZ_ERR_UNINITIALIZED));
        return qz_err_fmt(QZ_ERR_UNINITIALIZED, "%s: %s", __func__, "dh_pub_key invalid or unintialized");
    }
    if (!keys) {
        qz_log(2, QZ_LOG_ERR, nullptr, "%s(): %s (%d - %s)", __func__, "ksv_dh_keys invalid or unintialized",
               QZ_ERR_UNINITIALIZED, qz_errno_str(QZ_ERR_UNINITIALIZED));
        return qz_err_fmt(QZ_ERR_UNINITIALIZED, "%s: %s", __func__, "ksv_dh_keys invalid or unintialized");
    }
    return extract_public_key(keys, &pub_key->length, &pub_key->value);
}

// *peer_key must come in as null or as a key the caller owns, because success frees the old one.
// On failure it is left as it was.
qz_err_t *convert_peer_public_key(ksv_dh_keys_t **peer_key, const unsigned char *text, qz_uint32_t length)
{
    // BIO_write takes an int length, so anything above INT32_MAX is refused before the cast could
    // turn it negative.
    if (!peer_key || !text || length == 0 || length > INT32_MAX)
        return dh_fail(__func__, QZ_ERR_EMPTY, "Failed to do BIO_write");
    bio_free bio{BIO_new(BIO_s_mem())};
    if (!bio.b) return dh_fail(__func__, QZ_ERR_NOMEM, "Allocating publicBIO failed");
    if (BIO_write(bio.b, text, static_cast<int>(length)) <= 0)
        return dh_fail(__func__, QZ_ERR_EMPTY, "Failed to do BIO_write");
    EVP_PKEY *k = PEM_read_bio_PUBKEY(bio.b, nullptr, nullptr, nullptr);
    if (!k) return dh_fail(__func__, QZ_ERR_EMPTY, "Failed to read from BIO and convert to PEM");
    // Released only after the new text has parsed, so a bad PEM does not cost the caller its
    // present key.
    EVP_PKEY_free(*peer_key);
    *peer_key = k;
    return nullptr;
}

// Parses the peer's PEM, joins it with the own private key, asks for the size and then derives.
// *secret_length may end up smaller than the buffer allocated for it.
qz_err_t *ksv_generate_dh_secret(ksv_dh_keys_t *keys, const unsigned char *peer_text, qz_uint32_t peer_length,
                                 unsigned char **secret, qz_uint32_t *secret_length)
{
    if (!peer_text || !secret || !secret_length || !keys)
        return dh_fail(__func__, QZ_ERR_INVALID_ARG,
                       "Null: peer public key OR secret buffer OR dh_secret_len OR ksv_dh_keys");
    *secret = nullptr;
    *secret_length = 0;
    EVP_PKEY *peer = nullptr;
    // Holds the address of peer, not its value: peer is still null here and is filled by the
    // conversion below. The destructor frees whatever it holds by then.
    struct peer_free {
        EVP_PKEY **k;
        ~peer_free() { EVP_PKEY_free(*k); }
    } free_peer{&peer};
    if (qz_err_t *e = convert_peer_public_key(&peer, peer_text, peer_length)) return e;
    // Only a DH key of the login's group is taken (a key of another type
    // would otherwise reach the derivation).
    if (EVP_PKEY_get_base_id(peer) != EVP_PKEY_DH)
        return dh_fail(__func__, QZ_ERR_SYSTEM, "Failed to set peer public key to key-derivation context");

    pkey_ctx_free ctx{EVP_PKEY_CTX_new_from_pkey(nullptr, keys, nullptr)};
    if (!ctx.c) return dh_fail(__func__, QZ_ERR_NOMEM, "Failed to allocate EVP_PKEY_CTX struct.");
    if (EVP_PKEY_derive_init(ctx.c) != 1)
        return dh_fail(__func__, QZ_ERR_SYSTEM, "Failed to intialize, dh secret key-derivation context");
    // Unpadded, as the appliance derives it: a secret may be shorter than
    // the prime.
    if (EVP_PKEY_CTX_set_dh_pad(ctx.c, 0) != 1)
        return dh_fail(__func__, QZ_ERR_SYSTEM, "Failed to intialize, dh secret key-derivation context");
    // The check above compares only the key type. A DH peer key with other group parameters is
    // refused at this step.
    if (EVP_PKEY_derive_set_peer(ctx.c, peer) != 1)
        return dh_fail(__func__, QZ_ERR_SYSTEM, "Failed to set peer public key to key-derivation context");
    size_t len = 0;
    // With a null buffer the call only reports the largest size, 512 bytes for a 4096-bit prime.
    if (EVP_PKEY_derive(ctx.c, nullptr, &len) != 1 || len == 0)
        return dh_fail(__func__, QZ_ERR_SYSTEM, "Failed to derive dh secret key len");
    auto *buf = static_cast<unsigned char *>(OPENSSL_malloc(len));
    if (!buf) return dh_fail(__func__, QZ_ERR_NOMEM, "Failed to allocate dh_secret.");
    // The second derive rewrites len with the true size, for instance 511 when the secret has one
    // leading zero byte. cap keeps the allocated size for the wipe on failure.
    size_t cap = len;
    if (EVP_PKEY_derive(ctx.c, buf, &len) != 1) {
        OPENSSL_clear_free(buf, cap);
        return dh_fail(__func__, QZ_ERR_SYSTEM, "Failed to derive dh secret key");
    }
    *secret = buf;
    *secret_length = static_cast<qz_uint32_t>(len);
    return nullptr;
}

// Null is accepted and the result is always 0. The caller's pointer is not cleared.
int ksv_free_dh_keys(ksv_dh_keys_t *keys)
{
    EVP_PKEY_free(keys);
    return 0;
}

void ksv_free_dh_pub_key(dh_pub_key_t *pub_key)
{
    if (!pub_key) return;
    // The length must still be the one extract_public_key stored, since it sets how many bytes are
    // wiped.
    OPENSSL_clear_free(pub_key->value, pub_key->length);
    pub_key->value = nullptr;
    pub_key->length = 0;
}

// If the second step fails, the new key pair stays in *keys and the caller still has to free it.
qz_err_t *qzcl_ksv_auth_get_client_public_key(ksv_dh_keys_t **keys, dh_pub_key_t *pub_key)
{
    if (qz_err_t *e = ksv_generate_dh_keys(keys)) {
        qz_log(2, QZ_LOG_ERR, nullptr, "%s(): ksv_generate_dh_keys failed", __func__);
        return e;
    }
    if (qz_err_t *e = ksv_get_dh_public_key_value(*keys, pub_key)) {
        qz_log(2, QZ_LOG_ERR, nullptr, "%s(): ksv_get_dh_public_key_value failed", __func__);
        return e;
    }
    return nullptr;
}

// Fills whole 32-byte blocks in a private buffer and copies key_len bytes to out only when all of
// them succeeded, so a failure leaves out untouched.
qz_err_t *qz_ksv_generate_enc_key(const unsigned char *secret, size_t secret_len, size_t key_len,
                                  const unsigned char *psk, size_t psk_len, unsigned char *out)
{
    qz_err_t *err = nullptr;
    // A null psk is allowed when psk_len is 0. The limits are tested by subtraction, after
    // secret_len alone has been bounded, so the sums cannot wrap. The bound on key_len keeps the
    // block count within the 4-byte counter.
    if (!out) {
        err = qz_err_fmt(QZ_ERR_UNINITIALIZED, "%s", "Uninitialized enc key info");
    } else if (!secret || secret_len == 0) {
        err = qz_err_fmt(QZ_ERR_INVALID_ARG, "%s", "Empty dh secret key");
    } else if (key_len < 1) {
        err = qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): Key length = %zu is < 1, invalid", __func__, key_len);
    } else if ((!psk && psk_len) || secret_len > 0xFFFFFFFEull || psk_len > 0xFFFFFFFEull - secret_len ||
               secret_len + psk_len > 0xFFFFFFFEull - 4 || key_len > 0xFFFFFFFEull) {
        err = qz_err_fmt(QZ_ERR_INVALID_ARG, "%s", "Invalid key_len");
    }
    if (err) {
        qz_log(2, QZ_LOG_ERR, nullptr, "%d : %s", qz_errno(err), qz_errstr(err));
        return err;
    }

    // Rounds up to whole digests: key_len 32 gives 1 block, while 48 gives (48 + 31) / 32 = 2
    // blocks, 64 bytes, of which the last 16 are dropped.
    size_t blocks = (key_len + 31) / 32;
    size_t total = blocks * 32;
    auto *result = static_cast<unsigned char *>(OPENSSL_malloc(total));
    if (!result) {
        err = qz_err_fmt(QZ_ERR_NOMEM, "%s(): could not allocate memory for result", __func__);
        qz_log(2, QZ_LOG_ERR, nullptr, "%d : %s", qz_errno(err), qz_errstr(err));
        return err;
    }
    unsigned char md[32];
    // Fetched once for all blocks. A null result is caught in the loop, which runs at least once
    // because key_len is at least 1.
    EVP_MD *sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    const char *fail = nullptr;
    // fail doubles as stop flag and format string. Each text must take the function name, the
    // library code and the library text, in that order.
    for (size_t i = 1; i <= blocks && !fail; i++) {
        EVP_MD_CTX *c = EVP_MD_CTX_new();
        // Most significant byte first: block 1 hashes 00 00 00 01, block 258 hashes 00 00 01 02.
        unsigned char counter[4] = {static_cast<unsigned char>(i >> 24), static_cast<unsigned char>(i >> 16),
                                    static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
        // Counter, secret, psk is the order both sides must hash in; swapping two of them gives a
        // different key.
        if (!c)
            fail = "%s():Failed to initialize digest context (%lu, %s)\n";
        else if (!sha256 || EVP_DigestInit_ex2(c, sha256, nullptr) != 1)
            fail = "%s():Failed to initialize digest context for SHA256 (%lu, %s)\n";
        else if (EVP_DigestUpdate(c, counter, sizeof(counter)) != 1)
            fail = "%s():Failed to hash nb_counter(%lu, %s).\n";
        else if (EVP_DigestUpdate(c, secret, secret_len) != 1)
            fail = "%s():Failed to hash dh_secret(%lu, %s).\n";
        else if (psk_len && EVP_DigestUpdate(c, psk, psk_len) != 1)
            fail = "%s():Failed to hash psk(%lu, %s).\n";
        else if (EVP_DigestFinal_ex(c, md, nullptr) != 1)
            fail = "%s():Failed to retrieve MD value and place it in string (%lu, %s)\n";
        else
            std::memcpy(result + (i - 1) * 32, md, 32);
        // Reached on failure too, since the chain sets fail instead of returning; null is
        // accepted.
        EVP_MD_CTX_free(c);
    }
    EVP_MD_free(sha256);
    if (fail) {
        // Takes the oldest queued error and removes it, whereas dh_fail reports the newest and
        // empties the queue.
        unsigned long lib = ERR_get_error();
        char text[256];
        ERR_error_string_n(lib, text, sizeof(text));
        err = qz_err_fmt(QZ_ERR_SYSTEM, fail, __func__, lib, text);
        qz_log(2, QZ_LOG_ERR, nullptr, "%d : %s", qz_errno(err), qz_errstr(err));
    } else {
        std::memcpy(out, result, key_len);
    }
    // md still holds the last block of key material. OPENSSL_cleanse is used because a plain
    // memset on a dying local may be optimized away.
    OPENSSL_cleanse(md, sizeof(md));
    OPENSSL_clear_free(result, total);
    return err;
}
