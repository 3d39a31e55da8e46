// Encryption of the mount's credentials, the mount's flags and arguments,
// and the copy a connection keeps.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth/qzcl_ksv_auth.h"
#include "runtime/qz_alloc.h"

namespace {

// Follows a mount's credentials from encryption through the mount arguments to the copy a
// connection keeps. The encrypt calls write ciphertext and IV into the connection record,
// set_auth_flags works out the flags from that record and the version, and set_mount_args turns
// both into the request. aes_login and rsa_key hold the secrets with which the tests open the
// ciphertexts again. Much of the rest is about ownership: what a record borrows, what it must
// copy, and which call frees it.
struct aes_login {
    qzcl_ksv_querysec_data_t qs{};
    unsigned char secret[64];
    aes_login()
    {
        for (int i = 0; i < 64; i++) secret[i] = static_cast<unsigned char>(3 * i + 1);
        for (int i = 0; i < 32; i++) qs.psk[i] = static_cast<unsigned char>(200 - i);
        // qs points into this object's own array, so a copied aes_login would still refer to the
        // original.
        qs.dh_secret = secret;
        qs.dh_secret_len = sizeof(secret);
        qs.protocol_version = 37;
    }
    // The AES key as the appliance derives it: OpenSSL's SSKDF.
    std::vector<unsigned char> key() const
    {
        EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "SSKDF", nullptr);
        EVP_KDF_CTX *c = EVP_KDF_CTX_new(kdf);
        OSSL_PARAM p[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>("SHA256"), 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char *>(secret), 64),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char *>(qs.psk), 32),
            OSSL_PARAM_construct_end()};
        // 32 bytes make an AES-256 key.
        std::vector<unsigned char> k(32);
        EXPECT_EQ(EVP_KDF_derive(c, k.data(), k.size(), p), 1);
        EVP_KDF_CTX_free(c);
        EVP_KDF_free(kdf);
        return k;
    }
};

// A connection record for one test. The base is zeroed first, so fields a test does not set are
// null or 0. The password is borrowed and must outlive the record, while the two ciphertexts
// belong to it.
struct creds : qzcl_ksv_auth_connection_info_t {
    creds(const char *user, const char *pw) : qzcl_ksv_auth_connection_info_t{}
    {
        qz_safe_strncpy(user_name, user, sizeof(user_name));
        password = pw;
        // Comes back in the mount arguments as client_major 7 and client_minor 13.
        version = {7, 13};
    }
    ~creds()
    {
        // Both pointers can still be null here, as after a refused encryption.
        qz_free(enc_user);
        qz_free(enc_password);
    }
};

std::string aes_open(const std::vector<unsigned char> &key, const unsigned char *iv, const unsigned char *c, int n)
{
    // Leaves one AES block of room beyond the ciphertext length.
    std::vector<unsigned char> out(static_cast<size_t>(n) + 16);
    int len = 0;
    qz_err_t *e = qzcl_ksv_auth_decrypt_mntsec_response(key.data(), iv, c, n, out.data(), &len);
    EXPECT_EQ(e, nullptr) << qz_errstr(e);
    // On an error the length is forced to 0, so the caller compares against an empty string.
    return std::string(reinterpret_cast<char *>(out.data()), e ? 0 : static_cast<size_t>(len));
}

TEST(QzclKsvCred, AesPlaintextAndCiphertextSizes)
{
    aes_login login;
    const std::string long_pw(128, 'p');
    // The plaintext is 32 bytes of name plus the password, padded to the next multiple of 16, with
    // a whole block added when it already fits. So 32 + 11 = 43 gives 48, 32 + 16 = 48 gives 64,
    // 32 + 2 = 34 gives 48, and 32 + 128 = 160 gives 176.
    struct row {
        const char *user, *pw;
        qz_uint32_t cipher;
    } rows[] = {{"alice", "elevenchars", 48},
                {"alice", "sixteen-chars-pw", 64},
                {"abcdefghijklmnopqrstuvwxyz01234", "pw", 48},  // 31 characters, then one blank
                {"u", long_pw.c_str(), 176}};
    for (const auto &r : rows) {
        creds c(r.user, r.pw);
        ASSERT_EQ(qzcl_ksv_auth_encrypt_username_pwd_aes(&login.qs, &c), nullptr);
        EXPECT_EQ(c.enc_user_len, r.cipher) << r.pw;
        // The name is filled with blanks to 32 bytes and the password follows directly; neither
        // has a terminator.
        std::string want = std::string(r.user) + std::string(32 - std::strlen(r.user), ' ') + r.pw;
        EXPECT_EQ(aes_open(login.key(), c.iv, c.enc_user, static_cast<int>(c.enc_user_len)), want);
        // A second encryption (a connect tried again) replaces the first.
        unsigned char iv[16];
        std::memcpy(iv, c.iv, 16);
        ASSERT_EQ(qzcl_ksv_auth_encrypt_username_pwd_aes(&login.qs, &c), nullptr);
        // Each encryption must draw a new IV, or equal credentials would give equal ciphertexts
        // under the same key.
        EXPECT_NE(std::memcmp(iv, c.iv, 16), 0);
    }
}

// The plaintext buffer holds a 32-byte name and 128 password bytes; longer
// names or passwords are refused before anything is copied.
TEST(QzclKsvCred, OverlongCredentialsAreRefused)
{
    aes_login login;
    std::string pw129(129, 'p'), user32(32, 'u');
    creds a("alice", pw129.c_str()), b(user32.c_str(), "pw");
    // The constructor cut the name to 31 characters and a terminator. Overwriting that terminator
    // means the length check has to stop at the end of the field by itself.
    b.user_name[31] = 'u';  // a name that fills the field, unterminated
    for (creds *c : {&a, &b}) {
        qz_err_t *e = qzcl_ksv_auth_encrypt_username_pwd_aes(&login.qs, c);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(qz_errno(e), 5008);
        // No ciphertext may be left behind by a refusal.
        EXPECT_EQ(c->enc_user, nullptr);
    }
    // The general entry point must refuse the long password as well, with the same code.
    qz_err_t *e = qzcl_ksv_auth_encrypt_username_pwd(&login.qs, &a, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), 5008);
}

// A fresh 2048-bit key. Its public half is offered as hexadecimal text, the form the query answer
// carries, and open() decrypts with the private half.
struct rsa_key {
    EVP_PKEY *key = EVP_RSA_gen(2048);
    std::vector<char> e, n;  // hexadecimal, without terminator
    rsa_key()
    {
        BIGNUM *be = nullptr, *bn = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &be);
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &bn);
        char *he = BN_bn2hex(be), *hn = BN_bn2hex(bn);
        // The terminator of BN_bn2hex is left out, so a reader has to go by the length. The
        // exponent 65537, for example, becomes the six characters 010001.
        e.assign(he, he + std::strlen(he));
        n.assign(hn, hn + std::strlen(hn));
        OPENSSL_free(he);
        OPENSSL_free(hn);
        BN_free(be);
        BN_free(bn);
    }
    ~rsa_key() { EVP_PKEY_free(key); }
    std::string open(const unsigned char *c, size_t len) const
    {
        EVP_PKEY_CTX *x = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        EVP_PKEY_decrypt_init(x);
        EVP_PKEY_CTX_set_rsa_padding(x, RSA_PKCS1_PADDING);
        unsigned char out[512];
        size_t n_out = sizeof(out);
        int rc = EVP_PKEY_decrypt(x, out, &n_out, c, len);
        EVP_PKEY_CTX_free(x);
        // The marker differs from every expected plaintext, so a failed decryption fails the
        // comparison.
        return rc == 1 ? std::string(reinterpret_cast<char *>(out), n_out) : "<failed>";
    }
};

TEST(QzclKsvCred, RsaOpensWithTheKey)
{
    rsa_key k;
    qzcl_ksv_querysec_data_t qs{};
    // qs borrows the key's texts, so k has to outlive every call that uses qs.
    qs.rsa_exponent = k.e.data();
    qs.rsa_exponent_len = static_cast<qz_uint32_t>(k.e.size());
    qs.rsa_modulus = k.n.data();
    qs.rsa_modulus_len = static_cast<qz_uint32_t>(k.n.size());
    qs.protocol_version = 36;
    creds c("bob", "s3cret!");
    ASSERT_EQ(qzcl_ksv_auth_encrypt_username_pwd(&qs, &c, 0), nullptr);
    // An RSA ciphertext is as long as the modulus: 2048 / 8 = 256 bytes.
    EXPECT_EQ(c.enc_user_len, 256u);
    EXPECT_EQ(k.open(c.enc_user, c.enc_user_len), "bob");
    // With RSA the name and the password are two separate ciphertexts, while the AES form joins
    // them in enc_user.
    EXPECT_EQ(k.open(c.enc_password, c.enc_password_len), "s3cret!");

    // Kerberos: the user name only.
    creds kc("bob", nullptr);
    // With the Kerberos flag a null password is accepted and no ciphertext is made for it.
    ASSERT_EQ(qzcl_ksv_auth_encrypt_username_pwd(&qs, &kc, QZCL_KSV_MNT_KERBEROS), nullptr);
    EXPECT_EQ(k.open(kc.enc_user, kc.enc_user_len), "bob");
    EXPECT_EQ(kc.enc_password, nullptr);
    EXPECT_EQ(kc.enc_password_len, 0u);
    QZP_AUTH_MOUNT3args args;
    ASSERT_EQ(qzcl_ksv_auth_set_mount_args(&kc, nullptr, "/data/col1/", 36, 0x48, &args), nullptr);
    EXPECT_EQ(args.enc_password.enc_password_len, 0u);
    EXPECT_EQ(args.enc_password.enc_password_val, nullptr);
    qzcl_ksv_auth_free_mount_args(&args, kc.enc_user_len);

    // A key text that is not hexadecimal is refused.
    std::vector<char> bad = k.n;
    // The length stays right and one digit is spoilt, in a copy, so k itself remains usable.
    bad[5] = 'x';
    qs.rsa_modulus = bad.data();
    qz_err_t *e = qzcl_ksv_auth_encrypt_username_pwd(&qs, &c, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), 5040);
}

TEST(QzclKsvCred, FlagsAndArgumentsByVersion)
{
    creds c("alice", "pw");
    // No IV byte is 0, so the first IV word in the arguments is nonzero exactly when the IV was
    // sent.
    for (int i = 0; i < 16; i++) c.iv[i] = static_cast<unsigned char>(i + 1);
    unsigned char user_ct[48] = {9};
    // Has to come from qz_malloc, because the destructor of creds releases it with qz_free.
    c.enc_user = static_cast<unsigned char *>(qz_malloc(sizeof(user_ct), QZ_MTYPE_BUF));
    std::memcpy(c.enc_user, user_ct, sizeof(user_ct));
    c.enc_user_len = sizeof(user_ct);
    c.client_type = 25;
    c.uid = 11;
    c.gid = 12;
    // Version 16 computes 0x40 but sends 0, and from 17 on the flags go out as computed. Version
    // 30 adds 0x10. Version 37 adds 0x100 and is the one row that sends the IV: 0x40 + 0x10 +
    // 0x100 = 0x150.
    struct row {
        qz_uint32_t version;
        qz_uint32_t flags_want, wire_flags;
        bool iv;
    } rows[] = {{16, 0x40, 0, false}, {17, 0x40, 0x40, false}, {30, 0x50, 0x50, false}, {37, 0x150, 0x150, true}};
    for (const auto &r : rows) {
        qzcl_ksv_querysec_data_t qs{};
        qs.protocol_version = r.version;
        qz_uint32_t flags = 0;
        qzcl_ksv_auth_set_auth_flags(&c, &qs, 0, &flags);
        EXPECT_EQ(flags, r.flags_want) << r.version;
        QZP_AUTH_MOUNT3args args;
        ASSERT_EQ(qzcl_ksv_auth_set_mount_args(&c, "second", "/data/col1/", r.version, flags, &args), nullptr);
        EXPECT_EQ(args.mount_flags, r.wire_flags);
        // The path is counted without a terminator, unlike the mount string, where "second" counts
        // 6 + 1 = 7.
        EXPECT_EQ(std::string(args.export_path.export_path_val, args.export_path.export_path_len), "/data/col1/");
        EXPECT_EQ(args.client_major, 7);
        EXPECT_EQ(args.client_minor, 13);
        EXPECT_EQ(args.enc_user.enc_user_len, 48u);
        EXPECT_EQ(std::memcmp(args.enc_user.enc_user_val, user_ct, 48), 0);
        EXPECT_EQ(args.mount_string.mount_string_len, 7u);  // with its terminator
        EXPECT_EQ(args.client_type, 25u);
        EXPECT_EQ(args.uid, 11u);
        char host[256];
        ASSERT_EQ(qzcl_nfs_get_full_host_name(host, sizeof(host)), nullptr);
        EXPECT_EQ(std::string(args.client_host.client_host_val, args.client_host.client_host_len), host);
        EXPECT_EQ(args.iv_words[0] != 0, r.iv);
        if (r.iv) {
            // The IV fills the first four words byte for byte, with no change of byte order; the
            // six words after it stay 0.
            EXPECT_EQ(std::memcmp(args.iv_words, c.iv, 16), 0);
        }
        for (int i = 4; i < 10; i++) EXPECT_EQ(args.iv_words[i], 0u);
        qzcl_ksv_auth_free_mount_args(&args, c.enc_user_len);
    }
    qzcl_ksv_querysec_data_t qs{};
    qs.protocol_version = 37;
    // Lives on the stack, which is fine because the destructor of creds does not free ext_cred.
    qzp_ext_cred ext{};
    c.ext_cred = &ext;
    c.use_uid_gid = 1;
    qz_uint32_t flags = 0;
    qzcl_ksv_auth_set_auth_flags(&c, &qs, 1, &flags);
    // The 0x150 of version 37 plus 0x80, 0x20 and 0x04, now that the extended credential,
    // use_uid_gid and the third argument are all set.
    EXPECT_EQ(flags, 0x1F4u);
}

// Builds a credential in three levels, each a separate allocation, as qzcl_ksv_auth_free_ext_cred
// expects. The values differ by index (sid_word 100 and 101, last subauthority 7 and 8), so a copy
// that mixes up entries is noticed.
qzp_ext_cred *make_ext_cred()
{
    auto *x = static_cast<qzp_ext_cred *>(qz_calloc(1, sizeof(qzp_ext_cred), QZ_MTYPE_BUF));
    x->cred_word1 = 5;
    x->sids.sids_len = 2;
    x->sids.sids_val = static_cast<qzp_sid *>(qz_calloc(2, sizeof(qzp_sid), QZ_MTYPE_BUF));
    for (int i = 0; i < 2; i++) {
        x->sids.sids_val[i].sid_word = 100 + i;
        x->sids.sids_val[i].subauths.subauths_len = 3;
        x->sids.sids_val[i].subauths.subauths_val =
            static_cast<qzp_sid_subauth *>(qz_calloc(3, sizeof(qzp_sid_subauth), QZ_MTYPE_BUF));
        x->sids.sids_val[i].subauths.subauths_val[2] = 7 + i;
    }
    return x;
}

// The saved copy owns its extended credential: the application's record
// may go once the connect returns, the disconnect frees the copy.
TEST(QzclKsvCred, SavedCopyOwnsWhatItHolds)
{
    creds c("alice", "pw");
    c.enc_user = static_cast<unsigned char *>(qz_calloc(1, 48, QZ_MTYPE_BUF));
    c.enc_user_len = 48;
    c.iv[0] = 0xAB;
    c.ext_cred = make_ext_cred();
    qzcl_ksv_auth_connection_info_t saved{};
    // 0x160 contains 0x20, so the extended credential is copied along with the ciphertext.
    ASSERT_EQ(qzcl_ksv_auth_save_auth_connection_info(&c, 0x160, &saved), nullptr);
    // The plain password is not kept in the saved record, although c has one.
    EXPECT_EQ(saved.password, nullptr);
    EXPECT_EQ(saved.iv[0], 0xAB);
    EXPECT_EQ(saved.enc_user_len, 48u);
    EXPECT_NE(saved.enc_user, c.enc_user);
    ASSERT_NE(saved.ext_cred, nullptr);
    EXPECT_NE(saved.ext_cred, c.ext_cred);
    // Freed before the copy is read: if any level were still shared, the checks below would touch
    // freed memory.
    qzcl_ksv_auth_free_ext_cred(c.ext_cred);
    c.ext_cred = nullptr;
    EXPECT_EQ(saved.ext_cred->cred_word1, 5u);
    EXPECT_EQ(saved.ext_cred->sids.sids_val[1].subauths.subauths_val[2], 8u);

    // Saved again from itself (a reconnect): nothing is lost or leaked.
    ASSERT_EQ(qzcl_ksv_auth_save_auth_connection_info(&saved, 0x160, &saved), nullptr);
    // Source and destination were the same record, so the new copies must be complete before the
    // old ones are released.
    EXPECT_EQ(saved.ext_cred->sids.sids_val[0].sid_word, 100u);
    EXPECT_EQ(saved.enc_user_len, 48u);

    // Without flag 0x20 both records lose the pointer.
    creds d("alice", "pw");
    // Kept in a variable of its own because the save clears d.ext_cred without freeing it; the
    // test releases it below.
    qzp_ext_cred *own = make_ext_cred();
    d.ext_cred = own;
    ASSERT_EQ(qzcl_ksv_auth_save_auth_connection_info(&d, 0x40, &saved), nullptr);
    EXPECT_EQ(d.ext_cred, nullptr);
    // The record still held the credential of the earlier saves, which this save has to drop.
    EXPECT_EQ(saved.ext_cred, nullptr);
    qzcl_ksv_auth_free_ext_cred(own);
    qzcl_ksv_auth_free_saved_info(&saved);
    EXPECT_EQ(saved.enc_user, nullptr);
}

TEST(QzclKsvCred, KerberosInformationIsCopied)
{
    creds c("alice", nullptr);
    // Both texts are arrays on the stack, so the saved record needs copies it can free.
    char principal[] = "alice@EXAMPLE", host[] = "qzr1";
    c.kerberos.principal = principal;
    c.kerberos.host_name = host;
    c.kerberos.use_kerberos = 1;
    qz_safe_strncpy(c.kerberos.realm, "EXAMPLE", sizeof(c.kerberos.realm));
    qzcl_ksv_auth_connection_info_t saved{};
    ASSERT_EQ(qzcl_ksv_auth_save_auth_connection_info(&c, 0x48, &saved), nullptr);
    EXPECT_STREQ(saved.kerberos.principal, "alice@EXAMPLE");
    EXPECT_NE(saved.kerberos.principal, principal);
    EXPECT_STREQ(saved.kerberos.host_name, "qzr1");
    // A text that was null stays null and does not become an empty string.
    EXPECT_EQ(saved.kerberos.user_name, nullptr);
    EXPECT_STREQ(saved.kerberos.realm, "EXAMPLE");
    EXPECT_EQ(saved.kerberos.use_kerberos, 1u);
    qzcl_ksv_auth_free_saved_info(&saved);
}

TEST(QzclKsvCred, KerberosSetUpKeepsItsOwnTexts)
{
    qzcl_ksv_auth_connection_info_t c{};
    // A null and an empty user name are refused alike and leave use_kerberos at 0. The cast gives
    // both list elements the same type, which the loop needs.
    for (const char *user : {static_cast<const char *>(nullptr), ""}) {
        qz_err_t *err = qzcl_ksv_cred_init_kerberos_info(&c, user, "qzr1", "stravofs", 1, 3, 2);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(qz_errno(err), 5008);
        EXPECT_EQ(c.kerberos.use_kerberos, 0u);
    }
    std::string user = "alice", host = "qzr1.example";
    ASSERT_EQ(qzcl_ksv_cred_init_kerberos_info(&c, user.c_str(), host.c_str(), "stravofs", 11, 33, 22), nullptr);
    // A second set-up replaces the first's texts (ASan sees a leak otherwise).
    ASSERT_EQ(qzcl_ksv_cred_init_kerberos_info(&c, user.c_str(), host.c_str(), "stravofs", 11, 33, 22), nullptr);
    // Overwrites the strings at their old length, so a record that had merely kept the pointers
    // would now read x's.
    user.assign(user.size(), 'x');
    host.assign(host.size(), 'x');
    EXPECT_EQ(c.kerberos.use_kerberos, 1u);
    EXPECT_STREQ(c.kerberos.user_name, "alice");
    EXPECT_STREQ(c.kerberos.host_name, "qzr1.example");
    EXPECT_STREQ(c.kerberos.service_name, "stravofs");
    // The three numbers are stored in the order of the arguments: 11, 33, 22.
    EXPECT_EQ(c.kerberos.kerberos_words[0], 11u);
    EXPECT_EQ(c.kerberos.kerberos_words[1], 33u);
    EXPECT_EQ(c.kerberos.kerberos_words[2], 22u);
    // The connection's saved copy carries it as a Kerberos login.
    qzcl_ksv_auth_connection_info_t saved{};
    ASSERT_EQ(qzcl_ksv_auth_save_auth_connection_info(&c, 0x48, &saved), nullptr);
    EXPECT_STREQ(saved.kerberos.service_name, "stravofs");
    EXPECT_NE(saved.kerberos.user_name, c.kerberos.user_name);
    // Each record owns its own texts, so both have to be freed.
    qzcl_ksv_auth_free_saved_info(&saved);
    qzcl_ksv_auth_free_saved_info(&c);
}

}  // namespace
