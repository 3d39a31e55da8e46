// The runtime's start and end, sleeping, processor features, the exit
// mutex, and the queries of how long the current exported call has run.
#pragma once

#include "runtime/qz_mutex.h"
#include "runtime/qz_time.h"
#include "runtime/qz_types.h"

// Starts the runtime's modules in order, then the modules of the layers
// above registered with qz_init_register_module (qz_init_modules.h); the
// result is the error module's (0).  The thread layer and the error module
// leave their outcome in qz_thread_init_status and qz_error_init_status.
int qz_init(const char *module_name);
// Ends them in order; qz_init may run again afterwards.
void qz_shutdown(void);

// Sleeps that many seconds, sleeping again for any remainder.  A clock hook
// with a sleep slot takes the sleep over (tests).
void qz_sleep(unsigned seconds);
qz_bool_t qz_cpu_has_sse2(void);

extern qz_mutex_t _qz_exit_lock;
void qz_exit_lock_init(void);
void qz_exit_lock_destroy(void);

// The API time-out source: the Public API (which keeps the per-thread
// record of the current exported call and the application's time-out)
// registers it at start-up; the runtime and the RPC client only read it.
// Without one no thread is inside a call and there is no time-out.
typedef struct qz_api_timeout_source {
    // 1 when the calling thread is inside an exported call, with the call's
    // start (seconds since 1970) and whether it was already marked expired;
    // else 0.
    int (*current_call)(qz_int64_t *start, qz_bool_t *expired);
    // The API time-out in seconds, 0 for none.
    qz_uint32_t (*timeout_secs)(void);
} qz_api_timeout_source_t;
void qz_api_timeout_set_source(const qz_api_timeout_source_t *source);
// The registered source's time-out in seconds, 0 for none.
qz_uint32_t qz_api_timeout_secs(void);

// The calling thread's API start time, 0 without a record.
qz_int64_t _qzp_api_get_time(void);
// Seconds from start to now (negative for a start in the future).
qz_int64_t _qzp_api_elapsed_time(qz_int64_t start);
// 1 when the current exported call is over the API time-out, else 0; always
// 0 when no time-out is set.
int _qzp_api_timed_out(void);
