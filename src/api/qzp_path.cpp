// Path and stat exports: the stat family, file-system figures, attribute
// changes, access checks and the namespace operations.
#include "api/qzp_path.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "api/qzp_core_calls.h"
#include "api/qzp_error.h"
#include "api/qzp_internal.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_init.h"
#include "runtime/qz_log.h"
#include "runtime/qz_time.h"

// The records cross the boundary at their natural layout.
static_assert(sizeof(qzp_stat_t) == 80 && offsetof(qzp_stat_t, st_ino) == 8 && offsetof(qzp_stat_t, st_size) == 40 &&
                  offsetof(qzp_stat_t, st_blocks) == 56 && offsetof(qzp_stat_t, st_atime) == 64 &&
                  offsetof(qzp_stat_t, st_ctime) == 72,
              "stat record");
// Seconds and nanoseconds are 4 bytes each here: st_atime at 64, its nanoseconds at 68, st_mtime
// at 72, and the last nanosecond field at 84 ends the record at 88. Widening one of them to 8
// bytes would move the fields after it and stop the build at this assert.
static_assert(sizeof(qzp_stat64_t) == 88 && offsetof(qzp_stat64_t, st_atime) == 64 &&
                  offsetof(qzp_stat64_t, st_atime_nsec) == 68 && offsetof(qzp_stat64_t, st_mtime) == 72 &&
                  offsetof(qzp_stat64_t, st_ctime_nsec) == 84,
              "64-bit stat record");
// ext_time at 88 starts exactly where an 88-byte qzp_stat64_t ends, so growing the 64-bit stat
// record also breaks this one.
static_assert(sizeof(qzp_extstat_t) == 104 && offsetof(qzp_extstat_t, ext_time) == 88 &&
                  offsetof(qzp_extstat_t, ext_attributes) == 96,
              "extended stat record");
static_assert(sizeof(qzp_statfs_t) == 56 && offsetof(qzp_statfs_t, f_blocks) == 8 &&
                  offsetof(qzp_statfs_t, f_namemax) == 48,
              "file-system statistics record");
static_assert(sizeof(qzp_utimbuf_t) == 16, "time record");
// file_time spans offsets 16 to 40, which is three 8-byte entries, the three that setattr_config
// walks. tag_string starts at 72 and leaves 256 bytes to the end of the record.
static_assert(sizeof(qzp_attr_config_t) == 328 && offsetof(qzp_attr_config_t, file_time) == 16 &&
                  offsetof(qzp_attr_config_t, file_time_mask) == 40 && offsetof(qzp_attr_config_t, size) == 48 &&
                  offsetof(qzp_attr_config_t, location_tag) == 64 && offsetof(qzp_attr_config_t, tag_string) == 72,
              "attribute configuration");
// The 64-bit records are the client core's, field for field.
static_assert(sizeof(qzcl_stat64_t) == sizeof(qzp_stat64_t) && offsetof(qzcl_stat64_t, atime) == 64 &&
                  offsetof(qzcl_stat64_t, ctime) == 80,
              "client core's 64-bit stat record");

// Tested by do_rename against the server's feature word. With the bit set, files and links go to
// the core's rename; without it they take the copy fallback.
#define QZP_RENAME_FEATURE 0x800000u
// A clone key is this text followed by decimal digits and nothing else, for example
// "dynamic.sfs.clone.17".
#define QZP_CLONE_KEY_PREFIX "dynamic.sfs.clone."
// Room for a job key with its terminator; clone_and_wait writes the terminator into the last byte
// itself.
#define QZP_JOB_KEY_LEN 256

// Checks two levels: cur_active_cd must be an index into conn->cd, and the entry found there must
// be a usable slot number. The index is tested first because the array is read with it. begin
// relies on this before a core call gets the slot, and mkdir keeps it true when it changes
// cur_active_cd.
bool _qzp_conn_slot_valid(const qzp_conn_t *conn)
{
    if (conn->cur_active_cd < 0 || conn->cur_active_cd >= QZP_MAX_CD)
        return false;
    qz_int32_t cd = conn->cd[conn->cur_active_cd];
    return cd >= 0 && cd < QZP_MAX_CL_CONN;
}

// Opens a path call: the optional injected error first, then the connection lookup, then the slot
// check. On success conn is set and stays held until release. On a failed lookup or slot check
// conn is null, and the caller gets 5008 with its own check_text, whatever the lookup itself
// reported.
qz_err_t *qzp_path_call::begin(qzp_descriptor_t connd, qz_uint32_t api_id, const char *check_text, bool reset_file)
{
    // An api_id of 0 skips the injection. An injected error returns before the connection is
    // looked up, so there is nothing to release on that way out.
    if (api_id != 0)
        if (qz_err_t *err = _qzp_inject(api_id))
            return err;
    // The order of the two tests matters: the slot check dereferences conn, so it may run only
    // once the lookup has succeeded.
    if (call.conn(connd, &conn) != nullptr || !_qzp_conn_slot_valid(conn)) {
        // The slot check can fail after the lookup has succeeded, so the call has to be released
        // here. conn is cleared with it, because the exports pass pc.conn to their failure line
        // afterwards.
        call.release();
        conn = nullptr;
        return qz_err_fmt(5008, "%s", check_text);
    }
    // The two statistics exports pass false and leave the connection's current file as it is.
    if (reset_file)
        _qzp_reset_conn_current_file(conn);
    return nullptr;
}

// Lets go of the connection for secs seconds and then takes it again through begin. After success
// the slot may be another one, so callers must ask slot() again and not keep an old number. After
// a failure conn is null and the core must not be called through this object.
qz_err_t *qzp_path_call::pause(qzp_descriptor_t connd, unsigned secs, const char *check_text)
{
    // Release comes before the sleep so that the connection is not held while nothing happens. The
    // old conn pointer is dropped too, since the descriptor is looked up afresh afterwards.
    call.release();
    conn = nullptr;
    if (_qzp_api_timed_out())
        return qz_err_fmt(5203, "QZP API timedout.");
    qz_sleep(secs);
    // The sleep can use up what was left of the time limit, so it is tested again before the
    // connection is retaken.
    if (_qzp_api_timed_out())
        return qz_err_fmt(5203, "QZP API timedout.");
    // Passing 0 keeps a polling loop from running the injection once per pass; the export has
    // already done it at its first begin.
    return begin(connd, 0, check_text);
}

// Accepts a key made of prefix and a decimal number that fits 64 bits, and hands back the number.
// Both formats must take the key as their single string argument. On a wrong prefix *handle is
// left untouched; on a bad number it holds the digits read so far, so use it only when the result
// is null.
qz_err_t *_qzp_parse_job_key(const char *key, const char *prefix, qz_uint64_t *handle, const char *bad_key_fmt,
                             const char *bad_stamp_fmt)
{
    size_t plen = std::strlen(prefix);
    // The length test also refuses a key that is the prefix alone, so at least one character
    // follows. If that character is not a digit, the loop stops at once and the end test below
    // refuses the key.
    if (std::strlen(key) <= plen || std::strncmp(key, prefix, plen) != 0)
        return qz_err_fmt(5025, bad_key_fmt, key);
    const char *p = key + plen;
    qz_uint64_t v = 0;
    bool overflow = false;
    for (; *p >= '0' && *p <= '9'; p++) {
        qz_uint64_t d = static_cast<qz_uint64_t>(*p - '0');
        // Tests before multiplying, so v never wraps. The largest value is 18446744073709551615:
        // with v at 1844674407370955161 a final digit 5 gives a limit of 1844674407370955161 and
        // passes, while a 6 lowers the limit to 1844674407370955160 and counts as overflow.
        if (v > (~0ull - d) / 10) {
            overflow = true;
            break;
        }
        v = v * 10 + d;
    }
    *handle = v;
    // Stopping anywhere but at the terminator means trailing text: "17x" leaves p on the x and
    // fails, although 17 has been stored.
    if (overflow || *p != '\0')
        return qz_err_fmt(5025, bad_stamp_fmt, key);
    return nullptr;
}

namespace {

// ---- conversions ----

void to_stat(const qzcl_stat_t &in, qzp_stat_t *out)
{
    out->st_dev = in.dev;
    out->st_ino = in.ino;
    out->st_nlink = in.nlink;
    // Keeps the low 16 bits, which hold the file type (0xF000) and the permission bits, and drops
    // anything the core puts above them. to_stat64 passes the mode on whole.
    out->st_mode = in.mode & 0xFFFFu;
    out->st_uid = in.uid;
    out->st_gid = in.gid;
    out->st_rdev = in.rdev;
    out->st_size = in.size;
    // This record reports a fixed 512, whereas to_stat64 hands on the block size the core gave.
    out->st_blksize = 512;
    out->st_blocks = in.blocks;
    out->st_atime = in.atime;
    out->st_mtime = in.mtime;
    out->st_ctime = in.ctime;
}

// Writes every time as a pair, so seconds and nanoseconds come from the same core value.
// to_extstat uses it for the embedded record as well, so a field added here reaches both families.
void to_stat64(const qzcl_stat64_t &in, qzp_stat64_t *out)
{
    out->st_dev = in.dev;
    out->st_ino = in.ino;
    out->st_nlink = in.nlink;
    out->st_mode = in.mode;
    out->st_uid = in.uid;
    out->st_gid = in.gid;
    out->st_rdev = in.rdev;
    out->st_size = in.size;
    out->st_blksize = in.blksize;
    out->st_blocks = in.blocks;
    // The core nests sec and nsec in one member where the exported record has two flat fields,
    // hence the copy by field even though the sizes agree.
    out->st_atime = in.atime.sec;
    out->st_atime_nsec = in.atime.nsec;
    out->st_mtime = in.mtime.sec;
    out->st_mtime_nsec = in.mtime.nsec;
    out->st_ctime = in.ctime.sec;
    out->st_ctime_nsec = in.ctime.nsec;
}

// Only the parts the flags ask for; the others keep the caller's values.
void to_extstat(qz_uint32_t flags, const qzcl_ext_stat_t &in, qzp_extstat_t *out)
{
    // The bits are independent of one another: flags 0x5 fill st and ext_time and leave
    // ext_attributes alone, and flags 0 write nothing.
    if (flags & 0x1u)
        to_stat64(in.st, &out->st);
    if (flags & 0x4u) {
        out->ext_time.sec = in.ext_time.sec;
        out->ext_time.nsec = in.ext_time.nsec;
    }
    if (flags & 0x8u)
        out->ext_attributes = in.ext_word;
}

// Fills the caller's record for both statistics exports, which call it only after the core has
// succeeded.
void to_statfs(const qzcl_statfs_t &in, qzp_statfs_t *out)
{
    out->f_bsize = in.bsize;
    // A constant, not taken from the core; f_bsize above carries the core's own figure.
    out->f_frsize = 512;
    out->f_blocks = in.blocks;
    out->f_bfree = in.bfree;
    out->f_bavail = in.bavail;
    out->f_files = in.files;
    out->f_ffree = in.ffree;
    out->f_namemax = in.namelen;
}

// ---- frame steps ----

// A failed parameter check: the trace line, the report (unless quiet),
// the exit line.
int param_failed(const char *name, qz_err_t *err, bool report = true)
{
    // err must be a real error here. No connection has been looked up at this point, so the report
    // goes out with a null one. Exports return this function's result directly, before
    // _qzp_api_set_time is reached.
    _qzp_param_failed(name, err);
    if (report)
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

// The usual failure line of a path export, then the exit line.
int finish_path(const char *name, qzp_conn_t *conn, qz_err_t *err, const qzp_path_t *p, const char *path_fmt)
{
    // path_fmt must take exactly the export name, unit name, path name, error number and error
    // text, in that order. A line that needs more, such as a mode or a second path, is written out
    // in the export itself. On success only the exit step runs.
    if (err != nullptr) {
        // The two names are printed only when the path passes the check again; otherwise the line
        // is written without them.
        if (_qzp_path_args_valid(p))
            _qzp_log_api_error(conn, 3, err, path_fmt, name, p->su_name, p->path_name, qz_errno(err), qz_errstr(err));
        else
            _qzp_log_api_error(conn, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    }
    return _qzp_log_exit(name, err);
}

// The same ending for exports that have no path to print, such as the fstat family and the
// file-system statistics. conn may be null when the lookup failed.
int finish_plain(const char *name, qzp_conn_t *conn, qz_err_t *err)
{
    if (err != nullptr)
        _qzp_log_api_error(conn, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

// Must pass before an entry line is written, since those lines print path->su_name and
// path->path_name directly.
bool conn_and_path(qzp_descriptor_t connd, const qzp_path_t *path) { return _qzp_dt_valid(connd) && _qzp_path_args_valid(path); }

// This format and PATH_FMT take the same five arguments in the same order, so finish_path can be
// given either one.
#define SU_PN_FMT "%s() failed, su_name=%s, path_name=%s, Err: %d-%s"
#define PATH_FMT "%s() failed, Path %s/%s, Err: %d-%s"

// One path export with one joined path: check, entry line (by the
// caller), the path form, then body(slot, joined) under the lock.
template <typename Body>
qz_err_t *run_path(qzp_path_call &pc, qzp_descriptor_t connd, qz_uint32_t api_id, const char *check_text,
                   const qzp_path_t *path, bool need_name, Body body)
{
    // The joined name lives on this stack frame, so body must finish with it before returning. pc
    // belongs to the caller instead, which keeps the connection held until the caller has written
    // its failure line.
    char joined[QZP_PATH_LEN];
    // Each step runs only if the one before it succeeded, so an invalid connection is reported in
    // preference to a bad path, and body can count on both being good.
    qz_err_t *err = pc.begin(connd, api_id, check_text);
    if (err == nullptr)
        err = _qzp_join_path(path, need_name, "Invalid Input", joined);
    if (err == nullptr)
        err = body(pc.slot(), joined);
    return err;
}

// ---- the stat family ----

template <typename CoreRec, typename Out, typename Core, typename Conv>
int path_stat(const char *name, qzp_descriptor_t connd, qzp_path_t *path, Out *buf, qz_uint32_t api_id, Core core,
              Conv conv, const char *fail_fmt, bool report_params)
{
    // The whole stat family refuses a null buf here, before any connection is taken. CoreRec is
    // named by the caller, since it appears in no parameter; the other types are deduced.
    if (!conn_and_path(connd, path) || buf == nullptr)
        return param_failed(name,
                            qz_err_fmt(5008, "Invalid Parameter: connd %d, path %p, buf %p", connd, _qzp_vp(path), _qzp_vp(buf)),
                            report_params);
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], buf[%p], path->su_name[%s], path->path_name[%s]", name, connd,
                 _qzp_vp(buf), path->su_name, path->path_name);
    qzp_path_call pc;
    // The core fills a zeroed local record, and conv copies it out only on success, so the
    // caller's buf is untouched when the call fails.
    qz_err_t *err = run_path(pc, connd, api_id, "Invalid Input", path, false, [&](qz_int32_t cd, const char *j) {
        CoreRec st{};
        qz_err_t *e = core(cd, j, &st);
        if (e == nullptr)
            conv(st, buf);
        return e;
    });
    return finish_path(name, pc.conn, err, path, fail_fmt);
}

}  // namespace

// Shares api id 25 with qzp_stat64. The two differ in the record they fill and in the wording of
// the failure line.
extern "C" QZP_EXPORT int qzp_stat(qzp_descriptor_t connd, qzp_path_t *path, qzp_stat_t *buf)
{
    return path_stat<qzcl_stat_t>(
        "qzp_stat", connd, path, buf, 25,
        [](qz_int32_t cd, const char *j, qzcl_stat_t *st) { return QZ_CALL_OPTIONAL(qzcl_stat, cd, j, st); }, to_stat,
        PATH_FMT, true);
}

// The wide form: it keeps the whole mode, the nanoseconds and the core's block size, which to_stat
// drops or replaces.
extern "C" QZP_EXPORT int qzp_stat64(qzp_descriptor_t connd, qzp_path_t *path, qzp_stat64_t *buf)
{
    return path_stat<qzcl_stat64_t>(
        "qzp_stat64", connd, path, buf, 25,
        [](qz_int32_t cd, const char *j, qzcl_stat64_t *st) { return QZ_CALL_OPTIONAL(qzcl_stat64, cd, j, st); },
        to_stat64, SU_PN_FMT, true);
}

// Passes api id 0, so there is no injection, and false for report_params, so a bad parameter gives
// the trace and exit lines without the error report.
extern "C" QZP_EXPORT int qzp_lstat(qzp_descriptor_t connd, qzp_path_t *path, qzp_stat_t *buf)
{
    return path_stat<qzcl_stat_t>(
        "qzp_lstat", connd, path, buf, 0,
        [](qz_int32_t cd, const char *j, qzcl_stat_t *st) { return QZ_CALL_OPTIONAL(qzcl_lstat, cd, j, st); },
        to_stat, PATH_FMT, false);
}

// Does the steps of path_stat by hand because its texts differ: the check says "Invalid
// connection" and the parameter message leaves out connd. It has no injection either.
extern "C" QZP_EXPORT int qzp_lstat64(qzp_descriptor_t connd, qzp_path_t *filename, qzp_stat64_t *stat_buf)
{
    static const char *const name = "qzp_lstat64";
    if (!conn_and_path(connd, filename) || stat_buf == nullptr)
        return param_failed(name, qz_err_fmt(5008, "Invalid Parameter: filename %p, stat_buf %p", _qzp_vp(filename),
                                             _qzp_vp(stat_buf)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], filename->su_name[%s], filename->path_name[%s], stat_buf[%p]", name,
                 connd, filename->su_name, filename->path_name, _qzp_vp(stat_buf));
    qzp_path_call pc;
    qz_err_t *err = run_path(pc, connd, 0, "Invalid connection", filename, false, [&](qz_int32_t cd, const char *j) {
        qzcl_stat64_t st{};
        qz_err_t *e = QZ_CALL_OPTIONAL(qzcl_lstat64, cd, j, &st);
        // As in path_stat, the caller's record changes only after the core has succeeded.
        if (e == nullptr)
            to_stat64(st, stat_buf);
        return e;
    });
    return finish_path(name, pc.conn, err, filename, "%s() failed, filename %s/%s Err: %d-%s");
}

extern "C" QZP_EXPORT int qzp_ext_lstat(qzp_descriptor_t connd, uint32_t flags, qzp_path_t *filename,
                                        qzp_extstat_t *stat_buf)
{
    static const char *const name = "qzp_ext_lstat";
    // Flags above the mask are refused before a connection is taken. Flags 0 pass: the core is
    // still called, but to_extstat then copies nothing.
    if (!conn_and_path(connd, filename) || stat_buf == nullptr || flags > QZCL_EXT_STAT_MASK)
        return param_failed(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, flags 0x%x, filename %p, stat_buf %p",
                                             connd, flags, _qzp_vp(filename), _qzp_vp(stat_buf)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], flags[0x%x], filename->su_name[%s], filename->path_name[%s], "
                 "stat_buf[%p]",
                 name, connd, flags, filename->su_name, filename->path_name, _qzp_vp(stat_buf));
    qzp_path_call pc;
    // The longest text, with connd at -2147483648, needs 43 bytes with its terminator. begin turns
    // the buffer into an error with %s, so a descriptor's digits are never read as a format.
    char check[64];
    std::snprintf(check, sizeof(check), "Invalid connection descriptor: %d", connd);
    qz_err_t *err = run_path(pc, connd, 108, check, filename, false, [&](qz_int32_t cd, const char *j) {
        qzcl_ext_stat_t st{};
        // The same flags go to the core and to the conversion, so the parts copied out are the
        // parts that were asked for.
        qz_err_t *e = QZ_CALL_OPTIONAL(qzcl_ext_lstat, cd, flags, j, &st);
        if (e == nullptr)
            to_extstat(flags, st, stat_buf);
        return e;
    });
    return finish_path(name, pc.conn, err, filename, "%s() failed, filename %s/%s Err: %d-%s");
}

namespace {
// The file form: the record looked up, its connection locked (5008
// check_text otherwise), the sticky-error test when asked, then body(fd).
template <typename Body>
int file_call(const char *name, qzp_descriptor_t fd, qz_uint32_t api_id, const char *check_text, bool sticky,
              Body body)
{
    // Injection, lookup, sticky test and body run in this order, and the first error skips the
    // rest. body therefore never sees an fd whose lookup failed.
    qz_err_t *err = api_id != 0 ? _qzp_inject(api_id) : nullptr;
    qzp_call call;
    qzp_file_t *file = nullptr;
    if (err == nullptr && call.file(fd, &file) != nullptr)
        err = qz_err_fmt(5008, "%s", check_text);
    // Asked for by qzp_fstat and qzp_fstat64. An error from this test becomes the export's result
    // and the core is not called.
    if (err == nullptr && sticky)
        err = _qzp_file_sticky_error(name, fd, file);
    // The core knows the file by cl_fd and not by the descriptor the caller holds, so body is
    // given the translated number.
    if (err == nullptr)
        err = body(file->cl_fd);
    // file is still null when the injection or the lookup failed, hence the test. call is still in
    // scope here, so the record can be read for its connection.
    return finish_plain(name, file != nullptr ? file->conn : nullptr, err);
}
}  // namespace

namespace {
// fstat and fstat64 differ only in the core's call and the record's width.
template <typename Body>
int fstat_call(const char *name, qzp_descriptor_t qzp_fd, void *buf, Body body)
{
    // buf is untyped because it is only tested and printed here; the export's lambda holds the
    // typed pointer and does the writing.
    if (!_qzp_dt_valid(qzp_fd) || buf == nullptr)
        return param_failed(name, qz_err_fmt(5008, "Invalid Parameter: qzp_fd %d, buf %p", qzp_fd, buf));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: qzp_fd[%d], buf[%p]", name, qzp_fd, buf);
    return file_call(name, qzp_fd, 24, "Invalid Input", true, body);
}
}  // namespace

extern "C" QZP_EXPORT int qzp_fstat(qzp_descriptor_t qzp_fd, qzp_stat_t *buf)
{
    // The lambda runs before fstat_call returns, after buf has been tested there, so it writes
    // through the pointer without a check of its own.
    return fstat_call("qzp_fstat", qzp_fd, buf, [buf](qz_int32_t fd) {
        qzcl_stat_t st{};
        qz_err_t *e = QZ_CALL_OPTIONAL(qzcl_fstat, fd, &st);
        if (e == nullptr)
            to_stat(st, buf);
        return e;
    });
}

extern "C" QZP_EXPORT int qzp_fstat64(qzp_descriptor_t qzp_fd, qzp_stat64_t *buf)
{
    // The 64-bit twin of the call above, under the same api id 24 and with the same sticky-error
    // test.
    return fstat_call("qzp_fstat64", qzp_fd, buf, [buf](qz_int32_t fd) {
        qzcl_stat64_t st{};
        qz_err_t *e = QZ_CALL_OPTIONAL(qzcl_fstat64, fd, &st);
        if (e == nullptr)
            to_stat64(st, buf);
        return e;
    });
}

extern "C" QZP_EXPORT int qzp_ext_fstat(uint32_t flags, qzp_descriptor_t qzp_fd, qzp_extstat_t *buf)
{
    static const char *const name = "qzp_ext_fstat";
    if (!_qzp_dt_valid(qzp_fd) || buf == nullptr || flags > QZCL_EXT_STAT_MASK)
        return param_failed(name, qz_err_fmt(5008, "Invalid Parameter: flags 0x%x, qzp_fd %d, buf %p", flags, qzp_fd,
                                             _qzp_vp(buf)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: flags[0x%x], qzp_fd[%d], buf[%p]", name, flags, qzp_fd, _qzp_vp(buf));
    // Room enough for any descriptor: "Invalid fd -2147483648" takes 23 bytes with its terminator.
    char check[48];
    std::snprintf(check, sizeof(check), "Invalid fd %d", qzp_fd);
    // The false leaves out the sticky-error test that the plain fstat calls make, so the core is
    // asked even when that test would have reported an error.
    return file_call(name, qzp_fd, 107, check, false, [&](qz_int32_t fd) {
        qzcl_ext_stat_t st{};
        qz_err_t *e = QZ_CALL_OPTIONAL(qzcl_ext_fstat, flags, fd, &st);
        if (e == nullptr)
            to_extstat(flags, st, buf);
        return e;
    });
}

// ---- file-system statistics ----

extern "C" QZP_EXPORT int qzp_statfs(qzp_descriptor_t connd, qzp_statfs_t *buf)
{
    static const char *const name = "qzp_statfs";
    if (!_qzp_dt_valid(connd) || buf == nullptr)
        return param_failed(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, buf %p", connd, _qzp_vp(buf)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], buf[%p]", name, connd, _qzp_vp(buf));
    qzp_path_call pc;
    // The last argument keeps the connection's current file; this call names no file, so it has no
    // cause to reset it.
    qz_err_t *err = pc.begin(connd, 26, "Invalid Input", false);
    if (err == nullptr) {
        qzcl_statfs_t st{};
        // No path is passed, so the figures are not asked for a particular unit; qzp_statfs_su
        // gives the same core call a name.
        err = QZ_CALL_OPTIONAL(qzcl_statfs, pc.slot(), nullptr, &st);
        if (err == nullptr)
            to_statfs(st, buf);
    }
    return finish_plain(name, pc.conn, err);
}

extern "C" QZP_EXPORT int qzp_statfs_su(qzp_descriptor_t connd, qzp_path_t *path, qzp_statfs_t *buf)
{
    static const char *const name = "qzp_statfs_su";
    // path_name may be null here, unlike in the other path exports, so only su_name is required
    // and conn_and_path cannot be used.
    if (!_qzp_dt_valid(connd) || path == nullptr || path->su_name == nullptr || buf == nullptr)
        return param_failed(name,
                            qz_err_fmt(5008, "Invalid Parameter: connd %d, path %p, buf %p", connd, _qzp_vp(path), _qzp_vp(buf)));
    // The limit leaves 16 bytes of a 1024-byte buffer free: a unit name of 1007 characters passes
    // (1023) and one of 1008 is refused. path_name is tested only when it is given, and a climbing
    // name in either part is refused because the two are joined by hand below.
    size_t su_len = std::strlen(path->su_name);
    if (su_len == 0 || su_len + 16 >= 1024 || _qzp_name_climbs(path->su_name) ||
        (path->path_name != nullptr && (_qzp_name_climbs(path->path_name) || !_qzp_path_args_valid(path))))
        return param_failed(name, qz_err_fmt(5008, "Invalid Parameter: path->su_name %s", path->su_name));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], path->su_name[%s], buf[%p]", name, connd, path->su_name, _qzp_vp(buf));
    qzp_path_call pc;
    qz_err_t *err = pc.begin(connd, 26, "Invalid Input", false);
    if (err == nullptr) {
        qzcl_statfs_t st{};
        // The unit is the default answer; target moves to the joined path only if the readlink
        // below succeeds. joined is declared at this level because target may point into it until
        // the statistics call.
        const char *target = path->su_name;
        char joined[QZP_PATH_LEN] = "";
        if (path->path_name != nullptr && path->path_name[0] != '\0') {
            std::snprintf(joined, sizeof(joined), "%s/%s", path->su_name, path->path_name);
            // A link is followed to where it points; anything else (its
            // failure too) answers for the unit.
            char contents[32];
            // Only the success of the readlink matters. The text, size and attributes it returns
            // are not used afterwards, which is why a 32-byte buffer is enough.
            qz_uint64_t size = sizeof(contents);
            qzcl_stat64_t lst{};
            // Kept apart from err on purpose: a path that is not a link, or does not exist, must
            // not fail the export.
            qz_err_t *probe = QZ_CALL_OPTIONAL(qzcl_readlink, pc.slot(), joined, contents, &size, &lst, 0);
            if (probe == nullptr)
                target = joined;
        }
        err = QZ_CALL_OPTIONAL(qzcl_statfs, pc.slot(), target, &st);
        if (err == nullptr)
            to_statfs(st, buf);
    }
    return finish_plain(name, pc.conn, err);
}

// ---- attributes and access ----

extern "C" QZP_EXPORT int qzp_chmod(qzp_descriptor_t connd, qzp_path_t *path, uint32_t mode)
{
    static const char *const name = "qzp_chmod";
    // A bad descriptor ends here with the trace and exit lines and no error report, which
    // param_failed would add.
    if (!_qzp_dt_valid(connd)) {
        qz_err_t *err = _qzp_param_failed(name, qz_err_fmt(5008, "Invalid Parameter: connd %d", connd));
        return _qzp_log_exit(name, err);
    }
    _qzp_api_set_time();
    qzp_path_call pc;
    // Here the connection is taken before the path is checked, so begin gets 0 and the injection
    // for id 94 runs later, once both have proved good.
    qz_err_t *err = pc.begin(connd, 0, "Invalid Arguments");
    char joined[QZP_PATH_LEN];
    // begin's own error is kept if there is one; with a good connection and a bad path the error
    // is made below. Either way the entry line must not print the path's names.
    if (err != nullptr || !_qzp_path_args_valid(path)) {
        _qzp_api_log("Function: %s, Params: Invalid Parameter: Bad Pointer, connp[%p]", name, _qzp_vp(pc.conn));
        if (err == nullptr)
            err = qz_err_fmt(5008, "Invalid Arguments");
    } else {
        _qzp_api_log("Function: %s, Params: connd[%d], path->su_name[%s], path->path_name[%s], mode[%x]", name, connd,
                     path->su_name, path->path_name, mode);
        err = _qzp_inject(94);
        if (err == nullptr)
            err = _qzp_join_path(path, 0, "Invalid Arguments", joined);
        if (err == nullptr)
            err = QZ_CALL_OPTIONAL(qzcl_chmod, pc.slot(), joined, mode);
    }
    if (err != nullptr) {
        // The path may be the very thing that failed, so it is tested again before its names are
        // printed. The mode is written in octal here and in hexadecimal in the entry line.
        if (_qzp_path_args_valid(path))
            _qzp_log_api_error(pc.conn, 3, err, "%s() failed, Path %s/%s, mode %o, Err: %d-%s", name, path->su_name,
                               path->path_name, mode, qz_errno(err), qz_errstr(err));
        else
            _qzp_log_api_error(pc.conn, 3, err, "%s() failed, mode %o, Err: %d-%s", name, mode, qz_errno(err),
                               qz_errstr(err));
    }
    return _qzp_log_exit(name, err);
}

extern "C" QZP_EXPORT int qzp_fchmod(qzp_descriptor_t qzp_fd, uint32_t mode)
{
    static const char *const name = "qzp_fchmod";
    if (!_qzp_dt_valid(qzp_fd))
        return param_failed(name, qz_err_fmt(5008, "Invalid Parameter: qzp_fd %d", qzp_fd));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: qzp_fd[%d], mode[%u]", name, qzp_fd, mode);
    // Runs without the sticky-error test, as qzp_ext_fstat does.
    return file_call(name, qzp_fd, 23, "Invalid Input", false,
                     [&](qz_int32_t fd) { return QZ_CALL_OPTIONAL(qzcl_fchmod, fd, mode); });
}

extern "C" QZP_EXPORT int qzp_fchown(qzp_descriptor_t qzp_fd, uint32_t owner, uint32_t group)
{
    static const char *const name = "qzp_fchown";
    qz_err_t *err = nullptr;
    // Written out in place of param_failed because this export returns the bare error number and
    // skips the exit line on this way out as well.
    if (!_qzp_dt_valid(qzp_fd)) {
        err = qz_err_fmt(5008, "Invalid Parameter: qzp_fd %d", qzp_fd);
        _qzp_api_log("Function: %s, Params: Invalid Parameter: qzp_fd[%d]", name, qzp_fd);
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
        return qz_errno(err);
    }
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params qzp_fd[%d], owner[%u], group[%u]", name, qzp_fd, owner, group);
    // No injection and no exit line for this one.
    qzp_call call;
    qzp_file_t *file = nullptr;
    // file stays null when the lookup fails, and the report below tests for that before it reads
    // the connection.
    if (call.file(qzp_fd, &file) != nullptr)
        err = qz_err_fmt(5008, "Invalid Input");
    else
        err = QZ_CALL_OPTIONAL(qzcl_fchown, file->cl_fd, static_cast<qz_int32_t>(owner),
                               static_cast<qz_int32_t>(group));
    // err is null after a successful call; qz_errno then supplies the return value for that case
    // too.
    if (err != nullptr)
        _qzp_log_api_error(file != nullptr ? file->conn : nullptr, 3, err, "%s() failed, Err: %d-%s", name,
                           qz_errno(err), qz_errstr(err));
    return qz_errno(err);
}

extern "C" QZP_EXPORT int qzp_access(qzp_descriptor_t connd, qzp_path_t *path, uint32_t mode)
{
    static const char *const name = "qzp_access";
    if (!conn_and_path(connd, path))
        return param_failed(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, path %p", connd, _qzp_vp(path)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], path->su_name[%s], path->path_name[%s], mode[%u]", name, connd,
                 path->su_name, path->path_name, mode);
    qzp_path_call pc;
    // Only the low three bits of mode reach the core, so 0x1F is asked as 0x7. The log lines still
    // show the caller's full value. qzp_access_ext passes its mode on unmasked.
    qz_err_t *err = run_path(pc, connd, 22, "Invalid Input", path, false, [&](qz_int32_t cd, const char *j) {
        return QZ_CALL_OPTIONAL(qzcl_access, cd, j, mode & 0x7u);
    });
    // The path was checked on entry, so its names can be printed without a second test.
    // finish_path does not fit because the line also carries the mode.
    if (err != nullptr)
        _qzp_log_api_error(pc.conn, 3, err, "%s() failed, Path %s/%s, mode %d Err: %d-%s", name, path->su_name,
                           path->path_name, static_cast<int>(mode), qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

extern "C" QZP_EXPORT int qzp_access_ext(qzp_descriptor_t connd, qzp_path_t *path, uint32_t mode)
{
    static const char *const name = "qzp_access_ext";
    if (!conn_and_path(connd, path)) {
        qz_err_t *err =
            _qzp_param_failed(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, path %p", connd, _qzp_vp(path)));
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, path is null", name);
        return _qzp_log_exit(name, err);
    }
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], path->su_name[%s], path->path_name[%s], mode[%x]", name, connd,
                 path->su_name, path->path_name, mode);
    qzp_path_call pc;
    // The whole mode goes down, since this call has bits beyond the three that qzp_access keeps.
    qz_err_t *err = run_path(pc, connd, 113, "Invalid Input", path, false, [&](qz_int32_t cd, const char *j) {
        return QZ_CALL_OPTIONAL(qzcl_access_ext, cd, j, mode);
    });
    if (err != nullptr)
        _qzp_log_api_error(pc.conn, 3, err, "%s() failed, Path %s/%s, mode 0x%08x Err: %d-%s", name, path->su_name,
                           path->path_name, mode, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

extern "C" QZP_EXPORT int qzp_utime(qzp_descriptor_t connd, qzp_path_t *path, qzp_utimbuf_t *buf)
{
    static const char *const name = "qzp_utime";
    if (!conn_and_path(connd, path) || buf == nullptr)
        return param_failed(name,
                            qz_err_fmt(5008, "Invalid Parameter: connd %d, path %p, buf %p", connd, _qzp_vp(path), _qzp_vp(buf)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], path->su_name[%s], path->path_name[%s], buf[%p]", name, connd,
                 path->su_name, path->path_name, _qzp_vp(buf));
    // Access time first, modification time second: the core receives a bare array, so the order is
    // all that tells them apart. The values are copied before the connection is taken.
    const qz_int64_t times[2] = {buf->actime, buf->modtime};
    qzp_path_call pc;
    qz_err_t *err = run_path(pc, connd, 33, "Invalid Input", path, false, [&](qz_int32_t cd, const char *j) {
        return QZ_CALL_OPTIONAL(qzcl_utime, cd, j, times);
    });
    return finish_path(name, pc.conn, err, path, SU_PN_FMT);
}

namespace {
// The option checks and the record for the client core; *nothing when no
// group is selected.
qz_err_t *setattr_config(const qzp_attr_config_t *in, qz_uint32_t version, qzcl_attr_config_t *out, bool *nothing)
{
    *out = qzcl_attr_config_t{};
    *nothing = false;
    // No group selected is a success, not an error: qzp_ext_setattr then returns without calling
    // the core.
    qz_uint32_t flag = in->file_attr_flag;
    if (flag == 0) {
        *nothing = true;
        return nullptr;
    }
    // The largest accepted value is 0xFF. Later groups are checked one at a time, so on an error
    // *out may be partly filled and must not be used.
    if (flag >= 0x100u)
        return qz_err_fmt(5008, "Invalid file attribute option 0x%02x", flag);
    out->attr_version = version;
    out->file_attr_flag = flag;
    // Both DOS values are checked only as far as they are used: with the group selected but a mask
    // of 0, dos_mode_flag is not looked at and both output fields stay zero.
    if (flag & 0x01u) {
        if (in->dos_mode_flag_mask > 15u)
            return qz_err_fmt(5008, "Invalid file DOS mode attribute option 0x%02x", in->dos_mode_flag_mask);
        if (in->dos_mode_flag_mask != 0) {
            // Only the top four bits may be set: 0x80000000 passes and 0x1 is refused. The mask,
            // by contrast, sits in the low four bits.
            if ((in->dos_mode_flag & 0x0FFFFFFFu) != 0)
                return qz_err_fmt(5008, "Invalid file DOS mode attributes 0x%02x", in->dos_mode_flag);
            out->dos_mode_flag = in->dos_mode_flag;
            out->dos_mode_flag_mask = in->dos_mode_flag_mask;
        }
    }
    if (flag & 0x02u) {
        if (in->file_time_mask > 7u)
            return qz_err_fmt(5008, "Invalid file time option 0x%02x", in->file_time_mask);
        // The mask is copied even when it is 0; the time entries then stay zero.
        out->file_time_mask = in->file_time_mask;
        if (in->file_time_mask != 0) {
            // "Now" is the runtime's clock (a test's too).
            qz_int64_t now = qz_time_now();
            // Mask bit 0x2 selects entry 0, 0x1 entry 1, 0x4 entry 2.
            static const qz_uint32_t bit[3] = {0x2u, 0x1u, 0x4u};
            // A selected entry of 0 means now, so time 0 itself cannot be set this way. With mask
            // 0x3 and file_time {0, 1000, 5}, entry 0 becomes now, entry 1 becomes 1000, and entry
            // 2 stays 0 in the output because bit 0x4 is not set.
            for (int i = 0; i < 3; i++)
                if (in->file_time_mask & bit[i])
                    out->file_time[i] = static_cast<qz_uint64_t>(in->file_time[i] != 0 ? in->file_time[i] : now);
        }
    }
    if (flag & 0x04u)
        out->file_mode = in->file_mode;
    if (flag & 0x08u)
        out->size = in->size;
    // One bit covers both ids, so a caller who wants to change one must supply the right value for
    // the other as well.
    if (flag & 0x10u) {
        out->uid = in->uid;
        out->gid = in->gid;
    }
    return nullptr;
}
}  // namespace

extern "C" QZP_EXPORT int qzp_ext_setattr(qzp_descriptor_t connd, uint32_t attr_version,
                                          qzp_attr_config_t *attr_config_p, qzp_path_t *file_path)
{
    static const char *const name = "qzp_ext_setattr";
    // Version 1 is the only one accepted, and it is handed on to the core in attr_version.
    if (!conn_and_path(connd, file_path) || attr_config_p == nullptr || attr_version != 1) {
        qz_err_t *err = qz_err_fmt(5008, "Invalid Parameter: connd %d attr_config_p %p attr_version %d, file_path %p",
                                   connd, _qzp_vp(attr_config_p), static_cast<int>(attr_version), _qzp_vp(file_path));
        _qzp_api_log("Function: %s Params: Invalid Parameter Connection Descriptor or Attribute Config params or "
                     "version",
                     name);
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
        return _qzp_log_exit(name, err);
    }
    _qzp_api_set_time();
    _qzp_api_log("Function: %s Params: connd[%d] attr_config_p[%p]  attr_version[%d] file_path->su_name[%s], "
                 "file_path->path_name[%s]",
                 name, connd, _qzp_vp(attr_config_p), static_cast<int>(attr_version), file_path->su_name,
                 file_path->path_name);
    // The longest text takes 42 bytes with its terminator, so it fits for any descriptor.
    char check[48];
    std::snprintf(check, sizeof(check), "Invalid connection descriptor %d", connd);
    qzp_path_call pc;
    // The options are checked inside the body, so an injected error, a bad connection or a bad
    // path is reported before a bad option.
    qz_err_t *err = run_path(pc, connd, 109, check, file_path, false, [&](qz_int32_t cd, const char *j) {
        qzcl_attr_config_t cfg;
        bool nothing = false;
        qz_err_t *e = setattr_config(attr_config_p, attr_version, &cfg, &nothing);
        // When nothing is selected e is null, so this one return serves both the error and the
        // empty success. cfg needs no initializer, since setattr_config clears it first.
        if (e != nullptr || nothing)
            return e;
        return QZ_CALL_OPTIONAL(qzcl_ext_setattr, cd, &cfg, j);
    });
    return finish_path(name, pc.conn, err, file_path, SU_PN_FMT);
}

// ---- the namespace ----

extern "C" QZP_EXPORT int qzp_link(qzp_descriptor_t connd, qzp_path_t *path, qzp_path_t *link_path)
{
    static const char *const name = "qzp_link";
    if (!conn_and_path(connd, path) || !_qzp_path_args_valid(link_path))
        return param_failed(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, path %p, link_path %p", connd,
                                             _qzp_vp(path), _qzp_vp(link_path)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], path->su_name[%s], path->path_name[%s], link_path->su_name[%s], "
                 "link_path->path_name[%s]",
                 name, connd, path->su_name, path->path_name, link_path->su_name, link_path->path_name);
    qzp_path_call pc;
    // run_path joins one path, so the second is joined in the body, after the connection and the
    // source path have been accepted.
    qz_err_t *err = run_path(pc, connd, 31, "Invalid Input", path, false, [&](qz_int32_t cd, const char *j) {
        char to[QZP_PATH_LEN];
        // The new name replaces nothing but must not be the unit itself.
        qz_err_t *e = _qzp_join_path(link_path, 1, "Invalid Input", to);
        return e != nullptr ? e : QZ_CALL_OPTIONAL(qzcl_link, cd, j, to);
    });
    // The failure line names the existing path only; the new link's name is in the entry line.
    return finish_path(name, pc.conn, err, path, SU_PN_FMT);
}

extern "C" QZP_EXPORT int qzp_symlink(qzp_descriptor_t connd, const char *oldpath, qzp_path_t *newpath)
{
    static const char *const name = "qzp_symlink";
    // oldpath may be up to 1024 characters. It is text to store in the link, so it is not joined
    // to a unit or checked as a path in the way newpath is.
    if (!conn_and_path(connd, newpath) || oldpath == nullptr || oldpath[0] == '\0' || std::strlen(oldpath) > 1024)
        return param_failed(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, oldpath %p, newpath %p", connd,
                                             _qzp_vp(oldpath), _qzp_vp(newpath)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], newpath->su_name[%s], newpath->path_name[%s], oldpath[%s]", name,
                 connd, newpath->su_name, newpath->path_name, oldpath);
    qzp_path_call pc;
    // The joined text only checks the names: the two parts go down apart.
    qz_err_t *err = run_path(pc, connd, 0, "Invalid connection", newpath, true, [&](qz_int32_t cd, const char *) {
        return QZ_CALL_OPTIONAL(qzcl_symlink, cd, newpath->su_name, newpath->path_name, oldpath);
    });
    // Has its own line because oldpath is a sixth argument, which finish_path has no place for.
    if (err != nullptr)
        _qzp_log_api_error(pc.conn, 3, err, "%s() failed, newpath %s/%s oldpath=%s, Err: %d-%s", name,
                           newpath->su_name, newpath->path_name, oldpath, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

extern "C" QZP_EXPORT int qzp_readlink(qzp_descriptor_t connd, qzp_path_t *from_path, char *contents,
                                       uint64_t *contents_size)
{
    static const char *const name = "qzp_readlink";
    if (!conn_and_path(connd, from_path) || contents == nullptr || contents_size == nullptr)
        return param_failed(name,
                            qz_err_fmt(5008, "Invalid Parameter: connd %d, from_path %p, contents %p, contents_size %p",
                                       connd, _qzp_vp(from_path), _qzp_vp(contents), _qzp_vp(contents_size)));
    _qzp_api_set_time();
    // The caller's buffer is shown as at most its capacity, never read past it.
    int shown = *contents_size > QZP_PATH_LEN ? QZP_PATH_LEN : static_cast<int>(*contents_size);
    _qzp_api_log("Function: %s, Params: connd[%d], from_path->su_name[%s], from_path->path_name[%s], contents[%.*s], "
                 "contents_size[%llu]",
                 name, connd, from_path->su_name, from_path->path_name, shown, contents, static_cast<unsigned long long>(*contents_size));
    qzp_path_call pc;
    qz_err_t *err =
        run_path(pc, connd, 0, "Invalid path or connection", from_path, false, [&](qz_int32_t cd, const char *j) {
            // The core works on a copy, so *contents_size keeps the caller's capacity if the call
            // fails.
            qz_uint64_t size = *contents_size;
            qzcl_stat64_t st{};
            qz_err_t *e = QZ_CALL_OPTIONAL(qzcl_readlink, cd, j, contents, &size, &st, 0);
            // On success *contents_size becomes the length, never more than the capacity given:
            // with a capacity of 16, a reported 9 gives 9 and a reported 40 gives 16. Nothing here
            // adds a terminator, so the length must be used to read the text.
            if (e == nullptr)
                *contents_size = size < *contents_size ? size : *contents_size;
            return e;
        });
    return finish_path(name, pc.conn, err, from_path, "%s() failed, newpath %s/%s Err: %d-%s");
}

namespace {

// The clone that moves a file on an appliance without the rename feature:
// started, then polled with the connection released between polls (other
// calls on it go on meanwhile), 1 second first and 2 seconds after.
qz_err_t *clone_and_wait(qzp_path_call &pc, qzp_descriptor_t connd, const char *from, const char *to)
{
    // from and to are sent again with every status call, so they must stay valid through the whole
    // wait. Errors from the core keep their number but get a text that tells which step failed.
    char key[QZP_JOB_KEY_LEN] = "";
    qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_clone_start, pc.slot(), from, to, 1u, key, sizeof(key));
    if (err != nullptr)
        return qz_err_fmt(qz_errno(err), "Unable to start clone operation.");
    // Makes the buffer a string even if the core filled all of it, because the parser below runs
    // strlen over it.
    key[sizeof(key) - 1] = '\0';
    // The number is parsed only to prove that the key is well formed; the status calls use the key
    // text.
    qz_uint64_t handle = 0;
    if ((err = _qzp_parse_job_key(key, QZP_CLONE_KEY_PREFIX, &handle, "Invalid clone key: %s",
                                  "Invalid clone key timestamp: %s")) != nullptr)
        return qz_err_fmt(qz_errno(err), "Unable to start clone operation.");
    // Has no limit on passes. It ends when the clone is done, when a status call fails, or when
    // pause fails, for instance with 5203 once the time limit is reached.
    for (unsigned pass = 0;; pass++) {
        qz_uint32_t done = 0;
        // slot() is asked on each pass because pause takes the connection anew and its active slot
        // may have changed.
        err = QZ_CALL_OPTIONAL(qzcl_clone_status, pc.slot(), key, &done, from, to);
        if (err != nullptr)
            return qz_err_fmt(qz_errno(err), "Clone operation failed, unable to retrieve status.");
        if (done == 1)
            return nullptr;
        // Leaving the sleep times aside from the calls' own, status is asked at 0, 1, 3 and 5
        // seconds and so on. After a failure here pc holds no connection, so the callers return at
        // once.
        if ((err = pc.pause(connd, pass == 0 ? 1 : 2, "Invalid Input")) != nullptr)
            return err;
    }
}

// A symbolic link moves as a link: its text becomes a new link at the
// destination, and the old one goes.
qz_err_t *move_link(qz_int32_t cd, const char *from, const qzp_path_t *to_path)
{
    // One byte of the buffer is withheld from the core to leave room for the terminator.
    char target[QZP_PATH_LEN] = "";
    qz_uint64_t size = sizeof(target) - 1;
    qzcl_stat64_t st{};
    qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_readlink, cd, from, target, &size, &st, 0);
    if (err != nullptr)
        return err;
    // The index is clamped to the last byte: a reported size of 9 ends the text at target[9], and
    // a size beyond the buffer ends it at the final byte.
    target[size < sizeof(target) - 1 ? size : sizeof(target) - 1] = '\0';
    // The new link is made before the old one is removed, so a failure leaves the old link in
    // place.
    if ((err = QZ_CALL_OPTIONAL(qzcl_symlink, cd, to_path->su_name, to_path->path_name, target)) != nullptr)
        return err;
    return QZ_CALL_OPTIONAL(qzcl_unlink, cd, from);
}

// Picks the way to move: directories, and files or links on a server with the rename feature, go
// to the core's rename; otherwise a link is recreated and a file is cloned and then unlinked. pc
// must already be open, and because clone_and_wait may retake the connection, a slot number must
// not be kept across it.
qz_err_t *do_rename(qzp_path_call &pc, qzp_descriptor_t connd, const qzp_path_t *from_path, const qzp_path_t *to_path)
{
    char from[QZP_PATH_LEN], to[QZP_PATH_LEN];
    // Both paths replace or remove: neither may name a unit itself.
    qz_err_t *err = _qzp_join_path(from_path, 1, "Invalid Input", from);
    if (err == nullptr)
        err = _qzp_join_path(to_path, 1, "Invalid Input", to);
    if (err != nullptr)
        return err;
    // Typed without following links: a link is moved, not its target.
    qzcl_stat64_t src{};
    if ((err = QZ_CALL_OPTIONAL(qzcl_lstat64, pc.slot(), from, &src)) != nullptr)
        return err;
    // Mode 0x41ED masked with 0xF000 gives 0x4000, a directory. It is sent to the core's rename
    // whatever the feature word says, since the fallback below handles single files and links.
    if ((src.mode & 0xF000u) == 0x4000u)
        return QZ_CALL_OPTIONAL(qzcl_rename, pc.slot(), from, to);
    qzpi_server_property_t prop{};
    // The connection already held by pc is passed along with the descriptor.
    if ((err = _qzp_server_property(connd, &prop, pc.conn)) != nullptr)
        return qz_err_fmt(qz_errno(err), "Unable to get server property.");
    if (prop.features & QZP_RENAME_FEATURE)
        return QZ_CALL_OPTIONAL(qzcl_rename, pc.slot(), from, to);
    // The copy fallback. Two names of one file (the same text, "a//b" and
    // "a/b", hard links) are already where the caller wants them: a clone
    // would copy the file onto itself and the unlink remove the only copy.
    qzcl_stat64_t dst{};
    // Also without following links: if the destination is a link to the source, the two have to
    // count as different files.
    err = QZ_CALL_OPTIONAL(qzcl_lstat64, pc.slot(), to, &dst);
    if (err == nullptr && dst.dev == src.dev && dst.ino == src.ino)
        return nullptr;
    // QZ_ERR_UNMATCHED is the one failure that lets the move go on. Any other leaves it unknown
    // whether both names are the same file, so nothing is copied or removed.
    if (err != nullptr && qz_errno(err) != QZ_ERR_UNMATCHED)
        return err;
    // The type 0xA000 is a symbolic link; cloning is kept for what remains.
    if ((src.mode & 0xF000u) == 0xA000u)
        return move_link(pc.slot(), from, to_path);
    // On any failure, a timeout included, the source is left where it is.
    if ((err = clone_and_wait(pc, connd, from, to)) != nullptr)
        return err;
    // The source goes only once the copy is complete.
    return QZ_CALL_OPTIONAL(qzcl_unlink, pc.slot(), from);
}

}  // namespace

extern "C" QZP_EXPORT int qzp_rename(qzp_descriptor_t connd, qzp_path_t *from_path, qzp_path_t *to_path)
{
    static const char *const name = "qzp_rename";
    if (!conn_and_path(connd, from_path) || !_qzp_path_args_valid(to_path))
        return param_failed(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, from_path %p, to_path %p", connd,
                                             _qzp_vp(from_path), _qzp_vp(to_path)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], from_path->su_name[%s], from_path->path_name[%s], "
                 "to_path->su_name[%s], to_path->path_name[%s]",
                 name, connd, from_path->su_name, from_path->path_name, to_path->su_name, to_path->path_name);
    qzp_path_call pc;
    // Opens the call directly and not through run_path, because do_rename joins two paths itself
    // and needs pc for the pauses.
    qz_err_t *err = pc.begin(connd, 30, "Invalid Input");
    if (err == nullptr)
        err = do_rename(pc, connd, from_path, to_path);
    // pc.conn may be null here, either because begin failed or because the connection could not be
    // retaken during a clone.
    if (err != nullptr)
        _qzp_log_api_error(pc.conn, 3, err, "%s() failed, FromPath %s/%s, ToPath %s/%s,  Err: %d-%s", name,
                           from_path->su_name, from_path->path_name, to_path->su_name, to_path->path_name,
                           qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

namespace {
// A path export whose only argument is the path: checks, entry line, the
// joined name (required), body, the su_name/path_name failure line.
template <typename Body>
int named_path_call(const char *name, qzp_descriptor_t connd, qzp_path_t *path, qz_uint32_t api_id, Body body)
{
    if (!conn_and_path(connd, path))
        return param_failed(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, path %p", connd, _qzp_vp(path)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], path->su_name[%s], path->path_name[%s]", name, connd,
                 path->su_name, path->path_name);
    qzp_path_call pc;
    // The true requires a name below the unit, so the exports built on this cannot remove a unit
    // itself. body gets pc besides the slot, for calls that need the connection record.
    qz_err_t *err = run_path(pc, connd, api_id, "Invalid Input", path, true,
                             [&](qz_int32_t cd, const char *j) { return body(pc, cd, j); });
    return finish_path(name, pc.conn, err, path, SU_PN_FMT);
}
}  // namespace

extern "C" QZP_EXPORT int qzp_unlink(qzp_descriptor_t connd, qzp_path_t *path)
{
    return named_path_call("qzp_unlink", connd, path, 32, [](qzp_path_call &pc, qz_int32_t cd, const char *j) {
        // The job is set just before the unlink it belongs to, and only if the instance has
        // job_log on and the core provides the function. It has no influence on the result.
        if (pc.conn->instance != nullptr && pc.conn->instance->job_log && qzcl_vplovi_set_job != nullptr)
            qzcl_vplovi_set_job(cd, 3, j);
        return QZ_CALL_OPTIONAL(qzcl_unlink, cd, j);
    });
}

extern "C" QZP_EXPORT int qzp_mkdir(qzp_descriptor_t connd, qzp_path_t *path, uint32_t mode)
{
    static const char *const name = "qzp_mkdir";
    if (!conn_and_path(connd, path))
        return param_failed(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, path %p", connd, _qzp_vp(path)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], path->su_name[%s], path->path_name[%s], mode[%u]", name, connd,
                 path->su_name, path->path_name, mode);
    qzp_path_call pc;
    // Unlike qzp_rmdir, this does not require a name below the unit, so need_name is false.
    qz_err_t *err = run_path(pc, connd, 34, "Invalid Input", path, false, [&](qz_int32_t cd, const char *j) {
        // A referral may create the directory through another of the
        // connection's slots: later calls then go there.
        qz_int32_t used = cd;
        // used goes in as the active slot and comes back as the slot that did the work.
        qz_err_t *e = QZ_CALL_OPTIONAL(qzcl_mkdir_ext, &used, j, mode);
        if (e != nullptr)
            return e;
        qz_int32_t index = -1;
        // cur_active_cd is an index into conn->cd and not a slot number, so used has to be
        // translated: with cd holding 7 and 12, a used of 12 gives index 1.
        if ((e = QZ_CALL_OPTIONAL(qzcl_find_indexof_cd, pc.conn->cd, used, &index)) != nullptr)
            return e;
        // Guards the range that _qzp_conn_slot_valid demands. index starts at -1, so a lookup that
        // succeeds without setting it is caught here as well.
        if (index < 0 || index >= QZP_MAX_CD)
            return qz_err_fmt(5004, "%s: Connection descriptor not found", name);
        pc.conn->cur_active_cd = index;
        // The cast gives all returns of the lambda one type; a bare nullptr would make the deduced
        // types disagree.
        return static_cast<qz_err_t *>(nullptr);
    });
    if (err != nullptr)
        _qzp_log_api_error(pc.conn, 3, err, "%s() failed, Path %s/%s, mode %d, Err: %d-%s", name, path->su_name,
                           path->path_name, static_cast<int>(mode), qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

extern "C" QZP_EXPORT int qzp_rmdir(qzp_descriptor_t connd, qzp_path_t *path)
{
    // The connection record is not needed here, so that parameter is left unnamed.
    return named_path_call("qzp_rmdir", connd, path, 35, [](qzp_path_call &, qz_int32_t cd, const char *j) {
        return QZ_CALL_OPTIONAL(qzcl_rmdir, cd, j);
    });
}
