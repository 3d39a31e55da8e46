/*
 * Serves the monotonic, wall and sleep hooks from one nanosecond counter, so monotonic time moves
 * only when a test or a hooked sleep advances it.
 */
#include "support/qz_time_fake.h"

#include "runtime/qz_init.h"


// The counter starts at 1 s, so the base is one second less: for 1700000000 the first wall reading
// is 1699999999 + 1.
qz_fake_clock::qz_fake_clock(qz_int64_t wall_sec) : now_ns_(1000000000u), wall_base_sec_(wall_sec - 1)
{
    hook_.monotonic_ns = monotonic;
    hook_.wall = wall;
    hook_.sleep = sleep;
    hook_.ctx = this;
    qz_clock_set_hook(&hook_);
}

qz_fake_clock::~qz_fake_clock()
{
    qz_clock_reset_hook();
}

qz_uint64_t qz_fake_clock::monotonic(void *ctx) { return static_cast<qz_fake_clock *>(ctx)->now_ns(); }

void qz_fake_clock::wall(void *ctx, struct timespec *ts)
{
    auto *c = static_cast<qz_fake_clock *>(ctx);
    qz_uint64_t ns = c->now_ns();
    ts->tv_sec = static_cast<time_t>(c->wall_base_sec_ + c->wall_shift_sec_.load() +
                                     static_cast<qz_int64_t>(ns / 1000000000u));
    ts->tv_nsec = static_cast<long>(ns % 1000000000u);
}

void qz_fake_clock::sleep(void *ctx, unsigned seconds) { static_cast<qz_fake_clock *>(ctx)->advance_sec(seconds); }

void qz_test_runtime_init(void)
{
    // Has to come before qz_init, which skips its calibration when a rate is set.
    if (qz_cycles_per_msec == 0)
        qz_cycles_set_per_msec(1000000);
    qz_init("test");
}

void qz_test_runtime_shutdown(void) { qz_shutdown(); }
