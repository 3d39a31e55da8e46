// Crypt-format password hashes: crypt(3) of libxcrypt is the oracle for
// well-formed salts, the published vectors and the system's rules for the
// rest (libxcrypt refuses "rounds=10" and "rounds=" without "$").
#include <gtest/gtest.h>

#include <crypt.h>

#include <cstring>
#include <string>

#include "auth/qzcl_crypt.h"
#include "runtime/qz_init.h"

namespace {

// Compares the library's MD5 and SHA-512 crypt hashes with those of libxcrypt and with fixed
// vectors. oracle() gives the system's hash, or an empty string when it refuses the salt; own()
// gives the library's through the entry point that picks the digest by type. Where both accept a
// salt the whole strings must match; where the shown prefix differs, digest_of() narrows the
// comparison to the digest. The later tests cover refusals, the cap on rounds and the deadline,
// for which a time source is registered and then removed.
std::string oracle(const std::string &pw, const std::string &salt)
{
    crypt_data d{};
    const char *r = crypt_r(pw.c_str(), salt.c_str(), &d);
    return r ? r : "";
}

std::string own(int type, const std::string &pw, const std::string &salt)
{
    char out[QZCL_CRYPT_OUT_MAX];
    // With the buffer prefilled, a byte the hash fails to write shows up as X and not as a lucky
    // zero.
    std::memset(out, 'X', sizeof(out));
    qz_err_t *e = qzcl_ksv_auth_generate_crypt_hash(pw.c_str(), salt.c_str(), type, out);
    EXPECT_EQ(e, nullptr) << qz_errstr(e);
    return out;
}

// The text after the last "$": the encoded digest.
std::string digest_of(const std::string &h) { return h.substr(h.rfind('$') + 1); }

const std::string kLong128(128, 'p');
// Holds two-byte and three-byte UTF-8 characters, so bytes above 0x7F reach the hash, where a
// signed char could go wrong.
const std::string kUtf8 = "p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac";

TEST(QzclCrypt, AgreesWithCryptOnWellFormedSalts)
{
    // 63 and 64 lie on either side of MD5's 64-byte block, and 128 is the block size of SHA-512.
    const std::string passwords[] = {"", "a", "Hello world!", std::string(63, 'x'), std::string(64, 'y'),
                                     kLong128, kUtf8};
    const std::string md5_salts[] = {"$1$saltstri", "$1$a", "$1$12345678", "$1$./AZaz09"};
    // Covers the default count, the minimum of 1,000, an odd count with a full 16-character salt,
    // and the default of 5,000 written out.
    const std::string sha_salts[] = {"$6$saltstring", "$6$s", "$6$rounds=1000$abc", "$6$rounds=4321$0123456789abcdef",
                                     "$6$rounds=5000$x"};
    for (const auto &pw : passwords) {
        for (const auto &s : md5_salts) {
            std::string want = oracle(pw, s);
            EXPECT_EQ(own(QZCL_CRYPT_DIGEST_MD5, pw, s), want) << s;
            // substr(3) drops "$1$", so the type argument alone selects the digest; the result
            // must carry the prefix all the same.
            EXPECT_EQ(own(QZCL_CRYPT_DIGEST_MD5, pw, s.substr(3)), want) << "without prefix " << s;
        }
        for (const auto &s : sha_salts) {
            std::string want = oracle(pw, s);
            EXPECT_EQ(own(QZCL_CRYPT_DIGEST_SHA512, pw, s), want) << s;
            EXPECT_EQ(own(QZCL_CRYPT_DIGEST_SHA512, pw, s.substr(3)), want) << "without prefix " << s;
        }
    }
}

TEST(QzclCrypt, PublishedVectors)
{
    // The second row's 20-character salt is cut to 16, "saltstringsaltst", and the MD5 row's 10
    // characters to 8, "saltstri".
    struct row {
        int type;
        const char *salt, *pw, *want;
    } rows[] = {
        {6, "$6$saltstring", "Hello world!",
         "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1"},
        {6, "$6$rounds=10000$saltstringsaltstring", "Hello world!",
         "$6$rounds=10000$saltstringsaltst$OW1/O6BYHV6BcXZu8QVeXbDWra3Oeqh0sbHbbMCVNSnCM/"
         "UrjmM0Dp8vOuZeHBy/YTBmSK6H9qs/y3RnOaw5v."},
        // rounds=10 is raised to the minimum and shown as such.
        {6, "$6$rounds=10$roundstoolow", "the minimum number is still observed",
         "$6$rounds=1000$roundstoolow$kUMsbe306n21p9R.FRkW3IGn.S9NPN0x50YhH1xhLsPuWGsUSklZt58jaTfF4ZEQpyUNGc0dqbpBYYBaHHrsX."},
        {1, "$1$saltstring", "password", "$1$saltstri$qQY4WxjABChYG1ccLpfkz/"},
    };
    for (const auto &r : rows) EXPECT_EQ(own(r.type, r.pw, r.salt), r.want) << r.salt;
}

TEST(QzclCrypt, SaltRules)
{
    // MD5: at most 8 characters, cut at "$".
    EXPECT_EQ(own(1, "x", "$1$abcdefghij"), oracle("x", "$1$abcdefgh"));
    // Twelve characters: 3 of prefix, 8 of salt and the closing "$".
    EXPECT_EQ(own(1, "x", "$1$abcdefghij").substr(0, 12), "$1$abcdefgh$");
    EXPECT_EQ(own(1, "x", "$1$ab$cdef"), oracle("x", "$1$ab"));
    // SHA-512: at most 16 characters; a count of 10,000 is shown.
    EXPECT_EQ(own(6, "x", "$6$0123456789abcdefXYZ"), oracle("x", "$6$0123456789abcdef"));
    EXPECT_EQ(own(6, "x", "$6$rounds=10000$abc").substr(0, 20), "$6$rounds=10000$abc$");
    // "rounds=" whose number is not followed by "$" is salt, 5,000 rounds.
    std::string h = own(6, "x", "$6$rounds=77x$abc");
    // The salt ends at the next "$", so "abc" is dropped: 3 + 10 + 1 = 14 characters.
    EXPECT_EQ(h.substr(0, 14), "$6$rounds=77x$");
    // The oracle needs a well-formed salt, so it gets the same salt text behind an explicit
    // rounds=5000. The prefixes then differ, and only the digests can be compared.
    EXPECT_EQ(digest_of(h), digest_of(oracle("x", "$6$rounds=5000$rounds=77x")));
    // The default count is not shown.
    EXPECT_EQ(own(6, "x", "$6$abc"), oracle("x", "$6$abc"));
}

TEST(QzclCrypt, OutputDoesNotDependOnTheBuffer)
{
    char a[QZCL_CRYPT_OUT_MAX], b[QZCL_CRYPT_OUT_MAX];
    // The two buffers start with different contents, so a result that relied on old bytes would
    // differ between them.
    std::memset(a, 0, sizeof(a));
    std::memset(b, 0x7f, sizeof(b));
    ASSERT_EQ(qzcl_crypt_sha512("pw", "$6$salt", a), 0);
    ASSERT_EQ(qzcl_crypt_sha512("pw", "$6$salt", b), 0);
    EXPECT_STREQ(a, b);
    ASSERT_EQ(qzcl_crypt_md5("pw", "$1$salt", a), 0);
    ASSERT_EQ(qzcl_crypt_md5("pw", "$1$salt", b), 0);
    EXPECT_STREQ(a, b);
}

TEST(QzclCrypt, DigestTypes)
{
    // The old text shows that a refusal empties the output.
    char out[QZCL_CRYPT_OUT_MAX] = "stale";
    qz_err_t *e = qzcl_ksv_auth_generate_crypt_hash("pw", "salt", 5, out);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), 5008);
    EXPECT_NE(std::strstr(qz_errstr(e), "crypt hash digest type(5) not supported"), nullptr);
    EXPECT_STREQ(out, "");
    e = qzcl_ksv_auth_generate_crypt_hash("pw", "salt", 0, out);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::strstr(qz_errstr(e), "not supported"), nullptr);
    // Type 2 shares code 5008 with types 5 and 0 but has a message of its own.
    e = qzcl_ksv_auth_generate_crypt_hash("pw", "salt", 2, out);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), 5008);
    EXPECT_NE(std::strstr(qz_errstr(e), "invalid crypt hash digest type"), nullptr);
}

// A salt may ask for up to 999,999,999 rounds: more than 10,000,000 are
// refused before any is computed.
TEST(QzclCrypt, RoundsOverTheCapAreRefused)
{
    char out[QZCL_CRYPT_OUT_MAX];
    // The first count is one above the cap. The last has 20 digits and exceeds 64 bits, so it must
    // not wrap round to a small, accepted number.
    for (const char *salt : {"$6$rounds=10000001$abc", "$6$rounds=999999999$abc", "$6$rounds=99999999999999999999$a"}) {
        qz_err_t *e = qzcl_ksv_auth_generate_crypt_hash("pw", salt, 6, out);
        ASSERT_NE(e, nullptr) << salt;
        EXPECT_EQ(qz_errno(e), 5045) << salt;
        EXPECT_STREQ(out, "");
        // The direct function reports the refusal as -1, where the entry point above returns an
        // error with code 5045.
        EXPECT_EQ(qzcl_crypt_sha512("pw", salt, out), -1);
        EXPECT_STREQ(out, "");
    }
}

// The API deadline is looked at every 100,000 rounds.
int g_expired;
// Stands in for the API's clock. The start is always the current moment and the limit is 60, so
// g_expired alone decides whether the deadline has passed.
int expired_call(qz_int64_t *start, qz_bool_t *expired)
{
    *start = qz_time_now();
    *expired = g_expired;
    return 1;
}
qz_uint32_t timeout_60(void) { return 60; }
const qz_api_timeout_source_t kSource = {expired_call, timeout_60};

TEST(QzclCrypt, ApiDeadlineStopsLongHashes)
{
    // The source stays registered until the null call at the end of the test, so the hashes in
    // between all run under it.
    qz_api_timeout_set_source(&kSource);
    g_expired = 1;
    char out[QZCL_CRYPT_OUT_MAX];
    // 200,000 rounds pass the check at 100,000 with work still to do, so the hash is abandoned
    // there and the output emptied.
    qz_err_t *e = qzcl_ksv_auth_generate_crypt_hash("pw", "$6$rounds=200000$abc", 6, out);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), 5203);
    EXPECT_STREQ(out, "");
    // Below one step the deadline is never reached; with time left the
    // hash completes.
    EXPECT_EQ(qzcl_ksv_auth_generate_crypt_hash("pw", "$6$rounds=100000$abc", 6, out), nullptr);
    g_expired = 0;
    EXPECT_EQ(qzcl_ksv_auth_generate_crypt_hash("pw", "$6$rounds=200000$abc", 6, out), nullptr);
    // The checks along the way must not disturb the hash, so the finished one is compared with the
    // oracle.
    EXPECT_EQ(std::string(out), oracle("pw", "$6$rounds=200000$abc"));
    qz_api_timeout_set_source(nullptr);
}

}  // namespace
