#include "runtime/qz_async.h"

#include "runtime/qz_thread.h"

qz_mutex_t qz_async_list_lock;
qz_mutex_t qz_async_timer_lock;
qz_cond_t qz_async_timer_cond;
dl_list_t qz_async_list;

namespace {
// The timer thread; never started in this system.
qz_thread_tid_t *qz_async_timer_thread;
} // namespace

void qz_async_timer_globals_init(void)
{
    qz_mutex_init(&qz_async_list_lock, "qz_async_list_lock");
    qz_mutex_init(&qz_async_timer_lock, "qz_async_timer_lock");
    qz_cond_init(&qz_async_timer_cond, "qz_async_timer_cond");
    dl_init(&qz_async_list);
}

void qz_async_timer_globals_destroy(void)
{
    if (qz_async_timer_thread != nullptr) {
        qz_thread_join(qz_async_timer_thread, nullptr);
        qz_async_timer_thread = nullptr;
    }
    qz_cond_destroy(&qz_async_timer_cond);
    qz_mutex_destroy(&qz_async_timer_lock);
    qz_mutex_destroy(&qz_async_list_lock);
}
