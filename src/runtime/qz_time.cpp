/*
 * Supplies wall time, monotonic time, deadlines and a cycles-per-millisecond figure. Reads of
 * either clock go through an optional hook and fall back to the system clock, so a hook can
 * replace time for its callers. Deadlines are absolute monotonic times, and condition variables
 * must come from qz_clock_cond_init to measure by the same system clock. Calibration and the short
 * real step bypass the hook.
 */
#include "runtime/qz_time.h"

#include <atomic>
#include <cerrno>
#include <sys/time.h>
#include <unistd.h>

#include "runtime/qz_panic.h"

qz_uint32_t qz_cycles_per_msec;

namespace {

std::atomic<const qz_clock_hook_t *> g_clock_hook{nullptr};

void real_sleep_seconds(unsigned seconds)
{
    struct timespec left = {static_cast<time_t>(seconds), 0};
    // nanosleep writes the unslept rest back into left, so an interrupted sleep resumes where it
    // stopped. 3 seconds interrupted after 1 continue with 2.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

qz_uint64_t cycles_elapsed_usec(const struct timeval &t1, const struct timeval &t2)
{
    // The wall clock may be set back during the sleep. The nominal second then stands in, which
    // also keeps the caller's division away from 0.
    if (t1.tv_sec > t2.tv_sec || (t1.tv_sec == t2.tv_sec && t1.tv_usec > t2.tv_usec))
        return 1000000;
    // Adding whole seconds first absorbs a smaller microsecond part: from 10.900000 to 11.100000
    // gives 1000000 - 900000 + 100000 = 200000.
    qz_uint64_t usec = static_cast<qz_uint64_t>(t2.tv_sec - t1.tv_sec) * 1000000u
                       - static_cast<qz_uint64_t>(t1.tv_usec) + static_cast<qz_uint64_t>(t2.tv_usec);
    return usec == 0 ? 1000000 : usec;
}

} // namespace

void qz_cycles_set_per_msec(qz_uint32_t cycles)
{
    __atomic_store_n(&qz_cycles_per_msec, cycles, __ATOMIC_RELAXED);
}

void qz_cycles_init(void)
{
    // A figure set earlier is kept, which also avoids the sleep of at least one second below.
    if (__atomic_load_n(&qz_cycles_per_msec, __ATOMIC_RELAXED) != 0)
        return;
    // The calibration measures real time against real cycles, so it never
    // goes through the clock hook.
    qz_uint32_t per_msec = 0;
    for (int attempt = 0; attempt < 2 && per_msec == 0; attempt++) {
        struct timeval t1, t2;
        int ret = gettimeofday(&t1, nullptr);
        QZ_ASSERT(ret == 0);
        qz_uint64_t c1 = qz_get_cycles();
        real_sleep_seconds(1);
        ret = gettimeofday(&t2, nullptr);
        QZ_ASSERT(ret == 0);
        qz_uint64_t c2 = qz_get_cycles();
        // Cycles times 1000 over microseconds gives cycles per millisecond: 3000000000 cycles in
        // 1000000 microseconds make 3000000. A result of 0 is tried once more.
        per_msec = static_cast<qz_uint32_t>((c2 - c1) * 1000u / cycles_elapsed_usec(t1, t2));
    }
    qz_cycles_set_per_msec(per_msec);
}

// Keeps only the pointer, so the hook must stay alive while readers may use it. The release store
// makes its fields visible to their acquire loads.
void qz_clock_set_hook(const qz_clock_hook_t *hook)
{
    g_clock_hook.store(hook, std::memory_order_release);
}

void qz_clock_reset_hook(void) { qz_clock_set_hook(nullptr); }

qz_bool_t qz_clock_is_hooked(void)
{
    return g_clock_hook.load(std::memory_order_acquire) != nullptr;
}

qz_uint64_t qz_clock_monotonic_ns(void)
{
    const qz_clock_hook_t *h = g_clock_hook.load(std::memory_order_acquire);
    // Each function of a hook is optional; a missing one leaves that clock to the system.
    if (h != nullptr && h->monotonic_ns != nullptr)
        return h->monotonic_ns(h->ctx);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<qz_uint64_t>(ts.tv_sec) * 1000000000u + static_cast<qz_uint64_t>(ts.tv_nsec);
}

void qz_clock_wall(struct timespec *ts)
{
    const qz_clock_hook_t *h = g_clock_hook.load(std::memory_order_acquire);
    if (h != nullptr && h->wall != nullptr) {
        h->wall(h->ctx, ts);
        return;
    }
    clock_gettime(CLOCK_REALTIME, ts);
}

qz_int64_t qz_time_now(void)
{
    struct timespec ts;
    qz_clock_wall(&ts);
    return static_cast<qz_int64_t>(ts.tv_sec);
}

namespace {

qz_uint64_t ns_of(const struct timespec *ts)
{
    return static_cast<qz_uint64_t>(ts->tv_sec) * 1000000000u + static_cast<qz_uint64_t>(ts->tv_nsec);
}

} // namespace

void qz_clock_deadline(struct timespec *abs, qz_uint64_t ms)
{
    const qz_uint64_t now = qz_clock_monotonic_ns();
    // Far deadlines saturate instead of wrapping into the past.
    const qz_uint64_t d = ms > (~0ull - now) / 1000000u ? ~0ull / 2 : now + ms * 1000000u;
    abs->tv_sec = static_cast<time_t>(d / 1000000000u);
    abs->tv_nsec = static_cast<long>(d % 1000000000u);
}

// A deadline counts as passed at the very nanosecond it names.
qz_bool_t qz_clock_passed(const struct timespec *abs) { return qz_clock_monotonic_ns() >= ns_of(abs); }

void qz_clock_real_step(struct timespec *abs)
{
    clock_gettime(CLOCK_MONOTONIC, abs);
    // One millisecond ahead, with a carry to keep the nanoseconds below a full second: 999500000
    // becomes 500000 in the next second.
    abs->tv_nsec += 1000000;
    if (abs->tv_nsec >= 1000000000) {
        abs->tv_sec++;
        abs->tv_nsec -= 1000000000;
    }
}

int qz_clock_cond_init(pthread_cond_t *cond)
{
    pthread_condattr_t attr;
    int ret = pthread_condattr_init(&attr);
    if (ret != 0)
        return ret;
    // Condition variables use the wall clock by default, against which a monotonic deadline would
    // be meaningless.
    ret = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (ret == 0)
        ret = pthread_cond_init(cond, &attr);
    const int dret = pthread_condattr_destroy(&attr);
    // The attributes are destroyed whether or not the setup worked, and the earlier error takes
    // precedence.
    return ret != 0 ? ret : dret;
}

// Exposed for qz_sleep: a hooked clock may take over sleeping.
qz_bool_t qz_clock_hooked_sleep(unsigned seconds)
{
    const qz_clock_hook_t *h = g_clock_hook.load(std::memory_order_acquire);
    // QZ_FALSE means that no sleep took place and the caller has to do it itself.
    if (h == nullptr || h->sleep == nullptr)
        return QZ_FALSE;
    h->sleep(h->ctx, seconds);
    return QZ_TRUE;
}
