// A clock that tests move by hand, installed as the runtime's clock hook.
//
//   qz_fake_clock clock(1700000000);   // wall clock at that second
//   clock.advance_sec(595);            // time-outs see 595 s passing at once
//   clock.step_wall_sec(-3600);        // the wall clock alone is set back
//
// The platform layer's waits and plat_gettime_monotonic read the same
// clock.  The destructor puts the system clocks back.  qz_sleep under a fake clock
// advances it instead of sleeping.  Timed waits under a fake clock look at
// it about once a real millisecond, so another thread can advance it to make
// them time out.
#pragma once

#include <atomic>

#include "runtime/qz_time.h"

class qz_fake_clock {
public:
    explicit qz_fake_clock(qz_int64_t wall_sec = 1700000000);
    ~qz_fake_clock();
    qz_fake_clock(const qz_fake_clock &) = delete;
    qz_fake_clock &operator=(const qz_fake_clock &) = delete;

    void advance_ns(qz_uint64_t ns) { now_ns_.fetch_add(ns); }
    void advance_ms(qz_uint64_t ms) { advance_ns(ms * 1000000u); }
    void advance_sec(qz_uint64_t s) { advance_ns(s * 1000000000u); }
    qz_uint64_t now_ns() const { return now_ns_.load(); }
    // Sets the wall clock back (negative) or forth by that many seconds, as
    // an administrator or a time daemon may; the monotonic clock stays.
    void step_wall_sec(qz_int64_t s) { wall_shift_sec_.fetch_add(s); }

private:
    static qz_uint64_t monotonic(void *ctx);
    static void wall(void *ctx, struct timespec *ts);
    static void sleep(void *ctx, unsigned seconds);

    std::atomic<qz_uint64_t> now_ns_;
    std::atomic<qz_int64_t> wall_shift_sec_{0};
    qz_int64_t wall_base_sec_;
    qz_clock_hook_t hook_;
};

// Starts the runtime for a test without the one-second cycle calibration
// (a fixed rate is preset), and ends it.
void qz_test_runtime_init(void);
void qz_test_runtime_shutdown(void);
