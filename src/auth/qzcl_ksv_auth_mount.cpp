// The authenticated mount that follows every login, the re-authentication
// of a reconnected connection with its saved credentials, and the renewal
// of the connection's AUTH_UNIX credentials with the ids the mount granted.
#include <cstring>

#include "auth/qzcl_ksv_auth.h"
#include "auth/qzcl_ksv_auth_call.h"
#include "runtime/qz_init.h"
#include "runtime/qz_log.h"

namespace {

// Used as the path when the connection names none.
constexpr const char *kMountRoot = "/data/col1/";
constexpr qz_uint32_t kNotSupported = 10004;  // NFS3ERR_NOTSUPP
// Counts the repeats after the first call: at most 11 calls, with a second between them.
constexpr int kMountRetries = 10;

// Owns the arguments and the decoded result of one mount. enc_user_len has to be set before the
// arguments are filled, because the destructor needs it to free them.
struct mount_call {
    QZP_AUTH_MOUNT3args args{};
    QZP_AUTH_MOUNT3res res{};
    qz_uint32_t enc_user_len = 0;
    ~mount_call()
    {
        release();
        qzcl_ksv_auth_free_mount_args(&args, enc_user_len);
    }
    void release()
    {
        // Frees what the decoder allocated. Zeroing the result afterwards lets release run again,
        // between attempts and once more from the destructor, without freeing anything twice.
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_QZP_AUTH_MOUNT3res), reinterpret_cast<char *>(&res));
        std::memset(&res, 0, sizeof(res));
    }
};

}  // namespace

// Sends the mount through the connection's engine and stores what it grants through the view's
// pointers: the root file handle and the user and group ids. qzcl_nfs_ksv_update_auth later builds
// the RPC credentials from those ids, so it has to run after this.
qz_err_t *qzcl_ksv_mount_and_auth(qzcl_nfs_conn_t *conn, qzcl_ksv_auth_connection_info_t *cred, qz_uint32_t flags)
{
    if (!conn || !cred) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    qzcl_ksv_conn_view_t v{};
    if (qz_err_t *e = qzcl_auth_conn_view(conn, &v)) return e;
    // All four are written or read through later, so they are checked before anything is sent.
    if (!v.qzr_max_version || !v.saved_auth || !v.root_fh_len || !v.root_fh_data)
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "%s(): the connection keeps no root file handle", __func__);
    mount_call m;
    m.enc_user_len = cred->enc_user_len;
    if (qz_err_t *e = qzcl_ksv_auth_set_mount_args(cred, v.mount_text, v.mount_path ? v.mount_path : kMountRoot,
                                                   *v.qzr_max_version, flags, &m.args))
        return e;
    int retries = 0;
    // Repeats on a refusal by the appliance; a failed RPC ends the loop at once.
    for (;;) {
        if (qz_err_t *e = qzcl_auth_do_nfs_proc(conn, reinterpret_cast<qzcl_auth_stub_t>(nfsproc3_qzp_auth_mount_3),
                                                &m.args, &m.res, "MOUNT_AND_AUTH", 51, nullptr))
            return e;
        // From version 30 a refusal is final; before, the appliance may
        // still be settling the user.
        if (m.res.status == 0 || (flags & QZCL_KSV_MNT_FINAL) || retries >= kMountRetries) break;
        // The next call decodes into the same result, so the old one has to be freed and zeroed
        // first.
        m.release();
        qz_sleep(1);
        retries++;
    }
    qz_uint32_t status = m.res.status;
    if (status == 0) {
        const QZP_AUTH_MOUNT3resok &ok = m.res.QZP_AUTH_MOUNT3res_u.resok;
        // Checked before the connection is changed: a handle that is too long, or has a length but
        // no data, leaves the earlier root handle in place.
        if (ok.root_fh.root_fh_len > QZCL_KSV_FH_MAX || (ok.root_fh.root_fh_len && !ok.root_fh.root_fh_val))
            return qz_err_fmt(QZ_ERR_OVERFLOW, "STRAVO invalid file handle");
        // The whole field is cleared, so that a 20-byte handle after a 32-byte one leaves no old
        // bytes behind it.
        std::memset(v.root_fh_data, 0, QZCL_KSV_FH_MAX);
        if (ok.root_fh.root_fh_len) std::memcpy(v.root_fh_data, ok.root_fh.root_fh_val, ok.root_fh.root_fh_len);
        *v.root_fh_len = ok.root_fh.root_fh_len;
        v.saved_auth->granted_uid = static_cast<qz_uint32_t>(ok.uid);
        v.saved_auth->granted_gid = static_cast<qz_uint32_t>(ok.gid);
        qz_log(2, QZ_LOG_DEBUG, nullptr, "Permission passed on retry %d\n", retries);
        return nullptr;
    }
    // An empty name with a password marks a token login. For that or Kerberos the "not supported"
    // status gets its own message; with a plain user name it is reported like any other status.
    bool token_login = cred->password && cred->user_name[0] == '\0';
    if (status == kNotSupported && ((flags & QZCL_KSV_MNT_KERBEROS) || token_login))
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "Connecting to TX only supports username/password authentication");
    return qzcl_ksv_status_err(status, "STRAVO Error %d for lookup %s on %s", static_cast<int>(status), kMountRoot,
                               v.host ? v.host : "");
}

// Repeats the mount with the saved credentials by a direct call on the RPC client. It stores
// nothing from the answer: root handle and granted ids stay those of the earlier mount.
qz_err_t *qzcl_nfs_ksv_reauth(qzcl_nfs_conn_t *conn, int recovery)
{
    if (!conn) return qz_err_fmt(QZ_ERR_SYSTEM, "%s: Unexpected, null nfs_conn pointer", __func__);
    qzcl_ksv_conn_view_t v{};
    if (qz_err_t *e = qzcl_auth_conn_view(conn, &v)) return e;
    qzcl_ksv_auth_connection_info_t *saved = v.saved_auth;
    // Not an error: a connection that has not logged in yet has nothing to repeat.
    if (!saved || (saved->enc_user_len == 0 && saved->enc_password_len == 0)) {
        qz_log(2, QZ_LOG_DEBUG, nullptr, "%s: Skipping reauth, connection not yet authenticated", __func__);
        return nullptr;
    }
    // A length without its data would make the argument builder read through a null pointer.
    if ((saved->enc_user_len && !saved->enc_user) || (saved->enc_password_len && !saved->enc_password))
        return qz_err_fmt(QZ_ERR_SYSTEM, "STRAVO Mount failed to setup arguments");
    qz_uint32_t version = v.qzr_max_version ? *v.qzr_max_version : 0;
    qz_uint32_t flags;
    if (v.saved_mount_flags) {
        flags = *v.saved_mount_flags;
    } else {
        // No flags kept: those the last mount had by the same rules.
        qzcl_ksv_querysec_data_t qs{};
        qs.protocol_version = version;
        flags = 0;
        qzcl_ksv_auth_set_auth_flags(saved, &qs, 0, &flags);
    }
    // Exactly one of the two is added, to a local copy of the flags; the saved ones do not change.
    flags |= recovery ? QZCL_KSV_MNT_RECOVERY : QZCL_KSV_MNT_REAUTH;
    // A Kerberos login sends no password. The saved copy holds the IV of
    // its AES ciphertext: the arguments carry it when the flags say AES.
    qzcl_ksv_auth_connection_info_t send = *saved;
    // The password is dropped from the copy, so the saved credentials keep theirs. The copy shares
    // its pointers with them and must not free anything.
    if (saved->kerberos.use_kerberos) {
        send.enc_password = nullptr;
        send.enc_password_len = 0;
    }
    mount_call m;
    m.enc_user_len = send.enc_user_len;
    if (qz_err_t *e = qzcl_ksv_auth_set_mount_args(&send, v.mount_text, v.mount_path ? v.mount_path : kMountRoot,
                                                   version, flags, &m.args))
        return e;
    // The retry loop may run this several times, and each run starts from an empty result.
    auto call = [&] {
        m.release();
        return nfsproc3_qzp_auth_mount_3(&m.args, &m.res, v.nfs_client);
    };
    enum clnt_stat st;
    if (qz_err_t *e = qzcl_ksv_direct_call(v.nfs_client, __func__, qzcl_ksv_retry_reauth, false, call, &st))
        return e;
    // Unlike the first mount, a refusal is final here; the loop above repeats failed RPCs.
    if (m.res.status != 0)
        return qz_err_fmt(QZ_ERR_SYSTEM, "Stravo reauthentication failure, NFS err = %d",
                          static_cast<int>(m.res.status));
    return nullptr;
}

qz_err_t *qzcl_nfs_ksv_update_auth(qzcl_nfs_conn_t *conn)
{
    if (!conn) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    qzcl_ksv_conn_view_t v{};
    if (qz_err_t *e = qzcl_auth_conn_view(conn, &v)) return e;
    if (!v.saved_auth || !v.qzr_max_version)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    char host[QZCL_KSV_HOST_LEN] = "localhost";
    // Version 12 gives "localhost" without asking for the name, version 13 the full host name. The
    // copy also restores the text if a failed lookup has written to the buffer.
    if (*v.qzr_max_version < 13 || qzcl_nfs_get_full_host_name(host, sizeof(host)) != nullptr)
        std::strcpy(host, "localhost");
    qz_uint32_t uid = v.saved_auth->granted_uid, gid = v.saved_auth->granted_gid;
    // No supplementary groups are sent: the list is empty.
    AUTH *user = authunix_create(host, static_cast<uid_t>(uid), static_cast<gid_t>(gid), 0, nullptr);
    if (!user) return qz_err_fmt(QZ_ERR_INVALID_ARG, "authunix_create() failed uid=%d gid=%d", uid, gid);
    AUTH *root = authunix_create(const_cast<char *>("localhost"), 0, 0, 0, nullptr);
    if (!root) {
        auth_destroy(user);
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "authunix_create() failed uid=%d gid=%d", 0, 0);
    }
    // The connection takes both (and lets go of its earlier ones); its
    // calls are the vendor procedures from now on.
    if (qz_err_t *e = qzcl_auth_set_credentials(conn, user, root)) {
        auth_destroy(user);
        auth_destroy(root);
        return e;
    }
    qz_log(2, QZ_LOG_DEBUG, nullptr, "%s: Updated RPC AUTH with  uid=%d gid=%d", __func__, uid, gid);
    return qzcl_auth_ksv2_log(conn, QZ_LOG_INFO, "Updated connection credentials");
}
