// The appliance's capability record: procedure 44, the interface-group
// addresses it offers, the capability bits and the access-pattern
// settings; and the appliance-wide extended attribute the connect reads.
#include <arpa/inet.h>

#include <cstring>

#include "remote/qzcl_nfs3.h"
#include "remote/qzcl_remote_ops.h"
#include "rpc/clnt_async.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_init.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"

namespace {

constexpr int QZ_MOD = 2;
constexpr qz_uint32_t QZCL_HOST_MAX = 256;

bool is_qfc_v4(qz_uint32_t net_addr)
{
    qz_uint32_t a = ntohl(net_addr);
    return (a >> 24) == 127 && ((a >> 16) & 0x80u) != 0;
}

// Works from the textual host_ip, so an address that does not parse, or an IPv6 one, counts as not
// QFC.
bool qfc_host(const qzcl_nfs_conn_t *nc)
{
    qz_sockaddr_t a{};
    return qz_str_to_sockaddr(&a, nc->host_ip) && a.sa.sa_family == AF_INET && is_qfc_v4(a.sin.sin_addr.s_addr);
}

// An empty range counts as zero. The IPv6 code uses this as its "not set yet" test.
bool all_zero(const qz_uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0)
            return false;
    return true;
}

// Takes the address in network order. A failed conversion yields "?", so the log lines that print
// the buffer still get a terminated string.
void v4_text(qz_uint32_t net, char *buf, size_t n)
{
    struct in_addr a {};
    a.s_addr = net;
    if (inet_ntop(AF_INET, &a, buf, static_cast<socklen_t>(n)) == nullptr)
        qz_safe_strncpy(buf, "?", n);
}

void v6_text(const qz_uint8_t *p, char *buf, size_t n)
{
    if (inet_ntop(AF_INET6, p, buf, static_cast<socklen_t>(n)) == nullptr)
        qz_safe_strncpy(buf, "?", n);
}

}  // namespace

// ---- Procedure 44 ----

qz_err_t *qzcl_nfs_ksv2_getinfo(qzcl_conn **conn, const qzcl_client_version_t *version, QZP_STRAVO_INFO3resok **info)
{
    // Both the handle and the pointer to it must be set. Once the arguments pass, *info is null on
    // each failure path; on success the caller owns the record and releases it with
    // qzcl_nfs_ksv2_getinfo_free.
    if (conn == nullptr || *conn == nullptr || info == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid qzcl_nfs_conn_t args");
    *info = nullptr;
    qzcl_nfs_conn_t *nc = qzcl_nfs_of(*conn);
    QZP_STRAVO_INFO3args args{};
    if (version != nullptr) {
        // The information request's first two words.
        qz_uint32_t w[2];
        // Copies the leading 8 bytes of the version structure unchanged. With no version given,
        // both words stay zero.
        std::memcpy(w, version, sizeof w);
        args.client_word1 = w[0];
        args.client_word2 = w[1];
    }
    // The request borrows this stack buffer, so it has to live in the same scope as the call
    // below.
    char host[QZCL_HOST_MAX];
    if (qz_err_t *e = qzcl_nfs_get_full_host_name(host, sizeof host))
        return e;
    args.client_host = host;
    // The root handle is lent to the request, not copied; it must stay in place until the call
    // returns. Before a root handle exists the request carries an empty one.
    if (nc->root_fh != nullptr) {
        args.root_fh.data.data_len = nc->root_fh->len;
        args.root_fh.data.data_val = reinterpret_cast<char *>(nc->root_fh->data);
    }
    args.ipv4_addr4[3] = 30;
    // On a QFC host the address fields stay zero. Otherwise one family is sent, IPv4 winning if
    // both flags are set, along with the interface-group address already recorded, which is zero
    // on the first request.
    if (!qfc_host(nc)) {
        if (nc->use_ipv4 != 0) {
            std::memcpy(args.ipv4_addr2, &nc->host_ipv4, 4);
            std::memcpy(args.ipv4_addr3, &nc->ifgroup_ipv4, 4);
        } else if (nc->use_ipv6 != 0) {
            std::memcpy(args.ipv6_addr2, nc->host_ipv6, 16);
            std::memcpy(args.ipv6_addr3, nc->ifgroup_ipv6, 16);
        }
    }
    // Zeroed so that a call failing before anything is decoded leaves null pointers for the free
    // routine.
    QZP_STRAVO_INFO3res res{};
    enum clnt_stat st;
    qz_err_t *err = qzcl_do_nfs_proc(conn, qzcl_nfs_stub(nfsproc3_qzp_stravo_info_3), &args, &st, &res, 0,
                                     "KSV2GETINFO", NFSPROC3_QZP_STRAVO_INFO);
    if (err != nullptr) {
        qzcl_nfs_free_result(st, cat_xdrproc(xdr_QZP_STRAVO_INFO3res), &res);
        return err;
    }
    // The RPC itself worked, but the appliance refused the request. The decoded result still has
    // to be released.
    if (res.status != 0) {
        err = qzcl_nfs_err_fmt(res.status, "nfs qzp getinfo failed");
        qzcl_nfs_free_result(st, cat_xdrproc(xdr_QZP_STRAVO_INFO3res), &res);
        return err;
    }
    auto *out = static_cast<QZP_STRAVO_INFO3resok *>(qz_calloc(1, sizeof(QZP_STRAVO_INFO3resok), QZ_MTYPE_BUF));
    if (out == nullptr) {
        qzcl_nfs_free_result(st, cat_xdrproc(xdr_QZP_STRAVO_INFO3res), &res);
        return qz_err_fmt(QZ_ERR_NOMEM, "No memory for STRAVO info");
    }
    // The decoded body moves into the caller's record whole.
    *out = res.QZP_STRAVO_INFO3res_u.resok;
    *info = out;
    return nullptr;
}

void qzcl_nfs_ksv2_getinfo_free(QZP_STRAVO_INFO3resok *info)
{
    if (info == nullptr)
        return;
    // Contents go first, because the pointers to them live inside the block that qz_free then
    // releases.
    xdr_free(cat_xdrproc(xdr_QZP_STRAVO_INFO3resok), reinterpret_cast<char *>(info));
    qz_free(info);
}

qz_uint64_t qzcl_ntohll(qz_uint32_t hi, qz_uint32_t lo)
{
    // Both halves arrive in network order. The high half is widened before the shift, since
    // shifting a 32-bit value by 32 is undefined. Host-order halves 1 and 0 give 0x100000000.
    return (static_cast<qz_uint64_t>(ntohl(hi)) << 32) | ntohl(lo);
}

// ---- The capability record ----

qz_err_t *qzcl_ksv2_getinfo_by_conn(qzcl_conn *conn, int init, void **reserved)
{
    // Passing init as 1 promises a place for the result, so a null one is a programming error and
    // panics instead of returning an error. With other init values reserved may be null.
    if (init == 1 && reserved == nullptr) {
        qz_panic_prepare();
        qz_panic("%s: %s: %d: (initMNC == TRUE) && (pQZCL == NULL)\n", __FILE__, __func__, __LINE__);
    }
    if (reserved != nullptr)
        *reserved = nullptr;
    if (conn == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid qzcl_nfs_conn_t args");
    qzcl_nfs_conn_t *nc = qzcl_nfs_of(conn);
    const qzcl_remote_core_ops_t *ops = qzcl_remote_core_ops();
    // The slot belongs to the client core. Without a core, or without this hook, slot_info stays
    // null and the full record is skipped, while nc->caps is still filled.
    qzcl_server_info_t **slot_info = ops != nullptr && ops->server_info != nullptr ? ops->server_info(conn) : nullptr;
    // Allocated on first use and reused by later calls. If a later step fails, the zeroed record
    // remains in the slot.
    if (slot_info != nullptr && *slot_info == nullptr) {
        *slot_info = static_cast<qzcl_server_info_t *>(qz_calloc(1, sizeof(qzcl_server_info_t), QZ_MTYPE_BUF));
        if (*slot_info == nullptr)
            return qz_err_fmt(QZ_ERR_NOMEM, "No memory for STRAVO info");
    }
    if (nc->caps == nullptr) {
        nc->caps = static_cast<qzcl_caps_t *>(qz_calloc(1, sizeof(qzcl_caps_t), QZ_MTYPE_BUF));
        if (nc->caps == nullptr)
            return qz_err_fmt(QZ_ERR_NOMEM, "No memory for STRAVO info");
    }
    const qzcl_client_version_t *version =
        ops != nullptr && ops->conn_version != nullptr ? ops->conn_version(conn) : nullptr;
    QZP_STRAVO_INFO3resok *info = nullptr;
    qzcl_conn *c = conn;
    if (qz_err_t *e = qzcl_nfs_ksv2_getinfo(&c, version, &info))
        return e;
    // A reference into info, so the adjustments below change the answer in place before it is
    // copied to the two capability records. It is dead once info is freed.
    qzp_stravo_info &si = info->info;
    char text[INET6_ADDRSTRLEN];
    // A QFC transport offers neither interface groups nor anonymous TLS.
    if (qfc_host(nc))
        si.cap_flags &= ~(0x20u | 0x800u);
    // A snapshot taken after the QFC bits are removed, so the tests below see them as absent.
    // Later removals change si.cap_flags and not f, which is why the records are written from
    // si.cap_flags.
    const qz_uint32_t f = si.cap_flags;
    if ((f & 0x20u) != 0 && nc->use_ipv4 != 0) {
        qz_uint32_t offered;
        std::memcpy(&offered, si.ifgroup_ipv4, 4);
        v4_text(offered, text, sizeof text);
        // The first address offered becomes the main one. A further call on the same connection
        // finds it set and stores its offer as the alternate, leaving the main address alone.
        if (nc->ifgroup_ipv4 == 0) {
            nc->ifgroup_ipv4 = offered;
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "STRAVO: host_name %s with with ifgroup IPv4 %s", nc->host_name, text);
        } else {
            nc->ifgroup_ipv4_alt = offered;
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "STRAVO: host_name %s with alternate ifgroup IPv4 %s", nc->host_name,
                   text);
        }
    }
    if ((f & 0x400u) != 0 && nc->use_ipv6 != 0) {
        const auto *offered = reinterpret_cast<const qz_uint8_t *>(si.ifgroup_ipv6);
        v6_text(offered, text, sizeof text);
        // Same rule as for IPv4, with sixteen zero bytes meaning that no main address is recorded.
        if (all_zero(nc->ifgroup_ipv6, 16)) {
            std::memcpy(nc->ifgroup_ipv6, offered, 16);
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "STRAVO: host_name %s with ifgroup IPv6 %s", nc->host_name, text);
        } else {
            std::memcpy(nc->ifgroup_ipv6_alt, offered, 16);
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "STRAVO: host_name %s with alternate ifgroup IPv6 %s", nc->host_name,
                   text);
        }
    }
    // Assigned in both directions, so a repeated query can also withdraw the capability.
    nc->anon_tls_cap = (f & 0x800u) != 0 ? 1 : 0;
    // Skipped once bit 0x1 is set. Bit 0x2000 counts only together with 0x1000: 0x3000 sets both
    // feature bits, 0x1000 sets the low one, and 0x2000 alone sets nothing.
    if ((nc->feature_bits[0] & 0x1u) == 0) {
        if ((f & 0x3000u) == 0x3000u)
            nc->feature_bits[0] |= 0x3u;
        else if ((f & 0x1000u) != 0)
            nc->feature_bits[0] |= 0x1u;
    }
    nc->ifgroup_policy[0] = f & 0x10000u;
    nc->ifgroup_policy[1] = f & 0x4000u;
    // Bit 0x20000 takes precedence, so an answer with both bits gives 1, not 2.
    nc->feature_bits[1] = (f & 0x20000u) != 0 ? 1 : (f & 0x40000u) != 0 ? 2 : 0;
    // Needs agreement from this side: with a connection timeout of 600 or more the long timeout is
    // turned on, while at 599 the bit is struck from the flags that get recorded.
    if ((f & 0x100000u) != 0) {
        if (nc->conn_timeout >= 600)
            nc->long_timeout = 1;
        else
            si.cap_flags &= ~0x100000u;
    }
    // The cluster bit hides the caching bit: an answer carrying both marks a cluster and does not
    // turn on file handle caching here.
    if ((f & 0x4000000u) != 0) {
        nc->server_flags |= 0x2u;
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "(Cluster) %s: This is a cluster", nc->host_name);
    } else if ((f & 0x2000000u) != 0) {
        nc->feature_bits[0] |= 0x4u;
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "STRAVO: File handle caching enabled");
    }
    // A server value of 0 gives 300 even if the connection has its own timeout. Otherwise the
    // connection's value wins: server 120 with connection 60 gives 60, and server 120 with
    // connection 0 gives 120.
    nc->reconnect_timeout = si.server_timeout == 0 ? 300 : nc->conn_timeout != 0 ? nc->conn_timeout : si.server_timeout;
    if (nc->qzr_max_version >= 35) {
        // From version 35 on, the settings are mandatory and need at least 40 bytes, the ten words
        // read below. Failing here skips both capability records, but the fields already set on nc
        // keep their new values.
        if (info->apd_config.apd_config_len < 40 || info->apd_config.apd_config_val == nullptr) {
            qz_log(QZ_MOD, QZ_LOG_DEBUG, nullptr, "Cannot get APD configuration values");
            qzcl_nfs_ksv2_getinfo_free(info);
            return qz_err_fmt(QZ_ERR_SYSTEM, "Cannot get APD configuration values");
        }
        qz_uint32_t w[10];
        // Copied out because the opaque bytes carry no alignment promise; anything beyond 40 bytes
        // is ignored. The layout is two 64-bit values as word pairs, then six single words, all in
        // network order.
        std::memcpy(w, info->apd_config.apd_config_val, sizeof w);
        qzcl_apd_config_t apd{};
        apd.data_threshold = qzcl_ntohll(w[0], w[1]);
        apd.region_size_mib = qzcl_ntohll(w[2], w[3]);
        // A region size of zero is replaced by 2048.
        if (apd.region_size_mib == 0)
            apd.region_size_mib = 2048;
        apd.pattern = ntohl(w[4]);
        apd.regions = ntohl(w[5]);
        for (int i = 0; i < 3; i++)
            apd.pct[i] = ntohl(w[6 + i]);
        apd.profiles = ntohl(w[9]);
        nc->apd_config = apd;
        // The core receives a pointer to a local, valid only for the duration of this call.
        if (ops != nullptr && ops->set_apd != nullptr)
            ops->set_apd(conn, &apd);
    }
    // The record: 8 bytes, the 44-byte request, then the answer's words.
    std::memset(si.info_tail, 0, sizeof si.info_tail);
    // The tail carries the host name when bit 0x4 is set and a name is known; otherwise it stays
    // zero.
    if ((si.cap_flags & 0x4u) != 0 && nc->host_name != nullptr)
        qz_safe_strncpy(si.info_tail, nc->host_name, sizeof si.info_tail);
    // Below version 56 the appliance's second flag word is replaced by 5, and that value reaches
    // both caps->log_level and the server record.
    if (nc->qzr_max_version < 56)
        si.cap_flags2 = 5;
    // Comes after the adjustments above, so the stored flags reflect what was accepted, not the
    // raw answer.
    nc->caps->cap_flags = si.cap_flags;
    nc->caps->log_level = si.cap_flags2;
    if (slot_info != nullptr) {
        qzcl_server_info_t *rec = *slot_info;
        // The slot is reused between calls, so old contents are cleared first; without a version
        // the request area stays zero.
        std::memset(rec, 0, sizeof *rec);
        if (version != nullptr)
            std::memcpy(&rec->w[2], version, 44);
        rec->w[QZCL_SERVER_INFO_CAP_WORD] = si.cap_flags;
        rec->w[QZCL_SERVER_INFO_CAP_WORD + 1] = si.cap_flags2;
        std::memcpy(&rec->w[QZCL_SERVER_INFO_CAP_WORD + 2], si.ifgroup_ipv4, 4);
        rec->w[QZCL_SERVER_INFO_CAP_WORD + 3] = si.server_timeout;
        rec->w[QZCL_SERVER_INFO_CAP_WORD + 4] = si.info_enum;
        // Sixteen bytes fill words +5 to +8, which is why the tail starts at +9. Its length is
        // whatever remains of w, so the copy ends exactly at the end of the record.
        std::memcpy(&rec->w[QZCL_SERVER_INFO_CAP_WORD + 5], si.ifgroup_ipv6, 16);
        std::memcpy(&rec->w[QZCL_SERVER_INFO_CAP_WORD + 9], si.info_tail,
                    sizeof rec->w - (QZCL_SERVER_INFO_CAP_WORD + 9) * 4);
    }
    qzcl_nfs_ksv2_getinfo_free(info);
    return nullptr;
}

// Looks up the connection by descriptor, runs the query on it and hands it back whether or not the
// query worked. If the lookup itself fails there is nothing to hand back.
qz_err_t *qzcl_ksv2_getinfo(int cd, int init, void **reserved)
{
    const qzcl_remote_core_ops_t *ops = qzcl_remote_core_ops();
    if (ops == nullptr || ops->get_conn == nullptr)
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "qzcl_get_conn: not available (no client core registered)");
    qzcl_conn *c = nullptr;
    if (qz_err_t *e = ops->get_conn(cd, &c))
        return e;
    qz_err_t *err = qzcl_ksv2_getinfo_by_conn(c, init, reserved);
    if (ops->put_conn != nullptr)
        ops->put_conn(c);
    return err;
}

// ---- The feature toggle: an appliance-wide attribute ----

qz_err_t *qzcl_nfs_get_conn_xattr(qzcl_conn *conn, const char *name, char **value, qz_uint32_t *len)
{
    // len is optional. Once the arguments pass, value and len are reset, so a failed call leaves
    // null and 0.
    if (conn == nullptr || name == nullptr || value == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid qzcl_nfs_conn_t args");
    *value = nullptr;
    if (len != nullptr)
        *len = 0;
    FM_OPS_XATTR3args args{};
    args.xattr_op = 4;
    args.xattr_name = const_cast<char *>(name);
    FM_OPS_XATTR3res res{};
    enum clnt_stat st;
    qzcl_conn *c = conn;
    qz_err_t *err = qzcl_do_nfs_proc(&c, qzcl_nfs_stub(nfsproc3_fm_ops_xattr_3), &args, &st, &res, 0,
                                     "GET_FILE_XATTR", NFSPROC3_FM_OPS_XATTR);
    if (err == nullptr && res.status != 0)
        err = qzcl_nfs_err_fmt(res.status, "nfs get_file_xattr failed");
    if (err == nullptr) {
        // Widened before adding one, so that with a 64-bit size_t the largest 32-bit length does
        // not wrap to a zero-byte request.
        qz_uint32_t n = res.value.value_len;
        *value = static_cast<char *>(qz_malloc(static_cast<size_t>(n) + 1, 29));
        if (*value == nullptr) {
            err = qz_err_fmt(QZ_ERR_NOMEM, "Unable to malloc enough memory for the attribute");
        } else {
            // An empty attribute may come with a null data pointer, which memcpy must not be
            // given. The caller then gets an empty string, not null.
            if (n != 0)
                std::memcpy(*value, res.value.value_val, n);
            (*value)[n] = '\0';
            if (len != nullptr)
                *len = n;
        }
    }
    // Reached by success and failure alike. The caller's value is a separate copy, so it survives
    // this release.
    qzcl_nfs_free_result(st, cat_xdrproc(xdr_FM_OPS_XATTR3res), &res);
    return err;
}

// ---- System information ----

namespace {

// The destination must hold 64 bytes. A null source leaves it as it was, which for the callers
// below means zeroed.
void copy_text(char *dst, const char *src)
{
    if (src != nullptr)
        qz_safe_strncpy(dst, src, 64);
}

}  // namespace

qz_err_t *qzcl_nfs_get_system_info(qzcl_conn *conn, qzcl_system_info_t *info, int own_loop)
{
    if (conn == nullptr || info == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid qzcl_nfs_conn_t args");
    // Cleared before the call, so a failed query leaves zeros and not stale data.
    std::memset(info, 0, sizeof *info);
    qzcl_nfs_conn_t *nc = qzcl_nfs_of(conn);
    QZP_SYSTEM_INFO3res res{};
    enum clnt_stat st = RPC_FAILED;
    qz_err_t *err = nullptr;
    // With own_loop zero the shared call wrapper handles the RPC. Otherwise the stub is called
    // directly, with the time budget and retries managed below.
    if (!own_loop) {
        qzcl_conn *c = conn;
        err = qzcl_do_nfs_proc(&c, qzcl_nfs_stub(nfsproc3_qzp_system_info_3), nullptr, &st, &res, 0, "SYSTEM_INFO",
                               NFSPROC3_QZP_SYSTEM_INFO);
    } else {
        for (qz_uint32_t failures = 0;;) {
            // Read again on each pass, so a client that has gone away since the last attempt ends
            // the loop.
            CLIENT *cl = nc->nfs_client;
            if (cl == nullptr)
                return qz_err_fmt(QZ_ERR_RPC_CONN_FAIL, "nfs connection error");
            const qz_uint32_t timeout = _get_api_timeout();
            const qz_int64_t start = _qzp_api_get_time();
            // With no API timeout or no start time, the client keeps its present timeout.
            if (timeout != 0 && start != 0) {
                qz_int64_t spent = _qzp_api_elapsed_time(start);
                if (_qzp_api_timed_out() || spent >= static_cast<qz_int64_t>(timeout)) {
                    qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s: QZP API timed out before calling SYSTEM_INFO RPC",
                           __func__);
                    return qz_err_fmt(5203, "QZP API timed out before calling SYSTEM_INFO RPC");
                }
                // Each attempt gets what is left of the budget: with a timeout of 60 and 45
                // already spent, 15 seconds. The check above has ruled out zero or less.
                struct timeval tv {static_cast<time_t>(timeout - spent), 0};
                if (!clnt_control(cl, CLSET_TIMEOUT, reinterpret_cast<char *>(&tv)))
                    return qz_err_fmt(QZ_ERR_SYSTEM, "cannot set timeout for nfs_client");
            }
            st = nfsproc3_qzp_system_info_3(nullptr, &res, cl);
            if (st == RPC_SUCCESS)
                break;
            // A missing procedure will not appear by retrying, so this returns at once. The error
            // recorded on the client is cleared first, leaving the client usable for other calls.
            if (st == RPC_PROCUNAVAIL) {
                clnt_async_reset_error(cl);
                return qz_err_fmt(QZ_ERR_RPC_CONN_FAIL, "Stravo SYSTEM_INFO RPC not available %d ", static_cast<int>(st));
            }
            // The program or its version is not registered. This too is final, and carries its own
            // code so callers can tell it from a connection failure.
            if (st == RPC_PROGUNAVAIL || st == RPC_PROGVERSMISMATCH) {
                qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s: Stravo System_INFO RPC failed, retval=%d\n", __func__,
                       static_cast<int>(st));
                return qz_err_fmt(6035, "Stravo System_INFO RPC failed, Stravo server not registered retval=%d",
                                  static_cast<int>(st));
            }
            // Allows nine attempts in all: the first eight failures are each followed by a
            // one-second pause and a retry, and the ninth gives up.
            if (failures >= 8) {
                qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s: RPC failed, procedure=SYSTEM_INFO retval=%d\n", __func__,
                       static_cast<int>(st));
                return qz_err_fmt(QZ_ERR_SYSTEM, "RPC procedure=SYSTEM_INFO failed, Can't connect to NFS server retval=%d",
                                  static_cast<int>(st));
            }
            failures++;
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s: number of failed get_system_info attempts = %u, retval = %d",
                   __func__, failures, static_cast<int>(st));
            qz_sleep(1);
            // Each retry starts from a clean client: a recorded failure
            // would otherwise repeat at once until the last try.
            clnt_async_reset_error(cl);
        }
    }
    if (err == nullptr && res.status != 0)
        err = qzcl_nfs_err_fmt(res.status, "get system info failed");
    if (err == nullptr) {
        // Reads value1 and the three fields after it as an array, so those four must stay adjacent
        // and of one type in the result structure.
        for (int i = 0; i < 4; i++)
            info->value[i] = (&res.value1)[i];
        copy_text(info->os_version, res.os_version);
        copy_text(info->text1, res.text1);
        copy_text(info->text2, res.text2);
    }
    qzcl_nfs_free_result(st, cat_xdrproc(xdr_QZP_SYSTEM_INFO3res), &res);
    return err;
}

qz_err_t *qzcl_nfs_get_system_info_ext(qzcl_conn *conn, qzcl_system_info_t *info, qz_uint32_t flags,
                                       qz_uint32_t version)
{
    if (conn == nullptr || info == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid qzcl_nfs_conn_t args");
    std::memset(info, 0, sizeof *info);
    // Stays at this marker unless a version 2 answer supplies a node id, so zero remains usable as
    // a real id.
    info->node_id = 0xFFFFFFFFu;
    QZP_SYSTEM_INFO_EXT3args args{static_cast<nfsstat3>(version), static_cast<nfsstat3>(flags)};
    QZP_SYSTEM_INFO_EXT3res res{};
    enum clnt_stat st;
    qzcl_conn *c = conn;
    qz_err_t *err = qzcl_do_nfs_proc(&c, qzcl_nfs_stub(nfsproc3_qzp_system_info_ext_3), &args, &st, &res, 0,
                                     "SYSTEM_INFO_EXT", NFSPROC3_QZP_SYSTEM_INFO_EXT);
    if (err == nullptr) {
        // The version 2 body embeds the version 1 body, so the shared fields can be read through
        // one reference.
        const qzp_system_info_v1 &v1 = version == 2 ? res.QZP_SYSTEM_INFO_EXT3res_u.v2.v1 : res.QZP_SYSTEM_INFO_EXT3res_u.v1;
        if (v1.status == 0) {
            if (static_cast<qz_uint32_t>(res.rpc_version) != version) {
                err = qz_err_fmt(QZ_ERR_INVALID_ARG, "RPC version doesn't match, actual = %d, expected = %d",
                                 static_cast<int>(res.rpc_version), static_cast<int>(version));
            } else {
                // info_flags tells which fields the appliance filled; the others keep their
                // cleared values. Flags of 5, for example, copy os_version and text1 only.
                if ((v1.info_flags & 8u) != 0)
                    for (int i = 0; i < 4; i++)
                        info->value[i] = (&v1.value1)[i];
                if ((v1.info_flags & 4u) != 0)
                    copy_text(info->os_version, v1.os_version);
                if ((v1.info_flags & 1u) != 0)
                    copy_text(info->text1, v1.text1);
                if ((v1.info_flags & 2u) != 0)
                    copy_text(info->text2, v1.text2);
                // The node fields exist only in the version 2 body, so the version is tested
                // before the flag.
                if (version == 2 && (v1.info_flags & 16u) != 0)
                    copy_text(info->node_name, res.QZP_SYSTEM_INFO_EXT3res_u.v2.node_name);
                if (version == 2 && (v1.info_flags & 32u) != 0)
                    info->node_id = res.QZP_SYSTEM_INFO_EXT3res_u.v2.node_id;
            }
        } else {
            // The appliance may send its own error object with a bad status. Without one, code 0
            // and "<NONE>" stand in. The text points into the decoded result, so the message is
            // built before that is released.
            const qz_err_t *se = v1.err;
            int code = se != nullptr ? static_cast<int>(qz_errno(se)) : 0;
            const char *text = se != nullptr && se->msg[0] != '\0' ? se->msg : "<NONE>";
            if (se != nullptr)
                qz_log(QZ_MOD, QZ_LOG_ERR, nullptr,
                       "%s(): failed with error [%d-%s]. RPC version = %d, flags = 0x%X. Result RPC version = %d, "
                       "flags = 0x%X",
                       __func__, code, text, static_cast<int>(version), flags, static_cast<int>(res.rpc_version),
                       v1.info_flags);
            err = qzcl_nfs_err_fmt(v1.status, "get system info ext failed with error [%d-%s]", code, text);
        }
    }
    qzcl_nfs_free_result(st, cat_xdrproc(xdr_QZP_SYSTEM_INFO_EXT3res), &res);
    return err;
}

qz_err_t *qzcl_qzp_get_system_info(int cd, qzcl_system_info_t *info, qz_uint32_t flags, int own_loop)
{
    const qzcl_remote_core_ops_t *ops = qzcl_remote_core_ops();
    if (ops == nullptr || ops->get_conn == nullptr)
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "qzcl_get_conn: not available (no client core registered)");
    qzcl_conn *c = nullptr;
    if (qz_err_t *e = ops->get_conn(cd, &c))
        return e;
    qzcl_nfs_conn_t *nc = qzcl_nfs_of(c);
    qz_err_t *err;
    // Picks the newest call the connection supports: version 40 and up uses the extended call in
    // form 2, 36 to 39 uses form 1, and older ones use the plain call. own_loop matters only for
    // the plain call.
    if (nc->qzr_max_version >= 40) {
        err = qzcl_nfs_get_system_info_ext(c, info, flags, 2);
    } else if (nc->qzr_max_version >= 36) {
        // Drops the two node flags, which form 1 has no fields for: 0x3F becomes 0x0F.
        err = qzcl_nfs_get_system_info_ext(c, info, flags & 15u, 1);
        if (err != nullptr && qz_errno(err) == QZ_ERR_RPC_CONN_FAIL) {
            (void)(err);
            // The failed extended call may have left its error recorded on the client, where it
            // could make the plain call fail at once.
            if (nc->nfs_client != nullptr)
                clnt_async_reset_error(nc->nfs_client);
            err = qzcl_nfs_get_system_info(c, info, own_loop);
        }
    } else {
        err = qzcl_nfs_get_system_info(c, info, own_loop);
    }
    // Runs after whichever call was chosen, so the connection goes back on failure too.
    if (ops->put_conn != nullptr)
        ops->put_conn(c);
    return err;
}
