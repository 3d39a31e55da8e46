// The AUTH_UNIX credentials of a connection's RPC client: rebuilt only
// when the ids the connection must present change.
#include <unistd.h>

#include <cstring>

#include "remote/qzcl_nfs3.h"
#include "runtime/qz_init.h"
#include "runtime/qz_panic.h"

namespace {

// From this appliance version the credential names the client's full host
// name; older ones expect "localhost".
constexpr qz_uint32_t QZCL_FULL_HOST_NAME_VERSION = 13;

}  // namespace

// Protocol 1 yields the ids saved from the mount's grant, protocol 0 the real ids of the running
// process. Any other value panics, so callers need no check of their own.
void qzcl_nfs_get_credentials(const qzcl_nfs_conn_t *conn, qz_uint32_t *uid, qz_uint32_t *gid)
{
    switch (conn->nfs_protocol) {
    case 1:
        *uid = conn->saved_auth.cred.granted_uid;
        *gid = conn->saved_auth.cred.granted_gid;
        return;
    case 0:
        *uid = static_cast<qz_uint32_t>(getuid());
        *gid = static_cast<qz_uint32_t>(getgid());
        return;
    default:
        qz_panic_prepare();
        qz_panic("%s: %s: %d: invalid protocol %d\n", __FILE__, __func__, __LINE__,
                 static_cast<int>(conn->nfs_protocol));
    }
}

void qzcl_nfs_set_credentials(qzcl_nfs_conn_t *conn)
{
    qzcl_nfs_get_credentials(conn, &conn->auth_uid, &conn->auth_gid);
}

// Returns 0 both when the ids are unchanged and after a rebuild, and -1 when no new handle could
// be made. The recorded ids change at the very end, so after a failure the next call sees the
// mismatch again and retries.
int qzcl_nfs_auth_refresh(qzcl_nfs_conn_t *conn)
{
    qz_uint32_t uid, gid;
    qzcl_nfs_get_credentials(conn, &uid, &gid);
    if (uid == conn->auth_uid && gid == conn->auth_gid)
        return 0;
    CLIENT *cl = conn->nfs_client;
    // The client is pointed at root_auth before user_auth is destroyed, so it does not keep a
    // pointer to a freed handle.
    if (cl != nullptr && cl->cl_auth != nullptr)
        cl->cl_auth = conn->root_auth;
    if (conn->user_auth != nullptr) {
        auth_destroy(conn->user_auth);
        conn->user_auth = nullptr;
    }
    AUTH *a;
    if (conn->nfs_protocol == 1) {
        char host[256] = "localhost";
        // A non-null result means the lookup failed, so the buffer is set back to the default
        // name.
        if (conn->qzr_max_version >= QZCL_FULL_HOST_NAME_VERSION && qzcl_nfs_get_full_host_name(host, sizeof host) != nullptr)
            std::strcpy(host, "localhost");
        a = authunix_create(host, static_cast<uid_t>(uid), static_cast<gid_t>(gid), 0, nullptr);
    } else {
        a = authunix_create_default();
    }
    if (cl != nullptr)
        cl->cl_auth = a;
    if (a == nullptr)
        return -1;
    conn->user_auth = a;
    qzcl_nfs_set_credentials(conn);
    return 0;
}

void qzcl_copy_nfs_file_handle(qzcl_fh_t *dst, const nfs_fh3 *src)
{
    // Checked before the copy, because data_len comes with the handle and dst->data has a fixed
    // size.
    if (src->data.data_len > QZCL_FH_MAX) {
        qz_panic_prepare();
        qz_panic("%s: %s: %d: %s: File handle length exceeds max (%d)\n", __FILE__, __func__, __LINE__, __func__,
                 QZCL_FH_MAX);
    }
    dst->len = src->data.data_len;
    // The bytes come from data_val when it is set, otherwise from the inline data_mem.
    if (dst->len != 0)
        std::memcpy(dst->data, src->data.data_val != nullptr ? src->data.data_val : src->data.data_mem, dst->len);
}

qz_uint32_t _get_api_timeout(void) { return qz_api_timeout_secs(); }
