// The connect sequence: a free slot within the connection limit, the
// transport, the appliance's protocol version and the login, TLS as the
// configuration and the appliance allow, the authenticated mount, the
// capability record, the FIPS line and the feature toggle.
#include <openssl/crypto.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "remote/qzcl_nfs3.h"
#include "remote/qzcl_nfs3_transport.h"
#include "remote/qzcl_remote_ops.h"
#include "runtime/qz_init.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"

namespace {

constexpr int QZ_MOD = 2;
constexpr qz_uint32_t QZCL_CONNECT_OUTSTANDING = 63;
// Both ways of connecting refuse an appliance whose first supported version is above this: 60 is
// accepted, 61 is not.
constexpr qz_uint32_t QZCL_FIRST_VERSION_MAX = 60;
// Upper limit for the length a token declares and for how far its text is scanned.
constexpr qz_uint32_t QZCL_TOKEN_MAX = 20480;
constexpr qz_uint32_t QZCL_HOST_MAX = 256;
constexpr const char *QZCL_MOUNT_PATH = "/data/col1/";
constexpr const char *QZCL_TOGGLE_XATTR = "protocol.ksv.feature_toggle_disable_write_commit_error_as_fatal";

const qzcl_remote_core_ops_t *core() { return qzcl_remote_core_ops(); }

qz_err_t *no_core(const char *what)
{
    return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "%s: not available (no client core registered)", what);
}


// Does nothing for a negative descriptor or when the core offers no disconnect, so it can be
// called during cleanup without a test.
void close_slot(int cd)
{
    if (auto d = qzcl_remote_op(&qzcl_remote_core_ops_t::disconnect); d != nullptr && cd >= 0)
        d(cd);
}

// Gives back one connection taken against the limit. It takes the global guard itself, which is
// why the slot step, already holding it, lowers the count directly. The count does not go below
// zero.
void undo_count()
{
    const qzcl_remote_core_ops_t *ops = core();
    if (ops == nullptr || ops->conn_count == nullptr)
        return;
    qzcl_remote_global_guard g;
    qz_int32_t *n = ops->conn_count();
    if (n != nullptr && *n > 0)
        (*n)--;
}

// What one login leaves behind: the secure query's copies and the reply.
struct login_state {
    qzcl_ksv_querysec_data_t querysec{};
    qzcl_ksv_mntsec_plain_t *reply = nullptr;
    // May run twice: the cleansing leaves querysec zeroed and reply is reset, so the destructor
    // finds no secret left to free. The secret is freed before querysec is wiped, because its
    // pointer and length are stored there.
    void release()
    {
        qzcl_free_rsa_public_key(&querysec);
        if (querysec.dh_secret != nullptr)
            OPENSSL_clear_free(querysec.dh_secret, querysec.dh_secret_len);
        OPENSSL_cleanse(&querysec, sizeof querysec);
        if (reply != nullptr)
            qzcl_ksv_auth_free_cleansed_buffer(reply, sizeof *reply);
        reply = nullptr;
    }
    ~login_state() { release(); }
};

}  // namespace

// ---- Slot and transport ----

qz_err_t *qzcl_ksv_connect_primary_with_conn_check(const char *host, int *cd, qz_uint32_t family_pref,
                                                   qz_int32_t *cds, const char *block1024,
                                                   const qzcl_ksv_ssl_info_t *ssl_info, qz_uint32_t slot_param,
                                                   int check_limit, qz_uint32_t conn_flags, qz_uint32_t bind_type,
                                                   const char *bind_param)
{
    if (host == nullptr || cd == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "hostname or mount_path or ret_cd NULL");
    const qzcl_remote_core_ops_t *ops = core();
    // Each call the slot step depends on is checked up front, so a slot is not claimed and then
    // left half set up.
    if (ops == nullptr || ops->slot == nullptr || ops->slot_state == nullptr || ops->set_slot_state == nullptr ||
        ops->conn_count == nullptr || ops->conn_limit == nullptr || ops->init_conn_for_ksv == nullptr)
        return no_core("connection slots");
    *cd = -1;
    // A second round follows error 6035 from the host check at the bottom, and happens once. All
    // other outcomes return from inside the loop.
    for (int attempt = 1;; attempt++) {
        int slot = -1;
        {
            // Counting, searching and marking happen under one hold of the guard; otherwise two
            // threads could pick the same free slot or both take the last place within the limit.
            // The guard ends with this block, so it is not held during the network connect.
            qzcl_remote_global_guard g;
            int in_use = 0;
            for (int i = 0; i < QZCL_SLOT_COUNT; i++)
                if (ops->slot_state(i) != QZCL_SLOT_FREE)
                    in_use++;
            if (check_limit) {
                qz_int32_t *count = ops->conn_count();
                if (*count >= static_cast<qz_int32_t>(ops->conn_limit())) {
                    qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "Max allowed connections exceeded %d", in_use);
                    return qz_err_fmt(QZ_ERR_OVERFLOW, "max allowed connections exceeded");
                }
                (*count)++;
            }
            // A slot qualifies when it is free and the core has a connection object for it, so
            // slot < 0 can also mean that free slots lacked one.
            for (int i = 0; i < QZCL_SLOT_COUNT && slot < 0; i++)
                if (ops->slot_state(i) == QZCL_SLOT_FREE && ops->slot(i) != nullptr)
                    slot = i;
            if (slot < 0) {
                // The count was raised before the search, so it has to come down again when no
                // slot is found.
                if (check_limit)
                    (*ops->conn_count())--;
                return qz_err_fmt(QZ_ERR_OVERFLOW, "max connections exceeded");
            }
            // CONNECTING reserves the slot while the guard is released; other threads search for
            // FREE slots and pass it by.
            ops->set_slot_state(slot, QZCL_SLOT_CONNECTING);
        }
        qzcl_conn *conn = ops->slot(slot);
        qzcl_nfs_conn_t *nc = qzcl_nfs_of(conn);
        ops->init_conn_for_ksv(conn, slot_param);
        // Applies to the retry after error 6035. prog_unavail is cleared once the host check
        // succeeds, while use_portmapper stays set.
        if (attempt > 1) {
            nc->use_portmapper = 1;
            nc->prog_unavail = 1;
        }
        nc->cd = slot;
        // The caller may pass the slot's own host_name buffer, in which case there is nothing to
        // copy and source and destination would overlap.
        if (nc->host_name != nullptr && nc->host_name != host)
            qz_safe_strncpy(nc->host_name, host, QZCL_HOST_MAX + 1);
        nc->ssl_info = ssl_info;
        nc->conn_flags = conn_flags;
        nc->family_pref = family_pref;
        nc->bind_type = bind_type;
        // Reconnects bind as the first connect did, long after the caller's
        // configuration is gone: the slot keeps its own copy.
        qz_free(nc->bind_param);
        nc->bind_param = bind_param != nullptr ? qz_strdup(bind_param) : nullptr;
        // A failed copy of the bind parameter stands in for the connect error, so both take the
        // same cleanup path below.
        qz_err_t *err = bind_param != nullptr && nc->bind_param == nullptr
                            ? qz_err_fmt(QZ_ERR_NOMEM, "no memory for the bind parameter")
                            : qzcl_nfs_connect(host, nc, QZCL_CONNECT_OUTSTANDING, bind_type, bind_param);
        // The caller's TLS configuration lives for this call only.
        nc->ssl_info = nullptr;
        {
            // On failure the bind copy, the slot state and the count are undone under one hold, so
            // other threads do not see a free slot that is still counted.
            qzcl_remote_global_guard g;
            if (err != nullptr) {
                qz_free(nc->bind_param);
                nc->bind_param = nullptr;
                ops->set_slot_state(slot, QZCL_SLOT_FREE);
                if (check_limit)
                    (*ops->conn_count())--;
                return err;
            }
            ops->set_slot_state(slot, QZCL_SLOT_CONNECTED);
        }
        if (ops->set_conn_cds != nullptr)
            ops->set_conn_cds(conn, cds);
        // Copies the full size of crypt_hash whatever block1024 holds, so a caller must supply at
        // least that many bytes.
        if (block1024 != nullptr)
            std::memcpy(nc->auth_ctx.crypt_hash, block1024, sizeof nc->auth_ctx.crypt_hash);
        *cd = slot;
        // Connections outside the limit stop here and skip the host check. On this return
        // prog_unavail keeps its value.
        if (!check_limit)
            return nullptr;
        // The slot is already CONNECTED, so a failure here is undone with a regular disconnect
        // after the count is given back, and *cd returns to -1.
        err = qzcl_qzp_set_conn_host_qznrs(slot, 1);
        if (err == nullptr) {
            nc->prog_unavail = 0;
            return nullptr;
        }
        undo_count();
        close_slot(slot);
        *cd = -1;
        if (qz_errno(err) == 6035 && attempt == 1) {
            (void)(err);
            continue;
        }
        return err;
    }
}

// ---- Credentials and mount ----

qz_err_t *qzcl_nfs_ksv_connect(qzcl_ksv_auth_connection_info_t *cred, qzcl_conn **conn, qz_uint32_t /*max_outstanding*/,
                               qz_uint32_t family_pref, qz_uint32_t mount_flags)
{
    if (cred == nullptr || conn == nullptr || *conn == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid qzcl_nfs_conn_t args");
    qzcl_nfs_conn_t *nc = qzcl_nfs_of(*conn);
    nc->family_pref = family_pref;
    // Refused before the saved credentials are replaced, so an appliance at version 8 or below
    // leaves them as they were.
    if (nc->qzr_max_version <= 8)
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "Incompatible Version");
    // The previous credentials are released before new ones are stored in the same place. They are
    // saved on the connection before the mount, so they stay there even if the mount fails.
    qzcl_ksv_auth_free_saved_info(&nc->saved_auth.cred);
    if (qz_err_t *e = qzcl_ksv_auth_save_auth_connection_info(cred, mount_flags, &nc->saved_auth.cred))
        return e;
    if (qz_err_t *e = qzcl_nfs_ksv_update_auth(nc))
        return e;
    if (qz_err_t *e = qzcl_ksv_mount_and_auth(nc, cred, mount_flags))
        return e;
    // The same update runs before and after the mount, and a failure of either one fails the
    // connect.
    if (qz_err_t *e = qzcl_nfs_ksv_update_auth(nc))
        return e;
    // Reached when all steps have succeeded, so a failed connect leaves the flags of the previous
    // mount in place.
    nc->saved_mount_flags = mount_flags;
    return nullptr;
}

namespace {

// Wipes both encrypted values before freeing them, while their lengths are still known. Resetting
// pointers and lengths lets it run again on the same record, as the connect below does before and
// after its work.
void free_encrypted(qzcl_ksv_auth_connection_info_t *cred)
{
    if (cred->enc_user != nullptr) {
        OPENSSL_cleanse(cred->enc_user, cred->enc_user_len);
        qz_free(cred->enc_user);
    }
    if (cred->enc_password != nullptr) {
        OPENSSL_cleanse(cred->enc_password, cred->enc_password_len);
        qz_free(cred->enc_password);
    }
    cred->enc_user = cred->enc_password = nullptr;
    cred->enc_user_len = cred->enc_password_len = 0;
}

// An empty user name together with a password marks the password text as a token.
bool token_login(const qzcl_ksv_auth_connection_info_t *cred)
{
    return cred->user_name[0] == '\0' && cred->password != nullptr;
}

// The token: its text begins with its length, and that many bytes of the
// text (never more than it holds) are what the mount sends.
qz_err_t *copy_token(qzcl_ksv_auth_connection_info_t *cred)
{
    unsigned n = 0;
    // Text that does not begin with a number is refused, so n is used below only when it was
    // really read.
    if (std::sscanf(cred->password, "%u", &n) != 1)
        return qz_err_fmt(QZ_ERR_SYSTEM, "%s() Invalid sscanf value for token %d", __func__, static_cast<int>(n));
    if (n > QZCL_TOKEN_MAX)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s() Token length %d larger than maximum expected %d", __func__,
                          static_cast<int>(n), static_cast<int>(QZCL_TOKEN_MAX));
    size_t have = qz_strnlen(cred->password, QZCL_TOKEN_MAX + 1);
    // The declared length is compared with the text actually there: a token that says 12 but holds
    // 9 characters is refused, which keeps the copy below from reading past its end.
    if (n == 0 || n > have)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s() Token length %u does not match the token's %zu characters",
                          __func__, n, have);
    auto *copy = static_cast<unsigned char *>(qz_malloc(n, QZ_MTYPE_BUF));
    if (copy == nullptr)
        return qz_err_fmt(QZ_ERR_NOMEM, "%s() No memory for Token with length %d", __func__, static_cast<int>(n));
    std::memcpy(copy, cred->password, n);
    // The token travels in the encrypted password field, n bytes with no terminator added, and the
    // user length is set to 0. free_encrypted releases the copy later.
    cred->enc_password = copy;
    cred->enc_password_len = n;
    cred->enc_user_len = 0;
    return nullptr;
}

}  // namespace

qz_err_t *qzcl_ksv_connect_internal(int cd, qzcl_ksv_auth_connection_info_t *cred, const char *mount_path,
                                    qz_uint32_t family_pref, const qzcl_ksv_querysec_data_t *querysec,
                                    qz_uint32_t mount_flags)
{
    if (cred == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "cred is NULL arguments");
    // In recovery the encrypted values already in cred are what the mount sends, so they are
    // neither freed first nor rebuilt from the password, and they remain in place afterwards.
    const bool keep = (mount_flags & QZCL_KSV_MNT_RECOVERY) != 0;
    if (!keep)
        free_encrypted(cred);
    qz_err_t *err = nullptr;
    // A token is copied as it is. Otherwise, outside recovery, user name and password are
    // encrypted with the secure query's data, by the AES routine when the flag asks for it; a
    // Kerberos mount skips the encryption.
    if (token_login(cred)) {
        err = copy_token(cred);
    } else if (!keep) {
        if (cred->user_name[0] == '\0' || cred->password == nullptr)
            err = qz_err_fmt(QZ_ERR_INVALID_ARG, "%s() one or more NULL arguments", __func__);
        else if ((mount_flags & QZCL_KSV_MNT_KERBEROS) == 0)
            err = (mount_flags & QZCL_KSV_MNT_AES) != 0 ? qzcl_ksv_auth_encrypt_username_pwd_aes(querysec, cred)
                                                        : qzcl_ksv_auth_encrypt_username_pwd(querysec, cred, mount_flags);
    }
    // The slot is pinned after the credentials are ready, so bad input is reported without
    // touching the connection.
    if (err == nullptr) {
        qzcl_remote_pin p(cd);
        err = p.err;
        if (err == nullptr) {
            qzcl_nfs_conn_t *nc = qzcl_nfs_of(p.c);
            if (nc->mount_path != nullptr && mount_path != nullptr)
                qz_safe_strncpy(nc->mount_path, mount_path, 1025);
            qzcl_conn *c = p.c;
            err = qzcl_nfs_ksv_connect(cred, &c, QZCL_CONNECT_OUTSTANDING, family_pref, mount_flags);
            if (err == nullptr) {
                // The ids granted by the mount were stored with the connection's saved
                // credentials; the caller's record gets a copy.
                cred->granted_uid = nc->saved_auth.cred.granted_uid;
                cred->granted_gid = nc->saved_auth.cred.granted_gid;
            }
        }
    }
    // Runs after success and failure alike, so the encrypted values do not outlive the call except
    // in recovery.
    if (!keep)
        free_encrypted(cred);
    return err;
}


// ---- The connect ----

namespace {

// Where a failed try starts again from the slot step.
enum class again { no, login_5522, mount_5522, tls };

struct connect_ctx {
    qzcl_ksv_ssl_info_t *ssl;
    qzcl_ksv_auth_connection_info_t *cred;
    qz_uint32_t flags;
    // -1 while no slot is held. The retry loop and the final cleanup use it to decide whether
    // there is something to close.
    int cd = -1;
    bool counted = false;  // the slot step took a connection against the limit
};

// Without a TLS configuration the appliance's reply and version decide, and an older appliance
// leaves the link as it is. With one, an appliance too old for the requested mode fails with
// NOT_SUPPORTED, which connect_once treats as final.
qz_err_t *tls_switch(connect_ctx &x, const login_state &ls, qz_uint32_t version, qz_uint32_t *mount_flags)
{
    qzcl_ksv_ssl_info_t *ssl = x.ssl;
    if (ssl == nullptr) {
        // When the reply asks for a pre-shared key, its own mode and strength are used from
        // version 32 on; below that nothing is switched here.
        if (ls.reply != nullptr && ls.reply->auth_mode == QZCL_SSL_MODE_PSK) {
            if (version < 32)
                return nullptr;
            qzcl_ksv_ssl_params_t p{ls.reply->auth_mode, 0, ls.reply->encr_strength, 0, 0};
            return qzcl_ksv_set_ssl_psk(&x.cd, &p);
        }
        // Versions 17 to 20 are not switched here; connect_once does it for them after the mount.
        if (version >= 21)
            return qzcl_ksv_set_ssl_anon(&x.cd);
        return nullptr;
    }
    // TLS that was asked for is never dropped for an older appliance.
    if (ssl->auth_mode == QZCL_SSL_MODE_PSK) {
        if (version < 32) {
            qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr,
                   "%s: TLS with pre-shared key requested, appliance protocol version %u cannot provide it", __func__,
                   version);
            return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "TLS mode %u requested, not supported by protocol version %u",
                              ssl->auth_mode, version);
        }
        qzcl_ksv_ssl_params_t p{ssl->auth_mode, 0, ssl->encr_strength, 0, 0};
        *mount_flags = 1;
        return qzcl_ksv_set_ssl_psk(&x.cd, &p);
    }
    if (version < 17) {
        qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "%s: TLS mode %u requested, appliance protocol version %u cannot provide it",
               __func__, ssl->auth_mode, version);
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "TLS mode %u requested, not supported by protocol version %u",
                          ssl->auth_mode, version);
    }
    qz_err_t *err = qzcl_ksv_set_ssl_link(&x.cd, ssl);
    // The mount flag is set for one-way and two-way TLS once the switch has worked; other modes
    // leave it unchanged.
    if (err == nullptr && (ssl->auth_mode == QZCL_SSL_MODE_1WAY || ssl->auth_mode == QZCL_SSL_MODE_2WAY))
        *mount_flags = 1;
    return err;
}

bool redirection_service(int cd) { return qzcl_qzp_is_conn_host_qznrs(cd) != 0; }

// Bit 0x1 is set when the attribute reads exactly "TRUE" or "true"; "True", an absent value or a
// failed read leaves 0. The word is stored in every case, so a reused slot does not keep its
// predecessor's value. The redirection service is not asked.
void feature_toggle(int cd, qzcl_conn *conn, const char *host)
{
    const qzcl_remote_core_ops_t *ops = core();
    qz_uint32_t *word = ops != nullptr && ops->conn_spec_features != nullptr ? ops->conn_spec_features(conn) : nullptr;
    qz_uint32_t value = 0;
    if (!redirection_service(cd)) {
        char *text = nullptr;
        qz_err_t *e = qzcl_nfs_get_conn_xattr(conn, QZCL_TOGGLE_XATTR, &text, nullptr);
        if (e == nullptr && text != nullptr && (std::strcmp(text, "TRUE") == 0 || std::strcmp(text, "true") == 0))
            value |= 0x1u;
        (void)(e);
        qz_free(text);
    }
    if (word != nullptr)
        *word = value;
    qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s: Connection specific features value: 0x%04x, from QZ:%s", __func__, value,
           host);
}

// One try from the slot step; *retry says what may be tried once more.
qz_err_t *connect_once(connect_ctx &x, login_state &ls, qz_uint32_t family_pref, qz_int32_t *cds,
                       qz_uint32_t slot_param, qz_uint32_t conn_flags, qz_uint32_t bind_type, const char *bind_param,
                       void **reserved, again *retry)
{
    *retry = again::no;
    const char *host = x.cred->host;
    const bool node = (x.flags & QZCL_CONNECT_NODE) != 0;
    const bool kerberos = x.cred->kerberos.use_kerberos != 0;
    // A retry arrives here with the failed try's connection still counted. It is given back before
    // the slot step counts the new one, or each retry would use up one more place in the limit.
    if (x.counted) {
        undo_count();
        x.counted = false;
    }
    qz_err_t *err = qzcl_ksv_connect_primary_with_conn_check(host, &x.cd, family_pref, cds, nullptr, x.ssl, slot_param,
                                                             !node, conn_flags, bind_type, bind_param);
    if (err != nullptr)
        return err;
    // The slot step counts a connection when it was told to check the limit, which a node
    // connection is not, so this mirrors the argument passed above.
    x.counted = !node;
    qz_uint32_t login_flags = node ? QZCL_KSV_LOGIN_RECONNECT : 0;
    const qzcl_remote_core_ops_t *ops = core();
    if (ops == nullptr || ops->set_version == nullptr)
        return no_core("qzcl_set_version");
    qzcl_client_version_t cv{};
    // Minor goes in the upper 32 bits and major in the lower: major 7, minor 2 becomes
    // 0x0000000200000007. The cast has to come before the shift, which would otherwise be done in
    // 32 bits.
    cv.v[0] = (static_cast<qz_uint64_t>(x.cred->version.minor) << 32) | x.cred->version.major;
    if ((err = ops->set_version(x.cd, &cv)) != nullptr)
        return err;

    qz_uint32_t mount_flags = 0;
    qz_uint32_t version = 0;
    // A Kerberos login makes the secure query alone: no pre-shared key is generated, and both the
    // strength check and the TLS switch are skipped. The pin covers this branch and is released
    // before the mount.
    if (kerberos) {
        login_flags |= QZCL_KSV_LOGIN_LEGACY_ONLY;
        qzcl_remote_pin p(x.cd);
        if ((err = p.err) != nullptr)
            return err;
        qzcl_nfs_conn_t *nc = qzcl_nfs_of(p.c);
        if (x.cred->user_name[0] != '\0')
            qz_safe_strncpy(nc->saved_auth.cred.user_name, x.cred->user_name, sizeof nc->saved_auth.cred.user_name);
        err = qzcl_ksv_query_with_key(x.cd, &x.cred->version, x.cred->user_name, &ls.querysec,
                               (login_flags & QZCL_KSV_LOGIN_RECONNECT) != 0, 0, &login_flags);
        if (err != nullptr)
            return err;
        version = nc->qzr_max_version;
        if (version > 16)
            mount_flags = 8;
    } else {
        err = qzcl_ksv_generate_psk_key(x.cd, &ls.querysec, x.cred, &ls.reply, &login_flags);
        if (err != nullptr) {
            // Error 5522 lets the caller try again from a new slot; other login errors are final.
            if (qz_errno(err) == 5522)
                *retry = again::login_5522;
            return err;
        }
        if (ls.querysec.first_version > QZCL_FIRST_VERSION_MAX)
            return qz_err_fmt(QZ_ERR_INVALID_ARG, "Incompatible version");
        version = qzcl_get_qzr_max_version(x.cd);
        const bool token = token_login(x.cred);
        // The strength check compares the caller's TLS settings with the login reply, so it is
        // skipped without such settings, for a legacy login and for a token.
        if (x.ssl == nullptr || (login_flags & QZCL_KSV_LOGIN_LEGACY) != 0 || token) {
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr,
                   "%s: Skip client/server auth/encryption strength checks: enable_tls: %d legacy_authentication: %d "
                   "using_token %d",
                   __func__, x.ssl != nullptr ? 1 : 0, (login_flags & QZCL_KSV_LOGIN_LEGACY) != 0 ? 1 : 0,
                   token ? 1 : 0);
        } else if ((err = qzcl_ksv_set_validate_auth_encr_strength(x.ssl, &ls.reply, x.cd)) != nullptr) {
            return err;
        }
        if ((err = tls_switch(x, ls, version, &mount_flags)) != nullptr) {
            // NOT_SUPPORTED is not retried, because a new connection would meet the same appliance
            // version. Other TLS errors may be tried again.
            if (qz_errno(err) != QZ_ERR_NOT_SUPPORTED)
                *retry = again::tls;
            return err;
        }
    }

    char *path = qz_strdup(QZCL_MOUNT_PATH);
    if (path == nullptr)
        return qz_err_fmt(QZ_ERR_NOMEM, "Unable to allocate mount path");
    // Has to follow the TLS switch, which may already have put a value in mount_flags; the result
    // goes straight into the mount.
    qzcl_ksv_auth_set_auth_flags(x.cred, &ls.querysec, node ? 1 : 0, &mount_flags);
    err = qzcl_ksv_connect_internal(x.cd, x.cred, path, family_pref, &ls.querysec, mount_flags);
    qz_free(path);
    if (err != nullptr) {
        if (qz_errno(err) == 5522)
            *retry = again::mount_5522;
        return err;
    }
    if ((err = qzcl_ksv2_getinfo(x.cd, 1, reserved)) != nullptr)
        return err;
    qzcl_remote_pin p(x.cd);
    if ((err = p.err) != nullptr)
        return err;
    qzcl_nfs_conn_t *nc = qzcl_nfs_of(p.c);
    if (version < 37) {
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s: FIPS mode not supported on QZ %s", __func__, host);
    } else {
        // Connections without a capability record are logged as not enabled. The result affects
        // nothing but the log line.
        bool fips = nc->caps != nullptr && (nc->caps->cap_flags & 0x20000000u) != 0;
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "Function: %s, FIPS mode%s enabled on QZ %s", __func__, fips ? "" : " not",
               host);
    }
    feature_toggle(x.cd, p.c, host);
    // For versions 17 to 20 without a TLS configuration, the anonymous switch comes after the
    // mount; from 21 on tls_switch did it before. A failure here ends the connect without a retry.
    if (x.ssl == nullptr && version >= 17 && version <= 20 && !kerberos) {
        if ((err = qzcl_ksv_set_ssl_anon(&x.cd)) != nullptr)
            return err;
    }
    return nullptr;
}

}  // namespace

// Checks the arguments, runs connect_once with limited retries, then records the descriptor. *cd
// is -1 on each error return, and whatever slot and count the last try still holds are given back
// at the end.
qz_err_t *qzcl_ksv2_connect_ext(qzcl_ksv_ssl_info_t *ssl_info, int *cd, qzcl_ksv_auth_connection_info_t *cred,
                                void **reserved, qz_uint32_t family_pref, qz_int32_t *cds, qz_uint32_t flags,
                                qz_uint32_t slot_param, qz_uint32_t conn_flags, qz_uint32_t bind_type,
                                const char *bind_param)
{
    if (cd != nullptr)
        *cd = -1;
    if (core() == nullptr)
        return qz_err_fmt(QZ_ERR_ILLEGAL, "qzcl not inited");
    if (cd == nullptr || cred == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "one or more NULL arguments");
    // A node connection may come without a password; others need one unless they use Kerberos. The
    // host is required in both cases.
    if ((flags & QZCL_CONNECT_NODE) == 0 &&
        (cred->host == nullptr || (cred->password == nullptr && cred->kerberos.use_kerberos == 0)))
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "one or more NULL arguments");
    if (cred->host == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "one or more NULL arguments");
    if (qz_strnlen(cred->host, QZCL_HOST_MAX + 1) > QZCL_HOST_MAX)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "hostname length > max");
    if (reserved != nullptr)
        *reserved = nullptr;
    connect_ctx x{ssl_info, cred, flags};
    qz_err_t *err = nullptr;
    // Each kind of failure may be retried once, so at most four tries are made: the first and one
    // for each kind.
    bool retried_login = false, retried_mount = false, retried_tls = false;
    for (;;) {
        // Every try gets its own login state, destroyed at the end of the round or on a break, so
        // no secret from a failed try reaches the next one.
        login_state ls;
        again retry;
        err = connect_once(x, ls, family_pref, cds, slot_param, conn_flags, bind_type, bind_param, reserved, &retry);
        if (err == nullptr)
            break;
        if (retry == again::no || x.cd < 0)
            break;
        if (retry == again::login_5522) {
            // A second 5522 from the same step is reported as a SYSTEM error saying that
            // reconnecting did not help.
            if (retried_login) {
                (void)(err);
                err = qz_err_fmt(QZ_ERR_SYSTEM, "%s(): RPC failure after reconnect", __func__);
                break;
            }
            retried_login = true;
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s(): Reconnection attempt Err: %d-%s", __func__, qz_errno(err),
                   qz_errstr(err));
        } else if (retry == again::mount_5522) {
            if (retried_mount) {
                (void)(err);
                err = qz_err_fmt(QZ_ERR_SYSTEM, "%s(): MOUNT_AND_AUTH RPC failure after reconnect", __func__);
                break;
            }
            retried_mount = true;
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr,
                   "%s(): Reconnection attempt after MOUNT_AND_AUTH RPC Failure Err: %d-%s", __func__, qz_errno(err),
                   qz_errstr(err));
        } else {
            // Unlike the two cases above, a second TLS failure is returned with its own error.
            if (retried_tls)
                break;
            retried_tls = true;
        }
        (void)(err);
        err = nullptr;
        // The TLS switch closed the slot itself; the others close it here.
        if (retry != again::tls)
            close_slot(x.cd);
        // Forgets the closed slot, so that a failure in the next slot step does not close it
        // again. x.counted is left set on purpose: connect_once gives that count back.
        x.cd = -1;
    }
    // cds is the caller's table of 16 descriptors, with -1 for a free entry: in {4, -1, ...} the
    // new one goes to index 1. A full table fails the connect even though the mount worked, and
    // the cleanup below closes it.
    if (err == nullptr && cds != nullptr) {
        int i = 0;
        while (i < 16 && cds[i] != -1)
            i++;
        if (i == 16)
            err = qz_err_fmt(QZ_ERR_INVALID_ARG, "Cannot allocate slot for a new connection descriptor");
        else
            cds[i] = x.cd;
    }
    if (err == nullptr) {
        *cd = x.cd;
        // Connections to the redirection service are kept out of the HA list, and a core without
        // ha_insert is accepted.
        if (!redirection_service(x.cd))
            if (auto ha = qzcl_remote_op(&qzcl_remote_core_ops_t::ha_insert); ha != nullptr)
                ha(x.cd);
        return nullptr;
    }
    *cd = -1;
    // Count and slot are undone separately: a node connection has a slot but no count, and a retry
    // that failed before getting a slot may have neither.
    if (x.counted)
        undo_count();
    if (x.cd >= 0)
        close_slot(x.cd);
    return err;
}

// Opens a counted connection and makes the secure query, with no login, mount or TLS switch. On
// success the caller owns the slot in *cd; the query's data is wiped when ls goes out of scope.
qz_err_t *qzcl_ksv2_connect_no_cred(const char *host, const qzcl_ksv_client_version_t *version, void * /*reserved*/,
                                    int *cd)
{
    if (cd != nullptr)
        *cd = -1;
    if (core() == nullptr)
        return qz_err_fmt(QZ_ERR_ILLEGAL, "qzcl not inited");
    if (host == nullptr || version == nullptr || cd == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "one or more NULL arguments");
    int slot = -1;
    // The limit is checked here, so a later failure has to give back the count as well as the
    // slot.
    qz_err_t *err = qzcl_ksv_connect_primary_with_conn_check(host, &slot, QZCL_SADDR_AF_INET, nullptr, nullptr,
                                                             nullptr, 0, 1, 0, 0, nullptr);
    if (err != nullptr)
        return err;
    const qzcl_remote_core_ops_t *ops = core();
    qzcl_client_version_t cv{};
    cv.v[0] = (static_cast<qz_uint64_t>(version->minor) << 32) | version->major;
    err = ops->set_version != nullptr ? ops->set_version(slot, &cv) : no_core("qzcl_set_version");
    login_state ls;
    // Each step runs if the one before succeeded, so the first error reaches the shared cleanup
    // below.
    if (err == nullptr)
        err = qzcl_ksv_query(slot, version, &ls.querysec);
    if (err == nullptr && ls.querysec.first_version >= QZCL_FIRST_VERSION_MAX + 1)
        err = qz_err_fmt(QZ_ERR_INVALID_ARG, "Incompatible Version");
    if (err != nullptr) {
        undo_count();
        close_slot(slot);
        return err;
    }
    *cd = slot;
    return nullptr;
}
