// Storage-unit and appliance-information exports.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "api/qzp_core_calls.h"
#include "api/qzp_error.h"
#include "api/qzp_frame.h"
#include "api/qzp_su.h"
#include "core/qzcl_core.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

// These exports query and change storage units, stream counts, file placement and appliance
// properties over an open connection. The usual path checks the arguments, logs the entry, finds
// the connection through a stack-held qzp_call, makes a core call on one of its slots and converts
// the core record into the caller's structure. Errors travel as qz_err_t pointers, with null
// meaning success, until an exit helper yields the int to return. with_conn holds the lookup,
// error log and exit for exports that pass a lambda, and the others write those steps out. Records
// such as the stream counts are decoded by word position, so the index arithmetic in the helpers
// must match the core's layout.
#define QZP_MTYPE_SU 39
// Stride and copy bound of the names handed to the caller: name i starts at byte 51 * i, so a
// caller that supplies its own buffer must provide 51 bytes per unit.
#define QZP_SU_SLOT 51
// Longest accepted message without its terminator: 4096 characters pass and 4097 are refused.
#define QZP_LOG_MSG_MAX 4096u

// The stream information and file location records cross the boundary
// without pointers: their layouts are the interface.
static_assert(sizeof(qzp_stream_counts_t) == 152 && offsetof(qzp_stream_counts_t, c14) == 76 &&
                  offsetof(qzp_stream_counts_t, node_name) == 88,
              "stream information");
// An odd total of 129 is possible only without alignment padding. With location_2 at 65, 64 bytes
// remain from there to the end of the record.
static_assert(sizeof(qzp_file_location_t) == 129 && offsetof(qzp_file_location_t, location_2) == 65,
              "file location");

namespace {

// The connection's current slot (the frame holds the connection).
qz_int32_t slot(const qzp_conn_t *c) { return c->cd[c->cur_active_cd]; }
qz_uint32_t kind_of(const qzp_conn_t *c)
{
    // A connection without an instance gives index 0, so the core call is still made and not
    // refused here.
    return c->instance != nullptr ? _qzp_su_client_type_index(c->instance->client_type) : 0;
}

// The frame's shared steps of a connection export: start time, entry line
// (by the caller), injection, lookup and lock; then body under the lock.
template <typename Body>
int with_conn(const char *name, qzp_descriptor_t connd, qz_uint32_t api_id, bool reset_file, Body body)
{
    // An api_id of 0 turns injection off for the export. An injected error skips both the lookup
    // and body, and is then logged and returned like a real one.
    qz_err_t *err = api_id != 0 ? _qzp_inject(api_id) : nullptr;
    // Declared at function scope so that it outlives body and the error logging, both of which
    // still use conn.
    qzp_call call;
    qzp_conn_t *conn = nullptr;
    if (err == nullptr)
        err = call.conn(connd, &conn);
    if (err == nullptr) {
        // The reset needs a found connection and comes before body, so the core call never starts
        // with the earlier current file still set.
        if (reset_file)
            _qzp_reset_conn_current_file(conn);
        err = body(conn);
    }
    // conn is still null here when injection stopped the call before the lookup, so the logger has
    // to be given a possibly null connection.
    if (err != nullptr)
        _qzp_log_api_error(conn, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

// Create and delete differ only in the core call picked by the flag. The steps are written out
// instead of using with_conn because the failure message also carries the unit name.
int create_or_delete(const char *name, qzp_descriptor_t connd, const char *su_name, qz_uint32_t api_id, bool create)
{
    // A refusal returns before the start time is set and before injection. The name may be null at
    // this point, and "(null)" stands in for it because a null argument for %s is undefined.
    if (!_qzp_dt_valid(connd) || !_qzp_valid_su_name(su_name, 1))
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, su_name %s", connd,
                                             su_name != nullptr ? su_name : "(null)"));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], su_name[%s]", name, connd, su_name);
    qz_err_t *err = _qzp_inject(api_id);
    qzp_call call;
    qzp_conn_t *conn = nullptr;
    if (err == nullptr)
        err = call.conn(connd, &conn);
    if (err == nullptr)
        err = create ? QZ_CALL_OPTIONAL(qzcl_qzp_create_su, slot(conn), su_name, kind_of(conn))
                     : QZ_CALL_OPTIONAL(qzcl_qzp_delete_su, slot(conn), su_name, kind_of(conn));
    if (err != nullptr)
        _qzp_log_api_error(conn, 3, err, "%s() failed for SUName %s, Err: %d-%s", name, su_name, qz_errno(err),
                           qz_errstr(err));
    return _qzp_log_exit(name, err);
}

}  // namespace

extern "C" QZP_EXPORT int qzp_create_storage_unit(qzp_descriptor_t connd, const char *su_name)
{
    // The number is only the injection id, 12 for create and 13 for delete. The final flag alone
    // decides which operation runs, so the two must be kept in step.
    return create_or_delete("qzp_create_storage_unit", connd, su_name, 12, true);
}

extern "C" QZP_EXPORT int qzp_delete_storage_unit(qzp_descriptor_t connd, const char *su_name)
{
    return create_or_delete("qzp_delete_storage_unit", connd, su_name, 13, false);
}

extern "C" QZP_EXPORT int qzp_rename_storage_unit(qzp_descriptor_t connd, const char *old_su_name,
                                                  const char *new_su_name)
{
    static const char *const name = "qzp_rename_storage_unit";
    // Both names must pass the same check as for create. The refusal prints the pointers instead
    // of the text, so a null name never reaches a %s.
    if (!_qzp_dt_valid(connd) || !_qzp_valid_su_name(old_su_name, 1) || !_qzp_valid_su_name(new_su_name, 1))
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, old_su_name %p, new_su_name %p", connd,
                                             static_cast<const void *>(old_su_name),
                                             static_cast<const void *>(new_su_name)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], old_su_name[%s], new_su_name[%s]", name, connd, old_su_name,
                 new_su_name);
    qz_err_t *err = _qzp_inject(63);
    qzp_call call;
    qzp_conn_t *conn = nullptr;
    if (err == nullptr)
        err = call.conn(connd, &conn);
    // Unlike create and delete, the rename passes no client-type index to the core.
    if (err == nullptr)
        err = QZ_CALL_OPTIONAL(qzcl_qzp_rename_su, slot(conn), old_su_name, new_su_name);
    if (err != nullptr)
        _qzp_log_api_error(conn, 3, err, "%s() failed for old_su_name %s, new_su_name %s, Err: %d-%s", name,
                           old_su_name, new_su_name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

// su_list->count selects the mode on entry. Zero asks for an array to be allocated here, which
// then belongs to the caller; any other value is the capacity, in names, of the array the caller
// already placed in names.
extern "C" QZP_EXPORT int qzp_get_storage_units_list(qzp_descriptor_t connd, qzp_su_list_t *su_list)
{
    static const char *const name = "qzp_get_storage_units_list";
    if (!_qzp_dt_valid(connd) || su_list == nullptr)
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, su_list %p", connd,
                                             static_cast<void *>(su_list)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], su_list[%p]", name, connd, static_cast<void *>(su_list));
    return with_conn(name, connd, 14, false, [&](qzp_conn_t *conn) -> qz_err_t * {
        // Zeroed so that the release at the end does not act on an indeterminate pointer when the
        // core call fails without setting entries.
        qzcl_su_list_t list{};
        qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_qzp_get_su, slot(conn), kind_of(conn), &list);
        if (err == nullptr) {
            // A capacity of 3 with 5 units on the appliance is refused with 5002 and no name is
            // copied. A capacity of 8 with 5 units passes, and the remaining 3 places are left as
            // they were.
            if (su_list->count != 0 && su_list->count < list.count) {
                err = qz_err_fmt(5002, "Storage Unit List of size %d does not fit into supplied buffer of size %d.",
                                 static_cast<int>(list.count), static_cast<int>(su_list->count));
            } else if (su_list->count == 0 && list.count != 0) {
                su_list->names = static_cast<char (*)[QZP_SU_SLOT]>(
                    qz_calloc(list.count, QZP_SU_SLOT, QZP_MTYPE_SU));
                if (su_list->names == nullptr)
                    err = qz_err_fmt(5001, "Failed to allocate memory.");
                else
                    qz_log(QZP_API_MODULE, 7, nullptr,
                           "%s(): alloced %ld bytes of memory for storage unit list structure qzp_su_list_t", name,
                           static_cast<long>(list.count) * QZP_SU_SLOT);
            }
            if (err == nullptr)
                for (qz_uint32_t i = 0; i < list.count; i++)
                    qz_safe_strncpy(su_list->names[i], list.entries[i].name, QZP_SU_SLOT);
            // Set on the refusal path too, so a caller whose array was too small learns the size
            // to retry with: 3 becomes 5. With no units at all, count is 0 and names is left
            // untouched.
            su_list->count = list.count;
        }
        qz_log(QZP_API_MODULE, 7, nullptr,
               "%s(): freeing %ld bytes of memory for storage unit list structure qzcl_su_list_t", name,
               static_cast<long>(list.count * sizeof(qzcl_su_entry_t)));
        // The core's array is released on success and on failure alike; the caller keeps copies of
        // the names and no pointer into it.
        qz_free(list.entries);
        return err;
    });
}

namespace {
// The remote record's words 0 to 11 are six u64 figures (low word first),
// 12 to 23 the stream figures.
qz_uint64_t figure(const qzcl_su_info_t &in, int i)
{
    // The high word must be widened before the shift, since shifting a 32-bit value by 32 is
    // undefined. For i = 1 with w[2] = 5 and w[3] = 1 the result is 0x100000005. Valid values of i
    // are 0 to 5.
    return static_cast<qz_uint64_t>(in.w[2 * i]) | (static_cast<qz_uint64_t>(in.w[2 * i + 1]) << 32);
}

// Figures 3 and 4, words 6 to 9 of the record, have no field in the caller's structure and are
// dropped.
void convert(const qzcl_su_info_t &in, qzp_su_info_t *out)
{
    out->su_total = figure(in, 0);
    out->su_used = figure(in, 1);
    out->su_figure_3 = figure(in, 2);
    // Use above the total reports nothing available: total 100 and used 120 give 0. Otherwise the
    // record's own figure 5 is passed on, which need not equal total minus used.
    out->su_available = figure(in, 0) < figure(in, 1) ? 0 : figure(in, 5);
}

void convert(const qzcl_su_info_t &in, qzp_su_stream_counts_t *out)
{
    // The remote record holds the figures in the appliance's order already.
    static_assert(sizeof(out->counts) == 12 * sizeof(qz_uint32_t));
    // The copy starts at word 12, just past the six 64-bit figures. The assertion above fixes its
    // length at 12 words, so it ends with word 23.
    std::memcpy(out->counts, in.w + 12, sizeof(out->counts));
}

// The plain name check before the frame, the client-type check after the
// lookup, then the storage-unit information.
template <typename Out>
int su_info(const char *name, qzp_descriptor_t connd, const char *su_name, Out *out, qz_uint32_t api_id,
            const char *param_fmt, const char *entry_fmt, bool streams)
{
    // This passes 0 to the name check where create, delete and rename pass 1. The client-type
    // check has to wait until a connection is known.
    if (!_qzp_dt_valid(connd) || !_qzp_valid_su_name(su_name, 0) || out == nullptr)
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, param_fmt, connd, su_name != nullptr ? su_name : "(null)",
                                             static_cast<void *>(out)));
    _qzp_api_set_time();
    // The formats come from the exports and must match these arguments: entry_fmt takes a string,
    // an integer, a string and a pointer, and param_fmt takes the same without the leading name.
    _qzp_api_log(entry_fmt, name, connd, su_name, static_cast<void *>(out));
    return with_conn(name, connd, api_id, false, [&](qzp_conn_t *conn) -> qz_err_t * {
        qz_err_t *err = qzp_validate_su_for_client_type(conn, su_name);
        if (err != nullptr)
            return err;
        qzcl_su_info_t info{};
        // The flag must agree with Out. Both calls fill the same record type, but the convert
        // overload is chosen by Out and reads either the capacity figures or the stream words,
        // whichever call was made.
        err = streams ? QZ_CALL_OPTIONAL(qzcl_ksv_get_lsu_streams, slot(conn), su_name, &info)
                      : QZ_CALL_OPTIONAL(qzcl_ksv_get_lsu_property, slot(conn), su_name, &info);
        // On failure the caller's structure is left as it was.
        if (err == nullptr)
            convert(info, out);
        return err;
    });
}
}  // namespace

extern "C" QZP_EXPORT int qzp_get_storage_unit_info(qzp_descriptor_t connd, const char *su_name,
                                                    qzp_su_info_t *su_info_out)
{
    return su_info("qzp_get_storage_unit_info", connd, su_name, su_info_out, 58,
                   "Invalid Parameter: connd %d, su_name %s, su_info %p",
                   "Function: %s, Params: connd[%d], su_name[%s], su_info[%p]", false);
}

extern "C" QZP_EXPORT int qzp_get_storage_unit_stream_counts(qzp_descriptor_t connd, const char *su_name,
                                                             qzp_su_stream_counts_t *su_stream_counts)
{
    return su_info("qzp_get_storage_unit_stream_counts", connd, su_name, su_stream_counts, 79,
                   "Invalid Parameter: connd %d, su_name %s, su_stream_counts %p",
                   "Function: %s, Params: connd[%d], su_name[%s], su_stream_counts[%p]", true);
}

namespace {
void stream_counts_v1(const qz_uint32_t *rec, qzp_stream_counts_v1_t *out)
{
    // Word 14 is stepped over here and is delivered only by stream_counts_out, so the tail begins
    // at word 15 and e[i] is rec[15 + i].
    const qz_uint32_t *e = rec + 15;
    std::memcpy(out->counts, rec, 14 * sizeof(qz_uint32_t));
    // Two record words are folded into one count: rec[15] = 3 and rec[19] = 2 give 5. The next
    // line does the same with rec[16] and rec[20]. Words 17 and 18 are not reported.
    out->counts[14] = e[0] + e[4];
    out->counts[15] = e[1] + e[5];
    out->counts[16] = e[6];
    out->counts[17] = e[7];
}
}  // namespace

extern "C" QZP_EXPORT int qzp_get_stream_counts(qzp_descriptor_t connd, qzp_stream_counts_v1_t *stream_counts)
{
    static const char *const name = "qzp_get_stream_counts";
    if (!_qzp_dt_valid(connd) || stream_counts == nullptr)
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, stream_counts %p", connd,
                                             static_cast<void *>(stream_counts)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], stream_counts[%p]", name, connd, static_cast<void *>(stream_counts));
    // The current file is reset before this query. Id 15 is also the injection id that
    // qzp_get_file_stream_info passes.
    return with_conn(name, connd, 15, true, [&](qzp_conn_t *conn) -> qz_err_t * {
        qzcl_stream_counts_t rec{};
        qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_qzp_get_stream_counts, slot(conn), &rec);
        if (err == nullptr)
            stream_counts_v1(rec.w, stream_counts);
        return err;
    });
}

// The result is a count and not an error code. An invalid descriptor or a failed lookup gives 0,
// the same answer as a connection with no open slot, and nothing is logged.
extern "C" QZP_EXPORT int qzp_get_physical_connections(qzp_descriptor_t connd)
{
    qzp_call call;
    qzp_conn_t *conn = nullptr;
    if (!_qzp_dt_valid(connd) || call.conn(connd, &conn) != nullptr)
        return 0;
    int n = 0;
    // An entry of -1 marks an unused slot, so slots 5, 9, -1, -1 count as 2. The array can have
    // gaps, which is why the loop does not stop at the first -1.
    for (qz_int32_t cd : conn->cd)
        n += cd != -1;
    return n;
}

extern "C" QZP_EXPORT int qzp_get_capability(qzp_descriptor_t connd, uint32_t *ret_capability)
{
    static const char *const name = "qzp_get_capability";
    qzp_call call;
    qzp_conn_t *conn = nullptr;
    // The lookup comes before the entry line here, so a bad descriptor, a failed lookup and a null
    // output pointer share one refusal below.
    qz_err_t *err = _qzp_dt_valid(connd) ? call.conn(connd, &conn) : qz_err_fmt(5008, "Invalid Input");
    if (err != nullptr || ret_capability == nullptr) {
        _qzp_api_log("Function: %s, Params: Invalid Parameter: connd[%d], ret_capability[%p]", name, connd,
                     static_cast<void *>(ret_capability));
        // Whatever the lookup reported is replaced, so the caller sees 5008 for all of these
        // cases.
        err = qz_err_fmt(5008, "Invalid Input");
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
        return _qzp_log_exit_desc(name, err, 0);
    }
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], ret_capability[%p]", name, connd, static_cast<void *>(ret_capability));
    // The core writes straight into the caller's word and the bits below are added in place. If
    // the system information call then fails, the caller's word keeps the value without them.
    err = qzcl_get_capability(slot(conn), ret_capability);
    qzcl_system_info_t info{};
    if (err == nullptr)
        err = QZ_CALL_OPTIONAL(qzcl_qzp_get_system_info, slot(conn), &info, 1, 0);
    if (err == nullptr) {
        // strstr needs a terminated string, so the text is searched only when a terminator lies
        // within its array.
        if (qz_strnlen(info.text1, sizeof(info.text1)) < sizeof(info.text1) && std::strstr(info.text1, "-MC") != nullptr)
            *ret_capability |= 0x100u;
        // Bit 0x100 may come from the core or from the line above. A core word of 0x5 with "-MC"
        // in the text becomes 0x105, and a version of 28 adds bit 24 to give 0x1000105, while 29
        // leaves 0x105. The function pointer can be null, in which case bit 24 is not added.
        if ((*ret_capability & 0x100u) != 0 && qzcl_get_qzr_max_version != nullptr &&
            qzcl_get_qzr_max_version(slot(conn)) < 29)
            *ret_capability |= 1u << 24;
    }
    if (err != nullptr)
        _qzp_log_api_error(conn, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit_desc(name, err, static_cast<qzp_descriptor_t>(*ret_capability));
}

// qfc->length works as count does in the storage unit list, but in bytes: zero on entry asks for
// an allocated name that the caller then owns, and any other value is the size of the caller's
// buffer.
extern "C" QZP_EXPORT int qzp_get_qfc_server_name(qzp_descriptor_t connd, qzp_qfc_server_name_t *qfc)
{
    static const char *const name = "qzp_get_qfc_server_name";
    if (!_qzp_dt_valid(connd) || qfc == nullptr)
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, qfc_server_name %p", connd,
                                             static_cast<void *>(qfc)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], qfc_server_name[%p]", name, connd, static_cast<void *>(qfc));
    return with_conn(name, connd, 0, false, [&](qzp_conn_t *conn) -> qz_err_t * {
        char *srv = nullptr;
        qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_get_qfc_server_name, slot(conn), &srv);
        // A core call that succeeds without giving a name becomes error 5049, which also keeps the
        // null pointer away from strlen.
        if (err == nullptr && srv == nullptr)
            err = qz_err_fmt(5049, "No QFC server name");
        if (err == nullptr) {
            // Prefix, name and terminator: "host1" needs 4 + 5 + 1 = 10 bytes. A supplied length
            // of 8 is refused with 5002, and 10 fits exactly.
            qz_uint64_t need = std::strlen("QFC-") + std::strlen(srv) + 1;
            if (qfc->length != 0 && qfc->length < need) {
                err = qz_err_fmt(5002, "QFC Server Name of size %ld does not fit into supplied buffer of length %ld",
                                 static_cast<long>(need), static_cast<long>(qfc->length));
            } else if (qfc->length == 0) {
                qfc->name = static_cast<char *>(qz_malloc(need, QZP_MTYPE_SU));
                if (qfc->name == nullptr)
                    err = qz_err_fmt(5001, "Failed to allocate %ld bytes of memory for qfc_srv_name",
                                     static_cast<long>(need));
            }
            if (err == nullptr)
                std::snprintf(qfc->name, need, "%s%s", "QFC-", srv);
            // Updated on refusal as well, so the caller can retry with the right size. On success
            // it includes the terminator and may be smaller than the buffer supplied.
            qfc->length = need;
        }
        // The core's string is released on every path, after its last use in the formatting above.
        qz_free(srv);
        return err;
    });
}

// This needs no connection and writes no log line. The caller's buffer must hold 256 bytes,
// because that size is passed on without any way to check it.
extern "C" QZP_EXPORT int qzp_gethostname(char *host)
{
    if (host == nullptr)
        return 5008;
    return qz_errno(qzcl_nfs_get_full_host_name(host, 256));
}

extern "C" QZP_EXPORT int qzp_log_to_qzos(qzp_descriptor_t connd, const char *log_message)
{
    static const char *const name = "qzp_log_to_qzos";
    // The scan stops after 4097 characters, which is enough to tell an overlong message from one
    // of exactly 4096 without reading further.
    if (!_qzp_dt_valid(connd) || log_message == nullptr || qz_strnlen(log_message, QZP_LOG_MSG_MAX + 1) > QZP_LOG_MSG_MAX)
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, log_message %p", connd,
                                             static_cast<const void *>(log_message)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], log_message[%s]", name, connd, log_message);
    return with_conn(name, connd, 17, false, [&](qzp_conn_t *conn) -> qz_err_t * {
        (void)qzcl_log_to_qzos(slot(conn), 0, 5, log_message);
        // The core's result is dropped on purpose, so the export fails only on a refused argument,
        // an injected error or a failed lookup.
        return nullptr;
    });
}

extern "C" QZP_EXPORT int qzp_qzos_compatible(qzp_descriptor_t connd, uint8_t *compatible)
{
    static const char *const name = "qzp_qzos_compatible";
    if (!_qzp_dt_valid(connd) || compatible == nullptr)
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, compatible %p", connd,
                                             static_cast<void *>(compatible)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], compatible[%p]", name, connd, static_cast<void *>(compatible));
    *compatible = 0;
    // The answer is already 0 at this point, so a failed lookup or core call leaves the caller
    // with "not compatible" as well as an error code.
    return with_conn(name, connd, 0, false, [&](qzp_conn_t *conn) -> qz_err_t * {
        // The core writes a 32-bit flag, which would overrun the caller's single byte. Any nonzero
        // value is reduced to 1.
        qz_uint32_t flag = 0;
        qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_qzos_compatible, slot(conn), &flag);
        if (err == nullptr && flag != 0)
            *compatible = 1;
        return err;
    });
}

extern "C" QZP_EXPORT int qzp_get_system_info(qzp_descriptor_t connd, qzp_sys_info_t *sys_info)
{
    static const char *const name = "qzp_get_system_info";
    if (!_qzp_dt_valid(connd) || sys_info == nullptr)
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, sys_info %p", connd,
                                             static_cast<void *>(sys_info)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], sys_info[%p]", name, connd, static_cast<void *>(sys_info));
    return with_conn(name, connd, 16, false, [&](qzp_conn_t *conn) -> qz_err_t * {
        qzcl_system_info_t info{};
        qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_qzp_get_system_info, slot(conn), &info, 15, 0);
        if (err == nullptr) {
            // The length is that of the caller's array, so info.value must be at least as large.
            // The text copies below are likewise bounded by their destinations.
            std::memcpy(sys_info->value, info.value, sizeof(sys_info->value));
            qz_safe_strncpy(sys_info->text_1, info.text1, sizeof(sys_info->text_1));
            qz_safe_strncpy(sys_info->text_2, info.text2, sizeof(sys_info->text_2));
            qz_safe_strncpy(sys_info->qzos_version, info.os_version, sizeof(sys_info->qzos_version));
        }
        return err;
    });
}

namespace {
constexpr qz_int32_t kSlots = 2048;
// Accepts 0 to 2047. The lower bound also rejects -1, the mark of an unused slot.
bool slot_ok(qz_int32_t cd) { return cd >= 0 && cd < kSlots; }

void stream_counts_out(const qzcl_stream_counts_t &rec, const qzcl_node_id_t &node, qzp_stream_counts_t *out)
{
    stream_counts_v1(rec.w, &out->counts);
    // The version is read from the caller's own structure and must be set before the call. Fields
    // newer than that version are not written: version 1 gets the counts alone, version 2 adds
    // words 14 and 23, and version 3 adds the node.
    if (out->version >= 2) {
        out->c14 = rec.w[14];
        out->e8 = rec.w[23];
    }
    if (out->version >= 3) {
        out->node_id = node.id;
        qz_safe_strncpy(out->node_name, node.name, sizeof(out->node_name));
    }
}

// A refusal that the trace also names: "Function: <name>, <text>".
qz_err_t *traced_refusal(const char *name, const char *text)
{
    _qzp_api_log("Function: %s, %s", name, text);
    // The text goes through "%s" so that a percent sign in it is not taken as a conversion.
    return qz_err_fmt(5008, "%s", text);
}
}  // namespace

// Which of path and tag are given decides the query. Neither asks for the whole connection, a path
// alone asks for one file, and both together ask for a tagged location in the storage unit named
// by path. A tag alone is refused because no unit is known.
extern "C" QZP_EXPORT int qzp_get_file_stream_info(qzp_descriptor_t connd, qzp_path_t *path, qzp_file_tag_t *tag,
                                                   qzp_stream_counts_t *stream_counts)
{
    static const char *const name = "qzp_get_file_stream_info";
    if (!_qzp_dt_valid(connd) || stream_counts == nullptr) {
        _qzp_api_log("Function: %s, Params: Invalid Parameter connd[%d] stream_counts[%p]", name, connd,
                     static_cast<void *>(stream_counts));
        return _qzp_report_exit(name, nullptr, qz_err_fmt(5008, "Invalid Parameter: connd %d, stream_counts %p", connd,
                                                static_cast<void *>(stream_counts)));
    }
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], stream_counts[%p], path[%p], tag[%p]", name, connd,
                 static_cast<void *>(stream_counts), static_cast<void *>(path), static_cast<void *>(tag));
    qz_err_t *err = _qzp_inject(15);
    // The version is checked before the lookup, so an unsupported one is reported even when the
    // descriptor is unknown. Only 1, 2 and 3 pass.
    if (err == nullptr && (stream_counts->version < 1 || stream_counts->version > 3))
        err = qz_err_fmt(5045, "Unsupported API version [VERSION=%d]", static_cast<int>(stream_counts->version));
    qzp_call call;
    qzp_conn_t *conn = nullptr;
    if (err == nullptr && call.conn(connd, &conn) != nullptr)
        err = qz_err_fmt(5008, "Invalid connection pointer");
    if (err != nullptr)
        return _qzp_report_exit(name, conn, err);
    _qzp_reset_conn_current_file(conn);

    qzcl_stream_counts_t rec{};
    qzcl_node_id_t node{};
    if (path == nullptr && tag == nullptr) {
        // The logical connection's first entry, whichever one is current.
        qz_int32_t cd = conn->cd[0];
        if (!slot_ok(cd))
            return _qzp_report_exit(name, conn, qz_err_fmt(5008, "Invalid connection"));
        // The connection query needs two calls, one for the counts and one for the node, where the
        // file query below fills both records at once. A failure of the first skips the second.
        err = QZ_CALL_OPTIONAL(qzcl_qzp_get_stream_counts, cd, &rec);
        if (err == nullptr)
            err = QZ_CALL_OPTIONAL(qzcl_qzp_get_node_identifier, cd, &node);
    } else if (tag == nullptr) {
        char joined[QZP_PATH_LEN];
        // Only the fact of failure is used; the error reported is the fixed text, which is also
        // traced.
        if (_qzp_join_path(path, 0, "Invalid Path", joined) != nullptr)
            return _qzp_report_exit(name, conn, traced_refusal(name, "Invalid Path"));
        if (!slot_ok(slot(conn)))
            return _qzp_report_exit(name, conn, traced_refusal(name, "Invalid connection"));
        _qzp_api_log("Function: %s, Params: connd[%d], stream_counts[%p], path[%s], tag[%p]", name, connd,
                     static_cast<void *>(stream_counts), joined, static_cast<void *>(tag));
        // A null location marks a lookup by path. The tag case further down sets the location and
        // passes the bare storage unit as the path.
        qzcl_file_ref_t ref{nullptr, joined};
        err = QZ_CALL_OPTIONAL(qzcl_get_file_stream_info, slot(conn), 1, &ref, &rec, &node);
    } else if (path == nullptr) {
        err = qz_err_fmt(5008, "Invalid Input Path is Null and tag is non-Null");
    } else {
        if (path->su_name == nullptr || path->su_name[0] == '\0')
            return _qzp_report_exit(name, conn, traced_refusal(name, "Invalid Path: when using tag, su_name of path required"));
        // The tag already identifies the file within the unit, so a path_name beside it is refused
        // rather than ignored.
        if (path->path_name != nullptr && path->path_name[0] != '\0')
            return _qzp_report_exit(name, conn,
                          traced_refusal(name, "Invalid Path: when using tag, path_name required to be null or empty"));
        // The request's path field holds the storage unit (1,025 bytes).
        char su[QZP_PATH_LEN];
        qz_safe_strncpy(su, path->su_name, sizeof(su));
        // location_tag is only the default. A non-empty tag_string replaces it with its hash:
        // location_tag 7 with an empty string looks up 7, while the same tag with string "abc"
        // looks up the hash of "abc".
        qz_uint64_t location = tag->location_tag;
        if (tag->tag_string != nullptr && tag->tag_string[0] != '\0') {
            // The scan is capped at 256, so 255 characters pass, and 256 or more are refused
            // without reading on.
            if (qz_strnlen(tag->tag_string, 256) > 255)
                return _qzp_report_exit(name, conn,
                              qz_err_fmt(5008, "Invalid tag string supplied (Max tag string length %d exceeded)", 255));
            location = qzcl_djb2_hash48(tag->tag_string);
            _qzp_api_log("Function: %s, Params: connd[%d], stream_counts[%p], path[%s], tag->tag_string[%s]", name,
                         connd, static_cast<void *>(stream_counts), su, tag->tag_string);
        } else {
            _qzp_api_log("Function: %s, Params: connd[%d], stream_counts[%p], path[%s], tag->location_tag[%llu]", name,
                         connd, static_cast<void *>(stream_counts), su, static_cast<unsigned long long>(location));
        }
        if (!slot_ok(slot(conn)))
            return _qzp_report_exit(name, conn, traced_refusal(name, "Invalid connection"));
        // The reference holds the addresses of location and su, so both locals must stay alive
        // until the core call returns.
        qzcl_file_ref_t ref{&location, su};
        err = QZ_CALL_OPTIONAL(qzcl_get_file_stream_info, slot(conn), 1, &ref, &rec, &node);
    }
    // The caller's structure changes only on success, whichever of the queries ran.
    if (err == nullptr)
        stream_counts_out(rec, node, stream_counts);
    return _qzp_report_exit(name, conn, err);
}

extern "C" QZP_EXPORT int qzp_get_file_location(qzp_descriptor_t connd, qzp_path_t *filename,
                                                qzp_file_location_t *location_info)
{
    static const char *const name = "qzp_get_file_location";
    if (!_qzp_dt_valid(connd) || !_qzp_path_args_valid(filename) || location_info == nullptr)
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: filename %p, location_info %p",
                                             static_cast<void *>(filename), static_cast<void *>(location_info)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], filename->su_name[%s], filename->path_name[%s], location_info[%p]",
                 name, connd, filename->su_name, filename->path_name, static_cast<void *>(location_info));
    qzp_call call;
    qzp_conn_t *conn = nullptr;
    qz_err_t *err = nullptr;
    // The lookup's own error is replaced by a plain 5008. This export has no injection step.
    if (call.conn(connd, &conn) != nullptr) {
        err = qz_err_fmt(5008, "Invalid connection");
    } else {
        _qzp_reset_conn_current_file(conn);
        char joined[QZP_PATH_LEN];
        err = _qzp_join_path(filename, 0, "Invalid Input", joined);
        qzcl_file_location_t loc{};
        // A path that failed to join never reaches the core, and the join's own error is returned,
        // unlike in qzp_get_file_stream_info.
        if (err == nullptr)
            err = QZ_CALL_OPTIONAL(qzcl_get_file_location, slot(conn), joined, &loc);
        if (err == nullptr) {
            location_info->is_local = static_cast<uint8_t>(loc.local);
            // location_1 receives the data node and location_2 the metadata node; the caller's
            // field names do not show this order.
            qz_safe_strncpy(location_info->location_1, loc.data_node, sizeof(location_info->location_1));
            qz_safe_strncpy(location_info->location_2, loc.md_node, sizeof(location_info->location_2));
        }
    }
    if (err != nullptr)
        _qzp_log_api_error(conn, 3, err, "%s() failed, filename %s/%s Err: %d-%s", name, filename->su_name,
                           filename->path_name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}
