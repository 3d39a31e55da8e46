/*
 * Sends log messages to the server a connection belongs to, and makes addresses and host names
 * readable for log lines. Messages arrive either formatted, through the connection, or by slot
 * number from the runtime's log hook, and both ways meet in qzcl_log_qzr_msg, which applies the
 * connection's level limit. The trace-log services pin a connection by descriptor, check that its
 * server supports them, make the remote call and unpin it. The referral lookup stores the node
 * locations it gets in the connection and its current file.
 */
#include "core/qzcl_log.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "core/qzcl_remote_calls.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

namespace {
constexpr size_t kLineMax = 4096;

bool level_filtered(const qzcl_conn_t *conn, qz_uint32_t level)
{
    // Higher numbers are dropped: with a log_level of 3, level 3 passes and 4 does not. Until both
    // server_info and caps are present there is no limit and everything passes.
    const qzcl_caps_t *caps = conn->nfs_conn.caps;
    return conn->server_info != nullptr && caps != nullptr && level > caps->log_level;
}
} // namespace

void qzcl_log_qzr_msg(qzcl_conn_t *conn, qz_uint32_t type, qz_uint32_t level, const char *text)
{
    if (conn == nullptr || text == nullptr || level_filtered(conn, level) || qzcl_nfs_ksv2_log == nullptr)
        return;
    // The remote call may change the last error. It is saved and put back so that logging in the
    // middle of error handling does not alter what the caller reports.
    qz_err_t saved;
    qz_err_get_last(&saved);
    (void)qzcl_nfs_ksv2_log(conn, static_cast<int>(type), static_cast<int>(level), text);
    (void)qz_err_raise_saved(&saved);
}

void qzcl_log_qzr(qzcl_conn_t *conn, qz_uint32_t type, qz_uint32_t level, const char *fmt, ...)
{
    // Tested here as well as in qzcl_log_qzr_msg, to spare the formatting of a message that would
    // be dropped.
    if (conn == nullptr || level_filtered(conn, level))
        return;
    char line[kLineMax];
    va_list ap;
    va_start(ap, fmt);
    (void)qzcl_safe_vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    qzcl_log_qzr_msg(conn, type, level, line);
}

// The hook that qzcl_start_locked installs. A null return means the message was handed on, not
// that it was sent; the level limit may still drop it.
qz_err_t *qzcl_qzos_log_sender(int cd, int kind, int level, const char *msg)
{
    // inited is tested before the slot is touched, because conn->nv points into the region that
    // exists only while the core is up.
    if (cd < 0 || cd >= QZCL_MAX_CONNS || !__atomic_load_n(&qzcl->inited, __ATOMIC_ACQUIRE))
        return qz_err_fmt(QZ_ERR_OVERFLOW, "max connections exceeded");
    qzcl_conn_t *conn = &qzcl->conn[cd];
    if (__atomic_load_n(&conn->nv->state, __ATOMIC_ACQUIRE) != QZCL_NV_CONN_OPEN)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "cd not opened");
    qzcl_log_qzr_msg(conn, static_cast<qz_uint32_t>(kind), static_cast<qz_uint32_t>(level), msg);
    return nullptr;
}

// Returns -1 for a null or empty buffer, without consuming ap.
int qzcl_safe_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    if (buf == nullptr || size == 0)
        return -1;
    return qz_vsnprintf_count(buf, size, fmt, ap);
}

// addr is in network byte order. The result is buf itself, which is left unwritten when null or of
// size zero.
char *qzcl_logmsg_ipaddr_to_qzrnamestr(qz_uint32_t addr, char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return buf;
    char dotted[INET_ADDRSTRLEN] = "";
    struct in_addr in;
    in.s_addr = addr;
    inet_ntop(AF_INET, &in, dotted, sizeof dotted);
    const auto *b = reinterpret_cast<const qz_uint8_t *>(&addr);
    // The bytes are read in memory order, so b[0] is the first octet on any host. A first octet of
    // 127 with a second of 128 or more takes the server-name form: 200 has the 0x80 bit set, while
    // 0 does not and gets the plain "ip=" form.
    if (b[0] == 127 && (b[1] & 0x80) != 0) {
        char name[512] = "";
        bool known = qfc_sio_tgt_get_qfc_qzr_name != nullptr && qfc_sio_tgt_get_qfc_qzr_name(addr, name, sizeof name);
        // Guarantees an end to the string whatever the lookup left in the buffer.
        name[sizeof name - 1] = '\0';
        std::snprintf(buf, size, "%s%s (%s)", "QFCserver=", known ? name : "Unknown QFC Server", dotted);
        if (known)
            qz_log(0, QZ_LOG_DEBUG, nullptr, "%s: Returning %s for ip_addr %u", __func__, buf, addr);
    } else {
        std::snprintf(buf, size, "%s%s", "ip=", dotted);
    }
    return buf;
}

char *qzcl_logmsg_host_to_qzrnamestr(const char *host, char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return buf;
    if (host == nullptr) {
        buf[0] = '\0';
        return buf;
    }
    struct in_addr in;
    if (inet_pton(AF_INET, host, &in) == 1)
        return qzcl_logmsg_ipaddr_to_qzrnamestr(in.s_addr, buf, size);
    // Not an IPv4 literal. Without a colon it is taken as a host name and copied unchanged; with
    // one it is treated as an IPv6 literal and gets the "ip=" prefix.
    if (std::strchr(host, ':') == nullptr)
        qz_safe_strncpy(buf, host, size);
    else
        std::snprintf(buf, size, "%s%s", "ip=", host);
    return buf;
}

namespace {
// The checks both trace-log services make, with the connection pinned.
qz_err_t *fisl_supported(const qzcl_conn_t *conn, const char *func, const char *what)
{
    if (conn->nfs_conn.qzr_max_version < QZCL_FISL_MIN_VERSION || (conn->flags & 0x1u) != 0)
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "%s: %s not supported on %s", func, what, conn->nfs_conn.host_name);
    return nullptr;
}
} // namespace

// record32 must have room for QZCL_FISL_CONFIG_BYTES. It is untouched if the connection or support
// check fails, and zeroed if a later step does.
qz_err_t *qzcl_get_fisl_config_by_conn(qz_int32_t cd, void *record32)
{
    if (record32 == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s: null record", __func__);
    qzcl_conn_t *conn;
    if (qz_err_t *err = qzcl_get_conn(cd, &conn))
        return err;
    qz_err_t *err = fisl_supported(conn, __func__, "get_fisl_config");
    if (err == nullptr) {
        std::memset(record32, 0, QZCL_FISL_CONFIG_BYTES);
        // Allocated on first use and kept with the connection; later calls overwrite the same
        // block.
        if (conn->fisl_config == nullptr)
            conn->fisl_config = qz_calloc(1, QZCL_FISL_CONFIG_BYTES, QZ_MTYPE_BUF);
        if (conn->fisl_config == nullptr)
            err = qz_err_fmt(QZ_ERR_NOMEM, "No memory for STRAVO fisl config");
    }
    if (err == nullptr) {
        // Received in a local copy, so a failed call cannot leave half an answer in the caller's
        // record or the connection's.
        unsigned char answer[QZCL_FISL_CONFIG_BYTES] = {};
        err = QZ_CALL_OPTIONAL(qzcl_nfs_get_fisl_config, conn, answer);
        if (err == nullptr) {
            std::memcpy(record32, answer, sizeof answer);
            std::memcpy(conn->fisl_config, answer, sizeof answer);
        }
    }
    // Reached on every path once qzcl_get_conn has succeeded, which keeps the pin balanced.
    qzcl_put_conn(conn);
    return err;
}

qz_err_t *qzcl_send_compressed_fisl_logbuf(qz_int32_t cd, const void *buf)
{
    qzcl_conn_t *conn;
    if (qz_err_t *err = qzcl_get_conn(cd, &conn))
        return err;
    qz_err_t *err = fisl_supported(conn, __func__, "send_compressed_fisl_logbuf");
    if (err == nullptr)
        err = QZ_CALL_OPTIONAL(qzcl_nfs_send_compressed_fisl_logbuf, conn, buf);
    qzcl_put_conn(conn);
    return err;
}

namespace {
// A node record as the appliance sent it, copied bounded and terminated.
void copy_location(qzcl_location_t *dst, const qzcl_location_t &src)
{
    qz_safe_strncpy(dst->host, src.host, sizeof dst->host);
    qz_safe_strncpy(dst->ip, src.ip, sizeof dst->ip);
}

// Means the handle lives on another node. qzcl_get_referral_info treats it as an answer, not a
// failure.
constexpr qz_errno_t kRemoteNode = 5545;
} // namespace

qz_err_t *qzcl_get_referral_info(qzcl_conn_t *conn, const qzcl_fh_t *fh, const char *path, qzcl_stat_t *attr)
{
    if (path == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "NULL pathname");
    // Zeroed so that a call which fills in nothing yields empty strings rather than stack
    // contents.
    qzcl_location_t md{}, data{};
    qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_nfs_getattr_v2, conn, fh, attr, &md, &data);
    qz_errno_t code = qz_errno(err);
    if (err == nullptr)
        qz_log(0, QZ_LOG_INFO, nullptr, "ZNL: %s(): filehandle for path '%s' is local to the current node", __func__,
               path);
    else if (code == kRemoteNode)
        qz_log(0, QZ_LOG_INFO, nullptr, "ZNL: %s(): filehandle for path '%s' is remote to the current node", __func__,
               path);
    else
        qz_log(0, QZ_LOG_ERR, nullptr, "ZNL: %s(): Cannot get referral info for path '%s', error= %d [%s].", __func__,
               path, code, qz_errstr(err));
    // The locations are stored even after an error, so a failed lookup replaces the earlier ones.
    if (conn->cur_file != nullptr) {
        copy_location(&conn->cur_file->md_loc, md);
        copy_location(&conn->cur_file->data_loc, data);
    }
    copy_location(&conn->md_loc, md);
    copy_location(&conn->data_loc, data);
    if (err != nullptr && code != kRemoteNode)
        return err;
    const char *what = conn->cur_file != nullptr ? "file handle." : "file path.";
    qz_log(0, QZ_LOG_INFO, nullptr,
           "ZNL: %s(): Referral information on data node for given %s [PATH=%s] [DATANODE_HOSTNAME=%s] "
           "[DATANODE_IP=%s]",
           __func__, what, path, conn->data_loc.host, conn->data_loc.ip);
    qz_log(0, QZ_LOG_INFO, nullptr,
           "ZNL: %s(): Referral information on metadata node for given %s [PATH=%s] [METADATANODE_HOSTNAME=%s] "
           "[METADATANODE_IP=%s]",
           __func__, what, path, conn->md_loc.host, conn->md_loc.ip);
    // Still kRemoteNode for a remote path, so callers must tell that code from a real failure.
    return err;
}
