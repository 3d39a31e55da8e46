// The appliance's login procedures (see qzsim_login.h).
#include "appliance/qzsim_login.h"

#include "appliance/qzsim_fs.h"
#include "appliance/qzsim_proc.h"
#include "appliance/qzsim_server.h"
#include "appliance/qzsim_wire.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <arpa/inet.h>
#include <crypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace qzsim {

namespace {

// Answers the login side of the protocol on one connection. Query 146 hands out a fresh server
// nonce and the user's salt; 147 proves the password with a key derived from both and leaves the
// secrets and the TLS pre-shared key on the connection; 107 can then switch the connection to TLS,
// and 51 checks the credentials and returns the root handle. Procedure 38 and the RSA and token
// forms of 51 need no earlier call. What lasts beyond a connection, the settings and the mount
// keys, sits in one login_shared per server under its mu, and the handlers work on a copy of the
// settings.
constexpr std::uint32_t PROC_QUERY = 38, PROC_AUTH_MOUNT = 51, PROC_SSL_QUERY = 107, PROC_QUERYSEC = 146,
                        PROC_MNTSEC = 147;
// From this protocol version on, 147 uses request version 2, which adds a Diffie-Hellman exchange;
// below it, version 1 works with the PSK alone.
constexpr std::uint32_t VERS_DH = 37;
constexpr int S_ACCES = 13, S_INVAL = 22, S_NOTSUPP = 10004;
constexpr std::size_t NONCE = 32, USER = 32, HOST = 256;
// Private data is two 32-byte nonces, the user (32), the server name and the client host (256
// each): 608. Version 2 adds 2048 bytes of PEM and a 4-byte length: 2660. The reply has the
// nonces, the user, one name and five words, 352 + 20 = 372, and with the same PEM addition 2424.
// The fixed offsets in proc_mntsec follow from these sizes.
constexpr std::size_t PRIV_V1 = 608, PRIV_V2 = 2660, REPLY_V1 = 372, REPLY_V2 = 2424, PEM_MAX = 2048;

using bytes = std::vector<unsigned char>;

// A wiped byte buffer for secrets.
struct secret : bytes {
    using bytes::bytes;
    ~secret()
    {
        // An empty vector may have a null data pointer. OPENSSL_cleanse is used because a plain
        // memset on memory about to be freed may be optimised away.
        if (!empty())
            OPENSSL_cleanse(data(), size());
    }
};

// Gives two lower-case digits per byte, so 0x5a becomes "5a". The TLS identity and key are these
// texts, so a change of case would change the key itself.
std::string hex(const unsigned char *p, std::size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// A field filled to its last byte has no NUL, so the length is bounded by n rather than left to
// strlen.
std::string field_text(const char *p, std::size_t n) { return std::string(p, strnlen(p, n)); }

// Copies with malloc, since XDR releases reply pointers with free(). The extra NUL is not part of
// n; a caller that wants it sent must count it itself, as proc_querysec does for the salt.
char *dup_bytes(const void *p, std::size_t n)
{
    char *m = static_cast<char *>(std::malloc(n + 1));
    if (m == nullptr)
        return nullptr;
    if (n > 0)
        std::memcpy(m, p, n);
    m[n] = '\0';
    return m;
}

// Writes the big-endian order of the reply words, whatever the host's order is.
void put_be32(unsigned char *p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// ---- the appliance's keys and derivations, straight from OpenSSL ----

struct pkey_ptr {
    EVP_PKEY *k = nullptr;
    ~pkey_ptr() { EVP_PKEY_free(k); }
};

// The appliance's RSA-2048 key (made once for the process) and its public
// half as upper-case hexadecimal texts.
struct rsa_key {
    EVP_PKEY *key = nullptr;
    std::string e, n;
};

const rsa_key &appliance_rsa()
{
    // The key lives until the process ends and is shared by all servers in it. If generation
    // fails, key stays null and both texts stay empty, and rsa_decrypt then returns false.
    static rsa_key k;
    static std::once_flag once;
    std::call_once(once, [] {
        k.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
        BIGNUM *e = nullptr, *n = nullptr;
        // With null pointers passed in, OpenSSL allocates both numbers, so they are freed below.
        // BN_bn2hex writes whole bytes, so an exponent of 65537 becomes "010001".
        if (k.key && EVP_PKEY_get_bn_param(k.key, OSSL_PKEY_PARAM_RSA_E, &e) == 1 &&
            EVP_PKEY_get_bn_param(k.key, OSSL_PKEY_PARAM_RSA_N, &n) == 1) {
            char *eh = BN_bn2hex(e), *nh = BN_bn2hex(n);
            k.e = eh;
            k.n = nh;
            OPENSSL_free(eh);
            OPENSSL_free(nh);
        }
        BN_free(e);
        BN_free(n);
    });
    return k;
}

bool rsa_decrypt(const unsigned char *in, std::size_t n, secret *out)
{
    const rsa_key &k = appliance_rsa();
    EVP_PKEY_CTX *c = k.key ? EVP_PKEY_CTX_new_from_pkey(nullptr, k.key, nullptr) : nullptr;
    std::size_t len = 0;
    // The first decrypt call asks for an upper bound of the plaintext size. The second returns the
    // real length, to which the buffer is then cut.
    bool ok = c && EVP_PKEY_decrypt_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_decrypt(c, nullptr, &len, in, n) == 1;
    if (ok) {
        out->assign(len, 0);
        ok = EVP_PKEY_decrypt(c, out->data(), &len, in, n) == 1;
        out->resize(ok ? len : 0);
    }
    EVP_PKEY_CTX_free(c);
    return ok;
}

bool aes(bool enc, const unsigned char *key, const unsigned char *iv, const unsigned char *in, std::size_t n,
         secret *out)
{
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    // CBC with PKCS#7 padding adds 1 to 16 bytes, so n + 16 is enough room: 372 bytes encrypt to
    // 384, and 32 bytes would give 48. On failure the output is left empty. A wrong key usually
    // shows as bad padding, but not in all cases, so callers also check the decrypted content.
    out->assign(n + 16, 0);
    int a = 0, b = 0;
    bool ok = c && EVP_CipherInit_ex(c, EVP_aes_256_cbc(), nullptr, key, iv, enc ? 1 : 0) == 1 &&
              EVP_CipherUpdate(c, out->data(), &a, in, static_cast<int>(n)) == 1 &&
              EVP_CipherFinal_ex(c, out->data() + a, &b) == 1;
    EVP_CIPHER_CTX_free(c);
    out->resize(ok ? static_cast<std::size_t>(a + b) : 0);
    return ok;
}

// PSK = PBKDF2-HMAC-SHA-256 of the stored crypt text, salted with the
// server nonce and the zero-padded user name.
bool make_psk(const std::string &hash, const unsigned char *nonce, const std::string &user, unsigned char out[32])
{
    unsigned char salt[NONCE + USER] = {};
    std::memcpy(salt, nonce, NONCE);
    // At most 31 bytes of the name are taken, so the last salt byte stays zero. A 40-character
    // name contributes its first 31.
    std::memcpy(salt + NONCE, user.data(), std::min(user.size(), USER - 1));
    bool ok = PKCS5_PBKDF2_HMAC(hash.data(), static_cast<int>(hash.size()), salt, sizeof salt, 1024, EVP_sha256(), 32,
                                out) == 1;
    OPENSSL_cleanse(salt, sizeof salt);
    return ok;
}

// The credentials' AES key: SP 800-56C one-step KDF (SHA-256) over the
// shared secret with the PSK as fixed information.
bool make_cred_key(const secret &z, const unsigned char psk[32], unsigned char out[32])
{
    // Both the exchange and the password enter the key: z is the secret input and the PSK the
    // info. Whoever knows just one of them derives another key.
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "SSKDF", nullptr);
    EVP_KDF_CTX *c = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    OSSL_PARAM p[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char *>(z.data()), z.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char *>(psk), 32),
        OSSL_PARAM_construct_end()};
    bool ok = c && EVP_KDF_derive(c, out, 32, p) == 1;
    EVP_KDF_CTX_free(c);
    EVP_KDF_free(kdf);
    return ok;
}

// The appliance's ffdhe4096 key pair, its PEM public key, and the unpadded
// secret with the client's PEM key.
bool dh_exchange(const char *peer_pem, std::size_t peer_len, std::string *pem, secret *z)
{
    // Makes a new key pair on each call and frees it on return through pkey_ptr, so just the
    // public PEM and the secret outlive the call.
    pkey_ptr mine, peer;
    EVP_PKEY_CTX *g = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    bool ok = g && EVP_PKEY_keygen_init(g) == 1 && EVP_PKEY_CTX_set_group_name(g, "ffdhe4096") == 1 &&
              EVP_PKEY_generate(g, &mine.k) == 1;
    EVP_PKEY_CTX_free(g);
    if (!ok)
        return false;
    BIO *in = BIO_new_mem_buf(peer_pem, static_cast<int>(peer_len));
    peer.k = in ? PEM_read_bio_PUBKEY(in, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(in);
    if (!peer.k)
        return false;
    EVP_PKEY_CTX *d = EVP_PKEY_CTX_new_from_pkey(nullptr, mine.k, nullptr);
    std::size_t len = 0;
    // Padding 0 drops leading zero bytes of the secret, so it can be shorter than the group's 512
    // bytes. The length asked for here is the maximum; the one returned by the real derivation is
    // what z is cut to. Both sides must strip alike or their keys differ.
    ok = d && EVP_PKEY_derive_init(d) == 1 && EVP_PKEY_CTX_set_dh_pad(d, 0) == 1 &&
         EVP_PKEY_derive_set_peer(d, peer.k) == 1 && EVP_PKEY_derive(d, nullptr, &len) == 1;
    if (ok) {
        z->assign(len, 0);
        ok = EVP_PKEY_derive(d, z->data(), &len) == 1;
        z->resize(len);
    }
    EVP_PKEY_CTX_free(d);
    BIO *out = ok ? BIO_new(BIO_s_mem()) : nullptr;
    ok = out && PEM_write_bio_PUBKEY(out, mine.k) == 1;
    if (ok) {
        char *p = nullptr;
        long n = BIO_get_mem_data(out, &p);
        pem->assign(p, static_cast<std::size_t>(n));
    }
    BIO_free(out);
    // The PEM text has to fit the 2048-byte area of the version 2 reply, into which proc_mntsec
    // copies it without a further check.
    return ok && pem->size() <= PEM_MAX;
}

bool password_matches(const std::string &hash, const std::string &password)
{
    // crypt_data is tens of kilobytes or more, so it goes on the heap and not on a server thread's
    // stack. It holds traces of the password and is wiped below.
    auto data = std::make_unique<crypt_data>();
    const char *out = crypt_r(password.c_str(), hash.c_str(), data.get());
    // The stored text serves as the setting, so a right password reproduces it exactly. crypt_r
    // reports failure with null or, in some libraries, a text starting with '*', which must not
    // count as a match.
    bool ok = out && out[0] != '*' && hash == out;
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return ok;
}

// ---- state ----

// What the login settled on one connection.
struct login_conn {
    unsigned char server_nonce[NONCE] = {};
    std::string queried_user;   // the user 146 answered for
    // Set by 146 and cleared by the 147 that uses it, so one server nonce serves a single attempt.
    bool queried = false;
    std::string proven_user;    // the user whose 147 succeeded
    // Stays zero until a 147 succeeds. An AES mount on this connection uses it again in
    // make_cred_key.
    unsigned char psk[32] = {};
    secret z;                   // the Diffie-Hellman secret (from version 37)
    ~login_conn() { OPENSSL_cleanse(psk, sizeof psk); }
};

struct login_shared {
    // Guards set and mount_keys. fake_salt_key is filled before the procedures are registered and
    // just read afterwards, so it is used without the lock.
    std::mutex mu;
    login_settings set;
    unsigned char fake_salt_key[32] = {};  // salts of unknown users
    // The AES key of each user's last mount per client host.
    std::map<std::string, secret> mount_keys;
};

// Guards the map alone; what an entry points to has its own mu.
std::mutex g_mu;
std::map<const server *, std::shared_ptr<login_shared>> g_shared;

std::shared_ptr<login_shared> shared_of(const server &s)
{
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_shared.find(&s);
    // The returned shared_ptr keeps the state alive after the lock is gone, even if the server
    // registers again meanwhile. Null means that the login procedures were not registered for this
    // server.
    return it == g_shared.end() ? nullptr : it->second;
}

login_conn *conn_state(call_ctx &c)
{
    if (!c.conn)
        return nullptr;
    // The state is made on first use and owned by the connection's slot, so the raw pointer must
    // not be kept beyond the call. A non-null result also tells callers that c.conn is set.
    auto &slot = c.conn->state["login"];
    if (!slot.has_value())
        slot = std::make_shared<login_conn>();
    return std::any_cast<std::shared_ptr<login_conn>>(slot).get();
}

// Takes one use of a counted fault.
bool take(int &n)
{
    // A counter at zero or below stays as it is, so a spent fault does not run negative.
    if (n <= 0)
        return false;
    n--;
    return true;
}

// A call without a connection is named after node 0. 146 sends this name and 147 compares the
// client's copy with it, so both must run on the same node.
std::string node_name(call_ctx &c) { return c.srv->node(c.conn ? c.conn->node : 0).name; }

const user_account *find_user(const profile &p, const std::string &name) { return p.find_user(name); }

// ---- 38 ----

void fill_query(call_ctx &c, QZP_QUERY3res *r, bool with_key)
{
    r->status = NFS3_OK;
    r->first_version = c.srv->protocol_version();
    r->protocol_version = c.srv->protocol_version();
    if (!with_key)
        return;
    const rsa_key &k = appliance_rsa();
    // Key parts are sent as hexadecimal text, and the length goes out twice, in the array and in a
    // word of its own. Neither counts the NUL.
    r->rsa_key.exponent.exponent_val = dup_bytes(k.e.data(), k.e.size());
    r->rsa_key.exponent.exponent_len = static_cast<u_int>(k.e.size());
    r->rsa_key.exponent_len = static_cast<std::uint32_t>(k.e.size());
    r->rsa_key.modulus.modulus_val = dup_bytes(k.n.data(), k.n.size());
    r->rsa_key.modulus.modulus_len = static_cast<u_int>(k.n.size());
    r->rsa_key.modulus_len = static_cast<std::uint32_t>(k.n.size());
}

int proc_query(call_ctx &c, nfstime3 *a, QZP_QUERY3res *r)
{
    // The time structure carries the client's version in its two words. They are recorded for the
    // call and have no effect on the answer.
    c.arg("major", std::to_string(a->seconds));
    c.arg("minor", std::to_string(a->nseconds));
    fill_query(c, r, true);
    return 0;
}

// ---- 146 ----

int proc_querysec(login_shared &sh, call_ctx &c, KSVQUERYSEC3args *a, KSVQUERYSEC3res *r)
{
    std::string user = field_text(a->user_name, sizeof a->user_name);
    c.arg("user", user);
    c.arg("version", std::to_string(a->request_version));
    login_conn *lc = conn_state(c);
    r->reply_version = 1;
    fill_query(c, &r->query, true);
    if (!lc) {
        r->query.status = static_cast<nfsstat3>(S_INVAL);
        return S_INVAL;
    }
    login_settings set;
    {
        std::lock_guard<std::mutex> g(sh.mu);
        // The copy is taken before the counters go down, so this call still sees the old value.
        // With zero_server_nonce at 1, this answer has the zero nonce, the shared counter drops to
        // 0 and the next answer is random again.
        set = sh.set;
        take(sh.set.zero_server_nonce);
        take(sh.set.empty_server_name);
    }
    profile prof = c.srv->get_profile();
    const user_account *u = find_user(prof, user);
    std::string salt;
    int digest = 6;
    if (u) {
        salt = u->salt();
        digest = u->digest_type();
    } else {
        // An unknown user gets a salt that is the same on every ask, so
        // that the answer does not tell who exists; the login then fails.
        unsigned char md[32];
        unsigned int n = 0;
        EVP_MD_CTX *m = EVP_MD_CTX_new();
        EVP_DigestInit_ex(m, EVP_sha256(), nullptr);
        EVP_DigestUpdate(m, sh.fake_salt_key, sizeof sh.fake_salt_key);
        EVP_DigestUpdate(m, user.data(), user.size());
        EVP_DigestFinal_ex(m, md, &n);
        EVP_MD_CTX_free(m);
        // Three characters and 16 hex digits give 19, short enough to travel behind the nonce. The
        // random per-server key in the hash keeps a client from computing the salt and recognising
        // it as made up.
        salt = "$6$" + hex(md, 8);
    }
    lc->queried = true;
    lc->queried_user = user;
    // A new query withdraws an earlier proof, so AES mounts on this connection are refused until
    // the next 147 succeeds.
    lc->proven_user.clear();
    if (set.zero_server_nonce > 0)
        std::memset(lc->server_nonce, 0, NONCE);
    else
        RAND_bytes(lc->server_nonce, NONCE);
    std::memcpy(r->server_nonce, lc->server_nonce, NONCE);
    // A salt of up to 32 bytes goes right behind the nonce in the same field; a longer one, or any
    // if the setting asks for it, goes in ext_data. There the length includes the NUL: 19
    // characters are sent as 20, while salt_len says 19 before the delta.
    if (!set.salt_in_ext_data && salt.size() <= 32) {
        std::memcpy(r->server_nonce + NONCE, salt.data(), salt.size());
    } else {
        r->ext_data.ext_data_val = dup_bytes(salt.data(), salt.size());
        r->ext_data.ext_data_len = static_cast<u_int>(salt.size() + 1);
    }
    r->salt_len = static_cast<std::uint32_t>(static_cast<int>(salt.size()) + set.salt_len_delta);
    r->digest_type = digest;
    std::string name = set.empty_server_name > 0 ? std::string() : node_name(c);
    std::strncpy(r->server_name, name.c_str(), sizeof r->server_name - 1);
    return 0;
}

// ---- 147 ----

int mntsec_fail(KSVMNTSEC3res *r, int st)
{
    // The status goes both into the reply for the client and back to the caller as the procedure's
    // result; the two must agree.
    r->status = static_cast<nfsstat3>(st);
    return st;
}

int proc_mntsec(login_shared &sh, call_ctx &c, KSVMNTSEC3args *a, KSVMNTSEC3res *r)
{
    const qzp_mntsec_request &q = a->request;
    std::string user = field_text(q.user_name, sizeof q.user_name);
    c.arg("user", user);
    c.arg("version", std::to_string(a->request_version));
    std::uint32_t pv = c.srv->protocol_version();
    std::uint32_t want = pv >= VERS_DH ? 2 : 1;
    login_settings set;
    {
        std::lock_guard<std::mutex> g(sh.mu);
        set = sh.set;
        take(sh.set.tamper_mntsec);
        take(sh.set.reflect_mntsec);
        take(sh.set.wrong_client_nonce);
        take(sh.set.user_suffix);
        take(sh.set.short_reply);
    }
    // Set ahead of all checks, so refusals carry the reply version too.
    r->reply_version = static_cast<std::uint32_t>(static_cast<int>(a->request_version) + set.reply_version_delta);
    login_conn *lc = conn_state(c);
    // Requires a 146 for this very user on this connection and the request version that fits the
    // protocol. A call refused here does not use up the query; any later refusal does, since
    // queried is cleared next.
    if (!lc || !lc->queried || lc->queried_user != user || a->request_version != want)
        return mntsec_fail(r, S_INVAL);
    lc->queried = false;  // one 147 per secure query
    profile prof = c.srv->get_profile();
    const user_account *u = find_user(prof, user);
    std::size_t priv = want == 2 ? PRIV_V2 : PRIV_V1;
    std::uint32_t clen = q.cipher_len;
    // CBC data is a non-zero multiple of 16, and the stated length may not exceed the bytes that
    // really arrived. An unknown user gets the same status as a wrong password.
    if (!u || clen == 0 || clen % 16 || clen > q.ciphertext.ciphertext_len)
        return mntsec_fail(r, S_ACCES);
    unsigned char psk[32];
    secret plain;
    // The steps run in order and stop at the first failure. The size test comes last and must hold
    // before the fixed offsets below are read.
    bool ok = make_psk(u->hash, lc->server_nonce, user, psk) &&
              aes(false, psk, q.iv, reinterpret_cast<const unsigned char *>(q.ciphertext.ciphertext_val), clen,
                  &plain) &&
              plain.size() >= priv;
    // The private data must name this login: the server nonce, the user,
    // this appliance.
    ok = ok && std::memcmp(plain.data() + NONCE, lc->server_nonce, NONCE) == 0 &&
         field_text(reinterpret_cast<const char *>(plain.data() + 64), USER) == user &&
         field_text(reinterpret_cast<const char *>(plain.data() + 96), HOST) == node_name(c);
    std::string pem;
    secret z;
    if (ok && want == 2) {
        std::uint32_t n = 0;
        // Copied rather than read through a pointer because the buffer gives no promise of
        // alignment.
        std::memcpy(&n, plain.data() + 2656, 4);  // the client's host order
        // The limit keeps the key within bytes 608 to 2655, ahead of its length word. The costly
        // exchange runs just for requests that already proved the PSK.
        ok = n > 0 && n <= PEM_MAX && dh_exchange(reinterpret_cast<const char *>(plain.data() + 608), n, &pem, &z);
    }
    if (!ok) {
        OPENSSL_cleanse(psk, sizeof psk);
        return mntsec_fail(r, S_ACCES);
    }
    c.arg("host", field_text(reinterpret_cast<const char *>(plain.data() + 352), HOST));

    // The reply: both nonces, both names, the five words, the key.
    std::size_t rl = want == 2 ? REPLY_V2 : REPLY_V1;
    // Starts zeroed, so short names, the unused PEM tail and the last three of the five words go
    // out as zeros.
    secret out(rl, 0);
    std::memcpy(out.data(), plain.data(), 64);
    if (set.wrong_client_nonce > 0)
        out[0] ^= 0x5a;
    std::string echo = set.user_suffix > 0 ? user + "x" : user;
    // A name of the full 32 bytes fills the field without a NUL; with the suffix added, anything
    // beyond is cut so that the next name is not overwritten.
    std::memcpy(out.data() + 64, echo.data(), std::min(echo.size(), USER));
    std::memcpy(out.data() + 96, plain.data() + 96, HOST);
    put_be32(out.data() + 352, set.auth_mode);
    put_be32(out.data() + 356, set.encr_strength);
    if (want == 2) {
        std::memcpy(out.data() + 372, pem.data(), pem.size());
        // This length is big-endian, unlike the client's own at offset 2656.
        put_be32(out.data() + 2420, static_cast<std::uint32_t>(pem.size()));
    }
    // The shortened reply is still encrypted properly, 100 bytes becoming 112, so the client can
    // decrypt it and has to notice the length itself.
    if (set.short_reply > 0)
        out.resize(100);
    qzp_mntsec_reply &rp = r->reply;
    secret ct;
    // Sends the client's own IV and ciphertext back, which decrypt correctly under the PSK but
    // hold a request instead of a reply.
    if (set.reflect_mntsec > 0) {
        std::memcpy(rp.iv, q.iv, sizeof rp.iv);
        ct.assign(q.ciphertext.ciphertext_val, q.ciphertext.ciphertext_val + clen);
    } else if (RAND_bytes(rp.iv, sizeof rp.iv) != 1 || !aes(true, psk, rp.iv, out.data(), out.size(), &ct)) {
        OPENSSL_cleanse(psk, sizeof psk);
        return mntsec_fail(r, S_ACCES);
    }
    if (set.tamper_mntsec > 0)
        ct[ct.size() - 20] ^= 0x01;
    rp.cipher_len = static_cast<std::uint32_t>(ct.size());
    rp.ciphertext.ciphertext_val = dup_bytes(ct.data(), ct.size());
    rp.ciphertext.ciphertext_len = static_cast<u_int>(ct.size());

    // The login's secrets, and the TLS pre-shared key they give: below 37
    // the PSK is identity and key; from 37 the server nonce names the first
    // 64 bytes of the secret (zero-padded when shorter). The key TLS uses
    // is the hexadecimal text with its NUL.
    std::memcpy(lc->psk, psk, sizeof psk);
    OPENSSL_cleanse(psk, sizeof psk);
    // Below version 37 z is empty here, which later makes a first AES mount fail.
    lc->z = std::move(z);
    lc->proven_user = user;
    std::string key_text;
    if (want == 2) {
        unsigned char k64[64] = {};
        std::memcpy(k64, lc->z.data(), std::min<std::size_t>(64, lc->z.size()));
        // From 37 on the identity is 64 characters and the key 128 plus the NUL, 129 bytes; in the
        // other branch both texts are 64 characters and the key is 65 bytes.
        c.conn->psk_identity = hex(lc->server_nonce, NONCE);
        key_text = hex(k64, 64);
        OPENSSL_cleanse(k64, sizeof k64);
    } else {
        c.conn->psk_identity = hex(lc->psk, 32);
        key_text = hex(lc->psk, 32);
    }
    // The old key is wiped first, since assign may move to new memory and release the old bytes
    // unwiped.
    if (!c.conn->psk_key.empty())
        OPENSSL_cleanse(c.conn->psk_key.data(), c.conn->psk_key.size());
    c.conn->psk_key.assign(key_text.begin(), key_text.end());
    c.conn->psk_key.push_back(0);
    OPENSSL_cleanse(key_text.data(), key_text.size());
    r->status = NFS3_OK;
    return 0;
}

// ---- 51 ----

int mount_fail(QZP_AUTH_MOUNT3res *r, int st)
{
    r->status = static_cast<nfsstat3>(st);
    return st;
}

// The IV travels in the first four words as the client's memory holds it:
// each word is four IV bytes read in host (little-endian) order.
void iv_from_words(const std::uint32_t *w, unsigned char iv[16])
{
    for (int i = 0; i < 4; i++)
        for (int b = 0; b < 4; b++)
            iv[4 * i + b] = static_cast<unsigned char>(w[i] >> (8 * b));
}

int proc_auth_mount(login_shared &sh, call_ctx &c, QZP_AUTH_MOUNT3args *a, QZP_AUTH_MOUNT3res *r)
{
    std::string path(a->export_path.export_path_val ? a->export_path.export_path_val : "",
                     a->export_path.export_path_len);
    std::string host(a->client_host.client_host_val ? a->client_host.client_host_val : "",
                     a->client_host.client_host_len);
    std::uint32_t flags = a->mount_flags;
    char fl[16];
    std::snprintf(fl, sizeof fl, "0x%x", flags);
    c.arg("path", path);
    c.arg("flags", fl);
    unsigned char iv[16];
    iv_from_words(a->iv_words, iv);
    c.arg("iv", hex(iv, 16));
    login_settings set;
    {
        std::lock_guard<std::mutex> g(sh.mu);
        set = sh.set;
        take(sh.set.long_handle);
    }
    login_conn *lc = conn_state(c);
    std::string root = EXPORT_ROOT;
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    // Trailing slashes are gone by now. The slash added to the root keeps out a sibling whose name
    // merely begins alike: with a root of /a, /a/b passes and /ab does not.
    if (!lc || (p != root && p.rfind(root + "/", 0) != 0))
        return mount_fail(r, S_ACCES);
    if (flags & 0x08)
        return mount_fail(r, S_NOTSUPP);  // no Kerberos here

    profile prof = c.srv->get_profile();
    const auto *eu = reinterpret_cast<const unsigned char *>(a->enc_user.enc_user_val);
    const auto *ep = reinterpret_cast<const unsigned char *>(a->enc_password.enc_password_val);
    std::size_t eul = eu ? a->enc_user.enc_user_len : 0, epl = ep ? a->enc_password.enc_password_len : 0;
    bool reauth = (flags & 0x82) != 0;
    std::string user;
    secret password;
    secret key(32, 0);
    bool ok = false, aes_mode = (flags & 0x100) != 0;
    // No user but a non-empty password field means a token, even when the flags ask for AES. The
    // bytes are looked up unencrypted in the settings' tokens.
    if (eul == 0 && epl > 0) {
        std::string token(reinterpret_cast<const char *>(ep), epl);
        auto it = set.tokens.find(token);
        if (it == set.tokens.end())
            return mount_fail(r, S_ACCES);
        user = it->second;
        ok = find_user(prof, user) != nullptr;
        aes_mode = false;
        password.clear();
        if (ok) {
            const user_account *u = find_user(prof, user);
            c.conn->logged_in = true;
            c.conn->user = user;
            c.conn->roles = u->roles;
            c.conn->login_uid = u->uid;
            c.conn->login_gid = u->gid;
        }
    } else if (aes_mode) {
        // The key: this login's, or on re-authentication the one of the
        // user's last mount from this host, once the user has proven the
        // password on this connection.
        if (lc->proven_user.empty())
            return mount_fail(r, S_ACCES);
        // The newline separates user and host, so that "ab" with "c" and "a" with "bc" get
        // different entries.
        std::string store_key = lc->proven_user + '\n' + host;
        // Either bit of 0x82 asks for re-authentication. The stored key may come from another
        // connection, which is why it is kept per server and copied out under the lock.
        if (reauth) {
            std::lock_guard<std::mutex> g(sh.mu);
            auto it = sh.mount_keys.find(store_key);
            if (it == sh.mount_keys.end())
                return mount_fail(r, S_ACCES);
            key.assign(it->second.begin(), it->second.end());
        } else if (lc->z.empty() || !make_cred_key(lc->z, lc->psk, key.data())) {
            return mount_fail(r, S_ACCES);
        }
        secret plain;
        // In this mode the user field alone carries both credentials: 32 bytes of name padded with
        // spaces, then the password. The password field is not read.
        if (eul == 0 || eul % 16 || !aes(false, key.data(), iv, eu, eul, &plain) || plain.size() < USER)
            return mount_fail(r, S_ACCES);
        std::size_t n = USER;
        // "bob" arrives with 29 spaces and is cut to 3 characters. A name of nothing but spaces
        // becomes empty and fails the comparison with the proven user.
        while (n > 0 && plain[n - 1] == ' ')
            n--;
        user.assign(reinterpret_cast<const char *>(plain.data()), n);
        password.assign(plain.begin() + USER, plain.end());
        ok = user == lc->proven_user;
        // A re-authentication leaves the stored key as it is, so later ones can go on using it; a
        // new first mount replaces it.
        if (ok && !reauth) {
            std::lock_guard<std::mutex> g(sh.mu);
            sh.mount_keys[store_key].assign(key.begin(), key.end());
        }
    } else {
        secret un;
        // Both fields are encrypted separately with the public key that 38 and 146 hand out.
        ok = eul > 0 && epl > 0 && rsa_decrypt(eu, eul, &un) && rsa_decrypt(ep, epl, &password);
        if (ok)
            user.assign(un.begin(), un.end());
    }
    if (!(eul == 0 && epl > 0)) {
        // A failed decryption or an unknown user leaves u null and ends in the same refusal as a
        // wrong password.
        const user_account *u = ok ? find_user(prof, user) : nullptr;
        std::string pw(password.begin(), password.end());
        ok = u && password_matches(u->hash, pw);
        OPENSSL_cleanse(pw.data(), pw.size());
        if (!ok)
            return mount_fail(r, S_ACCES);
        c.conn->logged_in = true;
        c.conn->user = user;
        c.conn->roles = u->roles;
        c.conn->login_uid = u->uid;
        c.conn->login_gid = u->gid;
    }
    c.arg("user", user);
    c.arg("mode", aes_mode ? "aes" : (eul == 0 ? "token" : "rsa"));
    fs &f = c.srv->namespace_();
    // Zeroed and 49 bytes longer than a handle, to leave room for the 65 bytes that the
    // long_handle setting sends.
    std::uint8_t b[FH_SIZE + 49] = {};
    {
        // The lock covers both the lookup and the making of the handle. The handle is made from
        // the export's id, whichever path below it was asked for.
        std::lock_guard<std::mutex> g(f.mu);
        f.make_fh(*f.get(f.export_id), b);
    }
    std::size_t hl = set.long_handle > 0 ? 65 : FH_SIZE;
    auto &ok_res = r->QZP_AUTH_MOUNT3res_u.resok;
    ok_res.root_fh.root_fh_val = dup_bytes(b, hl);
    ok_res.root_fh.root_fh_len = static_cast<u_int>(hl);
    ok_res.auth_flavors.auth_flavors_val = static_cast<int *>(std::calloc(1, sizeof(int)));
    ok_res.auth_flavors.auth_flavors_val[0] = AUTH_UNIX;
    ok_res.auth_flavors.auth_flavors_len = 1;
    ok_res.uid = static_cast<int>(c.conn->login_uid);
    ok_res.gid = static_cast<int>(c.conn->login_gid);
    r->status = NFS3_OK;
    return 0;
}

// ---- 107 ----

int proc_ssl_query(login_shared &sh, call_ctx &c, QZP_SSL_QUERY3args *a, QZP_SSL_QUERY3res *r)
{
    c.arg("mode", std::to_string(a->auth_mode));
    c.arg("recover", std::to_string(a->recover));
    login_settings set;
    {
        std::lock_guard<std::mutex> g(sh.mu);
        set = sh.set;
    }
    // Mode 0 leaves the choice to the server's default.
    std::uint32_t mode = a->auth_mode == 0 ? static_cast<std::uint32_t>(set.default_tls_mode) : a->auth_mode;
    std::uint32_t status = 0;
    // A non-negative setting replaces both mode and status; the checks below still apply if its
    // status is 0.
    if (set.ssl_answer_mode >= 0) {
        mode = static_cast<std::uint32_t>(set.ssl_answer_mode);
        status = set.ssl_answer_status;
    }
    // PSK TLS needs the pre-shared key of this connection's login.
    if (status == 0 && mode == TLS_PSK && (!c.conn || c.conn->psk_key.empty()))
        status = 1;
    // Modes beyond the last known one get status 2. The mode is sent back with refusals as well.
    if (status == 0 && mode > TLS_PSK)
        status = 2;
    r->auth_mode = mode;
    r->answer_word = a->answer_word;
    r->encr_strength = a->encr_strength;
    r->status = status;
    if (status == 0 && mode != TLS_NONE && c.conn) {
        int m = static_cast<int>(mode);
        server *srv = c.srv;
        // The reply still has to leave in the connection's present form, so TLS starts after it.
        // Server and mode are captured by value because the call context may be gone by then.
        c.after_reply([srv, m](connection &cn) { return srv->start_tls(cn, m); });
    }
    return static_cast<int>(status);
}

}  // namespace

login_settings get_login(server &s)
{
    auto sh = shared_of(s);
    // A server without login procedures yields default settings here, and set_login ignores it.
    if (!sh)
        return {};
    std::lock_guard<std::mutex> g(sh->mu);
    return sh->set;
}

void set_login(server &s, const login_settings &l)
{
    auto sh = shared_of(s);
    if (!sh)
        return;
    std::lock_guard<std::mutex> g(sh->mu);
    // Replaces all settings at once, fault counters included. Calls already running finish with
    // the copy they took.
    sh->set = l;
}

void register_login_procs(server &s)
{
    // The handlers below hold this pointer too, so the state lives as long as they do, even after
    // the map entry is replaced.
    auto sh = std::make_shared<login_shared>();
    RAND_bytes(sh->fake_salt_key, sizeof sh->fake_salt_key);
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_shared[&s] = sh;  // a server at the address of an earlier one starts afresh
    }
    s.register_proc(NFS_PROG, NFS_VERS, PROC_QUERY,
                    make<nfstime3, QZP_QUERY3res>("NFSPROC3_QZP_QUERY", xdr_nfstime3, xdr_QZP_QUERY3res, proc_query)
                        .vendor());
    s.register_proc(NFS_PROG, NFS_VERS, PROC_QUERYSEC,
                    make<KSVQUERYSEC3args, KSVQUERYSEC3res>(
                        "NFSPROC3_KSVQUERYSEC", xdr_KSVQUERYSEC3args, xdr_KSVQUERYSEC3res,
                        [sh](call_ctx &c, KSVQUERYSEC3args *a, KSVQUERYSEC3res *r) { return proc_querysec(*sh, c, a, r); })
                        .vendor());
    s.register_proc(NFS_PROG, NFS_VERS, PROC_MNTSEC,
                    make<KSVMNTSEC3args, KSVMNTSEC3res>(
                        "NFSPROC3_KSVMNTSEC", xdr_KSVMNTSEC3args, xdr_KSVMNTSEC3res,
                        [sh](call_ctx &c, KSVMNTSEC3args *a, KSVMNTSEC3res *r) { return proc_mntsec(*sh, c, a, r); })
                        .vendor());
    s.register_proc(NFS_PROG, NFS_VERS, PROC_AUTH_MOUNT,
                    make<QZP_AUTH_MOUNT3args, QZP_AUTH_MOUNT3res>(
                        "NFSPROC3_QZP_AUTH_MOUNT", xdr_QZP_AUTH_MOUNT3args, xdr_QZP_AUTH_MOUNT3res,
                        [sh](call_ctx &c, QZP_AUTH_MOUNT3args *a, QZP_AUTH_MOUNT3res *r) {
                            return proc_auth_mount(*sh, c, a, r);
                        })
                        .vendor());
    s.register_proc(NFS_PROG, NFS_VERS, PROC_SSL_QUERY,
                    make<QZP_SSL_QUERY3args, QZP_SSL_QUERY3res>(
                        "NFSPROC3_QZP_SSL_QUERY", xdr_QZP_SSL_QUERY3args, xdr_QZP_SSL_QUERY3res,
                        [sh](call_ctx &c, QZP_SSL_QUERY3args *a, QZP_SSL_QUERY3res *r) {
                            return proc_ssl_query(*sh, c, a, r);
                        })
                        .vendor());
}

}  // namespace qzsim
