/*
 * Supplies the steps that surround an exported call: the thread's start time, path checks, trace
 * and exit lines, and the guard that looks up and locks records. Trace text passes through one
 * writer, which feeds the trace ring and, in fault-injection mode, a trace file. The guard notes
 * each reference and mutex as soon as it is held, so its release can undo a lookup that stopped
 * halfway. Client-log lines also reach the registered instance's callback, with a running count
 * that lets the instance be retired without cutting a callback off.
 */
#include "api/qzp_frame.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "api/qzp_core_calls.h"
#include "api/qzp_error.h"
#include "api/qzp_fi.h"
#include "api/qzp_precert.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_atomic.h"
#include "runtime/qz_fisl.h"
#include "runtime/qz_init.h"
#include "runtime/qz_log.h"

namespace {

// Lives from the thread's first exported call to the thread's end.
struct api_time_slot {
    qzp_api_time_t rec;
    // False in a new thread, since thread-local storage starts zeroed. Once set it stays set, so
    // between calls the record still describes the last one.
    bool present;
};
thread_local api_time_slot t_api_time;
std::atomic<qz_uint32_t> g_api_timeout{0};
std::atomic<bool> g_fisl_on{false};
std::atomic<qzp_instance_t *> g_log_instance{nullptr};
// Client-log callbacks running now (an instance waits them out before it
// goes).
std::atomic<int> g_log_cb_running{0};
qz_uint64_t g_trace_seq;  // never reset

// Asked by the runtime on the calling thread. Returns 0 and leaves both outputs alone when the
// thread has made no exported call.
int current_call(qz_int64_t *start, qz_bool_t *expired)
{
    if (!t_api_time.present)
        return 0;
    *start = t_api_time.rec.start;
    *expired = t_api_time.rec.expired != 0;
    return 1;
}
qz_uint32_t timeout_secs() { return g_api_timeout.load(std::memory_order_relaxed); }
// Static, so the pointer handed to the runtime stays valid for the life of the program.
const qz_api_timeout_source_t g_api_time_source = {current_call, timeout_secs};

const char *kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The remainders keep the name lookups inside their tables. 42,000,000 ns prints as .042, and with
// a four-digit year the text has 28 characters, which fits the writer's 32-byte buffer.
void local_time_text(char *out, size_t len)
{
    struct timespec ts;
    qz_clock_wall(&ts);
    time_t secs = ts.tv_sec;
    struct tm tm;
    localtime_r(&secs, &tm);
    std::snprintf(out, len, "%s %s %.02d %.02d:%.02d:%.02d.%03d %.04d", kDays[tm.tm_wday % 7], kMonths[tm.tm_mon % 12],
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ts.tv_nsec / 1000000),
                  tm.tm_year + 1900);
}

// Works in place and keeps the length: "\r\n" becomes two spaces. This keeps each message on one
// line of the trace file.
void flatten_newlines(char *s)
{
    for (; *s != '\0'; s++)
        if (*s == '\n' || *s == '\r')
            *s = ' ';
}

// Changes msg, so callers pass a buffer of their own. The ring gets the text first, with its line
// breaks; they are flattened only for the file.
void trace_write(char *msg)
{
    if (_qzp_fisl_is_on())
        qz_fisl_log(1, 1, 0, 0, "[%5u] [%llu] %s\n", static_cast<unsigned>(getpid()), qz_log_thread_id(), msg);
    if (_qzp_fi_mode() == 0)
        return;
    char when[32];
    local_time_text(when, sizeof(when));
    flatten_newlines(msg);
    // Drawn only for file lines, so lines that go to the ring alone leave no gaps in the
    // numbering.
    qz_uint64_t seq = qz_atomic64_inc_return(&g_trace_seq);
    char line[QZP_TRACE_LINE_LEN];
    int n = std::snprintf(line, sizeof(line), "[%5u] [%llu] [%llu] %s\t%s\n", _qzp_fi_pid(), qz_log_thread_id(),
                          static_cast<unsigned long long>(seq), when, msg);
    if (n < 0)
        return;
    // snprintf returns the length it wanted, not what it stored. If it wanted 2,090 bytes, the
    // buffer holds 2,047 and the terminator, so 2,047 is passed on.
    qz_uint32_t len = static_cast<qz_uint32_t>(n) < sizeof(line) ? static_cast<qz_uint32_t>(n) : sizeof(line) - 1;
    (void)_qzp_fi_trace_append(line, len);
}

const char *err_file(qz_err_t *e) { return qz_err_file(e); }
const char *err_func(qz_err_t *e) { return qz_err_func(e); }

}  // namespace

void _qzp_api_time_register(void) { qz_api_timeout_set_source(&g_api_time_source); }
void _qzp_api_time_unregister(void) { qz_api_timeout_set_source(nullptr); }
void _qzp_api_timeout_set(qz_uint32_t secs) { g_api_timeout.store(secs); }

// Restarts the thread's record for a new call. Clearing expired keeps a time-out marked on the
// previous call from counting against this one.
void _qzp_api_set_time(void)
{
    t_api_time.present = true;
    t_api_time.rec.start = qz_time_now();
    t_api_time.rec.expired = 0;
}

// Points into the thread's own storage: use it on that thread only, and not after the thread ends.
qzp_api_time_t *_qzp_api_time_get(void) { return t_api_time.present ? &t_api_time.rec : nullptr; }

void _qzp_fisl_set_on(qz_bool_t on) { g_fisl_on.store(on != 0); }
qz_bool_t _qzp_fisl_is_on(void) { return g_fisl_on.load(std::memory_order_relaxed); }
qz_bool_t _qzp_tracing(void) { return _qzp_fisl_is_on() || _qzp_fi_mode() == 1; }

// The check comes first, so an untraced call does not pay for the formatting.
void _qzp_api_log(const char *fmt, ...)
{
    if (!_qzp_tracing())
        return;
    char msg[QZP_TRACE_LINE_LEN];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    trace_write(msg);
}

void _qzp_api_log_text(const char *text)
{
    if (!_qzp_tracing())
        return;
    char msg[QZP_TRACE_LINE_LEN];
    // Copied because the writer edits its argument and text is const.
    qz_safe_strncpy(msg, text, sizeof(msg));
    trace_write(msg);
}

// The two macros belong together: the four conversions in the tail must match the four arguments
// in number, order and type. The arguments name e four times, so pass a plain variable.
#define QZP_ERR_TAIL "err>file[%s], err>func[%s], err>lineno[%d], err>str[%s]"
#define QZP_ERR_ARGS(e) err_file(e), err_func(e), qz_err_line(e), qz_errstr(e)

int _qzp_log_exit(const char *name, qz_err_t *err)
{
    if (err == nullptr)
        _qzp_api_log("Function: %s, Exit with return code: err[0]", name);
    else
        _qzp_api_log("Function: %s, Exit with return code: err>errnum[%d], " QZP_ERR_TAIL, name, qz_errno(err),
                     QZP_ERR_ARGS(err));
    return qz_errno(err);
}

// err is read again for the exit line after the failure has been logged, so it must still be valid
// then.
int _qzp_report_exit(const char *name, qzp_conn_t *conn, qz_err_t *err)
{
    if (err != nullptr)
        _qzp_log_api_error(conn, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

// Reports against no connection, since the refusal comes from the parameters alone.
int _qzp_param_failed_exit(const char *name, qz_err_t *err)
{
    _qzp_param_failed(name, err);
    return _qzp_report_exit(name, nullptr, err);
}

int _qzp_log_exit_desc(const char *name, qz_err_t *err, qzp_descriptor_t desc)
{
    if (err == nullptr)
        _qzp_api_log("Function: %s, Exit with return code: err[0], descriptor[%d]", name, desc);
    else
        _qzp_api_log("Function: %s, Exit with return code: err[%d], descriptor[%d], " QZP_ERR_TAIL, name, qz_errno(err),
                     desc, QZP_ERR_ARGS(err));
    return qz_errno(err);
}

int _qzp_log_exit_ptr(const char *name, qz_err_t *err, const void *ptr)
{
    if (err == nullptr)
        _qzp_api_log("Function: %s, Exit with return code: err[0], descriptor[%p]", name, ptr);
    else
        _qzp_api_log("Function: %s, Exit with return code: err[%d], descriptor[%p], " QZP_ERR_TAIL, name, qz_errno(err),
                     ptr, QZP_ERR_ARGS(err));
    return qz_errno(err);
}

int _qzp_log_exit_src_dst(const char *name, qz_err_t *err, qzp_descriptor_t src, qzp_descriptor_t dst)
{
    if (err == nullptr)
        _qzp_api_log("Function: %s, Exit with return code: err[0], src_descriptor[%d], dst_descriptor[%d]", name, src,
                     dst);
    else
        _qzp_api_log("Function: %s, Exit with return code: err[%d], src_descriptor[%d], dst_descriptor[%d], " QZP_ERR_TAIL,
                     name, qz_errno(err), src, dst, QZP_ERR_ARGS(err));
    return qz_errno(err);
}

int _qzp_log_exit_bytes(const char *name, qz_err_t *err, qz_uint64_t bytes, qzp_descriptor_t fd)
{
    // Cast so that the argument matches %llu whatever type lies behind qz_uint64_t.
    auto b = static_cast<unsigned long long>(bytes);
    if (err == nullptr)
        _qzp_api_log("Function: %s, Exit with return code: err[0], byte_count[%llu], qzp_fd[%d]", name, b, fd);
    else
        _qzp_api_log("Function: %s, Exit with return code: err[%d], byte_count[%llu], qzp_fd[%d] " QZP_ERR_TAIL, name,
                     qz_errno(err), b, fd, QZP_ERR_ARGS(err));
    return qz_errno(err);
}

// v is read on failure too, and even when tracing is off, because the arguments are evaluated
// before the log call. It must point to a record with a terminated v_build.
int _qzp_log_exit_version(const char *name, qz_err_t *err, const qzp_version_t *v)
{
    const char *os = "THIS_IS_WIN32";
    if (err == nullptr)
        _qzp_api_log("Function: %s, Exit with return code: err[0], v_major[%d], v_minor[%d], v_patch[%d],  "
                     "v_engineering[%d], v_build[%s], os[%s]",
                     name, v->v_major, v->v_minor, v->v_patch, v->v_engineering, v->v_build, os);
    else
        _qzp_api_log("Function: %s, Exit with return code: err[%d], v_major[%d], v_minor[%d], v_patch[%d], "
                     "v_engineering[%d], v_build[%s], os[%s], " QZP_ERR_TAIL,
                     name, qz_errno(err), v->v_major, v->v_minor, v->v_patch, v->v_engineering, v->v_build, os,
                     QZP_ERR_ARGS(err));
    return qz_errno(err);
}

// Builds the line in two parts, the fixed prefix and then the caller's own format, so it checks
// for tracing itself before doing that work.
int _qzp_log_exit_va(const char *name, qz_err_t *err, const char *fmt, ...)
{
    if (!_qzp_tracing())
        return qz_errno(err);
    char line[QZP_TRACE_LINE_LEN];
    int n = err == nullptr ? std::snprintf(line, sizeof(line), "Function: %s, Exit with return code: err[0], ", name)
                           : std::snprintf(line, sizeof(line), "Function: %s, Exit with return code: err[%d], " QZP_ERR_TAIL ", ",
                                           name, qz_errno(err), QZP_ERR_ARGS(err));
    // The caller's part starts over the prefix's terminator: a prefix of 60 characters leaves
    // 1,988 bytes for it. If the prefix alone filled the line, the caller's part is left out.
    if (n >= 0 && static_cast<size_t>(n) < sizeof(line)) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(line + n, sizeof(line) - static_cast<size_t>(n), fmt, ap);
        va_end(ap);
    }
    // The caller's values may hold '%': the line is text from here on.
    _qzp_api_log_text(line);
    return qz_errno(err);
}

// The two names may total at most 1,008 characters. The joined path adds a slash and a terminator,
// so it needs at most 1,010 of the 1,025 bytes.
qz_bool_t _qzp_path_args_valid(const qzp_path_t *path)
{
    return path != nullptr && path->su_name != nullptr && path->path_name != nullptr &&
           std::strlen(path->su_name) + std::strlen(path->path_name) + 16 < QZP_PATH_LEN;
}

// "." or ".." as a whole component, or a backslash anywhere.
bool _qzp_name_climbs(const char *s)
{
    if (std::strchr(s, '\\') != nullptr)
        return true;
    // Each pass skips slashes and measures one component. "a//../b" is caught at its second
    // component, while "a/..b" passes because "..b" has three characters. A trailing slash gives
    // an empty component, which is accepted.
    for (const char *p = s; *p != '\0';) {
        while (*p == '/')
            p++;
        const char *e = p;
        while (*e != '\0' && *e != '/')
            e++;
        size_t n = static_cast<size_t>(e - p);
        if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
            return true;
        p = e;
    }
    return false;
}

qz_err_t *_qzp_join_path(const qzp_path_t *path, qz_bool_t need_name, const char *invalid_text, char *out)
{
    // A refused path leaves an empty string in out, not stale text.
    out[0] = '\0';
    // The argument check must stay first, since the later tests read through the pointers it has
    // checked. An empty path_name passes when need_name is 0.
    if (!_qzp_path_args_valid(path) || path->su_name[0] == '\0' || _qzp_name_climbs(path->su_name) ||
        _qzp_name_climbs(path->path_name) || (need_name && path->path_name[0] == '\0'))
        return qz_err_fmt(5008, "%s", invalid_text != nullptr ? invalid_text : "Invalid Parameter");
    // "unit" and "a/b" give "unit/a/b"; an empty path_name gives "unit/". Each append is told the
    // room left, here 1,025 - 4 = 1,021 after "unit".
    qz_safe_strncpy(out, path->su_name, QZP_PATH_LEN);
    size_t len = std::strlen(out);
    qz_safe_strncat(out, "/", QZP_PATH_LEN - len);
    len = std::strlen(out);
    qz_safe_strncat(out, path->path_name, QZP_PATH_LEN - len);
    return nullptr;
}

// Hands err back unchanged, so that a check can log and return in one statement.
qz_err_t *_qzp_param_failed(const char *name, qz_err_t *err)
{
    _qzp_api_log("Function: %s, Params: Invalid Parameter", name);
    return err;
}

// A null result means that nothing was injected and the call goes on.
qz_err_t *_qzp_inject(qz_uint32_t api_id) { return _qzp_fi_mode() == 1 ? qzppc_inject_error_full(api_id) : nullptr; }

// Reads the file number, so call it with the file's connection locked, as after qzp_call::file.
// The descriptor serves only the log line.
qz_err_t *_qzp_file_sticky_error(const char *name, qzp_descriptor_t desc, const qzp_file_t *file)
{
    if (qzcl_get_filep_error == nullptr)
        return nullptr;  // no client core: no file can hold an error
    qz_err_t *err = qzcl_get_filep_error(file->cl_fd);
    if (err != nullptr)
        qz_log(QZP_API_MODULE, 3, nullptr, "%s() Aborting API processing because qzp_fd[%d] has previous error[%d] set",
               name, desc, qz_errno(err));
    return err;
}

int _qzpi_log_failure(const char *name, qz_err_t *err)
{
    if (err != nullptr)
        qz_log(QZP_API_MODULE, 3, nullptr, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    return qz_errno(err);
}

void _qzp_log_instance_set(qzp_instance_t *instance) { g_log_instance.store(instance); }

// The inclusion setting filters the trace lines only; the instance's callback gets the line
// regardless.
void _qzp_client_log_cb(int level, const char *line)
{
    // Levels 3, 4 and 6 become severities 1, 2 and 3. Any other level, 5 as well as 7, becomes 4
    // and is labelled DEBUG.
    int sev = level == 3 ? 1 : level == 4 ? 2 : level == 6 ? 3 : 4;
    if (_qzp_fi_client_logs_included(static_cast<qz_uint32_t>(sev))) {
        if (_qzp_tracing()) {
            const char *name = level == 3 ? "ERROR" : level == 4 ? "WARN" : level == 6 ? "INFO" : "DEBUG";
            _qzp_api_log("%s: %s", name, line);
        } else if (_qzp_fisl_is_on()) {
            qz_fisl_log(1, 1, 0, 0, "[%5u] [%llu] %s\n", static_cast<unsigned>(getpid()), qz_log_thread_id(), line);
        }
    }
    // Counted before the instance is loaded. Once the instance has been cleared and the count is
    // seen at 0, a callback that starts later can only load null. Swapping the two steps would let
    // one hold the old instance uncounted.
    g_log_cb_running.fetch_add(1);
    qzp_instance_t *inst = g_log_instance.load();
    qzp_log_cb_t cb = inst != nullptr && inst->hdr.magic == QZP_INSTANCE_MAGIC ? inst->log_cb : nullptr;
    if (cb != nullptr)
        cb(inst->log_ctx, line, sev);
    // Must stay after the last use of inst, because the waiting thread may let the instance go as
    // soon as this reaches 0.
    g_log_cb_running.fetch_sub(1);
}

// Polls every millisecond. Never call it from inside a log callback: that callback is itself
// counted, so the wait would not end.
void _qzp_log_cb_wait_idle(void)
{
    while (g_log_cb_running.load() != 0) {
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
    }
}

// ---- the call guard ----

void qzp_call::tag(qzp_conn_t *c) { qz_fisl_set_thread_tag(c); }

// Fills slot i with a reference to the record, without locking anything.
qz_err_t *qzp_call::take(qzp_descriptor_t desc, qz_uint32_t magic, int i)
{
    qzp_dt_hdr_t *rec = _qzp_dt_get(desc);
    if (rec == nullptr)
        return qz_err_fmt(5008, "Invalid Input");
    // Noted before the kind is checked, so a record of the wrong kind is still given back by
    // release().
    rec_[i].desc = desc;
    rec_[i].rec = rec;
    if (rec->magic != magic)
        return qz_err_fmt(5008, "Invalid Input");
    return nullptr;
}

qz_err_t *qzp_call::conn(qzp_descriptor_t desc, qzp_conn_t **out)
{
    *out = _qzp_dt_get_conn(desc);
    // The lookup returns the connection already locked and referenced, so both are noted below for
    // release() and no separate lock step follows.
    if (*out == nullptr)
        return qz_err_fmt(5008, "Invalid Input");
    rec_[0].desc = desc;
    rec_[0].rec = &(*out)->hdr;
    locked_[0] = *out;
    tag(*out);
    return nullptr;
}

qz_err_t *qzp_call::file(qzp_descriptor_t desc, qzp_file_t **out)
{
    *out = nullptr;
    qz_err_t *err = take(desc, QZP_FILE_MAGIC, 0);
    if (err != nullptr)
        return err;
    // The cast relies on the magic number checked in take() and on the header being the record's
    // first member.
    auto *f = reinterpret_cast<qzp_file_t *>(rec_[0].rec);
    // The file number is read only under the connection's mutex.
    if ((err = _qzp_lock_file_conn(f)) != nullptr)
        return err;
    // Set only once the lock is held. After a failed lock the slot stays null, and release() drops
    // the reference without unlocking.
    locked_[0] = f->conn;
    tag(f->conn);
    *out = f;
    return nullptr;
}

// Both references are taken before either mutex. The same descriptor may be given twice: each slot
// then holds its own reference.
qz_err_t *qzp_call::two_files(qzp_descriptor_t d1, qzp_descriptor_t d2, qzp_file_t **f1, qzp_file_t **f2)
{
    *f1 = *f2 = nullptr;
    qz_err_t *err = take(d1, QZP_FILE_MAGIC, 0);
    if (err == nullptr)
        err = take(d2, QZP_FILE_MAGIC, 1);
    if (err != nullptr)
        return err;
    auto *a = reinterpret_cast<qzp_file_t *>(rec_[0].rec);
    auto *b = reinterpret_cast<qzp_file_t *>(rec_[1].rec);
    if ((err = _qzp_lock_two_conns(a->conn, b->conn)) != nullptr)
        return err;
    // The file numbers are read only under the connections' mutexes.
    if (a->cl_fd < 0 || b->cl_fd < 0) {
        // The lock slots are still empty here, so release() would not unlock these mutexes. The
        // references are left to it.
        _qzp_unlock_two_conns(a->conn, b->conn);
        return qz_err_fmt(5008, "Invalid Input");
    }
    locked_[0] = a->conn;
    // Two files on one connection share one mutex; the second slot stays null so that it is not
    // unlocked twice.
    locked_[1] = b->conn != a->conn ? b->conn : nullptr;
    // The thread carries one tag, so lines of a two-file call count towards the first file's
    // connection.
    tag(a->conn);
    *f1 = a;
    *f2 = b;
    return nullptr;
}

// Takes a reference but no mutex, and sets no trace-ring tag.
qz_err_t *qzp_call::instance(qzp_descriptor_t desc, qzp_instance_t **out)
{
    qz_err_t *err = take(desc, QZP_INSTANCE_MAGIC, 0);
    *out = err == nullptr ? reinterpret_cast<qzp_instance_t *>(rec_[0].rec) : nullptr;
    return err;
}

// Each slot is reset as it is released, so an early call by hand leaves nothing for the destructor
// to undo twice.
void qzp_call::release()
{
    for (auto &c : locked_) {
        if (c != nullptr)
            qz_mutex_unlock(&c->conn_mutex);
        c = nullptr;
    }
    for (auto &h : rec_) {
        // A slot can be filled even though its lookup failed later, so the test is on the record
        // and not on the call's success.
        if (h.rec != nullptr)
            _qzp_dt_put(h.desc, h.rec);
        h = held{};
    }
    // Done even when nothing was held. A second guard that ends on the same thread therefore also
    // clears the tag set by an outer one.
    qz_fisl_set_thread_tag(nullptr);
}
