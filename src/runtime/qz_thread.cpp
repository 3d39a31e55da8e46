/*
 * Wraps POSIX threads and gives each thread a record, found through a thread-specific key.
 * Creation allocates the record and the start arguments; the new thread installs the record,
 * enters the thread list, gets its error stack and waiter, runs the caller's function and gives
 * them back. The record is then freed by join, or by the thread itself when detached. Threads
 * started elsewhere get a record on first use, which the key's destructor frees. The layer's start
 * must come before thread creation, and its end after the started threads have finished.
 */
#include "runtime/qz_thread.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/select.h>

#include "runtime/qz_alloc.h"
#include "runtime/qz_error.h"
#include "runtime/qz_init.h"
#include "runtime/qz_panic.h"
#include "runtime/qz_tinylock.h"
#include "runtime/qz_wait.h"

#define QZ_LINK_POISON ((dl_elem_t *)(uintptr_t)0xDEADBEEFu)

qz_mutex_t _qz_global_lock;
int qz_thread_init_status;
size_t qz_thread_default_stack_size = 0;
qz_uint64_t qz_thread_rlimit = ~static_cast<qz_uint64_t>(0);

namespace {

qz_thread_key_t qz_thread_tid_key;
qz_uint32_t qz_thread_tid_init_key = QZ_THREAD_ONCE_INIT;
// Tells the cleanup whether the key exists, which the once word alone does not show while the key
// is being made.
qz_bool_t qz_thread_tid_inited;

// Start arguments, freed by the new thread once read.
struct qz_thread_args_t {
    qz_thread_start_t start;
    void *arg;
    const char *name;
    qz_thread_tid_t *tid;
    // The creator's signal mask, which the new thread sets for itself.
    sigset_t sigmask;
};

// The list of running threads started by the wrapper, newest first.
struct qz_thread_list_entry_t {
    dl_elem_t link;
    qz_thread_tid_t *tid;
};
// Made by the first started thread under _qz_global_lock. Once it exists, its entries and count
// are guarded by g_dump_mutex.
dl_list_t *g_thread_list;
qz_mutex_t g_dump_mutex;
// Holds each started thread's list entry, so that the key's destructor can unlink it when the
// thread ends.
qz_thread_key_t g_thread_list_key;

} // namespace

int qz_thread_key_create(qz_thread_key_t *key, void (*destructor)(void *)) { return pthread_key_create(key, destructor); }
int qz_thread_key_delete(qz_thread_key_t key) { return pthread_key_delete(key); }
void *qz_thread_getspecific(qz_thread_key_t key) { return pthread_getspecific(key); }
int qz_thread_setspecific(qz_thread_key_t key, const void *value) { return pthread_setspecific(key, value); }

int qz_thread_once(qz_uint32_t *once_control, void (*init)(void))
{
    if (__atomic_load_n(once_control, __ATOMIC_ACQUIRE) == 2)
        return 0;
    // The exchange returns the old value, so exactly one caller sees 0 and runs init. An init that
    // came back here with the same word would wait for itself forever.
    if (qz_uint32_cmpxchg(once_control, 0, 1) == 0) {
        init();
        // The exchange inside the assertion does real work: it publishes the finished state and
        // lets the waiting callers go.
        QZ_ASSERT(qz_uint32_cmpxchg(once_control, 1, 2) == 1);
    } else {
        // The other callers poll, sleeping 1000 microseconds a round, instead of blocking on a
        // lock that would itself need initialising.
        while (__atomic_load_n(once_control, __ATOMIC_ACQUIRE) == 1) {
            struct timeval tv = {0, 1000};
            select(0, nullptr, nullptr, nullptr, &tv);
        }
    }
    if (__atomic_load_n(once_control, __ATOMIC_ACQUIRE) != 2) {
        qz_panic_prepare();
        qz_panic("%s: %s: %d: !(%s)", __FILE__, __func__, __LINE__, "*once_control == 2");
    }
    return 0;
}

// Called by the thread library at thread exit for records made by qz_thread_self, and by the
// cleanup for its own caller. A joinable thread's record has free_on_exit 0 until it is joined, so
// it would be left alone here.
void qz_thread_tid_destructor(void *p)
{
    auto *tid = static_cast<qz_thread_tid_t *>(p);
    if (tid != nullptr && tid->free_on_exit)
        qz_free(tid);
}

void qz_thread_tid_key_init(void)
{
    QZ_PANIC_IF(qz_thread_tid_inited);
    QZ_PANIC_IF(qz_thread_key_create(&qz_thread_tid_key, qz_thread_tid_destructor) != 0);
    qz_thread_tid_inited = QZ_TRUE;
}

void qz_thread_tid_key_cleanup(void)
{
    // A layer whose start failed before it made the key has none to delete;
    // making one here only to delete it could fail for want of keys.
    if (!qz_thread_tid_inited) {
        __atomic_store_n(&qz_thread_tid_init_key, QZ_THREAD_ONCE_INIT, __ATOMIC_RELEASE);
        return;
    }
    QZ_ASSERT(qz_thread_once(&qz_thread_tid_init_key, qz_thread_tid_key_init) == 0);
    // Deleting a key runs no destructors, so the calling thread's record has to be freed by hand
    // while the key can still be read.
    auto *tid = static_cast<qz_thread_tid_t *>(qz_thread_getspecific(qz_thread_tid_key));
    if (tid != nullptr) {
        int ret = qz_thread_setspecific(qz_thread_tid_key, nullptr);
        QZ_PANIC_IF(ret != 0);
        qz_thread_tid_destructor(tid);
    }
    int ret = qz_thread_key_delete(qz_thread_tid_key);
    QZ_PANIC_IF(ret != 0);
    qz_thread_tid_inited = QZ_FALSE;
    // Lets a later start, or a later qz_thread_self, make the key anew.
    __atomic_store_n(&qz_thread_tid_init_key, QZ_THREAD_ONCE_INIT, __ATOMIC_RELEASE);
}

qz_thread_tid_t *qz_thread_self(void)
{
    // The key is made here if need be, so this works even before qz_thread_init.
    QZ_ASSERT(qz_thread_once(&qz_thread_tid_init_key, qz_thread_tid_key_init) == 0);
    auto *tid = static_cast<qz_thread_tid_t *>(qz_thread_getspecific(qz_thread_tid_key));
    if (tid != nullptr)
        return tid;
    tid = static_cast<qz_thread_tid_t *>(qz_malloc_failhard(sizeof(*tid), QZ_MTYPE_THREAD_REC));
    memset(static_cast<void *>(tid), 0, sizeof(*tid));
    tid->handle = pthread_self();
    // Nobody joins a thread through a record made here, so the key's destructor must free it.
    tid->free_on_exit = 1;
    qz_alloc_may_leak(tid);
    int ret = qz_thread_setspecific(qz_thread_tid_key, tid);
    QZ_PANIC_IF(ret != 0);
    return tid;
}

// Fills in the calling thread's record; for a started thread, _qz_thread_start_func clears both
// pointers again after the caller's function returns.
void qz_thread_private_alloc(const char *name)
{
    qz_thread_tid_t *tid = qz_thread_self();
    tid->err_stack = qz_err_stack_get();
    tid->name = name;
    tid->waiter = qz_thread_wait_self();
}

// Runs as a key destructor, after the thread's start function has returned, so a thread counts as
// running until then.
void qz_thread_list_destructor(void *p)
{
    auto *entry = static_cast<qz_thread_list_entry_t *>(p);
    qz_mutex_lock(&g_dump_mutex);
    dl_remove_elem(g_thread_list, &entry->link);
    qz_mutex_unlock(&g_dump_mutex);
    qz_free(entry);
}

qz_uint32_t qz_thread_list_count(void)
{
    // The two locks are never held together.
    qz_mutex_lock(&_qz_global_lock);
    dl_list_t *list = g_thread_list;
    qz_mutex_unlock(&_qz_global_lock);
    if (list == nullptr)
        return 0;
    qz_mutex_lock(&g_dump_mutex);
    qz_uint32_t n = list->count;
    qz_mutex_unlock(&g_dump_mutex);
    return n;
}

namespace {

qz_uint32_t _qz_thread_start_func(qz_thread_args_t *thargs)
{
    // Copied out now because the arguments are freed before the caller's function starts.
    qz_thread_start_t start = thargs->start;
    void *arg = thargs->arg;
    const char *name = thargs->name;
    auto *entry = static_cast<qz_thread_list_entry_t *>(qz_malloc_failhard(sizeof(qz_thread_list_entry_t), QZ_MTYPE_THREAD));
    memset(static_cast<void *>(entry), 0, sizeof(*entry));
    qz_alloc_may_leak(entry);
    int ret = pthread_sigmask(SIG_SETMASK, &thargs->sigmask, nullptr);
    QZ_PANIC_IF(ret != 0);
    if (qz_thread_rlimit != ~static_cast<qz_uint64_t>(0)) {
        struct rlimit rl = {static_cast<rlim_t>(qz_thread_rlimit), RLIM_INFINITY};
        if (setrlimit(6, &rl) != 0) {
            qz_panic_prepare();
            qz_panic("%s: %s: %d: setrlimit failed: %s", __FILE__, __func__, __LINE__, strerror(errno));
        }
    }
    qz_free(thargs);

    qz_mutex_lock(&_qz_global_lock);
    if (g_thread_list == nullptr) {
        auto *list = static_cast<dl_list_t *>(qz_malloc_failhard(sizeof(dl_list_t), QZ_MTYPE_THREAD));
        dl_init(list);
        qz_alloc_may_leak(list);
        qz_mutex_init(&g_dump_mutex, "dump_mutex");
        ret = qz_thread_key_create(&g_thread_list_key, qz_thread_list_destructor);
        QZ_PANIC_IF(ret != 0);
        // Set last, so whoever sees a list under the global lock also finds the mutex and the key
        // ready.
        g_thread_list = list;
    }
    qz_mutex_unlock(&_qz_global_lock);

    // Done before the thread enters the list, so a listed record already has its name, waiter and
    // error stack.
    qz_thread_private_alloc(name);

    qz_mutex_lock(&g_dump_mutex);
    // Marks the links as not yet in a list; the enqueue below happens under the same lock.
    entry->link.next = QZ_LINK_POISON;
    entry->link.prev = QZ_LINK_POISON;
    entry->tid = qz_thread_self();
    // From here on the entry belongs to the key, whose destructor unlinks and frees it.
    ret = qz_thread_setspecific(g_thread_list_key, entry);
    QZ_PANIC_IF(ret != 0);
    dl_enqueue(g_thread_list, &entry->link);
    qz_mutex_unlock(&g_dump_mutex);

    qz_uint32_t result = start(arg);

    // Each resource is released before its pointer is cleared. The clearing matters because a
    // joinable thread's record outlives the thread until it is joined.
    qz_thread_wait_dealloc_global();
    qz_thread_self()->waiter = nullptr;
    qz_err_free();
    qz_thread_self()->err_stack = nullptr;
    return result;
}

void *_qz_thread_base(void *p)
{
    auto *thargs = static_cast<qz_thread_args_t *>(p);
    // The creator holds _qz_global_lock until the thread library has written
    // our handle into the record; passing through it orders that write
    // before everything this thread does with the record (and, for a
    // detached thread, before the record can be freed).
    qz_mutex_lock(&_qz_global_lock);
    qz_mutex_unlock(&_qz_global_lock);
    qz_thread_tid_t *tid = thargs->tid;
    QZ_ASSERT(qz_thread_once(&qz_thread_tid_init_key, qz_thread_tid_key_init) == 0);
    QZ_ASSERT(qz_thread_getspecific(qz_thread_tid_key) == NULL);
    // Must come before anything that calls qz_thread_self, which would otherwise find no record
    // and make a second one.
    QZ_PANIC_IF(qz_thread_setspecific(qz_thread_tid_key, tid) != 0);
    // The address of errno differs per thread, so only the thread itself can record it.
    tid->errno_loc = &errno;
    QZ_PANIC_IF(tid == NULL);

    qz_uint32_t result = _qz_thread_start_func(thargs);

    // Cleared so that the key's destructor does not free a detached thread's record a second time.
    // It waits until now because the teardown above still looks the record up.
    QZ_PANIC_IF(qz_thread_setspecific(qz_thread_tid_key, NULL) != 0);
    // Only a detached thread has the flag set here. Join sets it for the others, but not before
    // the thread has ended.
    if (tid->free_on_exit)
        qz_free(tid);
    // The 32-bit result travels inside the pointer value, and qz_thread_join narrows it back.
    return reinterpret_cast<void *>(static_cast<uintptr_t>(result));
}

} // namespace

int qz_thread_create2(qz_thread_tid_t **out, const pthread_attr_t *attr, qz_thread_start_t start, void *arg,
                      const char *name)
{
    auto *thargs = static_cast<qz_thread_args_t *>(qz_malloc(sizeof(qz_thread_args_t), QZ_MTYPE_THREAD));
    QZ_PANIC_IF(thargs == NULL);
    memset(static_cast<void *>(thargs), 0, sizeof(*thargs));
    thargs->start = start;
    thargs->arg = arg;
    thargs->name = name;

    auto *tid = static_cast<qz_thread_tid_t *>(qz_malloc_failhard(sizeof(qz_thread_tid_t), QZ_MTYPE_THREAD_REC));
    memset(static_cast<void *>(tid), 0, sizeof(*tid));
    // Only a placeholder: pthread_create overwrites it with the new thread's handle.
    tid->handle = pthread_self();
    tid->free_on_exit = 0;
    thargs->tid = tid;

    // With no new set given, this only reads the caller's mask.
    int ret = pthread_sigmask(SIG_SETMASK, nullptr, &thargs->sigmask);
    QZ_PANIC_IF(ret != 0);

    pthread_attr_t attr2;
    const pthread_attr_t *use = attr;
    // Without attributes from the caller a local set is used, which allows the default stack size
    // to be applied.
    if (attr == nullptr) {
        QZ_ASSERT(pthread_attr_init(&attr2) == 0);
        if (qz_thread_default_stack_size != 0) {
            ret = pthread_attr_setstacksize(&attr2, qz_thread_default_stack_size);
            QZ_ASSERT(ret == 0);
        }
        use = &attr2;
    }
    int detach = PTHREAD_CREATE_JOINABLE;
    ret = pthread_attr_getdetachstate(use, &detach);
    QZ_ASSERT(ret == 0);
    if (detach == PTHREAD_CREATE_DETACHED) {
        // Must be set before the thread starts, since a detached thread may end and read the flag
        // before this function goes on.
        tid->free_on_exit = 1;
        qz_alloc_may_leak(tid);
    }

    qz_mutex_lock(&_qz_global_lock);
    ret = pthread_create(&tid->handle, use, _qz_thread_base, thargs);
    qz_mutex_unlock(&_qz_global_lock);
    // No thread was started, so nobody else will free the record and the arguments.
    if (ret != 0) {
        qz_free(tid);
        qz_free(thargs);
        tid = nullptr;
    } else if (detach == PTHREAD_CREATE_DETACHED) {
        // The record belongs to the thread, which frees it when it ends.
        tid = nullptr;
    }
    if (out != nullptr)
        *out = tid;
    // Attributes passed in stay the caller's; only the local set is destroyed.
    if (attr == nullptr)
        QZ_ASSERT(pthread_attr_destroy(&attr2) == 0);
    return ret;
}

int qz_thread_create(qz_thread_tid_t **tid, qz_thread_start_t start, void *arg, const char *name)
{
    return qz_thread_create2(tid, nullptr, start, arg, name);
}

// May be called once per record, as tid is invalid afterwards. The record is freed only after
// pthread_join returns, when the thread no longer uses it.
void qz_thread_join(qz_thread_tid_t *tid, qz_uint32_t *result)
{
    void *res = nullptr;
    int ret = pthread_join(tid->handle, &res);
    QZ_PANIC_IF(ret != 0);
    if (result != nullptr)
        *result = static_cast<qz_uint32_t>(reinterpret_cast<uintptr_t>(res));
    tid->free_on_exit = 1;
    qz_free(tid);
}

int qz_thread_cancel(qz_thread_tid_t *tid) { return pthread_cancel(tid->handle); }

int qz_thread_init(void)
{
    qz_lwlock_global_stats.id = qz_lock_id_new();
    qz_lwlock_global_stats.name = "lwlock_global_stats";
    qz_lock_registry_init();
    // The global lock outlives the layer's end, so that the waiter slots
    // keep working (handing out nothing) between an end and the next start.
    if (_qz_global_lock.kind != QZ_LOCK_KIND_MUTEX)
        qz_mutex_init(&_qz_global_lock, "_qz_global_lock");
    qz_exit_lock_init();

    // The waiter arrays are set up under the lock that guards them, and both ways out must release
    // it.
    qz_mutex_lock(&_qz_global_lock);
    int ret = qz_thread_waits_init(qz_thread_waits);
    if (ret != 0) {
        qz_thread_init_status = ret;
        qz_mutex_unlock(&_qz_global_lock);
        return ret;
    }
    qz_mutex_unlock(&_qz_global_lock);

    // Going through the once word allows for a key that an earlier qz_thread_self has already
    // made.
    qz_thread_init_status = qz_thread_once(&qz_thread_tid_init_key, qz_thread_tid_key_init);
    return qz_thread_init_status;
}

void qz_thread_shutdown(void)
{
    // Without arrays the start failed before the waiter key was made.
    if (qz_thread_waits->arrays_num != 0) {
        // The caller's own waiter is given back first, before the arrays it comes from are
        // released.
        if (pthread_getspecific(qz_thread_waits->wait_key) != nullptr)
            qz_thread_wait_dealloc_global();
        qz_thread_wait_dealloc_all(qz_thread_waits);
    }
    qz_lock_registry_shutdown();
    // Started threads must have ended by now, since they use the list, its mutex and its key.
    // Clearing the pointer makes the first thread of a later start build all three again.
    if (g_thread_list != nullptr) {
        qz_mutex_destroy(&g_dump_mutex);
        QZ_PANIC_IF(qz_thread_key_delete(g_thread_list_key) != 0);
        qz_free(g_thread_list);
        g_thread_list = nullptr;
    }
    qz_thread_tid_key_cleanup();
    qz_exit_lock_destroy();
}
