/*
 * Builds a certificate authority and leaf certificates in memory with OpenSSL and writes them out
 * as PEM files. The first request for a key or a certificate makes the CA and both keys under
 * g_mutex; later requests share them. The file writers turn an object into PEM text in a memory
 * BIO, then store the text in a temporary directory made on first use.
 */
#include "support/qz_test_certs.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

namespace {

EVP_PKEY *g_ca_key, *g_leaf_key;
X509 *g_ca;
// Serial 1 belongs to the CA, so leaves count up from 2 and each gets its own. Guarded by g_mutex.
long g_serial = 2;
std::mutex g_mutex;

// Removes the directory when static objects are destroyed at exit; an empty path means none was
// made. The error_code overload keeps a failed removal from throwing out of the destructor.
struct dir_holder {
    std::string path;
    ~dir_holder()
    {
        if (!path.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
} g_dir;

void set_validity(X509 *x)
{
    // Valid from one hour ago to 24 hours ahead, so a peer whose clock is slightly behind still
    // accepts it.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
}

void add_ext(X509 *x, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so e still belongs to this function and is freed below.
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
}

// The caller holds g_mutex. A set g_ca marks the work as done, so the keys and the CA stay the
// same for the whole process.
void make_ca_locked()
{
    if (g_ca) return;
    g_ca_key = EVP_EC_gen("P-256");
    g_leaf_key = EVP_EC_gen("P-256");
    g_ca = X509_new();
    // X.509 counts versions from zero: 2 means v3, the version that allows extensions.
    X509_set_version(g_ca, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(g_ca), 1);
    set_validity(g_ca);
    X509_set_pubkey(g_ca, g_ca_key);
    X509_NAME *n = X509_get_subject_name(g_ca);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("stravo test CA"), -1,
                               -1, 0);
    X509_set_issuer_name(g_ca, n);
    add_ext(g_ca, g_ca, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(g_ca, g_ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    // "hash" is computed from the certificate's public key, so the key has to be set before this.
    add_ext(g_ca, g_ca, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers everything set above.
    X509_sign(g_ca, g_ca_key, EVP_sha256());
}

// Takes g_mutex through qz_test_certs_dir(). The mutex isn't recursive, so a caller that holds it
// would deadlock.
std::string write_file(const std::string &name, const std::string &bytes)
{
    std::string path = qz_test_certs_dir() + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    return path;
}

// Consumes b. The text is copied out first, because BIO_free releases the buffer p points into.
std::string bio_text(BIO *b)
{
    char *p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

}  // namespace

// The key is lent, not given: the whole process shares it, so callers must not free it.
EVP_PKEY *qz_test_ca_key()
{
    std::lock_guard<std::mutex> g(g_mutex);
    make_ca_locked();
    return g_ca_key;
}

X509 *qz_test_ca_cert()
{
    std::lock_guard<std::mutex> g(g_mutex);
    make_ca_locked();
    return g_ca;
}

EVP_PKEY *qz_test_leaf_key()
{
    std::lock_guard<std::mutex> g(g_mutex);
    make_ca_locked();
    return g_leaf_key;
}

X509 *qz_test_cert_make(const qz_test_cert_desc &desc)
{
    std::lock_guard<std::mutex> g(g_mutex);
    make_ca_locked();
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), g_serial++);
    set_validity(x);
    X509_set_pubkey(x, g_leaf_key);
    X509_NAME *n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("stravo tests"), -1, -1,
                               0);
    // The explicit length keeps a NUL inside the name: "a\0b" goes in as three bytes instead of
    // ending after "a".
    if (!desc.cn.empty())
        X509_NAME_add_entry_by_NID(n, NID_commonName, V_ASN1_IA5STRING,
                                   reinterpret_cast<const unsigned char *>(desc.cn.data()),
                                   static_cast<int>(desc.cn.size()), -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(g_ca));
    if (!desc.dns.empty() || desc.ip_san) {
        GENERAL_NAMES *names = sk_GENERAL_NAME_new_null();
        if (desc.ip_san) {
            GENERAL_NAME *gn = GENERAL_NAME_new();
            ASN1_OCTET_STRING *ip = ASN1_OCTET_STRING_new();
            const unsigned char lo[4] = {127, 0, 0, 1};
            ASN1_OCTET_STRING_set(ip, lo, 4);
            // Ownership moves up step by step: ip to gn here, gn to names by the push, so
            // GENERAL_NAMES_free releases them all.
            GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
            sk_GENERAL_NAME_push(names, gn);
        }
        for (const auto &d : desc.dns) {
            GENERAL_NAME *gn = GENERAL_NAME_new();
            ASN1_IA5STRING *s = ASN1_IA5STRING_new();
            ASN1_STRING_set(s, d.data(), static_cast<int>(d.size()));
            GENERAL_NAME_set0_value(gn, GEN_DNS, s);
            sk_GENERAL_NAME_push(names, gn);
        }
        X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, 0);
        GENERAL_NAMES_free(names);
    }
    add_ext(x, g_ca, NID_basic_constraints, "CA:FALSE");
    X509_sign(x, g_ca_key, EVP_sha256());
    return x;
}

std::string qz_test_certs_dir()
{
    std::lock_guard<std::mutex> g(g_mutex);
    if (g_dir.path.empty()) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qz_certs_XXXXXX").string();
        // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
        if (mkdtemp(tmpl.data())) g_dir.path = tmpl;
    }
    return g_dir.path;
}

std::string qz_test_write_certs(const std::string &name, const std::vector<X509 *> &certs)
{
    BIO *b = BIO_new(BIO_s_mem());
    for (X509 *x : certs) PEM_write_bio_X509(b, x);
    return write_file(name, bio_text(b));
}

std::string qz_test_write_key(const std::string &name, EVP_PKEY *key, const char *passphrase)
{
    BIO *b = BIO_new(BIO_s_mem());
    if (passphrase)
        PEM_write_bio_PrivateKey(b, key, EVP_aes_256_cbc(), reinterpret_cast<const unsigned char *>(passphrase),
                                 static_cast<int>(std::char_traits<char>::length(passphrase)), nullptr, nullptr);
    else
        PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    return write_file(name, bio_text(b));
}

std::string qz_test_write_text(const std::string &name, const std::string &text) { return write_file(name, text); }

std::string qz_test_ca_file()
{
    // A static local is initialized once even with several threads, so the file is written on the
    // first call and later calls return the same path.
    static std::string path = qz_test_write_certs("ca.pem", {qz_test_ca_cert()});
    return path;
}

std::string qz_test_localhost_cert_file()
{
    static std::string path = [] {
        X509 *x = qz_test_cert_make({"localhost", {"localhost"}});
        std::string p = qz_test_write_certs("localhost.pem", {x});
        X509_free(x);
        return p;
    }();
    return path;
}

std::string qz_test_leaf_key_file()
{
    static std::string path = qz_test_write_key("leaf.key", qz_test_leaf_key());
    return path;
}
