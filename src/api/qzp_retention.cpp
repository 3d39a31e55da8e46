// Retention locks and the appliance's retention settings; storage tiers:
// moves of a file to another tier, marks for the appliance's own data
// movement, and where a file's data lies.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "api/qzp_core_calls.h"
#include "api/qzp_error.h"
#include "api/qzp_frame.h"
#include "api/qzp_path.h"
#include "api/qzp_su.h"
#include "runtime/qz_log.h"

// Turns each export's connection descriptor and caller's path into a connection slot and one
// joined name, hands both to a qzcl_ call, and reduces the resulting qz_err_t to an int for the
// caller. The arguments are checked first, because the entry lines print the path's texts. A
// qzp_path_call then has to begin before its slot is used, and the first error skips the steps
// after it. lock_path and tier_call hold that sequence for the retention setters and the tier
// exports, while the two retention getters spell it out themselves. Retention results are copied
// out by fill_retention, and the tier exports copy theirs inside the body they pass to tier_call.
static_assert(sizeof(qzp_storage_info_t) == 16, "storage information");
// Holds two texts: its size is the platform's.
static_assert(offsetof(qzp_retention_info_t, path) == sizeof(void *) &&
                  sizeof(qzp_retention_info_t) == (sizeof(void *) == 8 ? 96 : 88),
              "retention information");
// Only the total size is compared here. qzp_cloud_storage_details still copies field by field, so
// a changed field order in either record has to be followed there.
static_assert(sizeof(qzcl_storage_info_t) == sizeof(qzp_storage_info_t), "the remote storage information");

// The two setters pass these ids to begin; the other exports here pass 0.
#define QZP_API_SET_RETENTION 91
#define QZP_API_SET_RETENTION_EXT 117
// The lowest value of qzcl_get_qzr_max_version that qzp_get_retention_info accepts: 37 passes, 36
// ends in error 5045.
#define QZP_RETENTION_INFO_MIN 37
// Added by mark_export after the caller's flags have been limited to 0 and 1, so a caller cannot
// set this bit through either marking export.
#define QZP_SELECT_BIT 0x80000000u

namespace {

// A false result does not tell which argument was bad, so the failure messages print the path only
// as a pointer and never read its fields.
bool conn_and_path(qzp_descriptor_t connd, const qzp_path_t *path) { return _qzp_dt_valid(connd) && _qzp_path_args_valid(path); }

bool has_text(const char *s) { return s != nullptr && s[0] != '\0'; }

// The two retention setters: body(slot, joined) on a path that names a file
// (a lock on the unit itself could never be undone).
template <typename Body>
qz_err_t *lock_path(qzp_path_call &pc, qzp_descriptor_t connd, qz_uint32_t api_id, const qzp_path_t *path, Body body)
{
    // The caller owns pc, since finish_lock needs pc.conn after this function has returned. begin
    // has to succeed before pc.slot() is used, and joined lives only as long as the body call.
    qz_err_t *err = pc.begin(connd, api_id, "Invalid Input");
    char joined[QZP_PATH_LEN];
    if (err == nullptr)
        err = _qzp_join_path(path, 1, "Invalid Input", joined);
    if (err == nullptr)
        err = body(pc.slot(), joined);
    return err;
}

// Reads path->su_name and path->path_name on failure, so it may be called only once conn_and_path
// has accepted the path. The error is logged against the connection first; _qzp_log_exit then
// makes the return value.
int finish_lock(const char *name, qzp_conn_t *conn, qz_err_t *err, const qzp_path_t *path)
{
    if (err != nullptr)
        _qzp_log_api_error(conn, 3, err, "%s() failed, su_name=%s, path_name=%s, Err: %d-%s", name, path->su_name,
                           path->path_name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

}  // namespace

// ---- retention ----

extern "C" QZP_EXPORT int qzp_set_retention_time(qzp_descriptor_t connd, qzp_path_t *path, int64_t ret_time)
{
    static const char *const name = "qzp_set_retention_time";
    // An empty path_name passes this check and is left to _qzp_join_path;
    // qzp_set_retention_time_ext refuses it here already.
    if (!conn_and_path(connd, path))
        return _qzp_report_exit(name, nullptr,
                      _qzp_param_failed(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, path %p", connd, _qzp_vp(path))));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], path->su_name[%s], path->path_name[%s], ret_time[%lld]", name,
                 connd, path->su_name, path->path_name, static_cast<long long>(ret_time));
    qzp_path_call pc;
    qz_err_t *err = lock_path(pc, connd, QZP_API_SET_RETENTION, path, [&](qz_int32_t cd, const char *j) {
        // ret_time goes on as given: no range or sign is checked on this side.
        return QZ_CALL_OPTIONAL(qzcl_set_retention_time, cd, j, ret_time);
    });
    return finish_lock(name, pc.conn, err, path);
}

extern "C" QZP_EXPORT int qzp_set_retention_time_ext(qzp_descriptor_t connd, uint32_t flags, qzp_path_t *path,
                                                     int64_t retention_time)
{
    static const char *const name = "qzp_set_retention_time_ext";
    // conn_and_path stands first so that path_name is read only through a path that has passed it.
    if (!conn_and_path(connd, path) || path->path_name[0] == '\0')
        return _qzp_report_exit(name, nullptr,
                      _qzp_param_failed(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, path %p", connd, _qzp_vp(path))));
    // The whole value is compared: either no flag or exactly QZCL_RETENTION_EXT_FLAG. The flag
    // combined with another bit is refused before anything is sent.
    if (flags != 0 && flags != QZCL_RETENTION_EXT_FLAG) {
        _qzp_api_log("Function: %s, Params: Invalid flags", name);
        return _qzp_report_exit(name, nullptr, qz_err_fmt(5008, "Invalid flags = [0x%x]", flags));
    }
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], path->su_name[%s], path->path_name[%s], flags[0x%x], "
                 "retention_time[%lld]",
                 name, connd, path->su_name, path->path_name, flags, static_cast<long long>(retention_time));
    qzp_path_call pc;
    qz_err_t *err = lock_path(pc, connd, QZP_API_SET_RETENTION_EXT, path, [&](qz_int32_t cd, const char *j) {
        return QZ_CALL_OPTIONAL(qzcl_set_retention_time_ext, cd, flags, j, retention_time);
    });
    return finish_lock(name, pc.conn, err, path);
}

extern "C" QZP_EXPORT int qzp_get_retention_time_ext(qzp_descriptor_t connd, uint32_t flags, qzp_path_t *path,
                                                     uint64_t *retention_time)
{
    static const char *const name = "qzp_get_retention_time_ext";
    // A failure here or in the flags check returns before *retention_time is written, so the
    // caller's value stays. Past these checks it is set to 0, and a later failure leaves that 0
    // behind.
    if (!conn_and_path(connd, path) || path->path_name[0] == '\0' || retention_time == nullptr) {
        _qzp_api_log("Function: %s Params: Invalid Parameter Connection Descriptor or path or Retention time", name);
        return _qzp_report_exit(name, nullptr,
                      qz_err_fmt(5008, "Invalid Parameter: connd=%d path=%p retention_time=%p", connd, _qzp_vp(path),
                                 _qzp_vp(retention_time)));
    }
    if ((flags & ~QZCL_RETENTION_EXT_FLAG) != 0) {
        _qzp_api_log("Function: %s, Params: Invalid flags value [0x%x] specified as input parameter", name, flags);
        return _qzp_report_exit(name, nullptr,
                      qz_err_fmt(5008, "Invalid flag value [0x%x] specified as input parameter", flags));
    }
    _qzp_api_set_time();
    *retention_time = 0;
    // The fixed text has 30 characters and an int at most 11, which makes 42 bytes with the
    // terminator, so 48 are enough.
    char check[48];
    std::snprintf(check, sizeof check, "Invalid connection descriptor %d", connd);
    qzp_path_call pc;
    qz_err_t *err = pc.begin(connd, 0, check, false);
    char joined[QZP_PATH_LEN];
    if (err == nullptr)
        err = _qzp_join_path(path, 1, "Invalid Input", joined);
    if (err == nullptr) {
        // The entry line is written only when the connection and the joined path have been
        // accepted; the setters write theirs before the lookup.
        _qzp_api_log("Function: %s Params: connd[%d] path->su_name[%s] path->path_name[%s] flags[0x%x]", name, connd,
                     path->su_name, path->path_name, flags);
        // The answer goes into a local first, so whatever a failing call may have stored in t
        // never reaches the caller.
        qz_uint64_t t = 0;
        err = QZ_CALL_OPTIONAL(qzcl_get_retention_time_ext, pc.slot(), flags, joined, &t);
        *retention_time = err == nullptr ? t : 0;
    }
    return _qzp_report_exit(name, nullptr, err);
}

namespace {

// The caller's output fields of its version, zeroed, then filled from the
// answer as far as the request named a unit and a file.
void fill_retention(qzp_retention_info_t *out, const qzcl_retention_info_t &in, bool su, bool file)
{
    // out->version decides which fields may be touched: for version 1 the ext fields are neither
    // zeroed nor filled. The caller must have checked that the version is 1 or 2.
    const bool v2 = out->version == 2;
    out->system_flags = 0;
    out->su_flags = 0;
    out->su_retention1 = out->su_retention2 = 0;
    out->file_flags = 0;
    out->file_retention_time = qzp_time_pair_t{0, 0};
    if (v2) {
        out->su_ext_kind = 0;
        out->su_ext_value1 = out->su_ext_value2 = 0;
        out->file_ext_kind = 0;
        out->file_ext_value = 0;
    }
    // The system part is filled for every request. Without a unit the function ends just below,
    // and the unit and file fields keep the zeros set above.
    out->system_flags = in.sys_flags & 0x3u;
    if (!su)
        return;
    // Version 1 callers see only the two low bits. An answer of 0x100000 becomes 0 for them, so
    // both retention values stay 0, while version 2 keeps the bit and gets the values.
    out->su_flags = in.su_flags & (v2 ? 0x180003u : 0x3u);
    if (out->su_flags != 0) {
        out->su_retention1 = in.value[0];
        out->su_retention2 = in.value[1];
    }
    // The extended unit values do not depend on su_flags: version 2 gets them even when the masked
    // flags are 0.
    if (v2) {
        out->su_ext_kind = static_cast<uint8_t>(in.ext_state1);
        out->su_ext_value1 = in.ext_value1;
        out->su_ext_value2 = in.ext_value2;
    }
    if (!file)
        return;
    // The version 1 mask is wider here than for the unit, as it also keeps 0x80000. An answer of
    // 0x180001 gives 0x80001 in version 1 and 0x180001 in version 2.
    out->file_flags = in.file_flags & (v2 ? 0x180003u : 0x80003u);
    // Only sec is set; the other half of the pair keeps its 0. With no flag left after the mask,
    // the whole time stays 0.
    if (out->file_flags != 0)
        out->file_retention_time.sec = static_cast<uint32_t>(in.retention_time);
    if (v2) {
        out->file_ext_kind = static_cast<uint8_t>(in.ext_state2);
        out->file_ext_value = in.ext_value3;
    }
}

}  // namespace

extern "C" QZP_EXPORT int qzp_get_retention_info(qzp_descriptor_t connd, qzp_retention_info_t *retention_info)
{
    static const char *const name = "qzp_get_retention_info";
    // Set before the arguments are checked, whereas the other exports set it after their checks.
    _qzp_api_set_time();
    qzp_retention_info_t *ri = retention_info;
    if (!_qzp_dt_valid(connd) || ri == nullptr) {
        _qzp_api_log("Function: %s Params: Invalid Parameter Connection Descriptor or retention_info", name);
        return _qzp_report_exit(name, nullptr,
                      qz_err_fmt(5008, "Invalid Parameter: connd=%d retention_info=%p", connd, _qzp_vp(ri)));
    }
    // The version has to be known before the rest is handled, since fill_retention later picks the
    // fields and masks by it.
    if (ri->version != 1 && ri->version != 2) {
        _qzp_api_log("Function: %s, Params: Invalid Parameter Retention info version", name);
        return _qzp_report_exit(name, nullptr,
                      qz_err_fmt(5008, "Invalid Retention info version = %d", static_cast<int>(ri->version)));
    }
    char check[48];
    std::snprintf(check, sizeof check, "Invalid connection descriptor %d", connd);
    qzp_path_call pc;
    qz_err_t *err = pc.begin(connd, 0, check, false);
    if (err != nullptr)
        return _qzp_report_exit(name, nullptr, err);
    // This needs the slot, so it can only follow a successful begin. When the version function is
    // absent, v is 0 and the request is refused as too old.
    qz_uint32_t v = qzcl_get_qzr_max_version != nullptr ? qzcl_get_qzr_max_version(pc.slot()) : 0;
    if (v < QZP_RETENTION_INFO_MIN) {
        qz_log(QZP_API_MODULE, 6, nullptr, "%s: Incompatible Version. QZOS Stravo Version [%d], required version [Max %d]",
               name, static_cast<int>(v), QZP_RETENTION_INFO_MIN);
        return _qzp_report_exit(name, nullptr, qz_err_fmt(5045, "Incompatible Version"));
    }
    // Shared ending for the flag checks: it traces which field was wrong and reports the given
    // error, and its result is returned directly.
    auto refused = [&](const char *trace, qz_err_t *e) {
        _qzp_api_log("Function: %s, Params: Invalid Parameter %s", name, trace);
        return _qzp_report_exit(name, nullptr, e);
    };
    // The flag fields are both input and output. A caller that reuses a filled structure must
    // clear them first, because a system_flags or su_flags value left from an earlier answer is
    // refused here.
    if (ri->system_flags != 0)
        return refused("Retention info QZ system flag",
                       qz_err_fmt(5008, "Invalid Retention info QZ system flag = [0x%x]", ri->system_flags));
    if (ri->su_flags != 0)
        return refused("Retention Storage Unit flag",
                       qz_err_fmt(5008, "Invalid Retention info Storage Unit flag = [0x%x]", ri->su_flags));
    // Only appliances of version 39 and above, but 40, know the extended file flag.
    qz_uint32_t allowed = v >= 39 && v != 40 ? QZCL_RETENTION_EXT_FLAG : 0;
    // The flags are tested against what this appliance version allows. With version 38 or 40,
    // allowed is 0 and every set bit is refused; with 39 or 41 the extended flag passes and is
    // sent along in answer.file_flags.
    if ((ri->file_flags & ~allowed) != 0)
        return refused("Retention file flag",
                       qz_err_fmt(5008, "Invalid Retention info file flag = [0x%x]", ri->file_flags));
    const char *su = ri->path.su_name, *pn = ri->path.path_name;
    // The scope widens in steps: system, then unit, then file. A path_name without a su_name is
    // ignored, and the request then asks for the system settings only.
    bool with_su = has_text(su), with_file = with_su && has_text(pn);
    char target[QZP_PATH_LEN] = "";
    // The path is optional in this export and may name a unit alone, so target is put together
    // here, with its own checks, and not by _qzp_join_path.
    if (with_su) {
        if (!_qzp_valid_su_name(su, 1))
            return _qzp_report_exit(name, nullptr, qz_err_fmt(5008, "Invalid Parameter: Path su_name %s", su));
        if (with_file) {
            // The 1 counts the slash, and >= keeps a byte for the terminator: "su1" and "a/b" make
            // 3 + 1 + 3 = 7 characters and need 8 bytes. strnlen stops the scan of path_name after
            // 1024 characters.
            if (std::strlen(su) + 1 + strnlen(pn, 1024) >= QZP_PATH_LEN)
                return _qzp_report_exit(name, nullptr,
                              qz_err_fmt(5008, "Invalid Parameter: Path %s/%s is longer than %d characters", su, pn,
                                         1024));
            if (_qzp_name_climbs(pn))
                return _qzp_report_exit(name, nullptr, qz_err_fmt(5008, "Invalid Parameter: Path %s/%s", su, pn));
            std::snprintf(target, sizeof target, "%s/%s", su, pn);
        } else {
            qz_safe_strncpy(target, su, sizeof target);
        }
    }
    if (with_su)
        _qzp_api_log("Function: %s Params: connd[%d] retention_info[%p] version[0x%x] path[%s] file_flags[0x%x]", name,
                     connd, _qzp_vp(ri), ri->version, target, ri->file_flags);
    else
        _qzp_api_log("Function: %s Params: connd[%d] retention_info[%p] version[0x%x] path[NULL] file_flags[0x%x]",
                     name, connd, _qzp_vp(ri), ri->version, ri->file_flags);
    // Everything but the requested file flags starts at zero.
    qzcl_retention_info_t answer{};
    answer.file_flags = ri->file_flags;
    // Without a unit the call gets a null target, not the empty string in the buffer. The caller's
    // structure is written only after success, so on any failure it is left as it was passed in.
    err = QZ_CALL_OPTIONAL(qzcl_get_retention_info, pc.slot(), with_su ? target : nullptr, &answer);
    if (err == nullptr)
        fill_retention(ri, answer, with_su, with_file);
    return _qzp_report_exit(name, nullptr, err);
}

// ---- tiers ----

namespace {

// Negative values fail as well as 0 and 4, so the later casts of the tier to qz_uint32_t cannot
// change its value.
bool tier_ok(int32_t t) { return t >= 1 && t <= 3; }

// A tier export after its checks and entry line: the connection (only a
// failure past this lookup is reported), the reset, the joined path, then
// body(slot, joined); fail(err) tells the failure.
template <typename Body, typename Fail>
int tier_call(const char *name, qzp_descriptor_t connd, const qzp_path_t *path, Body body, Fail fail)
{
    // The fixed text has 44 characters; with an int of up to 11 and the terminator that is 56
    // bytes, within the 64.
    char check[64];
    std::snprintf(check, sizeof check, "Invalid connection ptr from connection desc %d", connd);
    qzp_path_call pc;
    qz_err_t *err = pc.begin(connd, 0, check);
    char joined[QZP_PATH_LEN];
    // Passes 0 where lock_path passes 1. The tier exports do not refuse an empty path_name
    // themselves, so what becomes of one is settled in _qzp_join_path.
    if (err == nullptr)
        err = _qzp_join_path(path, 0, "Invalid Input", joined);
    if (err == nullptr)
        err = body(pc.slot(), joined);
    if (err != nullptr)
        fail(pc.conn, err);
    return _qzp_log_exit(name, err);
}

int tier_param_failed(const char *name, qz_err_t *err)
{
    // Told by the exit line only.
    return _qzp_log_exit(name, err);
}

// Start and stop differ only in core, the remote call; checks, log lines and error text are
// shared, with name telling them apart.
template <typename Core>
int move_start_stop(const char *name, qzp_descriptor_t connd, qzp_path_t *src_path, qzp_path_t *path2,
                    int32_t dst_tier, Core core)
{
    // path2 is part of the signature but must be null; any other value is refused. src_path may be
    // bad at this point, so the messages show pointers and not names.
    if (!conn_and_path(connd, src_path) || path2 != nullptr || !tier_ok(dst_tier)) {
        _qzp_api_log("Function: %s, Params: Invalid Parameter: connd[%d], src_path[%p], path2[%p], dst_tier[%d]", name,
                     connd, _qzp_vp(src_path), _qzp_vp(path2), static_cast<int>(dst_tier));
        return tier_param_failed(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, src_path %p, path2 %p, dst_tier %d",
                                                  connd, _qzp_vp(src_path), _qzp_vp(path2), static_cast<int>(dst_tier)));
    }
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], src_path->su_name[%s], src_path->path_name[%s], dst_tier[%d]", name,
                 connd, src_path->su_name, src_path->path_name, static_cast<int>(dst_tier));
    // Both lambdas capture by reference. That holds because tier_call runs them before it returns
    // and does not keep them.
    return tier_call(
        name, connd, src_path,
        [&](qz_int32_t cd, const char *j) { return core(cd, j, static_cast<qz_uint32_t>(dst_tier)); },
        [&](qzp_conn_t *conn, qz_err_t *err) {
            _qzp_log_api_error(conn, 3, err, "%s() failed, src_path %s/%s, dst_tier %d, Err: %d-%s", name,
                               src_path->su_name, src_path->path_name, static_cast<int>(dst_tier), qz_errno(err),
                               qz_errstr(err));
        });
}

// Checks nothing itself: path must already have passed conn_and_path, since the failure line reads
// its fields. flags may carry QZP_SELECT_BIT here.
int mark_internal(const char *name, qzp_descriptor_t connd, qzp_path_t *path, uint32_t flags)
{
    return tier_call(
        name, connd, path,
        [&](qz_int32_t cd, const char *j) { return QZ_CALL_OPTIONAL(qzcl_mark_for_movement, cd, j, flags); },
        [&](qzp_conn_t *conn, qz_err_t *err) {
            // The error line bears this fixed name for both marking exports and shows the combined
            // flags; the exit line carries the name of the export that was called.
            _qzp_log_api_error(conn, 3, err, "%s() failed, path %s/%s, flags %#x, Err: %d-%s",
                               "_qzp_mark_for_tier_movement_internal", path->su_name, path->path_name, flags,
                               qz_errno(err), qz_errstr(err));
        });
}

int mark_export(const char *name, qzp_descriptor_t connd, qzp_path_t *path, uint32_t flags, uint32_t extra)
{
    // The limit applies to the caller's flags alone and has to come before extra is added, as
    // QZP_SELECT_BIT would fail it.
    if (!conn_and_path(connd, path) || flags > 1) {
        _qzp_api_log("Function: %s, Params: Invalid Parameter", name);
        return tier_param_failed(name,
                                 qz_err_fmt(5008, "Invalid Parameter: connd %d, path %p, flags %#x", connd, _qzp_vp(path), flags));
    }
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: flags[%#x], path->su_name[%s], path->path_name[%s]", name, flags,
                 path->su_name, path->path_name);
    // For a selection with flags 1 the call gets 0x80000001. The entry line above shows the 1 as
    // the caller passed it.
    return mark_internal(name, connd, path, flags | extra);
}

}  // namespace

extern "C" QZP_EXPORT int qzp_move_to_tier_start(qzp_descriptor_t connd, qzp_path_t *src_path, qzp_path_t *path2,
                                                 int32_t dst_tier)
{
    return move_start_stop("qzp_move_to_tier_start", connd, src_path, path2, dst_tier,
                           [](qz_int32_t cd, const char *j, qz_uint32_t t) {
                               return QZ_CALL_OPTIONAL(qzcl_move_to_tier_start, cd, j, t);
                           });
}

extern "C" QZP_EXPORT int qzp_move_to_tier_stop(qzp_descriptor_t connd, qzp_path_t *src_path, qzp_path_t *path2,
                                                int32_t dst_tier)
{
    return move_start_stop("qzp_move_to_tier_stop", connd, src_path, path2, dst_tier,
                           [](qz_int32_t cd, const char *j, qz_uint32_t t) {
                               return QZ_CALL_OPTIONAL(qzcl_move_to_tier_stop, cd, j, t);
                           });
}

extern "C" QZP_EXPORT int qzp_move_to_tier_status(qzp_descriptor_t connd, qzp_path_t *src_path, qzp_path_t *path2,
                                                  int32_t dst_tier, uint64_t *bytes_copied, uint8_t *is_complete)
{
    static const char *const name = "qzp_move_to_tier_status";
    // Both outputs are required, as the body writes them without another test.
    if (!conn_and_path(connd, src_path) || path2 != nullptr || !tier_ok(dst_tier) || bytes_copied == nullptr ||
        is_complete == nullptr) {
        _qzp_api_log("Function: %s, Params: Invalid Parameter: connd[%d], src_path[%p], path2[%p], dst_tier[%d], "
                     "bytes_copied[%p], is_complete[%p]",
                     name, connd, _qzp_vp(src_path), _qzp_vp(path2), static_cast<int>(dst_tier), _qzp_vp(bytes_copied),
                     _qzp_vp(is_complete));
        return tier_param_failed(
            name, qz_err_fmt(5008,
                             "Invalid Parameter: connd %d, src_path %p, path2 %p, dst_tier %d, bytes_copied %p, "
                             "is_complete %p",
                             connd, _qzp_vp(src_path), _qzp_vp(path2), static_cast<int>(dst_tier), _qzp_vp(bytes_copied),
                             _qzp_vp(is_complete)));
    }
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], src_path->su_name[%s], src_path->path_name[%s], dst_tier[%d], "
                 "bytes_copied[%p], is_complete[%p]",
                 name, connd, src_path->su_name, src_path->path_name, static_cast<int>(dst_tier), _qzp_vp(bytes_copied),
                 _qzp_vp(is_complete));
    return tier_call(
        name, connd, src_path,
        [&](qz_int32_t cd, const char *j) {
            // The answers are taken into locals, so a failed call leaves *bytes_copied and
            // *is_complete as they were; they are not zeroed beforehand.
            qz_uint64_t moved = 0;
            qz_uint32_t state = 0;
            qz_err_t *e = QZ_CALL_OPTIONAL(qzcl_move_to_tier_status, cd, j, static_cast<qz_uint32_t>(dst_tier), &moved,
                                           &state);
            // Only the low byte of state is handed on, so is_complete carries that byte's value
            // and is not reduced to 0 or 1.
            if (e == nullptr) {
                *bytes_copied = moved;
                *is_complete = static_cast<uint8_t>(state & 0xFFu);
            }
            return e;
        },
        [&](qzp_conn_t *conn, qz_err_t *err) {
            _qzp_log_api_error(conn, 3, err,
                               "%s() failed, src_path %s/%s, dst_tier %d, bytes_copied %p, is_complete %p, Err: %d-%s",
                               name, src_path->su_name, src_path->path_name, static_cast<int>(dst_tier),
                               _qzp_vp(bytes_copied), _qzp_vp(is_complete), qz_errno(err), qz_errstr(err));
        });
}

extern "C" QZP_EXPORT int qzp_mark_for_tier_movement(qzp_descriptor_t connd, qzp_path_t *path, uint32_t flags)
{
    return mark_export("qzp_mark_for_tier_movement", connd, path, flags, 0);
}

extern "C" QZP_EXPORT int qzp_select_file_for_data_movement(qzp_descriptor_t connd, qzp_path_t *path, uint32_t flags)
{
    // Same path as qzp_mark_for_tier_movement, with the select bit added: flags 0 is sent as
    // 0x80000000.
    return mark_export("qzp_select_file_for_data_movement", connd, path, flags, QZP_SELECT_BIT);
}

extern "C" QZP_EXPORT int qzp_cloud_storage_details(qzp_descriptor_t connd, qzp_path_t *path,
                                                    qzp_storage_info_t *storage_info)
{
    static const char *const name = "qzp_cloud_storage_details";
    if (!conn_and_path(connd, path) || storage_info == nullptr) {
        _qzp_api_log("Function: %s, Params: Invalid Parameter", name);
        return tier_param_failed(
            name, qz_err_fmt(5008, "Invalid Parameter: connd %d, path %p, is_direct %p", connd, _qzp_vp(path),
                             _qzp_vp(storage_info)));
    }
    // The version is checked before flags is interpreted, and only 1 is accepted.
    if (storage_info->version != 1) {
        _qzp_api_log("Function: %s, Parameter: Invalid storage_info->version[%d]\n", name,
                     static_cast<int>(storage_info->version));
        return tier_param_failed(name, qz_err_fmt(5008, "Invalid Cloud version info specified %d\n",
                                                  static_cast<int>(storage_info->version)));
    }
    // Two request bits exist: 0x1 asks for direct_read and 0x2 for tier. Values 0 to 3 pass; 0 is
    // accepted too, but then no field is filled.
    if (storage_info->flags >= 4) {
        _qzp_api_log("Function: %s, Parameter: Invalid storage_info->flags[0x%x]\n", name, storage_info->flags);
        return tier_param_failed(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, path %p, storage_info %p",
                                                  connd, _qzp_vp(path), _qzp_vp(storage_info)));
    }
    _qzp_api_set_time();
    // This reads tier and direct_read before they are answered, so a caller should give them a
    // value beforehand, as qzp_get_file_storage_tier_location does with zeros.
    _qzp_api_log("Function: %s  Params: connd[%d] path->su_name[%s] path->path_name[%s] storage_info->flags[0x%x] "
                 "storage_info->tier[%d] storage_info->direct_read[%s]\n",
                 name, connd, path->su_name, path->path_name, storage_info->flags,
                 static_cast<int>(storage_info->tier), storage_info->direct_read != 0 ? "TRUE" : "FALSE");
    return tier_call(
        name, connd, path,
        [&](qz_int32_t cd, const char *j) {
            // The request works on its own record, which keeps the caller's structure unchanged if
            // the call fails.
            qzcl_storage_info_t rec{storage_info->version, storage_info->flags, {0, 0}};
            qz_err_t *e = QZ_CALL_OPTIONAL(qzcl_get_file_tier, cd, j, &rec);
            // word[0] answers bit 0x1 and word[1] answers bit 0x2. A field that was not asked for
            // keeps the caller's value, whatever the record holds.
            if (e == nullptr) {
                if (storage_info->flags & 0x1u)
                    storage_info->direct_read = rec.word[0];
                if (storage_info->flags & 0x2u)
                    storage_info->tier = rec.word[1];
            }
            return e;
        },
        [&](qzp_conn_t *conn, qz_err_t *err) {
            _qzp_log_api_error(conn, 3, err, "%s() failed, path %s/%s, Err: %d-%s", name, path->su_name,
                               path->path_name, qz_errno(err), qz_errstr(err));
        });
}

extern "C" QZP_EXPORT int qzp_get_file_storage_tier_location(qzp_descriptor_t connd, qzp_path_t *path, uint32_t *tier)
{
    // Only tier is checked here, because the inner call never sees it; connd and path are left to
    // qzp_cloud_storage_details.
    if (tier == nullptr)
        return tier_param_failed("qzp_get_file_storage_tier_location",
                                 qz_err_fmt(5008, "Invalid Parameter: connd %d, path %p, tier %p", connd, _qzp_vp(path),
                                            _qzp_vp(tier)));
    // Version 1 with only the tier bit requested; the last two fields start at 0.
    qzp_storage_info_t info{1, 0x2u, 0, 0};
    // The inner export does its own logging, so the trace of this call, its failures included,
    // bears the name qzp_cloud_storage_details.
    int rc = qzp_cloud_storage_details(connd, path, &info);
    // On failure *tier is not written, and the inner return code is passed on unchanged.
    if (rc == 0)
        *tier = info.tier;
    return rc;
}
