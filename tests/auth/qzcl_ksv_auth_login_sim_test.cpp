// The secure login of the real RPC client and remote engine against the
// simulated appliance: the exchange at each protocol form, the mount that
// follows, refusals, replies that prove nothing, the legacy fall-back, the
// direct retries of a reconnect, re-authentication, and TLS after the login.
#include <crypt.h>

#include <cstring>

#include "auth/qzcl_login_sim.h"
#include "rpc/clnt_async.h"

namespace {

using qzsim::fault_rule;

// Procedure numbers within NFS_PROG, used both to pick calls out of the appliance's record and to
// aim injected faults. A secure login sends 146, then 147, then the mount 51; 38 is the older
// query that serves when 146 is unavailable. The tests tell how far a login got by counting these
// calls, so most of them clear the record just before the step they measure.
constexpr std::uint32_t kQuery = 38, kMount = 51, kQuerySec = 146, kMntSec = 147;

// Writes two lowercase digits per byte, high half first, so 0xA5 becomes "a5". The simulator's
// recorded arguments use the same form, which lets the tests compare them as strings.
std::string hex(const unsigned char *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Tells a secret that was filled in from one that was left or wiped. A length of zero counts as
// all zero.
bool all_zero(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

// Adds two steps to the simulator fixture: an ordinary NFS call after the mount, and the login
// half of a reconnect. Both return the library's error pointer, with null meaning success, so the
// tests can assert on them directly.
class Login : public LoginSim {
protected:
    // A GETATTR of the mounted root through the engine.
    qz_err_t *getattr()
    {
        qzcl_conn *h = core->handle(0);
        nfs_fh3 fh{};
        fh.data.data_len = nc().root_fh->len;
        fh.data.data_val = reinterpret_cast<char *>(nc().root_fh->data);
        GETATTR3res res{};
        enum clnt_stat st;
        qz_err_t *e = qzcl_do_nfs_proc(&h, qzcl_nfs_stub(nfsproc3_getattr_3), &fh, &st, &res, 0, "GETATTR",
                                       NFSPROC3_GETATTR);
        // A call can get through and still carry an NFS failure. The status is read only when the
        // call itself succeeded, so a transport error is never replaced by one made from an
        // unfilled result.
        if (!e && res.status != NFS3_OK) e = qz_err_fmt(QZ_ERR_SYSTEM, "GETATTR status %d", res.status);
        // The decoded result is released on the failure path too, which is why the error is held
        // in e until here instead of being returned early.
        qzcl_nfs_free_result(st, cat_xdrproc(xdr_GETATTR3res), &res);
        return e;
    }
    // A reconnect's login on a fresh connection with the saved copy.
    qz_err_t *relogin(qzcl_login_run &again, bool reopen = true)
    {
        // With reopen false the login runs on the connection that is already there. The deadline
        // test needs this, because it opens first and sets the deadline afterwards.
        if (reopen && !open()) return qz_err_fmt(QZ_ERR_SYSTEM, "reopen failed");
        // The flags are assigned, not added to, so a legacy bit found in them afterwards was set
        // by this login and not carried over from an earlier one.
        again.flags = QZCL_KSV_LOGIN_RECONNECT;
        // The credentials come from the saved copy, not from again.cred, so callers can build the
        // run with an empty name and password. Only the query answer, the reply and the flags land
        // in the new run.
        return qzcl_ksv_generate_psk_key(0, &again.qs, &nc().saved_auth.cred, &again.reply, &again.flags);
    }
};

TEST_F(Login, secure_login_and_mount_at_each_protocol_form)
{
    // 36 and 37 are the two sides of the change in protocol form: from 37 on there is a DH secret
    // and the mount uses AES, below it the mount uses RSA. 50 and 60 check that later versions
    // keep the newer form.
    for (qz_uint32_t version : {36u, 37u, 50u, 60u}) {
        SCOPED_TRACE(version);
        ASSERT_TRUE(open());
        srv->clear_calls();
        qzcl_login_run r("alice", "correct horse");
        ASSERT_EQ(login(r, version), nullptr) << qz_errstr(nullptr);
        EXPECT_EQ(r.flags & QZCL_KSV_LOGIN_LEGACY, 0u);
        EXPECT_EQ(nc().qzr_max_version, version);
        // The pre-shared key comes out of the login at every version, whereas the DH secret
        // checked next exists only from 37.
        EXPECT_FALSE(all_zero(nc().auth_ctx.psk, sizeof(nc().auth_ctx.psk)));
        if (version >= 37) {
            EXPECT_GT(r.qs.dh_secret_len, 0u);
            EXPECT_FALSE(all_zero(nc().auth_ctx.dh_secret, sizeof(nc().auth_ctx.dh_secret)));
            // The connection's context must hold the nonce of this very exchange, so that it
            // matches the query answer kept in the run.
            EXPECT_EQ(std::memcmp(nc().auth_ctx.server_nonce, r.qs.server_nonce, 32), 0);
            EXPECT_NE(r.mount_flags & QZCL_KSV_MNT_AES, 0u);
        } else {
            EXPECT_EQ(r.qs.dh_secret, nullptr);
            EXPECT_EQ(r.mount_flags & QZCL_KSV_MNT_AES, 0u);
        }
        auto mounts = calls_of(kMount);
        // The record was cleared after the connection was opened, so a single entry means the
        // login mounted once, with no hidden retry.
        ASSERT_EQ(mounts.size(), 1u);
        ASSERT_NE(mounts[0].arg("mode"), nullptr);
        EXPECT_EQ(*mounts[0].arg("mode"), version >= 37 ? "aes" : "rsa");
        if (version >= 37) {
            EXPECT_EQ(*mounts[0].arg("iv"), hex(r.cred.iv, 16)) << "the IV as it was encrypted with";
        }
        EXPECT_EQ(nc().root_fh->len, 16u);
        EXPECT_EQ(nc().saved_auth.cred.granted_uid, 501u);
        EXPECT_EQ(nc().saved_auth.cred.granted_gid, 20u);
        EXPECT_EQ(nc().saved_auth.cred.secure_login, 1u);
        // Calls go on with the granted ids.
        ASSERT_EQ(getattr(), nullptr);
        // GETATTR is the latest call, so the last record shows which uid the engine now sends: the
        // one granted by the mount.
        EXPECT_EQ(srv->calls().back().uid, 501u);
        // Each round saves a new copy of the credentials, so the old one is released before the
        // next login fills the same place.
        qzcl_ksv_auth_free_saved_info(&nc().saved_auth.cred);
    }
}

TEST_F(Login, md5_and_sha512_users_with_salts_in_either_field)
{
    // crypt_r returns a pointer into cd, and the second call overwrites it. Each hash is therefore
    // handed to add_user before the next one is made.
    crypt_data cd{};
    add_user("bob", crypt_r("md5 pass", "$1$saltsalt", &cd));
    add_user("carol", crypt_r("sha pass", "$6$rounds=12000$abcdefghijklmnop", &cd));
    struct row {
        const char *user, *password;
        bool ext;
    } rows[] = {{"bob", "md5 pass", false}, {"carol", "sha pass", false}, {"carol", "sha pass", true}};
    // The same SHA-512 user logs in twice, with the salt in the text area and then in the trailing
    // field, so the only difference between those rows is where the client has to find it. The MD5
    // row covers the other hash format.
    for (const row &w : rows) {
        SCOPED_TRACE(std::string(w.user) + (w.ext ? " ext" : ""));
        // The setting is assigned in every round, not only when true, so one row's choice cannot
        // carry over into the next.
        login_settings([&](qzsim::login_settings &l) { l.salt_in_ext_data = w.ext; });
        ASSERT_TRUE(open());
        qzcl_login_run r(w.user, w.password);
        ASSERT_EQ(login(r), nullptr);
        EXPECT_EQ(nc().saved_auth.cred.granted_uid, 600u);
        qzcl_ksv_auth_free_saved_info(&nc().saved_auth.cred);
    }
}

TEST_F(Login, a_wrong_password_or_an_unknown_user_is_refused_before_the_mount)
{
    struct row {
        const char *user, *password;
    } rows[] = {{"alice", "wrong horse"}, {"mallory", "correct horse"}};
    // One row has a known user with a bad password, the other an unknown user with a password that
    // is good for alice. Both must end in the same way.
    for (const row &w : rows) {
        SCOPED_TRACE(w.user);
        ASSERT_TRUE(open());
        srv->clear_calls();
        qzcl_login_run r(w.user, w.password);
        srv->set_protocol_version(60);
        // The key step is called directly instead of through login(), so the test sees its error
        // alone and any mount in the record would have been sent by this step.
        qz_err_t *e = qzcl_ksv_generate_psk_key(0, &r.qs, &r.cred, &r.reply, &r.flags);
        ASSERT_NE(e, nullptr);
        EXPECT_NE(std::strstr(e->msg, "nfsproc3_ksvmntsec_3 failed"), nullptr) << e->msg;
        // One 147 was sent and no mount followed: the refusal is the answer to the proof, and it
        // stops the login there.
        EXPECT_EQ(calls_of(kMntSec).size(), 1u);
        EXPECT_TRUE(calls_of(kMount).empty());
        EXPECT_TRUE(all_zero(nc().auth_ctx.dh_secret, sizeof(nc().auth_ctx.dh_secret)));
    }
}

TEST_F(Login, replies_that_prove_nothing_fail_with_5075)
{
    struct row {
        const char *what;
        std::function<void(qzsim::login_settings &)> set;
        bool before_147;  // refused before anything is sent
    } rows[] = {
        {"tampered reply", [](qzsim::login_settings &l) { l.tamper_mntsec = 1; }, false},
        {"reflected request", [](qzsim::login_settings &l) { l.reflect_mntsec = 1; }, false},
        {"another client nonce", [](qzsim::login_settings &l) { l.wrong_client_nonce = 1; }, false},
        {"user name with more after it", [](qzsim::login_settings &l) { l.user_suffix = 1; }, false},
        {"reply shorter than its layout", [](qzsim::login_settings &l) { l.short_reply = 1; }, false},
        {"zero server nonce", [](qzsim::login_settings &l) { l.zero_server_nonce = 1; }, true},
        {"empty server name", [](qzsim::login_settings &l) { l.empty_server_name = 1; }, true},
        {"salt longer than declared", [](qzsim::login_settings &l) { l.salt_len_delta = -1; }, true},
    };
    for (qz_uint32_t version : {36u, 60u})
        for (const row &w : rows) {
            SCOPED_TRACE(std::string(w.what) + " at " + std::to_string(version));
            login_settings([&](qzsim::login_settings &l) {
                // Back to the defaults before the row sets its one fault. Without this the faults
                // would pile up, and a later row could fail for an earlier row's reason.
                l = qzsim::login_settings{};
                w.set(l);
            });
            ASSERT_TRUE(open());
            srv->clear_calls();
            srv->set_protocol_version(version);
            qzcl_login_run r("alice", "correct horse");
            qz_err_t *e = qzcl_ksv_generate_psk_key(0, &r.qs, &r.cred, &r.reply, &r.flags);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(qz_errno(e), QZ_ERR_PERM) << e->msg;
            // For example, a zero server nonce must leave no 147 in the record, while a tampered
            // reply leaves exactly one: a reply that fails its checks is not asked for again.
            EXPECT_EQ(calls_of(kMntSec).size(), w.before_147 ? 0u : 1u);
            // The mark of a proven login must stay unset after a failure, because a later
            // reconnect relies on it to decide whether the older login is acceptable.
            EXPECT_EQ(r.cred.secure_login, 0u);
        }
}

TEST_F(Login, an_appliance_without_the_secure_query_gets_the_legacy_login)
{
    // PROC_UNAVAIL is the RPC answer for a procedure the server does not have. This is what sends
    // the client to the older query, as opposed to a failure that it would retry or report.
    srv->force_rpc_error(qzsim::NFS_PROG, kQuerySec, PROC_UNAVAIL);
    qzcl_login_run r("alice", "correct horse");
    ASSERT_EQ(login(r, 36), nullptr);
    EXPECT_NE(r.flags & QZCL_KSV_LOGIN_LEGACY, 0u);
    EXPECT_EQ(calls_of(kQuery).size(), 1u);
    EXPECT_EQ(*calls_of(kMount)[0].arg("mode"), "rsa");
    // The saved copy records that no proof was given. That is why the reconnect below may use the
    // older login again, while a copy with secure_login set may not.
    EXPECT_EQ(nc().saved_auth.cred.secure_login, 0u);
    EXPECT_EQ(getattr(), nullptr);
    // Its reconnect sends no query at all.
    srv->clear_calls();
    qzcl_login_run again("", "");
    ASSERT_EQ(relogin(again), nullptr);
    EXPECT_NE(again.flags & QZCL_KSV_LOGIN_LEGACY, 0u);
    // The reconnect still tries 146 once, so it would notice an appliance that has gained it. What
    // it leaves out is query 38, since the saved credentials are already encrypted.
    EXPECT_EQ(calls_of(kQuerySec).size(), 1u);
    EXPECT_TRUE(calls_of(kQuery).empty());
    ASSERT_EQ(qzcl_nfs_ksv_reauth(&nc(), 0), nullptr);
}

TEST_F(Login, a_token_login_mounts_with_the_token_alone_and_kerberos_is_refused_as_not_supported)
{
    // The token is mapped to alice, so the mount is expected to grant her uid, 501, although no
    // user name is given.
    login_settings([](qzsim::login_settings &l) { l.tokens["tok-123"] = "alice"; });
    {
        // The connect path puts the token in place of the encrypted password.
        qzcl_login_run r("", "tok-123");
        srv->set_protocol_version(60);
        ASSERT_EQ(qzcl_ksv_generate_psk_key(0, &r.qs, &r.cred, &r.reply, &r.flags), nullptr);
        EXPECT_TRUE(calls_of(kMntSec).empty()) << "no secure part for a token";
        r.cred.enc_password = static_cast<unsigned char *>(qz_malloc(7, QZ_MTYPE_BUF));
        std::memcpy(r.cred.enc_password, "tok-123", 7);
        // The token is seven bytes without a terminator, so its length has to travel in this
        // separate field.
        r.cred.enc_password_len = 7;
        // The mount flags are worked out from the credentials and the query answer, so this has to
        // come after the token is in place and before the mount uses them.
        qzcl_ksv_auth_set_auth_flags(&r.cred, &r.qs, 0, &r.mount_flags);
        ASSERT_EQ(qzcl_ksv_mount_and_auth(&nc(), &r.cred, r.mount_flags), nullptr);
        EXPECT_EQ(*calls_of(kMount)[0].arg("mode"), "token");
        EXPECT_EQ(nc().saved_auth.cred.granted_uid, 501u);
    }
    qzcl_login_run k("alice", "");
    k.cred.password = nullptr;
    qz_uint32_t flags = QZCL_KSV_MNT_KERBEROS | QZCL_KSV_MNT_ALWAYS | QZCL_KSV_MNT_FINAL;
    // Encryption needs the appliance's RSA key, and k.qs has not been filled by any query, so an
    // error is expected here.
    ASSERT_EQ(qzcl_ksv_auth_encrypt_username_pwd(&k.qs, &k.cred, flags) == nullptr, false) << "no key yet";
    qzcl_ksv_querysec_data_t qs{};
    ASSERT_EQ(qzcl_ksv_query(0, &k.cred.version, &qs), nullptr);
    EXPECT_EQ(qs.rsa_exponent, nullptr) << "the query without key keeps none";
    qzcl_login_run with_key("alice", "");
    with_key.cred.password = nullptr;
    // The final 1 asks for the key to be kept, unlike the plain query above. With it the
    // encryption succeeds, and the refusal can then come only from the mount.
    ASSERT_EQ(qzcl_nfs_ksv_query_internal(&nc(), &with_key.cred.version, &with_key.qs, 1), nullptr);
    ASSERT_EQ(qzcl_ksv_auth_encrypt_username_pwd(&with_key.qs, &with_key.cred, flags), nullptr);
    qz_err_t *e = qzcl_ksv_mount_and_auth(&nc(), &with_key.cred, flags);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_NOT_SUPPORTED);
    EXPECT_STREQ(e->msg, "Connecting to TX only supports username/password authentication");
}

TEST_F(Login, saved_credentials_of_a_secure_login_go_only_to_an_appliance_that_proves_the_password)
{
    qzcl_login_run r("alice", "correct horse");
    ASSERT_EQ(login(r), nullptr);
    // The same host now without the secure query: no query, no credentials.
    srv->force_rpc_error(qzsim::NFS_PROG, kQuerySec, PROC_UNAVAIL);
    srv->clear_calls();
    qzcl_login_run again("", "");
    // The same PROC_UNAVAIL leads a first login to the older form. Here the saved copy is marked
    // as secure, so falling back would hand its credentials to a host that has proved nothing, and
    // the reconnect must fail instead.
    qz_err_t *e = relogin(again);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_PERM);
    EXPECT_TRUE(calls_of(kQuery).empty());
}

TEST_F(Login, a_password_of_64_characters_needs_version_50)
{
    // Exactly 64 characters, the length that needs version 50. The login is tried at 49 and at 50,
    // the two sides of that limit.
    std::string pw(64, 'p');
    std::string why;
    qzsim::profile p = srv->get_profile();
    ASSERT_TRUE(p.add_user("dave", pw, {}, &why)) << why;
    srv->set_profile(p);
    {
        ASSERT_TRUE(open());
        srv->clear_calls();
        qzcl_login_run r("dave", pw);
        srv->set_protocol_version(49);
        qz_err_t *e = qzcl_ksv_generate_psk_key(0, &r.qs, &r.cred, &r.reply, &r.flags);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(qz_errno(e), QZ_ERR_NOT_SUPPORTED);
        // The length is checked against the version before the proof is built, so no 147 leaves
        // the client.
        EXPECT_TRUE(calls_of(kMntSec).empty());
    }
    ASSERT_TRUE(open());
    qzcl_login_run r("dave", pw);
    EXPECT_EQ(login(r, 50), nullptr);
}

TEST_F(Login, names_and_passwords_that_do_not_fit_are_refused_before_any_call)
{
    struct row {
        std::string user, password;
    } rows[] = {{std::string(32, 'u'), "pw"}, {"alice", std::string(129, 'p')}};
    for (const row &w : rows) {
        srv->clear_calls();
        qzcl_login_run r("", w.password);
        // The name is copied by hand, without a terminator and never past the end of the field.
        // The client therefore has to judge the field by its size and cannot count on finding a
        // zero byte.
        std::memcpy(r.cred.user_name, w.user.data(), std::min<size_t>(w.user.size(), sizeof(r.cred.user_name)));
        qz_err_t *e = qzcl_ksv_generate_psk_key(0, &r.qs, &r.cred, &r.reply, &r.flags);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(qz_errno(e), QZ_ERR_INVALID_ARG);
        // Not even the query may go out: these checks come before any traffic.
        EXPECT_TRUE(srv->calls().empty());
    }
}

TEST_F(Login, a_reconnect_logs_in_again_with_the_saved_copy_and_reauthenticates)
{
    qzcl_login_run r("alice", "correct horse");
    ASSERT_EQ(login(r), nullptr);
    unsigned char saved_iv[16];
    // Copied now because the later logins work on the same connection state; the mount below is
    // compared with the IV as the first login left it.
    std::memcpy(saved_iv, nc().saved_auth.cred.iv, 16);
    char hash[QZCL_KSV_CRYPT_HASH_LEN];
    std::memcpy(hash, nc().auth_ctx.crypt_hash, sizeof(hash));
    srv->clear_calls();
    qzcl_login_run again("", "");
    ASSERT_EQ(relogin(again), nullptr);
    // The hash is what the password was turned into at the first login. The reconnect has no clear
    // password to hash again, so it must find this value unchanged.
    EXPECT_STREQ(nc().auth_ctx.crypt_hash, hash) << "the first login's hash is reused";
    ASSERT_EQ(qzcl_nfs_ksv_reauth(&nc(), 0), nullptr);
    auto mounts = calls_of(kMount);
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(*mounts[0].arg("iv"), hex(saved_iv, 16)) << "the saved IV goes with the saved ciphertext";
    EXPECT_EQ(*mounts[0].arg("flags"), "0x152");
    EXPECT_EQ(mounts[0].status, 0);
    // With the recovery flag: 0x80 in place of 0x02.
    srv->clear_calls();
    qzcl_login_run third("", "");
    ASSERT_EQ(relogin(third), nullptr);
    ASSERT_EQ(qzcl_nfs_ksv_reauth(&nc(), 1), nullptr);
    // Worked from the flags above: 0x152 without 0x02 is 0x150, and with 0x80 added it is 0x1d0.
    EXPECT_EQ(*calls_of(kMount)[0].arg("flags"), "0x1d0");
}

TEST_F(Login, reauthentication_without_a_proof_on_the_connection_is_refused)
{
    qzcl_login_run r("alice", "correct horse");
    ASSERT_EQ(login(r), nullptr);
    ASSERT_TRUE(open());  // a new connection, no 146/147 on it
    // The saved credentials are still there and are sent, but the appliance accepts them only on a
    // connection that has been through the exchange. So relogin has to come before
    // reauthentication.
    qz_err_t *e = qzcl_nfs_ksv_reauth(&nc(), 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_SYSTEM);
    EXPECT_NE(std::strstr(e->msg, "Stravo reauthentication failure, NFS err = 13"), nullptr) << e->msg;
}

TEST_F(Login, reauthentication_of_a_connection_that_never_logged_in_sends_nothing)
{
    // With no saved login there is nothing to renew, which counts as success and costs no call. A
    // null connection, tried below, is an error instead.
    ASSERT_EQ(qzcl_nfs_ksv_reauth(&nc(), 0), nullptr);
    EXPECT_TRUE(srv->calls().empty());
    qz_err_t *e = qzcl_nfs_ksv_reauth(nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_SYSTEM);
}

TEST_F(Login, direct_retries_clear_the_recorded_failure_and_give_up_after_nine)
{
    qzcl_login_run r("alice", "correct horse");
    ASSERT_EQ(login(r), nullptr);
    // One failure, then an answer: the second attempt succeeds.
    int id = srv->add_rule(fault_rule().call(qzsim::NFS_PROG, kQuerySec).first(1).answer_rpc_error(SYSTEM_ERR));
    // The time differences are compared exactly, so the retry sleeps have to be the only thing
    // that moves this clock during the test.
    qz_int64_t t0 = qz_time_now();
    qzcl_login_run again("", "");
    ASSERT_EQ(relogin(again), nullptr);
    EXPECT_EQ(srv->rule_counts(id).acted, 1u);
    EXPECT_EQ(qz_time_now() - t0, 1) << "one sleep";
    // A lasting failure: nine attempts, eight sleeps, 5040.
    srv->force_rpc_error(qzsim::NFS_PROG, kMntSec, SYSTEM_ERR);
    srv->clear_calls();
    t0 = qz_time_now();
    qzcl_login_run third("", "");
    qz_err_t *e = relogin(third);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_SYSTEM);
    EXPECT_NE(std::strstr(e->msg, "Stravo MOUNT_AND_AUTH_SECURE RPC failure"), nullptr) << e->msg;
    EXPECT_EQ(calls_of(kMntSec).size(), 9u) << "every attempt was sent";
    // The sleeps last one second and fall between attempts: nine attempts have eight gaps, and
    // there is no sleep after the last.
    EXPECT_EQ(qz_time_now() - t0, 8);
}

TEST_F(Login, direct_calls_keep_to_the_api_deadline)
{
    qzcl_login_run r("alice", "correct horse");
    ASSERT_EQ(login(r), nullptr);
    // Used up: 5203 before any call.
    ASSERT_TRUE(open());
    qzcl_login_api::timeout = 300;
    // The start lies exactly 300 seconds back with a limit of 300, so nothing remains. Zero
    // seconds left already counts as timed out.
    qzcl_login_api::start = qz_time_now() - 300;
    srv->clear_calls();
    qzcl_login_run again("", "");
    qz_err_t *e = relogin(again, false);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), 5203);
    EXPECT_STREQ(e->msg, "QZP API timed out before calling KSV_QUERY_SECURE RPC");
    EXPECT_TRUE(calls_of(kQuerySec).empty());
    // 100 seconds left: the client's time-out becomes 100 seconds.
    qzcl_login_api::start = qz_time_now() - 200;
    qzcl_login_run third("", "");
    ASSERT_EQ(relogin(third, false), nullptr);
    struct timeval tv {};
    ASSERT_TRUE(clnt_control(nc().nfs_client, CLGET_TIMEOUT, reinterpret_cast<char *>(&tv)));
    // 300 allowed less 200 used leaves 100. The client handle keeps that value after the login,
    // which is how it can be read back here.
    EXPECT_EQ(tv.tv_sec, 100);
}

TEST_F(Login, a_refused_mount_is_retried_below_version_30_only)
{
    {
        qzcl_login_run r("alice", "correct horse");
        // Only the first three mounts are refused with status 13, so the fourth goes through,
        // after three sleeps of one second.
        int id = srv->add_rule(fault_rule().call(qzsim::NFS_PROG, kMount).first(3).answer_status(13));
        qz_int64_t t0 = qz_time_now();
        ASSERT_EQ(login(r, 29), nullptr);
        EXPECT_EQ(srv->rule_counts(id).acted, 3u);
        EXPECT_EQ(qz_time_now() - t0, 3);
        qzcl_ksv_auth_free_saved_info(&nc().saved_auth.cred);
    }
    {
        // A lasting refusal: ten retries, then the error.
        ASSERT_TRUE(open());
        srv->clear_calls();
        qzcl_login_run r("alice", "correct horse");
        srv->force_status(qzsim::NFS_PROG, kMount, 13);
        qz_int64_t t0 = qz_time_now();
        ASSERT_NE(login(r, 29), nullptr);
        // One first attempt and ten retries make eleven calls, with ten one-second sleeps between
        // them.
        EXPECT_EQ(calls_of(kMount).size(), 11u);
        EXPECT_EQ(qz_time_now() - t0, 10);
        qzcl_ksv_auth_free_saved_info(&nc().saved_auth.cred);
    }
    {
        ASSERT_TRUE(open());
        srv->clear_calls();
        qzcl_login_run r("alice", "correct horse");
        // The forced status 13 from the block above is still in effect, since clear_calls drops
        // only the record. At version 30 the same refusal is final after one mount.
        qz_err_t *e = login(r, 30);
        ASSERT_NE(e, nullptr);
        EXPECT_NE(std::strstr(e->msg, "STRAVO Error 13 for lookup /data/col1/ on localhost"), nullptr) << e->msg;
        EXPECT_EQ(calls_of(kMount).size(), 1u);
    }
}

TEST_F(Login, a_root_handle_over_64_bytes_is_refused)
{
    // The mount itself is answered; it is the length of the returned handle that must be rejected
    // before the handle is kept as the root.
    login_settings([](qzsim::login_settings &l) { l.long_handle = 1; });
    qzcl_login_run r("alice", "correct horse");
    qz_err_t *e = login(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_OVERFLOW);
    EXPECT_STREQ(e->msg, "STRAVO invalid file handle");
}

TEST_F(Login, psk_tls_after_the_login_at_both_key_forms)
{
    for (qz_uint32_t version : {36u, 60u}) {
        SCOPED_TRACE(version);
        ASSERT_TRUE(open());
        // Cleared in each round, so that the connect state of 1 found below was set by this
        // round's TLS set-up.
        nc().ssl_link = nc().ssl_connect_state = 0;
        qzcl_login_run r("alice", "correct horse");
        ASSERT_EQ(login(r, version), nullptr);
        int cd = 0;
        qzcl_ksv_ssl_params_t req = {QZCL_SSL_MODE_PSK, 0, 2, 0, 0};
        ASSERT_EQ(qzcl_ksv_set_ssl_psk(&cd, &req), nullptr);
        EXPECT_EQ(cd, 0);
        EXPECT_EQ(nc().ssl_connect_state, 1u);
        srv->clear_calls();
        ASSERT_EQ(getattr(), nullptr);
        // The mode is read from the appliance's record of the GETATTR, which shows that the call
        // really travelled over TLS and not merely that the client believes so.
        EXPECT_EQ(srv->calls().back().tls_mode, qzsim::TLS_PSK);
        qzcl_ksv_auth_free_saved_info(&nc().saved_auth.cred);
        // The context is wiped so that the second round cannot succeed with the key of the first.
        std::memset(&nc().auth_ctx, 0, sizeof(nc().auth_ctx));
    }
}

TEST_F(Login, anonymous_tls_after_the_login)
{
    // The appliance is told to choose anonymous TLS; the client call below passes no mode of its
    // own.
    login_settings([](qzsim::login_settings &l) { l.default_tls_mode = qzsim::TLS_ANON; });
    qzcl_login_run r("alice", "correct horse");
    ASSERT_EQ(login(r), nullptr);
    int cd = 0;
    ASSERT_EQ(qzcl_ksv_set_ssl_anon(&cd), nullptr);
    EXPECT_EQ(nc().auth_mode, QZCL_SSL_MODE_ANON);
    srv->clear_calls();
    ASSERT_EQ(getattr(), nullptr);
    EXPECT_EQ(srv->calls().back().tls_mode, qzsim::TLS_ANON);
}

}  // namespace
