// The request of the secure login, opened as the appliance opens it
// (crypt(3), PBKDF2 and AES straight from the libraries), and the check of
// the TLS mode the appliance settled on; the connection is a double.
#include <gtest/gtest.h>

#include <crypt.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth/qzcl_ksv_auth.h"
#include "auth/qzcl_ksv_auth_ssl.h"
#include "runtime/qz_alloc.h"
#include "support/qzcl_auth_ops_fake.h"

namespace {

// Checks the client's part of the secure login from the other end. answer() plays the appliance's
// query reply, appliance_psk() recomputes the shared key from the password, and aes_open()
// decrypts the request with it, so agreement shows that key, layout and padding are right. The
// fake connection layer must exist before a request is created, because the key and the login hash
// are kept with the connection. Its pin count has to be back at 0 after each call, failed ones
// included. The last test covers the agreement on the TLS mode.
qzcl_ksv_querysec_data_t answer(qz_uint32_t version)
{
    qzcl_ksv_querysec_data_t qs{};
    for (int i = 0; i < 32; i++) qs.server_nonce[i] = static_cast<unsigned char>(0x30 + i);
    std::strcpy(qs.salt, "$6$saltsalt");
    // Counted without the terminator: 3 characters of prefix and 8 of salt.
    qs.salt_len = 11;
    qs.digest_type = 6;
    std::strcpy(qs.server_name, "qzr1.example.com");
    qs.protocol_version = version;
    return qs;
}

// The appliance's PSK: PBKDF2-HMAC-SHA-256 over the stored crypt hash.
std::vector<unsigned char> appliance_psk(const qzcl_ksv_querysec_data_t &qs, const char *user, const char *pw)
{
    crypt_data d{};
    std::string hash = crypt_r(pw, qs.salt, &d);
    // A fixed 64 bytes: the nonce in the first 32, then the user name, with zeros up to the end.
    // All 64 go into the derivation, whatever the length of the name.
    unsigned char salt[64] = {};
    std::memcpy(salt, qs.server_nonce, 32);
    std::memcpy(salt + 32, user, std::strlen(user));
    std::vector<unsigned char> psk(32);
    // The whole crypt string, prefix and salt included, serves as the PBKDF2 password.
    PKCS5_PBKDF2_HMAC(hash.data(), static_cast<int>(hash.size()), salt, 64, 1024, EVP_sha256(), 32, psk.data());
    return psk;
}

std::vector<unsigned char> aes_open(const std::vector<unsigned char> &key, const unsigned char *iv, const char *in,
                                    int n)
{
    std::vector<unsigned char> out(static_cast<size_t>(n) + 16);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int a = 0, b = 0;
    EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key.data(), iv);
    bool ok = EVP_DecryptUpdate(c, out.data(), &a, reinterpret_cast<const unsigned char *>(in), n) == 1 &&
              EVP_DecryptFinal_ex(c, out.data() + a, &b) == 1;
    EVP_CIPHER_CTX_free(c);
    // A failed decryption gives an empty vector, which the size check in the test then reports.
    out.resize(ok ? static_cast<size_t>(a + b) : 0);
    return out;
}

// Holds a request whose ciphertext buffer is allocated for the given protocol version. The size
// received in enc is needed again to release the buffer, so it is kept beside the request.
struct request {
    qzp_mntsec_request req{};
    qz_uint32_t enc = 0, plain = 0;
    explicit request(qz_uint32_t v)
    {
        int allocated = 0;
        EXPECT_EQ(qzcl_ksv_auth_allocate_query_secure_response(v, &enc, &plain, 0, &allocated, &req), nullptr);
    }
    ~request() { qzcl_ksv_auth_free_cleansed_buffer(req.ciphertext.ciphertext_val, enc); }
};

TEST(QzclKsvExchange, RequestOpensWithTheAppliancesKey)
{
    for (qz_uint32_t v : {36u, 37u}) {
        qzcl_auth_ops_fake ops;
        auto qs = answer(v);
        request r(v);
        ksv_dh_keys_t *keys = nullptr;
        dh_pub_key_t pub{};
        // Only version 37 carries a public key; for 36 the record stays zeroed.
        if (v >= 37) {
            ASSERT_EQ(qzcl_ksv_auth_get_client_public_key(&keys, &pub), nullptr);
        }
        unsigned char cn[32] = {};
        // cn receives the client nonce that also goes into the encrypted part, where it is
        // compared below.
        qz_err_t *e = qzcl_ksv_create_query_secure_response(0, "alice", "pass word", &qs, &pub, &r.req, cn, 0);
        ASSERT_EQ(e, nullptr) << qz_errstr(e);
        EXPECT_EQ(ops.conn().pins, 0);
        auto psk = appliance_psk(qs, "alice", "pass word");
        EXPECT_EQ(std::memcmp(psk.data(), qs.psk, 32), 0);
        // The key is stored twice, in the query answer and in the connection's own context.
        EXPECT_EQ(std::memcmp(psk.data(), ops.conn().auth_ctx.psk, 32), 0);
        EXPECT_EQ(ops.conn().auth_ctx.digest_type, 6u);
        EXPECT_STREQ(r.req.user_name, "alice");
        // Padding explains the sizes: 2660 bytes grow to 2672, the next multiple of 16, while 608
        // is already a multiple and gains a whole block, giving 624.
        EXPECT_EQ(r.req.cipher_len, v >= 37 ? 2672u : 624u);
        auto plain = aes_open(psk, r.req.iv, r.req.ciphertext.ciphertext_val, static_cast<int>(r.req.cipher_len));
        ASSERT_EQ(plain.size(), v >= 37 ? 2660u : 608u);
        qzcl_ksv_private_data_t pd{};
        // For version 36 this fills only the first 608 bytes; the rest of the record stays zero.
        std::memcpy(&pd, plain.data(), plain.size());
        EXPECT_EQ(std::memcmp(pd.client_nonce, cn, 32), 0);
        EXPECT_EQ(std::memcmp(pd.server_nonce, qs.server_nonce, 32), 0);
        EXPECT_STREQ(pd.user_name, "alice");
        EXPECT_STREQ(pd.server_name, "qzr1.example.com");
        if (v >= 37) {
            ASSERT_EQ(pd.dh_pub_key_len, pub.length);
            EXPECT_EQ(std::memcmp(pd.dh_pub_key, pub.value, pub.length), 0);
        }
        ksv_free_dh_keys(keys);
        ksv_free_dh_pub_key(&pub);
    }
}

// On reconnect the password is not given: the hash of the first login is
// reused, and the same server nonce gives the same key.
TEST(QzclKsvExchange, ReconnectReusesTheSavedHash)
{
    qzcl_auth_ops_fake ops;
    auto qs = answer(36);
    request r1(36), r2(36);
    unsigned char cn[32];
    ASSERT_EQ(qzcl_ksv_create_query_secure_response(0, "alice", "pw", &qs, nullptr, &r1.req, cn, 0), nullptr);
    unsigned char first[32];
    // The second call writes to the same qs, so the first key has to be set aside.
    std::memcpy(first, qs.psk, 32);
    ASSERT_EQ(qzcl_ksv_create_query_secure_response(0, "alice", nullptr, &qs, nullptr, &r2.req, cn, 1), nullptr);
    EXPECT_EQ(std::memcmp(first, qs.psk, 32), 0);
    // Without the reconnect flag a password is needed.
    EXPECT_EQ(qz_errno(qzcl_ksv_create_query_secure_response(0, "alice", nullptr, &qs, nullptr, &r2.req, cn, 0)),
              5008);
}

TEST(QzclKsvExchange, Refusals)
{
    request r(37);
    unsigned char cn[32];
    auto qs = answer(37);
    {
        // The fake lasts only for this block, which is why the call after it finds no connection
        // layer.
        qzcl_auth_ops_fake ops;
        std::string pw129(129, 'p'), user32(32, 'u');
        dh_pub_key_t pub{reinterpret_cast<unsigned char *>(pw129.data()), 10};
        // One bad argument a row: 129 password characters are one too many, and a 32-character
        // name leaves no room for a terminator. The key's content is irrelevant, as no row gets
        // far enough to succeed.
        struct row {
            int cd;
            const char *user, *pw;
            dh_pub_key_t *pub;
        } rows[] = {{0, "alice", pw129.c_str(), &pub},
                    {0, user32.c_str(), "pw", &pub},
                    {0, "alice", "pw", nullptr},  // version 37 needs the public key
                    {7, "alice", "pw", &pub}};    // not an open connection
        for (const auto &row : rows)
            EXPECT_EQ(qz_errno(qzcl_ksv_create_query_secure_response(row.cd, row.user, row.pw, &qs, row.pub, &r.req,
                                                                      cn, 0)),
                      5008);
        // The refusals must not leave the connection pinned.
        EXPECT_EQ(ops.conn().pins, 0);
    }
    // No connection layer registered.
    dh_pub_key_t pub{reinterpret_cast<unsigned char *>(cn), 10};
    EXPECT_EQ(qz_errno(qzcl_ksv_create_query_secure_response(0, "alice", "pw", &qs, &pub, &r.req, cn, 0)), 5045);
}

// The check leaves the configuration with the mode TLS is set up with:
// when the appliance settled on PSK, an anonymous or TLS-less client, and a
// one-way client of the namespace-redirection service, take over the
// appliance's mode and strength; the appliance's reply stays as it came.
TEST(QzclKsvExchange, StrengthCheck)
{
    qzcl_auth_ops_fake ops;
    // Row {3, 4, 0} ends with the appliance's mode 4 and strength 2, whereas {1, 4, 0} keeps 1 and
    // 1 and moves to 4 and 2 only with the feature bit set. {4, 4, 0} already matches and keeps
    // its own strength. Each 5034 row leaves the configuration as it was.
    struct row {
        qz_uint32_t client, server, features;
        qz_errno_t code;
        qz_uint32_t mode_after, strength_after;
    } rows[] = {
        {3, 3, 0, 0, 3, 1},    {1, 3, 0, 0, 1, 1},    {3, 1, 0, 5034, 3, 1}, {1, 2, 0, 5034, 1, 1},
        {2, 2, 0, 0, 2, 1},    {4, 1, 0, 5034, 4, 1}, {7, 1, 0, 5034, 7, 1}, {1, 9, 0, 5034, 1, 1},
        {3, 4, 0, 0, 4, 2},    {0, 4, 0, 0, 4, 2},    {1, 4, 0, 0, 1, 1},    {1, 4, 1, 0, 4, 2},
        {2, 4, 1, 0, 2, 1},    {4, 4, 0, 0, 4, 1},
    };
    for (const auto &r : rows) {
        ops.conn().conn_features = r.features;
        // The client starts with strength 1 and the reply says 2, so a 2 afterwards can only have
        // come from the reply.
        qzcl_ksv_ssl_info_t cfg{r.client, 1, nullptr, nullptr, nullptr, nullptr, nullptr, 1};
        qzcl_ksv_mntsec_plain_t reply{};
        reply.auth_mode = r.server;
        reply.encr_strength = 2;
        qzcl_ksv_mntsec_plain_t *rp = &reply;
        EXPECT_EQ(qz_errno(qzcl_ksv_set_validate_auth_encr_strength(&cfg, &rp, 0)), r.code)
            << r.client << "/" << r.server;
        EXPECT_EQ(cfg.auth_mode, r.mode_after) << r.client << "/" << r.server;
        EXPECT_EQ(cfg.encr_strength, r.strength_after) << r.client << "/" << r.server;
        EXPECT_EQ(reply.auth_mode, r.server);
        EXPECT_EQ(reply.encr_strength, 2u);
        EXPECT_EQ(ops.conn().pins, 0);
    }
    // The outer pointer is valid and the reply behind it is null, which is refused as a bad
    // argument.
    qzcl_ksv_mntsec_plain_t *none = nullptr;
    qzcl_ksv_ssl_info_t cfg{};
    EXPECT_EQ(qz_errno(qzcl_ksv_set_validate_auth_encr_strength(&cfg, &none, 0)), 5008);
}

}  // namespace
