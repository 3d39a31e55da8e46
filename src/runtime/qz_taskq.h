// Task queues: count outstanding tasks so that someone learns when a group
// of them has finished.
//
// Tasks are counted in one plain counter while the queue is active, and on
// barriers while it is deactivated (or always, with QZ_TASKQ_ALWAYS_BARRIERS).
// A barrier counts tasks and, when its count reaches 0, signals its event
// and counts as one finished task of the barrier after it, so groups finish
// in order. The last barrier of a queue is open: it holds one count of its
// own until a newer barrier closes it.
#pragma once

#include "runtime/qz_alist.h"
#include "runtime/qz_types.h"
#include "runtime/qz_wait.h"

#define QZ_TASKQ_MAGIC 0x5FDD1A58u
#define QZ_TASKQ_ALWAYS_BARRIERS 0x1u

typedef struct qz_taskq_bar {
    adl_elem_t link;          // in the queue's barrier list (first: a link is its barrier)
    qz_uint64_t task_cnt;     // outstanding tasks; an idle last barrier holds 1
    qz_event_t *event;        // signalled when the count reaches 0, or NULL
    void *event_arg;
    struct qz_taskq_bar *next; // the barrier this one counts as one task of
} qz_taskq_bar_t;

typedef struct qz_taskq {
    qz_uint32_t magic;
    adl_list_t bars;  // oldest first; an idle queue holds exactly one
    qz_uint32_t flags;
    qz_uint64_t deactivated_cnts; // low half: deactivations in force; high half: tasks outside barriers
} qz_taskq_t;

// A live queue with one idle barrier; NULL when memory is short.
qz_taskq_t *qz_taskq_create(qz_uint32_t flags);
// NULL when the n tasks were counted outside barriers; otherwise the barrier
// that now counts them, which the caller keeps to complete them.
qz_taskq_bar_t *qz_taskq_enqueue(qz_taskq_t *q, qz_uint64_t n);
// Counts n tasks of bar (NULL: outside barriers) as finished, releasing
// every barrier whose count reaches 0.
void qz_taskq_complete(qz_taskq_t *q, qz_taskq_bar_t *bar, qz_uint64_t n);
// While a deactivation is in force, tasks are counted on barriers.
void qz_taskq_deactivate(qz_taskq_t *q);
void qz_taskq_reactivate(qz_taskq_t *q);
// Closes the current group: its barrier gets event (signalled with arg once
// every task of the group and of the groups before it has finished) and a
// new open barrier follows it. QZ_FALSE when memory is short. Barriers of
// one queue are added by one thread at a time.
qz_bool_t qz_taskq_add_barrier(qz_taskq_t *q, qz_event_t *event, void *arg);
// Tasks counted outside barriers.
qz_uint64_t qz_taskq_outside(const qz_taskq_t *q);
// Checks the queue is idle and frees it with its last barrier.
void qz_taskq_destroy(qz_taskq_t *q);
