// The connect exports and the disconnect.
#include <cstring>

#include "api/qzp_core_calls.h"
#include "api/qzp_error.h"
#include "api/qzp_fi.h"
#include "api/qzp_frame.h"
#include "api/qzp_internal.h"
#include "api/qzp_plugin.h"
#include "api/qzp_plugin_connect.h"
#include "api/qzp_plugin_scaleout.h"
#include "core/qzcl_core.h"
#include "runtime/qz_log.h"

// Turns the exported connect and disconnect calls into work on the descriptor table and the client
// core. A connect export checks its arguments, prepares the credentials or the configuration, lets
// _qzp_connect_direct, _qzp_connect_su or _qzp_connect_user build the connection, and hands out
// the descriptor only when nothing failed. Connect failures leave through connect_failed, which
// logs them and gives the return code. A connection that proves to be a lookup service can be
// closed again through _qzp_disconnect, which also does the work of the public disconnect and
// retires the record once its client-core entries are closed.
#define QZP_CL_TYPE_APP_04 4u

namespace {

// The common failing exit of the connects. The host may be null here, because a null host is one
// of the errors reported this way, so it is replaced by an empty text before formatting.
int connect_failed(const char *name, const char *host, qz_err_t *err, qzp_descriptor_t desc)
{
    _qzp_log_api_error(nullptr, 3, err, "%s() failed, Hostname: %s, Err: %d-%s", name, host != nullptr ? host : "",
                       qz_errno(err), qz_errstr(err));
    return _qzp_log_exit_desc(name, err, desc);
}

// The appliance's operating-system version in the trace (harness mode only);
// never fails the connect.
void trace_os_version(qzp_descriptor_t connd)
{
    if (_qzp_fi_mode() != 1)
        return;
    qzp_call call;
    qzp_conn_t *conn = nullptr;
    qz_err_t *err = call.conn(connd, &conn);
    // Zeroed first and printed with a limit of 64 characters, so the trace does not depend on the
    // core terminating the text. An error from the lookup or the query ends in a log line and goes
    // no further.
    qzcl_system_info_t info{};
    if (err == nullptr)
        err = QZ_CALL_OPTIONAL(qzcl_qzp_get_system_info, conn->cd[conn->cur_active_cd], &info, 4, 0);
    if (err == nullptr)
        _qzp_api_log("*** QZOS Version: %.64s ***", info.os_version);
    else
        qz_log(QZP_API_MODULE, 3, nullptr, "qzcl_qzp_get_system_info() failed, Err: %d-%s", qz_errno(err),
               qz_errstr(err));
}

// A connection that reached a lookup service where an appliance was meant:
// refused and closed again.
qz_err_t *refuse_qznrs(qzp_descriptor_t *ret_conn, const char *disc_text, const char *host, qz_err_t *why)
{
    // The reason in why was built before this call, so it stays the reported error even when the
    // disconnect fails too; that second error is only logged. The descriptor becomes -1 in both
    // cases, so the caller cannot hand it out.
    qz_err_t *derr = _qzp_disconnect(*ret_conn);
    if (derr != nullptr)
        qz_log(QZP_API_MODULE, 3, nullptr, disc_text, "qzp_disconnect", host, qz_errno(derr));
    *ret_conn = -1;
    return why;
}

bool host_too_long(const char *name, const char *host, qz_err_t **err)
{
    // Counting stops at 256, so an unterminated or huge text is not read further. A host of 255
    // characters passes; one of 256 and one of 5000 are both refused and traced with length 256.
    size_t len = qz_strnlen(host, QZP_HOST_MAX + 1);
    if (len <= QZP_HOST_MAX)
        return false;
    _qzp_api_log("Function: %s, Params: Invalid Hostname Length [%d]", name, static_cast<int>(len));
    *err = qz_err_fmt(5008, "Hostname length > %d", QZP_HOST_MAX);
    return true;
}

bool conn_is_qznrs(qzp_descriptor_t connd)
{
    // The call object ends with this function, before refuse_qznrs disconnects the same
    // descriptor. A descriptor that cannot be resolved counts as no lookup service.
    qzp_call call;
    qzp_conn_t *conn = nullptr;
    return call.conn(connd, &conn) == nullptr && _qzp_conn_host_qznrs(conn);
}

}  // namespace

// Picks the connect path by record version: 1 to 3 go straight to the host, 4 and 5 go by storage
// unit when one is named. The configuration is first brought into one common form, so the later
// steps need not know the layouts.
extern "C" QZP_EXPORT int qzp_connect_with_config(qzp_descriptor_t instd, const char *hostname, const char *col_name,
                                                  int conn_version, qzp_conn_config_t *conn_config_p,
                                                  qzp_descriptor_t *ret_conn)
{
    static const char *const name = "qzp_connect_with_config";
    qz_err_t *err = nullptr;
    // Nothing may be read or written through the pointers before this test. The later failing
    // exits rely on it as well, since they log the host name.
    if (!_qzp_dt_valid(instd) || hostname == nullptr || conn_config_p == nullptr || ret_conn == nullptr) {
        err = qz_err_fmt(5008, "Invalid Parameter: instd %d, hostname %p, conn_version %d, conn_config_p %p, ret_conn %p",
                         instd, static_cast<const void *>(hostname), conn_version, static_cast<void *>(conn_config_p),
                         static_cast<void *>(ret_conn));
        _qzp_param_failed(name, err);
        return connect_failed(name, hostname, err, -1);
    }
    if (host_too_long(name, hostname, &err))
        return connect_failed(name, hostname, err, -1);
    _qzp_api_set_time();
    // An injected error leaves before ret_conn is written, so the caller's value stays as it was;
    // later failures leave -1 there.
    if ((err = _qzp_inject(78)) != nullptr)
        return connect_failed(name, hostname, err, -1);
    *ret_conn = -1;
    // The bind type exists only in the version 5 layout of the union, so the version is tested
    // before it is read. Zero means no binding; 1 and 2 give 5045, anything above gives 5008.
    if (conn_version == 5 && conn_config_p->v5.bindtype != 0) {
        if (conn_config_p->v5.bindtype <= 2) {
            _qzp_api_log("Function: %s, Binding ip/interface not supported on this platform", name);
            err = qz_err_fmt(5045, "Binding ip/interface not supported on this platform");
        } else {
            _qzp_api_log("Function: %s, Params: Invalid bind_type Parameter", name);
            err = qz_err_fmt(5008, "Invalid bind_type: %d", static_cast<int>(conn_config_p->v5.bindtype));
        }
        return connect_failed(name, hostname, err, -1);
    }
    qzp_conn_fields_t f;
    // The only failure is an unknown version, found after f was zeroed and before a password was
    // copied, so this exit has nothing to wipe. It also keeps 0 and negative versions out of the
    // branch for 3 and below.
    if ((err = _qzp_conn_read_fields(conn_version, conn_config_p, &f)) != nullptr) {
        _qzp_api_log("Function: %s, Invalid connect configuration conn_version %d", name, conn_version);
        return connect_failed(name, hostname, err, -1);
    }
    qzp_descriptor_t connd = -1;
    // These versions carry no storage-unit name, so a lookup service at the other end could not be
    // told which unit is wanted. Such a connection is closed again and reported as 5045.
    if (conn_version <= 3) {
        err = _qzp_connect_direct(instd, hostname, col_name, &f, &connd, 0);
        if (err == nullptr && conn_is_qznrs(connd)) {
            qz_log(QZP_API_MODULE, 3, nullptr, "%s() Connecting to QZNRS %s with incorrect API version %d", name,
                   hostname, conn_version);
            err = refuse_qznrs(&connd, "%s: Failed to disconnect with the server %s, Error: %d", hostname,
                               qz_err_fmt(5045, "Connecting to QZNRS with incorrect API version"));
        }
    } else {
        _qzp_api_log("Function: %s, Params: server[%s], username[%s], su_name[%s]", name, hostname, f.username,
                     f.su_name);
        qz_log(QZP_API_MODULE, 6, nullptr, "%s() Connection request for server: %s, username: %s, storage-unit: %s",
               name, hostname, f.username, f.su_name);
        if (f.su_name[0] == '\0') {
            err = _qzp_connect_direct(instd, hostname, col_name, &f, &connd, 0);
            qzp_instance_t *inst = _qzp_instance();
            // Without a unit name a lookup service is acceptable only to an instance of client
            // type 4. A missing instance is treated like any other type, so the connection is
            // refused.
            if (err == nullptr && conn_is_qznrs(connd) &&
                (inst == nullptr || inst->client_type != QZP_CL_TYPE_APP_04)) {
                qz_log(QZP_API_MODULE, 3, nullptr, "%s() Connecting to QZNRS %s without su_name", name, hostname);
                err = refuse_qznrs(&connd, "%s: Failed to disconnect with the server %s, Error: %d", hostname,
                                   qz_err_fmt(5045, "Connecting to QZNRS without su_name"));
            }
        } else {
            // A named storage unit leaves the choice of the node to _qzp_connect_su, so the
            // lookup-service test of the direct path has no place here.
            err = _qzp_connect_su(instd, hostname, col_name, &f, &connd);
        }
    }
    // Runs before the result is looked at, so the password copy is cleared on success and on
    // failure alike. A new exit between reading the fields and this line has to wipe them too.
    _qzp_conn_fields_wipe(&f);
    if (err != nullptr)
        return connect_failed(name, hostname, err, -1);
    *ret_conn = connd;
    // The descriptor is already stored, and the trace reports no error back, so it cannot turn a
    // good connect into a failed one.
    trace_os_version(connd);
    return _qzp_log_exit_desc(name, nullptr, connd);
}

// Does the connect for qzp_connect_with_user_pwd and can be called on its own. result may be null;
// otherwise _qzp_connect_user stores there whether the appliance's capability word is 1.
extern "C" QZP_EXPORT int qzpi_connect_with_user_pwd(qzp_descriptor_t instd, const char *hostname,
                                                     const char *col_name, const char *username, const char *passwd,
                                                     qzp_descriptor_t *ret_conn, uint8_t *result)
{
    static const char *const name = "qzpi_connect_with_user_pwd";
    (void)col_name;
    qz_err_t *err = nullptr;
    if (!_qzp_dt_valid(instd) || hostname == nullptr || username == nullptr || passwd == nullptr ||
        ret_conn == nullptr) {
        err = qz_err_fmt(5008, "Invalid Parameter: instd %d, hostname %p, username %p, passwd %p, ret_conn %p", instd,
                         static_cast<const void *>(hostname), static_cast<const void *>(username),
                         static_cast<const void *>(passwd), static_cast<void *>(ret_conn));
        return connect_failed(name, hostname, err, -1);
    }
    if (host_too_long(name, hostname, &err))
        return connect_failed(name, hostname, err, -1);
    _qzp_api_set_time();
    *ret_conn = -1;
    qzp_conn_fields_t f{};
    f.version = 1;
    // The copies are bounded by the fields. The length limits with their own error texts are
    // checked by qzp_connect_with_user_pwd, not here.
    qz_safe_strncpy(f.username, username, sizeof(f.username));
    qz_safe_strncpy(f.password, passwd, sizeof(f.password));
    f.ip_addr_mode = 1;
    qzp_descriptor_t connd = -1;
    err = _qzp_connect_user(instd, hostname, &f, &connd, result);
    _qzp_conn_fields_wipe(&f);
    // This path has no way to name a storage unit, so a lookup service is refused for each client
    // type, unlike in qzp_connect_with_config.
    if (err == nullptr && conn_is_qznrs(connd)) {
        qz_log(QZP_API_MODULE, 3, nullptr, "%s() Connection to QZNRS %s not supported", name, hostname);
        err = refuse_qznrs(&connd, "%s: Failed to disconnect with the QZNRS %s, Error: %d", hostname,
                           qz_err_fmt(5045, "Connection to QZNRS not supported using qzp_connect_with_user_pwd API"));
    }
    if (err != nullptr)
        return connect_failed(name, hostname, err, -1);
    *ret_conn = connd;
    return _qzp_log_exit_desc(name, nullptr, connd);
}

extern "C" QZP_EXPORT int qzp_connect_with_user_pwd(qzp_descriptor_t instd, const char *hostname,
                                                    const char *col_name, const char *username, const char *passwd,
                                                    qzp_descriptor_t *ret_conn)
{
    static const char *const name = "qzp_connect_with_user_pwd";
    qz_err_t *err = nullptr;
    if (!_qzp_dt_valid(instd) || hostname == nullptr || username == nullptr || passwd == nullptr ||
        ret_conn == nullptr) {
        // The format wants a pointer for the password, and a fixed text stands in its place, so
        // neither the password nor its location reaches the log. The parameter trace below masks
        // it as well.
        err = qz_err_fmt(5008, "Invalid Parameter: instd %d, hostname %p, username %p, passwd %p, ret_conn %p", instd,
                         static_cast<const void *>(hostname), static_cast<const void *>(username), "*****",
                         static_cast<void *>(ret_conn));
        _qzp_param_failed(name, err);
        return connect_failed(name, hostname, err, -1);
    }
    if (host_too_long(name, hostname, &err))
        return connect_failed(name, hostname, err, -1);
    // The counts stop at the limits, so a count equal to the limit means too long: 31 characters
    // is the longest user name accepted and 63 the longest password.
    size_t ulen = qz_strnlen(username, 32), plen = qz_strnlen(passwd, 64);
    if (ulen >= 32) {
        _qzp_api_log("Function: %s, Params: Invalid Username Length [%d]", name, static_cast<int>(ulen));
        return connect_failed(name, hostname, qz_err_fmt(5008, "Username length > %d", 32), -1);
    }
    if (plen >= 64) {
        _qzp_api_log("Function: %s, Params: Invalid Password Length [%d]", name, static_cast<int>(plen));
        return connect_failed(name, hostname, qz_err_fmt(5008, "Password length > %d", 64), -1);
    }
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: instd[%d], hostname[%s], col_name[%s], username[%s], passwd[%s], ret_conn[%p] ",
                 name, instd, hostname, col_name != nullptr ? col_name : "(null)", username, "*****",
                 static_cast<void *>(ret_conn));
    if ((err = _qzp_inject(10)) != nullptr)
        return connect_failed(name, hostname, err, -1);
    qz_uint8_t result = 0;
    // The inner call writes ret_conn and logs its own failure, so a non-zero code is passed on
    // without a second report. The capability result is needed only as a place to write and is
    // dropped.
    int rc = qzpi_connect_with_user_pwd(instd, hostname, col_name, username, passwd, ret_conn, &result);
    if (rc != 0)
        return rc;  // reported already
    trace_os_version(*ret_conn);
    return _qzp_log_exit_desc(name, nullptr, *ret_conn);
}

extern "C" QZP_EXPORT int qzpi_connect(qzp_descriptor_t instd, const char *hostname, const char *col_name,
                                       qzp_descriptor_t *ret_conn)
{
    static const char *const name = "qzpi_connect";
    qz_err_t *err = nullptr;
    if (!_qzp_dt_valid(instd) || hostname == nullptr || ret_conn == nullptr) {
        err = qz_err_fmt(5008, "Invalid Parameter: hostname %p, instd %d, ret_conn %p",
                         static_cast<const void *>(hostname), instd, static_cast<void *>(ret_conn));
        return connect_failed(name, hostname, err, -1);
    }
    if (host_too_long(name, hostname, &err))
        return connect_failed(name, hostname, err, -1);
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: instd[%d], hostname[%s], col_name[%s], ret_conn[%p] ", name, instd, hostname,
                 col_name != nullptr ? col_name : "(null)", static_cast<void *>(ret_conn));
    if ((err = _qzp_inject(9)) != nullptr)
        return connect_failed(name, hostname, err, -1);
    *ret_conn = -1;
    qzp_descriptor_t connd = -1;
    // Null fields ask for a connection without credentials. The descriptor goes to a local first,
    // so the caller sees -1 until the whole connect has worked.
    err = _qzp_connect_user(instd, hostname, nullptr, &connd, nullptr);
    if (err != nullptr)
        return connect_failed(name, hostname, err, -1);
    *ret_conn = connd;
    return _qzp_log_exit_desc(name, nullptr, connd);
}

// Closes the client-core entries of a record and takes it out of the table. On an error the record
// stays with the entries not yet closed, so the call can be repeated.
qz_err_t *_qzp_disconnect(qzp_descriptor_t connd)
{
    static const char *const name = "qzp_disconnect";
    qzp_conn_t *conn = _qzp_dt_get_conn(connd);
    if (conn == nullptr)
        return qz_err_fmt(5008, "Invalid Input");
    qz_log(QZP_API_MODULE, 6, nullptr, "%s: Attempting to disconnect for connection descriptor:  connd[%d]", name,
           connd);
    // Closed under the connection's mutex only: other connections' calls go
    // on meanwhile. Entry 0 goes last, so a record that stays is usable.
    qz_err_t *err = nullptr;
    // Set before the closing starts, because the entry that was active may be gone when the loop
    // stops early; entry 0 is the last one to go.
    conn->cur_active_cd = 0;
    for (int i = QZP_MAX_CD - 1; i >= 0; i--) {
        // Unused entries and those closed by an earlier, failed attempt hold -1 and are passed
        // over, so a repeated disconnect goes on where the last one stopped.
        if (conn->cd[i] < 0 || conn->cd[i] >= QZP_MAX_CL_CONN)
            continue;
        err = QZ_CALL_OPTIONAL(qzcl_disconnect, conn->cd[i]);
        if (err != nullptr) {
            qz_log(QZP_API_MODULE, 3, nullptr, "%s: qzcl_disconnect failed for physical connection #%d: %s[%d]", name, i,
                   qz_errstr(err), qz_errno(err));
            break;
        }
        conn->cd[i] = -1;
    }
    // The connection count is not lowered and the record is not marked dead here, since the
    // connection still exists for the caller.
    if (err != nullptr) {
        _qzp_dt_put_conn(connd, conn);
        qz_log(QZP_API_MODULE, 3, nullptr, "%s: qzcl_disconnect failed for one or more physical connections", name);
        return err;
    }
    // Lowered once for the record, however many entries it had.
    qzcl_dec_conn_count();
    // Marked while the mutex is still held, so a thread that gets the mutex next finds the mark in
    // place.
    _qzp_conn_mark_dead(conn);
    qz_mutex_unlock(&conn->conn_mutex);
    // Out of the table now; whoever holds the last reference frees it.
    (void)_qzp_dt_retire(connd, &conn->hdr);
    // Drops the reference taken at the start, which may free the record. The mutex was released
    // before, because it lives inside that record.
    _qzp_dt_put(connd, &conn->hdr);
    qz_log(QZP_API_MODULE, 6, nullptr, "%s: qzcl_disconnect succeeded for all physical connections", name);
    return nullptr;
}

extern "C" QZP_EXPORT int qzp_disconnect(qzp_descriptor_t connd)
{
    static const char *const name = "qzp_disconnect";
    if (!_qzp_dt_valid(connd)) {
        qz_err_t *err = _qzp_param_failed(name, qz_err_fmt(5008, "Invalid Parameter: connd %d", connd));
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
        return _qzp_log_exit(name, err);
    }
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d]", name, connd);
    qz_err_t *err = _qzp_disconnect(connd);
    if (err != nullptr)
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}
