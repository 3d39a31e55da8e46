// The internal interface: server properties, the lookup-service test,
// freeing what the library handed out, and the test hooks (inert here).
#include "api/qzp_internal.h"

#include <cstring>

#include "api/qzp_core_calls.h"
#include "api/qzp_error.h"
#include "api/qzp_frame.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

// The liveness test comes first because the next step indexes cd with cur_active_cd. A connection
// that is not live, or an absent core function, also gives 0, so 0 means "not known to be one"
// rather than a firm no.
qz_bool_t _qzp_conn_host_qznrs(const qzp_conn_t *conn)
{
    if (!_qzp_conn_live(conn) || qzcl_qzp_is_conn_host_qznrs == nullptr)
        return 0;
    return qzcl_qzp_is_conn_host_qznrs(conn->cd[conn->cur_active_cd]);
}

// Both exported property calls end here, one after locking the connection itself, the other after
// call.conn. prop is written only once the core has answered, so on an error the caller's record
// keeps what it held.
qz_err_t *_qzp_server_property(qzp_descriptor_t connd, qzpi_server_property_t *prop, qzp_conn_t *conn)
{
    if (!_qzp_dt_valid(connd) || prop == nullptr || conn == nullptr)
        return qz_err_fmt(5008, "Invalid Parameter: connd %d, prop %p connp %p", connd, static_cast<void *>(prop),
                          static_cast<void *>(conn));
    if (!_qzp_conn_live(conn))
        return qz_err_fmt(5008, "Invalid Input");
    qzcl_server_property_t p{};
    qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_ksv_get_server_property, conn->cd[conn->cur_active_cd], &p);
    if (err != nullptr) {
        qz_log(QZP_API_MODULE, 3, nullptr, "%s() failed, Err: %d-%s", "_qzpi_get_server_property", qz_errno(err),
               qz_errstr(err));
        return err;
    }
    // The remote record: the property answer, the capability word (the
    // feature word here), the appliance's text, then the legacy query's
    // versions.
    prop->b0 = static_cast<qz_uint8_t>(p.supported);
    // The flag is narrowed to eight bits, so only its low byte survives: 0x101 would arrive as 1
    // and 0x100 as 0.
    prop->b1 = static_cast<qz_uint8_t>(p.flag2);
    prop->w0 = p.value[0];
    prop->w1 = p.value[1];
    prop->features = p.capability;
    // The length is that of the destination field, so p.text must be at least as large. The bytes
    // are copied as they come and no terminator is added.
    std::memcpy(prop->server_name, p.text, sizeof(prop->server_name));
    // The answer has no source for b2, b3 and w3. They are cleared so that the caller does not
    // read leftovers from its own buffer.
    prop->b2 = 0;
    prop->b3 = 0;
    prop->w2 = p.query.first_version;
    prop->protocol_version = p.query.protocol_version;
    std::memset(prop->w3, 0, sizeof(prop->w3));
    return nullptr;
}

// For callers that hold both the descriptor and the record pointer. connp is only compared, and
// the work goes through the record that the descriptor yields. prop is not tested here because
// _qzp_server_property refuses a null one.
extern "C" QZP_EXPORT int _qzpi_get_server_property(qzp_descriptor_t connd, qzpi_server_property_t *prop, void *connp)
{
    // The record must be the one the descriptor names: an application's
    // pointer is never followed on its own word.
    qzp_dt_hdr_t *rec = _qzp_dt_valid(connd) ? _qzp_dt_get(connd) : nullptr;
    qz_err_t *err = nullptr;
    // The magic is tested before the cast below, since a descriptor can also name another kind of
    // record, such as an instance.
    if (rec == nullptr || rec != connp || rec->magic != QZP_CONN_MAGIC) {
        err = qz_err_fmt(5008, "Invalid Input");
    } else {
        auto *conn = reinterpret_cast<qzp_conn_t *>(rec);
        // If the lock fails, its error is what gets returned and the unlock is skipped, because
        // the mutex is then not held.
        if ((err = _qzp_lock_virtual_connection(conn)) == nullptr) {
            err = _qzp_server_property(connd, prop, conn);
            qz_mutex_unlock(&conn->conn_mutex);
        }
    }
    // The reference from _qzp_dt_get is given back even when the record failed the comparison, and
    // only after the mutex inside that record has been released.
    if (rec != nullptr)
        _qzp_dt_put(connd, rec);
    return qz_errno(err);
}

extern "C" QZP_EXPORT int qzpi_get_server_property(qzp_descriptor_t connd, qzpi_server_property_t *prop)
{
    static const char *const name = "qzpi_get_server_property";
    if (!_qzp_dt_valid(connd) || prop == nullptr)
        return _qzpi_log_failure(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, prop %p", connd,
                                                  static_cast<void *>(prop)));
    _qzp_api_set_time();
    qzp_call call;
    qzp_conn_t *conn = nullptr;
    qz_err_t *err = call.conn(connd, &conn);
    if (err == nullptr)
        err = _qzp_server_property(connd, prop, conn);
    return _qzpi_log_failure(name, err);
}

extern "C" QZP_EXPORT int qzpi_is_conn_host_qznrs(qzp_descriptor_t connd)
{
    static const char *const name = "qzpi_is_conn_host_qznrs";
    _qzp_api_set_time();
    qzp_call call;
    qzp_conn_t *conn = nullptr;
    // The descriptor is validated before call.conn uses it. Either failure is logged as 5008 and
    // returned as 0, so a caller can tell it from a plain "no" only by the log.
    if (!_qzp_dt_valid(connd) || call.conn(connd, &conn) != nullptr) {
        qz_err_t *err = qz_err_fmt(5008, "Invalid connection descriptor %d", connd);
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
        return 0;
    }
    return _qzp_conn_host_qznrs(conn) ? 1 : 0;
}

// Takes memory that came from qz_malloc, such as the string from qzpi_get_registry_value. The
// internal state record comes from calloc instead and is released by qzpi_set_internal_state.
extern "C" QZP_EXPORT int qzpi_free(void *ptr)
{
    qz_log(QZP_API_MODULE, 7, nullptr, "%s(): Freeing address %p", "qzpi_free", ptr);
    qz_free(ptr);
    return 0;
}

// ---- test hooks: nothing to hit in this build ----

extern "C" QZP_EXPORT int qzpi_test_point(int, int) { return -1; }
// Adding, removing and querying all report 0, and the void hooks return at once, so even a wait
// does not block.
extern "C" QZP_EXPORT int qzpi_test_point_add(int, int) { return 0; }
extern "C" QZP_EXPORT int qzpi_test_point_remove(int) { return 0; }
extern "C" QZP_EXPORT int qzpi_test_point_is_set(int) { return 0; }
extern "C" QZP_EXPORT int qzpi_test_point_will_hit(int) { return 0; }
extern "C" QZP_EXPORT int qzpi_test_point_was_hit(int) { return 0; }
extern "C" QZP_EXPORT void qzpi_test_point_restore(void) {}
extern "C" QZP_EXPORT void qzpi_test_point_set_rpc_data(int, void *) {}
extern "C" QZP_EXPORT int qzpi_test_syncpoint_add(int) { return 0; }
extern "C" QZP_EXPORT int qzpi_test_syncpoint_remove(int) { return 0; }
extern "C" QZP_EXPORT void qzpi_test_syncpoint_check(int) {}
extern "C" QZP_EXPORT void qzpi_test_syncpoint_release(int) {}
extern "C" QZP_EXPORT void qzpi_test_syncpoint_wait(int) {}
