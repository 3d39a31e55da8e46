// Diffie-Hellman of the login and the key derivation, against OpenSSL's
// own SSKDF.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth/dh_common.h"

namespace {

// Tests the login's Diffie-Hellman exchange and its key derivation. key_pair owns one generated
// key and its public text; secret() runs the exchange against a peer's text and returns the result
// as a vector, empty when the call failed, with the error code on request. Two pairs must agree on
// one secret, while a foreign group or unreadable text must fail with its own code. sskdf()
// computes the expected derived key with OpenSSL alone, so the library is never checked against
// itself.
struct key_pair {
    ksv_dh_keys_t *keys = nullptr;
    dh_pub_key_t pub{};
    key_pair()
    {
        // EXPECT is needed here, since the fatal ASSERT macros return from the function and do not
        // compile in a constructor.
        qz_err_t *e = qzcl_ksv_auth_get_client_public_key(&keys, &pub);
        EXPECT_EQ(e, nullptr) << qz_errstr(e);
    }
    ~key_pair()
    {
        ksv_free_dh_keys(keys);
        ksv_free_dh_pub_key(&pub);
    }
};

std::vector<unsigned char> secret(ksv_dh_keys_t *mine, const dh_pub_key_t &peer, qz_errno_t *code = nullptr)
{
    unsigned char *s = nullptr;
    qz_uint32_t n = 0;
    qz_err_t *e = ksv_generate_dh_secret(mine, peer.value, peer.length, &s, &n);
    if (code) *code = qz_errno(e);
    if (e) {
        // A failed exchange must leave the output null, so the early return has nothing to free.
        EXPECT_EQ(s, nullptr);
        return {};
    }
    std::vector<unsigned char> v(s, s + n);
    // The secret is wiped over n bytes while it is freed, so the vector has to be filled first.
    OPENSSL_clear_free(s, n);
    return v;
}

TEST(DhCommon, TwoKeyPairsDeriveOneSecret)
{
    key_pair a, b;
    std::string pem(reinterpret_cast<char *>(a.pub.value), a.pub.length);
    EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
    // A newline as the last byte also shows that the length does not count a terminator.
    EXPECT_EQ(pem.back(), '\n');
    // The PKCS #3 "DH" form, in the 4096-bit group.
    EVP_PKEY *peer = nullptr;
    ASSERT_EQ(convert_peer_public_key(&peer, a.pub.value, a.pub.length), nullptr);
    EXPECT_TRUE(EVP_PKEY_is_a(peer, "DH"));
    EXPECT_EQ(EVP_PKEY_get_bits(peer), 4096);
    char group[32] = "";
    EXPECT_EQ(EVP_PKEY_get_group_name(peer, group, sizeof(group), nullptr), 1);
    EXPECT_STREQ(group, "ffdhe4096");
    EVP_PKEY_free(peer);

    auto s1 = secret(a.keys, b.pub), s2 = secret(b.keys, a.pub);
    ASSERT_FALSE(s1.empty());
    // 4096 bits are 512 bytes; a shorter secret is accepted too.
    EXPECT_LE(s1.size(), 512u);
    EXPECT_EQ(s1, s2);
}

TEST(DhCommon, PeerOfAnotherGroupFails)
{
    key_pair a;
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY *other = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen_init(c), 1);
    // The peer is a valid DH key and differs in its group only, so its text parses and the
    // exchange itself has to refuse it: 5040 here, against 5006 for text that cannot be read.
    ASSERT_EQ(EVP_PKEY_CTX_set_group_name(c, "ffdhe2048"), 1);
    ASSERT_EQ(EVP_PKEY_generate(c, &other), 1);
    EVP_PKEY_CTX_free(c);
    dh_pub_key_t pub{};
    ASSERT_EQ(extract_public_key(other, &pub.length, &pub.value), nullptr);
    qz_errno_t code = 0;
    EXPECT_TRUE(secret(a.keys, pub, &code).empty());
    EXPECT_EQ(code, 5040);
    ksv_free_dh_pub_key(&pub);
    EVP_PKEY_free(other);
}

TEST(DhCommon, BadPeerTextFails)
{
    key_pair a;
    std::string pem(reinterpret_cast<char *>(a.pub.value), a.pub.length);
    // A text cut in half, one without any PEM framing, and a header with nothing after it.
    const std::string cases[] = {pem.substr(0, pem.size() / 2), "not a key", "-----BEGIN PUBLIC KEY-----\n"};
    for (const auto &t : cases) {
        // The record borrows the string's storage, so it must not be passed to
        // ksv_free_dh_pub_key.
        dh_pub_key_t p{reinterpret_cast<unsigned char *>(const_cast<char *>(t.data())),
                       static_cast<qz_uint32_t>(t.size())};
        qz_errno_t code = 0;
        EXPECT_TRUE(secret(a.keys, p, &code).empty());
        EXPECT_EQ(code, 5006) << t.size();
    }
    unsigned char *s = nullptr;
    qz_uint32_t n = 0;
    // The length of 10 is plausible, which leaves the null peer pointer as the reason for the
    // refusal.
    qz_err_t *e = ksv_generate_dh_secret(a.keys, nullptr, 10, &s, &n);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), 5008);
    e = ksv_generate_dh_keys(nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), 5014);
}

std::vector<unsigned char> sskdf(const std::vector<unsigned char> &z, const std::vector<unsigned char> &info,
                                 size_t len)
{
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "SSKDF", nullptr);
    EVP_KDF_CTX *c = EVP_KDF_CTX_new(kdf);
    // The shared secret goes in as the key and the PSK as the info. The parameters only point at
    // the two vectors, which must live until the derive call.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char *>(z.data()), z.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char *>(info.data()), info.size()),
        OSSL_PARAM_construct_end()};
    std::vector<unsigned char> out(len);
    EXPECT_EQ(EVP_KDF_derive(c, out.data(), len, params), 1);
    EVP_KDF_CTX_free(c);
    EVP_KDF_free(kdf);
    return out;
}

TEST(DhCommon, KeyDerivationIsSskdf)
{
    std::vector<unsigned char> z(511), psk(32);
    for (size_t i = 0; i < z.size(); i++) z[i] = static_cast<unsigned char>(i * 7 + 1);
    for (size_t i = 0; i < psk.size(); i++) psk[i] = static_cast<unsigned char>(0xA0 + i);
    // SHA-256 yields 32 bytes a round, so these lengths take part of a block, one block, one and a
    // half, two, and three blocks plus 4 bytes.
    for (size_t len : {1u, 32u, 48u, 64u, 100u}) {
        std::vector<unsigned char> out(len);
        ASSERT_EQ(qz_ksv_generate_enc_key(z.data(), z.size(), len, psk.data(), psk.size(), out.data()), nullptr);
        EXPECT_EQ(out, sskdf(z, psk, len)) << len;
    }
}

TEST(DhCommon, KeyDerivationRefusals)
{
    unsigned char z[4] = {1, 2, 3, 4}, psk[32] = {}, out[32];
    // One argument is bad in each row. In the last, z has only 4 bytes behind it, so the huge
    // length must be refused before the input is read.
    struct row {
        const unsigned char *z;
        size_t zl, len;
        unsigned char *out;
        qz_errno_t code;
    } rows[] = {{z, 4, 0, out, 5008}, {nullptr, 4, 32, out, 5008}, {z, 0, 32, out, 5008}, {z, 4, 32, nullptr, 5014},
                {z, 0xFFFFFFFFull, 32, out, 5008}};
    for (const auto &r : rows) {
        qz_err_t *e = qz_ksv_generate_enc_key(r.z, r.zl, r.len, psk, sizeof(psk), r.out);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(qz_errno(e), r.code);
    }
    qz_err_t *e = qz_ksv_generate_enc_key(z, 4, 0, psk, sizeof(psk), out);
    EXPECT_NE(std::strstr(qz_errstr(e), "Key length = 0 is < 1, invalid"), nullptr);
}

}  // namespace
