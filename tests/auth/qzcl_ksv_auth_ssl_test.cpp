// TLS contexts of a connection slot against in-process OpenSSL servers:
// the four modes, the pre-shared key of one handshake, certificate and
// chain loading, the host-name checks and the job-log text.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "auth/qzcl_ksv_auth.h"
#include "auth/qzcl_ksv_auth_ssl.h"
#include "runtime/qz_log.h"
#include "support/qz_test_certs.h"
#include "support/qzcl_auth_ops_fake.h"
#include "qzcl_tls_test_util.h"

namespace {

// Follows a connection's TLS context record from loading CA, certificate, chain and key files,
// through sessions and their pre-shared keys, to handshakes with in-process servers and the
// host-name check that comes after them. ssl_rec initialises a record and frees its contexts at
// the end of its scope, so sessions are freed inside that scope. The tls_test fixture keeps fake
// ops in place, without which no session can be created. Tables of inputs and error numbers cover
// the file loaders, the name rules and the text helpers without a handshake.
struct ssl_rec {
    qzcl_ksv_ssl_ctx_t rec{};
    ssl_rec() { qzcl_ksv_init_ssl_ctx(&rec); }
    ~ssl_rec() { qzcl_ksv_ssl_ctx_free_all(&rec); }
};

// Tests that make contexts or sessions use this fixture; the checks on bare certificates, the log
// text and the hexadecimal helper do without ops.
struct tls_test : ::testing::Test {
    qzcl_auth_ops_fake ops;
};

qzcl_ksv_ssl_info_t one_way(qz_uint32_t flags = QZCL_SSL_VERIFY_SERVER_HOST)
{
    // The returned structure holds just a pointer to this text, so the string is static; a local
    // one would be gone on return.
    static std::string ca = qz_test_ca_file();
    return {QZCL_SSL_MODE_1WAY, 2, ca.c_str(), nullptr, nullptr, nullptr, nullptr, flags};
}

struct two_way_files {
    std::string ca = qz_test_ca_file(), key = qz_test_leaf_key_file(), cert, chain;
    two_way_files()
    {
        X509 *c = qz_test_cert_make({"client.example.com", {"client.example.com"}});
        cert = qz_test_write_certs("client.pem", {c});
        chain = qz_test_write_certs("chain1.pem", {qz_test_ca_cert()});
        X509_free(c);
    }
    // The result borrows its pointers from this object's strings, so the object must outlive every
    // use of it.
    qzcl_ksv_ssl_info_t info() const
    {
        return {QZCL_SSL_MODE_2WAY, 1, ca.c_str(), nullptr, cert.c_str(), key.c_str(), chain.c_str(),
                QZCL_SSL_VERIFY_SERVER_HOST};
    }
};

// The three fields get different bytes: psk runs from 1 to 32, server_nonce from 0x80 to 0x9F, and
// dh_secret starts at 0xF0 and ends at 0xCF. A handshake that took the wrong field would therefore
// present the wrong identity or key.
qzcl_ksv_auth_ctx_t psk_auth()
{
    qzcl_ksv_auth_ctx_t a{};
    for (int i = 0; i < 32; i++) {
        a.psk[i] = static_cast<unsigned char>(i + 1);
        a.server_nonce[i] = static_cast<unsigned char>(0x80 + i);
    }
    for (int i = 0; i < 64; i++) a.dh_secret[i] = static_cast<unsigned char>(0xF0 ^ i);
    return a;
}

const std::set<std::string> kAnonSuites = {"ADH-AES256-GCM-SHA384", "ADH-AES128-GCM-SHA256", "ADH-AES256-SHA256",
                                           "ADH-AES128-SHA256",     "ADH-AES256-SHA",        "ADH-AES128-SHA"};
const std::set<std::string> kPskSuites = {"PSK-AES256-CBC-SHA", "PSK-AES128-CBC-SHA"};

TEST_F(tls_test, EveryModeSpeaksTls12WithItsSuites)
{
    two_way_files f;
    ssl_rec r;
    qzcl_ksv_ssl_info_t i1 = one_way(), i2 = f.info();
    ASSERT_EQ(qzcl_ksv_load_ssl_ctx(&r.rec, &i1), nullptr);
    ASSERT_EQ(qzcl_ksv_load_ssl_ctx(&r.rec, &i2), nullptr);
    // The certificate, chain and key flags must come from i2, since i1 names no client files.
    EXPECT_TRUE(r.rec.loaded_1w && r.rec.loaded_2w && r.rec.cert_loaded && r.rec.chain_loaded && r.rec.key_loaded);

    auto auth = psk_auth();
    std::string identity, key;
    // identity and key are captured by reference, so the values assigned after this line are the
    // ones the server sees.
    qz_psk_lookup lookup = [&](const std::string &id) { return id == identity ? key : std::string(); };
    identity = qz_tls_psk_text(auth.psk, 32);
    key = identity + '\0';

    struct row {
        qz_uint32_t mode;
        SSL_CTX *server;
        const std::set<std::string> *suites;
    } rows[] = {{1, qz_tls_server_cert(false), nullptr},
                {2, qz_tls_server_cert(true), nullptr},
                {3, qz_tls_server_anon(), &kAnonSuites},
                {4, qz_tls_server_psk(&lookup), &kPskSuites}};
    for (const auto &row : rows) {
        SSL *s = qzcl_ksv_ssl_session_create(&r.rec, row.mode);
        ASSERT_NE(s, nullptr) << row.mode;
        // The pointer is borrowed from the session and must not be freed here.
        SSL_CTX *c = SSL_get_SSL_CTX(s);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(c), TLS1_2_VERSION);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(c), TLS1_2_VERSION);
        if (row.mode == 4) {
            // The key belongs to a single session, so it has to be set on this one before its
            // handshake.
            ASSERT_EQ(qzcl_ksv_auth_set_psk_credentials(s, &auth, 36), nullptr);
        }
        qz_tls_result res = qz_tls_handshake(s, row.server);
        EXPECT_TRUE(res.ok) << row.mode;
        EXPECT_EQ(res.version, "TLSv1.2") << row.mode;
        // The certificate rows carry no suite set, and any TLS 1.2 suite is accepted for them.
        if (row.suites) {
            EXPECT_TRUE(row.suites->count(res.cipher)) << res.cipher;
        }
        // Mode 3 has no server certificate either, yet returns no error because the check is
        // skipped for it; mode 4 runs the check and gets 5401.
        qz_err_t *e = qzcl_ksv_verify_server_cert(s, "localhost", QZCL_SSL_VERIFY_SERVER_HOST, row.mode);
        // A PSK server sends no certificate at all.
        EXPECT_EQ(qz_errno(e), row.mode == 4 ? 5401 : 0) << qz_errstr(e);
        SSL_free(s);
        SSL_CTX_free(row.server);
    }
    EXPECT_TRUE(r.rec.configured_anon && r.rec.configured_psk);
    EXPECT_GT(qzcl_auth_ops_fake::ssl_ctx_locks(), 0);
}

TEST_F(tls_test, CertificateModeRefusesAServerOfAnotherCa)
{
    ssl_rec r;
    qzcl_ksv_ssl_info_t i1 = one_way();
    ASSERT_EQ(qzcl_ksv_load_ssl_ctx(&r.rec, &i1), nullptr);
    // A server whose certificate is its own, not the test CA's.
    SSL_CTX *srv = qz_tls_server_base("ECDHE-ECDSA-AES128-SHA");
    EVP_PKEY *k = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    X509_set_pubkey(x, k);
    // Starting a minute in the past keeps the certificate from being not yet valid through clock
    // rounding; the unknown issuer should be the one reason for refusal.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
    // Issuer equal to subject, together with the signature by its own key, makes the certificate
    // self-signed.
    X509_set_issuer_name(x, X509_get_subject_name(x));
    // The signature covers the fields set above, so signing has to come last.
    X509_sign(x, k, EVP_sha256());
    SSL_CTX_use_certificate(srv, x);
    SSL_CTX_use_PrivateKey(srv, k);
    SSL *s = qzcl_ksv_ssl_session_create(&r.rec, 1);
    // The refusal must come from the handshake itself, before any host-name check is called.
    EXPECT_FALSE(qz_tls_handshake(s, srv).ok);
    SSL_free(s);
    SSL_CTX_free(srv);
    X509_free(x);
    EVP_PKEY_free(k);
}

TEST_F(tls_test, PskIdentityAndKeyByVersion)
{
    auto auth = psk_auth();
    std::string seen_identity;
    std::string want_key;
    // The key is returned whatever identity arrives, so a wrong identity shows up in the
    // comparison below and not as an unexplained handshake failure.
    qz_psk_lookup lookup = [&](const std::string &id) {
        seen_identity = id;
        return want_key;
    };
    SSL_CTX *srv = qz_tls_server_psk(&lookup);
    ssl_rec r;
    struct row {
        qz_uint32_t version;
        std::string identity, key;
    } rows[] = {{36, qz_tls_psk_text(auth.psk, 32), qz_tls_psk_text(auth.psk, 32) + '\0'},
                {37, qz_tls_psk_text(auth.server_nonce, 32), qz_tls_psk_text(auth.dh_secret, 64) + '\0'}};
    for (const auto &row : rows) {
        want_key = row.key;
        SSL *s = qzcl_ksv_ssl_session_create(&r.rec, 4);
        ASSERT_EQ(qzcl_ksv_auth_set_psk_credentials(s, &auth, row.version), nullptr);
        EXPECT_TRUE(qz_tls_handshake(s, srv).ok) << row.version;
        EXPECT_EQ(seen_identity, row.identity);
        // 32 bytes make 64 digits and a NUL, 65 in all; 64 bytes make 128 and a NUL, 129 in all.
        EXPECT_EQ(row.key.size(), row.version == 36 ? 65u : 129u);
        SSL_free(s);
        // The values served one handshake: a session without new ones fails
        // in the callback.
        s = qzcl_ksv_ssl_session_create(&r.rec, 4);
        EXPECT_FALSE(qz_tls_handshake(s, srv).ok);
        SSL_free(s);
    }
    SSL_CTX_free(srv);
}

TEST_F(tls_test, PskAfterALoginWithoutKeyIsRefused)
{
    ssl_rec r;
    SSL *s = qzcl_ksv_ssl_session_create(&r.rec, 4);
    qzcl_ksv_auth_ctx_t zero{};
    // Both versions are tried because they draw on different fields: psk below 37, server_nonce
    // and dh_secret from 37.
    for (qz_uint32_t v : {36u, 37u}) {
        qz_err_t *e = qzcl_ksv_auth_set_psk_credentials(s, &zero, v);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(qz_errno(e), 5045);
    }
    SSL_free(s);
}

TEST_F(tls_test, ModeOutsideOneToFourMakesNothing)
{
    ssl_rec r;
    // 0 and 5 lie just outside the range; 0xFFFFFFFF would pass as -1 if the mode were compared as
    // a signed number.
    for (qz_uint32_t m : {0u, 5u, 0xFFFFFFFFu}) {
        EXPECT_EQ(qzcl_ksv_ssl_session_create(&r.rec, m), nullptr);
        EXPECT_EQ(qzcl_ksv_create_ssl_ctx(&r.rec, m), nullptr);
    }
    // A refused mode must not have been used as an index into the context array.
    for (SSL_CTX *c : r.rec.ctx) EXPECT_EQ(c, nullptr);
    // Nothing registered: no session, and loading reports 5045.
    qzcl_auth_ops_register(nullptr);
    EXPECT_EQ(qzcl_ksv_ssl_session_create(&r.rec, 3), nullptr);
    qzcl_ksv_ssl_info_t i1 = one_way();
    qz_err_t *e = qzcl_ksv_load_ssl_ctx(&r.rec, &i1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), 5045);
}

TEST(QzclX509, HostCheckTable)
{
    // The lengths are given because a plain literal would stop at its NUL: 15 + 1 + 5 is 21 for
    // the first, 4 + 1 + 5 is 10 for the second.
    const std::string nul_san("qzr.example.com\0.evil", 21), nul_cn("host\0.evil", 10);
    // The codes tell the causes apart: 5004 when no DNS entry matches or there is no name at all,
    // 5400 when the common name differs, 5402 when a name contains a NUL. A NUL must be refused
    // because a C string comparison would stop there and take the name for the host.
    struct row {
        qz_test_cert_desc desc;
        const char *host;
        qz_errno_t code;
    } rows[] = {
        {{"other.example.com", {"qzr.example.com"}}, "QZR.EXAMPLE.COM", 0},
        // A certificate that names DNS entries is judged by them alone.
        {{"other.example.com", {"qzr.example.com"}}, "other.example.com", 5004},
        {{"other.example.com", {"qzr.example.com"}}, "third.example.com", 5004},
        {{"", {"a.example.com", "qzr.example.com"}}, "qzr.example.com", 0},
        {{"", {"*.example.com"}}, "a.example.com", 5004},  // no wildcards
        {{"qzr.example.com", {nul_san}}, "qzr.example.com", 5402},
        // The common name counts only without DNS entries.
        {{"Qzr.Example.Com", {}}, "qzr.example.com", 0},
        {{"qzr.example.com", {}}, "third.example.com", 5400},
        {{"qzr.example.com", {}, true}, "qzr.example.com", 0},  // an IP entry only
        {{nul_cn, {}}, "host", 5402},
        {{"", {}}, "host", 5004},
    };
    for (const auto &r : rows) {
        X509 *x = qz_test_cert_make(r.desc);
        qz_err_t *e = qzcl_X509_verify_host(x, r.host);
        EXPECT_EQ(qz_errno(e), r.code) << r.host << " " << r.desc.cn << ": " << qz_errstr(e);
        X509_free(x);
    }
    X509 *x = qz_test_cert_make({"", {"file.example.com"}});
    std::string f = qz_test_write_certs("hostcheck.pem", {x});
    X509_free(x);
    EXPECT_EQ(qzcl_verify_host_from_cert_file(f.c_str(), "file.example.com"), nullptr);
    EXPECT_EQ(qz_errno(qzcl_verify_host_from_cert_file("/nonexistent/x.pem", "h")), 5008);
    EXPECT_EQ(qz_errno(qzcl_X509_verify_host(nullptr, "h")), 5008);
}

TEST_F(tls_test, ServerCertificateCheckNeedsItsBit)
{
    X509 *x = qz_test_cert_make({"", {"other"}});
    ssl_rec r;
    SSL *s = qzcl_ksv_ssl_session_create(&r.rec, 3);
    EXPECT_EQ(qz_errno(qzcl_ksv_verify_server_cert(nullptr, "h", 1, 1)), 5008);
    // This session has had no handshake and so holds no peer certificate. It passes with the bit
    // clear, and also in mode 3; bit and mode 1 together reach the certificate and give 5401.
    EXPECT_EQ(qzcl_ksv_verify_server_cert(s, "h", 0, 1), nullptr);
    EXPECT_EQ(qzcl_ksv_verify_server_cert(s, "h", 1, 3), nullptr);
    EXPECT_EQ(qz_errno(qzcl_ksv_verify_server_cert(s, "h", 1, 1)), 5401);
    SSL_free(s);
    X509_free(x);
}

// The log callback takes no user argument, so what it collects has to live in a global.
std::vector<std::string> g_lines;
void capture(int level, const char *line)
{
    if (level <= QZ_LOG_WARNING) g_lines.push_back(line);
}

TEST_F(tls_test, CertificateSetUpWithoutHostCheckWarns)
{
    ASSERT_EQ(qz_log_client_register_cbfn(capture), 0);
    // Emptied after registration, so the search covers what the load below writes.
    g_lines.clear();
    ssl_rec r;
    qzcl_ksv_ssl_info_t i1 = one_way(0);
    EXPECT_EQ(qzcl_ksv_load_ssl_ctx(&r.rec, &i1), nullptr);
    bool warned = std::any_of(g_lines.begin(), g_lines.end(),
                              [](const std::string &l) { return l.find("not checked") != std::string::npos; });
    EXPECT_TRUE(warned);
    g_lines.clear();
    // A second record keeps the contexts loaded by the first call out of this one.
    ssl_rec r2;
    i1 = one_way(QZCL_SSL_VERIFY_SERVER_HOST);
    EXPECT_EQ(qzcl_ksv_load_ssl_ctx(&r2.rec, &i1), nullptr);
    EXPECT_TRUE(std::none_of(g_lines.begin(), g_lines.end(),
                             [](const std::string &l) { return l.find("not checked") != std::string::npos; }));
    // Without this, capture would stay registered and go on collecting lines from later tests.
    qz_log_client_deregister_cbfn(capture);
}

int extra_certs(SSL_CTX *c)
{
    STACK_OF(X509) *s = nullptr;
    // The stack still belongs to the context and must not be freed; it is null when there are no
    // certificates, which counts as 0.
    SSL_CTX_get_extra_chain_certs(c, &s);
    return s ? sk_X509_num(s) : 0;
}

TEST_F(tls_test, ChainFiles)
{
    std::vector<X509 *> certs;
    for (int i = 0; i < 13; i++) certs.push_back(qz_test_cert_make({"chain" + std::to_string(i), {}}));
    std::string thirteen = qz_test_write_certs("chain13.pem", certs);
    for (X509 *x : certs) X509_free(x);
    // Thirteen certificates in a file are no error, but 11 of them reach the context. An empty
    // file name succeeds with nothing loaded, whereas an existing file without a certificate gives
    // 5006 and a missing one 5049.
    struct row {
        std::string file;
        qz_errno_t code;
        int added;
    } rows[] = {{thirteen, 0, 11},
                {qz_test_write_text("empty.pem", ""), 5006, 0},
                {qz_test_write_text("garbage.pem", "not a certificate\n"), 5006, 0},
                {"", 0, 0},
                {qz_test_certs_dir() + "/missing.pem", 5049, 0}};
    for (const auto &r : rows) {
        ssl_rec rec;
        SSL_CTX *c = qzcl_ksv_create_ssl_ctx(&rec.rec, 2);
        qz_err_t *e = qzcl_ksv_load_ssl_clnt_chain_cert(&rec.rec, c, r.file.c_str(), SSL_FILETYPE_PEM);
        EXPECT_EQ(qz_errno(e), r.code) << r.file;
        EXPECT_EQ(extra_certs(c), r.added) << r.file;
        // chain_loaded follows what was added and not the return code: the empty name returns
        // success and still leaves it 0.
        EXPECT_EQ(rec.rec.chain_loaded, r.added ? 1u : 0u);
    }
    // A chain file that cannot be read.
    std::string locked = qz_test_write_text("locked.pem", "x");
    chmod(locked.c_str(), 0);
    // Root can read a file whatever its permission bits, so the 5075 case cannot be produced under
    // that user.
    if (geteuid() != 0) {
        ssl_rec rec;
        SSL_CTX *c = qzcl_ksv_create_ssl_ctx(&rec.rec, 2);
        EXPECT_EQ(qz_errno(qzcl_ksv_load_ssl_clnt_chain_cert(&rec.rec, c, locked.c_str(), SSL_FILETYPE_PEM)), 5075);
    }
}

TEST_F(tls_test, CaLocations)
{
    std::string ca = qz_test_ca_file(), dir = qz_test_certs_dir(), missing = dir + "/none.pem";
    // A missing file is accepted as long as the directory exists; 5049 needs both to be unusable,
    // and 5008 stands for no location given at all.
    struct row {
        const char *file, *dir;
        qz_errno_t code;
    } rows[] = {{missing.c_str(), dir.c_str(), 0},
                {ca.c_str(), dir.c_str(), 0},
                {ca.c_str(), nullptr, 0},
                {missing.c_str(), nullptr, 5049},
                {missing.c_str(), "/nonexistent-dir", 5049},
                {nullptr, nullptr, 5008}};
    for (const auto &r : rows) {
        // A new record per row keeps a CA loaded by an earlier row from hiding a failure.
        ssl_rec rec;
        SSL_CTX *c = qzcl_ksv_create_ssl_ctx(&rec.rec, 1);
        EXPECT_EQ(qz_errno(qzcl_ksv_load_ssl_ca(c, r.file, r.dir)), r.code) << (r.file ? r.file : "-");
    }
}

TEST_F(tls_test, ClientKeyFiles)
{
    two_way_files f;
    std::string enc = qz_test_write_key("enc.key", qz_test_leaf_key(), "passphrase");
    EVP_PKEY *other = EVP_EC_gen("P-256");
    std::string wrong = qz_test_write_key("wrong.key", other);
    EVP_PKEY_free(other);
    struct row {
        std::string key;
        qz_errno_t code;
    // OpenSSL 3 refuses a key of another certificate as it loads it.
    } rows[] = {{f.key, 0}, {enc, 5008}, {wrong, 5008}, {qz_test_certs_dir() + "/none.key", 5049}, {"", 5008}};
    for (const auto &r : rows) {
        ssl_rec rec;
        SSL_CTX *c = qzcl_ksv_create_ssl_ctx(&rec.rec, 2);
        // The certificate goes in before the key, because the key is matched against it; the row
        // with another certificate's key depends on this order.
        ASSERT_EQ(qzcl_ksv_load_ssl_clnt_cert(&rec.rec, c, f.cert.c_str(), SSL_FILETYPE_PEM, 0), nullptr);
        // An encrypted key fails at once: the context's passphrase callback
        // refuses, so the library never asks on the terminal.
        pem_password_cb *cb = SSL_CTX_get_default_passwd_cb(c);
        ASSERT_NE(cb, nullptr);
        char pass[16];
        // OpenSSL takes a result of 0 or less as no passphrase, which makes reading the encrypted
        // key fail.
        EXPECT_LE(cb(pass, sizeof(pass), 0, SSL_CTX_get_default_passwd_cb_userdata(c)), 0);
        EXPECT_EQ(qz_errno(qzcl_ksv_load_ssl_clnt_pk(&rec.rec, c, r.key.c_str(), SSL_FILETYPE_PEM)), r.code)
            << r.key;
    }
}

TEST_F(tls_test, ClientCertificateNamesTheClient)
{
    char host[256];
    ASSERT_EQ(qzcl_nfs_get_full_host_name(host, sizeof(host)), nullptr);
    // One certificate carries the name this machine reports for itself, so the test does not
    // depend on where it runs.
    X509 *mine = qz_test_cert_make({"", {host}}), *other = qz_test_cert_make({"", {"someone-else.example"}});
    std::string fm = qz_test_write_certs("mine.pem", {mine}), fo = qz_test_write_certs("other.pem", {other});
    X509_free(mine);
    X509_free(other);
    EXPECT_EQ(qzcl_ksv_verify_client_cert(fm.c_str(), QZCL_SSL_VERIFY_CLIENT_HOST), nullptr);
    EXPECT_EQ(qz_errno(qzcl_ksv_verify_client_cert(fo.c_str(), QZCL_SSL_VERIFY_CLIENT_HOST)), 5004);
    // The same file that was refused above passes once the host bit is clear.
    EXPECT_EQ(qzcl_ksv_verify_client_cert(fo.c_str(), 0), nullptr);
    EXPECT_EQ(qz_errno(qzcl_ksv_verify_client_cert(nullptr, 2)), 5008);
    ssl_rec rec;
    SSL_CTX *c = qzcl_ksv_create_ssl_ctx(&rec.rec, 2);
    EXPECT_EQ(qz_errno(qzcl_ksv_load_ssl_clnt_cert(&rec.rec, c, fo.c_str(), SSL_FILETYPE_PEM, 2)), 5004);
    // The name is refused before the certificate counts as loaded, so the flag stays 0.
    EXPECT_EQ(rec.rec.cert_loaded, 0u);
}

TEST(QzclFormSslString, Table)
{
    // The longest text here has 20 characters, so 21 bytes suffice with the NUL and 20 do not. A
    // state other than 1 gives enc=off whatever the mode; an unknown strength such as 9 drops its
    // word, and an unknown mode and strength leave enc=on.
    struct row {
        qz_uint32_t state, mode, strength;
        size_t size;
        qz_errno_t code;
        const char *text;
    } rows[] = {
        {1, 4, 2, 21, 0, "2way_pwd_high_enc=on"}, {1, 4, 2, 20, 5008, nullptr}, {0, 4, 2, 50, 0, "enc=off"},
        {2, 1, 1, 50, 0, "enc=off"},              {1, 3, 2, 50, 0, "anon_high_enc=on"}, {1, 1, 1, 50, 0, "1way_med_enc=on"},
        {1, 2, 9, 50, 0, "2way_enc=on"},          {1, 7, 7, 50, 0, "enc=on"},
    };
    for (const auto &r : rows) {
        char buf[64] = "";
        qz_err_t *e = qzcl_form_ssl_string(r.state, r.mode, r.strength, buf, r.size);
        EXPECT_EQ(qz_errno(e), r.code);
        if (r.text) {
            EXPECT_STREQ(buf, r.text);
        }
    }
    qz_err_t *e = qzcl_form_ssl_string(1, 1, 1, nullptr, 50);
    EXPECT_NE(std::strstr(qz_errstr(e), "Null ptr for stravo string"), nullptr);
    // The text for these values needs just 16 bytes, yet 20 is refused, so the limit does not
    // depend on the text. The buffer is merely the pointer e itself: the size must be rejected
    // before anything is written.
    e = qzcl_form_ssl_string(1, 1, 1, reinterpret_cast<char *>(&e), 20);
    EXPECT_NE(std::strstr(qz_errstr(e), "Stravo ssl string length too small"), nullptr);
}

TEST(QzclBinToHex, LowerCaseTerminated)
{
    const unsigned char b[] = {0x00, 0xAB, 0x7F};
    // Two digits for each of three bytes and the NUL make 7.
    char out[7];
    qzcl_bin_to_hex(b, 3, out);
    EXPECT_STREQ(out, "00ab7f");
    // Length 0 must still write the terminator, or the earlier text would remain in out.
    qzcl_bin_to_hex(b, 0, out);
    EXPECT_STREQ(out, "");
}

}  // namespace
