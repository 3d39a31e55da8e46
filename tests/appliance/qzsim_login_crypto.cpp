// The appliance's own cryptography for its login (see qzsim_login_crypto.h).
#include "appliance/qzsim_login_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <crypt.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace qzsim {
namespace login_crypto {

namespace {

// Carries the cryptographic steps of a login: the stored crypt text, a nonce and the user name
// become a PSK, and that PSK with a Diffie-Hellman secret becomes the key for AES. Results go into
// buffers the caller supplies, and the returned bool says whether they may be used. The only state
// kept between calls is the RSA key pair, made on first use and read by everyone after that.
constexpr std::size_t NONCE = 32, USER = 32, PEM_MAX = 2048;

// Lets dh_exchange return early without leaking a key; EVP_PKEY_free accepts the null of a key
// that was never set.
struct pkey_ptr {
    EVP_PKEY *k = nullptr;
    ~pkey_ptr() { EVP_PKEY_free(k); }
};

}  // namespace

std::string hex(const unsigned char *p, std::size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

const rsa_key &appliance_rsa()
{
    static rsa_key k;
    static std::once_flag once;
    // Concurrent first callers wait here until the key and both texts are complete. A failed
    // generation is not retried: the key stays null, which rsa_decrypt checks.
    std::call_once(once, [] {
        k.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
        BIGNUM *e = nullptr, *n = nullptr;
        if (k.key && EVP_PKEY_get_bn_param(k.key, OSSL_PKEY_PARAM_RSA_E, &e) == 1 &&
            EVP_PKEY_get_bn_param(k.key, OSSL_PKEY_PARAM_RSA_N, &n) == 1) {
            // BN_bn2hex writes whole bytes, so an exponent of 65537 becomes "010001".
            char *eh = BN_bn2hex(e), *nh = BN_bn2hex(n);
            k.e = eh;
            k.n = nh;
            OPENSSL_free(eh);
            OPENSSL_free(nh);
        }
        BN_free(e);
        BN_free(n);
    });
    return k;
}

bool rsa_decrypt(const unsigned char *in, std::size_t n, secret *out)
{
    const rsa_key &k = appliance_rsa();
    EVP_PKEY_CTX *c = k.key ? EVP_PKEY_CTX_new_from_pkey(nullptr, k.key, nullptr) : nullptr;
    std::size_t len = 0;
    // The call without an output buffer only yields an upper bound, 256 bytes for this key; the
    // second call sets the real length.
    bool ok = c && EVP_PKEY_decrypt_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_decrypt(c, nullptr, &len, in, n) == 1;
    if (ok) {
        out->assign(len, 0);
        ok = EVP_PKEY_decrypt(c, out->data(), &len, in, n) == 1;
        out->resize(ok ? len : 0);
    }
    EVP_PKEY_CTX_free(c);
    return ok;
}

bool aes(bool enc, const unsigned char *key, const unsigned char *iv, const unsigned char *in, std::size_t n,
         secret *out)
{
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    // Padding adds 1 to 16 bytes, so 32 bytes encrypt to 48; decryption may also need a spare
    // block while it runs.
    out->assign(n + 16, 0);
    int a = 0, b = 0;
    bool ok = c && EVP_CipherInit_ex(c, EVP_aes_256_cbc(), nullptr, key, iv, enc ? 1 : 0) == 1 &&
              EVP_CipherUpdate(c, out->data(), &a, in, static_cast<int>(n)) == 1 &&
              EVP_CipherFinal_ex(c, out->data() + a, &b) == 1;
    EVP_CIPHER_CTX_free(c);
    out->resize(ok ? static_cast<std::size_t>(a + b) : 0);
    return ok;
}

bool make_psk(const std::string &hash, const unsigned char *nonce, const std::string &user, unsigned char out[32])
{
    unsigned char salt[NONCE + USER] = {};
    std::memcpy(salt, nonce, NONCE);
    // The copy stops at 31 bytes, so the name field always ends in a zero: "alice" is followed by
    // 27 zeros, and a 40-character name loses its last 9.
    std::memcpy(salt + NONCE, user.data(), std::min(user.size(), USER - 1));
    bool ok = PKCS5_PBKDF2_HMAC(hash.data(), static_cast<int>(hash.size()), salt, sizeof salt, 1024, EVP_sha256(), 32,
                                out) == 1;
    OPENSSL_cleanse(salt, sizeof salt);
    return ok;
}

bool make_cred_key(const secret &z, const unsigned char psk[32], unsigned char out[32])
{
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "SSKDF", nullptr);
    EVP_KDF_CTX *c = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The parameters hold pointers, not copies, so the secret and the PSK must outlive the
    // derivation.
    OSSL_PARAM p[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char *>(z.data()), z.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char *>(psk), 32),
        OSSL_PARAM_construct_end()};
    bool ok = c && EVP_KDF_derive(c, out, 32, p) == 1;
    EVP_KDF_CTX_free(c);
    EVP_KDF_free(kdf);
    return ok;
}

bool dh_exchange(const char *peer_pem, std::size_t peer_len, std::string *pem, secret *z)
{
    pkey_ptr mine, peer;
    EVP_PKEY_CTX *g = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    bool ok = g && EVP_PKEY_keygen_init(g) == 1 && EVP_PKEY_CTX_set_group_name(g, "ffdhe4096") == 1 &&
              EVP_PKEY_generate(g, &mine.k) == 1;
    EVP_PKEY_CTX_free(g);
    if (!ok)
        return false;
    BIO *in = BIO_new_mem_buf(peer_pem, static_cast<int>(peer_len));
    peer.k = in ? PEM_read_bio_PUBKEY(in, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(in);
    if (!peer.k)
        return false;
    EVP_PKEY_CTX *d = EVP_PKEY_CTX_new_from_pkey(nullptr, mine.k, nullptr);
    std::size_t len = 0;
    // Without padding, leading zero bytes of the secret are dropped, so it can be shorter than the
    // group's 512 bytes. Both sides must do the same or their keys differ.
    ok = d && EVP_PKEY_derive_init(d) == 1 && EVP_PKEY_CTX_set_dh_pad(d, 0) == 1 &&
         EVP_PKEY_derive_set_peer(d, peer.k) == 1 && EVP_PKEY_derive(d, nullptr, &len) == 1;
    if (ok) {
        z->assign(len, 0);
        ok = EVP_PKEY_derive(d, z->data(), &len) == 1;
        // Trims the buffer from the maximum to the real length; leftover zeros would change the
        // derived key.
        z->resize(len);
    }
    EVP_PKEY_CTX_free(d);
    BIO *out = ok ? BIO_new(BIO_s_mem()) : nullptr;
    ok = out && PEM_write_bio_PUBKEY(out, mine.k) == 1;
    if (ok) {
        char *p = nullptr;
        // The pointer leads into the BIO's own memory, so the text is copied before the BIO is
        // freed.
        long n = BIO_get_mem_data(out, &p);
        pem->assign(p, static_cast<std::size_t>(n));
    }
    BIO_free(out);
    return ok && pem->size() <= PEM_MAX;
}

bool password_matches(const std::string &hash, const std::string &password)
{
    // crypt_r needs its work area zeroed before first use, which make_unique does; the structure
    // is also too large to put on the stack lightly.
    auto data = std::make_unique<crypt_data>();
    const char *out = crypt_r(password.c_str(), hash.c_str(), data.get());
    // libxcrypt reports failure with a text starting with '*', which must not count as a match.
    // The result lies inside the work area, so it is compared before the wipe.
    bool ok = out && out[0] != '*' && hash == out;
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return ok;
}

}  // namespace login_crypto
}  // namespace qzsim
