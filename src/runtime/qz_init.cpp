/*
 * Brings the runtime up and down and answers how long the calling thread's exported call has run.
 * A start runs the built-in steps first and the registered modules last; a shutdown stops those
 * same modules in reverse, after the global logs are released and before the error module ends.
 * The module tables sit behind one mutex, while the time-out source is a single atomic pointer.
 * The time-out queries read through that pointer and fall back to zero when it is unset.
 */
#include "runtime/qz_init.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cpuid.h>
#include <unistd.h>

#include "runtime/qz_alist.h"
#include "runtime/qz_async.h"
#include "runtime/qz_error.h"
#include "runtime/qz_init_modules.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"
#include "runtime/qz_pool.h"
#include "runtime/qz_thread.h"

qz_mutex_t _qz_exit_lock;

namespace {
std::atomic<const qz_api_timeout_source_t *> g_api_timeout_source{nullptr};

// Registered modules, and those the last qz_init started. The runtime's
// own locks do not exist before qz_init, when registration happens.
struct init_modules {
    std::mutex lock;
    const qz_init_module_t *registered[QZ_INIT_MODULES_MAX] = {};
    unsigned registered_n = 0;
    // A snapshot taken at start, so registering or unregistering while the runtime is up does not
    // change what the shutdown stops.
    const qz_init_module_t *started[QZ_INIT_MODULES_MAX] = {};
    unsigned started_n = 0;
} g_modules;

// The modules a start runs (those registered now, which become the
// started ones) or a shutdown stops (the started ones, then none).
unsigned modules_to_run(bool start, const qz_init_module_t **run)
{
    std::lock_guard<std::mutex> g(g_modules.lock);
    const unsigned n = start ? g_modules.registered_n : g_modules.started_n;
    std::copy_n(start ? g_modules.registered : g_modules.started, n, run);
    if (start)
        std::copy_n(run, n, g_modules.started);
    // Zeroing the count on a stop makes a second shutdown without a new start stop nothing.
    g_modules.started_n = start ? n : 0;
    return n;
}

void start_modules()
{
    const qz_init_module_t *run[QZ_INIT_MODULES_MAX];
    const unsigned n = modules_to_run(true, run);
    for (unsigned i = 0; i < n; i++)
        if (run[i]->start != nullptr)
            run[i]->start();
}

void stop_modules()
{
    const qz_init_module_t *run[QZ_INIT_MODULES_MAX];
    // The count is fetched once, in the initialiser. With three modules i takes 2, 1, 0; with none
    // the unsigned test fails at once.
    for (unsigned i = modules_to_run(false, run); i-- > 0;)
        if (run[i]->stop != nullptr)
            run[i]->stop();
}

} // namespace

int qz_init_register_module(const qz_init_module_t *module)
{
    if (module == nullptr)
        return -1;
    std::lock_guard<std::mutex> g(g_modules.lock);
    const qz_init_module_t **end = g_modules.registered + g_modules.registered_n;
    // Identity is the table's address, not its name. Looking before the capacity test lets a
    // repeated registration succeed even when the table is full.
    if (std::find(g_modules.registered, end, module) != end)
        return 0;
    if (g_modules.registered_n == QZ_INIT_MODULES_MAX)
        return -1;
    g_modules.registered[g_modules.registered_n++] = module;
    return 0;
}

int qz_init_unregister_module(const qz_init_module_t *module)
{
    std::lock_guard<std::mutex> g(g_modules.lock);
    const qz_init_module_t **end = g_modules.registered + g_modules.registered_n;
    const qz_init_module_t **at = std::find(g_modules.registered, end, module);
    if (at == end)
        return -1;
    // Shifting the later entries down keeps registration order, which is also start order.
    // Removing A from A, B, C leaves B, C, C, and the next line clears the last slot.
    std::copy(at + 1, end, at);
    g_modules.registered[--g_modules.registered_n] = nullptr;
    return 0;
}

void qz_exit_lock_init(void) { qz_mutex_init(&_qz_exit_lock, "_qz_exit_lock"); }
void qz_exit_lock_destroy(void) { qz_mutex_destroy(&_qz_exit_lock); }

int qz_init(const char *module_name)
{
    qz_cycles_init();
    qz_thread_init();
    (void)module_name; // the logging set-up takes the name and does nothing
    // The result is only kept for the return: the later steps run whatever it is.
    int ret = qz_error_init();
    qz_pool_registry_init();
    adl_registry_init();
    qz_async_timer_globals_init();
    start_modules();
    return ret;
}

void qz_shutdown(void)
{
    qz_pool_registry_destroy();
    qz_async_timer_globals_destroy();
    adl_registry_destroy();
    qz_log_release(&global_dbg_log);
    QZ_ASSERT(global_dbg_log == NULL);
    qz_log_release(&global_gc_log);
    QZ_ASSERT(global_gc_log == NULL);
    qz_log_release(&global_storage_log);
    QZ_ASSERT(global_storage_log == NULL);
    qz_log_release(&global_odmck_log);
    QZ_ASSERT(global_odmck_log == NULL);
    stop_modules();
    qz_error_shutdown();
    qz_thread_shutdown();
    // The logging shutdown step does nothing.
}

void qz_sleep(unsigned seconds)
{
    if (seconds == 0)
        return;
    if (qz_clock_hooked_sleep(seconds))
        return;
    unsigned left = seconds, same = 0;
    // sleep returns the seconds left when a signal cuts it short. Progress resets the counter, and
    // twelve returns in a row without progress end the wait early. From 10, a rest of 7 gives same
    // = 0, and another rest of 7 gives same = 1.
    while (left > 0 && same < 12) {
        unsigned rest = sleep(left);
        same = rest == left ? same + 1 : 0;
        left = rest;
    }
}

qz_bool_t qz_cpu_has_sse2(void)
{
    unsigned eax, ebx, ecx, edx;
    // On failure the registers are not filled in, so edx may be read only after this test.
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return QZ_FALSE;
    return (edx & bit_SSE2) != 0;
}

void qz_api_timeout_set_source(const qz_api_timeout_source_t *source)
{
    // Pairs with the acquire loads, so a reader that sees the pointer also sees the filled table.
    // Only the pointer is kept, so the table must outlive its use.
    g_api_timeout_source.store(source, std::memory_order_release);
}

namespace {

int api_current_call(qz_int64_t *start, qz_bool_t *expired)
{
    *start = 0;
    *expired = QZ_FALSE;
    const qz_api_timeout_source_t *s = g_api_timeout_source.load(std::memory_order_acquire);
    return s != nullptr && s->current_call != nullptr ? s->current_call(start, expired) : 0;
}

} // namespace

qz_uint32_t qz_api_timeout_secs(void)
{
    const qz_api_timeout_source_t *s = g_api_timeout_source.load(std::memory_order_acquire);
    return s != nullptr && s->timeout_secs != nullptr ? s->timeout_secs() : 0;
}

qz_int64_t _qzp_api_get_time(void)
{
    qz_int64_t start;
    qz_bool_t expired;
    return api_current_call(&start, &expired) ? start : 0;
}

qz_int64_t _qzp_api_elapsed_time(qz_int64_t start) { return qz_time_now() - start; }

int _qzp_api_timed_out(void)
{
    qz_int64_t start;
    qz_bool_t expired;
    if (!api_current_call(&start, &expired))
        return 0;
    // Without a time-out no call is ever over its limit.
    qz_uint32_t timeout = qz_api_timeout_secs();
    if (timeout == 0)
        return 0;
    // The mark spares reading the clock, but it counts only once a time-out is known to be set.
    if (expired)
        return 1;
    qz_int64_t elapsed = _qzp_api_elapsed_time(start);
    // A clock set back behind the start must not expire the call.
    if (elapsed < 0)
        return 0;
    if (elapsed > static_cast<qz_int64_t>(0xFFFFFFFFu))
        return 1;
    // Reaching the limit counts as over it: with start 100 and a time-out of 30, time 129 gives 0
    // and time 130 gives 1.
    return elapsed >= static_cast<qz_int64_t>(timeout) ? 1 : 0;
}
