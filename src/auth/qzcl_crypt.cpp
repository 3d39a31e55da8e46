// MD5-crypt (the FreeBSD algorithm) and SHA-512-crypt (the published
// algorithm with "rounds="), over OpenSSL's digests.  Both sides of the
// login must make the same text byte for byte.
#include "auth/qzcl_crypt.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/qz_alloc.h"
#include "runtime/qz_init.h"
#include "runtime/qz_log.h"

namespace {

// A character's position is its six-bit value: '.' is 0, '/' is 1, 'z' is 63. The order differs
// from Base64, and changing it would make the hashes stop matching.
const char kAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const char kMd5Magic[] = "$1$";
const char kSha512Magic[] = "$6$";
const char kRounds[] = "rounds=";

// Appends n characters of w, six bits each, least significant first.
char *to64(char *p, unsigned w, int n)
{
    // With w = 66 and n = 2 this writes '0' (66 & 63 = 2) and then '/' (66 >> 6 = 1). No
    // terminator is added; the next free position is returned.
    while (n-- > 0) {
        *p++ = kAlphabet[w & 0x3f];
        w >>= 6;
    }
    return p;
}

// One fetched digest and one context reused for every step of a hash.
struct digest {
    EVP_MD *md = nullptr;
    EVP_MD_CTX *ctx = nullptr;
    // Once a step fails this stays false and the later steps do nothing, so a hash can run through
    // and be tested once at its end.
    bool ok = true;

    explicit digest(const char *name) : md(EVP_MD_fetch(nullptr, name, nullptr)), ctx(EVP_MD_CTX_new())
    {
        ok = md && ctx;
    }
    ~digest()
    {
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
    }
    digest(const digest &) = delete;
    digest &operator=(const digest &) = delete;

    void init() { ok = ok && EVP_DigestInit_ex2(ctx, md, nullptr) == 1; }
    // Starts again from a fresh context of the same digest: copying one is
    // cheaper than initialising (OpenSSL 3.0 makes a new state per init).
    void restart(const digest &fresh) { ok = ok && fresh.ok && EVP_MD_CTX_copy_ex(ctx, fresh.ctx) == 1; }
    void update(const void *p, size_t n) { ok = ok && EVP_DigestUpdate(ctx, p, n) == 1; }
    void final(unsigned char *out) { ok = ok && EVP_DigestFinal_ex(ctx, out, nullptr) == 1; }
};

// Wipes a buffer when the scope ends, on every path.
struct cleanse_on_exit {
    void *p;
    size_t n;
    ~cleanse_on_exit() { OPENSSL_cleanse(p, n); }
};

qz_err_t *digest_failed(const char *func, const char *name)
{
    // Takes the oldest entry of this thread's error queue; the code is 0 when the queue is empty.
    unsigned long code = ERR_get_error();
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return qz_err_fmt(QZ_ERR_SYSTEM, "%s(): %s digest failed (%lu, %s)", func, name, code, text);
}

bool deadline_passed() { return qz_api_timeout_secs() != 0 && _qzp_api_timed_out(); }

}  // namespace

qz_err_t *qzcl_crypt_md5_err(const char *password, const char *salt, char *out)
{
    if (!password || !salt || !out) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    // Emptied first so that a later failure leaves an empty text. A null argument returns before
    // this, with out untouched.
    out[0] = '\0';
    const char *sp = salt;
    if (std::strncmp(sp, kMd5Magic, 3) == 0) sp += 3;
    // The salt ends at the next '$' or after 8 characters, so a complete stored hash can be passed
    // as the salt: "$1$abcdefgh$..." gives "abcdefgh".
    size_t sl = std::min<size_t>(std::strcspn(sp, "$"), 8);
    size_t pl = std::strlen(password);

    unsigned char fin[16];
    cleanse_on_exit wipe{fin, sizeof(fin)};
    digest d("MD5");
    d.init();
    d.update(password, pl);
    d.update(kMd5Magic, 3);
    d.update(sp, sl);

    digest alt("MD5");
    alt.init();
    alt.update(password, pl);
    alt.update(sp, sl);
    alt.update(password, pl);
    alt.final(fin);
    // Adds as many digest bytes as the password has characters: for 20 characters, 16 and then 4.
    for (size_t n = pl; n > 0; n -= std::min<size_t>(n, 16)) d.update(fin, std::min<size_t>(n, 16));
    // This wipe is part of the algorithm: the next loop takes a zero byte from fin for each set
    // bit of the length. For 5 characters (binary 101) it adds a zero byte, the first password
    // character and a zero byte.
    OPENSSL_cleanse(fin, sizeof(fin));
    for (size_t i = pl; i; i >>= 1) d.update((i & 1) ? static_cast<const void *>(fin) : password, 1);
    d.final(fin);

    // Each round's input is gathered into one buffer: one digest update per
    // round instead of up to four keeps the rounds close to a hand-written
    // MD5.
    digest fresh("MD5");
    fresh.init();
    // A round gathers at most two passwords, the salt and one digest, 2 * pl + sl + 16 bytes, so
    // put stays within this size.
    size_t cap = 2 * pl + 16 + sl + pl;
    auto *round = static_cast<unsigned char *>(qz_malloc(cap ? cap : 1, QZ_MTYPE_BUF));
    if (!round) return qz_err_fmt(QZ_ERR_NOMEM, "%s(): could not allocate the round buffer", __func__);
    // The round number picks the input. Round 0 hashes fin and the password; round 1 the password,
    // salt, password and fin; round 3 leaves out the salt and round 7 the second password.
    for (int i = 0; i < 1000; i++) {
        size_t n = 0;
        auto put = [&](const void *p, size_t k) {
            std::memcpy(round + n, p, k);
            n += k;
        };
        if (i & 1)
            put(password, pl);
        else
            put(fin, 16);
        if (i % 3) put(sp, sl);
        if (i % 7) put(password, pl);
        if (i & 1)
            put(fin, 16);
        else
            put(password, pl);
        d.restart(fresh);
        d.update(round, n);
        d.final(fin);
    }
    OPENSSL_cleanse(round, cap ? cap : 1);
    qz_free(round);
    // fresh needs no test of its own, since restart passes its failure on to d.
    if (!d.ok || !alt.ok) return digest_failed(__func__, "MD5");

    char *p = out;
    std::memcpy(p, kMd5Magic, 3);
    p += 3;
    std::memcpy(p, sp, sl);
    p += sl;
    *p++ = '$';
    // Three bytes make 24 bits, written as four characters; the scattered byte order belongs to
    // the format. Five groups and the last byte give 5 * 4 + 2 = 22 characters.
    p = to64(p, (fin[0] << 16) | (fin[6] << 8) | fin[12], 4);
    p = to64(p, (fin[1] << 16) | (fin[7] << 8) | fin[13], 4);
    p = to64(p, (fin[2] << 16) | (fin[8] << 8) | fin[14], 4);
    p = to64(p, (fin[3] << 16) | (fin[9] << 8) | fin[15], 4);
    p = to64(p, (fin[4] << 16) | (fin[10] << 8) | fin[5], 4);
    p = to64(p, fin[11], 2);
    *p = '\0';
    return nullptr;
}

qz_err_t *qzcl_crypt_sha512_err(const char *password, const char *salt, char *out)
{
    if (!password || !salt || !out) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    out[0] = '\0';
    const char *sp = salt;
    if (std::strncmp(sp, kSha512Magic, 3) == 0) sp += 3;
    unsigned long rounds = QZCL_CRYPT_ROUNDS_DEFAULT;
    bool rounds_shown = false;
    if (std::strncmp(sp, kRounds, sizeof(kRounds) - 1) == 0) {
        char *end = nullptr;
        unsigned long n = std::strtoul(sp + sizeof(kRounds) - 1, &end, 10);
        // Without a '$' right after the number, the text is not taken as a round count and serves
        // as the salt itself.
        if (*end == '$') {
            sp = end + 1;
            // A count outside the range is moved into it, not refused, and the output shows the
            // count used: "rounds=10$" is computed and written as "rounds=1000$".
            rounds = std::clamp<unsigned long>(n, QZCL_CRYPT_ROUNDS_MIN, QZCL_CRYPT_ROUNDS_MAX);
            rounds_shown = true;
        }
    }
    // Tested before any hashing, so an excessive count costs no time.
    if (rounds > QZCL_CRYPT_ROUNDS_CAP)
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "%s(): %lu rounds asked for, at most %u are computed", __func__,
                          rounds, QZCL_CRYPT_ROUNDS_CAP);
    size_t sl = std::min<size_t>(std::strcspn(sp, "$"), 16);
    size_t pl = std::strlen(password);

    unsigned char a[64], t[64], s[16];
    cleanse_on_exit wipe_a{a, sizeof(a)}, wipe_t{t, sizeof(t)}, wipe_s{s, sizeof(s)};
    // P repeats the digest of the password once per password character.
    auto *pseq = static_cast<unsigned char *>(qz_malloc(pl ? pl : 1, QZ_MTYPE_BUF));
    if (!pseq) return qz_err_fmt(QZ_ERR_NOMEM, "%s(): could not allocate the P sequence", __func__);
    // Wipes and frees P on the timeout return as well as at the normal end.
    struct pseq_free {
        unsigned char *p;
        size_t n;
        ~pseq_free()
        {
            OPENSSL_cleanse(p, n);
            qz_free(p);
        }
    } free_p{pseq, pl ? pl : 1};

    digest d("SHA512");
    d.init();
    d.update(password, pl);
    d.update(sp, sl);
    d.update(password, pl);
    d.final(a);  // B

    digest c("SHA512");
    c.init();
    c.update(password, pl);
    c.update(sp, sl);
    size_t n = pl;
    for (; n > 64; n -= 64) c.update(a, 64);
    c.update(a, n);
    // Walks the bits of the length from the lowest: 5 (binary 101) adds B, the password and B
    // again. Unlike in the MD5 form, a clear bit adds the whole password.
    for (n = pl; n > 0; n >>= 1) {
        if (n & 1)
            c.update(a, 64);
        else
            c.update(password, pl);
    }
    c.final(a);  // A

    d.init();
    // The password is added once per character, so the work grows with the square of its length.
    for (size_t i = 0; i < pl; i++) d.update(password, pl);
    d.final(t);
    // P is as long as the password: 100 characters take the 64 bytes of t and then its first 36.
    for (size_t i = 0; i < pl; i += 64) std::memcpy(pseq + i, t, std::min<size_t>(64, pl - i));

    d.init();
    // a[0] is the first byte of A, so the salt is added 16 to 271 times. This has to come before
    // the rounds, which overwrite a.
    for (unsigned i = 0; i < 16u + a[0]; i++) d.update(sp, sl);
    d.final(t);
    std::memcpy(s, t, sl);

    for (unsigned long r = 0; r < rounds; r++) {
        // Round 0 is skipped, and the default of 5000 rounds ends before the first look at the
        // deadline. out is still empty on this return.
        if (r && r % QZCL_CRYPT_DEADLINE_STEP == 0 && deadline_passed())
            return qz_err_fmt(5203, "%s(): the call timed out while hashing the password", __func__);
        d.init();
        if (r & 1)
            d.update(pseq, pl);
        else
            d.update(a, 64);
        if (r % 3) d.update(s, sl);
        if (r % 7) d.update(pseq, pl);
        if (r & 1)
            d.update(a, 64);
        else
            d.update(pseq, pl);
        d.final(a);
    }
    if (!d.ok || !c.ok) return digest_failed(__func__, "SHA-512");

    char *p = out;
    std::memcpy(p, kSha512Magic, 3);
    p += 3;
    // Written whenever the salt gave a count, even the default one, so that the output used as a
    // salt leads to the same rounds. The longest form, "rounds=10000000$", has 16 characters and
    // fits the limit of 21.
    if (rounds_shown) p += std::snprintf(p, 21, "%s%lu$", kRounds, rounds);
    std::memcpy(p, sp, sl);
    p += sl;
    *p++ = '$';
    static const unsigned char order[21][3] = {
        {0, 21, 42},  {22, 43, 1},  {44, 2, 23},  {3, 24, 45},  {25, 46, 4},  {47, 5, 26},  {6, 27, 48},
        {28, 49, 7},  {50, 8, 29},  {9, 30, 51},  {31, 52, 10}, {53, 11, 32}, {12, 33, 54}, {34, 55, 13},
        {56, 14, 35}, {15, 36, 57}, {37, 58, 16}, {59, 17, 38}, {18, 39, 60}, {40, 61, 19}, {62, 20, 41}};
    // 21 groups of four characters and two for the last byte make the 86 characters of the hash.
    for (const auto &g : order) p = to64(p, (a[g[0]] << 16) | (a[g[1]] << 8) | a[g[2]], 4);
    p = to64(p, a[63], 2);
    *p = '\0';
    return nullptr;
}

int qzcl_crypt_md5(const char *password, const char *salt, char *out)
{
    return qzcl_crypt_md5_err(password, salt, out) ? -1 : 0;
}

int qzcl_crypt_sha512(const char *password, const char *salt, char *out)
{
    return qzcl_crypt_sha512_err(password, salt, out) ? -1 : 0;
}

qz_err_t *qzcl_ksv_auth_generate_crypt_hash(const char *password, const char *salt, int digest_type, char *out)
{
    if (!out) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    // Emptied here as well because both hash functions leave out untouched when the password or
    // the salt is null.
    out[0] = '\0';
    if (digest_type != 0 && digest_type != 1 && digest_type != 5 && digest_type != 6)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid crypt hash digest type", __func__);
    if (digest_type == 0 || digest_type == 5)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): crypt hash digest type(%d) not supported", __func__,
                          digest_type);
    qz_err_t *e = digest_type == QZCL_CRYPT_DIGEST_MD5 ? qzcl_crypt_md5_err(password, salt, out)
                                                       : qzcl_crypt_sha512_err(password, salt, out);
    // The cap and the deadline keep their own codes; anything else is the
    // hash failing.
    if (e && (qz_errno(e) == QZ_ERR_NOT_SUPPORTED || qz_errno(e) == 5203)) return e;
    // The detailed reason goes to the log, and the caller gets one general error in its place.
    if (e || out[0] == '\0') {
        if (e) qz_log(2, QZ_LOG_ERR, nullptr, "%s(): %s", __func__, qz_errstr(e));
        return qz_err_fmt(QZ_ERR_SYSTEM, "%s(): error getting the crypt hash to use for PSK generation", __func__);
    }
    return nullptr;
}
