// Threads, thread records, thread-specific keys and once-initialisation.
//
// Every thread of the process has a thread record, made on first use.  The
// wrapper qz_thread_create is the only way the runtime starts threads: it
// gives the new thread its waiter and error stack before the thread's own
// function runs and takes them back afterwards.
#pragma once

#include <pthread.h>

#include "runtime/qz_mutex.h"
#include "runtime/qz_types.h"

struct qz_err_stack_t;
struct qz_thread_wait;

typedef struct qz_thread_tid {
    pthread_t handle;
    qz_uint32_t free_on_exit; // 1 when the thread layer frees the record itself
    struct qz_thread_wait *waiter;
    qz_err_stack_t *err_stack;
    const char *name;
    int *errno_loc;
} qz_thread_tid_t;

typedef qz_uint32_t (*qz_thread_start_t)(void *arg);

// Starts a thread running start(arg).  0 on success, with *tid naming its
// record; otherwise the thread library's error and *tid is null.  A detached
// thread (attr with PTHREAD_CREATE_DETACHED) owns its record, which it frees
// when it ends: *tid is then null as well.
int qz_thread_create2(qz_thread_tid_t **tid, const pthread_attr_t *attr, qz_thread_start_t start, void *arg,
                      const char *name);
int qz_thread_create(qz_thread_tid_t **tid, qz_thread_start_t start, void *arg, const char *name);
// Waits for a joinable thread and frees its record; result may be null.
void qz_thread_join(qz_thread_tid_t *tid, qz_uint32_t *result);
int qz_thread_cancel(qz_thread_tid_t *tid);
// The calling thread's record, made on first use.
qz_thread_tid_t *qz_thread_self(void);

// Once-control words: 0 not run, 1 running, 2 done.  Runs init exactly
// once; every caller returns after it has finished.  Always 0.
#define QZ_THREAD_ONCE_INIT 0u
int qz_thread_once(qz_uint32_t *once_control, void (*init)(void));

// Thread-specific keys: the thread library's, returning its results.
typedef pthread_key_t qz_thread_key_t;
int qz_thread_key_create(qz_thread_key_t *key, void (*destructor)(void *));
int qz_thread_key_delete(qz_thread_key_t key);
void *qz_thread_getspecific(qz_thread_key_t key);
int qz_thread_setspecific(qz_thread_key_t key, const void *value);

// Gives the calling thread its error stack and waiter, kept in its record.
void qz_thread_private_alloc(const char *name);

// The layer's start (first step of qz_init) and end (last of qz_shutdown).
extern int qz_thread_init_status;
int qz_thread_init(void);
void qz_thread_shutdown(void);
void qz_thread_tid_key_init(void);
void qz_thread_tid_key_cleanup(void);
void qz_thread_tid_destructor(void *tid);
void qz_thread_list_destructor(void *entry);

// Guards the waiter arrays and the creation of the thread list.
extern qz_mutex_t _qz_global_lock;

// Settings that nothing changes: default stack size of new threads (0: the
// thread library's) and a resource limit applied by each new thread (all
// ones: none).
extern size_t qz_thread_default_stack_size;
extern qz_uint64_t qz_thread_rlimit;

// Number of threads started by the wrapper that are running now.
qz_uint32_t qz_thread_list_count(void);
