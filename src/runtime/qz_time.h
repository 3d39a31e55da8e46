// Processor cycles, their calibration, and the runtime's clocks.
//
// Every reading of the monotonic or the wall clock inside the runtime goes
// through one hook, so that tests can run time-outs and deadlines on a clock
// they move by hand instead of sleeping (see tests/support/qz_time_fake.h).
#pragma once

#include <ctime>
#include <pthread.h>
#include <x86intrin.h>

#include "runtime/qz_types.h"

// The processor's time-stamp counter.
inline qz_uint64_t qz_get_cycles(void) { return __rdtsc(); }

// Cycles per millisecond, 0 until calibrated; calibrated once per process.
extern qz_uint32_t qz_cycles_per_msec;

// Calibrates qz_cycles_per_msec (about one second) unless already done.
void qz_cycles_init(void);
// Presets the calibration so that qz_cycles_init does nothing; for tests and
// for programs that know their clock rate.
void qz_cycles_set_per_msec(qz_uint32_t cycles);

// Clock hook: null slots fall back to the system clocks.
typedef struct qz_clock_hook {
    // Monotonic time in nanoseconds.
    qz_uint64_t (*monotonic_ns)(void *ctx);
    // Wall-clock time (seconds and nanoseconds since 1970).
    void (*wall)(void *ctx, struct timespec *ts);
    // Sleeps the given seconds; lets a fake clock advance instead of waiting.
    void (*sleep)(void *ctx, unsigned seconds);
    void *ctx;
} qz_clock_hook_t;

// Installs a hook, or the system clocks again with null.  The hook is kept
// by pointer, not copied: it must stay alive until it is replaced.
void qz_clock_set_hook(const qz_clock_hook_t *hook);
// Back to the system clocks.
void qz_clock_reset_hook(void);
// True while a hook is installed: timed waits then re-check the clock often.
qz_bool_t qz_clock_is_hooked(void);

qz_uint64_t qz_clock_monotonic_ns(void);
// The same clock under the name the RPC client and its callers use, and the
// distance from b to a (0 when a is earlier).
inline qz_uint64_t qz_time_now_ns(void) { return qz_clock_monotonic_ns(); }
inline qz_uint64_t qz_time_diff_ns(qz_uint64_t a, qz_uint64_t b) { return a > b ? a - b : 0; }
void qz_clock_wall(struct timespec *ts);
// Sleeps through the hook's sleep slot when one is installed: QZ_TRUE when
// it did, QZ_FALSE when the caller must sleep for real.
qz_bool_t qz_clock_hooked_sleep(unsigned seconds);
// Wall-clock seconds since 1970.
qz_int64_t qz_time_now(void);
// Deadlines of timed waits (thread events, named and light-weight condition
// variables) are on the monotonic clock above, so that setting the wall
// clock back or forth neither stretches nor cuts them.
//
// An absolute deadline `ms` milliseconds from now.
void qz_clock_deadline(struct timespec *abs, qz_uint64_t ms);
// True when the monotonic clock has reached `abs`.
qz_bool_t qz_clock_passed(const struct timespec *abs);
// One real millisecond from now on the system's monotonic clock: the step
// in which timed waits under a hooked clock look at that clock again.
void qz_clock_real_step(struct timespec *abs);
// Makes a condition variable on the system's monotonic clock, whose timed
// waits therefore take deadlines of qz_clock_deadline: 0, or the error of
// the thread-library call that failed.
int qz_clock_cond_init(pthread_cond_t *cond);
