// Helpers of the secure login that need no remote call: the client's full
// host name, the client nonce, the PSK derivation, the IV, the AES-256-CBC
// protection of the private data, and the credential limits.
#include "auth/qzcl_ksv_auth.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "runtime/qz_alloc.h"
#include "runtime/qz_atomic.h"
#include "runtime/qz_log.h"
#include "runtime/qz_sockaddr.h"
#include "runtime/qz_time.h"

namespace {

// The crypto library's last error and its text.
struct ssl_error {
    unsigned long code;
    char text[256];
    // Takes the oldest entry off the thread's error queue, so one is built per failure; a second
    // would read a different entry.
    ssl_error() : code(ERR_get_error()) { ERR_error_string_n(code, text, sizeof(text)); }
};

// The full host name, filled once and published whole.
std::mutex g_host_mutex;
// Set after g_host is complete and not cleared again, so a thread that sees true may read g_host
// without the mutex.
std::atomic<bool> g_host_ready{false};
char g_host[QZCL_KSV_HOST_LEN];

// Zero means that the counter has not been seeded yet.
volatile qz_uint32_t g_nonce_counter;

bool unspecified(const qz_sockaddr_t &a)
{
    if (a.sa.sa_family == AF_INET) return a.sin.sin_addr.s_addr == 0;
    if (a.sa.sa_family == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&a.sin6.sin6_addr);
    // Other families count as unspecified, so the host name lookup keeps the short name for them
    // and chooses its address length between IPv4 and IPv6 alone.
    return true;
}

// fmt must take a text, an unsigned long and a text, in this order: the function's name, the error
// code and the error's text.
qz_err_t *cipher_fail(const char *fmt, const char *func)
{
    ssl_error se;
    qz_err_t *e = qz_err_fmt(QZ_ERR_SYSTEM, fmt, func, se.code, se.text);
    qz_log(2, QZ_LOG_ERR, nullptr, "%s():%d Error: %d : %s", func, __LINE__, qz_errno(e), qz_errstr(e));
    return e;
}

struct cipher_ctx {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    ~cipher_ctx() { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

qz_uint64_t qzcl_get_time_usecs(void) { return qz_clock_monotonic_ns() / 1000u; }

// The first successful call looks the name up under the mutex, and later calls copy the kept text.
// Threads that arrive during the lookup wait for it to end.
qz_err_t *qzcl_nfs_get_full_host_name(char *buffer, size_t size)
{
    if (!buffer || size == 0) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    if (!g_host_ready.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(g_host_mutex);
        // Tested again because another thread may have filled the name while this one waited.
        // Relaxed is enough, as the mutex already gives the order.
        if (!g_host_ready.load(std::memory_order_relaxed)) {
            // One byte longer than gethostname may fill, and zeroed, so the text is terminated
            // even when the name is cut.
            char name[QZCL_KSV_HOST_LEN + 1] = {};
            if (gethostname(name, QZCL_KSV_HOST_LEN) != 0) {
                qz_log(2, QZ_LOG_ERR, nullptr, "Unable to get hostname\n");
                // Nothing has been published here, so the next call tries again.
                return qz_err_fmt(QZ_ERR_NOT_FOUND, "Unable to get hostname");
            }
            char found[NI_MAXHOST] = {};
            const char *use = name;
            qz_sockaddr_t addr{};
            // A failed lookup is no error: the short name is used, and it then stays for the life
            // of the process even if the lookup would work later.
            if (qz_getaddrinfo(&addr, name, QZ_AF_PREF_ANY) != 0 || unspecified(addr)) {
                qz_log(2, QZ_LOG_DEBUG, nullptr, "Unable to get IP to derive fullname, use hostname '%s'\n", name);
            } else {
                socklen_t len = addr.sa.sa_family == AF_INET6 ? sizeof(addr.sin6) : sizeof(addr.sin);
                // NI_NAMEREQD makes an address without a name fail instead of coming back as
                // digits.
                int rc = getnameinfo(&addr.sa, len, found, sizeof(found), nullptr, 0, NI_NAMEREQD);
                if (rc != 0) {
                    char ip[65] = "";
                    qz_sockaddr_to_str(&addr, ip, sizeof(ip));
                    qz_log(2, QZ_LOG_DEBUG, nullptr, "Use hostname '%s' ip '%s' ret=%d\n", name, ip, rc);
                } else {
                    qz_log(2, QZ_LOG_DEBUG, nullptr, "Found fullname '%s'\n", found);
                    use = found;
                }
            }
            qz_safe_strncpy(g_host, use, sizeof(g_host));
            g_host_ready.store(true, std::memory_order_release);
        }
    }
    qz_safe_strncpy(buffer, g_host, size);
    return nullptr;
}

qz_err_t *qzcl_ksv_auth_generate_clnt_nonce(unsigned char *out)
{
    if (!out) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    // Read atomically: other threads raise the counter meanwhile.
    if (qz_atomic32_read(&g_nonce_counter) == 0) {
        qz_uint32_t seed = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char *>(&seed), sizeof(seed)) != 1) {
            ssl_error se;
            return qz_err_fmt(QZ_ERR_SYSTEM, "%s(): %s (%lu, %s)", __func__, "failed to generate random mono_counter",
                              se.code, se.text);
        }
        // Stored just if the counter is still zero, so when several threads seed at once, the
        // first wins and the others do not reset a counter already in use.
        qz_uint32_cmpxchg(&g_nonce_counter, 0, seed);
    }
    // The input: u64 microseconds, u32 counter, 256 characters of host name.
    unsigned char input[268] = {};
    char host[QZCL_KSV_HOST_LEN];
    if (qz_err_t *e = qzcl_nfs_get_full_host_name(host, sizeof(host))) return e;
    qz_uint64_t now = qzcl_get_time_usecs();
    qz_uint32_t counter = qz_uint32_fetch_add(&g_nonce_counter, 1) + 1;
    // Time and counter go in with the machine's own byte order. The counter keeps the inputs of
    // two calls within the same microsecond apart.
    std::memcpy(input, &now, 8);
    std::memcpy(input + 8, &counter, 4);
    // The name has at most 255 characters. All 268 bytes are hashed, so the zeros after a short
    // name are part of the input.
    std::memcpy(input + 12, host, std::strlen(host));
    const char *fail = nullptr;
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    if (!c)
        fail = "failed to create SHA-256 ctx";
    else if (EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1)
        fail = "failed to init SHA-256 ctx";
    else if (EVP_DigestUpdate(c, input, sizeof(input)) != 1)
        fail = "failed to update SHA-256 ctx";
    else if (EVP_DigestFinal_ex(c, out, nullptr) != 1)
        fail = "failed to finalize SHA-256 ctx";
    // Context and input are cleaned up before the failure test, so success and failure both pass
    // through here.
    EVP_MD_CTX_free(c);
    OPENSSL_cleanse(input, sizeof(input));
    if (fail) {
        ssl_error se;
        return qz_err_fmt(QZ_ERR_SYSTEM, "%s(): %s (%lu, %s)", __func__, fail, se.code, se.text);
    }
    return nullptr;
}

qz_err_t *qzcl_ksv_auth_get_digestbyname(const char *name, const EVP_MD **digest)
{
    // The digest found belongs to the library and must not be freed by the caller.
    const EVP_MD *md = name ? EVP_get_digestbyname(name) : nullptr;
    if (!md || !digest) {
        ssl_error se;
        return qz_err_fmt(QZ_ERR_SYSTEM, "%s(): error getting %s digest (%lu, %s)", __func__, name ? name : "(null)",
                          se.code, se.text);
    }
    *digest = md;
    return nullptr;
}

qz_err_t *qzcl_ksv_auth_generate_encryption_key(const char *password, int password_len, const unsigned char *salt,
                                                int salt_len, const EVP_MD *digest, int key_len,
                                                unsigned char *out)
{
    // A negative password length is refused because OpenSSL takes -1 to mean that it should
    // measure the text itself.
    if (!password || !salt || !digest || !out || password_len < 0 || salt_len < 0 || key_len <= 0)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    // PBKDF2 with 1024 iterations. Both ends must use the same count, digest and salt, since a
    // change to one of them gives a different key.
    if (PKCS5_PBKDF2_HMAC(password, password_len, salt, salt_len, 1024, digest, key_len, out) != 1) {
        ssl_error se;
        return qz_err_fmt(QZ_ERR_SYSTEM, "%s(): failed to generate PSK (%lu, %s)", __func__, se.code, se.text);
    }
    return nullptr;
}

qz_err_t *qzcl_ksv_auth_get_public_iv(unsigned char *iv)
{
    if (!iv) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    // CBC needs a fresh, unpredictable IV for each message under the same key; its length is the
    // AES block size.
    if (RAND_bytes(iv, QZCL_KSV_IV_LEN) != 1) {
        ssl_error se;
        return qz_err_fmt(QZ_ERR_SYSTEM, "%s(): failed to generate randomized enc_iv (%lu, %s)", __func__, se.code,
                          se.text);
    }
    return nullptr;
}

// Padding adds 1 to 16 bytes, so the result is longer than the input: 608 bytes become 624, and
// 2,660 become 2,672. key must hold 32 bytes and iv 16.
qz_err_t *qzcl_ksv_rpc_encrypt(const unsigned char *key, const unsigned char *iv, const unsigned char *in,
                               int in_len, unsigned char *out, int *out_len)
{
    if (!key || !iv || !in || !out || !out_len || in_len < 0)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    cipher_ctx c;
    if (!c.c) return cipher_fail("%s(): failed to get new cipher ctx (%lu, %s)", __func__);
    if (EVP_EncryptInit_ex(c.c, EVP_aes_256_cbc(), nullptr, key, iv) != 1)
        return cipher_fail("%s(): failed to init aes-256-cbc (%lu, %s)", __func__);
    int n = 0, fin = 0;
    if (EVP_EncryptUpdate(c.c, out, &n, in, in_len) != 1) {
        ssl_error se;
        qz_err_t *e = qz_err_fmt(QZ_ERR_SYSTEM, "%s():%d failed to encrypt data (%lu, %s)", __func__, __LINE__,
                                 se.code, se.text);
        qz_log(2, QZ_LOG_ERR, nullptr, "%s():%d Error: %d : %s", __func__, __LINE__, qz_errno(e), qz_errstr(e));
        return e;
    }
    // The update wrote whole blocks, and the padded rest goes behind them: of 2,660 bytes, 2,656
    // come first and the last 4 become a block of 16.
    if (EVP_EncryptFinal_ex(c.c, out + n, &fin) != 1)
        return cipher_fail("%s(): failed to finalize cipher-text (%lu, %s)", __func__);
    *out_len = n + fin;
    return nullptr;
}

// *out_len is set on success alone. After a failure out may already hold part of the plaintext, so
// wipe it in that case too.
qz_err_t *qzcl_ksv_auth_decrypt_mntsec_response(const unsigned char *key, const unsigned char *iv,
                                                const unsigned char *in, int in_len, unsigned char *out,
                                                int *out_len)
{
    if (!key || !iv || !in || !out || !out_len || in_len < 0)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    cipher_ctx c;
    if (!c.c) return cipher_fail("%s(): failed to get new cipher ctx (%lu, %s)", __func__);
    if (EVP_DecryptInit_ex(c.c, EVP_aes_256_cbc(), nullptr, key, iv) != 1)
        return cipher_fail("%s(): failed to init aes-256-cbc (%lu, %s)", __func__);
    int n = 0, fin = 0;
    // The update holds back the last block, which carries the padding: 624 bytes give 608 here,
    // and the final step adds none when that block is all padding.
    if (EVP_DecryptUpdate(c.c, out, &n, in, in_len) != 1)
        return cipher_fail("%s(): failed to decrypt data (%lu, %s)", __func__);
    // Fails when the padding does not fit, as with most wrong keys. Some pass by chance, so
    // success does not confirm the key, and the contents must still be compared.
    if (EVP_DecryptFinal_ex(c.c, out + n, &fin) != 1)
        return cipher_fail("%s(): failed to finalize plain text (%lu, %s)", __func__);
    *out_len = n + fin;
    return nullptr;
}

void qzcl_ksv_auth_free_cleansed_buffer(void *buffer, size_t size)
{
    // buffer must come from OpenSSL's allocator, and size must cover all of it, since just that
    // many bytes are wiped.
    if (buffer) OPENSSL_clear_free(buffer, size);
}

qz_err_t *qzcl_ksv_auth_check_credentials(const char *user, const char *password)
{
    // strnlen looks at no more than 32 bytes, so a full field without a terminator is not read
    // past its end. 31 characters pass and 32 are refused; a null name is not checked.
    if (user && strnlen(user, QZCL_KSV_USER_LEN) >= QZCL_KSV_USER_LEN)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): user name longer than %d characters", __func__,
                          QZCL_KSV_USER_LEN - 1);
    // Here the limit itself is allowed: 128 characters pass and 129 are refused.
    if (password && std::strlen(password) > QZCL_KSV_PASSWORD_MAX)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): password longer than %d characters", __func__,
                          QZCL_KSV_PASSWORD_MAX);
    return nullptr;
}

qz_err_t *qzcl_fips_mode_enable(void) { return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "FIPS mode not supported."); }
