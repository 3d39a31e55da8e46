// A hand-moved clock for the API's threaded tests: its sleeps first run a
// step of the test (another thread's call, a disconnect), then move on.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>

#include "runtime/qz_time.h"

struct step_clock {
    std::atomic<qz_uint64_t> ns{1000000000u};
    std::function<void()> on_sleep;
    qz_clock_hook_t hook{};
    step_clock()
    {
        hook.monotonic_ns = [](void *c) -> qz_uint64_t { return static_cast<step_clock *>(c)->ns.load(); };
        hook.wall = [](void *c, struct timespec *ts) {
            qz_uint64_t n = static_cast<step_clock *>(c)->ns.load();
            ts->tv_sec = static_cast<time_t>(1700000000 + n / 1000000000u);
            ts->tv_nsec = static_cast<long>(n % 1000000000u);
        };
        hook.sleep = [](void *c, unsigned secs) {
            auto *self = static_cast<step_clock *>(c);
            if (self->on_sleep)
                self->on_sleep();
            self->ns.fetch_add(static_cast<qz_uint64_t>(secs) * 1000000000u);
        };
        hook.ctx = this;
        qz_clock_set_hook(&hook);
    }
    ~step_clock() { qz_clock_reset_hook(); }
};
