// The storage-unit connect of a scale-out system. Each step runs within one
// time budget (the configuration's reconnect minutes, or 600 seconds) on
// the runtime's monotonic clock; the service's "not ready" answers and
// failed node connects are retried once a second within it.
#include "api/qzp_plugin_scaleout.h"

#include <cstring>

#include "api/qzp_core_calls.h"
#include "api/qzp_error.h"
#include "api/qzp_frame.h"
#include "api/qzp_location_cache.h"
#include "api/qzp_plugin.h"
#include "api/qzp_su.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_init.h"
#include "runtime/qz_log.h"
#include "runtime/qz_time.h"

namespace {

// Two codes steer control here. On 6001 lookup() asks the service again. 6006 comes from
// connect_to_tx() when the budget is gone, and makes _qzp_connect_su() give up without a fallback
// lookup.
#define ERR_NOT_READY 6001
#define ERR_BUDGET 6006

// The state of one connect call, passed by reference through the helpers. The pointers are
// borrowed from the caller of _qzp_connect_su() and must outlive the call.
struct su_connect {
    qzp_descriptor_t instd;
    const char *host;  // the lookup service
    const char *col_name;
    const qzp_conn_fields_t *f;
    qz_uint64_t start_ns;
    qz_uint64_t budget_s;
    // The appliance named in later log lines: the node picked by connect_to_tx(), or the service
    // itself when lookup() keeps that connection.
    char node[QZP_LOC_HOST_LEN];

    // Whole seconds, fraction dropped: 1.9 s counts as 1, so a budget of 600 is spent once 600
    // full seconds have passed.
    qz_uint64_t elapsed_s() const { return (qz_clock_monotonic_ns() - start_ns) / 1000000000ull; }
    bool spent() const { return elapsed_s() >= budget_s; }
    int budget_min() const { return static_cast<int>(budget_s / 60); }
};

// Failures after which another attempt or another node may still succeed. Any other code ends
// connect_to_tx() at once.
bool retryable(qz_errno_t e) { return e == 5028 || e == 5040 || e == 5203; }

// Closes a connection whose close error must not replace the caller's result. The format has to
// take the function name, the host and the error number in that order. The descriptor becomes -1
// even when the close fails, so a second call does nothing.
void disconnect_quietly(qzp_descriptor_t *connd, const char *fmt, const char *host, int level)
{
    if (*connd == -1)
        return;
    qz_err_t *err = _qzp_disconnect(*connd);
    if (err != nullptr)
        qz_log(QZP_API_MODULE, level, nullptr, fmt, "_qzp_connect_su", host, qz_errno(err));
    *connd = -1;
}

// Asks a connection's appliance about the storage unit (a lookup on the
// service, or the access verification on a node).
qz_err_t *ask(qzp_descriptor_t connd, const su_connect &c, qzp_location_info_t *info, qz_uint32_t flags)
{
    qzp_call call;
    qzp_conn_t *conn = nullptr;
    // Whatever made the descriptor lookup fail, the caller sees 5008.
    if (call.conn(connd, &conn) != nullptr)
        return qz_err_fmt(5008, "Invalid connection descriptor %d", connd);
    // The name is checked against this connection's client type first; a refusal skips the remote
    // call.
    qz_err_t *err = qzp_validate_su_for_client_type(conn, c.f->su_name);
    if (err == nullptr)
        err = QZ_CALL_OPTIONAL(qzcl_location_lookup, conn->cd[conn->cur_active_cd], c.f->su_name, c.f->username, info,
                               flags);
    return err;
}

// Verifies on the node that the storage unit is reachable there.
qz_err_t *verify(qzp_descriptor_t connd, const su_connect &c)
{
    // The location answer is needed just for the log line; the error alone decides. Zeroing it
    // lets the log and the free below run even when ask() failed before filling anything.
    qzp_location_info_t v{};
    qz_err_t *err = ask(connd, c, &v, QZP_LOOKUP_VERIFY);
    qz_log(QZP_API_MODULE, 6, nullptr, "%s() For object access verification, server: %s returned lookup flag: %d",
           "_qzp_connect_su", c.node, static_cast<int>(v.type));
    qzpi_location_info_free(&v);
    if (err == nullptr)
        qz_log(QZP_API_MODULE, 6, nullptr, "%s() server: %s has verified access to object: %s successfully.",
               "_qzp_connect_su", c.node, c.f->su_name);
    return err;
}

// The node's host name within its field; 5008 when it fills the field.
qz_err_t *node_name(const qzp_location_t &loc, char *out)
{
    // The length is bounded by the field, since a name that fills it has no terminator.
    size_t n = qz_strnlen(loc.host, sizeof(loc.host));
    if (n > QZP_HOST_MAX)
        return qz_err_fmt(5008, "Hostname length > %d", QZP_HOST_MAX);
    // The buffer needs room for QZP_HOST_MAX characters and the terminator.
    std::memcpy(out, loc.host, n);
    out[n] = '\0';
    return nullptr;
}

// Connects to one of the listed nodes. A single node is retried until the budget ends, while
// several nodes get one round from a random start. The error tells the caller whether to go on:
// 6006 means no time is left.
qz_err_t *connect_to_tx(su_connect &c, const qzp_location_info_t *info, qzp_descriptor_t *ret_conn)
{
    static const char *const name = "_connect_to_tx_qzr";
    // Clears a name left by an earlier attempt, such as the cached route before a forced lookup.
    c.node[0] = '\0';
    if (info->count == 0 || info->locations == nullptr) {
        qz_err_t *err = qz_err_fmt(5008, "Invalid location count");
        qz_log(QZP_API_MODULE, 3, nullptr, "%s() Err: %d-%s", name, qz_errno(err), qz_errstr(err));
        return err;
    }
    if (c.spent())
        return qz_err_fmt(ERR_BUDGET, "Connection cannot be completed within specified timeout %d min, Try again",
                          c.budget_min());
    char host[QZP_LOC_HOST_LEN];
    qz_err_t *err = nullptr;
    // With one node there is no other to turn to, so each retryable error is waited out, not just
    // 5040.
    if (info->count == 1) {
        if ((err = node_name(info->locations[0], host)) != nullptr) {
            qz_log(QZP_API_MODULE, 3, nullptr, "%s() Err: %d-%s", name, qz_errno(err), qz_errstr(err));
            return err;
        }
        // Set before the connect, so the name is known even if it fails. The branch for several
        // nodes sets it after success.
        qz_safe_strncpy(c.node, host, sizeof(c.node));
        qz_log(QZP_API_MODULE, 6, nullptr, "%s() Connecting to QZR server: %s", name, host);
        for (;;) {
            err = _qzp_connect_direct(c.instd, host, c.col_name, c.f, ret_conn, 1);
            // The budget is tested after the attempt, so the node gets at least one. When time
            // runs out the node's own error is returned, not 6006; the caller then enters
            // lookup(), which finds the budget spent and answers 5203.
            if (err == nullptr || !retryable(qz_errno(err)) || c.spent())
                break;
            qz_sleep(1);  // the node had its chance; give it a second
        }
        if (err != nullptr && !retryable(qz_errno(err)))
            qz_log(QZP_API_MODULE, 3, nullptr, "%s() Failed to connect with QZR: %s Err: %d-%s", name, host,
                   qz_errno(err), qz_errstr(err));
        return err;
    }
    qz_int32_t last = -1;
    qz_int32_t count = static_cast<qz_int32_t>(info->count);
    // t counts turns and idx picks the node. With 3 nodes and a random start at 2 the order is 2,
    // 0, 1, so each node gets one turn.
    for (qz_int32_t t = 0; t < count; t++) {
        qz_int32_t idx = 0;
        if ((err = _tx_select_qzr_location_index(count, last, &idx)) != nullptr)
            return err;
        // An overlong name uses up its turn and the next node is tried. The log line limits the
        // text to 256 characters because the field may lack a terminator.
        if ((err = node_name(info->locations[idx], host)) != nullptr) {
            qz_log(QZP_API_MODULE, 4, nullptr, "%s() QZR name too long(%.256s), skipping.", name,
                   info->locations[idx].host);
        } else {
            qz_log(QZP_API_MODULE, 6, nullptr, "%s() Connecting to QZR server: %s", name, host);
            for (;;) {
                err = _qzp_connect_direct(c.instd, host, c.col_name, c.f, ret_conn, 1);
                if (err == nullptr) {
                    qz_safe_strncpy(c.node, host, sizeof(c.node));
                    return nullptr;
                }
                // An error outside the retryable set ends the whole round; the remaining nodes are
                // not tried.
                if (!retryable(qz_errno(err)))
                    return err;
                // 5040 keeps to the same node, once a second, while time remains. 5028 and 5203
                // move on to the next node straight away.
                if (qz_errno(err) != 5040 || c.spent())
                    break;
                qz_sleep(1);
            }
            qz_log(QZP_API_MODULE, 4, nullptr, "%s() Failed to connect with QZR: %s Err: %d-%s", name, host,
                   qz_errno(err), qz_errstr(err));
        }
        if (c.spent()) {
            qz_log(QZP_API_MODULE, 3, nullptr, "%s() connection timer expired.", name);
            // The node's own error survives if it is 5040 or came from the last turn; otherwise
            // the result is 6006. With 3 nodes, 5028 on the first turn becomes 6006, but on the
            // third it stays 5028.
            if (qz_errno(err) == 5040 || t == count - 1)
                return err;
            return qz_err_fmt(ERR_BUDGET, "Connection to %s cannot be completed within specified timeout %d min, Try again",
                              host, c.budget_min());
        }
        last = idx;
    }
    return err;
}

// Logs the location cache's statistics for this unit. With a usable connection the line goes
// through it; otherwise it goes to the local log at level 7. If the statistics can't be had,
// nothing is logged.
void relay_stats(qzp_descriptor_t connd, const su_connect &c, qz_bool_t to_client)
{
    char line[QZP_LOC_STATS_LEN];
    if (qzpi_get_location_cache_stats(c.f->su_name, c.host, c.f->username, line) != nullptr)
        return;
    qzp_call call;
    qzp_conn_t *conn = nullptr;
    if (connd != -1 && call.conn(connd, &conn) == nullptr)
        _qzp_relay_api_log(conn, 5, nullptr, to_client, line);
    else
        qz_log(QZP_API_MODULE, 7, nullptr, "%s: %s", "_qzp_connect_su", line);
}

// The service connect, the lookup and, for a unit on listed nodes, the
// node connect; *connd names what stays connected.
qz_err_t *lookup(su_connect &c, qzp_location_info_t *info, bool forced, bool verify_node, qzp_descriptor_t *connd)
{
    static const char *const name = "_connect_qznrs_qzr_for_lookup";
    *connd = -1;
    qz_err_t *err = nullptr;
    // Tells a budget that was spent on entry, which gives 5203, from a connect that ran and failed
    // with its own error.
    bool tried = false;
    while (!c.spent()) {
        tried = true;
        err = _qzp_connect_direct(c.instd, c.host, c.col_name, c.f, connd, 0);
        if (err == nullptr || qz_errno(err) != ERR_NOT_READY)
            break;
        qz_log(QZP_API_MODULE, 6, nullptr, "%s(): Retrying KSV_QUERY_SECURE on QZNRS: %s", name, c.host);
        qz_sleep(1);
    }
    if (!tried) {
        qz_log(QZP_API_MODULE, 7, nullptr,
               "%s() Failed to query server %s for storage unit as time elapsed is greater than timeout value", name,
               c.host);
        return qz_err_fmt(5203, "Connection timed out");
    }
    if (err != nullptr)
        return err;  // 6001 when the budget ended on it
    qzpi_location_cache_count_lookup(forced);
    qz_log(QZP_API_MODULE, 6, nullptr, "%s: Querying server: %s for location of object: %s", name, c.host,
           c.f->su_name);
    for (;;) {
        // On a forced lookup info may still hold the cached node list, and on a repeat the
        // previous answer, so it is freed before each request.
        qzpi_location_info_free(info);
        err = ask(*connd, c, info, forced ? QZP_LOOKUP_FORCED : QZP_LOOKUP);
        // Time is checked after the request, so one lookup is made even if the connect used up the
        // budget.
        if (err == nullptr || qz_errno(err) != ERR_NOT_READY || c.spent())
            break;
        qz_log(QZP_API_MODULE, 6, nullptr, "%s(): Retrying lookup on QZNRS: %s", name, c.host);
        qz_sleep(1);
    }
    if (err != nullptr) {
        qz_log(QZP_API_MODULE, 3, nullptr,
               "%s: Failed to fetch location info from server: %s for location of object: %s [ERRNO=%d] [ERRSTR=%s]",
               name, c.host, c.f->su_name, qz_errno(err), qz_errstr(err));
        disconnect_quietly(connd, "%s() Failed to close connection with QZNRS:%s (%d)", c.host, 7);
        return err;
    }
    qz_log(QZP_API_MODULE, 6, nullptr, "%s() For storage-unit location lookup, server: %s returned lookup flag: %d",
           name, c.host, static_cast<int>(info->type));
    // The service holds the unit itself. Its connection stays open in *connd and becomes the
    // caller's result without a separate verify().
    if (info->type == QZP_LOC_TYPE_SELF) {
        qz_safe_strncpy(c.node, c.host, sizeof(c.node));
        qz_log(QZP_API_MODULE, 7, nullptr,
               "%s() Connection establishment and object access verification done with QZR: %s, returning", name,
               c.host);
        return nullptr;
    }
    // Any other type also keeps the service connection and returns success. On the first lookup
    // _qzp_connect_su() then runs verify() over it.
    if (info->type != QZP_LOC_TYPE_NODES) {
        qz_log(QZP_API_MODULE, 3, nullptr, "%s: Invalid lookup flag 0x%x returned from server %s for object %s", name,
               info->type, c.host, c.f->su_name);
        qz_safe_strncpy(c.node, c.host, sizeof(c.node));
        return nullptr;
    }
    // Must come before the disconnect, because the line travels over the service connection.
    relay_stats(*connd, c, 0);
    qz_log(QZP_API_MODULE, 7, nullptr, "%s() Closing connection with QZNRS: %s after fetching location information",
           name, c.host);
    // *connd is reused for the node, so the service connection has to be closed first.
    disconnect_quietly(connd, "%s() Failed to close connection with QZNRS:%s (%d)", c.host, 7);
    // Cached before any node has answered. If a later call can't connect with this entry, it drops
    // the entry and forces a lookup. A failed insert is logged and doesn't stop the connect.
    if (qzpi_cache_location_insert(c.f->su_name, c.host, c.f->username, info) != nullptr)
        qz_log(QZP_API_MODULE, 3, nullptr, "%s: Insert to location cache failed", name);
    // Without verify_node the caller does the verification, so the open node connection is handed
    // back as it is.
    if ((err = connect_to_tx(c, info, connd)) != nullptr || !verify_node)
        return err;
    // The node refused access, so the entry inserted above must go, or the next connect would
    // start with it.
    if ((err = verify(*connd, c)) != nullptr) {
        (void)qzpi_invalidate_location_cache(c.f->su_name, c.host, c.f->username);
        disconnect_quietly(connd, "%s: Failed to disconnect with the server %s, Error: %d", c.node, 3);
        return err;
    }
    if (qzpi_cache_location_insert(c.f->su_name, c.host, c.f->username, info) != nullptr)
        qz_log(QZP_API_MODULE, 3, nullptr, "%s: Insert to location cache failed", name);
    return nullptr;
}

}  // namespace

// With count 3, last 2 gives (2 + 1) % 3 = 0, so the walk wraps to the first node, and last -1
// gives a random 0 to 2. The count must be positive because both cases divide by it.
qz_err_t *_tx_select_qzr_location_index(qz_int32_t count, qz_int32_t last, qz_int32_t *out)
{
    if (count <= 0 || out == nullptr || last < -1 || last >= count) {
        qz_err_t *err = qz_err_fmt(5008, "loc_count:%d, last_used_index:%d, out_index:%p", count, last,
                                   static_cast<void *>(out));
        qz_log(QZP_API_MODULE, 3, nullptr, "%s: [ERRNO=%d] [ERRSTR=%s]", "_tx_select_qzr_location_index",
               qz_errno(err), qz_errstr(err));
        return err;
    }
    *out = last == -1 ? static_cast<qz_int32_t>(_qzp_rand() % static_cast<qz_uint32_t>(count)) : (last + 1) % count;
    return nullptr;
}

// Tries the cached location first, then the lookup service, and verifies access before handing out
// a node connection. *ret_conn is written on success alone; on failure it keeps the caller's
// value.
qz_err_t *_qzp_connect_su(qzp_descriptor_t instd, const char *host, const char *col_name, const qzp_conn_fields_t *f,
                          qzp_descriptor_t *ret_conn)
{
    if (!_qzp_valid_su_name(f->su_name, 1)) {
        _qzp_api_log("Function: %s, Params: Invalid Parameter", "qzp_connect_with_config");
        return qz_err_fmt(5008, "Invalid storage-unit name: %s", f->su_name);
    }
    // The clock starts here, so the cached attempt and both lookups draw on the same budget. The
    // minutes are multiplied in 64 bits: 5 gives 300 seconds.
    su_connect c{instd, host, col_name, f, qz_clock_monotonic_ns(),
                 f->max_reconnect_time != 0 ? f->max_reconnect_time * 60ull : 600ull, {}};
    qzp_location_info_t info{};
    qzp_descriptor_t connd = -1;
    bool via_location = false, from_cache = false, forced = false;
    qz_err_t *err = nullptr;
    if (qzpi_lookup_location_in_cache(f->su_name, host, f->username, &info) == nullptr) {
        err = connect_to_tx(c, &info, &connd);
        if (err == nullptr) {
            via_location = from_cache = true;
        } else {
            (void)qzpi_invalidate_location_cache(f->su_name, host, f->username);
            // No time is left for a lookup. Any other failure means the cached location didn't
            // work, so the service is asked with the forced flag.
            if (qz_errno(err) == ERR_BUDGET) {
                qzpi_location_info_free(&info);
                return err;
            }
            forced = true;
        }
    }
    if (!from_cache) {
        err = lookup(c, &info, forced, false, &connd);
        // The lookup already covered access to the unit, so this connection skips verify().
        if (err == nullptr && info.type == QZP_LOC_TYPE_SELF) {
            qzpi_location_info_free(&info);
            *ret_conn = connd;
            return nullptr;
        }
        via_location = err == nullptr && info.type == QZP_LOC_TYPE_NODES;
    }
    if (err == nullptr) {
        err = verify(connd, c);
        // A cached location may be out of date, so a failed verification gets one fresh lookup. A
        // location that has just been looked up gets no second try.
        if (err != nullptr && from_cache) {
            (void)qzpi_invalidate_location_cache(f->su_name, host, f->username);
            disconnect_quietly(&connd, "%s() Failed to close connection with QZR while retrying to connect to QZNRS:%s (%d)",
                               host, 7);
            // Here lookup() verifies the node itself, so this path ends after one round.
            err = lookup(c, &info, true, true, &connd);
        }
    }
    if (err != nullptr) {
        // Sent before the disconnect below, while the connection can still carry it. The client
        // flag is 0 here and 1 on success.
        if (via_location)
            relay_stats(connd, c, 0);
        disconnect_quietly(&connd, "%s: Failed to disconnect with the server %s, Error: %d", c.node, 3);
    } else if (via_location) {
        relay_stats(connd, c, 1);
    }
    qzpi_location_info_free(&info);
    if (err == nullptr)
        *ret_conn = connd;
    return err;
}
