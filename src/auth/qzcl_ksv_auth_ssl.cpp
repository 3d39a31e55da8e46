// TLS contexts of a connection slot: making them (TLS 1.2 only, the mode's
// suites), loading CA, client certificate, chain and key, sessions, and
// the pre-shared key handed to one handshake.
#include "auth/qzcl_ksv_auth_ssl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cstring>
#include <mutex>

#include "auth/qzcl_ksv_auth.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

namespace {

// Anonymous suites use no certificate, and OpenSSL leaves them out above security level 0, hence
// the suffix. Without it these names would be accepted in the list but not offered.
const char kAnonCiphers[] =
    "ADH-AES256-GCM-SHA384 ADH-AES128-GCM-SHA256 ADH-AES256-SHA256 ADH-AES128-SHA256 ADH-AES256-SHA "
    "ADH-AES128-SHA:@SECLEVEL=0";
// These suites authenticate by the shared key alone, and they can be used under TLS 1.2, the one
// version that make_ctx permits.
const char kPskCiphers[] = "PSK-AES256-CBC-SHA PSK-AES128-CBC-SHA";

void log_info(const char *fmt, ...) QZ_PRINTF_FMT(1, 2);
void log_info(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    qz_vlog(2, QZ_LOG_INFO, nullptr, fmt, ap);
    va_end(ap);
}

void log_warn(const char *fmt, ...) QZ_PRINTF_FMT(1, 2);
void log_warn(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    qz_vlog(2, QZ_LOG_WARNING, nullptr, fmt, ap);
    va_end(ap);
}

// A null or empty path counts as missing. This tests presence, not permission: an unreadable file
// passes here and fails later in the OpenSSL call that opens it.
bool exists(const char *path) { return path && *path && access(path, F_OK) == 0; }

// The identity and key of one PSK handshake, carried by its session.
struct psk_values {
    // Raw bytes; the callback sends them as hexadecimal text.
    unsigned char identity[QZCL_KSV_NONCE_LEN];
    // Must have room for the longer of the two keys that qzcl_ksv_auth_set_psk_credentials copies
    // in.
    unsigned char key[QZCL_KSV_DH_SECRET_KEEP];
    // Bytes of key in use, counted before the conversion to hexadecimal.
    unsigned int key_len;
};

// OpenSSL calls this when an SSL object is freed, so the key is wiped even if its handshake never
// ran. The pointer is null when no values were attached or they have already been used.
void psk_values_free(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *)
{
    if (ptr) OPENSSL_clear_free(ptr, sizeof(psk_values));
}

int psk_index()
{
    static int index = -1;
    static std::once_flag once;
    // One index serves the whole process. call_once keeps two threads from registering one each,
    // which would have them look in different slots. A failed registration leaves a negative index
    // for good, so callers test for it.
    std::call_once(once, [] { index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, psk_values_free); });
    return index;
}

void drop_psk_values(SSL *ssl)
{
    int idx = psk_index();
    if (idx < 0) return;
    void *old = SSL_get_ex_data(ssl, idx);
    // The slot is emptied before the memory is freed; otherwise psk_values_free would later free
    // the same pointer again.
    SSL_set_ex_data(ssl, idx, nullptr);
    if (old) OPENSSL_clear_free(old, sizeof(psk_values));
}

// Combines the bytes without stopping early, so the time taken doesn't tell where the first
// non-zero byte lies.
bool all_zero(const unsigned char *p, size_t n)
{
    unsigned char acc = 0;
    for (size_t i = 0; i < n; i++) acc |= p[i];
    return acc == 0;
}

// Makes the context of a mode (1 to 4) with what every mode shares.
SSL_CTX *make_ctx(qzcl_ksv_ssl_ctx_t *rec, qz_uint32_t mode)
{
    // The new context is returned without being stored in rec; the caller must put it in its slot
    // or free it.
    SSL_CTX *c = SSL_CTX_new(TLS_client_method());
    if (!c) {
        qzcl_ksv_dump_ssl_errors();
        log_warn("%s: SSL_CTX_new for stravo qzcl returned NULL\n", __func__);
        return nullptr;
    }
    // TLS 1.2 and nothing else: the options alone would leave 1.3 on.
    SSL_CTX_set_options(c, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
    if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION) != 1) {
        qzcl_ksv_dump_ssl_errors();
        SSL_CTX_free(c);
        return nullptr;
    }
    // A new context has nothing loaded, so flags from an earlier one must go. If they stayed set,
    // the loading functions would return early and leave this context without its certificates.
    switch (mode) {
    case QZCL_SSL_MODE_1WAY: rec->loaded_1w = 0; break;
    case QZCL_SSL_MODE_2WAY: rec->cert_loaded = rec->chain_loaded = rec->key_loaded = rec->loaded_2w = 0; break;
    case QZCL_SSL_MODE_ANON: rec->configured_anon = 0; break;
    default: rec->configured_psk = 0; break;
    }
    // SSL_write may now report fewer bytes than it was given, and the sender has to carry on from
    // that count.
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE);
    if (mode == QZCL_SSL_MODE_1WAY || mode == QZCL_SSL_MODE_2WAY) {
        // On a client this makes the handshake fail when the server's chain doesn't lead to a
        // loaded CA.
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_verify_depth(c, QZCL_SSL_VERIFY_DEPTH);
    } else {
        // In the anonymous and pre-shared key modes the server presents no certificate to verify.
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    }
    // An encrypted key file must not make the library ask on the terminal.
    SSL_CTX_set_default_passwd_cb(c, [](char *, int, int, void *) { return -1; });
    return c;
}

// Gives the direct PEM read of the chain file the same refusal to prompt, since that read doesn't
// go through the context's callback.
int no_passphrase(char *, int, int, void *) { return -1; }

}  // namespace

// Logs and empties the calling thread's OpenSSL error queue, oldest entry first. Call it right
// after the failing operation; what is left in the queue would otherwise be blamed on a later one.
void qzcl_ksv_dump_ssl_errors(void)
{
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        // ERR_error_string_n cuts longer texts to 200 characters and still terminates them.
        char text[201];
        ERR_error_string_n(e, text, sizeof(text));
        qz_log(2, QZ_LOG_WARNING, nullptr, "ssl error: %s", text);
    }
}

// out must have room for 2 * count + 1 characters. The high half of a byte comes first, so 0x3f
// becomes "3f"; null bytes give an empty string.
void qzcl_bin_to_hex(const unsigned char *bytes, size_t count, char *out)
{
    static const char digits[] = "0123456789abcdef";
    if (!out) return;
    for (size_t i = 0; bytes && i < count; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xf];
    }
    out[bytes ? 2 * count : 0] = '\0';
}

// Meant for a record that holds no contexts yet: pointers already there would be lost without
// being freed. The loaded flags are left alone, since make_ctx resets those of its mode.
void qzcl_ksv_init_ssl_ctx(qzcl_ksv_ssl_ctx_t *rec)
{
    if (!rec) return;
    for (auto &c : rec->ctx) c = nullptr;
}

void qzcl_ksv_ssl_ctx_free_all(qzcl_ksv_ssl_ctx_t *rec)
{
    if (!rec) return;
    // SSL_CTX_free accepts null and drops one reference, so sessions still open keep their context
    // alive. The clearing that follows also resets the loaded flags, which makes the record ready
    // for use again.
    for (auto &c : rec->ctx) SSL_CTX_free(c);
    std::memset(rec, 0, sizeof(*rec));
}

// Returns the context in slot mode - 1, making it on first use. The record keeps ownership, so
// callers must not free the result. For the two certificate modes a context made here is still
// empty; qzcl_ksv_load_ssl_ctx loads its CA and certificates.
SSL_CTX *qzcl_ksv_create_ssl_ctx(qzcl_ksv_ssl_ctx_t *rec, qz_uint32_t mode)
{
    // A mode without a slot is refused before anything is made.
    if (!rec || mode < QZCL_SSL_MODE_1WAY || mode > QZCL_SSL_MODE_PSK) return nullptr;
    if (rec->ctx[mode - 1]) return rec->ctx[mode - 1];
    SSL_CTX *c = make_ctx(rec, mode);
    if (!c) return nullptr;
    if (mode == QZCL_SSL_MODE_ANON) {
        if (SSL_CTX_set_cipher_list(c, kAnonCiphers) != 1) {
            qzcl_ksv_dump_ssl_errors();
            log_warn("stravo qzcl ssl set ADH cipher fail");
            SSL_CTX_free(c);
            return nullptr;
        }
        rec->configured_anon = 1;
    } else if (mode == QZCL_SSL_MODE_PSK) {
        if (SSL_CTX_set_cipher_list(c, kPskCiphers) != 1) {
            qzcl_ksv_dump_ssl_errors();
            log_warn("stravo qzcl ssl set PSK cipher fail");
            SSL_CTX_free(c);
            return nullptr;
        }
        // The callback is shared by the sessions of this context, while the key is attached to
        // each session by qzcl_ksv_auth_set_psk_credentials.
        SSL_CTX_set_psk_client_callback(c, qzcl_ksv_ssl_psk_client_cb);
        rec->configured_psk = 1;
    }
    // Stored only once fully set up, so a failure above leaves the slot empty and the next call
    // starts afresh.
    rec->ctx[mode - 1] = c;
    return c;
}

// Returns a session that the caller must free, or null with the reason logged. No error object
// comes back, and in pre-shared key mode the key must still be attached before the handshake.
SSL *qzcl_ksv_ssl_session_create(qzcl_ksv_ssl_ctx_t *rec, qz_uint32_t mode)
{
    if (mode < QZCL_SSL_MODE_1WAY || mode > QZCL_SSL_MODE_PSK) {
        qz_err_t *e = qz_err_fmt(QZ_ERR_SYSTEM, "invalid auth mode: %d", static_cast<int>(mode));
        qz_log(2, QZ_LOG_ERR, nullptr, "%s(): err_no=%d, errstr=%s", __func__, qz_errno(e), qz_errstr(e));
        return nullptr;
    }
    SSL_CTX *c = qzcl_ksv_create_ssl_ctx(rec, mode);
    if (!c) {
        log_warn("Stravo qzcl ssl ctx null %d", static_cast<int>(mode));
        return nullptr;
    }
    qzcl_ssl_ctx_guard g;
    if (g.err()) {
        log_warn("Stravo qzcl not able to create ssl session: %s", qz_errstr(g.err()));
        return nullptr;
    }
    // The session takes its own reference to the context.
    SSL *s = SSL_new(c);
    if (!s) {
        qzcl_ksv_dump_ssl_errors();
        log_warn("Stravo qzcl not able to create ssl session");
    }
    return s;
}

// The file wins over the directory: when both exist, the file alone is loaded. With neither named
// the result is an invalid argument; with names that lead nowhere it is not found, which lets a
// caller tell the two cases apart.
qz_err_t *qzcl_ksv_load_ssl_ca(SSL_CTX *ctx, const char *ca_file, const char *ca_dir)
{
    bool file_ok = exists(ca_file);
    if (file_ok) log_info("Stravo ssl load CA file %s", ca_file);
    else if ((!ca_file || !*ca_file) && (!ca_dir || !*ca_dir))
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Stravo ssl CA null ptr");
    bool dir_ok = false;
    if ((!file_ok || ca_dir) && exists(ca_dir)) {
        dir_ok = true;
        log_info("Stravo ssl load CA path %s", ca_dir);
    }
    if (!file_ok && !dir_ok) {
        log_info("Stravo ssl CA does not exist");
        return qz_err_fmt(QZ_ERR_NOT_FOUND, "Stravo ssl CA does not exist");
    }
    // Tested after the paths, so a path error is reported first even when the context is null.
    if (!ctx) return qz_err_fmt(QZ_ERR_INVALID_ARG, "Stravo ssl CA null ptr");
    qzcl_ssl_ctx_guard g;
    if (g.err()) return g.err();
    // OpenSSL looks certificates up in a directory by hashed file names, so plain copies of PEM
    // files there won't be found.
    int rc = file_ok ? SSL_CTX_load_verify_locations(ctx, ca_file, nullptr)
                     : SSL_CTX_load_verify_locations(ctx, nullptr, ca_dir);
    if (rc != 1) {
        qzcl_ksv_dump_ssl_errors();
        log_warn("Stravo ssl load ca failed %d", rc);
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Stravo ssl load ca failed.");
    }
    log_info("Stravo ssl load ca success");
    return nullptr;
}

qz_err_t *qzcl_ksv_load_ssl_clnt_cert(qzcl_ksv_ssl_ctx_t *rec, SSL_CTX *ctx, const char *file, int type,
                                      qz_uint32_t cert_verify_flag)
{
    // Once a certificate is loaded, later calls succeed without looking at file, so another path
    // has no effect until the context is made anew.
    if (rec->cert_loaded) return nullptr;
    if (!file || !*file) return qz_err_fmt(QZ_ERR_INVALID_ARG, "Stravo ssl client cert null ptr");
    if (!exists(file)) {
        log_info("Stravo ssl client cert does not exist");
        return qz_err_fmt(QZ_ERR_NOT_FOUND, "Stravo ssl client cert does not exist");
    }
    // Runs before the certificate is installed, so a rejected one doesn't reach the context.
    if (qz_err_t *e = qzcl_ksv_verify_client_cert(file, cert_verify_flag)) {
        qz_log(2, QZ_LOG_ERR, nullptr, "Stravo ssl clnt cert verification failed, err_no=%d, errstr=%s",
               qz_errno(e), qz_errstr(e));
        return e;
    }
    qzcl_ssl_ctx_guard g;
    if (g.err()) return g.err();
    int rc = SSL_CTX_use_certificate_file(ctx, file, type);
    if (rc > 0) {
        rec->cert_loaded = 1;
        log_info("Stravo ssl use_cert success: %s, %d", file, type);
        return nullptr;
    }
    log_warn("Stravo ssl use_cert failed: %s, %d, %d", file, type, rc);
    qzcl_ksv_dump_ssl_errors();
    return qz_err_fmt(QZ_ERR_INVALID_ARG, "Stravo ssl use_cert failed.");
}

qz_err_t *qzcl_ksv_load_ssl_clnt_chain_cert(qzcl_ksv_ssl_ctx_t *rec, SSL_CTX *ctx, const char *file, int type)
{
    // The chain is optional: no path counts as success.
    if (rec->chain_loaded || !file || !*file) return nullptr;
    if (!exists(file)) {
        log_info("Stravo ssl client chain file does not exist");
        return qz_err_fmt(QZ_ERR_NOT_FOUND, "Stravo ssl client chain file does not exist");
    }
    qzcl_ssl_ctx_guard g;
    if (g.err()) return g.err();
    ERR_clear_error();
    BIO *bio = BIO_new(BIO_s_file());
    if (!bio) return qz_err_fmt(QZ_ERR_SYSTEM, "Stravo ssl open bio null ptr for chain file");
    qz_err_t *err = nullptr;
    int added = 0;
    if (BIO_read_filename(bio, file) <= 0) {
        err = qz_err_fmt(QZ_ERR_PERM, "Stravo ssl read bio failed for chain file");
    } else {
        // Adding appends to the context's list, so a retry after a partial failure would duplicate
        // the certificates added before.
        SSL_CTX_clear_extra_chain_certs(ctx);
        // Certificates past QZCL_SSL_CHAIN_MAX are not read, and this raises no error.
        for (int i = 0; i < QZCL_SSL_CHAIN_MAX; i++) {
            X509 *x = PEM_read_bio_X509(bio, nullptr, no_passphrase, nullptr);
            if (!x) {
                // No certificate at the first read is an error; later it ends the list. A file
                // with two certificates adds them at i = 0 and 1, gets null at i = 2 and succeeds
                // with added = 2.
                if (i == 0) err = qz_err_fmt(QZ_ERR_EMPTY, "Stravo ssl read chain cert file null ptr");
                break;
            }
            long rc = SSL_CTX_add_extra_chain_cert(ctx, x);
            if (rc != 1) {
                qzcl_ksv_dump_ssl_errors();
                // On success the context owns x, so it may be freed only here, where the context
                // refused it.
                X509_free(x);
                // Undoes the flag set by earlier rounds, so that the next call reads the file
                // again.
                rec->chain_loaded = 0;
                err = qz_err_fmt(QZ_ERR_SSL_BAD_CERT, "Stravo ssl load chain file failed %ld.", rc);
                break;
            }
            added++;
            rec->chain_loaded = 1;
        }
        ERR_clear_error();  // the read that found the end leaves an error
    }
    BIO_free(bio);
    if (err) {
        // Fetched for the log line alone; the list still belongs to the context and must not be
        // freed.
        STACK_OF(X509) *extra = nullptr;
        SSL_CTX_get_extra_chain_certs(ctx, &extra);
        log_warn("Stravo ssl load chain file %s failed: %s, %d, extra_certs: %p", file, qz_errstr(err), added,
                 static_cast<void *>(extra));
        return err;
    }
    log_info("Stravo ssl load chain file success: %s, %d, %d", file, type, added);
    return nullptr;
}

// The certificate has to be in the context first, because the check at the end compares the key
// with it.
qz_err_t *qzcl_ksv_load_ssl_clnt_pk(qzcl_ksv_ssl_ctx_t *rec, SSL_CTX *ctx, const char *file, int type)
{
    if (rec->key_loaded) return nullptr;
    if (!file || !*file) return qz_err_fmt(QZ_ERR_INVALID_ARG, "Stravo ssl client pk null ptr");
    if (!exists(file)) {
        log_info("Stravo ssl client pk does not exist");
        return qz_err_fmt(QZ_ERR_NOT_FOUND, "Stravo ssl client pk does not exist");
    }
    {
        // The block ends this guard before the second one below is created.
        qzcl_ssl_ctx_guard g;
        if (g.err()) return g.err();
        int rc = SSL_CTX_use_PrivateKey_file(ctx, file, type);
        if (rc < 1) {
            log_warn("Stravo ssl use_pk failed %s, %d, %d", file, type, rc);
            qzcl_ksv_dump_ssl_errors();
            return qz_err_fmt(QZ_ERR_INVALID_ARG, "Stravo ssl use_pk failed.");
        }
    }
    log_info("Stravo ssl use_pk %s, type %d success", file, type);
    qzcl_ssl_ctx_guard g;
    if (g.err()) return g.err();
    int rc = SSL_CTX_check_private_key(ctx);
    // Set after the match and not after the load, so a key that doesn't fit the certificate is
    // loaded anew on the next call.
    if (rc > 0) rec->key_loaded = 1;
    if (rc == 1) {
        log_info("Stravo ssl check pk success");
        return nullptr;
    }
    log_warn("Stravo ssl check_pk failed");
    qzcl_ksv_dump_ssl_errors();
    return qz_err_fmt(QZ_ERR_SYSTEM, "Stravo ssl check pk return failed %d", rc);
}

qz_err_t *qzcl_ksv_load_1w_ssl_ctx(qzcl_ksv_ssl_ctx_t *rec, const char *ca_file, const char *ca_dir)
{
    log_info("entering qzcl_ksv_load_1w_ssl_ctx");
    if (rec->loaded_1w) {
        log_info("qzcl 1w ssl ctx already loaded");
        return nullptr;
    }
    // The context must already be in its slot, as qzcl_ksv_load_ssl_ctx sees to; this function
    // doesn't make one.
    SSL_CTX *c = rec->ctx[QZCL_SSL_MODE_1WAY - 1];
    if (!c) {
        log_warn("qzcl 1w ssl ctx null");
        return qz_err_fmt(QZ_ERR_SYSTEM, "Stravo qzcl ssl 1w ctx null");
    }
    log_info("qzcl loading ca for 1w ssl ctx");
    if (qz_err_t *e = qzcl_ksv_load_ssl_ca(c, ca_file, ca_dir)) {
        log_warn("qzcl 1w ssl ctx failed to load ca");
        return e;
    }
    // Marked only after success, so a failed load is tried again on the next call.
    rec->loaded_1w = 1;
    log_info("qzcl 1w ssl ctx load ca success");
    return nullptr;
}

// Loads certificate, chain, key and CA in that order; the key must follow the certificate it is
// checked against. The finished steps have flags of their own, so after a missing key file the
// next call skips the certificate and a loaded chain and resumes at the key.
qz_err_t *qzcl_ksv_load_2w_ssl_ctx(qzcl_ksv_ssl_ctx_t *rec, const char *cert, const char *key, const char *ca_file,
                                   const char *ca_dir, const char *chain, qz_uint32_t cert_verify_flag)
{
    log_info("entering qzcl_ksv_load_2w_ssl_ctx");
    if (rec->loaded_2w) {
        log_info("qzcl 2w ssl ctx already loaded");
        return nullptr;
    }
    SSL_CTX *c = rec->ctx[QZCL_SSL_MODE_2WAY - 1];
    if (!c) {
        log_warn("qzcl 2w ssl ctx null");
        return qz_err_fmt(QZ_ERR_SYSTEM, "Stravo qzcl ssl 2w ctx null");
    }
    log_info("qzcl loading clnt_cert");
    if (qz_err_t *e = qzcl_ksv_load_ssl_clnt_cert(rec, c, cert, SSL_FILETYPE_PEM, cert_verify_flag)) {
        log_warn("qzcl ssl load clnt cert failed");
        return e;
    }
    log_info("qzcl loading clnt_chain_file");
    if (qz_err_t *e = qzcl_ksv_load_ssl_clnt_chain_cert(rec, c, chain, SSL_FILETYPE_PEM)) {
        log_warn("qzcl ssl load clnt chain file  failed");
        return e;
    }
    log_info("qzcl loading clnt_pk");
    if (qz_err_t *e = qzcl_ksv_load_ssl_clnt_pk(rec, c, key, SSL_FILETYPE_PEM)) {
        log_warn("qzcl ssl load clnt pk failed");
        return e;
    }
    log_info("qzcl loading ca for 2w ssl ctx");
    if (qz_err_t *e = qzcl_ksv_load_ssl_ca(c, ca_file, ca_dir)) {
        log_warn("qzcl 2w ssl ctx failed to load ca");
        return e;
    }
    rec->loaded_2w = 1;
    log_info("qzcl 2w ssl ctx load ca success");
    return nullptr;
}

qz_err_t *qzcl_ksv_load_ssl_ctx(qzcl_ksv_ssl_ctx_t *rec, const qzcl_ksv_ssl_info_t *info)
{
    if (!info || !rec) return qz_err_fmt(QZ_ERR_INVALID_ARG, "Stravo ssl info NULL");
    qz_uint32_t mode = info->auth_mode;
    // The anonymous and pre-shared key modes need no files, so there is nothing to load and that
    // is no error.
    if (mode != QZCL_SSL_MODE_1WAY && mode != QZCL_SSL_MODE_2WAY) return nullptr;
    if (!(info->cert_verify_flag & QZCL_SSL_VERIFY_SERVER_HOST))
        log_warn("%s: the server certificate's names are not checked against the host (cert_verify_flag=%X): "
                 "any certificate the CA signed is accepted",
                 __func__, info->cert_verify_flag);
    if (!rec->ctx[mode - 1]) {
        SSL_CTX *c = make_ctx(rec, mode);
        if (!c) return qz_err_fmt(QZ_ERR_SYSTEM, "Stravo qzcl ssl %s ctx null", mode == 1 ? "1w" : "2w");
        // Stored before loading, so after a failed load the next call continues with the same
        // context and the flags that describe it.
        rec->ctx[mode - 1] = c;
    }
    if (mode == QZCL_SSL_MODE_1WAY) return qzcl_ksv_load_1w_ssl_ctx(rec, info->server_CA_file, info->ca_dir);
    return qzcl_ksv_load_2w_ssl_ctx(rec, info->client_cert, info->client_key, info->server_CA_file, info->ca_dir,
                                    info->client_chain, info->cert_verify_flag);
}

// Attaches the key to one session and must be called before its handshake. The callback uses the
// values up, so a further session needs its own call.
qz_err_t *qzcl_ksv_auth_set_psk_credentials(SSL *ssl, const qzcl_ksv_auth_ctx_t *auth,
                                            qz_uint32_t server_version)
{
    if (!ssl || !auth) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    int idx = psk_index();
    if (idx < 0) return qz_err_fmt(QZ_ERR_SYSTEM, "%s(): no session slot for the pre-shared key", __func__);
    bool dh = server_version >= QZCL_KSV_VERS_DH;
    // From the Diffie-Hellman versions on the key is the agreed secret, below them the login's
    // psk. Both the zero test and the copy follow this choice.
    const unsigned char *key = dh ? auth->dh_secret : auth->psk;
    unsigned int key_len = dh ? sizeof(auth->dh_secret) : sizeof(auth->psk);
    // A legacy or token login leaves no key: TLS under an all-zero key
    // would authenticate nobody.
    if (all_zero(key, key_len))
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "%s(): no pre-shared key on this connection (no secure login)",
                          __func__);
    auto *v = static_cast<psk_values *>(OPENSSL_zalloc(sizeof(psk_values)));
    if (!v) return qz_err_fmt(QZ_ERR_NOMEM, "%s(): could not allocate the pre-shared key", __func__);
    std::memcpy(v->identity, dh ? auth->server_nonce : auth->psk, sizeof(v->identity));
    std::memcpy(v->key, key, key_len);
    v->key_len = key_len;
    // Wipes values left from an earlier call; setting the slot doesn't free what it held.
    drop_psk_values(ssl);
    if (SSL_set_ex_data(ssl, idx, v) != 1) {
        // The session takes over the values only when attaching succeeds, so here they must still
        // be wiped and freed.
        OPENSSL_clear_free(v, sizeof(*v));
        return qz_err_fmt(QZ_ERR_SYSTEM, "%s(): could not attach the pre-shared key", __func__);
    }
    return nullptr;
}

// OpenSSL calls this during the handshake to get the identity and key. It returns the number of
// key bytes, and 0 makes the handshake fail.
unsigned int qzcl_ksv_ssl_psk_client_cb(SSL *ssl, const char *hint, char *identity, unsigned int max_identity,
                                        unsigned char *psk, unsigned int max_psk)
{
    int idx = psk_index();
    auto *v = ssl && idx >= 0 ? static_cast<psk_values *>(SSL_get_ex_data(ssl, idx)) : nullptr;
    if (!identity || !psk || !v || max_identity == 0 || max_psk == 0) {
        qz_log(2, QZ_LOG_ERR, nullptr, "Invalid args in PSK callback function\n");
        return 0;
    }
    if (hint)
        log_info("Received PSK identity hint '%s'\n", hint);
    else
        log_info("NULL received PSK identity hint, continuing anyway\n");
    unsigned int result = 0;
    // The hexadecimal text needs two characters per byte and a NUL. The test also refuses an exact
    // fit: a 32-byte key needs 65 bytes, so max_psk must be at least 66.
    if (2 * sizeof(v->identity) + 1 >= max_identity) {
        qz_log(2, QZ_LOG_ERR, nullptr, "Error, psk_identity too long\n");
    } else if (2 * v->key_len + 1 >= max_psk) {
        qz_log(2, QZ_LOG_ERR, nullptr, "Error, psk_key too long\n");
    } else {
        qzcl_bin_to_hex(v->identity, sizeof(v->identity), identity);
        // The key TLS uses is the hexadecimal text with its NUL.
        qzcl_bin_to_hex(v->key, v->key_len, reinterpret_cast<char *>(psk));
        // The NUL is counted as part of the key, so 32 bytes give 65. The server must derive its
        // key in the same way, or the handshake fails.
        result = 2 * v->key_len + 1;
    }
    // The values serve one handshake.
    drop_psk_values(ssl);
    return result;
}

// Builds the text that describes a connection's encryption, such as "1way_high_enc=on" for mode 1
// and strength 2. States other than 1 give "enc=off" whatever the mode.
qz_err_t *qzcl_form_ssl_string(qz_uint32_t ssl_connect_state, qz_uint32_t auth_mode, qz_uint32_t encr_strength,
                               char *buffer, size_t size)
{
    if (!buffer) return qz_err_fmt(QZ_ERR_INVALID_ARG, "Null ptr for stravo string");
    // The longest result is "2way_pwd_high_enc=on": 9 + 5 + 6 = 20 characters plus the NUL. A
    // longer entry in the tables below means raising this limit.
    if (size < 21) return qz_err_fmt(QZ_ERR_INVALID_ARG, "Stravo ssl string length too small");
    if (ssl_connect_state != 1) {
        qz_safe_strncpy(buffer, "enc=off", size);
        return nullptr;
    }
    static const char *const modes[] = {"", "1way_", "2way_", "anon_", "2way_pwd_"};
    static const char *const strengths[] = {"", "med_", "high_"};
    // Values beyond the tables add no prefix instead of reading past the arrays: mode 7 with
    // strength 2 gives "high_enc=on".
    qz_snprintf(buffer, size, "%s%s%s", auth_mode <= 4 ? modes[auth_mode] : "",
                encr_strength <= 2 ? strengths[encr_strength] : "", "enc=on");
    return nullptr;
}
