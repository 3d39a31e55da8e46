/*
 * Gives each thread a waiter record with an event to sleep on, and finds records by 16-bit id for
 * the lock code. qz_thread_waits_init must come first; a thread then gets its record on its first
 * qz_thread_wait_self, and new arrays are added when the free list runs empty. The record goes
 * back when the thread exits or calls qz_thread_wait_dealloc_global. An event keeps one pending
 * signal, so a signal sent before the wait is not lost. qz_thread_wait_dealloc_all ends the layer
 * and raises a generation number that makes the threads' cached pointers stale.
 */
#include "runtime/qz_wait.h"

#include <atomic>
#include <cstring>
#include <immintrin.h>

#include "runtime/qz_alloc.h"
#include "runtime/qz_panic.h"
#include "runtime/qz_thread.h"
#include "runtime/qz_time.h"

#define QZ_LINK_POISON ((dl_elem_t *)(uintptr_t)0xDEADBEEFu)
#define QZ_MTYPE_WAITERS 44
// Pause steps a wait looks for its signal before sleeping.
#define QZ_EVENT_SPIN 2000
#ifndef FALSE
#define FALSE 0
#endif

namespace {

// The slots are filled from the start, so that before the layer's first
// start they hand out nothing instead of being null.
qz_thread_waits_global_t g_waits = {qz_thread_wait_alloc_global, qz_thread_wait_free_global, qz_thread_wait_get_global,
                                    qz_thread_wait_get_by_id_global, {}, 0, {}, 0};

// Whether wait_key names a live key of ours: outside a started layer the
// number may belong to a key someone else has made since.
std::atomic<bool> g_wait_key_live;

// Per-thread shortcut to the waiter under the key; valid only for the layer
// start it was taken in.
qz_uint32_t g_waits_generation;
thread_local qz_thread_wait_t *t_wait;
thread_local qz_uint32_t t_wait_generation;

void poison(dl_elem_t *link)
{
    link->next = QZ_LINK_POISON;
    link->prev = QZ_LINK_POISON;
}

qz_thread_wait_t *wait_of_link(dl_elem_t *link)
{
    // The event's link is the first field of the waiter.
    return reinterpret_cast<qz_thread_wait_t *>(link);
}

} // namespace

qz_thread_waits_global_t *qz_thread_waits = &g_waits;

// An id is the array number times 256 plus the index: record 5 of array 2 has id 517, and 517 >> 8
// and 517 & 255 lead back to it. Arrays do not move before the shutdown, so pointers already
// handed out stay valid as more are added. On a started layer the caller holds _qz_global_lock.
void qz_thread_waits_alloc_one_array(qz_thread_waits_global_t *gd)
{
    QZ_ASSERT(gd->arrays_num < QZ_THREAD_WAITS_GLOBAL_SIZE);
    size_t size = sizeof(qz_thread_wait_t) * QZ_THREAD_WAITS_PER_ARRAY;
    auto *arr = static_cast<qz_thread_wait_t *>(qz_malloc_failhard(size, QZ_MTYPE_WAITERS));
    memset(static_cast<void *>(arr), 0, size);
    for (qz_uint32_t i = 0; i < QZ_THREAD_WAITS_PER_ARRAY; i++) {
        qz_thread_wait_t *w = &arr[i];
        qz_uint32_t id = (gd->arrays_num << 8) + i;
        w->initialized = 0;
        w->owner = gd;
        w->id = static_cast<qz_uint16_t>(id);
        w->next = QZ_THREAD_WAIT_ID_MAX;
        w->prev = QZ_THREAD_WAIT_ID_MAX;
        poison(&w->event.base.link);
        // 0xFFFF means "none": the last record of the last array is never
        // handed out.
        if (id != QZ_THREAD_WAIT_ID_MAX)
            dl_enqueue(&gd->free_list, &w->event.base.link);
    }
    // Stored after the records are filled and with release order, since
    // qz_thread_wait_get_by_id_global reads the slot without taking the lock.
    __atomic_store_n(&gd->waiters[gd->arrays_num], arr, __ATOMIC_RELEASE);
    gd->arrays_num += 1;
}

// Must not run on a layer already started: the array table is zeroed without freeing what it
// points to.
int qz_thread_waits_init(qz_thread_waits_global_t *gd)
{
    gd->arrays_num = 0;
    memset(static_cast<void *>(gd->waiters), 0, sizeof(gd->waiters));
    dl_init(&gd->free_list);
    qz_thread_waits_alloc_one_array(gd);
    int ret = qz_thread_key_create(&gd->wait_key, qz_thread_wait_destructor);
    if (ret != 0) {
        // Not started: no arrays, so the slots hand out nothing and the
        // shutdown has nothing to take down.
        qz_free(gd->waiters[0]);
        gd->waiters[0] = nullptr;
        gd->arrays_num = 0;
        dl_init(&gd->free_list);
        return ret;
    }
    g_wait_key_live.store(true, std::memory_order_release);
    gd->alloc = qz_thread_wait_alloc_global;
    gd->free = qz_thread_wait_free_global;
    gd->get = qz_thread_wait_get_global;
    gd->get_by_id = qz_thread_wait_get_by_id_global;
    // Raised last, so that a thread that sees the new number finds the arrays and the key ready.
    __atomic_add_fetch(&g_waits_generation, 1, __ATOMIC_RELEASE);
    return 0;
}

// Gives null when no array exists, that is outside a started layer. The event is set up after the
// lock is dropped, because a record taken off the free list belongs to this caller alone. Records
// on the list have no live mutex or condition variable.
qz_thread_wait_t *qz_thread_wait_alloc_global(qz_thread_waits_global_t *gd)
{
    qz_mutex_lock(&_qz_global_lock);
    dl_elem_t *link = _dl_dequeue(&gd->free_list);
    if (link == nullptr) {
        if (gd->arrays_num == 0) {
            qz_mutex_unlock(&_qz_global_lock);
            return nullptr;
        }
        qz_thread_waits_alloc_one_array(gd);
        link = _dl_dequeue(&gd->free_list);
    }
    qz_mutex_unlock(&_qz_global_lock);
    qz_thread_wait_t *wait = link != nullptr ? wait_of_link(link) : nullptr;
    QZ_ASSERT(wait != NULL);
    QZ_ASSERT(wait->initialized == FALSE);
    qz_thread_event_init(&wait->event);
    wait->owner = gd;
    wait->next = QZ_THREAD_WAIT_ID_MAX;
    wait->prev = QZ_THREAD_WAIT_ID_MAX;
    wait->initialized = 1;
    return wait;
}

// The waiter must be idle, neither queued nor with a source set. After the shutdown nothing is
// touched, as the record's memory went with its array.
void qz_thread_wait_free_global(qz_thread_waits_global_t *gd, qz_thread_wait_t *waiter)
{
    qz_mutex_lock(&_qz_global_lock);
    if (gd->arrays_num != 0) {
        QZ_ASSERT(waiter != NULL);
        QZ_ASSERT(waiter->event.base.wait_src == NULL);
        QZ_ASSERT(waiter->next == QZ_THREAD_WAIT_ID_MAX);
        qz_thread_event_destroy(&waiter->event);
        waiter->initialized = 0;
        poison(&waiter->event.base.link);
        dl_enqueue(&gd->free_list, &waiter->event.base.link);
    }
    qz_mutex_unlock(&_qz_global_lock);
}

qz_thread_wait_t *qz_thread_wait_get_global(qz_thread_waits_global_t *gd)
{
    auto *wait = g_wait_key_live.load(std::memory_order_acquire)
                     ? static_cast<qz_thread_wait_t *>(pthread_getspecific(gd->wait_key))
                     : nullptr;
    if (wait == nullptr) {
        wait = gd->alloc(gd);
        QZ_ASSERT(wait != NULL);
        int ret = pthread_setspecific(gd->wait_key, wait);
        QZ_PANIC_IF(ret != 0);
    }
    return wait;
}

qz_thread_wait_t *qz_thread_wait_get_by_id_global(qz_thread_waits_global_t *gd, qz_uint16_t id)
{
    if (id == QZ_THREAD_WAIT_ID_MAX)
        return nullptr;
    qz_thread_wait_t *arr = __atomic_load_n(&gd->waiters[id >> 8], __ATOMIC_ACQUIRE);
    return arr != nullptr ? arr + (id & 255) : nullptr;
}

qz_thread_wait_t *qz_thread_wait_self(void)
{
    // Read before the waiter is fetched: if a restart comes in between, the shortcut carries the
    // older number and the next call fetches again instead of using a stale pointer.
    qz_uint32_t gen = __atomic_load_n(&g_waits_generation, __ATOMIC_ACQUIRE);
    if (t_wait != nullptr && t_wait_generation == gen)
        return t_wait;
    qz_thread_wait_t *w = qz_thread_waits->get(qz_thread_waits);
    t_wait = w;
    t_wait_generation = gen;
    return w;
}

void qz_thread_wait_dealloc_global(void)
{
    qz_thread_waits_global_t *gd = qz_thread_waits;
    qz_thread_wait_t *wait_tls = gd->get(gd);
    QZ_ASSERT(wait_tls != NULL);
    wait_tls->owner->free(wait_tls->owner, wait_tls);
    // With a null value the thread library does not call the destructor at thread exit, which
    // would free the same waiter twice.
    int ret = pthread_setspecific(gd->wait_key, nullptr);
    QZ_PANIC_IF(ret != 0);
    t_wait = nullptr;
}

void qz_thread_wait_destructor(void *waiter)
{
    auto *w = static_cast<qz_thread_wait_t *>(waiter);
    w->owner->free(w->owner, w);
    // Another destructor of the exiting thread may still take a lock; with the shortcut cleared it
    // gets a new waiter through the key, not the freed one.
    t_wait = nullptr;
}

void qz_thread_wait_dealloc_all(qz_thread_waits_global_t *gd)
{
    qz_mutex_lock(&_qz_global_lock);
    QZ_ASSERT(gd->arrays_num != 0);
    // The links lie inside the records, so the list has to be emptied before the arrays are freed.
    while (_dl_dequeue(&gd->free_list) != nullptr) {
    }
    for (qz_uint32_t i = 0; i < gd->arrays_num; i++) {
        qz_free(gd->waiters[i]);
        gd->waiters[i] = nullptr;
    }
    for (qz_uint32_t i = gd->arrays_num; i < QZ_THREAD_WAITS_GLOBAL_SIZE; i++)
        QZ_ASSERT(gd->waiters[i] == NULL);
    gd->arrays_num = 0;
    __atomic_add_fetch(&g_waits_generation, 1, __ATOMIC_RELEASE);
    g_wait_key_live.store(false, std::memory_order_release);
    QZ_PANIC_IF(qz_thread_key_delete(gd->wait_key) != 0);
    qz_mutex_unlock(&_qz_global_lock);
}

// Thread events.

void qz_thread_event_init(qz_thread_event_t *event)
{
    pthread_mutexattr_t mattr;
    int ret = pthread_mutexattr_init(&mattr);
    QZ_ASSERT(ret == 0);
    ret = pthread_mutex_init(&event->dte_mutex, &mattr);
    QZ_ASSERT(ret == 0);
    ret = pthread_mutexattr_destroy(&mattr);
    QZ_ASSERT(ret == 0);
    // On the monotonic clock, as the deadlines of timed waits are.
    ret = qz_clock_cond_init(&event->dte_cond);
    QZ_ASSERT(ret == 0);
    event->one = 1;
    event->signal_pending = 0;
    __atomic_store_n(&event->waiter_waiting, 0, __ATOMIC_RELEASE);
    poison(&event->base.link);
    event->base.signal = qz_thread_event_signal;
    event->base.wait = qz_thread_event_wait;
    event->base.poll = qz_thread_event_was_signaled;
    event->base.wait_src = nullptr;
    event->base.wait_arg = ~static_cast<uintptr_t>(0);
    event->base.wait_reserved = ~static_cast<uintptr_t>(0);
}

void qz_thread_event_destroy(qz_thread_event_t *event)
{
    QZ_ASSERT(event->base.wait_src == NULL);
    QZ_ASSERT(!event->signal_pending);
    QZ_ASSERT(!event->waiter_waiting);
    QZ_PANIC_IF(pthread_mutex_destroy(&event->dte_mutex) != 0);
    QZ_PANIC_IF(pthread_cond_destroy(&event->dte_cond) != 0);
}

// Setting the flag and looking at waiter_waiting form one step under the mutex, so the waiter
// either sees the flag before it sleeps or is asleep already and gets woken. Only one signal can
// be pending: a second one before a wait has consumed the first trips the assertion.
void qz_thread_event_signal(qz_event_t *base, void *arg)
{
    (void)arg;
    auto *event = reinterpret_cast<qz_thread_event_t *>(base);
    QZ_PANIC_IF(pthread_mutex_lock(&event->dte_mutex) != 0);
    QZ_ASSERT(!event->signal_pending);
    __atomic_store_n(&event->signal_pending, 1, __ATOMIC_RELEASE);
    if (event->waiter_waiting == 1)
        QZ_PANIC_IF(pthread_cond_signal(&event->dte_cond) != 0);
    QZ_PANIC_IF(pthread_mutex_unlock(&event->dte_mutex) != 0);
}

namespace {

// One timed step of the wait: the real deadline, or under a hooked clock a
// millisecond of real time after which the hooked clock is read again.
int event_timed_step(qz_thread_event_t *event, const struct timespec *abstime)
{
    if (!qz_clock_is_hooked())
        return pthread_cond_timedwait(&event->dte_cond, &event->dte_mutex, abstime);
    if (qz_clock_passed(abstime))
        return ETIMEDOUT;
    struct timespec step;
    qz_clock_real_step(&step);
    int ret = pthread_cond_timedwait(&event->dte_cond, &event->dte_mutex, &step);
    // A used-up step is not the caller's deadline; EINTR makes the wait loop go round and test the
    // hooked clock again.
    return ret == ETIMEDOUT ? EINTR : ret;
}

} // namespace

// Consumes one signal and returns 0, or gives ETIMEDOUT. A time-out does not take the waiter out
// of a lock's queue; that is left to the caller. A signal seen while spinning spares the sleep but
// is still consumed under the mutex.
int qz_thread_event_wait(qz_event_t *base, void *arg, const struct timespec *abstime)
{
    auto *event = reinterpret_cast<qz_thread_event_t *>(base);
    void *src = event->base.wait_src;
    int result = 0;
    // Hand-overs of the light-weight locks usually come within a few
    // hundred cycles: look for the signal briefly before going to sleep.
    for (int spin = 0; spin < QZ_EVENT_SPIN && !__atomic_load_n(&event->signal_pending, __ATOMIC_ACQUIRE); spin++)
        _mm_pause();
    QZ_PANIC_IF(pthread_mutex_lock(&event->dte_mutex) != 0);
    QZ_ASSERT(!event->waiter_waiting);
    __atomic_store_n(&event->waiter_waiting, 1, __ATOMIC_RELEASE);
    if (abstime == nullptr) {
        while (event->signal_pending == 0)
            QZ_PANIC_IF(pthread_cond_wait(&event->dte_cond, &event->dte_mutex) != 0);
    } else {
        while (event->signal_pending == 0) {
            int ret = event_timed_step(event, abstime);
            QZ_ASSERT(ret == 0 || ret == EINTR || ret == ETIMEDOUT);
            // A signal that arrives just as the time runs out wins, since it may carry the
            // ownership of a lock.
            if (ret == ETIMEDOUT && event->signal_pending == 0) {
                result = ETIMEDOUT;
                break;
            }
        }
    }
    __atomic_store_n(&event->waiter_waiting, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&event->signal_pending, 0, __ATOMIC_RELEASE);
    QZ_PANIC_IF(pthread_mutex_unlock(&event->dte_mutex) != 0);
    QZ_ASSERT(event->base.wait_src == src || event->base.wait_src == arg);
    // Freeing the waiter and destroying the event both assert a null source.
    event->base.wait_src = nullptr;
    return result;
}

qz_bool_t qz_thread_event_was_signaled(qz_event_t *base)
{
    auto *event = reinterpret_cast<qz_thread_event_t *>(base);
    return __atomic_load_n(&event->signal_pending, __ATOMIC_ACQUIRE) != 0;
}

int qz_event_wait(qz_event_t *event, void *arg, const struct timespec *abstime)
{
    int ret = event->wait(event, arg, abstime);
    if (abstime == nullptr)
        QZ_ASSERT(ret == 0);
    return ret;
}
