// The appliance's own cryptography for its login, straight from OpenSSL
// and libxcrypt: its RSA key, AES-256-CBC, the PSK and credential-key
// derivations, its side of the Diffie-Hellman exchange, and crypt(3).
#pragma once

#include <openssl/crypto.h>
#include <openssl/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qzsim {
namespace login_crypto {

using bytes = std::vector<unsigned char>;

// A byte buffer for secrets, wiped when it goes.
struct secret : bytes {
    using bytes::bytes;
    ~secret()
    {
        if (!empty())
            OPENSSL_cleanse(data(), size());
    }
};

// Lower-case hexadecimal text.
std::string hex(const unsigned char *p, std::size_t n);

// The appliance's RSA-2048 key (made once for the process) and its public
// half as upper-case hexadecimal texts.
struct rsa_key {
    EVP_PKEY *key = nullptr;
    std::string e, n;
};
const rsa_key &appliance_rsa();
// PKCS #1 v1.5 decryption with the appliance's key.
bool rsa_decrypt(const unsigned char *in, std::size_t n, secret *out);
// AES-256-CBC with PKCS #7 padding, either way.
bool aes(bool enc, const unsigned char *key, const unsigned char *iv, const unsigned char *in, std::size_t n,
         secret *out);
// PSK = PBKDF2-HMAC-SHA-256 (1024 rounds) of the stored crypt text, salted
// with the server nonce and the zero-padded user name (at most 31).
bool make_psk(const std::string &hash, const unsigned char *nonce, const std::string &user, unsigned char out[32]);
// The credentials' AES key: SP 800-56C one-step KDF (SHA-256) over the
// shared secret with the PSK as fixed information.
bool make_cred_key(const secret &z, const unsigned char psk[32], unsigned char out[32]);
// A fresh ffdhe4096 key pair of the appliance: its PEM public key and the
// unpadded secret with the client's PEM key; false for a key of no use.
bool dh_exchange(const char *peer_pem, std::size_t peer_len, std::string *pem, secret *z);
// crypt(3) of the password with the stored hash as salt gives the hash.
bool password_matches(const std::string &hash, const std::string &password);

}  // namespace login_crypto
}  // namespace qzsim
