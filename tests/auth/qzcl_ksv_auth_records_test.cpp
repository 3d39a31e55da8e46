// The records of the secure login: sizes by protocol version, the private
// data byte for byte, the copy and checks of the appliance's answers, the
// opening of its reply (reflections refused) and the SSL-query helpers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth/qzcl_ksv_auth.h"
#include "auth/qzcl_ksv_auth_ssl.h"
#include "runtime/qz_alloc.h"

namespace {

// AES-256-CBC as the appliance does it, straight through EVP.
std::vector<unsigned char> aes(const unsigned char *key, const unsigned char *iv, const void *in, size_t n)
{
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    // CBC padding adds between 1 and 16 bytes, so 16 spare bytes are enough for any input. The
    // vector is cut to the real length at the end.
    std::vector<unsigned char> out(n + 16);
    int a = 0, b = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_EncryptUpdate(c, out.data(), &a, static_cast<const unsigned char *>(in), static_cast<int>(n));
    EVP_EncryptFinal_ex(c, out.data() + a, &b);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(a + b));
    return out;
}

qzcl_ksv_querysec_data_t answer_copy()
{
    // A query answer that passes every check: a nonce without zero bytes, a server name, and a
    // salt whose 11 characters agree with salt_len. Tests spoil one field of a copy to see that
    // check alone fail.
    qzcl_ksv_querysec_data_t qs{};
    for (int i = 0; i < 32; i++) qs.server_nonce[i] = static_cast<unsigned char>(i + 1);
    std::strcpy(qs.salt, "$6$abcdefgh");
    qs.salt_len = 11;
    qs.digest_type = 6;
    std::strcpy(qs.server_name, "qzr1.example.com");
    return qs;
}

TEST(QzclKsvRecords, SizesByVersion)
{
    struct row {
        qz_uint32_t version, enc, plain, priv;
    } rows[] = {{36, 624, 372, 608}, {37, 2676, 2424, 2660}};
    for (const auto &r : rows) {
        qzp_mntsec_request req{};
        qz_uint32_t enc = 0, plain = 0, priv = 0;
        int allocated = 0;
        ASSERT_EQ(qzcl_ksv_auth_allocate_query_secure_response(r.version, &enc, &plain, 0, &allocated, &req), nullptr);
        EXPECT_EQ(enc, r.enc);
        EXPECT_EQ(plain, r.plain);
        EXPECT_EQ(req.ciphertext.ciphertext_len, r.enc);
        void *buf = nullptr;
        ASSERT_EQ(qzcl_ksv_auth_allocate_buffer_to_encrypt_private_data(r.version, 0, &priv, &buf), nullptr);
        EXPECT_EQ(priv, r.priv);
        // Both buffers belong to the caller once the calls succeed, and both are released with
        // qz_free.
        qz_free(buf);
        qz_free(req.ciphertext.ciphertext_val);
    }
}

TEST(QzclKsvRecords, PrivateDataByteForByte)
{
    auto qs = answer_copy();
    unsigned char cn[32];
    // These bytes start at 0xC0 while the server nonce runs from 1 to 32, so the two nonces could
    // not be swapped unnoticed.
    for (int i = 0; i < 32; i++) cn[i] = static_cast<unsigned char>(0xC0 + i);
    std::string pem = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    // pub only borrows the string's storage, so pem has to outlive it and must not be changed
    // meanwhile.
    dh_pub_key_t pub{reinterpret_cast<unsigned char *>(pem.data()), static_cast<qz_uint32_t>(pem.size())};
    char host[256];
    ASSERT_EQ(qzcl_nfs_get_full_host_name(host, sizeof(host)), nullptr);
    unsigned char key[32] = {7}, iv[16] = {9};
    for (qz_uint32_t v : {36u, 37u}) {
        // Left uninitialised on purpose of the checks below: the padding after the name is zero
        // only if the copy function clears it.
        qzcl_ksv_private_data_t pd;
        ASSERT_EQ(qzcl_ksv_auth_copy_private_data(&pd, cn, &qs, "alice", &pub, v), nullptr);
        // The offsets spell out the layout: client nonce at 0, server nonce at 32, user name at
        // 64, server name at 96, client host name at 352, key at 608 and key length at 2656.
        // Moving a field would break the exchange with the appliance.
        const auto *b = reinterpret_cast<const unsigned char *>(&pd);
        EXPECT_EQ(std::memcmp(b, cn, 32), 0);
        EXPECT_EQ(std::memcmp(b + 32, qs.server_nonce, 32), 0);
        EXPECT_EQ(std::memcmp(b + 64, "alice\0\0\0", 8), 0);
        for (int i = 69; i < 96; i++) EXPECT_EQ(b[i], 0);
        EXPECT_STREQ(reinterpret_cast<const char *>(b + 96), "qzr1.example.com");
        EXPECT_STREQ(reinterpret_cast<const char *>(b + 352), host);
        qz_uint32_t len = 0;
        // The length is in the host's byte order here, unlike the one in the appliance's reply,
        // which needs converting. Below 37 it must be 0 even though a key was passed in.
        std::memcpy(&len, b + 2656, 4);
        EXPECT_EQ(len, v >= 37 ? pem.size() : 0u);
        EXPECT_EQ(std::memcmp(b + 608, pem.data(), v >= 37 ? pem.size() : 0), 0);
        // The ciphertext: 624 bytes below 37, 2,672 (in a 2,676-byte field) from 37.
        qz_uint32_t plain = v >= 37 ? 2660 : 608;
        std::vector<unsigned char> out(plain + 16);
        int n = 0;
        ASSERT_EQ(qzcl_ksv_rpc_encrypt(key, iv, b, static_cast<int>(plain), out.data(), &n), nullptr);
        // 2,660 bytes need 12 of padding to reach 2,672. 608 is already a multiple of 16, so a
        // whole block is added, giving 624.
        EXPECT_EQ(n, v >= 37 ? 2672 : 624);
        EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + n), aes(key, iv, b, plain));
    }
}

TEST(QzclKsvRecords, AnswerCopyStaysInsideWhatCame)
{
    KSVQUERYSEC3res a{};
    a.query.first_version = 60;
    a.query.protocol_version = 37;
    char e[] = {'0', '1', '0', '0', '0', '1'}, m[] = {'A', 'B', 'C', 'D'};
    a.query.rsa_key.exponent.exponent_val = e;
    a.query.rsa_key.exponent.exponent_len = sizeof(e);
    a.query.rsa_key.exponent_len = 1000;  // more than came
    a.query.rsa_key.modulus.modulus_val = m;
    a.query.rsa_key.modulus.modulus_len = sizeof(m);
    // The two key parts err in opposite ways: the exponent claims 1000 bytes when 6 came, and the
    // modulus claims 2 when 4 came. The smaller number has to win each time, giving 6 and 2.
    a.query.rsa_key.modulus_len = 2;
    // Only the first 32 bytes are the nonce. The text area after them stays zero, which makes the
    // copy take its salt from the trailing field.
    for (int i = 0; i < 32; i++) a.server_nonce[i] = 1;
    std::string long_salt(100, 's');
    a.ext_data.ext_data_val = long_salt.data();
    a.ext_data.ext_data_len = static_cast<u_int>(long_salt.size());
    a.salt_len = 100;
    std::strcpy(a.server_name, "qzr");
    qzcl_ksv_querysec_data_t qs{};
    ASSERT_EQ(qzcl_ksv_auth_copy_querysec_response(&a, 1, &qs), nullptr);
    EXPECT_EQ(qs.protocol_version, 37u);
    EXPECT_EQ(qs.first_version, 60u);
    EXPECT_EQ(qs.rsa_exponent_len, sizeof(e));
    EXPECT_EQ(qs.rsa_modulus_len, 2u);
    EXPECT_EQ(std::strlen(qs.salt), 63u);  // a longer salt fails the length check
    unsigned char zero[32] = {};
    // The salt was cut to 63 characters but salt_len still says 100. The copy itself succeeds, and
    // it is this check that turns the shortened salt down.
    EXPECT_EQ(qz_errno(qzcl_ksv_auth_verify_querysec_data(&qs, zero)), 5075);
    // A salt in the text area wins over the trailing field.
    std::memcpy(a.server_nonce + 32, "$1$abc", 6);
    // The declared length has to follow the new salt, "$1$abc", or the check below would fail for
    // that reason.
    a.salt_len = 6;
    ASSERT_EQ(qzcl_ksv_auth_copy_querysec_response(&a, 0, &qs), nullptr);
    EXPECT_STREQ(qs.salt, "$1$abc");
    // With 0 as the second argument the key is not copied, although the answer still carries one.
    EXPECT_EQ(qs.rsa_exponent, nullptr);
    EXPECT_EQ(qzcl_ksv_auth_verify_querysec_data(&qs, zero), nullptr);
    qzcl_free_rsa_public_key(&qs);
}

TEST(QzclKsvRecords, QueryAnswerChecks)
{
    unsigned char zero[32] = {};
    auto good = answer_copy();
    EXPECT_EQ(qzcl_ksv_auth_verify_querysec_data(&good, zero), nullptr);
    auto zero_nonce = good;
    std::memset(zero_nonce.server_nonce, 0, 32);
    auto short_salt = good;
    // The salt has 11 characters; declaring 12 and, further down, 10 shows that a difference of
    // one in either direction is refused.
    short_salt.salt_len = 12;
    auto long_salt = good;
    long_salt.salt_len = 10;
    auto no_name = good;
    no_name.server_name[0] = '\0';
    for (const auto *q : {&zero_nonce, &short_salt, &long_salt, &no_name})
        EXPECT_EQ(qz_errno(qzcl_ksv_auth_verify_querysec_data(q, zero)), 5075);
}

// The client's side of one exchange at version 36: the key, the client nonce and the encrypted
// request. The reply tests need the request as well as the key, because opening a reply compares
// it with what was sent.
struct exchange {
    qzcl_ksv_querysec_data_t qs = answer_copy();
    unsigned char psk[32], cn[32];
    qzp_mntsec_request req{};
    std::vector<unsigned char> req_ct;
    exchange()
    {
        for (int i = 0; i < 32; i++) {
            psk[i] = static_cast<unsigned char>(i * 9 + 5);
            cn[i] = static_cast<unsigned char>(0x40 + i);
        }
        for (int i = 0; i < 16; i++) req.iv[i] = static_cast<unsigned char>(i);
        qzcl_ksv_private_data_t pd{};
        // There is no public key in the version 36 form, so null is passed for it.
        qzcl_ksv_auth_copy_private_data(&pd, cn, &qs, "alice", nullptr, 36);
        req_ct = aes(psk, req.iv, &pd, 608);
        req.cipher_len = static_cast<qz_uint32_t>(req_ct.size());
        // The request points into req_ct. The vector must not be resized after this, and a copied
        // exchange would still point into the original, so the helper below takes it by reference.
        req.ciphertext.ciphertext_val = reinterpret_cast<char *>(req_ct.data());
        req.ciphertext.ciphertext_len = static_cast<u_int>(req_ct.size());
    }
    // The appliance's answer: both nonces, both names, five words.
    qzcl_ksv_mntsec_plain_t plain(const char *user = "alice") const
    {
        qzcl_ksv_mntsec_plain_t p{};
        std::memcpy(p.client_nonce, cn, 32);
        std::memcpy(p.server_nonce, qs.server_nonce, 32);
        // Bounded by the field, so a name that fills it would be copied without a terminator and
        // without overrunning.
        std::memcpy(p.user_name, user, strnlen(user, sizeof(p.user_name)));
        std::strcpy(p.server_name, qs.server_name);
        // The words travel in network order and the opening function converts them: the tests
        // expect to read 4, 2 and 77 back as plain numbers.
        p.auth_mode = htonl(4);
        p.encr_strength = htonl(2);
        p.words[2] = htonl(77);
        return p;
    }
};

qz_errno_t open_reply(const exchange &x, std::vector<unsigned char> ct, const unsigned char *iv,
                      qzcl_ksv_mntsec_plain_t *out, qz_uint32_t cipher_len = 0)
{
    qzp_mntsec_reply r{};
    std::memcpy(r.iv, iv, 16);
    // Zero stands for the true size; other values let a test claim a length that differs from the
    // bytes supplied. An empty ciphertext is therefore sent with a length of 0.
    r.cipher_len = cipher_len ? cipher_len : static_cast<qz_uint32_t>(ct.size());
    r.ciphertext.ciphertext_val = reinterpret_cast<char *>(ct.data());
    r.ciphertext.ciphertext_len = static_cast<u_int>(ct.size());
    return qz_errno(qzcl_ksv_auth_open_mntsec_reply(x.psk, &x.req, &r, 1, out));
}

TEST(QzclKsvRecords, ReplyIsOpenedAndChecked)
{
    exchange x;
    unsigned char iv[16];
    for (int i = 0; i < 16; i++) iv[i] = static_cast<unsigned char>(0xE0 + i);
    auto p = x.plain();
    // 372 bytes are padded to 384, the size of a genuine version 1 reply.
    auto ct = aes(x.psk, iv, &p, 372);
    qzcl_ksv_mntsec_plain_t out;
    ASSERT_EQ(open_reply(x, ct, iv, &out), 0);
    EXPECT_EQ(out.auth_mode, 4u);
    EXPECT_EQ(out.encr_strength, 2u);
    EXPECT_EQ(out.words[2], 77u);
    qzcl_ksv_mntsec_plain_t *rp = &out;
    // Opening shows only that the key and the layout are right. The nonces and names are compared
    // in this second step, so both are needed before a reply can be believed.
    EXPECT_EQ(qzcl_ksv_auth_verify_mntsec_response(&rp, &x.qs, x.cn, "alice"), nullptr);

    // The request sent back (alone, or with bytes appended) is refused.
    std::vector<unsigned char> reflected = x.req_ct;
    // The request decrypts correctly under the shared key and is longer than the reply's layout,
    // so neither decryption nor length would reject it. It has to be recognised as the request
    // itself.
    EXPECT_EQ(open_reply(x, reflected, x.req.iv, &out), 5075);
    // Now 624 bytes of request are followed by 384 of genuine reply, which a comparison of total
    // lengths or of the whole ciphertext would let through.
    reflected.insert(reflected.end(), ct.begin(), ct.end());
    EXPECT_EQ(open_reply(x, reflected, x.req.iv, &out), 5075);
    std::vector<unsigned char> same_blocks(x.req_ct.begin(), x.req_ct.end());
    EXPECT_EQ(open_reply(x, same_blocks, iv, &out), 5075);  // the request's blocks under another IV

    // Lengths: zero, not a multiple of 16, more than came; a plaintext
    // shorter than the layout; a wrong key.
    EXPECT_EQ(open_reply(x, ct, iv, &out, 0xFFFFFFF0u), 5075);
    // 17 is less than what came but is not a whole number of blocks.
    EXPECT_EQ(open_reply(x, ct, iv, &out, 17), 5075);
    EXPECT_EQ(open_reply(x, std::vector<unsigned char>(), iv, &out), 5075);
    // This one decrypts without error, with proper padding and the right key, but its 352 bytes
    // fall 20 short of the 372 the layout needs.
    EXPECT_EQ(open_reply(x, aes(x.psk, iv, &p, 352), iv, &out), 5075);
    unsigned char other[32] = {1};
    EXPECT_EQ(open_reply(x, aes(other, iv, &p, 372), iv, &out), 5075);
}

// Reply version 2 carries the appliance's PEM key and its length (network
// order) after the five words: 2,424 bytes of plaintext, not one fewer.
TEST(QzclKsvRecords, VersionTwoReplyCarriesThePeerKey)
{
    exchange x;
    unsigned char iv[16];
    for (int i = 0; i < 16; i++) iv[i] = static_cast<unsigned char>(0x10 + i);
    auto p = x.plain();
    const char pem[] = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    // The terminator is left out here and in the length, since the key field is measured by its
    // length word and not by a zero byte.
    std::memcpy(p.dh_pub_key, pem, sizeof(pem) - 1);
    p.dh_pub_key_len = htonl(sizeof(pem) - 1);
    auto open2 = [&](size_t plain_len) {
        auto ct = aes(x.psk, iv, &p, plain_len);
        qzp_mntsec_reply r{};
        std::memcpy(r.iv, iv, 16);
        r.cipher_len = static_cast<qz_uint32_t>(ct.size());
        r.ciphertext.ciphertext_val = reinterpret_cast<char *>(ct.data());
        r.ciphertext.ciphertext_len = static_cast<u_int>(ct.size());
        qzcl_ksv_mntsec_plain_t out;
        // Filled with a pattern so that the fields checked afterwards must have been written by
        // the opening function, not left over as zeros.
        std::memset(&out, 0xAA, sizeof(out));
        qz_errno_t code = qz_errno(qzcl_ksv_auth_open_mntsec_reply(x.psk, &x.req, &r, 2, &out));
        return std::make_pair(code, out);
    };
    auto [code, out] = open2(2424);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(out.auth_mode, 4u);
    EXPECT_EQ(out.dh_pub_key_len, sizeof(pem) - 1);
    EXPECT_EQ(std::memcmp(out.dh_pub_key, pem, sizeof(pem) - 1), 0);
    // 2,423 and 2,424 bytes both pad to 2,432, so the ciphertexts have the same size. The missing
    // byte shows only in the length after decryption.
    EXPECT_EQ(open2(2423).first, 5075);
    EXPECT_EQ(open2(372).first, 5075);  // a version-1 reply under version 2
}

TEST(QzclKsvRecords, ReplyFieldsMustMatchWhole)
{
    exchange x;
    struct row {
        const char *user;
        bool other_nonce;
        qz_errno_t code;
    } rows[] = {{"alice", false, 0}, {"alicex", false, 5075}, {"blice", false, 5075}, {"alic", false, 5075},
                {"alice", true, 5075}};
    for (const auto &r : rows) {
        auto p = x.plain(r.user);
        // A single flipped bit in the middle of the nonce is enough to refuse a reply whose names
        // are all correct.
        if (r.other_nonce) p.client_nonce[5] ^= 1;
        qzcl_ksv_mntsec_plain_t *rp = &p;
        EXPECT_EQ(qz_errno(qzcl_ksv_auth_verify_mntsec_response(&rp, &x.qs, x.cn, "alice")), r.code) << r.user;
    }
    auto p = x.plain();
    // The true server name with more after it: the comparison must run to the end of both strings.
    std::strcat(p.server_name, ".evil");
    qzcl_ksv_mntsec_plain_t *rp = &p;
    EXPECT_EQ(qz_errno(qzcl_ksv_auth_verify_mntsec_response(&rp, &x.qs, x.cn, "alice")), 5075);
}

TEST(QzclKsvRecords, SslQueryHelpers)
{
    qzcl_ksv_ssl_params_t req = {3, 9, 2, 1, 1};
    QZP_SSL_QUERY3args args;
    int skipped = 0;
    ASSERT_EQ(qzcl_ksv_auth_set_ssl_query_args(&args, &skipped, "127.128.0.5", &req), nullptr);
    EXPECT_EQ(skipped, 1);
    EXPECT_EQ(args.client_fqdn, nullptr);
    ASSERT_EQ(qzcl_ksv_auth_set_ssl_query_args(&args, &skipped, "127.0.0.1", &req), nullptr);
    EXPECT_EQ(skipped, 0);
    char host[256];
    qzcl_nfs_get_full_host_name(host, sizeof(host));
    EXPECT_STREQ(args.client_fqdn, host);
    EXPECT_EQ(args.auth_mode, 3u);
    EXPECT_EQ(args.recover, 1u);
    EXPECT_EQ(args.answer_word, 9u);
    // The helper allocates the host name, and the caller has to free it.
    qz_free(args.client_fqdn);

    QZP_SSL_QUERY3res ans{};
    ans.auth_mode = 4;
    ans.answer_word = 5;
    ans.encr_strength = 1;
    // recover starts at 42 to show that it is left alone. The mode, answer word and strength are
    // taken from the answer, and cert_verify_flag from the request.
    qzcl_ksv_ssl_params_t out = {0, 0, 0, 42, 0};
    ASSERT_EQ(qzcl_ksv_auth_set_ssl_query_result(&ans, &req, &out), nullptr);
    EXPECT_EQ(out.auth_mode, 4u);
    EXPECT_EQ(out.answer_word, 5u);
    EXPECT_EQ(out.encr_strength, 1u);
    EXPECT_EQ(out.recover, 42u);
    EXPECT_EQ(out.cert_verify_flag, 1u);
    ans.status = 1;
    // A non-zero status becomes an error, and different statuses get different codes: 1 gives 5034
    // and 2 gives 5008.
    EXPECT_EQ(qz_errno(qzcl_ksv_auth_set_ssl_query_result(&ans, &req, &out)), 5034);
    ans.status = 2;
    EXPECT_EQ(qz_errno(qzcl_ksv_auth_set_ssl_query_result(&ans, &req, &out)), 5008);
}

TEST(QzclKsvRecords, NonceAndHelpers)
{
    unsigned char a[32], b[32];
    ASSERT_EQ(qzcl_ksv_auth_generate_clnt_nonce(a), nullptr);
    ASSERT_EQ(qzcl_ksv_auth_generate_clnt_nonce(b), nullptr);
    // Two calls in a row must differ, since a repeated nonce would let an old exchange pass for a
    // new one.
    EXPECT_NE(std::memcmp(a, b, 32), 0);
    EXPECT_EQ(qz_errno(qzcl_ksv_auth_generate_clnt_nonce(nullptr)), 5008);
    EXPECT_EQ(qz_errno(qzcl_fips_mode_enable()), 5045);
    char full[256], small[4];
    ASSERT_EQ(qzcl_nfs_get_full_host_name(full, sizeof(full)), nullptr);
    // A buffer too small for the name is not an error: the name is cut to fit, here to three
    // characters and a terminator. Callers that need the whole name must bring enough room.
    ASSERT_EQ(qzcl_nfs_get_full_host_name(small, sizeof(small)), nullptr);
    EXPECT_EQ(std::string(full).substr(0, 3), small);
}

}  // namespace
