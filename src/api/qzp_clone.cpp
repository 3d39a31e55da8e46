// Copies the appliance makes itself: clones of a path (waited for, or
// started and followed by handle), file copies between open files with
// their status, stop and statistics, the replica and base-file records, and
// the fast copy of one open file onto another.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "api/qzp_core_calls.h"
#include "api/qzp_error.h"
#include "api/qzp_path.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

// The struct is part of the exported interface, so its layout is pinned here: size begins at byte
// 8, duration at byte 40, and the whole ends at 48. Adding, widening or moving a field stops the
// build instead of making qzp_get_filecopy_stats_ext write to the wrong places in a caller's
// buffer.
static_assert(sizeof(qzp_filecopy_stats_t) == 48 && offsetof(qzp_filecopy_stats_t, size) == 8 &&
                  offsetof(qzp_filecopy_stats_t, duration) == 40,
              "file-copy statistics");
// Only the sizes are compared. The order of the fields is not checked, which is why the results
// are copied member by member and not as one block.
static_assert(sizeof(qzcl_filecopy_stats_t) == sizeof(qzp_filecopy_stats_t), "the core's file-copy statistics");

// A clone is followed by a text key made of this prefix and the handle in decimal. The start
// parses the number out of the key and the status call builds the key again, so handle 1700 stands
// for "dynamic.sfs.clone.1700" both ways.
#define QZP_CLONE_KEY_PREFIX "dynamic.sfs.clone."
// Ample for a key built here: 18 characters of prefix, at most 20 digits of a 64-bit handle and
// the terminator make 39 bytes.
#define QZP_JOB_KEY_LEN 256
// Bits 0x1, 0x2, 0x4 and 0x8 are accepted. A higher bit, such as 0x10, fails the call with 5008
// before a clone is started.
#define QZP_CLONE_FLAGS_MASK 0xFu
// Tells the API to return once the clone is started. It is acted on in this file alone and
// clone_flags does not pass it on.
#define QZP_CLONE_ASYNC 0x4u
// The longest host name a 256-byte field holds with its terminator.
#define QZP_HOST_MAX 255
// The lowest version reported by the connection at which qzp_clone_status goes on; below it the
// call ends with 5045.
#define QZP_CLONE_STATUS_MIN_VERSION 13u
#define QZP_BASE_FILE_MIN_VERSION 18u

// API ids of fault injection.
#define QZP_API_CLONE 46
#define QZP_API_FILECOPY_START 43
#define QZP_API_FILECOPY_STATUS 45
// Both statistics exports use this id, so a fault injected under it reaches qzp_get_filecopy_stats
// and qzp_get_filecopy_stats_ext alike.
#define QZP_API_GET_FILECOPY_STATS 72
#define QZP_API_FILECOPY_REGION_START 93

namespace {

// %p expects a void pointer, and a variadic call does not convert a typed one by itself.
const void *vp(const void *p) { return p; }
// %llu expects exactly unsigned long long, while the 64-bit typedef may be another type of the
// same width on some platforms.
unsigned long long ull(qz_uint64_t v) { return static_cast<unsigned long long>(v); }

// A host name's length without reading past a 256-byte field's worth.
size_t host_len(const char *host) { return qz_strnlen(host, QZP_HOST_MAX + 1); }

// ---- clones ----

// The appliance's clone flags for the API's.
qz_uint32_t clone_flags(qz_uint32_t flags)
{
    // The two sets of bits are numbered differently, so the API's value must not be handed over as
    // it stands: the API's 0x2 becomes 0x8, while the API's own 0x8 becomes the update flag. Flags
    // 0x9 give force and update together, and 0x5 gives force alone because the async bit has no
    // counterpart.
    qz_uint32_t out = 0;
    if (flags & 0x1u)
        out |= QZCL_CLONE_FLAG_FORCE;
    if (flags & 0x2u)
        out |= 0x8u;
    if (flags & 0x8u)
        out |= QZCL_CLONE_FLAG_UPDATE;
    return out;
}

// Compares both names byte for byte. Two spellings that differ in case or in a doubled separator
// count as different paths here and go on to the appliance. The arguments must have passed
// _qzp_path_args_valid first, since strcmp needs real strings.
bool same_path(const qzp_path_t *a, const qzp_path_t *b)
{
    return std::strcmp(a->su_name, b->su_name) == 0 && std::strcmp(a->path_name, b->path_name) == 0;
}

// The start, under the connection pc holds: the key the appliance answers
// must begin with the prefix and continue in decimal digits only.
qz_err_t *clone_start_internal(qzp_path_call &pc, const qzp_path_t *src_path, const qzp_path_t *dst_path,
                               qz_uint32_t flags, qz_uint64_t *handle)
{
    char src[QZP_PATH_LEN], dst[QZP_PATH_LEN];
    qz_err_t *err = _qzp_join_path(src_path, 0, "Invalid Input", src);
    // An empty destination name would replace the unit itself.
    if (err == nullptr)
        err = _qzp_join_path(dst_path, 1, "Invalid Input", dst);
    // Covers both joins. The second is skipped when the first fails, so the first error is the one
    // reported and neither buffer is used half prepared.
    if (err != nullptr)
        return err;
    char key[QZP_JOB_KEY_LEN] = "";
    if ((err = QZ_CALL_OPTIONAL(qzcl_clone_start, pc.slot(), src, dst, clone_flags(flags), key, sizeof(key))) !=
        nullptr)
        return err;
    // The parse reads the key as a string. Forcing the last byte to zero bounds that read even if
    // the answer filled all 256 bytes.
    key[sizeof(key) - 1] = '\0';
    // The handle is stored by the parse, so it has a meaning only when this returns null. The two
    // texts tell a wrong prefix from a bad number after it.
    return _qzp_parse_job_key(key, QZP_CLONE_KEY_PREFIX, handle, "Invalid clone key: %s",
                              "Invalid clone key timestamp: %s");
}

// Asks until the clone is done or timeout seconds have been waited: 1
// second first when the timeout is odd, 2 at every other pass, the
// connection released while asleep (other calls on it go on).
qz_err_t *clone_status_internal(qzp_path_call &pc, qzp_descriptor_t connd, const qzp_path_t *src_path,
                                const qzp_path_t *dst_path, qz_uint64_t handle, qz_uint32_t timeout,
                                qz_uint8_t *complete, const char *check_text)
{
    static const char *const name = "_qzp_clone_status_internal";
    char src[QZP_PATH_LEN], dst[QZP_PATH_LEN];
    // The paths are joined once, before the loop, because they do not change between passes. A
    // failure here leaves err set, the loop below is never entered and the appliance is not asked.
    qz_err_t *err = _qzp_join_path(src_path, 0, "Invalid Input", src);
    if (err == nullptr)
        err = _qzp_join_path(dst_path, 0, "Invalid Input", dst);
    char key[QZP_JOB_KEY_LEN];
    std::snprintf(key, sizeof(key), "%s%llu", QZP_CLONE_KEY_PREFIX, ull(handle));
    // Counts only the seconds slept, not the time the status calls themselves take, so the real
    // wait can be longer than timeout.
    qz_uint64_t waited = 0;
    // The condition also ends the loop when pause reports an error at the foot of a pass. In that
    // case no further status call is made with a connection that may be gone.
    while (err == nullptr) {
        qz_uint32_t done = 0;
        // The slot is asked for anew on every pass, because the connection was let go during the
        // sleep and may have changed meanwhile. One failed query ends the wait; it is not tried
        // again.
        if ((err = QZ_CALL_OPTIONAL(qzcl_clone_status, pc.slot(), key, &done, src, dst)) != nullptr) {
            qz_log(QZP_API_MODULE, 3, nullptr, "%s: Clone Status failed with Error: %s[%d]", name, qz_errstr(err),
                   qz_errno(err));
            break;
        }
        // Exactly 1 counts as finished. Another value is taken as still running, and the wait goes
        // on.
        if (done == 1) {
            qz_log(QZP_API_MODULE, 6, nullptr, "%s: Clone completed successfully for key [%s]", name, key);
            *complete = 1;
            break;
        }
        qz_log(QZP_API_MODULE, 6, nullptr, "%s: Clone still in progress for key [%s]", name, key);
        *complete = 0;
        // Tested after the query and not before it, so a timeout of 0 still asks once and returns
        // the present state. Running out of time is no error: err stays null and only *complete,
        // left at 0, shows that the clone is unfinished.
        if (waited >= timeout)
            break;
        // Starting an odd timeout with 1 second makes the steps add up to it exactly. With 5 the
        // total goes 1, 3, 5 and the appliance is asked four times; with 4 it goes 2, 4 and is
        // asked three times.
        unsigned step = waited == 0 && (timeout & 1u) != 0 ? 1u : 2u;
        err = pc.pause(connd, step, check_text);
        waited += step;
    }
    return err;
}

// The clone family's failure line, on the connection: looked up for the
// report alone when the failure came before it was.
void clone_report(const char *name, qzp_descriptor_t connd, qzp_conn_t *held, qz_err_t *err,
                  const qzp_path_t *src_path, const qzp_path_t *dst_path)
{
    // Declared at the top of the function so that a connection found through it is still held when
    // the log lines below use it.
    qzp_call lookup;
    qzp_conn_t *conn = held;
    // The lookup is only for the report, so its own failure is dropped and the original error is
    // logged without a connection. An invalid descriptor is not looked up at all.
    if (conn == nullptr && _qzp_dt_valid(connd) && lookup.conn(connd, &conn) != nullptr)
        conn = nullptr;
    // This is also reached when the path check itself has failed, so the paths are tested again
    // before their names are read. With either one bad, the shorter line is written.
    if (_qzp_path_args_valid(src_path) && _qzp_path_args_valid(dst_path))
        _qzp_log_api_error(conn, 3, err, "%s() failed, SrcPath %s/%s, DstPath %s/%s, Err: %d-%s", name,
                           src_path->su_name, src_path->path_name, dst_path->su_name, dst_path->path_name,
                           qz_errno(err), qz_errstr(err));
    else
        _qzp_log_api_error(conn, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
}

}  // namespace

// Runs in two stages under one qzp_path_call: start the clone and obtain its handle, then, unless
// the async bit is set, poll the handle until the clone is done. qzp_clone and qzp_clone_start are
// thin wrappers that choose the flags, so a change here affects all three exports.
extern "C" QZP_EXPORT int qzp_clone_with_flags(qzp_descriptor_t connd, const qzp_path_t *src_path,
                                               const qzp_path_t *dst_path, uint32_t flags, uint64_t *handle)
{
    static const char *const name = "qzp_clone_with_flags";
    // The last test demands a handle exactly when the async bit is set. Flags 0x4 with a null
    // handle would start a clone nobody could follow, and flags 0x0 with a handle suggests a
    // caller who expects not to wait; both give 5008.
    if (!_qzp_dt_valid(connd) || !_qzp_path_args_valid(src_path) || !_qzp_path_args_valid(dst_path) ||
        (flags & ~QZP_CLONE_FLAGS_MASK) != 0 || (handle != nullptr) != ((flags & QZP_CLONE_ASYNC) != 0)) {
        // Only the addresses go into the message. The strings behind them are not read, since the
        // pointers may be what is wrong.
        qz_err_t *err = qz_err_fmt(5008, "Invalid Parameter: connd %d, src_path %p, dst_path %p, handle %p, flags %#x",
                                   connd, vp(src_path), vp(dst_path), vp(handle), flags);
        _qzp_param_failed(name, err);
        clone_report(name, connd, nullptr, err, src_path, dst_path);
        return _qzp_log_exit(name, err);
    }
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], src_path->su_name[%s], src_path->path_name[%s], "
                 "dst_path->su_name[%s], dst_path->path_name[%s], flags[%#x], handle[%p]",
                 name, connd, src_path->su_name, src_path->path_name, dst_path->su_name, dst_path->path_name, flags,
                 vp(handle));
    // Fault injection comes before the shortcut for equal paths, so an injected error is seen even
    // when source and destination are the same. The shortcut in turn comes before the connection
    // is looked up.
    qz_err_t *err = _qzp_inject(QZP_API_CLONE);
    // A clone onto itself is already there: nothing to copy.
    if (err == nullptr && same_path(src_path, dst_path))
        return _qzp_log_exit(name, nullptr);
    qzp_path_call pc;
    if (err == nullptr)
        err = pc.begin(connd, 0, "Invalid connection");
    // Takes the handle when the caller gave no place for it. The waiting stage below polls with
    // this variable, which works because waiting and a null handle go together by the parameter
    // check.
    qz_uint64_t h = 0;
    if (err == nullptr && (err = clone_start_internal(pc, src_path, dst_path, flags, handle != nullptr ? handle : &h)) !=
                              nullptr) {
        // The cause is logged before the record gives way to the summary.
        qz_log(QZP_API_MODULE, 3, nullptr, "%s() failed, Err: %d-%s", "_qzp_clone_start_internal", qz_errno(err),
               qz_errstr(err));
        // The number of the original error is kept and only its text is replaced, so callers still
        // see the cause's code while the message names the paths and flags.
        err = qz_err_fmt(qz_errno(err),
                         "_qzp_clone_start_internal failed: connd %d, src_path %s/%s, dst_path %s/%s, flags %#x, "
                         "handle %llu",
                         connd, src_path->su_name, src_path->path_name, dst_path->su_name, dst_path->path_name, flags,
                         ull(handle != nullptr ? *handle : h));
    }
    // The same connection object is carried from the start into the wait. It is not held
    // throughout, as clone_status_internal lets go of it while it sleeps.
    if (err == nullptr && (flags & QZP_CLONE_ASYNC) == 0) {
        // The largest 32-bit value, about 136 years in seconds, so in practice only completion or
        // an error ends the wait. It is odd, so the first pause lasts 1 second and a short clone
        // returns sooner.
        const qz_uint32_t forever = 0xFFFFFFFFu;
        qz_uint8_t done = 0;
        if ((err = clone_status_internal(pc, connd, src_path, dst_path, h, forever, &done, "Invalid connection")) !=
            nullptr)
            err = qz_err_fmt(qz_errno(err),
                             "_qzp_clone_status_internal failed: connd %d, src_path %s/%s, dst_path %s/%s, handle "
                             "%llu, timeout %u, clone_done %d",
                             connd, src_path->su_name, src_path->path_name, dst_path->su_name, dst_path->path_name,
                             ull(h), forever, static_cast<int>(done));
    }
    // pc.conn is passed so that the report uses the connection already held. If it is still null
    // because the call failed earlier, clone_report looks the descriptor up itself.
    if (err != nullptr)
        clone_report(name, connd, pc.conn, err, src_path, dst_path);
    return _qzp_log_exit(name, err);
}

// The async bit is always set, so handle must not be null, and success means only that the clone
// was started. Overwrite adds the force bit: 0x4 becomes 0x5.
extern "C" QZP_EXPORT int qzp_clone_start(qzp_descriptor_t connd, const qzp_path_t *src_path,
                                          const qzp_path_t *dst_path, bool overwrite, uint64_t *handle)
{
    return qzp_clone_with_flags(connd, src_path, dst_path, overwrite ? 0x5u : 0x4u, handle);
}

// Neither value holds the async bit and the handle is null, so the call returns after the clone
// has finished or failed. Overwrite selects the force bit.
extern "C" QZP_EXPORT int qzp_clone(qzp_descriptor_t connd, const qzp_path_t *src_path, const qzp_path_t *dst_path,
                                    bool overwrite)
{
    return qzp_clone_with_flags(connd, src_path, dst_path, overwrite ? 0x1u : 0x0u, nullptr);
}

// Follows a clone begun by qzp_clone_start, using the handle it returned together with the same
// two paths. A return of 0 says that the question was answered, not that the clone is done; the
// caller must look at *complete, which is 0 when timeout seconds passed first.
extern "C" QZP_EXPORT int qzp_clone_status(qzp_descriptor_t connd, const qzp_path_t *src_path,
                                           const qzp_path_t *dst_path, uint64_t handle, uint32_t timeout,
                                           uint8_t *complete)
{
    static const char *const name = "qzp_clone_status";
    if (!_qzp_dt_valid(connd) || complete == nullptr || !_qzp_path_args_valid(src_path) ||
        !_qzp_path_args_valid(dst_path)) {
        qz_err_t *err = qz_err_fmt(5008, "Invalid Parameter: connd %d, src_path %p, dst_path %p, complete %p", connd,
                                   vp(src_path), vp(dst_path), vp(complete));
        _qzp_param_failed(name, err);
        clone_report(name, connd, nullptr, err, src_path, dst_path);
        return _qzp_log_exit(name, err);
    }
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], src_path->su_name[%s], src_path->path_name[%s], "
                 "dst_path->su_name[%s], dst_path->path_name[%s], handle[%llu], timeout[%u], complete[%p]",
                 name, connd, src_path->su_name, src_path->path_name, dst_path->su_name, dst_path->path_name,
                 ull(handle), timeout, vp(complete));
    // The text is used twice, by begin and by each pause in the loop, so the buffer has to live as
    // long as the wait. 23 characters, a descriptor of up to 11 and the terminator need 35 of the
    // 48 bytes.
    char check[48];
    std::snprintf(check, sizeof(check), "No QZP connp for connd %d", connd);
    qzp_path_call pc;
    qz_err_t *err = pc.begin(connd, 0, check, false);
    if (err == nullptr) {
        // If the core has no version query, the version counts as 0 and the call is refused as
        // incompatible instead of trying a status request that might not be understood.
        qz_uint32_t version = qzcl_get_qzr_max_version != nullptr ? qzcl_get_qzr_max_version(pc.slot()) : 0u;
        if (version < QZP_CLONE_STATUS_MIN_VERSION) {
            qz_log(QZP_API_MODULE, 6, nullptr, "%s: Incompatible Version. QZOS Stravo RPC Version %d [Max %d]", name,
                   static_cast<int>(version), static_cast<int>(QZP_CLONE_STATUS_MIN_VERSION));
            err = qz_err_fmt(5045, "Incompatible Version");
        }
    }
    if (err == nullptr) {
        // Done only once the version is accepted, so a refused call leaves the connection's
        // current file as it was.
        _qzp_reset_conn_current_file(pc.conn);
        if ((err = clone_status_internal(pc, connd, src_path, dst_path, handle, timeout, complete, check)) != nullptr)
            err = qz_err_fmt(qz_errno(err),
                             "_qzp_clone_status_internal failed: connd %d, src_path %s/%s, dst_path %s/%s, handle "
                             "%llu, timeout %u, clone_done %d",
                             connd, src_path->su_name, src_path->path_name, dst_path->su_name, dst_path->path_name,
                             ull(handle), timeout, static_cast<int>(*complete));
    }
    if (err != nullptr)
        clone_report(name, connd, pc.conn, err, src_path, dst_path);
    return _qzp_log_exit(name, err);
}

// ---- file copies ----

namespace {

// The job-log entries of a copy's two sides, when the instance keeps them.
void copy_jobs(const qzp_file_t *src, const qzp_file_t *dst)
{
    // Taken from the source's connection alone; its setting decides for both sides. No instance,
    // job logging switched off or a core without the function all mean that nothing is recorded,
    // and the copy itself is unaffected.
    const qzp_instance_t *inst = src->conn->instance;
    if (inst == nullptr || inst->job_log == 0 || qzcl_vplovi_set_job_by_fd == nullptr)
        return;
    qzcl_vplovi_set_job_by_fd(src->conn->cd[src->conn->cur_active_cd], 4, src->cl_fd);
    qzcl_vplovi_set_job_by_fd(dst->conn->cd[dst->conn->cur_active_cd], 5, dst->cl_fd);
}

// Both files looked up and their connections locked (5008 bad_text
// otherwise), the source made current, then body(src, dst).
template <typename Body>
qz_err_t *two_file_call(qzp_call &call, qzp_descriptor_t src_fd, qzp_descriptor_t dst_fd, const char *bad_text,
                        qzp_file_t **src_out, Body body)
{
    // The locks belong to call, not to this function, so they are still held after it returns.
    // That lets the exports log with src->conn before they release. Body runs with both
    // connections locked and may change fields of either file.
    qzp_file_t *src = nullptr, *dst = nullptr;
    if (call.two_files(src_fd, dst_fd, &src, &dst) != nullptr)
        return qz_err_fmt(5008, "%s", bad_text);
    *src_out = src;
    // *src_out is set just before this, so when this step fails the caller can still name the
    // source's connection in its report. When the lookup failed, *src_out stays null and the
    // report goes without one.
    if (qz_err_t *err = _qzp_make_file_current(src))
        return err;
    return body(src, dst);
}

// The start of both file-copy exports after their checks.
int copy_start(const char *name, qzp_descriptor_t src_fd, qzp_descriptor_t dst_fd, qz_uint64_t src_offset,
               qz_uint64_t length, const char *host)
{
    // Holds both connections from the lookup to the release below. The test for an existing
    // pairing, the start and the new pairing therefore form one step, and two threads cannot both
    // start a copy onto the same destination.
    qzp_call call;
    qzp_file_t *src = nullptr;
    qz_err_t *err = two_file_call(call, src_fd, dst_fd, "Invalid internal file descriptor", &src,
                                  [&](qzp_file_t *s, qzp_file_t *d) {
                                      // -1 means unpaired. A destination takes one copy at a time:
                                      // a second start gives 5012 until qzp_filecopy_stop has set
                                      // the field back.
                                      if (d->filecopy_src_fd != -1)
                                          return qz_err_fmt(5012, "Destination file descriptor is already "
                                                                  "associated with valid source file descriptor.");
                                      qz_err_t *e = QZ_CALL_OPTIONAL(qzcl_filecopy_region_start, s->cl_fd, src_offset,
                                                                     length, d->cl_fd, host);
                                      // Runs before the result is looked at, so the job entries
                                      // are made for a failed start too.
                                      copy_jobs(s, d);
                                      // The pairing is recorded only after a successful start; a
                                      // failed one leaves the destination free for another try.
                                      // The public descriptor is stored and not a pointer, so
                                      // qzp_filecopy_stop resolves it through the table again.
                                      if (e == nullptr)
                                          d->filecopy_src_fd = src_fd;
                                      return e;
                                  });
    if (err != nullptr)
        _qzp_log_api_error(src != nullptr ? src->conn : nullptr, 3, err, "%s() failed, Err: %d-%s", name,
                           qz_errno(err), qz_errstr(err));
    // Must follow the report above, which reads src->conn; the exit line needs only the
    // descriptors.
    call.release();
    return _qzp_log_exit_src_dst(name, err, src_fd, dst_fd);
}

// A failed host-length check: its own trace line.
int host_too_long(const char *name, size_t len)
{
    // The length logged is at most 256, because host_len stops there. It says that the limit was
    // passed, not by how much.
    qz_err_t *err = qz_err_fmt(5008, "Hostname length > %d", QZP_HOST_MAX);
    _qzp_api_log("Function: %s, Params: Invalid Parameter: alternate_dst_host length %d > Max length %d", name,
                 static_cast<int>(len), QZP_HOST_MAX);
    _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

}  // namespace

extern "C" QZP_EXPORT int qzp_filecopy_region_start(qzp_descriptor_t src_fd, uint64_t src_region_offset,
                                                    uint64_t region_len, qzp_descriptor_t dst_fd,
                                                    uint64_t dst_region_offset, const char *alternate_dst_host)
{
    static const char *const name = "qzp_filecopy_region_start";
    // The host name has not been measured yet at this point, so the precision in the format limits
    // how much of it is read and printed to 255 characters.
    if (!_qzp_dt_valid(src_fd) || !_qzp_dt_valid(dst_fd))
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: src_fd %d, dst_fd %d, alternate_dst_host %.*s",
                                             src_fd, dst_fd, QZP_HOST_MAX, _qzp_text(alternate_dst_host)));
    // A length of 0 is allowed only from offset 0, the pair qzp_filecopy_start sends. Offset 4096
    // with length 0 is refused, while offset 4096 with length 8192 passes. The destination offset
    // must be 0 and is not handed on, so a region cannot be placed elsewhere in the target.
    if ((region_len == 0 && src_region_offset != 0) || dst_region_offset != 0) {
        qz_err_t *err = qz_err_fmt(
            5008, "Invalid Parameter: region_len = %llu, src_region_offset = %llu, dst_region_offset = %llu",
            ull(region_len), ull(src_region_offset), ull(dst_region_offset));
        _qzp_api_log("Function: %s, Params: Invalid Parameter region_len = %llu, src_region_offset = %llu, "
                     "dst_region_offset = %llu",
                     name, ull(region_len), ull(src_region_offset), ull(dst_region_offset));
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
        return _qzp_log_exit(name, err);
    }
    // A null host is allowed and counts as length 0. A name of 255 characters passes; one with no
    // terminator in its first 256 bytes yields 256 and is refused before the trace below prints it
    // as a plain string.
    size_t hl = alternate_dst_host != nullptr ? host_len(alternate_dst_host) : 0;
    if (hl > QZP_HOST_MAX)
        return host_too_long(name, hl);
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: src_fd[%d], src_region_offset[%llu], region_len[%llu], dst_fd[%d], "
                 "dst_region_offset[%llu], alternate_dst_host[%s]",
                 name, src_fd, ull(src_region_offset), ull(region_len), dst_fd, ull(dst_region_offset),
                 _qzp_text(alternate_dst_host));
    if (qz_err_t *err = _qzp_inject(QZP_API_FILECOPY_REGION_START))
        return _qzp_log_exit_src_dst(name, err, src_fd, dst_fd);
    return copy_start(name, src_fd, dst_fd, src_region_offset, region_len, alternate_dst_host);
}

extern "C" QZP_EXPORT int qzp_filecopy_start(qzp_descriptor_t src_fd, qzp_descriptor_t dst_fd,
                                             const char *alternate_dst_host)
{
    static const char *const name = "qzp_filecopy_start";
    if (!_qzp_dt_valid(src_fd) || !_qzp_dt_valid(dst_fd))
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: src_fd %d, dst_fd %d, alternate_dst_host %.*s",
                                             src_fd, dst_fd, QZP_HOST_MAX, _qzp_text(alternate_dst_host)));
    size_t hl = alternate_dst_host != nullptr ? host_len(alternate_dst_host) : 0;
    if (hl > QZP_HOST_MAX)
        return host_too_long(name, hl);
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: src_fd[%d], dst_fd[%d], alternate_dst_host[%s]", name, src_fd, dst_fd,
                 _qzp_text(alternate_dst_host));
    if (qz_err_t *err = _qzp_inject(QZP_API_FILECOPY_START))
        return _qzp_log_exit_src_dst(name, err, src_fd, dst_fd);
    // Offset 0 and length 0 make this the same core call as a region start with both left at zero,
    // so the two exports share the pairing rules in copy_start.
    return copy_start(name, src_fd, dst_fd, 0, 0, alternate_dst_host);
}

extern "C" QZP_EXPORT int qzp_filecopy_status(qzp_descriptor_t src_fd, qzp_descriptor_t dst_fd, int64_t start_offset,
                                              uint64_t length, uint64_t *bytes_copied)
{
    static const char *const name = "qzp_filecopy_status";
    // The offset is signed in the interface but goes to the core as unsigned. Refusing negative
    // values here keeps -1 from turning into an enormous offset.
    if (!_qzp_dt_valid(src_fd) || !_qzp_dt_valid(dst_fd) || start_offset < 0 || bytes_copied == nullptr)
        return _qzp_param_failed_exit(name, qz_err_fmt(5008,
                                             "Invalid Parameter: src_fd %d, dst_fd %d, start_offset %llu, length %llu, "
                                             "bytes_copied %p",
                                             src_fd, dst_fd, static_cast<unsigned long long>(start_offset), ull(length),
                                             vp(bytes_copied)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: src_fd[%d], dst_fd[%d], start_offset[%lld], length[%llu], bytes_copied[%p]",
                 name, src_fd, dst_fd, static_cast<long long>(start_offset), ull(length), vp(bytes_copied));
    qz_err_t *err = _qzp_inject(QZP_API_FILECOPY_STATUS);
    qzp_call call;
    qzp_file_t *src = nullptr;
    // An injected error skips the lookup, so src stays null, nothing is locked and the failure is
    // logged without a connection.
    if (err == nullptr)
        err = two_file_call(call, src_fd, dst_fd, "Invalid internal file descriptor.", &src,
                            [&](qzp_file_t *s, qzp_file_t *d) {
                                // The cache is bypassed only for the query with offset 0 and
                                // length 0. Offset 0 with length 4096 gives 1, as does offset 4096
                                // with length 0.
                                int use_cache = start_offset != 0 || length != 0 ? 1 : 0;
                                return QZ_CALL_OPTIONAL(qzcl_filecopy_status_by_fd, s->cl_fd, d->cl_fd,
                                                        static_cast<qz_uint64_t>(start_offset), length, bytes_copied,
                                                        use_cache);
                            });
    if (err != nullptr)
        _qzp_log_api_error(src != nullptr ? src->conn : nullptr, 3, err,
                           "%s() failed, start_offset[%lld], length[%llu], Err: %d-%s", name,
                           static_cast<long long>(start_offset), ull(length), qz_errno(err), qz_errstr(err));
    call.release();
    return _qzp_log_exit_src_dst(name, err, src_fd, dst_fd);
}

extern "C" QZP_EXPORT int qzpi_filecopy_status_no_cache(qzp_descriptor_t src_fd, qzp_descriptor_t dst_fd,
                                                        int64_t start_offset, uint64_t length,
                                                        uint64_t *bytes_copied)
{
    static const char *const name = "qzpi_filecopy_status_no_cache";
    qz_err_t *err = nullptr;
    // Only -1 is refused at this point; other bad descriptors are left to the lookup in
    // two_file_call. The failure line for all cases is written at the end of the function.
    if (src_fd == -1 || dst_fd == -1 || start_offset < 0 || bytes_copied == nullptr) {
        err = qz_err_fmt(5008,
                         "Invalid Parameter: src_fd %d, dst_fd %d, start_offset %lld, length %llu, bytes_copied %p",
                         src_fd, dst_fd, static_cast<long long>(start_offset), ull(length), vp(bytes_copied));
    } else {
        _qzp_api_set_time();
        qzp_call call;
        qzp_file_t *src = nullptr;
        // Unlike qzp_filecopy_status, this one needs a real range: with a length of 0 it fails
        // before either file is looked up.
        if (length == 0)
            err = qz_err_fmt(5008, "Invalid Input");
        else
            err = two_file_call(call, src_fd, dst_fd, "Invalid Input", &src, [&](qzp_file_t *s, qzp_file_t *d) {
                return QZ_CALL_OPTIONAL(qzcl_filecopy_status_by_fd, s->cl_fd, d->cl_fd,
                                        static_cast<qz_uint64_t>(start_offset), length, bytes_copied, 0);
            });
    }
    if (err == nullptr)
        return 0;
    // By now call has gone out of scope, so the line is written without a connection, and the
    // offset and length are there to identify the query.
    qz_log(QZP_API_MODULE, 3, nullptr, "%s() failed, start_offset[%lld], length[%llu], Err: %d-%s", name,
           static_cast<long long>(start_offset), ull(length), qz_errno(err), qz_errstr(err));
    return qz_errno(err);
}

extern "C" QZP_EXPORT int qzpi_filecopy_status_no_wait(qzp_descriptor_t src_fd, qzp_descriptor_t dst_fd,
                                                       const char *dst_host, uint64_t *done_len, uint64_t *total_len)
{
    static const char *const name = "qzpi_filecopy_status_no_wait";
    if (src_fd == -1 || dst_fd == -1 || dst_host == nullptr || done_len == nullptr || total_len == nullptr)
        return _qzpi_log_failure(
            name, qz_err_fmt(5008, "Invalid Parameter: src_fd %d, dst_fd %d, dst_host %p, done_len %p, total_len %p",
                             src_fd, dst_fd, vp(dst_host), vp(done_len), vp(total_len)));
    _qzp_api_set_time();
    qzp_call call;
    // two_file_call is not used here because the core call needs the slot number, which only
    // _qzp_make_file_current_cd gives back. The files are therefore looked up and made current by
    // hand, in the same order.
    qzp_file_t *src = nullptr, *dst = nullptr;
    qz_err_t *err = nullptr;
    qz_int32_t cd = -1;
    if (call.two_files(src_fd, dst_fd, &src, &dst) != nullptr)
        err = qz_err_fmt(5008, "Invalid Input");
    // The query goes to the connection slot the source file is on.
    else if ((err = _qzp_make_file_current_cd(src, &cd)) == nullptr)
        err = QZ_CALL_OPTIONAL(qzcl_filecopy_status_no_wait, cd, dst->cl_fd, dst_host, done_len, total_len);
    call.release();
    return err != nullptr ? _qzpi_log_failure(name, err) : 0;
}

namespace {

// A record of the table, referenced; released when this goes.
struct held_rec {
    // One object serves for one take: a second would overwrite rec and the first reference would
    // never be returned. The descriptor is kept because giving the record back needs both.
    qzp_descriptor_t desc = -1;
    qzp_dt_hdr_t *rec = nullptr;
    held_rec() = default;
    // A copy would hand the same reference back twice, so copying is ruled out.
    held_rec(const held_rec &) = delete;
    held_rec &operator=(const held_rec &) = delete;
    ~held_rec()
    {
        if (rec != nullptr)
            _qzp_dt_put(desc, rec);
    }
    // False does not mean that nothing is held. A record of the wrong kind stays in rec with its
    // reference and is given back by the destructor, so callers need no cleanup on failure.
    bool take(qzp_descriptor_t d, qz_uint32_t magic)
    {
        desc = d;
        rec = _qzp_dt_valid(d) ? _qzp_dt_get(d) : nullptr;
        return rec != nullptr && rec->magic == magic;
    }
    template <typename T>
    T *as() const
    {
        // No check is made here. The cast is right only if take succeeded with the magic that
        // belongs to T; with no record it yields null.
        return reinterpret_cast<T *>(rec);
    }
};

// The destination's pairing, read under its connection's mutex.
qz_int32_t paired_source(qzp_file_t *dst)
{
    // -1 is returned both for an unpaired file and for a connection that could not be locked. The
    // mutex is dropped before returning, so the value can be out of date at once and must be
    // compared again under the final locks.
    qz_int32_t fd = -1;
    if (_qzp_lock_virtual_connection(dst->conn) == nullptr) {
        fd = dst->filecopy_src_fd;
        qz_mutex_unlock(&dst->conn->conn_mutex);
    }
    return fd;
}

}  // namespace

// The first argument is a connection, not the source file: the source is found through the pairing
// stored in the destination. The work goes in three steps: resolve and reference the records, lock
// both connections, then check again what may have changed in between and stop the copy.
extern "C" QZP_EXPORT int qzp_filecopy_stop(qzp_descriptor_t src_cd, qzp_descriptor_t dst_fd)
{
    static const char *const name = "qzp_filecopy_stop";
    if (!_qzp_dt_valid(src_cd) || !_qzp_dt_valid(dst_fd))
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: src_cd %d, dst_fd %d", src_cd, dst_fd));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: src_cd[%d], dst_fd[%d]", name, src_cd, dst_fd);
    // Every record is resolved before any connection is locked: the table
    // is never entered under a connection mutex.
    held_rec conn_rec, dst_rec, src_rec;
    qz_err_t *err = nullptr;
    qzp_file_t *dst = nullptr;
    qzp_conn_t *conn = nullptr;
    qz_int32_t paired = -1;
    if (!dst_rec.take(dst_fd, QZP_FILE_MAGIC)) {
        err = qz_err_fmt(5008, "Invalid destination file pointer");
    } else {
        dst = dst_rec.as<qzp_file_t>();
        paired = paired_source(dst);
        // The result is ignored on purpose. A source that is gone matters only on a redirecting
        // connection, and there the record and its magic are tested again.
        if (paired != -1)
            (void)src_rec.take(paired, QZP_FILE_MAGIC);
        if (!conn_rec.take(src_cd, QZP_CONN_MAGIC))
            err = qz_err_fmt(5008, "Invalid connection");
        else
            conn = conn_rec.as<qzp_conn_t>();
    }
    bool locked = false;
    if (err == nullptr) {
        // Both connections are locked by one call, so the order of locking is decided in one place
        // and not by the order of this function's arguments.
        if ((err = _qzp_lock_two_conns(conn, dst->conn)) != nullptr)
            err = qz_err_fmt(5008, "Invalid connection");
        else
            locked = true;
    }
    // The reference keeps the record in memory but does not keep the file open. It may have been
    // closed before the locks were taken, so cl_fd can be relied on only from here.
    if (locked && dst->cl_fd < 0)
        err = qz_err_fmt(5008, "Invalid destination file pointer");
    if (err == nullptr) {
        if (_qzp_conn_is_redirecting(conn)) {
            // The source file names the slot the copy runs on; it must be
            // the one resolved above, on a connection this call holds.
            auto *src = src_rec.as<qzp_file_t>();
            // The pairing must still be the one read earlier. If 7 was read and another thread has
            // since paired the destination with 9, the record held is that of 7, and using it
            // would address the wrong copy; the call then fails with 5008.
            qz_int32_t cd = -1;
            // Validity as resolved before the locks: the table is not
            // entered again under them.
            if (dst->filecopy_src_fd == -1 || dst->filecopy_src_fd != paired || src_rec.rec == nullptr)
                err = qz_err_fmt(5008, "Invalid Parameter: dst_filep->filecopy_src_fd %d", dst->filecopy_src_fd);
            else if (src == nullptr || src_rec.rec->magic != QZP_FILE_MAGIC ||
                     (src->conn != conn && src->conn != dst->conn) || src->cl_fd < 0)
                err = qz_err_fmt(5008, "Invalid source file pointer");
            else if ((err = _qzp_make_file_current_cd(src, &cd)) == nullptr)
                err = QZ_CALL_OPTIONAL(qzcl_filecopy_stop, cd, dst->cl_fd);
        } else {
            // Without redirection the connection's active slot is enough, and neither the pairing
            // nor the source record is consulted.
            err = QZ_CALL_OPTIONAL(qzcl_filecopy_stop, conn->cd[conn->cur_active_cd], dst->cl_fd);
        }
    }
    // The connection is named in the report only while it is locked, and for that reason the
    // unlock comes after this.
    if (err != nullptr)
        _qzp_log_api_error(locked ? conn : nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err),
                           qz_errstr(err));
    if (locked) {
        // Unpaired whatever the stop did: a new copy may start.
        dst->filecopy_src_fd = -1;
        // The records are given back later still, when the function ends and their destructors
        // run. Returning them goes through the table, which must not happen under a connection
        // mutex.
        _qzp_unlock_two_conns(conn, dst->conn);
    }
    return _qzp_log_exit(name, err);
}

namespace {

qz_err_t *get_stats(qzp_call &call, qzp_descriptor_t src_fd, qzp_descriptor_t dst_fd, qz_uint32_t version,
                    qzcl_filecopy_stats_t *rec, qzp_file_t **src)
{
    return two_file_call(call, src_fd, dst_fd, "Invalid internal file descriptor", src,
                         [&](qzp_file_t *s, qzp_file_t *d) {
                             *rec = qzcl_filecopy_stats_t{};
                             // The version tells the core which form of the statistics is wanted:
                             // the plain export asks with 0, the extended one with 1. It is set
                             // after the record is cleared, as clearing would wipe it.
                             rec->version = version;
                             return QZ_CALL_OPTIONAL(qzcl_get_filecopy_stats_by_fd, s->cl_fd, d->cl_fd, rec);
                         });
}

int stats_done(const char *name, qzp_call &call, qzp_file_t *src, qz_err_t *err, qzp_descriptor_t src_fd,
               qzp_descriptor_t dst_fd)
{
    // src is null if the files were never resolved, for example after an injected fault. Otherwise
    // its connection is still locked by call, which is why the release comes second.
    if (err != nullptr)
        _qzp_log_api_error(src != nullptr ? src->conn : nullptr, 3, err, "%s() failed, Err: %d-%s", name,
                           qz_errno(err), qz_errstr(err));
    call.release();
    return _qzp_log_exit_src_dst(name, err, src_fd, dst_fd);
}

}  // namespace

extern "C" QZP_EXPORT int qzp_get_filecopy_stats(qzp_descriptor_t src_fd, qzp_descriptor_t dst_fd,
                                                 uint64_t fc_stats_buf[3])
{
    static const char *const name = "qzp_get_filecopy_stats";
    if (!_qzp_dt_valid(src_fd) || !_qzp_dt_valid(dst_fd) || fc_stats_buf == nullptr)
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: src_fd %d, dst_fd %d, fc_stats_buf %p", src_fd,
                                             dst_fd, vp(fc_stats_buf)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: src_fd[%d], dst_fd[%d], fc_stats_buf[%p]", name, src_fd, dst_fd,
                 vp(fc_stats_buf));
    qz_err_t *err = _qzp_inject(QZP_API_GET_FILECOPY_STATS);
    qzp_call call;
    qzp_file_t *src = nullptr;
    qzcl_filecopy_stats_t rec{};
    // The answer goes into a local record first and is copied out only on success, so a failed
    // call leaves the caller's array unchanged.
    if (err == nullptr && (err = get_stats(call, src_fd, dst_fd, 0, &rec, &src)) == nullptr) {
        // The three places have a fixed meaning: size, bytes before and network bytes.
        // post_lc_bytes and duration have no place in this form and need
        // qzp_get_filecopy_stats_ext.
        fc_stats_buf[0] = rec.size;
        fc_stats_buf[1] = rec.pre_lc_bytes;
        fc_stats_buf[2] = rec.nw_bytes;
    }
    return stats_done(name, call, src, err, src_fd, dst_fd);
}

extern "C" QZP_EXPORT int qzp_get_filecopy_stats_ext(qzp_descriptor_t src_fd, qzp_descriptor_t dst_fd,
                                                     qzp_filecopy_stats_t *fc_stats)
{
    static const char *const name = "qzp_get_filecopy_stats_ext";
    if (!_qzp_dt_valid(src_fd) || !_qzp_dt_valid(dst_fd) || fc_stats == nullptr)
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: src_fd %d, dst_fd %d, fc_stats %p", src_fd,
                                             dst_fd, vp(fc_stats)));
    // The caller must set version to 1 before the call; it is an input that states which layout
    // the buffer has. It is checked before anything is written, and an unset field most likely
    // fails here.
    if (fc_stats->version != 1) {
        qz_err_t *err = qz_err_fmt(5008, "Invalid Parameter: filecopy stats version = %u", fc_stats->version);
        _qzp_api_log("Function: %s, Params: Invalid Parameter filecopy stats version = %u", name, fc_stats->version);
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
        return _qzp_log_exit(name, err);
    }
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: src_fd[%d], dst_fd[%d], fc_stats[%p]", name, src_fd, dst_fd, vp(fc_stats));
    qz_err_t *err = _qzp_inject(QZP_API_GET_FILECOPY_STATS);
    qzp_call call;
    qzp_file_t *src = nullptr;
    qzcl_filecopy_stats_t rec{};
    if (err == nullptr && (err = get_stats(call, src_fd, dst_fd, 1, &rec, &src)) == nullptr) {
        // version is left as the caller set it, and the five counters are written only after the
        // core has answered without error.
        fc_stats->size = rec.size;
        fc_stats->pre_lc_bytes = rec.pre_lc_bytes;
        fc_stats->post_lc_bytes = rec.post_lc_bytes;
        fc_stats->nw_bytes = rec.nw_bytes;
        fc_stats->duration = rec.duration;
        _qzp_api_log("Function: %s, Params: fc_stats->size[%llu], fc_stats->pre_lc_bytes[%llu], "
                     "fc_stats->post_lc_bytes[%llu], fc_stats->nw_bytes[%llu], fc_stats->duration[%llu]",
                     name, ull(rec.size), ull(rec.pre_lc_bytes), ull(rec.post_lc_bytes), ull(rec.nw_bytes),
                     ull(rec.duration));
    }
    return stats_done(name, call, src, err, src_fd, dst_fd);
}

// ---- replica and base-file records ----

namespace {

// The connection with its slot checked, the slot's current file reset;
// failures are reported without a connection.
int hint_done(const char *name, qz_err_t *err)
{
    // The exports that end here release their connection before calling, so none could be named in
    // this line.
    if (err != nullptr)
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

bool host_ok(const char *host)
{
    // Null and the empty name both give 0 and are refused, as is a name over 255 characters. This
    // is stricter than the file-copy starts, where the host may be left out.
    size_t n = host != nullptr ? host_len(host) : 0;
    return n >= 1 && n <= QZP_HOST_MAX;
}

}  // namespace

extern "C" QZP_EXPORT int qzp_filecopy_record_replica(qzp_descriptor_t connd, const qzp_path_t *src_path,
                                                      const qzp_path_t *dst_path, const char *dst_hostname)
{
    static const char *const name = "qzp_filecopy_record_replica";
    if (!_qzp_dt_valid(connd) || !_qzp_path_args_valid(src_path) || !_qzp_path_args_valid(dst_path) ||
        dst_hostname == nullptr)
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, src_path %p,dst_path %p, dst_hostname %p",
                                             connd, vp(src_path), vp(dst_path), vp(dst_hostname)));
    if (!host_ok(dst_hostname))
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Hostname length > %d or 0", QZP_HOST_MAX));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], src_path->su_name[%s], src_path->path_name[%s], "
                 "dst_path->su_name[%s], dst_path->path_name[%s], dst_hostname[%s]",
                 name, connd, src_path->su_name, src_path->path_name, dst_path->su_name, dst_path->path_name,
                 dst_hostname);
    char check[64];
    std::snprintf(check, sizeof(check), "Invalid connection descriptor %d", connd);
    qzp_path_call pc;
    char src[QZP_PATH_LEN], dst[QZP_PATH_LEN];
    // From here each step runs only if the one before it succeeded, so the first error is the one
    // returned and the core never sees a path that was not joined.
    qz_err_t *err = pc.begin(connd, 0, check);
    if (err == nullptr)
        err = _qzp_join_path(src_path, 0, "Invalid Input", src);
    if (err == nullptr)
        err = _qzp_join_path(dst_path, 0, "Invalid Input", dst);
    if (err == nullptr)
        err = QZ_CALL_OPTIONAL(qzcl_filecopy_record_replica, pc.slot(), src, dst, dst_hostname);
    // Nothing below uses the connection, so it is let go before the failure is written and other
    // calls need not wait for the logging.
    pc.call.release();
    return hint_done(name, err);
}

extern "C" QZP_EXPORT int qzp_filecopy_synth_info(qzp_descriptor_t connd, const qzp_path_t *src_path,
                                                  const char *dst_hostname, uint8_t *synth_repl,
                                                  uint64_t *num_basefiles, uint64_t *basefiles_usable)
{
    static const char *const name = "qzp_filecopy_synth_info";
    if (!_qzp_dt_valid(connd) || !_qzp_path_args_valid(src_path) || dst_hostname == nullptr || synth_repl == nullptr ||
        num_basefiles == nullptr || basefiles_usable == nullptr)
        return _qzp_param_failed_exit(name, qz_err_fmt(5008,
                                             "Invalid Parameter: connd %d, src_path %p, dst_hostname %p, synth_repl %p, "
                                             "num_basefiles %p, basefiles_usable %p",
                                             connd, vp(src_path), vp(dst_hostname), vp(synth_repl), vp(num_basefiles),
                                             vp(basefiles_usable)));
    if (!host_ok(dst_hostname))
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Hostname length > %d or 0", QZP_HOST_MAX));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], src_path->su_name[%s], src_path->path_name[%s], "
                 "dst_hostname[%s]",
                 name, connd, src_path->su_name, src_path->path_name, dst_hostname);
    *synth_repl = 0;
    char check[64];
    std::snprintf(check, sizeof(check), "Invalid connection descriptor %d", connd);
    qzp_path_call pc;
    char src[QZP_PATH_LEN];
    // The core answers in 32 bits and the caller's flag has 8. Testing for nonzero instead of
    // narrowing keeps an answer such as 256 from becoming 0. It starts at 0, so a call that fails
    // earlier reports 0 too.
    qz_uint32_t repl = 0;
    qz_err_t *err = pc.begin(connd, 0, check);
    if (err == nullptr)
        err = _qzp_join_path(src_path, 0, "Invalid Input", src);
    // The two counts are written straight into the caller's variables. If an earlier step fails
    // they keep their old contents, so they should be read only after a return of 0.
    if (err == nullptr)
        err = QZ_CALL_OPTIONAL(qzcl_filecopy_synth_info, pc.slot(), src, dst_hostname, &repl, num_basefiles,
                               basefiles_usable);
    *synth_repl = repl != 0 ? 1 : 0;
    pc.call.release();
    return hint_done(name, err);
}

extern "C" QZP_EXPORT int qzp_set_base_file(qzp_descriptor_t connd, const qzp_path_t *base_path,
                                            const qzp_path_t *src_path)
{
    static const char *const name = "qzp_set_base_file";
    if (!_qzp_path_args_valid(base_path) || !_qzp_path_args_valid(src_path) || !_qzp_dt_valid(connd))
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, base_path %p, src_path %p", connd,
                                             vp(base_path), vp(src_path)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], base_path->su_name[%s], base_path->path_name[%s], "
                 "src_path->su_name[%s], src_path->path_name[%s]",
                 name, connd, base_path->su_name, base_path->path_name, src_path->su_name, src_path->path_name);
    char check[64];
    std::snprintf(check, sizeof(check), "Invalid connection descriptor %d", connd);
    qzp_path_call pc;
    qz_err_t *err = pc.begin(connd, 0, check, false);
    if (err != nullptr) {
        _qzp_api_log("Function: %s, Connection: Invalid connection", name);
    } else {
        // As in qzp_clone_status, a core without the version query counts as version 0 and is
        // turned away with 5045, before either path is joined.
        qz_uint32_t version = qzcl_get_qzr_max_version != nullptr ? qzcl_get_qzr_max_version(pc.slot()) : 0u;
        if (version < QZP_BASE_FILE_MIN_VERSION) {
            qz_log(QZP_API_MODULE, 6, nullptr, "%s: Incompatible Version. QZOS Stravo RPC Version %d [Max %d]", name,
                   static_cast<int>(version), static_cast<int>(QZP_BASE_FILE_MIN_VERSION));
            err = qz_err_fmt(5045, "Incompatible Version");
        }
    }
    char base[QZP_PATH_LEN], src[QZP_PATH_LEN];
    if (err == nullptr)
        err = _qzp_join_path(base_path, 0, "Invalid Input", base);
    if (err == nullptr)
        err = _qzp_join_path(src_path, 0, "Invalid Input", src);
    // The base comes first and the source second, the same order as in the export's own
    // parameters; both are plain strings, so the compiler would not notice a swap.
    if (err == nullptr)
        err = QZ_CALL_OPTIONAL(qzcl_set_base_file, pc.slot(), base, src);
    pc.call.release();
    return hint_done(name, err);
}

// ---- fast copy ----

extern "C" QZP_EXPORT int qzpi_fastcopy(qzp_descriptor_t source_fd, qzp_descriptor_t target_fd)
{
    static const char *const name = "qzpi_fastcopy";
    if (source_fd == -1 || target_fd == -1)
        return _qzpi_log_failure(
            name, qz_err_fmt(5008, "Invalid Parameter: source_fd %d, target_fd %d", source_fd, target_fd));
    _qzp_api_set_time();
    // Both connections stay locked: a disconnect cannot close either file
    // while the appliance copies.
    qzp_call call;
    qzp_file_t *src = nullptr, *dst = nullptr;
    qz_err_t *err = nullptr;
    // The lookup's own error is replaced by a general 5008. The source is not made current here,
    // unlike in two_file_call; the core gets the two file descriptors and no slot.
    if (call.two_files(source_fd, target_fd, &src, &dst) != nullptr)
        err = qz_err_fmt(5008, "Invalid Input");
    else
        err = QZ_CALL_OPTIONAL(qzcl_fastcopy, src->cl_fd, dst->cl_fd);
    // Only here may a disconnect proceed, after the core call has returned. The failure line that
    // follows uses neither file.
    call.release();
    return err != nullptr ? _qzpi_log_failure(name, err) : 0;
}
