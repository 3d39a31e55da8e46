// Crypt-format password hashes: MD5-crypt ("$1$") and SHA-512-crypt ("$6$",
// optional "rounds="), the text the login's pre-shared key is made from.
// The digests are OpenSSL's; the algorithms are the published ones.
#pragma once

#include "runtime/qz_error.h"

// The longest text either algorithm writes, with its terminator
// ("$6$rounds=999999999$", 16 salt characters, "$", 86 characters).
#define QZCL_CRYPT_OUT_MAX 128

// Digest types as the appliance numbers them.
#define QZCL_CRYPT_DIGEST_MD5 1
#define QZCL_CRYPT_DIGEST_SHA512 6

// SHA-512-crypt round counts: the published bounds, and the most this
// client computes (a salt asking for more is refused with 5045).
#define QZCL_CRYPT_ROUNDS_DEFAULT 5000u
#define QZCL_CRYPT_ROUNDS_MIN 1000u
#define QZCL_CRYPT_ROUNDS_MAX 999999999u
#define QZCL_CRYPT_ROUNDS_CAP 10000000u
// Rounds between two looks at the API deadline (5203 once it has passed).
#define QZCL_CRYPT_DEADLINE_STEP 100000u

// out must hold QZCL_CRYPT_OUT_MAX bytes.  0 on success; -1 with out empty
// when the hash could not be made (memory, the digest, the rounds cap or
// the API deadline).
int qzcl_crypt_md5(const char *password, const char *salt, char *out);
int qzcl_crypt_sha512(const char *password, const char *salt, char *out);

// The same with the reason of a failure as an error record.
qz_err_t *qzcl_crypt_md5_err(const char *password, const char *salt, char *out);
qz_err_t *qzcl_crypt_sha512_err(const char *password, const char *salt, char *out);

// Sets out (QZCL_CRYPT_OUT_MAX bytes) to the empty text, then to the hash of
// the appliance's digest type: 1 MD5-crypt, 6 SHA-512-crypt; 0 and 5 are
// known but refused, others invalid (5008).
qz_err_t *qzcl_ksv_auth_generate_crypt_hash(const char *password, const char *salt, int digest_type,
                                            char *out);
