// The appliance's login procedures (see qzsim_login.h).
#include "appliance/qzsim_login.h"
#include "appliance/qzsim_login_crypto.h"

#include "appliance/qzsim_fs.h"
#include "appliance/qzsim_proc.h"
#include "appliance/qzsim_server.h"
#include "appliance/qzsim_wire.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace qzsim {

namespace {

using namespace login_crypto;

constexpr std::uint32_t PROC_QUERY = 38, PROC_AUTH_MOUNT = 51, PROC_SSL_QUERY = 107, PROC_QUERYSEC = 146,
                        PROC_MNTSEC = 147;
constexpr std::uint32_t VERS_DH = 37;
constexpr int S_ACCES = 13, S_INVAL = 22, S_NOTSUPP = 10004;
constexpr std::size_t NONCE = 32, USER = 32, HOST = 256;
constexpr std::size_t PRIV_V1 = 608, PRIV_V2 = 2660, REPLY_V1 = 372, REPLY_V2 = 2424, PEM_MAX = 2048;

std::string field_text(const char *p, std::size_t n) { return std::string(p, strnlen(p, n)); }

// A copy in malloc'd memory (xdr_free releases it), NUL after the bytes.
char *dup_bytes(const void *p, std::size_t n)
{
    char *m = static_cast<char *>(std::calloc(n + 1, 1));
    return m && n ? static_cast<char *>(std::memcpy(m, p, n)) : m;
}

void put_be32(unsigned char *p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// ---- state ----

// What the login settled on one connection.
struct login_conn {
    unsigned char server_nonce[NONCE] = {};
    std::string queried_user;   // the user 146 answered for
    bool queried = false;
    std::string proven_user;    // the user whose 147 succeeded
    unsigned char psk[32] = {};
    secret z;                   // the Diffie-Hellman secret (from version 37)
    ~login_conn() { OPENSSL_cleanse(psk, sizeof psk); }
};

struct login_shared {
    std::mutex mu;
    login_settings set;
    unsigned char fake_salt_key[32] = {};  // salts of unknown users
    // The AES key of each user's last mount per client host.
    std::map<std::string, secret> mount_keys;
};

std::mutex g_mu;
std::map<const server *, std::shared_ptr<login_shared>> g_shared;

std::shared_ptr<login_shared> shared_of(const server &s)
{
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_shared.find(&s);
    return it == g_shared.end() ? nullptr : it->second;
}

login_conn *conn_state(call_ctx &c)
{
    if (!c.conn)
        return nullptr;
    auto &slot = c.conn->state["login"];
    if (!slot.has_value())
        slot = std::make_shared<login_conn>();
    return std::any_cast<std::shared_ptr<login_conn>>(slot).get();
}

// Takes one use of a counted fault.
bool take(int &n)
{
    if (n <= 0)
        return false;
    n--;
    return true;
}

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
    r->rsa_key.exponent.exponent_val = dup_bytes(k.e.data(), k.e.size());
    r->rsa_key.exponent.exponent_len = static_cast<u_int>(k.e.size());
    r->rsa_key.exponent_len = static_cast<std::uint32_t>(k.e.size());
    r->rsa_key.modulus.modulus_val = dup_bytes(k.n.data(), k.n.size());
    r->rsa_key.modulus.modulus_len = static_cast<u_int>(k.n.size());
    r->rsa_key.modulus_len = static_cast<std::uint32_t>(k.n.size());
}

int proc_query(login_shared &, call_ctx &c, nfstime3 *a, QZP_QUERY3res *r)
{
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
        salt = "$6$" + hex(md, 8);
    }
    lc->queried = true;
    lc->queried_user = user;
    lc->proven_user.clear();
    if (set.zero_server_nonce > 0)
        std::memset(lc->server_nonce, 0, NONCE);
    else
        RAND_bytes(lc->server_nonce, NONCE);
    std::memcpy(r->server_nonce, lc->server_nonce, NONCE);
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
        take(sh.set.bad_key_length);
    }
    r->reply_version = static_cast<std::uint32_t>(static_cast<int>(a->request_version) + set.reply_version_delta);
    login_conn *lc = conn_state(c);
    if (!lc || !lc->queried || lc->queried_user != user || a->request_version != want)
        return mntsec_fail(r, S_INVAL);
    lc->queried = false;  // one 147 per secure query
    profile prof = c.srv->get_profile();
    const user_account *u = find_user(prof, user);
    std::size_t priv = want == 2 ? PRIV_V2 : PRIV_V1;
    std::uint32_t clen = q.cipher_len;
    if (!u || clen == 0 || clen % 16 || clen > q.ciphertext.ciphertext_len)
        return mntsec_fail(r, S_ACCES);
    unsigned char psk[32];
    secret plain;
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
        std::memcpy(&n, plain.data() + 2656, 4);  // the client's host order
        ok = n > 0 && n <= PEM_MAX && dh_exchange(reinterpret_cast<const char *>(plain.data() + 608), n, &pem, &z);
    }
    if (!ok) {
        OPENSSL_cleanse(psk, sizeof psk);
        return mntsec_fail(r, S_ACCES);
    }
    c.arg("host", field_text(reinterpret_cast<const char *>(plain.data() + 352), HOST));

    // The reply: both nonces, both names, the five words, the key.
    std::size_t rl = want == 2 ? REPLY_V2 : REPLY_V1;
    secret out(rl, 0);
    std::memcpy(out.data(), plain.data(), 64);
    if (set.wrong_client_nonce > 0)
        out[0] ^= 0x5a;
    std::string echo = set.user_suffix > 0 ? user + "x" : user;
    std::memcpy(out.data() + 64, echo.data(), std::min(echo.size(), USER));
    std::memcpy(out.data() + 96, plain.data() + 96, HOST);
    put_be32(out.data() + 352, set.auth_mode);
    put_be32(out.data() + 356, set.encr_strength);
    if (want == 2) {
        std::memcpy(out.data() + 372, pem.data(), pem.size());
        put_be32(out.data() + 2420, set.bad_key_length > 0 ? 4096u : static_cast<std::uint32_t>(pem.size()));
    }
    if (set.short_reply > 0)
        out.resize(100);
    qzp_mntsec_reply &rp = r->reply;
    secret ct;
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
    lc->z = std::move(z);
    lc->proven_user = user;
    std::string key_text;
    if (want == 2) {
        unsigned char k64[64] = {};
        std::memcpy(k64, lc->z.data(), std::min<std::size_t>(64, lc->z.size()));
        c.conn->psk_identity = hex(lc->server_nonce, NONCE);
        key_text = hex(k64, 64);
        OPENSSL_cleanse(k64, sizeof k64);
    } else {
        c.conn->psk_identity = hex(lc->psk, 32);
        key_text = hex(lc->psk, 32);
    }
    if (!c.conn->psk_key.empty())
        OPENSSL_cleanse(c.conn->psk_key.data(), c.conn->psk_key.size());
    c.conn->psk_key.assign(key_text.begin(), key_text.end());
    c.conn->psk_key.push_back(0);
    OPENSSL_cleanse(key_text.data(), key_text.size());
    r->status = NFS3_OK;
    return 0;
}

// ---- 51 ----

void log_in(connection &cn, const user_account &u)
{
    cn.logged_in = true;
    cn.user = u.name;
    cn.roles = u.roles;
    cn.login_uid = u.uid;
    cn.login_gid = u.gid;
}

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
    if (eul == 0 && epl > 0) {
        std::string token(reinterpret_cast<const char *>(ep), epl);
        auto it = set.tokens.find(token);
        if (it == set.tokens.end())
            return mount_fail(r, S_ACCES);
        user = it->second;
        ok = find_user(prof, user) != nullptr;
        aes_mode = false;
        password.clear();
        if (ok)
            log_in(*c.conn, *find_user(prof, user));
    } else if (aes_mode) {
        // The key: this login's, or on re-authentication the one of the
        // user's last mount from this host, once the user has proven the
        // password on this connection.
        if (lc->proven_user.empty())
            return mount_fail(r, S_ACCES);
        std::string store_key = lc->proven_user + '\n' + host;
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
        if (eul == 0 || eul % 16 || !aes(false, key.data(), iv, eu, eul, &plain) || plain.size() < USER)
            return mount_fail(r, S_ACCES);
        std::size_t n = USER;
        while (n > 0 && plain[n - 1] == ' ')
            n--;
        user.assign(reinterpret_cast<const char *>(plain.data()), n);
        password.assign(plain.begin() + USER, plain.end());
        ok = user == lc->proven_user;
        if (ok && !reauth) {
            std::lock_guard<std::mutex> g(sh.mu);
            sh.mount_keys[store_key].assign(key.begin(), key.end());
        }
    } else {
        secret un;
        ok = eul > 0 && epl > 0 && rsa_decrypt(eu, eul, &un) && rsa_decrypt(ep, epl, &password);
        if (ok)
            user.assign(un.begin(), un.end());
    }
    if (!(eul == 0 && epl > 0)) {
        const user_account *u = ok ? find_user(prof, user) : nullptr;
        std::string pw(password.begin(), password.end());
        ok = u && password_matches(u->hash, pw);
        OPENSSL_cleanse(pw.data(), pw.size());
        if (!ok)
            return mount_fail(r, S_ACCES);
        log_in(*c.conn, *u);
    }
    c.arg("user", user);
    c.arg("mode", aes_mode ? "aes" : (eul == 0 ? "token" : "rsa"));
    fs &f = c.srv->namespace_();
    std::uint8_t b[FH_SIZE + 49] = {};
    {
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
    std::uint32_t mode = a->auth_mode == 0 ? static_cast<std::uint32_t>(set.default_tls_mode) : a->auth_mode;
    std::uint32_t status = 0;
    if (set.ssl_answer_mode >= 0) {
        mode = static_cast<std::uint32_t>(set.ssl_answer_mode);
        status = set.ssl_answer_status;
    }
    // PSK TLS needs the pre-shared key of this connection's login.
    if (status == 0 && mode == TLS_PSK && (!c.conn || c.conn->psk_key.empty()))
        status = 1;
    if (status == 0 && mode > TLS_PSK)
        status = 2;
    r->auth_mode = mode;
    r->answer_word = a->answer_word;
    r->encr_strength = a->encr_strength;
    r->status = status;
    if (status == 0 && mode != TLS_NONE && c.conn) {
        int m = static_cast<int>(mode);
        server *srv = c.srv;
        c.after_reply([srv, m](connection &cn) { return srv->start_tls(cn, m); });
    }
    return static_cast<int>(status);
}

// A login procedure, with the appliance's shared login state.
template <typename A, typename R>
void reg(server &s, const std::shared_ptr<login_shared> &sh, std::uint32_t proc, const char *name,
         bool_t (*xa)(XDR *, A *), bool_t (*xr)(XDR *, R *), int (*fn)(login_shared &, call_ctx &, A *, R *))
{
    s.register_proc(NFS_PROG, NFS_VERS, proc,
                    make<A, R>(name, xa, xr, [sh, fn](call_ctx &c, A *a, R *r) { return fn(*sh, c, a, r); }).vendor());
}

}  // namespace

login_settings get_login(server &s)
{
    auto sh = shared_of(s);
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
    sh->set = l;
}

void register_login_procs(server &s)
{
    auto sh = std::make_shared<login_shared>();
    RAND_bytes(sh->fake_salt_key, sizeof sh->fake_salt_key);
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_shared[&s] = sh;  // a server at the address of an earlier one starts afresh
    }
    reg(s, sh, PROC_QUERY, "NFSPROC3_QZP_QUERY", xdr_nfstime3, xdr_QZP_QUERY3res, proc_query);
    reg(s, sh, PROC_QUERYSEC, "NFSPROC3_KSVQUERYSEC", xdr_KSVQUERYSEC3args, xdr_KSVQUERYSEC3res, proc_querysec);
    reg(s, sh, PROC_MNTSEC, "NFSPROC3_KSVMNTSEC", xdr_KSVMNTSEC3args, xdr_KSVMNTSEC3res, proc_mntsec);
    reg(s, sh, PROC_AUTH_MOUNT, "NFSPROC3_QZP_AUTH_MOUNT", xdr_QZP_AUTH_MOUNT3args, xdr_QZP_AUTH_MOUNT3res,
        proc_auth_mount);
    reg(s, sh, PROC_SSL_QUERY, "NFSPROC3_QZP_SSL_QUERY", xdr_QZP_SSL_QUERY3args, xdr_QZP_SSL_QUERY3res,
        proc_ssl_query);
}

}  // namespace qzsim
