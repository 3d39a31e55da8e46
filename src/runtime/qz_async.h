// The cooperative job engine.
//
// An engine runs jobs (a run function and an argument) on a fixed set of
// worker threads. A job runs in turns: each call of its run function says
// whether it wants another turn (QZ_ASYNC_AGAIN), is blocked until
// qz_async_unblock (QZ_ASYNC_BLOCKED) or is done (QZ_ASYNC_DONE). Callers
// queue jobs, get a handle, ask whether a job is still queued, and wait for
// one job or for all of them. Nothing in the library creates an engine; the
// process-wide globals below are made by qz_init.
#pragma once

#include <cstddef>

#include "runtime/qz_alist.h"
#include "runtime/qz_counter.h"
#include "runtime/qz_error.h"
#include "runtime/qz_list.h"
#include "runtime/qz_mutex.h"
#include "runtime/qz_pool.h"
#include "runtime/qz_taskq.h"
#include "runtime/qz_thread.h"
#include "runtime/qz_tinylock.h"
#include "runtime/qz_types.h"

#define QZ_ASYNC_MAGIC 0x5FDD1119u

// Run results.
#define QZ_ASYNC_AGAIN 0
#define QZ_ASYNC_BLOCKED 1
#define QZ_ASYNC_DONE 2

// Entry states.
#define QZ_ASYNC_ENTRY_STATE_PENDING 1
#define QZ_ASYNC_ENTRY_STATE_RUNNING 2
#define QZ_ASYNC_ENTRY_STATE_BLOCKED 4
#define QZ_ASYNC_ENTRY_STATE_DONE 8

#define ASYNC_PENDING_IDX 0
#define ASYNC_ACTIVE_IDX 1

// Engine flags.
#define QZ_ASYNC_SHUTTING_DOWN 0x1u
#define QZ_ASYNC_RUN_SPECIFIC_JOB 0x2u
#define QZ_ASYNC_IDLE_WAIT 0x80000000u

// Bits of an entry's waiter flag.
#define QZ_ASYNC_WAITER 1u // a thread waits for the job
#define QZ_ASYNC_FINISH 2u // the job is to finish without another run

// Bit of a worker's index: it runs only one specific job.
#define QZ_ASYNC_WORKER_SPECIFIC 0x80000000u

typedef struct qz_async qz_async_t;
typedef struct qz_async_worker qz_async_worker_t;

// arguments: the engine, the worker's number (0 to max concurrency - 1), the job's argument.
typedef int (*qz_async_fn_t)(qz_async_t *engine, qz_uint32_t worker, void *arg);

typedef struct qz_async_handle {
    qz_uint32_t idx;    // entry index
    qz_uint32_t seq_lo; // low half of the job's sequence
} qz_async_handle_t;

// The handle that names no job.
inline qz_async_handle_t qz_async_handle_none(void) { return qz_async_handle_t{0xFFFFFFFFu, 0xFFFFFFFFu}; }
inline bool qz_async_handle_is_none(qz_async_handle_t h) { return h.idx == 0xFFFFFFFFu && h.seq_lo == 0xFFFFFFFFu; }

typedef struct qz_async_entry {
    adl_elem_t link; // in the run queue or the serial list
    qz_async_fn_t fn;
    void *arg;
    qz_uint64_t word1, word2; // the caller's
    qz_uint64_t queued_cycles;
    qz_uint64_t first_run_cycles, last_run_cycles, total_run_cycles;
    qz_uint32_t run_count;
    qz_uint8_t ase_run_state;
    qz_uint8_t waiter;          // 1 a thread waits for it; 2 finish without another run
    qz_uint8_t unblock_pending;
    qz_async_worker_t *worker;
    qz_async_t *engine;
    qz_uint8_t specific; // runs only on its own worker (the one in worker)
} qz_async_entry_t;

typedef struct qz_async_slot {
    qz_lwmutex_t lock;   // guards the entry
    qz_lwcondvar_t cv;   // qz_async_wait sleeps here
    qz_uint64_t seq;     // sequence of the job in the entry; all ones when free
    qz_taskq_bar_t *bar; // the job's task-queue barrier (NULL: counted outside barriers)
} qz_async_slot_t;

// An interrupt-style job: run once by whichever worker finishes a turn
// next; its run function must return QZ_ASYNC_DONE. The record is the
// caller's until its completion function (when set) has been called.
typedef struct qz_async_isr {
    struct qz_async_isr *next; // on the engine's stack
    qz_async_fn_t fn;
    void *arg;
    void (*completion)(qz_async_t *engine, struct qz_async_isr *isr);
} qz_async_isr_t;

// Thread operations: how workers are started, given work, woken and joined.
typedef struct qz_async_thread_ops {
    void (*thread_init)(qz_async_t *engine, qz_async_worker_t *worker);
    void (*schedule_entry)(qz_async_t *engine, qz_async_entry_t *entry);
    void (*wake)(qz_async_t *engine, qz_async_worker_t *worker);
    void (*schedule_isr)(qz_async_t *engine, qz_async_isr_t *isr);
    void (*join)(qz_async_t *engine, qz_async_worker_t *worker);
} qz_async_thread_ops_t;

struct qz_async_worker {
    qz_uint32_t index; // bit 31: runs only one specific job
    qz_async_t *engine;
    qz_async_entry_t *entry; // the entry handed to it
    qz_uint64_t affinity;
    qz_thread_tid_t *thread;
    qz_counter_t sleep; // maximum 1: the worker sleeps on it
};

struct qz_async {
    qz_uint32_t da_magic;
    qz_uint64_t da_seq;
    qz_lwcondvar_t da_idle_cv;
    qz_lwmutex_t da_idle_lock;
    qz_async_slot_t *slots;
    qz_taskq_t *taskq;
    adl_list_t run_queue;
    adl_list_t serial_list;
    qz_uint32_t da_num_queued;
    qz_uint32_t da_job_in_sched;
    qz_uint64_t da_pending_and_active_count; // low half pending, high half active
    qz_uint32_t multi_unblocks;
    qz_uint32_t blocked_count;
    qz_bool_t serial;
    qz_uint32_t max_concurrency;
    qz_uint32_t flags;
    qz_uint32_t idle_word; // bit 31: someone waits for idleness; low bits: workers between turns
    qz_pool_t *entry_pool;
    qz_async_isr_t *isr_stack; // lock-free stack of interrupt-style jobs
    qz_uint64_t isr_runs;
    qz_uint32_t da_stack_size;
    qz_slist_t idle_workers;
    qz_async_thread_ops_t ops;
    qz_async_worker_t *workers;
    dl_elem_t link; // in qz_async_list
    const char *name;
};

// Engine parameters (nothing in the library creates an engine).
typedef struct qz_async_params {
    const char *name;
    qz_uint32_t entries;         // jobs that can be queued at once
    qz_uint32_t max_concurrency; // workers; 0 gives the panic table
    qz_bool_t serial;            // one job at a time, in queuing order
    qz_uint32_t stack_size;      // 0: the thread library's default
    qz_bool_t with_taskq;        // count every job on a task queue
} qz_async_params_t;

// The engine, with its workers started; NULL when memory is short.
qz_async_t *qz_async_create(const qz_async_params_t *params);
// Queues a job; 5001 when no entry is free and may_wait is 0.
qz_err_t *qz_async_enqueue(qz_async_t *engine, qz_async_fn_t fn, void *arg, qz_async_handle_t *handle,
                           qz_bool_t may_wait, qz_uint64_t word1, qz_uint64_t word2);
qz_bool_t qz_async_is_enqueued(qz_async_t *engine, qz_async_handle_t handle);
// NULL once the job is done (its entry then freed) or for the none handle;
// 5008 when the handle names no queued job; 5012 when another thread waits.
qz_err_t *qz_async_wait(qz_async_t *engine, qz_async_handle_t handle);
// Queues a job on a worker of its own: that worker runs only this job, and
// takes it up again itself after every turn and every unblock, until it is
// done. Never waits: 5001 when no entry or no worker is free; 5045 on a
// serial engine (its jobs take turns in queuing order).
qz_err_t *qz_async_enqueue_specific(qz_async_t *engine, qz_async_fn_t fn, void *arg, qz_async_handle_t *handle,
                                    qz_uint64_t word1, qz_uint64_t word2);
// Marks a job to finish without another run: a pending or blocked job is
// done at its next turn without a call of its run function, a running one
// after its current call. 5008 when the handle names no queued job.
qz_err_t *qz_async_finish(qz_async_t *engine, qz_async_handle_t handle);
// The process-wide time slice in processor cycles: a worker calls a job
// again within one turn while the job asks for another turn and its calls
// have taken less than the slice. 0 (the default): one call per turn.
void qz_async_set_time_slice(qz_uint64_t cycles);
qz_uint64_t qz_async_time_slice(void);
// Makes a blocked job pending again (or lets a running one go on when it
// reports blocked); 5008 when the handle names no queued job.
qz_err_t *qz_async_unblock(qz_async_t *engine, qz_async_handle_t handle);
// Queues an interrupt-style job (with a marker job so that a worker runs it).
void qz_async_schedule_isr(qz_async_t *engine, qz_async_isr_t *isr);
// Returns when no job is queued or running.
void qz_async_wait_all(qz_async_t *engine);
// Waits for all jobs, stops the workers and frees the engine.
void qz_async_destroy(qz_async_t *engine);

extern const qz_async_thread_ops_t qz_async_pthread_ops;
extern const qz_async_thread_ops_t qz_async_panic_ops;

// Process-wide state shared by all engines: the list of engines and the
// timer thread's locks.  Made by qz_init, destroyed by qz_shutdown.
extern qz_mutex_t qz_async_list_lock;
extern qz_mutex_t qz_async_timer_lock;
extern qz_cond_t qz_async_timer_cond;
extern dl_list_t qz_async_list;

void qz_async_timer_globals_init(void);
void qz_async_timer_globals_destroy(void);
