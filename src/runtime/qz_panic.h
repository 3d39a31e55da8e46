// The one routine that ends the process on a failure it cannot continue from,
// and the consistency checks built on it.
#pragma once

#include <cstddef>

#include "runtime/qz_types.h"

// Reports the message (log line, exception callback, RPC runtime's report)
// and aborts.  A panic raised while another is being reported aborts at once.
[[noreturn]] void qz_panic(const char *fmt, ...) QZ_PRINTF_FMT(1, 2);
// Called right before every qz_panic; captures nothing on this platform.
void qz_panic_prepare(void);
int qz_backtrace_capture(void *buf);

// Stops when cond does not hold: "file: func: line: !(cond)".
#define QZ_ASSERT(cond)                                                                \
    do {                                                                               \
        if (__builtin_expect(!(cond), 0)) {                                            \
            qz_panic_prepare();                                                        \
            qz_panic("%s: %s: %d: !(%s)", __FILE__, __func__, __LINE__, #cond);        \
        }                                                                              \
    } while (0)

// As QZ_ASSERT, quoting the condition as the code's readers know it (the
// record fields of the original layout) rather than as it is spelled here.
#define QZ_ASSERT_AS(cond, text)                                                       \
    do {                                                                               \
        if (__builtin_expect(!(cond), 0)) {                                            \
            qz_panic_prepare();                                                        \
            qz_panic("%s: %s: %d: !(%s)", __FILE__, __func__, __LINE__, (text));       \
        }                                                                              \
    } while (0)

// Stops with a text: "file: func: line: text".
#define QZ_PANIC_TEXT(text)                                                            \
    do {                                                                               \
        qz_panic_prepare();                                                            \
        qz_panic("%s: %s: %d: %s", __FILE__, __func__, __LINE__, (text));              \
    } while (0)

// Stops when the failure expression holds, quoting it as the text
// ("pthread_mutex_lock(&m) != 0").
#define QZ_PANIC_IF(failure)                                                           \
    do {                                                                               \
        if (__builtin_expect(!!(failure), 0))                                          \
            QZ_PANIC_TEXT(#failure);                                                   \
    } while (0)

// Appends formatted text at *pos of a buffer of len bytes: 0 when it fitted,
// -1 when it was cut (then *pos = len - 1).  *pos >= len stops the process.
int qz_printbuf(char *buf, size_t len, size_t *pos, const char *fmt, ...) QZ_PRINTF_FMT(4, 5);

// Hooks for the layers above; each is null (skipped) until set.
typedef void (*qz_panic_exception_cb_t)(void);
typedef void (*qz_panic_report_fn_t)(const char *msg);
// The application's exception callback (set through the Public API).
void qz_panic_set_exception_cb(qz_panic_exception_cb_t cb);
qz_panic_exception_cb_t qz_panic_get_exception_cb(void);
// The RPC runtime's panic report, handed the message once.
void qz_panic_set_report_fn(qz_panic_report_fn_t fn);

// 1 once a panic is under way (log objects print nothing from then on).
qz_bool_t qz_panic_in_progress(void);
// Time (ms) and cycle counter recorded by the last panic.
qz_uint64_t qz_panic_time_msec(void);
qz_uint64_t qz_panic_cycles(void);
