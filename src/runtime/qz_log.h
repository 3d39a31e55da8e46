// The log call, the application's log callback, the inert trace facility
// and thin stdio wrappers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "runtime/qz_types.h"

#define QZ_LOG_LINE_MAX 4098

#define QZ_LOG_ERR 3
#define QZ_LOG_WARNING 4
#define QZ_LOG_NOTICE 5
#define QZ_LOG_INFO 6
#define QZ_LOG_DEBUG 7

// The callback receives the syslog-style level and the whole line.
typedef void (*qz_log_cbfn_t)(int level, const char *line);

// Makes one line "[pid] [tid] message" (at most 4098 bytes with its
// terminator) and hands it to the registered callback, else to the trace
// ring when it is on; with neither, nothing is formatted.  A line is built
// on the caller's stack (no allocation) with the process id read once per
// process.
// The module and error arguments do not take part.
void qz_log(int module, int level, const void *err, const char *fmt, ...) QZ_PRINTF_FMT(4, 5);
void qz_vlog(int module, int level, const void *err, const char *fmt, va_list ap) QZ_PRINTF_FMT(4, 0);
// As qz_log with a ready-made text.
void qz_log_client(int level, const char *text);

// One callback per process: 0 when accepted (or already registered),
// -1 when refused because a different callback holds the slot.
int qz_log_client_register_cbfn(qz_log_cbfn_t cb);
int qz_log_client_deregister_cbfn(qz_log_cbfn_t cb);

// The trace ring's sink; set by the trace-ring facility while the ring takes
// lines, null while it is off.  It gets the process id, thread id and line.
typedef void (*qz_log_ring_fn_t)(unsigned pid, unsigned long long tid, const char *line);
void qz_log_set_ring_sink(qz_log_ring_fn_t fn);
// The sink now set, null while the ring is off (for copies of texts that
// are not log lines).
qz_log_ring_fn_t qz_log_get_ring_sink(void);

// A line to the appliance's own log over a client-core connection.  The
// client core plugs its sender in; without one the call fails with 5031.
struct qz_err_t;
typedef qz_err_t *(*qz_log_qzos_fn_t)(int conn, int kind, int level, const char *msg);
void qz_log_set_qzos_fn(qz_log_qzos_fn_t fn);
qz_err_t *qzcl_log_to_qzos(int conn, int kind, int level, const char *msg);

// The operating system's id of the calling thread (as in log lines).
unsigned long long qz_log_thread_id(void);

// Trace facility: present at every trace site, inert with the shipped
// (all-zero) configuration.
struct qz_trace_config_t {
    qz_int32_t level;
    qz_uint32_t word;
    qz_uint32_t mask_a;
    qz_uint32_t mask_b;
    qz_uint32_t sink;
};
extern qz_trace_config_t *qz_trace_config;

#define QZ_LOG_MAGIC_NULL 0x5FDD9999u
#define QZ_LOG_STATE_OPEN 0x101u
#define QZ_LOG_STATE_CLOSING 0x102u

struct qz_log_t;
struct qz_log_ops_t {
    void (*init)(qz_log_t *log);
    void (*close)(qz_log_t *log);
    void (*vprintf)(qz_log_t *log, const char *fmt, va_list ap);
    void (*spare)(void);
};
struct qz_log_t {
    qz_uint32_t magic;
    const qz_log_ops_t *ops;
    volatile qz_uint32_t state;
};

extern qz_log_t *global_dbg_log;
extern qz_log_t *global_gc_log;
extern qz_log_t *global_storage_log;
extern qz_log_t *global_odmck_log;
extern const qz_log_ops_t qz_log_null_ops;

qz_bool_t qz_trace_enabled(int level, qz_uint32_t mask_a, qz_uint32_t mask_b);
void qz_log_printf(qz_log_t *log, qz_uint32_t mask, const char *fmt, ...) QZ_PRINTF_FMT(3, 4);
void qz_log_release(qz_log_t **logp);
void qz_log_null_init(qz_log_t *log);
void qz_noop(void);

// A trace line: printed only when the trace filter passes.
#define QZ_TRACE(level, mask_a, mask_b, fmt, ...)                                      \
    do {                                                                               \
        if (qz_trace_enabled((level), (mask_a), (mask_b))) {                           \
            if (qz_trace_config->sink)                                                 \
                qz_noop();                                                             \
            else                                                                       \
                qz_log_printf(global_dbg_log, (mask_a), fmt __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                              \
    } while (0)

// Stdio wrappers.
void qz_fclose(FILE *f);
int qz_fflush(FILE *f);
int qz_fprintf(FILE *f, const char *fmt, ...) QZ_PRINTF_FMT(2, 3);
int qz_printf(const char *fmt, ...) QZ_PRINTF_FMT(1, 2);
// Bounded formatting: nothing for size 0, always terminated.
void qz_snprintf(char *buf, size_t size, const char *fmt, ...) QZ_PRINTF_FMT(3, 4);
void qz_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) QZ_PRINTF_FMT(3, 0);
// The same, returning -1 when the output did not fit, else the count.
int qz_snprintf_count(char *buf, size_t size, const char *fmt, ...) QZ_PRINTF_FMT(3, 4);
int qz_vsnprintf_count(char *buf, size_t size, const char *fmt, va_list ap) QZ_PRINTF_FMT(3, 0);
