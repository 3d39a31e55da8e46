/*
 * Counts outstanding tasks either in the high half of one 64-bit word or on a chain of barriers,
 * and signals a barrier's event when its group is done. Enqueue chooses the place and returns the
 * barrier, or null for the plain counter; the same value must be handed to complete. Adding a
 * barrier closes the last one and links it to its successor, so a finished barrier completes one
 * task of the next. Counts change by atomic operations, and retry loops handle races with other
 * threads.
 */
#include "runtime/qz_taskq.h"

#include "runtime/qz_alloc.h"
#include "runtime/qz_atomic.h"
#include "runtime/qz_panic.h"

#define QZ_MTYPE_TASKQ 30

namespace {

constexpr qz_uint64_t kLow = 0xFFFFFFFFull;

// The cast holds because link is the first member of the barrier.
inline qz_taskq_bar_t *bar_of(adl_elem_t *e) { return reinterpret_cast<qz_taskq_bar_t *>(e); }

qz_taskq_bar_t *bar_new(qz_uint64_t count)
{
    auto *b = static_cast<qz_taskq_bar_t *>(qz_calloc(1, sizeof(qz_taskq_bar_t), QZ_MTYPE_TASKQ));
    if (b != nullptr)
        b->task_cnt = count;
    return b;
}

// Adds n to a barrier's count unless it has reached 0 (it is being released
// and must not be handed out again).
bool bar_add(qz_taskq_bar_t *b, qz_uint64_t n)
{
    // Testing for 0 and adding must be one atomic step, or the last completion could slip in
    // between. A failed exchange returns the current value, which the next round uses.
    qz_uint64_t old = qz_atomic64_read(&b->task_cnt);
    for (;;) {
        if (old == 0)
            return false;
        qz_uint64_t found = qz_uint64_cmpxchg(&b->task_cnt, old, old + n);
        if (found == old)
            return true;
        old = found;
    }
}

// Updates the deactivated_cnts word by f(old) -> new; returns the old word.
template <class F> qz_uint64_t cnts_update(qz_taskq_t *q, F f)
{
    qz_uint64_t old = qz_atomic64_read(&q->deactivated_cnts);
    for (;;) {
        qz_uint64_t found = qz_uint64_cmpxchg(&q->deactivated_cnts, old, f(old));
        if (found == old)
            return old;
        old = found;
    }
}

} // namespace

qz_taskq_t *qz_taskq_create(qz_uint32_t flags)
{
    auto *q = static_cast<qz_taskq_t *>(qz_calloc(1, sizeof(qz_taskq_t), QZ_MTYPE_TASKQ));
    if (q == nullptr)
        return nullptr;
    // The count of 1 is the barrier's own open count, which keeps it from finishing while it is
    // last.
    qz_taskq_bar_t *b = bar_new(1);
    if (b == nullptr) {
        qz_free(q);
        return nullptr;
    }
    adl_init(&q->bars, "taskq barriers");
    q->flags = flags & QZ_TASKQ_ALWAYS_BARRIERS;
    adl_append(&q->bars, &b->link, QZ_FALSE);
    __atomic_store_n(&q->magic, QZ_TASKQ_MAGIC, __ATOMIC_RELEASE);
    return q;
}

qz_taskq_bar_t *qz_taskq_enqueue(qz_taskq_t *q, qz_uint64_t n)
{
    if (!(q->flags & QZ_TASKQ_ALWAYS_BARRIERS)) {
        qz_uint64_t old = qz_atomic64_read(&q->deactivated_cnts);
        for (;;) {
            if ((old & kLow) != 0)
                break; // deactivated: count on the barrier
            // The task count must fit the high half. Adding 3 tasks to 0x0000000200000000 gives
            // 0x0000000500000000 and leaves the low half alone.
            QZ_ASSERT((old >> 32) + n <= kLow);
            // Fails if a deactivation came in since the word was read, so no task is counted
            // outside on the strength of a stale test.
            qz_uint64_t found = qz_uint64_cmpxchg(&q->deactivated_cnts, old, old + (n << 32));
            if (found == old)
                return nullptr;
            old = found;
        }
    }
    for (;;) {
        qz_taskq_bar_t *bar = bar_of(adl_tail_pin_wait(&q->bars));
        QZ_ASSERT(bar != NULL);
        // The barrier is touched only between pin and unpin, since its last completion may release
        // it at any moment. Once tasks are added, they keep it alive for the caller.
        const bool added = bar_add(bar, n);
        adl_elem_unpin(&q->bars, &bar->link);
        if (added)
            return bar;
        // A closed barrier finished under us: the open one is newer.
    }
}

void qz_taskq_complete(qz_taskq_t *q, qz_taskq_bar_t *bar, qz_uint64_t n)
{
    if (bar == nullptr) {
        cnts_update(q, [&](qz_uint64_t old) {
            QZ_ASSERT((old >> 32) >= n);
            return old - (n << 32);
        });
        return;
    }
    while (bar != nullptr) {
        // Adding 0 - n modulo 2^64 subtracts n: 5 tasks less 2 leave 3. The old value tells which
        // thread brought the count to 0.
        qz_uint64_t old = qz_uint64_fetch_add(&bar->task_cnt, static_cast<qz_uint64_t>(0) - n);
        QZ_ASSERT(old >= n);
        if (old != n)
            return;
        // Reached 0: only this thread gets here for this barrier.
        QZ_ASSERT(adl_elem_pin(&bar->link) == 1);
        QZ_ASSERT(adl_elem_delete(&q->bars, &bar->link) == 1);
        // Everything still needed is copied out first, because the barrier is freed before its
        // event is signalled.
        qz_taskq_bar_t *next = bar->next;
        qz_event_t *ev = bar->event;
        void *arg = bar->event_arg;
        qz_free(bar);
        if (ev != nullptr)
            ev->signal(ev, arg);
        bar = next;
        // Whatever n was, a finished barrier is worth one task of its successor. If a closed
        // barrier has 2 tasks left and the next holds 2 counts, completing both tasks frees the
        // first and leaves 1, the idle value.
        n = 1;
    }
}

void qz_taskq_deactivate(qz_taskq_t *q)
{
    // Deactivations nest. The assertion stops the low half from carrying into the task count.
    // Tasks already counted outside stay there and are completed with a null barrier.
    cnts_update(q, [](qz_uint64_t old) {
        QZ_ASSERT((old & kLow) != kLow);
        return old + 1;
    });
}

void qz_taskq_reactivate(qz_taskq_t *q)
{
    // Going below 0 here would borrow from the task count in the high half.
    cnts_update(q, [](qz_uint64_t old) {
        QZ_ASSERT((old & kLow) != 0);
        return old - 1;
    });
}

qz_bool_t qz_taskq_add_barrier(qz_taskq_t *q, qz_event_t *event, void *arg)
{
    // The new barrier holds its own open count and one for the group it closes.
    qz_taskq_bar_t *nb = bar_new(2);
    if (nb == nullptr)
        return QZ_FALSE;
    qz_taskq_bar_t *cur = bar_of(adl_tail_pin_wait(&q->bars));
    QZ_ASSERT(cur != NULL);
    // These fields can be filled in without a race with completion, since the open count keeps the
    // barrier above 0 until the last step. The new barrier is appended before that step, so an
    // enqueue that finds this one finished has a newer one to turn to.
    cur->event = event;
    cur->event_arg = arg;
    cur->next = nb;
    adl_append(&q->bars, &nb->link, QZ_FALSE);
    adl_elem_unpin(&q->bars, &cur->link);
    // Drop the closed barrier's open count: it finishes with its last task.
    qz_taskq_complete(q, cur, 1);
    return QZ_TRUE;
}

qz_uint64_t qz_taskq_outside(const qz_taskq_t *q) { return qz_atomic64_read(&q->deactivated_cnts) >> 32; }

void qz_taskq_destroy(qz_taskq_t *q)
{
    // Zero in the whole word means that no deactivation is in force and no task is outside.
    QZ_ASSERT_AS(qz_atomic64_read(&q->deactivated_cnts) == 0, "q->deactivated_cnts.val == 0");
    qz_taskq_bar_t *bar = bar_of(_adl_dequeue(&q->bars));
    QZ_ASSERT_AS(q->magic == QZ_TASKQ_MAGIC, "q->magic == QZ_TASKQ_MAGIC");
    q->magic = 0;
    adl_destroy(&q->bars);
    // A remaining count of 1 is the open count alone, so no task still refers to the barrier.
    QZ_ASSERT_AS(bar != nullptr && bar->event == NULL && bar->event_arg == NULL && bar->next == NULL &&
                    qz_atomic64_read(&bar->task_cnt) == 1,
                "QZ_EVENT_2_IFACE(bar->event) == NULL && bar->event_arg == NULL && bar->next == NULL && "
                "qz_atomic64_read(&bar->task_cnt) == 1");
    qz_free(bar);
    qz_free(q);
}
