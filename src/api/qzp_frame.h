// The frame every export runs: parameter checks, the per-thread start time,
// the trace lines, the lookup and lock of its records, the report of a
// failure and the release of what the lookup took (one guard).
#pragma once

#include <cstdarg>

#include "api/qzp_dt.h"
#include "runtime/qz_error.h"
#include "runtime/qz_types.h"
#include "stravo.h"

#define QZP_TRACE_LINE_LEN 2048
#define QZP_PATH_LEN 1025
#define QZP_API_MODULE 2

// The calling thread's current exported call.
typedef struct qzp_api_time {
    qz_int64_t start;
    qz_uint32_t expired;
} qzp_api_time_t;

// Registers the per-thread records as the runtime's API time-out source.
void _qzp_api_time_register(void);
void _qzp_api_time_unregister(void);
void _qzp_api_timeout_set(qz_uint32_t secs);
void _qzp_api_set_time(void);
// The calling thread's record, null before its first exported call.
qzp_api_time_t *_qzp_api_time_get(void);

// Tracing: the trace ring is on, or the fault-injection mode is 1.
qz_bool_t _qzp_tracing(void);
void _qzp_fisl_set_on(qz_bool_t on);
qz_bool_t _qzp_fisl_is_on(void);
// The trace writer: a formatted line (cut at 2,047 characters), and the
// same for a finished text, which is never read as a format.
void _qzp_api_log(const char *fmt, ...) QZ_PRINTF_FMT(1, 2);
void _qzp_api_log_text(const char *text);

// Exit loggers: each writes its line when tracing and returns the error
// number of err (0 for none).
int _qzp_log_exit(const char *name, qz_err_t *err);
int _qzp_log_exit_desc(const char *name, qz_err_t *err, qzp_descriptor_t desc);
int _qzp_log_exit_ptr(const char *name, qz_err_t *err, const void *ptr);
int _qzp_log_exit_src_dst(const char *name, qz_err_t *err, qzp_descriptor_t src, qzp_descriptor_t dst);
int _qzp_log_exit_bytes(const char *name, qz_err_t *err, qz_uint64_t bytes, qzp_descriptor_t fd);
int _qzp_log_exit_version(const char *name, qz_err_t *err, const qzp_version_t *v);
int _qzp_log_exit_va(const char *name, qz_err_t *err, const char *fmt, ...) QZ_PRINTF_FMT(3, 4);
// The usual end of an export: a failure logged at level 3 as "%s() failed,
// Err: %d-%s" (against conn, or none), then the exit line.
int _qzp_report_exit(const char *name, qzp_conn_t *conn, qz_err_t *err);
// A parameter check refused the call: the parameter line, the failure and
// the exit line.
int _qzp_param_failed_exit(const char *name, qz_err_t *err);
// A pointer as the trace lines' %p takes it.
inline const void *_qzp_vp(const void *p) { return p; }

// Joins (su_name, "/", path_name) into out (QZP_PATH_LEN bytes). Refuses
// with 5008 and invalid_text an empty su_name, "." and ".." components and
// backslashes, and with need_name (exports that remove, replace or lock) an
// empty path_name: these would climb out of the unit or name the unit.
// "." or ".." as a whole component, or a backslash anywhere: names that
// climb or alias.
bool _qzp_name_climbs(const char *s);
qz_err_t *_qzp_join_path(const qzp_path_t *path, qz_bool_t need_name, const char *invalid_text, char *out);
// The frame's own length check of a path argument.
qz_bool_t _qzp_path_args_valid(const qzp_path_t *path);

// Step helpers of the frame. A failed parameter check: the entry line
// "Params: Invalid Parameter" when tracing; returns err.
qz_err_t *_qzp_param_failed(const char *name, qz_err_t *err);
// Fault injection for the export's API id (only in fault-injection mode 1).
qz_err_t *_qzp_inject(qz_uint32_t api_id);
// The file's sticky error (the file calls refuse before doing anything).
qz_err_t *_qzp_file_sticky_error(const char *name, qzp_descriptor_t desc, const qzp_file_t *file);
// The one failure line of an internal (qzpi_*) export; returns its number.
int _qzpi_log_failure(const char *name, qz_err_t *err);

// The client-log callback registered with the runtime's log call.
void _qzp_client_log_cb(int level, const char *line);
void _qzp_log_instance_set(qzp_instance_t *instance);
// Returns once no client-log callback is running (call after clearing the
// instance, so that none starts again).
void _qzp_log_cb_wait_idle(void);

// What one export looked up and locked; the destructor releases it (the
// connection mutexes first, then the references) and clears the calling
// thread's trace-ring tag.
struct qzp_call {
    qzp_call() = default;
    ~qzp_call() { release(); }
    qzp_call(const qzp_call &) = delete;
    qzp_call &operator=(const qzp_call &) = delete;

    // A live connection, locked: 5008 "Invalid Input" otherwise.
    qz_err_t *conn(qzp_descriptor_t desc, qzp_conn_t **out);
    // A live file (or directory stream, remote file) with its connection
    // locked: 5008 "Invalid Input" otherwise.
    qz_err_t *file(qzp_descriptor_t desc, qzp_file_t **out);
    // Two files, their connections locked in address order.
    qz_err_t *two_files(qzp_descriptor_t d1, qzp_descriptor_t d2, qzp_file_t **f1, qzp_file_t **f2);
    qz_err_t *instance(qzp_descriptor_t desc, qzp_instance_t **out);
    void release();

private:
    struct held {
        qzp_descriptor_t desc = -1;
        qzp_dt_hdr_t *rec = nullptr;
    };
    held rec_[2];
    qzp_conn_t *locked_[2] = {nullptr, nullptr};
    qz_err_t *take(qzp_descriptor_t desc, qz_uint32_t magic, int i);
    void tag(qzp_conn_t *c);
};
