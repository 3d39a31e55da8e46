// Directory exports: directory streams, the appliance's recursive delete,
// and the search of an entry by part of its name.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "api/qzp_core_calls.h"
#include "api/qzp_error.h"
#include "api/qzp_path.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

// Gives callers directory streams, recursive deletes and a search by partial name on top of the
// client core's optional calls. An open stream is a file record in the descriptor table whose
// cl_fd holds the core's stream number; opening inserts the record, reading and positioning reach
// it through dir_call, and closing marks it dead and retires it. A recursive delete runs as a job
// on the appliance: starting it yields a number parsed from the job's key, and the status call
// rebuilds the key from that number to poll it. The name search is a loop over qzp_readdir and
// shares the stream's position with it.
static_assert(sizeof(qzp_dirent_t) == 1032 && offsetof(qzp_dirent_t, d_off) == 4 &&
                  offsetof(qzp_dirent_t, d_reserved) == 8 && offsetof(qzp_dirent_t, d_type) == 9 &&
                  offsetof(qzp_dirent_t, d_name) == 10,
              "directory entry record");

// The start parses this prefix off the job key and the status call puts it back, so both must use
// the same text: handle 1234 stands for the key "dynamic.sfs.rmdirrf.1234".
#define QZP_RMDIR_RF_PREFIX "dynamic.sfs.rmdirrf."
#define QZP_JOB_KEY_LEN 256
// Longest name handed out, without its terminator. A name of 1020 bytes puts the null at
// d_name[1020], byte 10 + 1020 = 1030 of the 1032-byte record.
#define QZP_DIR_NAME_MAX 1020

namespace {

// The file form on a directory stream: its record looked up and its
// connection locked, then body(stream handle); the failure line unless
// quiet(err).
template <typename Body, typename Quiet>
int dir_call(const char *name, qzp_descriptor_t dd, qz_uint32_t api_id, Body body, Quiet quiet)
{
    // An injected error skips both the lookup and the body; file then stays null and the failure
    // is logged without a connection.
    qz_err_t *err = api_id != 0 ? _qzp_inject(api_id) : nullptr;
    qzp_call call;
    qzp_file_t *file = nullptr;
    // Whatever the reason the lookup failed, the caller sees 5008.
    if (err == nullptr && call.file(dd, &file) != nullptr)
        err = qz_err_fmt(5008, "Invalid Input");
    if (err == nullptr)
        err = body(file->cl_fd);
    // quiet holds back the log line alone; the error's number still goes back to the caller.
    if (err != nullptr && !quiet(err))
        _qzp_log_api_error(file != nullptr ? file->conn : nullptr, 3, err, "%s() failed, Err: %d-%s", name,
                           qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

// For calls where no error is an expected outcome, so each failure gets its log line.
bool never(qz_err_t *) { return false; }

}  // namespace

// Joins the path and opens the core stream under the connection, then publishes the record in the
// descriptor table. *ret_dd is -1 from the first step and holds a descriptor only if every step
// succeeds.
extern "C" QZP_EXPORT int qzp_open_dir(qzp_descriptor_t connd, qzp_path_t *path, qzp_descriptor_t *ret_dd)
{
    static const char *const name = "qzp_open_dir";
    // Must come before the parameter log below, which reads through path.
    if (!_qzp_dt_valid(connd) || !_qzp_path_args_valid(path) || ret_dd == nullptr)
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, path %p, ret_dd %p", connd, _qzp_vp(path),
                                             _qzp_vp(ret_dd)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], path->su_name[%s], path->path_name[%s], ret_dd[%p]", name, connd,
                 path->su_name, path->path_name, _qzp_vp(ret_dd));
    *ret_dd = -1;
    qzp_path_call pc;
    qzp_conn_t *conn = nullptr;
    qzp_file_t *dir = nullptr;
    char joined[QZP_PATH_LEN];
    qz_err_t *err = pc.begin(connd, 36, "Invalid Input");
    if (err == nullptr) {
        // Kept apart from pc for the failure line below; it stays null when begin() fails.
        conn = pc.conn;
        err = _qzp_join_path(path, 0, "Invalid Input", joined);
    }
    if (err == nullptr && (dir = _qzp_allocate_file()) == nullptr)
        err = qz_err_fmt(5001, "Failed to allocate memory.");
    if (err == nullptr) {
        dir->conn = conn;
        dir->filecopy_src_fd = 0;
        // Holds no stream number until the core has opened one.
        dir->cl_fd = -1;
        // The record is not in the table yet, so nobody else can hold it and a plain free is
        // enough.
        if ((err = QZ_CALL_OPTIONAL(qzcl_opendir, pc.slot(), joined, &dir->cl_fd)) != nullptr) {
            qz_free(dir);
            dir = nullptr;
        }
    }
    if (err == nullptr) {
        // The table is never entered while a connection is held.
        pc.call.release();
        // Until the insert succeeds this function still owns the stream and the record, so a
        // failure has to close the one and free the other. Once inserted, the record can be
        // reached by other callers and is not touched here again.
        if (_qzp_dt_insert(&dir->hdr, ret_dd) != 0 || *ret_dd == -1) {
            (void)QZ_CALL_OPTIONAL(qzcl_closedir, dir->cl_fd);
            qz_free(dir);
            *ret_dd = -1;
            err = qz_err_fmt(5001, "Failed to allocate memory.");
        }
    }
    if (err != nullptr)
        _qzp_log_api_error(conn, 3, err, "%s() failed, su_name=%s, path_name=%s, Err: %d-%s", name, path->su_name,
                           path->path_name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit_desc(name, err, *ret_dd);
}

// Returns one entry per call and moves the stream on. The end of the directory comes back as
// QZ_ERR_EMPTY, so a caller's loop must tell that number from real failures.
extern "C" QZP_EXPORT int qzp_readdir(qzp_descriptor_t qzp_dd, qzp_dirent_t *ret_dirent)
{
    static const char *const name = "qzp_readdir";
    if (!_qzp_dt_valid(qzp_dd) || ret_dirent == nullptr)
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: qzp_dd %d, ret_dirent %p", qzp_dd,
                                             _qzp_vp(ret_dirent)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: qzp_dd[%d], ret_dirent[%p]", name, qzp_dd, _qzp_vp(ret_dirent));
    return dir_call(
        name, qzp_dd, 38,
        [&](qz_int32_t fd) {
            // The core fills a local entry, so a failed read leaves the caller's record as it was.
            qzcl_dirent_t ent{};
            qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_readdir, fd, &ent);
            if (err != nullptr)
                return err;
            // By the asserted layout d_ino and d_off have four bytes each; qzp_telldir gives the
            // position as a 64-bit value.
            ret_dirent->d_ino = ent.inode;
            ret_dirent->d_off = ent.offset;
            ret_dirent->d_reserved = 0;
            ret_dirent->d_type = ent.type;
            // The bound keeps n at 1020 or less even if no null is found, so the copy and the
            // terminator both stay inside d_name; a longer name is cut. Bytes after the terminator
            // keep what the caller had there.
            size_t n = qz_strnlen(ent.name, QZP_DIR_NAME_MAX);
            std::memcpy(ret_dirent->d_name, ent.name, n);
            ret_dirent->d_name[n] = '\0';
            return static_cast<qz_err_t *>(nullptr);
        },
        // The end of the directory is how every listing ends, not a failure.
        [](qz_err_t *e) { return qz_errno(e) == QZ_ERR_EMPTY; });
}

extern "C" QZP_EXPORT int qzp_seekdir(qzp_descriptor_t qzp_dd, int64_t offset)
{
    static const char *const name = "qzp_seekdir";
    if (!_qzp_dt_valid(qzp_dd))
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: qzp_dd %d, offset %lld", qzp_dd,
                                             static_cast<long long>(offset)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: qzp_dd[%d], offset[%lld]", name, qzp_dd, static_cast<long long>(offset));
    // The core takes an unsigned position, so -1 would arrive there as 18446744073709551615. It is
    // refused before the stream is looked up.
    if (offset < 0) {
        qz_err_t *err = qz_err_fmt(5008, "Invalid Input");
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
        return _qzp_log_exit(name, err);
    }
    return dir_call(
        name, qzp_dd, 41,
        [&](qz_int32_t fd) { return QZ_CALL_OPTIONAL(qzcl_seekdir, fd, static_cast<qz_uint64_t>(offset)); }, never);
}

extern "C" QZP_EXPORT int qzp_telldir(qzp_descriptor_t qzp_dd, uint64_t *ret_offset)
{
    static const char *const name = "qzp_telldir";
    if (!_qzp_dt_valid(qzp_dd) || ret_offset == nullptr)
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: qzp_dd %d, ret_offset %p", qzp_dd,
                                             _qzp_vp(ret_offset)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: qzp_dd[%d], ret_offset[%p]", name, qzp_dd, _qzp_vp(ret_offset));
    return dir_call(
        name, qzp_dd, 40,
        [&](qz_int32_t fd) {
            // The caller's word changes only on success.
            qz_uint64_t pos = 0;
            qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_telldir, fd, &pos);
            if (err == nullptr)
                *ret_offset = pos;
            return err;
        },
        never);
}

extern "C" QZP_EXPORT int qzp_rewinddir(qzp_descriptor_t qzp_dd)
{
    static const char *const name = "qzp_rewinddir";
    if (!_qzp_dt_valid(qzp_dd))
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: qzp_dd %d", qzp_dd));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: qzp_dd[%d]", name, qzp_dd);
    return dir_call(
        name, qzp_dd, 39, [&](qz_int32_t fd) { return QZ_CALL_OPTIONAL(qzcl_rewinddir, fd); }, never);
}

// Does its own lookup and locking instead of using dir_call, because it must mark the record dead
// under the mutex and then retire it from the table after the unlock.
extern "C" QZP_EXPORT int qzp_close_dir(qzp_descriptor_t qzp_dd)
{
    static const char *const name = "qzp_close_dir";
    if (!_qzp_dt_valid(qzp_dd))
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: qzp_dd %d", qzp_dd));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: qzp_dd[%d]", name, qzp_dd);
    qz_err_t *err = nullptr;
    qzp_conn_t *conn = nullptr;
    // A reference that keeps the record alive through the retire; it is given back at the end on
    // every path.
    qzp_dt_hdr_t *rec = _qzp_dt_get(qzp_dd);
    auto *dir = reinterpret_cast<qzp_file_t *>(rec);
    // The order matters: the magic proves this is a file record before its connection is read and
    // locked, as other kinds of record share the table.
    if (rec == nullptr || rec->magic != QZP_FILE_MAGIC || _qzp_lock_file_conn(dir) != nullptr) {
        err = qz_err_fmt(5008, "Invalid Input");
    } else {
        // Taken while the record is live, so the unlock below does not depend on a record already
        // marked dead.
        conn = dir->conn;
        // A failure here does not stop the teardown: the record is still marked dead and retired,
        // and the error is returned afterwards.
        err = QZ_CALL_OPTIONAL(qzcl_closedir, dir->cl_fd);
        if (err != nullptr)
            qz_log(QZP_API_MODULE, 3, nullptr, "%s: QZP Disconnect failed: %s[%d]", name, qz_errstr(err),
                   qz_errno(err));
        // Dead before the mutex goes: no one reaches the closed stream's
        // number again, which a later open may reuse.
        _qzp_file_mark_dead(dir);
        // Unlocked before the retire, since the table must not be entered with a connection held.
        qz_mutex_unlock(&conn->conn_mutex);
        // Out of the table now; the last holder's release frees it.
        qz_errno_t rc = _qzp_dt_retire(qzp_dd, rec);
        // The core's close error, when there is one, wins over the retire error.
        if (rc != 0 && err == nullptr)
            err = qz_err_fmt(rc, "QZP_REMOVE_PTR failed");
    }
    // Also needed when the checks failed, for instance on a descriptor of another kind.
    if (rec != nullptr)
        _qzp_dt_put(qzp_dd, rec);
    if (err != nullptr)
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

// ---- recursive delete ----

namespace {

// The start under the connection: its failure is reported here and
// returned as an error of the same number.
qz_err_t *rmdir_rf_start_internal(qzp_descriptor_t connd, const qzp_path_t *path, char *key)
{
    static const char *const name = "_qzp_rmdir_rf_start_internal";
    // The fixed text has 44 characters and an int prints as 11 at most, so 56 bytes with the null
    // fit.
    char check[64];
    std::snprintf(check, sizeof(check), "Invalid connection ptr from connection desc %d", connd);
    qzp_path_call pc;
    char joined[QZP_PATH_LEN];
    qz_err_t *err = pc.begin(connd, 0, check);
    // An empty path_name would delete the whole unit.
    if (err == nullptr)
        err = _qzp_join_path(path, 1, "Invalid Input", joined);
    // key arrives as a bare pointer, so the caller's buffer must really have QZP_JOB_KEY_LEN
    // bytes.
    if (err == nullptr)
        err = QZ_CALL_OPTIONAL(qzcl_rmdir_rf_start, pc.slot(), joined, key, QZP_JOB_KEY_LEN);
    if (err != nullptr)
        _qzp_log_api_error(pc.conn, 3, err, "%s() failed, Path %s/%s, Err: %d-%s", name, path->su_name,
                           path->path_name, qz_errno(err), qz_errstr(err));
    return err;
}

}  // namespace

// Starts the delete and returns without waiting for it. The handle is the number at the end of the
// job key and is meant for qzp_rmdir_rf_status.
extern "C" QZP_EXPORT int qzp_rmdir_rf_start(qzp_descriptor_t connd, qzp_path_t *path, uint64_t *handle)
{
    static const char *const name = "qzp_rmdir_rf_start";
    if (!_qzp_dt_valid(connd) || !_qzp_path_args_valid(path) || handle == nullptr)
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, path %p, handle %p", connd, _qzp_vp(path),
                                             _qzp_vp(handle)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], path->su_name[%s], path->path_name[%s], handle[%p]", name, connd,
                 path->su_name, path->path_name, _qzp_vp(handle));
    qz_err_t *err = _qzp_inject(60);
    if (err != nullptr)
        return _qzp_log_exit(name, err);
    char key[QZP_JOB_KEY_LEN] = "";
    if ((err = rmdir_rf_start_internal(connd, path, key)) != nullptr)
        return _qzp_log_exit(name, qz_err_fmt(qz_errno(err), "_qzp_rmdir_rf_start_internal failed: connd %d, path %s/%s",
                                              connd, path->su_name, path->path_name));
    // The parser below needs a terminated string, whatever the core wrote into the last byte.
    key[sizeof(key) - 1] = '\0';
    // The job has already been started by now, so an error here means that its handle could not be
    // read, not that nothing is being deleted.
    if ((err = _qzp_parse_job_key(key, QZP_RMDIR_RF_PREFIX, handle, "Invalid rmdirrf key: %s",
                                  "Invalid rmdir_rf key timestamp: %s")) != nullptr)
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

// Polls the job until it finishes, fails or the timeout in seconds runs out. Running out of time
// is not an error: the call returns 0 with *complete at 0, so callers must look at both. A timeout
// of 0 asks exactly once.
extern "C" QZP_EXPORT int qzp_rmdir_rf_status(qzp_descriptor_t connd, qzp_path_t *path, uint64_t handle,
                                              uint32_t timeout, uint8_t *complete)
{
    static const char *const name = "qzp_rmdir_rf_status";
    if (!_qzp_dt_valid(connd) || !_qzp_path_args_valid(path) || complete == nullptr)
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, complete %p", connd, _qzp_vp(complete)));
    _qzp_api_set_time();
    auto h = static_cast<unsigned long long>(handle);
    _qzp_api_log("Function: %s, Params: connd[%d], path->su_name[%s], path->path_name[%s], handle[%llu], "
                 "timeout[%u], complete[%p]",
                 name, connd, path->su_name, path->path_name, h, timeout, _qzp_vp(complete));
    char key[QZP_JOB_KEY_LEN];
    // The prefix has 20 characters and a 64-bit number at most 20 digits, so the key takes up to
    // 41 bytes with its null.
    std::snprintf(key, sizeof(key), "%s%llu", QZP_RMDIR_RF_PREFIX, h);
    char check[48];
    std::snprintf(check, sizeof(check), "No QZP connp for connd %d", connd);
    char joined[QZP_PATH_LEN];
    qzp_path_call pc;
    qz_err_t *err = pc.begin(connd, 0, check);
    if (err == nullptr)
        err = _qzp_join_path(path, 0, "Invalid Input", joined);
    // Waited seconds; the waits add up to exactly the timeout: 1 second
    // first when it is odd, 2 seconds at every other pass.
    qz_uint64_t waited = 0;
    // With a timeout of 5 the waits are 1, 2 and 2, and the job is asked at 0, 1, 3 and 5 seconds;
    // with 4 they are 2 and 2, asked at 0, 2 and 4.
    while (err == nullptr) {
        qz_uint32_t state = 0;
        // The slot is read anew on each pass, because the pause gave up the connection in between.
        err = QZ_CALL_OPTIONAL(qzcl_rmdir_rf_status, pc.slot(), key, &state, joined);
        if (err != nullptr) {
            qz_log(QZP_API_MODULE, 3, nullptr, "%s: failed with Error: %s[%d]", name, qz_errstr(err), qz_errno(err));
            break;
        }
        // 1 means finished; any other state counts as still running.
        if (state == 1) {
            qz_log(QZP_API_MODULE, 6, nullptr, "%s: completed successfully for handle[%llu], key [%s]", name, h, key);
            *complete = 1;
            break;
        }
        qz_log(QZP_API_MODULE, 6, nullptr, "%s: still in progress for handle[%llu], key [%s]", name, h, key);
        *complete = 0;
        // Tested after the poll, so the job is asked once more when the full timeout has passed.
        if (waited >= timeout)
            break;
        unsigned step = waited == 0 && (timeout & 1u) != 0 ? 1u : 2u;
        // Asleep without the connection: every other call on it goes on.
        err = pc.pause(connd, step, check);
        // The sum is 64 bits wide, so it cannot wrap even with the largest timeout: 1 + 2 *
        // 2147483647 is exactly 4294967295. An error from the pause ends the loop at its
        // condition.
        waited += step;
    }
    if (err != nullptr)
        _qzp_log_api_error(pc.conn, 3, err, "%s() failed, su_name=%s, path_name=%s, Err: %d-%s", name, path->su_name,
                           path->path_name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

// The blocking form: starts the job, then waits in the status call. Both steps are the exported
// functions, so they check and log on their own, and a failure is passed on under the same number.
extern "C" QZP_EXPORT int qzp_rmdir_rf(qzp_descriptor_t connd, qzp_path_t *path)
{
    static const char *const name = "qzp_rmdir_rf";
    if (!_qzp_dt_valid(connd) || !_qzp_path_args_valid(path))
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, path %p", connd, _qzp_vp(path)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], path->su_name[%s], path->path_name[%s]", name, connd, path->su_name,
                 path->path_name);
    qz_err_t *err = _qzp_inject(60);
    qz_uint64_t handle = 0;
    qz_uint8_t done = 0;
    int rc = 0;
    if (err == nullptr && (rc = qzp_rmdir_rf_start(connd, path, &handle)) != 0)
        err = qz_err_fmt(rc, "qzp_rmdir_rf_start failed: connd %d, path %s/%s, handle %llu", connd, path->su_name,
                         path->path_name, static_cast<unsigned long long>(handle));
    // In seconds, about 136 years, so a return of 0 from the status call in practice means the
    // delete finished and done is not tested.
    const qz_uint32_t forever = 0xFFFFFFFFu;
    if (err == nullptr && (rc = qzp_rmdir_rf_status(connd, path, handle, forever, &done)) != 0)
        err = qz_err_fmt(rc, "qzp_rmdir_rf_status failed: connd %d, path %s/%s, handle %llu, timeout %u, rmdir_rf_done %d",
                         connd, path->su_name, path->path_name, static_cast<unsigned long long>(handle), forever,
                         static_cast<int>(done));
    return _qzp_log_exit(name, err);
}

// ---- an entry by part of its name ----

namespace {
// Entries the name search passes over; without this, a search for "snap" could stop at
// ".snapshot". The comparison is exact, so ".snapshot2" is an ordinary name.
bool special_name(const char *n)
{
    return std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0 || std::strcmp(n, ".stravo") == 0 ||
           std::strcmp(n, ".snapshot") == 0;
}

// The stream's connection slot, when the record and its connection are
// still live.
bool stream_slot(qzp_descriptor_t dd, qz_int32_t *cd)
{
    // This reference keeps the record valid while its connection is locked and read.
    qzp_dt_hdr_t *rec = _qzp_dt_get(dd);
    bool ok = false;
    if (rec != nullptr && rec->magic == QZP_FILE_MAGIC) {
        auto *f = reinterpret_cast<qzp_file_t *>(rec);
        if (_qzp_lock_virtual_connection(f->conn) == nullptr) {
            // The slot is copied under the mutex because the active one may change. *cd may be
            // written even when the result is false, so callers must go by the result.
            ok = _qzp_conn_slot_valid(f->conn);
            *cd = f->conn->cd[f->conn->cur_active_cd];
            qz_mutex_unlock(&f->conn->conn_mutex);
        }
    }
    if (rec != nullptr)
        _qzp_dt_put(dd, rec);
    return ok;
}
}  // namespace

// Finds the first entry whose name contains partial_name and copies the whole name out. The scan
// starts at the stream's current position and leaves it after the match, so a second call goes on
// to later entries; rewind first to search the whole directory. Without a match the buffer holds
// an empty string.
extern "C" QZP_EXPORT int qzpi_ksv_resolve_filename(qzp_descriptor_t qzp_dd, const char *partial_name, char *buffer,
                                                    uint32_t length)
{
    static const char *const name = "qzpi_ksv_resolve_filename";
    // A zero length is refused because the next step writes buffer[0].
    if (!_qzp_dt_valid(qzp_dd) || partial_name == nullptr || buffer == nullptr || length == 0) {
        qz_log(QZP_API_MODULE, 6, nullptr, "%s() failed, PartialName %s, Err: %d", name, _qzp_text(partial_name), 5008);
        return 5008;
    }
    _qzp_api_set_time();
    buffer[0] = '\0';
    int result = 0, count = 0;
    for (;;) {
        qzp_dirent_t ent;
        // Each read looks the descriptor up afresh, so a stream closed during the scan ends it
        // with 5008.
        int rc = qzp_readdir(qzp_dd, &ent);
        // Counts reads, not candidates: special names and the final failing read are included. A
        // directory of ".", ".." and "a.dat" gives 3 when "a" is found and 4 when nothing matches.
        count++;
        if (rc != 0) {
            // Reaching the end means that no name matched; other errors pass through unchanged.
            result = rc == QZ_ERR_EMPTY ? QZ_ERR_UNMATCHED : rc;
            break;
        }
        if (special_name(ent.d_name))
            continue;
        // Case matters, the match may be anywhere in the name, and the first hit in the stream's
        // order wins. An empty partial_name matches the first ordinary entry.
        if (std::strstr(ent.d_name, partial_name) != nullptr) {
            qz_safe_strncpy(buffer, ent.d_name, length);
            break;
        }
    }
    qz_log(QZP_API_MODULE, 6, nullptr, "%s found -> returning result: %d count: %d full_filename '%s'",
           "resolve_filename", result, count, buffer);
    qz_int32_t cd = -1;
    // The appliance's log gets the line only if the stream and its connection are still live;
    // either way the result stays the same.
    if (stream_slot(qzp_dd, &cd)) {
        char line[256];
        // A name can be far longer than this line; snprintf cuts it in the log, while the caller's
        // buffer is unaffected.
        std::snprintf(line, sizeof(line), "%s result: %d, count %d, full filename '%s'", "resolve_filename", result,
                      count, buffer);
        (void)qzcl_log_to_qzos(cd, 0, 5, line);
    }
    if (result != 0)
        qz_log(QZP_API_MODULE, 6, nullptr, "%s() failed, PartialName %s, Err: %d", name, partial_name, result);
    return result;
}
