// Snapshots of a storage unit, the access tokens another client mounts
// with, the HA state of an appliance pair and its forced failover.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "api/qzp_core_calls.h"
#include "api/qzp_error.h"
#include "api/qzp_frame.h"
#include "api/qzp_path.h"
#include "api/qzp_su.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

// Runs snapshot operations, access tokens and HA queries over the active slot of a connection. The
// exported calls check their arguments, find the connection through a qzp_call, hand
// cd[cur_active_cd] to a core operation and turn the resulting error into a return code. The
// snapshot calls share snap_conn for the lookup, and qzp_get_token gathers its request lists in a
// token_work that frees them when it goes out of scope. A snapshot create may change
// cur_active_cd, which decides where later calls on that connection go. The assertions fix the
// layout of structures shared with applications.
static_assert(sizeof(qzp_snapshot_entry_t) == 88 && offsetof(qzp_snapshot_entry_t, snap_value) == 56 &&
                  offsetof(qzp_snapshot_entry_t, snap_time2) == 72 && offsetof(qzp_snapshot_entry_t, snap_word) == 80,
              "snapshot entry");
// A count of entries stands for the same number of bytes on both sides, though copy_snapshots
// still copies field by field.
static_assert(sizeof(qzp_snapshot_entry_t) == sizeof(qzcl_snapshot_entry_t), "the core's snapshot entry");
static_assert(sizeof(qzp_snapshot_list_t) == 32, "snapshot list");
// Applications pass arrays of these structures, so a changed size would make the loops here step
// through them at the wrong stride. An xattr entry is 1028 bytes: 1024 for the value and 4 for the
// permission.
static_assert(sizeof(qzp_token_path_t) == 24 && sizeof(qzp_token_xattr_t) == 1028 &&
                  sizeof(qzp_token_config_t) == 56,
              "token configuration");
// The member sys_type comes last, at 180, and its 4 bytes complete the 184. It is the one member
// that copy_ha fills for version 3 alone.
static_assert(sizeof(qzp_ha_info_t) == 184 && offsetof(qzp_ha_info_t, local_name) == 20 &&
                  offsetof(qzp_ha_info_t, local_value5) == 92 && offsetof(qzp_ha_info_t, remote_state) == 96 &&
                  offsetof(qzp_ha_info_t, remote_name) == 104 && offsetof(qzp_ha_info_t, remote_value4) == 176 &&
                  offsetof(qzp_ha_info_t, sys_type) == 180,
              "HA information");

// Memory handed to the application (qzpi_free) and work arrays.
#define QZP_MTYPE_CALLER 93
#define QZP_MTYPE_WORK 36
// Counted without the terminator, so a buffer for a name needs at least 51 bytes.
#define QZP_SNAP_NAME_MAX 50
// Token lengths in bytes. The minimum applies to tokens received and to those passed in for
// renewal; the maximum is tested on the latter.
#define QZP_TOKEN_MIN 128u
#define QZP_TOKEN_MAX 20480u
// Limits on the entries of one request, tested before the caller's arrays are walked.
#define QZP_TOKEN_HOSTS_MAX 16u
#define QZP_TOKEN_PATHS_MAX 4u
#define QZP_TOKEN_XATTRS_MAX 4u
// A host name must leave room for its terminator, so 255 characters are the most that fit; an
// xattr value may use all of its 1024 bytes.
#define QZP_TOKEN_HOST_LEN 256
#define QZP_TOKEN_XATTR_LEN 1024
// Five bits, 31 in decimal, which is also the largest value that the permission tests (>= 32) let
// through.
#define QZP_TOKEN_ALL_PERMS 0x1Fu

// API ids of fault injection.
#define QZP_API_SNAPSHOT_CREATE 68
#define QZP_API_SNAPSHOT_EXPIRE 69
#define QZP_API_SNAPSHOT_RENAME 70
#define QZP_API_SNAPSHOT_LIST 71

namespace {

// A failed check with a trace line of its own in place of the frame's.
int check_failed(const char *name, qz_err_t *err, const char *trace_line)
{
    _qzp_api_log_text(trace_line);
    _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

// For errors logged without a connection: null goes to the log in its place. A success passes
// through the exit log as well.
int report_plain(const char *name, qz_err_t *err)
{
    if (err != nullptr)
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

// The scan gives up after 51 bytes, so a string without a terminator is read no further than that.
// A name of 50 characters gives 50 and passes; a longer one gives 51 and fails.
bool snap_name_ok(const char *n) { return n != nullptr && qz_strnlen(n, QZP_SNAP_NAME_MAX + 1) <= QZP_SNAP_NAME_MAX; }

// A connection without an instance counts as index 0. The snapshot operations send this value
// along with the unit's name.
qz_uint32_t kind_of(const qzp_conn_t *c)
{
    return c->instance != nullptr ? _qzp_su_client_type_index(c->instance->client_type) : 0;
}

// The connection, locked, with its current slot checked: 5008 "Invalid
// connection %p" (the record found, if any) otherwise.
qz_err_t *snap_conn(qzp_call &call, qzp_descriptor_t connd, qz_uint32_t api_id, qzp_conn_t **out)
{
    *out = nullptr;
    // Comes before the lookup, so an injected error returns with no connection taken and *out
    // still null.
    if (qz_err_t *err = _qzp_inject(api_id))
        return err;
    qzp_conn_t *conn = nullptr;
    // The slot test runs only if the lookup succeeded, because conn may be null otherwise. Once it
    // has passed, callers may index cd with cur_active_cd.
    if (call.conn(connd, &conn) != nullptr || !_qzp_conn_slot_valid(conn)) {
        // The qzp_call belongs to the caller and would hold the connection until the end of the
        // caller's scope, so it is let go here, before the error travels up.
        call.release();
        return qz_err_fmt(5008, "Invalid connection %p", _qzp_vp(conn));
    }
    *out = conn;
    return nullptr;
}

}  // namespace

// ---- snapshots ----

extern "C" QZP_EXPORT int qzp_snapshot_create(qzp_descriptor_t connd, const char *su_name, const char *snapshot_name,
                                              int64_t retention, uint32_t flags)
{
    static const char *const name = "qzp_snapshot_create";
    // The names have to be proved before the log call below, which prints them with %s.
    if (!_qzp_valid_su_name(su_name, 1) || !snap_name_ok(snapshot_name) || !_qzp_dt_valid(connd))
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, su_name %p, snapshot_name %p", connd,
                                             _qzp_vp(su_name), _qzp_vp(snapshot_name)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], su_name[%s], snapshot_name[%s], retention[%lld], flags[%u]", name,
                 connd, su_name, snapshot_name, static_cast<long long>(retention), flags);
    qzp_call call;
    qzp_conn_t *conn = nullptr;
    // After an error conn is null, and the error line at the end is then logged without a
    // connection.
    qz_err_t *err = snap_conn(call, connd, QZP_API_SNAPSHOT_CREATE, &conn);
    if (err == nullptr) {
        // The snapshot may live on another node: later calls go there.
        qz_int32_t cd = conn->cd[conn->cur_active_cd];
        // The descriptor is passed by address from a local copy, so the core can replace it
        // without touching conn->cd.
        err = QZ_CALL_OPTIONAL(qzcl_qzp_snapshot_create_ext, &cd, su_name, kind_of(conn), snapshot_name, retention);
        qz_int32_t index = -1;
        // The descriptor that came back is searched for in conn->cd, and its position becomes the
        // active slot. With descriptors 5, 8 and 9 in the table and 8 returned, index becomes 1.
        // The starting value of -1 and the range test keep a failed search from setting a slot
        // that cd does not have; the slot then stays as it was and the result is 5004.
        if (err == nullptr && QZ_CALL_OPTIONAL(qzcl_find_indexof_cd, conn->cd, cd, &index) == nullptr && index >= 0 &&
            index < QZP_MAX_CD)
            conn->cur_active_cd = index;
        else if (err == nullptr)
            err = qz_err_fmt(5004, "%s: Connection descriptor not found", name);
    }
    if (err != nullptr)
        _qzp_log_api_error(conn, 3, err, "%s() failed for SUName %s, snapshot: %s, retention: %lld, flags: %d Err: %d-%s",
                           name, su_name, snapshot_name, static_cast<long long>(retention), static_cast<int>(flags),
                           qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

extern "C" QZP_EXPORT int qzp_snapshot_expire(qzp_descriptor_t connd, const char *su_name, const char *snapshot_name,
                                              int64_t retention, uint32_t flags)
{
    static const char *const name = "qzp_snapshot_expire";
    if (!_qzp_valid_su_name(su_name, 1) || snapshot_name == nullptr || !_qzp_dt_valid(connd))
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, su_name %p, snapshot_name %p", connd,
                                             _qzp_vp(su_name), _qzp_vp(snapshot_name)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], su_name[%s], snapshot_name[%s], retention[%lld], flags[%u]", name,
                 connd, su_name, snapshot_name, static_cast<long long>(retention), flags);
    qzp_call call;
    qzp_conn_t *conn = nullptr;
    qz_err_t *err = snap_conn(call, connd, QZP_API_SNAPSHOT_EXPIRE, &conn);
    // Unlike in a create, the descriptor goes by value, so the active slot is the same after the
    // call.
    if (err == nullptr)
        err = QZ_CALL_OPTIONAL(qzcl_qzp_snapshot_expire, conn->cd[conn->cur_active_cd], su_name, kind_of(conn),
                               snapshot_name, retention);
    if (err != nullptr)
        _qzp_log_api_error(conn, 3, err, "%s() failed for SUName %s, snapshot: %s, retention: %lld, flags: %d Err: %d-%s",
                           name, su_name, snapshot_name, static_cast<long long>(retention), static_cast<int>(flags),
                           qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

extern "C" QZP_EXPORT int qzp_snapshot_rename(qzp_descriptor_t connd, const char *su_name,
                                              const char *old_snapshot_name, const char *new_snapshot_name,
                                              uint32_t flags)
{
    static const char *const name = "qzp_snapshot_rename";
    // Both names are held to the limit. The new one will later come back through copy_snapshots,
    // which keeps at most 50 bytes of a name.
    if (!_qzp_valid_su_name(su_name, 1) || !snap_name_ok(old_snapshot_name) || !snap_name_ok(new_snapshot_name) ||
        !_qzp_dt_valid(connd))
        return _qzp_param_failed_exit(name, qz_err_fmt(5008,
                                             "Invalid Parameter: connd %d, su_name %p, old_snapshot_name %p, "
                                             "new_snapshot_name %p",
                                             connd, _qzp_vp(su_name), _qzp_vp(old_snapshot_name), _qzp_vp(new_snapshot_name)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], su_name[%s], old_snapshot_name[%s], new_snapshot_name[%s], "
                 "flags[%#x]",
                 name, connd, su_name, old_snapshot_name, new_snapshot_name, flags);
    qzp_call call;
    qzp_conn_t *conn = nullptr;
    qz_err_t *err = snap_conn(call, connd, QZP_API_SNAPSHOT_RENAME, &conn);
    if (err == nullptr)
        err = QZ_CALL_OPTIONAL(qzcl_qzp_snapshot_rename, conn->cd[conn->cur_active_cd], su_name, kind_of(conn),
                               old_snapshot_name, new_snapshot_name);
    if (err != nullptr)
        _qzp_log_api_error(conn, 3, err,
                           "%s() failed for SUName %s, old snapshot: %s, new snapshot: %s, flags: %#x Err: %d-%s", name,
                           su_name, old_snapshot_name, new_snapshot_name, flags, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

namespace {

// The core's list into the caller's: the caller's array when it has room
// (5002 and the count needed otherwise), else one allocated here.
qz_err_t *copy_snapshots(const char *name, const qzcl_snapshot_list_t &in, qzp_snapshot_list_t *out)
{
    // On entry a non-zero count is the capacity of the caller's array, while zero asks for an
    // allocation. With a capacity of 4 and 6 snapshots the result is 5002 with count set to 6 and
    // the entries untouched. The caller must enlarge the array before trying again, since the next
    // call takes 6 as its capacity.
    if (out->count != 0 && in.count > out->count) {
        qz_err_t *err = qz_err_fmt(5002, "Snapshot List of size %d does not fit into supplied buffer of size %d.",
                                   static_cast<int>(in.count), static_cast<int>(out->count));
        out->count = in.count;
        return err;
    }
    if (out->count == 0) {
        // Widened before the multiplication, so the product is not cut to 32 bits; 3 entries make
        // 264 bytes.
        size_t bytes = static_cast<size_t>(in.count) * sizeof(qzp_snapshot_entry_t);
        // With a count of zero the old pointer has no meaning, so it is dropped without being
        // freed. If there are no snapshots, it stays null.
        out->entries = nullptr;
        if (bytes != 0) {
            out->entries = static_cast<qzp_snapshot_entry_t *>(qz_calloc(in.count, sizeof(qzp_snapshot_entry_t),
                                                                         QZP_MTYPE_CALLER));
            // The caller's count is still 0 at this point, which agrees with the null pointer left
            // in entries.
            if (out->entries == nullptr)
                return qz_err_fmt(5001, "Failed to allocate %ld bytes for snapshot list.", static_cast<long>(bytes));
            qz_log(QZP_API_MODULE, 7, nullptr,
                   "%s(): alloced %ld bytes of memory for snapshot list structure qzp_snapshot_list_t", name,
                   static_cast<long>(bytes));
        }
    }
    // May be less than the capacity passed in; entries beyond the new count keep their old
    // contents.
    out->count = in.count;
    for (qz_uint32_t i = 0; i < in.count; i++) {
        qzp_snapshot_entry_t &e = out->entries[i];
        const qzcl_snapshot_entry_t &s = in.entries[i];
        // Names as long as a create accepts, whole and terminated.
        std::memset(e.snap_name, 0, sizeof(e.snap_name));
        // At most 50 bytes are taken, so a zero from the memset above remains behind the name,
        // short of snap_value at offset 56.
        std::memcpy(e.snap_name, s.name, qz_strnlen(s.name, QZP_SNAP_NAME_MAX));
        e.snap_value = s.snap_value;
        e.snap_time1 = s.snap_time1;
        e.snap_time2 = s.snap_time2;
        e.snap_word = s.snap_word;
    }
    static_assert(sizeof(out->list_words) == sizeof(in.list_value2) + sizeof(in.list_value3), "list words");
    // The values are carried over as raw bytes, the first from word 0 and the second from word 2.
    // memcpy does this without regard to the alignment or type of the words.
    std::memcpy(&out->list_words[0], &in.list_value2, sizeof(in.list_value2));
    std::memcpy(&out->list_words[2], &in.list_value3, sizeof(in.list_value3));
    return nullptr;
}

}  // namespace

extern "C" QZP_EXPORT int qzp_snapshot_list(qzp_descriptor_t connd, const char *su_name,
                                            qzp_snapshot_list_t *snapshot_list, uint32_t flags)
{
    static const char *const name = "qzp_snapshot_list";
    // A count of entries without the array they would go to is refused:
    // the copy would write through a null pointer.
    if (!_qzp_valid_su_name(su_name, 0) || snapshot_list == nullptr || !_qzp_dt_valid(connd) ||
        (snapshot_list->count != 0 && snapshot_list->entries == nullptr))
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, su_name %p, snapshot_list %p", connd,
                                             _qzp_vp(su_name), _qzp_vp(snapshot_list)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], su_name[%s], snapshot_list[%p], count[%u], flags[%u]", name, connd,
                 su_name, _qzp_vp(snapshot_list), snapshot_list->count, flags);
    qzp_call call;
    qzp_conn_t *conn = nullptr;
    qz_err_t *err = snap_conn(call, connd, QZP_API_SNAPSHOT_LIST, &conn);
    // This check reads the connection, so it has to wait for the lookup and is skipped if that
    // failed.
    if (err == nullptr)
        err = qzp_validate_su_for_client_type(conn, su_name);
    if (err == nullptr) {
        // Zeroed, so that a null entries pointer afterwards means the core allocated nothing.
        qzcl_snapshot_list_t list{};
        err = QZ_CALL_OPTIONAL(qzcl_qzp_snapshot_list, conn->cd[conn->cur_active_cd], su_name, kind_of(conn), &list);
        if (err == nullptr)
            err = copy_snapshots(name, list, snapshot_list);
        // The pointer decides, not the error: the core's array must go back also when the copy was
        // refused, as with 5002.
        if (list.entries != nullptr) {
            qz_log(QZP_API_MODULE, 7, nullptr,
                   "%s(): freeing %ld bytes of memory for snapshot list structure qzcl_snapshot_list_t", name,
                   static_cast<long>(list.count * sizeof(qzcl_snapshot_entry_t)));
            qz_free(list.entries);
        }
    }
    if (err != nullptr)
        _qzp_log_api_error(conn, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

// ---- tokens ----

namespace {

// A token's bytes are wiped before their memory goes back.
void wipe(void *p, size_t n)
{
    // Stores through a volatile pointer may not be dropped by the compiler. A plain memset just
    // before a free could be, because nothing reads the memory again.
    volatile unsigned char *b = static_cast<volatile unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        b[i] = 0;
}

// Takes a length, so it also works on fixed fields that carry no terminator. A value holding one
// of these characters could be taken apart into several in the request.
bool has_separator(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (s[i] == '|' || s[i] == ',' || s[i] == ';')
            return true;
    return false;
}

// The three lists of a token request, as the remote operation takes them.
struct token_work {
    qzcl_token_host_t *hosts = nullptr;
    qzcl_token_path_t *paths = nullptr;
    qzcl_token_user_t *users = nullptr;
    // Each count stays 0 until its list is complete, so a non-zero count vouches for all entries
    // below it.
    qz_uint32_t n_hosts = 0, n_paths = 0, n_users = 0;
    token_work() = default;
    // Copying is ruled out because two objects would free the same three arrays.
    token_work(const token_work &) = delete;
    token_work &operator=(const token_work &) = delete;
    // Lets token_hosts, token_paths and token_xattrs return an error in the middle of their work
    // and leave their arrays where they are.
    ~token_work()
    {
        qz_free(hosts);
        qz_free(paths);
        qz_free(users);
    }
};

qz_err_t *token_hosts(const qzp_token_config_t *cfg, token_work *w)
{
    // No hosts is a valid request, leaving a null list with a count of 0; only option 0x4 in
    // qzp_get_token insists on one.
    if (cfg->num_hosts == 0)
        return nullptr;
    if (cfg->num_hosts > QZP_TOKEN_HOSTS_MAX)
        return qz_err_fmt(5008, "Configuration Parameter failure, Host count = %d > max Host count = %d",
                          static_cast<int>(cfg->num_hosts), static_cast<int>(QZP_TOKEN_HOSTS_MAX));
    if (cfg->hosts == nullptr)
        return qz_err_fmt(5008, "Configuration Parameter failure, Host Buffer = NULL");
    // All names are checked before memory is taken, so the copying loop further down has no
    // failure of its own.
    for (qz_uint32_t i = 0; i < cfg->num_hosts; i++) {
        const char *h = cfg->hosts[i];
        // A name must leave its 256-byte field room for the terminator.
        size_t n = qz_strnlen(h, QZP_TOKEN_HOST_LEN);
        // A length of 256 means that no terminator was found inside the field. The message prints
        // with precision n for the same reason: h may not be terminated.
        if (n < 1 || n >= QZP_TOKEN_HOST_LEN || has_separator(h, n))
            return qz_err_fmt(5008, "Invalid Client Hostname %.*s", static_cast<int>(n), h);
    }
    w->hosts = static_cast<qzcl_token_host_t *>(qz_calloc(cfg->num_hosts, sizeof(qzcl_token_host_t), QZP_MTYPE_WORK));
    if (w->hosts == nullptr)
        return qz_err_fmt(5001, "Failed to allocate memory for client hostname buffer.");
    for (qz_uint32_t i = 0; i < cfg->num_hosts; i++)
        qz_safe_strncpy(w->hosts[i].name, cfg->hosts[i], sizeof(w->hosts[i].name));
    w->n_hosts = cfg->num_hosts;
    return nullptr;
}

qz_err_t *token_paths(const qzp_token_config_t *cfg, token_work *w)
{
    if (cfg->num_paths == 0)
        return nullptr;
    if (cfg->num_paths > QZP_TOKEN_PATHS_MAX)
        return qz_err_fmt(5008, "Configuration Parameter failure, Path count = %d > max Path count = %d",
                          static_cast<int>(cfg->num_paths), static_cast<int>(QZP_TOKEN_PATHS_MAX));
    if (cfg->paths == nullptr)
        return qz_err_fmt(5008, "Configuration Parameter failure, Path and Permission Buffer = NULL");
    // Taken before the entries are checked, because the joined paths are built in place. After an
    // error the array stays in w for its destructor.
    w->paths = static_cast<qzcl_token_path_t *>(qz_calloc(cfg->num_paths, sizeof(qzcl_token_path_t), QZP_MTYPE_WORK));
    if (w->paths == nullptr)
        return qz_err_fmt(5001, "Failed to allocate memory for client paths buffer.");
    for (qz_uint32_t i = 0; i < cfg->num_paths; i++) {
        const qzp_token_path_t &p = cfg->paths[i];
        if (p.su_name == nullptr || p.path_name == nullptr)
            return qz_err_fmt(5008, "Invalid File Pathname %s", "(null)");
        // These are plain pointers and not fixed fields, so the caller must terminate both
        // strings.
        size_t su = std::strlen(p.su_name), pn = std::strlen(p.path_name);
        // Either part may hold a separator of the appliance's request, and
        // neither may climb; the unit "*" (every unit) is a name like any.
        if (su == 0 || su + pn + 16 > QZP_PATH_LEN - 1 || has_separator(p.su_name, su) ||
            has_separator(p.path_name, pn) || _qzp_name_climbs(p.su_name) || _qzp_name_climbs(p.path_name))
            return qz_err_fmt(5008, "Invalid File Pathname %s", p.path_name);
        std::snprintf(w->paths[i].path, sizeof(w->paths[i].path), "%s/%s", p.su_name, p.path_name);
        // Permissions are five bits wide: 0x1F passes and 0x20 is refused.
        if (p.permission >= 32)
            return qz_err_fmt(5008, "Invalid File Permission %x", p.permission);
        w->paths[i].mask = p.permission;
    }
    for (qz_uint32_t i = 0; i < cfg->num_paths; i++) {
        bool all = std::strcmp(w->paths[i].path, "*/") == 0;
        if (all && cfg->num_paths > 1)
            return qz_err_fmt(5008, "Invalid File Pathname %s", cfg->paths[i].path_name);
        if (all && w->paths[i].mask != QZP_TOKEN_ALL_PERMS)
            return qz_err_fmt(5008, "Invalid File Pathname/Permission combination %s-%x", w->paths[i].path,
                              w->paths[i].mask);
    }
    w->n_paths = cfg->num_paths;
    return nullptr;
}

// Called for version 2 configurations only. Its entries end up in the users list of the request.
qz_err_t *token_xattrs(const qzp_token_config_t *cfg, token_work *w)
{
    if (cfg->num_xattrs == 0)
        return nullptr;
    if (cfg->num_xattrs > QZP_TOKEN_XATTRS_MAX)
        return qz_err_fmt(5008, "Configuration xattr failure, xattr count = %d > max xattr count = %d",
                          static_cast<int>(cfg->num_xattrs), static_cast<int>(QZP_TOKEN_XATTRS_MAX));
    if (cfg->xattrs == nullptr)
        return qz_err_fmt(5008, "Configuration Parameter failure, xattr and Permission Buffer = NULL");
    w->users = static_cast<qzcl_token_user_t *>(qz_calloc(cfg->num_xattrs, sizeof(qzcl_token_user_t), QZP_MTYPE_WORK));
    if (w->users == nullptr)
        return qz_err_fmt(5001, "Failed to allocate memory for client xattrs buffer.");
    for (qz_uint32_t i = 0; i < cfg->num_xattrs; i++) {
        const qzp_token_xattr_t &x = cfg->xattrs[i];
        size_t n = qz_strnlen(x.value, QZP_TOKEN_XATTR_LEN);
        // A value that fills its field without a terminator gives n = 1024 and is accepted, unlike
        // a host name of full length. The message therefore bounds its output by n.
        if (n < 1 || has_separator(x.value, n))
            return qz_err_fmt(5008, "Invalid extended attribute value  %.*s", static_cast<int>(n), x.value);
        if (x.permission >= 32)
            return qz_err_fmt(5008, "Invalid extended attributes permission %x", x.permission);
        // Exactly n bytes are copied, with no terminator added; the bytes behind them are whatever
        // qz_calloc left there.
        std::memcpy(w->users[i].name, x.value, n);
        // The permission travels in the member called id.
        w->users[i].id = x.permission;
    }
    w->n_users = cfg->num_xattrs;
    return nullptr;
}

}  // namespace

extern "C" QZP_EXPORT int qzp_get_token(qzp_descriptor_t connd, uint32_t token_version,
                                        const qzp_token_config_t *token_config_p, void **token, uint32_t *token_len)
{
    static const char *const name = "qzp_get_token";
    // Both output pointers are proved before any work starts. They are written only at the very
    // end, after a success, so on an error the caller's variables keep their values.
    if (!_qzp_dt_valid(connd) || token_config_p == nullptr || token == nullptr || token_len == nullptr) {
        qz_err_t *err = qz_err_fmt(5008, "Invalid Parameter: connd %d token_config_p %p token_version %d, token_len %p token %p",
                                   connd, _qzp_vp(token_config_p), static_cast<int>(token_version), _qzp_vp(token_len), _qzp_vp(token));
        char line[128];
        std::snprintf(line, sizeof(line), "Function: %s Params: Invalid Parameter Connection Descriptor or Token Config",
                      name);
        return check_failed(name, err, line);
    }
    _qzp_api_set_time();
    _qzp_api_log("Function: %s Params: connd[%d] token_config_p[%p]  token_version[%d] token_len[%p] token[%p]", name,
                 connd, _qzp_vp(token_config_p), static_cast<int>(token_version), _qzp_vp(token_len), _qzp_vp(token));
    if (token_version != 1 && token_version != 2) {
        qz_err_t *err = qz_err_fmt(5008, "Invalid token configuration version number = %d", static_cast<int>(token_version));
        char line[128];
        std::snprintf(line, sizeof(line), "Function: %s, Params: Invalid Parameter Token Configuration", name);
        return check_failed(name, err, line);
    }
    const qzp_token_config_t *cfg = token_config_p;
    char check[64];
    std::snprintf(check, sizeof(check), "Invalid connection descriptor %d", connd);
    // Declared outside the inner block, so the request lists outlive the remote call and are freed
    // when the function returns.
    token_work w;
    void *got = nullptr;
    qz_uint32_t len = 0;
    qz_err_t *err = nullptr;
    {
        // The inner block limits the use of the connection to the checks and the remote call.
        // Examining and copying the token afterwards does not need it.
        qzp_call call;
        qzp_conn_t *conn = nullptr;
        if (call.conn(connd, &conn) != nullptr)
            err = qz_err_fmt(5008, "%s", check);
        if (err == nullptr)
            err = token_hosts(cfg, &w);
        if (err == nullptr)
            err = token_paths(cfg, &w);
        // With version 1 the xattr members are not read, and the users list goes out empty.
        if (err == nullptr && token_version == 2)
            err = token_xattrs(cfg, &w);
        // Only bits 0x2 and 0x4 may be set: 0x6 passes, while 0x1 and 0x8 are refused.
        if (err == nullptr && (cfg->options & ~0x6u) != 0)
            err = qz_err_fmt(5008, "Invalid Token Options 0x%02x", cfg->options);
        // Looking clients up in DNS needs at least one client. The test relies on n_hosts and so
        // has to follow token_hosts.
        if (err == nullptr && (cfg->options & 0x4u) != 0 && w.n_hosts == 0)
            err = qz_err_fmt(5008, "Invalid Token 0ptions 0x%02x: DNS lookup configured when no client is configured",
                             cfg->options);
        if (err == nullptr) {
            // These three only borrow the arrays; w still owns them and frees them later.
            qzcl_token_hosts_t hosts{w.n_hosts, w.hosts};
            qzcl_token_paths_t paths{w.n_paths, w.paths};
            qzcl_token_users_t users{w.n_users, w.users};
            err = QZ_CALL_OPTIONAL(qzcl_get_token, conn->cd[conn->cur_active_cd], &hosts, &paths, &users,
                                   cfg->token_word1, cfg->token_word2, cfg->options, &got, &len);
        }
    }
    // A call that succeeded is still turned into a failure if the token is too short: a length of
    // 127 gives 5009, 128 passes.
    if (err == nullptr && len < QZP_TOKEN_MIN)
        err = qz_err_fmt(5009, "Invalid Token len = %d < Min token length of %d", static_cast<int>(len),
                         static_cast<int>(QZP_TOKEN_MIN));
    if (err == nullptr && got == nullptr)
        err = qz_err_fmt(5009, "Invalid Token Returned");
    if (err == nullptr) {
        // The caller gets a copy in memory of the type that qzpi_free takes, which leaves the
        // core's buffer free to be wiped and released here.
        void *out = qz_malloc(len, QZP_MTYPE_CALLER);
        if (out == nullptr) {
            err = qz_err_fmt(5001, "Failed to allocate %ld bytes for token.", static_cast<long>(len));
        } else {
            std::memcpy(out, got, len);
            *token = out;
            *token_len = len;
            qz_log(QZP_API_MODULE, 7, nullptr, "%s(): Received Token of Length = %d", name, static_cast<int>(len));
        }
    }
    // Independent of err, so a token that failed a check or could not be copied is wiped too. The
    // wipe must come first, as the memory may not be touched after qz_free.
    if (got != nullptr) {
        wipe(got, len);
        qz_free(got);
    }
    return report_plain(name, err);
}

namespace {

// The token's own length: the decimal number it begins with (at most six
// digits are read, more would exceed the largest token anyway).
bool token_prefix_len(const void *token, qz_uint32_t *len)
{
    const char *p = static_cast<const char *>(token);
    qz_uint32_t v = 0;
    int digits = 0;
    // Reading stops at the first character that is not a digit: 2, 5, 6 and then a letter builds
    // 2, 25, 256. Six digits give at most 999999, so v cannot overflow its 32 bits.
    while (digits < 6 && p[digits] >= '0' && p[digits] <= '9') {
        v = v * 10 + static_cast<qz_uint32_t>(p[digits] - '0');
        digits++;
    }
    *len = v;
    // False only if there was no digit at all. A number 0 counts as read and is left to the
    // caller's minimum test.
    return digits > 0;
}

}  // namespace

extern "C" QZP_EXPORT int qzp_extend_token(qzp_descriptor_t connd, void **token, uint32_t token_duration_sec,
                                           uint32_t options)
{
    static const char *const name = "qzp_extend_token";
    // The order matters, since *token may be read only once token is known not to be null. Option
    // bits other than 0x1 are refused.
    if (!_qzp_dt_valid(connd) || token == nullptr || *token == nullptr || (options & ~0x1u) != 0) {
        qz_err_t *err = qz_err_fmt(5008, "Invalid Parameter: connd %d token %p token_duration_sec %u options 0x%02x",
                                   connd, _qzp_vp(token), token_duration_sec, options);
        char line[192];
        std::snprintf(line, sizeof(line),
                      "Function: %s Params: Invalid Parameter connd %d token %p token_duration_sec %u options 0x%02x",
                      name, connd, _qzp_vp(token), token_duration_sec, options);
        return check_failed(name, err, line);
    }
    _qzp_api_set_time();
    _qzp_api_log("Function: %s Params: connd[%d] token[%p] token_duration_sec[%u] options[%02x]", name, connd,
                 _qzp_vp(token), token_duration_sec, options);
    char check[64];
    std::snprintf(check, sizeof(check), "Invalid connection descriptor %d", connd);
    qz_err_t *err = nullptr;
    // The caller's size is the token's own: the renewed one may fill
    // exactly that many bytes and no more.
    qz_uint32_t len = 0;
    // No length is passed in, so it is read from the token's text and held to its limits before
    // the remote call. A token that begins with 64 gives 5009, one that begins with 30000 gives
    // 5008.
    if (!token_prefix_len(*token, &len))
        err = qz_err_fmt(5008, "Invalid Token: no length prefix");
    else if (len < QZP_TOKEN_MIN)
        err = qz_err_fmt(5009, "Invalid Token len = %u < Min token length of %u", len, QZP_TOKEN_MIN);
    else if (len > QZP_TOKEN_MAX)
        err = qz_err_fmt(5008, "Token length %u larger than maximum expected %u", len, QZP_TOKEN_MAX);
    if (err == nullptr) {
        qzp_call call;
        qzp_conn_t *conn = nullptr;
        if (call.conn(connd, &conn) != nullptr) {
            err = qz_err_fmt(5008, "%s", check);
        } else {
            // The call writes its result into len, so the old length is kept for the comparison
            // and the messages.
            const qz_uint32_t size = len;
            err = QZ_CALL_OPTIONAL(qzcl_extend_token, conn->cd[conn->cur_active_cd], token, token_duration_sec,
                                   options, &len);
            // The appliance renewed it at another length: the remote layer
            // took nothing, and the caller's token stands.
            if (err != nullptr && options == 0 && qz_errno(err) == QZ_ERR_NOMEM &&
                std::strstr(qz_errstr(err), "Size of token changed") != nullptr)
                err = qz_err_fmt(5009, "Invalid Token len: the renewed token's length differs from %u", size);
            // With options 0 the length must come back unchanged: 4096 before and 4100 after gives
            // 5009. With option 0x1 the lengths are not compared.
            if (err == nullptr && options == 0 && len != size)
                err = qz_err_fmt(5009, "Invalid Token len = %u, expected %u", len, size);
        }
    }
    if (err == nullptr && options == 0) {
        if (len < QZP_TOKEN_MIN)
            err = qz_err_fmt(5009, "Invalid Token len = %u < Min token length of %u", len, QZP_TOKEN_MIN);
        else if (*token == nullptr)
            err = qz_err_fmt(5009, "NULL Token Returned");
        else
            qz_log(QZP_API_MODULE, 7, nullptr, "%s(): Received Token of Length = %u", name, len);
    }
    return report_plain(name, err);
}

// ---- HA ----

namespace {

void copy_ha(const qzcl_ha_info_t &in, qzp_ha_info_t *out)
{
    // The named fields by name; the appliance's unnamed values one by one
    // in the record's order, the u8 fields narrowing theirs.
    out->enabled = in.enabled;
    out->local_state = in.local_state;
    out->local_value1 = in.f6;
    out->local_value2 = in.f7;
    qz_safe_strncpy(out->local_name, in.local_text, sizeof(out->local_name));
    out->local_value3 = in.f5;
    out->local_value4 = in.f9;
    // Keeps the low byte only: 1 stays 1, but 0x101 would come out as 1 too.
    out->local_value5 = static_cast<qz_uint8_t>(in.f13);
    out->local_enabled = static_cast<qz_uint8_t>(in.local_enabled);
    out->remote_state = in.remote_state;
    out->remote_value1 = in.f14;
    qz_safe_strncpy(out->remote_name, in.remote_text, sizeof(out->remote_name));
    out->remote_value2 = in.f12;
    out->remote_value3 = in.f16;
    out->remote_value4 = static_cast<qz_uint8_t>(in.f18);
    out->remote_enabled = static_cast<qz_uint8_t>(in.remote_enabled);
    // A version 2 caller finds sys_type as it was before the call.
    if (in.version == 3)
        out->sys_type = in.last_word;
}

}  // namespace

extern "C" QZP_EXPORT int qzp_get_ha_info(qzp_descriptor_t connd, qzp_ha_info_t *ha_info)
{
    static const char *const name = "qzp_get_ha_info";
    char line[128];
    if (!_qzp_dt_valid(connd)) {
        std::snprintf(line, sizeof(line), "Function: %s, Params: Invalid Parameter connd = %d", name, connd);
        return check_failed(name, qz_err_fmt(5008, "Invalid Parameter: connd %d", connd), line);
    }
    if (ha_info == nullptr) {
        std::snprintf(line, sizeof(line), "Function: %s, Params: Invalid Parameter ha_info = NULL", name);
        return check_failed(name, qz_err_fmt(5008, "Invalid Parameter: ha_info = NULL"), line);
    }
    // The caller must set version before the call to say which form it wants. It is an input that
    // copy_ha leaves alone, and a wrong one has an error code of its own, 5045.
    if (ha_info->version != 2 && ha_info->version != 3) {
        std::snprintf(line, sizeof(line), "Function: %s, Params: Invalid Parameter ha_info version = %u", name,
                      ha_info->version);
        return check_failed(name, qz_err_fmt(5045, "Invalid ha_info version = %u", ha_info->version), line);
    }
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], ha_info = %p", name, connd, _qzp_vp(ha_info));
    // Taken once, so the request and the exit line go by the same version.
    const qz_uint32_t version = ha_info->version;
    qz_err_t *err = nullptr;
    {
        qzp_call call;
        qzp_conn_t *conn = nullptr;
        if (call.conn(connd, &conn) != nullptr) {
            err = qz_err_fmt(5008, "Invalid connection descriptor = %d", connd);
        } else {
            // The core fills a local record, and copy_ha runs only after a success, so an error
            // leaves ha_info as the caller passed it.
            qzcl_ha_info_t rec{};
            rec.version = version;
            if ((err = QZ_CALL_OPTIONAL(qzcl_get_ha_info, conn->cd[conn->cur_active_cd], &rec)) == nullptr)
                copy_ha(rec, ha_info);
        }
    }
    if (err != nullptr)
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    // The exit line for version 3 also shows sys_type; after an error that is the value the caller
    // passed in.
    if (version == 3)
        return _qzp_log_exit_va(name, err, "sys_type[%d]", static_cast<int>(ha_info->sys_type));
    return _qzp_log_exit(name, err);
}

extern "C" QZP_EXPORT int qzpi_failover_qzr(qzp_descriptor_t connd)
{
    static const char *const name = "qzpi_failover_qzr";
    _qzp_api_set_time();
    qz_err_t *err = nullptr;
    if (!_qzp_dt_valid(connd)) {
        err = qz_err_fmt(5008, "Invalid Parameter: connd %d", connd);
    } else {
        qzp_call call;
        qzp_conn_t *conn = nullptr;
        // The slot is tested along with the lookup, because cd is indexed with cur_active_cd
        // straight after.
        if (call.conn(connd, &conn) != nullptr || !_qzp_conn_slot_valid(conn)) {
            err = qz_err_fmt(5008, "Invalid connection: connd %d", connd);
        } else {
            // Read once, so the state query and the failover go to the same descriptor.
            qz_int32_t cd = conn->cd[conn->cur_active_cd];
            qzcl_ha_info_t rec{};
            rec.version = 3;
            err = QZ_CALL_OPTIONAL(qzcl_get_ha_info, cd, &rec);
            // Only a pair whose both halves are up and enabled can fail over.
            if (err == nullptr && !(rec.enabled == 1 && rec.local_state == 4 && rec.local_enabled == 1 &&
                                    rec.remote_state == 7 && rec.remote_enabled == 1))
                err = qz_err_fmt(5007,
                                 "QZR not HA active: enabled = %d, local state = %d, remote state = %d, local enabled "
                                 "= %d, remote enabled = %d",
                                 static_cast<int>(rec.enabled), static_cast<int>(rec.local_state),
                                 static_cast<int>(rec.remote_state), static_cast<int>(rec.local_enabled),
                                 static_cast<int>(rec.remote_enabled));
            // Reached with no error only if the query worked and all five values matched; a single
            // mismatch, such as remote_enabled = 0, has already set 5007.
            if (err == nullptr) {
                // The caller sees 5040 for any failure of the failover itself, while the core's
                // own number and text are kept in the message.
                if (qz_err_t *f = QZ_CALL_OPTIONAL(qzcl_failover_qzr, cd))
                    err = qz_err_fmt(5040, "FAILED calling qzcl_failover_qzr, status = %d %s", qz_errno(f),
                                     qz_errstr(f));
            }
        }
    }
    // Success returns 0 without an exit line, and a failure returns the bare error number, as
    // neither goes through _qzp_log_exit.
    if (err == nullptr)
        return 0;
    _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    return qz_errno(err);
}
