/*
 * Builds matching TLS 1.2 contexts for the two ends of a test connection. base() sets the version,
 * write modes and cipher list for both, then the server and client functions add what their end
 * needs: DH parameters, a PSK callback or the certificate. The PSK and the lazily made certificate
 * are shared by the process, so both ends must be made with the same mode.
 */
#include "support/clnt_async_tls.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>

namespace {

const unsigned char kPsk[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const char kIdentity[] = "clnt_async_test";

unsigned server_psk(SSL *, const char *identity, unsigned char *psk, unsigned max)
{
    // Returning 0 tells OpenSSL that there is no key, and the handshake fails.
    if (std::strcmp(identity, kIdentity) != 0 || max < sizeof(kPsk)) return 0;
    std::memcpy(psk, kPsk, sizeof(kPsk));
    return sizeof(kPsk);
}

unsigned client_psk(SSL *, const char *, char *identity, unsigned max_id, unsigned char *psk,
                    unsigned max_psk)
{
    // sizeof counts the terminator, 16 bytes for 15 characters, and the copy below includes it
    // because OpenSSL expects a terminated identity.
    if (max_id < sizeof(kIdentity) || max_psk < sizeof(kPsk)) return 0;
    std::memcpy(identity, kIdentity, sizeof(kIdentity));
    std::memcpy(psk, kPsk, sizeof(kPsk));
    return sizeof(kPsk);
}

// One key and self-signed certificate per process, for "localhost".
EVP_PKEY *g_key;
X509 *g_cert;

void make_cert()
{
    static std::once_flag once;
    // Server and client contexts both come here. A second run would replace the certificate that
    // earlier contexts present or trust.
    std::call_once(once, [] {
        g_key = EVP_RSA_gen(2048);
        g_cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(g_cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(g_cert), -3600);
        // Valid for a day from the first use; handshakes later than that fail verification.
        X509_gmtime_adj(X509_getm_notAfter(g_cert), 86400);
        X509_set_pubkey(g_cert, g_key);
        X509_NAME *n = X509_get_subject_name(g_cert);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
        // Issuer equal to subject makes it self-signed. The signature covers all fields, so
        // signing comes last.
        X509_set_issuer_name(g_cert, n);
        X509_sign(g_cert, g_key, EVP_sha256());
    });
}

SSL_CTX *base(const SSL_METHOD *m, clnt_async_tls_mode mode)
{
    SSL_CTX *ctx = SSL_CTX_new(m);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Partial writes, as the library's own contexts allow them.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    switch (mode) {
    case CAT_TLS_ADH:
        // OpenSSL refuses anonymous suites above security level 0, hence the level in the string.
        SSL_CTX_set_cipher_list(ctx, "ADH-AES256-GCM-SHA384:ADH-AES128-SHA256:@SECLEVEL=0");
        break;
    case CAT_TLS_PSK:
        SSL_CTX_set_cipher_list(ctx, "PSK-AES256-CBC-SHA:PSK-AES128-CBC-SHA");
        break;
    case CAT_TLS_CERT:
        SSL_CTX_set_cipher_list(ctx, "ECDHE-RSA-AES256-GCM-SHA384:AES256-SHA");
        break;
    }
    return ctx;
}

}  // namespace

SSL_CTX *clnt_async_tls_server_ctx(clnt_async_tls_mode mode)
{
    SSL_CTX *ctx = base(TLS_server_method(), mode);
    if (mode == CAT_TLS_ADH) SSL_CTX_set_dh_auto(ctx, 1);
    if (mode == CAT_TLS_PSK) SSL_CTX_set_psk_server_callback(ctx, server_psk);
    if (mode == CAT_TLS_CERT) {
        make_cert();
        // The context takes its own reference, so freeing it leaves the globals usable for the
        // next one.
        SSL_CTX_use_certificate(ctx, g_cert);
        SSL_CTX_use_PrivateKey(ctx, g_key);
    }
    return ctx;
}

SSL_CTX *clnt_async_tls_client_ctx(clnt_async_tls_mode mode)
{
    SSL_CTX *ctx = base(TLS_client_method(), mode);
    if (mode == CAT_TLS_PSK) SSL_CTX_set_psk_client_callback(ctx, client_psk);
    if (mode == CAT_TLS_CERT) {
        make_cert();
        // The self-signed certificate serves as its own root; without it in the store, peer
        // verification would reject the server.
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), g_cert);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    return ctx;
}
