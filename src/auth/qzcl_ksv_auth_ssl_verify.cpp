// Host-name checks of certificates: DNS names of the subject alternative
// names, the common name only for a certificate that names no DNS entry,
// and never a name that holds a NUL.
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "auth/qzcl_ksv_auth.h"
#include "auth/qzcl_ksv_auth_ssl.h"
#include "runtime/qz_log.h"

namespace {

bool same_name(const unsigned char *name, size_t len, const char *host)
{
    return len == std::strlen(host) && strncasecmp(reinterpret_cast<const char *>(name), host, len) == 0;
}

int no_passphrase(char *, int, int, void *) { return -1; }

}  // namespace

qz_err_t *qzcl_X509_verify_host_from_SAN(X509 *cert, const char *host, int *cn_allowed)
{
    int dummy = 0;
    int &cn = cn_allowed ? *cn_allowed : dummy;
    cn = 0;
    if (!cert || !host) {
        qz_log(2, QZ_LOG_ERR, nullptr, "Stravo ssl invalid arg in validate cert");
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Stravo ssl invalid arg in validate cert");
    }
    auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    int count = names ? sk_GENERAL_NAME_num(names) : 0;
    qz_err_t *err = nullptr;
    bool any_dns = false, matched = false;
    for (int i = 0; i < count && !err && !matched; i++) {
        const GENERAL_NAME *gn = sk_GENERAL_NAME_value(names, i);
        if (!gn) {
            err = qz_err_fmt(QZ_ERR_UNMATCHED, "Stravo ssl null general name for extension");
            any_dns = true;  // a broken list is judged by itself
            break;
        }
        if (gn->type != GEN_DNS) continue;
        any_dns = true;
        const unsigned char *data = ASN1_STRING_get0_data(gn->d.dNSName);
        size_t len = static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName));
        if (!data || std::memchr(data, 0, len)) {
            err = qz_err_fmt(QZ_ERR_SSL_BAD_CERT, "Stravo ssl bad certificate");
            break;
        }
        matched = same_name(data, len, host);
    }
    GENERAL_NAMES_free(names);
    if (matched) return nullptr;
    if (!err) err = qz_err_fmt(QZ_ERR_UNMATCHED, "Stravo ssl no matching extension to verify FQDN");
    cn = !any_dns;
    return err;
}

qz_err_t *qzcl_X509_verify_host_from_SN(X509 *cert, const char *host)
{
    if (!cert || !host) return qz_err_fmt(QZ_ERR_INVALID_ARG, "Stravo invalid arg in validate cert");
    X509_NAME *subject = X509_get_subject_name(cert);
    int idx = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    const ASN1_STRING *cn = idx >= 0 ? X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx)) : nullptr;
    unsigned char *text = nullptr;
    int len = cn ? ASN1_STRING_to_UTF8(&text, cn) : -1;
    if (len < 0) return qz_err_fmt(QZ_ERR_UNMATCHED, "Stravo ssl no subject name to verify FQDN");
    qz_err_t *err = nullptr;
    // The name's own length counts: "host\0.evil" is not "host".
    if (std::memchr(text, 0, static_cast<size_t>(len))) {
        err = qz_err_fmt(QZ_ERR_SSL_BAD_CERT, "Stravo ssl bad certificate");
    } else {
        qz_log(2, QZ_LOG_INFO, nullptr, "Stravo hostname from SN: %s", reinterpret_cast<char *>(text));
        if (!same_name(text, static_cast<size_t>(len), host))
            err = qz_err_fmt(QZ_ERR_SSL_CERT_FQDN_NO_MATCH, "Stravo ssl no match FQDN in cert");
    }
    OPENSSL_free(text);
    return err;
}

qz_err_t *qzcl_X509_verify_host(X509 *cert, const char *host)
{
    int cn_allowed = 0;
    qz_err_t *e = qzcl_X509_verify_host_from_SAN(cert, host, &cn_allowed);
    if (!e) {
        qz_log(2, QZ_LOG_INFO, nullptr, "Stravo ssl verify hostname from SAN success, host:%s", host);
        return nullptr;
    }
    // A certificate that names DNS entries is judged by them alone.
    if (!cn_allowed || qz_errno(e) == QZ_ERR_INVALID_ARG) {
        qz_log(2, QZ_LOG_ERR, nullptr, "Stravo ssl verify hostname from SAN failed, host:%s, error=%d, errstr=%s",
               host ? host : "", qz_errno(e), qz_errstr(e));
        return e;
    }
    e = qzcl_X509_verify_host_from_SN(cert, host);
    if (e) {
        qz_log(2, QZ_LOG_ERR, nullptr, "Stravo ssl verify hostname from SN failed, host:%s, error=%d, errstr=%s",
               host, qz_errno(e), qz_errstr(e));
        return e;
    }
    qz_log(2, QZ_LOG_INFO, nullptr, "Stravo ssl verify hostname from SN success, host:%s", host);
    return nullptr;
}

qz_err_t *qzcl_verify_host_from_cert_file(const char *file, const char *host)
{
    FILE *f = file ? std::fopen(file, "r") : nullptr;
    if (!f) return qz_err_fmt(QZ_ERR_INVALID_ARG, "Stravo ssl access cert file null ptr");
    X509 *cert = PEM_read_X509(f, nullptr, no_passphrase, nullptr);
    std::fclose(f);
    if (!cert) return qz_err_fmt(QZ_ERR_INVALID_ARG, "Stravo ssl read cert file null ptr");
    qz_err_t *e = qzcl_X509_verify_host(cert, host);
    X509_free(cert);
    return e;
}

qz_err_t *qzcl_ksv_verify_client_cert(const char *file, qz_uint32_t cert_verify_flag)
{
    if (!file) return qz_err_fmt(QZ_ERR_INVALID_ARG, "Stravo ssl verify clnt cert null ptr");
    if (!(cert_verify_flag & QZCL_SSL_VERIFY_CLIENT_HOST)) return nullptr;
    qz_log(2, QZ_LOG_INFO, nullptr, "Stravo SSL plugin verify clnt cert FQDN");
    char host[QZCL_KSV_HOST_LEN];
    if (qz_err_t *e = qzcl_nfs_get_full_host_name(host, sizeof(host))) return e;
    return qzcl_verify_host_from_cert_file(file, host);
}

qz_err_t *qzcl_ksv_verify_server_cert(SSL *ssl, const char *host, qz_uint32_t cert_verify_flag, qz_uint32_t mode)
{
    if (!ssl || !host) return qz_err_fmt(QZ_ERR_INVALID_ARG, "Stravo ssl verify server cert null ptr");
    if (mode == QZCL_SSL_MODE_ANON) return nullptr;
    if (!(cert_verify_flag & QZCL_SSL_VERIFY_SERVER_HOST)) return nullptr;
    X509 *cert = SSL_get1_peer_certificate(ssl);
    if (!cert) return qz_err_fmt(QZ_ERR_SSL_NO_PEER_CERT, "Stravo ssl no peer cert");
    qz_err_t *e = qzcl_X509_verify_host(cert, host);
    X509_free(cert);
    return e;
}
