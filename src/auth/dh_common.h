// Finite-field Diffie-Hellman of the secure login (RFC 7919 ffdhe4096),
// public keys as PEM SubjectPublicKeyInfo text, and the one-step key
// derivation (NIST SP 800-56C, SHA-256) of the AES key from the shared
// secret and the pre-shared key.
#pragma once

#include <cstddef>

#include "runtime/qz_error.h"

// The crypto library's key object (EVP_PKEY) holding one login's key pair.
typedef struct evp_pkey_st ksv_dh_keys_t;

// A public key as PEM text: exactly `length` bytes, no terminator, from the
// library's allocator; the owner wipes and frees it (ksv_free_dh_pub_key).
struct dh_pub_key_t {
    unsigned char *value;
    qz_uint32_t length;
};

// A fresh key pair in ffdhe4096 into *keys (freed with ksv_free_dh_keys).
qz_err_t *ksv_generate_dh_keys(ksv_dh_keys_t **keys);
// The key pair's public half as PEM text.
qz_err_t *ksv_get_dh_public_key_value(ksv_dh_keys_t *keys, dh_pub_key_t *pub_key);
qz_err_t *extract_public_key(ksv_dh_keys_t *key, qz_uint32_t *length, unsigned char **text);
// Reads a peer's PEM public key; *peer_key receives a new key object.
qz_err_t *convert_peer_public_key(ksv_dh_keys_t **peer_key, const unsigned char *text, qz_uint32_t length);
// The shared secret (unpadded, as long as the library derives it) in a
// buffer of the crypto library's allocator; the caller wipes and frees it
// (OPENSSL_clear_free).  A peer key of another group fails with 5040.
qz_err_t *ksv_generate_dh_secret(ksv_dh_keys_t *keys, const unsigned char *peer_text, qz_uint32_t peer_length,
                                 unsigned char **secret, qz_uint32_t *secret_length);
int ksv_free_dh_keys(ksv_dh_keys_t *keys);
// Wipes and frees a PEM text and clears the record.
void ksv_free_dh_pub_key(dh_pub_key_t *pub_key);

// ksv_generate_dh_keys, then ksv_get_dh_public_key_value.
qz_err_t *qzcl_ksv_auth_get_client_public_key(ksv_dh_keys_t **keys, dh_pub_key_t *pub_key);

// key_len bytes of SHA-256(counter || secret || psk) blocks, counter from 1
// (big-endian).
qz_err_t *qz_ksv_generate_enc_key(const unsigned char *secret, size_t secret_len, size_t key_len,
                                  const unsigned char *psk, size_t psk_len, unsigned char *out);
