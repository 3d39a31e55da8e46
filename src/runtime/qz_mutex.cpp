/*
 * Wraps pthread mutexes, read-write locks, condition variables and spin locks so that a failing
 * call stops the process. A mutex or read-write lock is first tried without blocking; if that
 * fails, lock_blocking waits and records the contention. Mutexes also carry a state word, which
 * the condition waits must update by hand because pthreads itself releases and retakes the mutex.
 * Registered locks are chained through their own link on one list under g_registry_mutex, so
 * qz_lock_registry_init must come before the first registration.
 */
#include "runtime/qz_mutex.h"

#include <cerrno>

#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"

#define QZ_LINK_POISON ((dl_elem_t *)(uintptr_t)0xDEADBEEFu)

namespace {

qz_uint32_t g_lock_id_seq;

// The registry: registered lock records, their count, and the mutex that
// guards both.
dl_list_t g_registry;
qz_uint32_t g_registry_count;
qz_mutex_t g_registry_mutex;

void poison_link(dl_elem_t *link)
{
    link->next = QZ_LINK_POISON;
    link->prev = QZ_LINK_POISON;
}

qz_uint64_t cycles_since(qz_uint64_t t0)
{
    // The signed difference catches a counter that reads behind t0: with t0 = 1000 and a reading
    // of 990, d is -10 and 0 is returned. Unsigned, it would add nearly 2^64 cycles to the
    // statistics.
    qz_int64_t d = static_cast<qz_int64_t>(qz_get_cycles() - t0);
    return d < 0 ? 0 : static_cast<qz_uint64_t>(d);
}

// Blocks in the thread library's lock call, counting the blocked thread in
// `waiters` (and `write_waiters` for a writer) meanwhile, then the
// contention and the cycles since t0.
template <typename LockCall>
void lock_blocking(qz_uint32_t *waiters, qz_uint32_t *write_waiters, qz_uint64_t *contended, qz_uint64_t *wait_cycles,
                   qz_uint64_t t0, const char *wrapper, const char *call, LockCall lock_call)
{
    // Raised before blocking, so that the count shows threads which are still stuck in lock_call.
    qz_atomic32_inc(waiters);
    if (write_waiters != nullptr)
        qz_atomic32_inc(write_waiters);
    int ret = lock_call();
    if (ret != 0)
        _qz_mutex_call_failed(wrapper, __LINE__, call, ret);
    // From here the lock is held, but several readers may get here together, so holding it does
    // not give exclusive use of these counters.
    qz_uint64_add(wait_cycles, cycles_since(t0));
    qz_uint64_add(contended, 1);
    if (write_waiters != nullptr)
        qz_atomic32_fetch_dec(write_waiters);
    qz_atomic32_fetch_dec(waiters);
}

void rwlock_unlock(qz_rwlock_t *rwlock, const char *wrapper)
{
    int ret = pthread_rwlock_unlock(&rwlock->prwlock);
    if (ret != 0)
        _qz_mutex_call_failed(wrapper, __LINE__, "pthread_rwlock_unlock", ret);
}

} // namespace

qz_lock_id_t qz_lock_id_new(void)
{
    qz_lock_id_t id;
    // The sequence starts at 0, so the first id is 0 + 1 = 1. The mask keeps the sum within the
    // 31-bit field.
    id.id = (qz_uint32_fetch_add(&g_lock_id_seq, 1) + 1) & 0x7FFFFFFFu;
    id.valid = 1;
    id.reserved = 0;
    return id;
}

void _qz_mutex_call_failed(const char *func, int line, const char *call, int ret)
{
    qz_panic_prepare();
    qz_panic("%s: %s: %d: %s: %s() returned %d.\n", __FILE__, func, line, func, call, ret);
}

void _qz_mutex_unlock_not_locked(qz_mutex_t *mutex)
{
    (void)mutex;
    qz_panic_prepare();
    qz_panic("%s: %s: %d: Trying to unlock a mutex variable that is not locked\n", __FILE__, "_qz_mutex_unlock",
             __LINE__);
}

void qz_mutexattr_init(pthread_mutexattr_t *mutexattr, int mutex_kind)
{
    QZ_PANIC_IF(pthread_mutexattr_init(mutexattr) != 0);
    QZ_PANIC_IF(pthread_mutexattr_settype(mutexattr, mutex_kind) != 0);
}

void qz_mutex_with_attr_init(qz_mutex_t *mutex, pthread_mutexattr_t *mutexattr, const char *name)
{
    QZ_ASSERT(mutexattr);
    poison_link(&mutex->link);
    mutex->kind = QZ_LOCK_KIND_MUTEX;
    QZ_PANIC_IF(pthread_mutex_init(&mutex->pmutex, mutexattr) != 0);
    // One store clears the acquisition count, the held bit and the registered bit, which share
    // this word.
    mutex->lock_word = 0;
    mutex->waiters = 0;
    mutex->contended = 0;
    mutex->wait_cycles = 0;
    mutex->id = qz_lock_id_new();
    mutex->name = name;
}

void qz_mutex_init(qz_mutex_t *mutex, const char *name)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_t *mutexattr = &attr;
    // With the normal kind, a holder that locks again blocks forever: the try fails and the
    // blocking call then waits for the caller itself.
    qz_mutexattr_init(mutexattr, PTHREAD_MUTEX_NORMAL);
    qz_mutex_with_attr_init(mutex, mutexattr, name);
    QZ_PANIC_IF(pthread_mutexattr_destroy(mutexattr) != 0);
}

// Reached from qz_mutex_lock after any failed try. It returns with pmutex held but leaves
// lock_count and lock_state to qz_mutex_lock, which sets them next.
void _qz_mutex_lock_blocking(qz_mutex_t *mutex, qz_uint64_t t0)
{
    lock_blocking(&mutex->waiters, nullptr, &mutex->contended, &mutex->wait_cycles, t0, "qz_mutex_lock",
                  "pthread_mutex_lock", [&] { return pthread_mutex_lock(&mutex->pmutex); });
}

void _qz_mutex_lock(qz_mutex_t *mutex) { qz_mutex_lock(mutex); }
void _qz_mutex_unlock(qz_mutex_t *mutex) { qz_mutex_unlock(mutex); }

void qz_mutex_destroy(qz_mutex_t *mutex)
{
    if (mutex->lock_registered_state == 1) {
        qz_log(2, 4, nullptr, "%s: registered mutex lock %s found.\n", "qz_mutex_destroy", QZ_LOCK_NAME(mutex->name));
        // qz_mutex_unregister insists on a held mutex, so it is taken just for that call; a caller
        // already holding it would block here.
        qz_mutex_lock(mutex);
        qz_mutex_unregister(mutex);
        qz_mutex_unlock(mutex);
    }
    QZ_ASSERT(mutex->lock_registered_state == 0);
    // A held mutex cannot be destroyed: pthreads reports EBUSY.
    mutex->kind = 0;
    QZ_PANIC_IF(pthread_mutex_destroy(&mutex->pmutex) != 0);
}

// qz_mutex_register calls this with the mutex being registered held, so the lock order is that
// mutex first, the registry mutex second.
void _qz_lock_register(dl_elem_t *lock_link)
{
    qz_mutex_lock(&g_registry_mutex);
    dl_enqueue(&g_registry, lock_link);
    g_registry_count++;
    qz_mutex_unlock(&g_registry_mutex);
}

void _qz_lock_unregister(dl_elem_t *lock_link)
{
    qz_mutex_lock(&g_registry_mutex);
    dl_remove_elem(&g_registry, lock_link);
    // Poisoned after the removal, which still needs the real neighbours, and before the registry
    // mutex is released.
    poison_link(lock_link);
    g_registry_count--;
    qz_mutex_unlock(&g_registry_mutex);
}

void qz_mutex_register(qz_mutex_t *mutex)
{
    // The registered bit shares a word with lock_count and lock_state, so setting it rewrites all
    // three; without the lock, a concurrent acquisition could be lost. The test shows that some
    // thread holds the mutex, not that the caller does.
    if (mutex->lock_state != 1) {
        qz_panic_prepare();
        qz_panic("%s: %s: %d: Trying to register a mutex that is not locked\n", __FILE__, __func__, __LINE__);
    }
    QZ_ASSERT(mutex->lock_registered_state == 0);
    _qz_lock_register(&mutex->link);
    mutex->lock_registered_state = 1;
}

void qz_mutex_unregister(qz_mutex_t *mutex)
{
    if (mutex->lock_state != 1) {
        qz_panic_prepare();
        qz_panic("%s: %s: %d: Trying to unregister a mutex that is not locked\n", __FILE__, __func__, __LINE__);
    }
    QZ_ASSERT(mutex->lock_registered_state == 1);
    _qz_lock_unregister(&mutex->link);
    mutex->lock_registered_state = 0;
}

void qz_rwlock_init(qz_rwlock_t *rwlock, const char *name)
{
    poison_link(&rwlock->link);
    rwlock->kind = QZ_LOCK_KIND_RWLOCK;
    QZ_PANIC_IF(pthread_rwlock_init(&rwlock->prwlock, NULL) != 0);
    rwlock->read_count = 0;
    rwlock->waiters = 0;
    rwlock->write_waiters = 0;
    rwlock->contended = 0;
    rwlock->wait_cycles = 0;
    rwlock->id = qz_lock_id_new();
    rwlock->lock_registered_state = 0;
    rwlock->name = name;
}

void qz_rwlock_rdlock(qz_rwlock_t *rwlock)
{
    qz_uint64_t t0 = qz_get_cycles();
    if (pthread_rwlock_tryrdlock(&rwlock->prwlock) != 0)
        lock_blocking(&rwlock->waiters, nullptr, &rwlock->contended, &rwlock->wait_cycles, t0, "qz_rwlock_rdlock",
                      "pthread_rwlock_rdlock", [&] { return pthread_rwlock_rdlock(&rwlock->prwlock); });
    // Atomic because other readers may hold the lock and count themselves at the same moment.
    qz_atomic32_inc(&rwlock->read_count);
}

void qz_rwlock_wrlock(qz_rwlock_t *rwlock)
{
    qz_uint64_t t0 = qz_get_cycles();
    if (pthread_rwlock_trywrlock(&rwlock->prwlock) != 0)
        lock_blocking(&rwlock->waiters, &rwlock->write_waiters, &rwlock->contended, &rwlock->wait_cycles, t0,
                      "qz_rwlock_wrlock", "pthread_rwlock_wrlock",
                      [&] { return pthread_rwlock_wrlock(&rwlock->prwlock); });
}

void qz_rwlock_rdunlock(qz_rwlock_t *rwlock) { rwlock_unlock(rwlock, "qz_rwlock_rdunlock"); }
void qz_rwlock_wrunlock(qz_rwlock_t *rwlock) { rwlock_unlock(rwlock, "qz_rwlock_wrunlock"); }

void qz_rwlock_register(qz_rwlock_t *rwlock)
{
    // No held lock is demanded here, unlike for a mutex: the registered state is a field of its
    // own, not part of a word that lockers rewrite.
    QZ_ASSERT(rwlock->lock_registered_state == 0);
    _qz_lock_register(&rwlock->link);
    rwlock->lock_registered_state = 1;
}

void qz_rwlock_unregister(qz_rwlock_t *rwlock)
{
    QZ_ASSERT(rwlock->lock_registered_state == 1);
    _qz_lock_unregister(&rwlock->link);
    rwlock->lock_registered_state = 0;
}

void qz_rwlock_destroy(qz_rwlock_t *rwlock)
{
    if (rwlock->lock_registered_state == 1) {
        qz_log(2, 4, nullptr, "%s: registered rwlock lock %s found.\n", "qz_rwlock_destroy",
               QZ_LOCK_NAME(rwlock->name));
        // The write lock waits until present readers and writers have left before the record comes
        // off the list.
        qz_rwlock_wrlock(rwlock);
        qz_rwlock_unregister(rwlock);
        qz_rwlock_wrunlock(rwlock);
    }
    QZ_ASSERT(rwlock->lock_registered_state == 0);
    rwlock->kind = 0;
    QZ_PANIC_IF(pthread_rwlock_destroy(&rwlock->prwlock) != 0);
}

void qz_cond_init(qz_cond_t *cond, const char *name)
{
    // On the monotonic clock, as the deadlines of qz_cond_timedwait are.
    int ret = qz_clock_cond_init(&cond->pcond);
    QZ_PANIC_IF(ret != 0);
    cond->name = name;
    cond->id = qz_lock_id_new();
}

void _qz_cond_wait(qz_cond_t *cond, qz_mutex_t *condlock)
{
    QZ_ASSERT(condlock->lock_state == 1);
    // Cleared while the mutex is still held, since pthread_cond_wait releases pmutex without
    // qz_mutex_unlock. The next holder finds 0, as after a normal unlock.
    condlock->lock_state = 0;
    int ret = pthread_cond_wait(&cond->pcond, &condlock->pmutex);
    if (ret != 0)
        _qz_mutex_call_failed("qz_cond_wait", __LINE__, "pthread_cond_wait", ret);
    QZ_ASSERT(condlock->lock_state == 0);
    // The wait has retaken pmutex without qz_mutex_lock, so the held bit is set here; lock_count
    // does not rise. Pthreads allows spurious wakeups, so callers must test their condition again.
    condlock->lock_state = 1;
}

int qz_cond_timedwait(qz_cond_t *cond, qz_mutex_t *condlock, const struct timespec *abs)
{
    QZ_ASSERT(condlock->lock_state == 1);
    int result = 0;
    condlock->lock_state = 0;
    for (;;) {
        // Checked before each wait: a deadline already past gives ETIMEDOUT without releasing the
        // mutex.
        if (qz_clock_passed(abs)) {
            result = ETIMEDOUT;
            break;
        }
        // Under a hooked clock the deadline is not real time: wait in short
        // real steps and look at the clock again.
        struct timespec step;
        const struct timespec *until = abs;
        if (qz_clock_is_hooked()) {
            qz_clock_real_step(&step);
            until = &step;
        }
        int ret = pthread_cond_timedwait(&cond->pcond, &condlock->pmutex, until);
        if (ret == 0)
            break;
        QZ_PANIC_IF(ret != ETIMEDOUT && ret != EINTR);
        // Under a hooked clock a timeout just ends one short step, so the loop goes back to
        // qz_clock_passed. EINTR also loops.
        if (!qz_clock_is_hooked() && ret == ETIMEDOUT) {
            result = ETIMEDOUT;
            break;
        }
    }
    QZ_ASSERT(condlock->lock_state == 0);
    condlock->lock_state = 1;
    return result;
}

void qz_cond_signal(qz_cond_t *cond)
{
    int ret = pthread_cond_signal(&cond->pcond);
    QZ_PANIC_IF(ret != 0);
}

void qz_cond_broadcast(qz_cond_t *cond)
{
    int ret = pthread_cond_broadcast(&cond->pcond);
    QZ_PANIC_IF(ret != 0);
}

void qz_cond_destroy(qz_cond_t *cond)
{
    int ret = pthread_cond_destroy(&cond->pcond);
    QZ_PANIC_IF(ret != 0);
}

void qz_spinlock_lock(qz_spinlock_t *lock)
{
    int ret = pthread_spin_lock(lock);
    QZ_PANIC_IF(ret != 0);
}

void qz_spinlock_unlock(qz_spinlock_t *lock)
{
    int ret = pthread_spin_unlock(lock);
    QZ_PANIC_IF(ret != 0);
}

void qz_lock_registry_init(void)
{
    dl_init(&g_registry);
    g_registry_count = 0;
    // Must precede the registration below, which locks this same mutex. Afterwards the count is 1.
    qz_mutex_init(&g_registry_mutex, "Registered_mutexes_mutex");
    // The registry mutex is listed without its registered bit, so that its
    // own destruction does not try to unregister it.
    _qz_lock_register(&g_registry_mutex.link);
}

void qz_lock_registry_shutdown(void)
{
    // Unregistering locks and unlocks the registry mutex itself, so it has to come before the
    // destruction.
    _qz_lock_unregister(&g_registry_mutex.link);
    qz_mutex_destroy(&g_registry_mutex);
}

qz_uint32_t qz_lock_registry_count(void)
{
    qz_mutex_lock(&g_registry_mutex);
    qz_uint32_t n = g_registry_count;
    qz_mutex_unlock(&g_registry_mutex);
    return n;
}

void qz_lock_registry_walk(void (*fn)(void *arg, qz_uint32_t kind, const void *lock), void *arg)
{
    qz_mutex_lock(&g_registry_mutex);
    // The next link is read after fn returns, so the element must stay listed; the held registry
    // mutex ensures that.
    for (dl_elem_t *e = _dl_first(&g_registry); e != nullptr; e = e->next) {
        // Both lock records start with their link, followed by their kind.
        const qz_mutex_t *m = reinterpret_cast<const qz_mutex_t *>(e);
        // Calling back into the registry from fn would block forever on the mutex held here.
        // Taking another lock would reverse the order used by qz_mutex_register and could
        // deadlock.
        fn(arg, m->kind, m);
    }
    qz_mutex_unlock(&g_registry_mutex);
}
