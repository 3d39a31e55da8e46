/*
 * Runs queued jobs on a fixed set of worker threads, with optional strict serial order, jobs bound
 * to one worker, and jobs that block until another thread unblocks them. A job gets a pool entry
 * and a slot with the same index; the slot's lock and sequence number decide whether a handle
 * still names the job. One 64-bit word holds the pending and active counts, and whoever changes it
 * by compare-and-swap has thereby claimed a worker or an entry, which is then fetched from the
 * idle stack or run queue. A worker runs turns until it finds nothing pending, then sleeps on its
 * own counter. Teardown drains the pool, waits for the active count to reach zero, then wakes and
 * joins the workers.
 */
#include "runtime/qz_async.h"

#include <cstring>
#include <sched.h>

#include "runtime/qz_alloc.h"
#include "runtime/qz_atomic.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"
#include "runtime/qz_time.h"

#define QZ_MTYPE_ASYNC 31
#define QZ_ASYNC_TRACE_MASK 0x4000u

// Guards qz_async_list, which engines join at the end of creation and leave during destruction.
qz_mutex_t qz_async_list_lock;
qz_mutex_t qz_async_timer_lock;
qz_cond_t qz_async_timer_cond;
dl_list_t qz_async_list;

namespace {

// The timer thread; never started in this system.
qz_thread_tid_t *qz_async_timer_thread;

// Sequence value of a slot that holds no job. entry_setup never hands it out, so a free slot
// cannot match a handle.
constexpr qz_uint64_t kFreeSeq = ~0ull;

// Process-wide: cycles a job may use per turn (0: one call).
qz_uint64_t g_time_slice = 0;

// ---------------------------------------------------------------- pending / active word

inline qz_uint32_t pa_pending(qz_uint64_t v) { return static_cast<qz_uint32_t>(v); }
inline qz_uint32_t pa_active(qz_uint64_t v) { return static_cast<qz_uint32_t>(v >> 32); }
// Pending sits in the low half and active in the high half: 3 pending and 2 active give
// 0x0000000200000003. Sharing a word lets both limits be tested and changed in one atomic step.
inline qz_uint64_t pa_make(qz_uint32_t pending, qz_uint32_t active)
{
    return (static_cast<qz_uint64_t>(active) << 32) | pending;
}
inline qz_uint64_t pa_load(qz_async_t *e) { return qz_atomic64_read(&e->da_pending_and_active_count); }
// On failure *old is refreshed with the value found, so callers retry without reloading. On
// success *old keeps the value from before the swap, which take_next relies on.
inline bool pa_cas(qz_async_t *e, qz_uint64_t *old, qz_uint64_t nw)
{
    qz_uint64_t found = qz_uint64_cmpxchg(&e->da_pending_and_active_count, *old, nw);
    if (found == *old)
        return true;
    *old = found;
    return false;
}

inline void set_state(qz_async_entry_t *en, qz_uint8_t st) { __atomic_store_n(&en->ase_run_state, st, __ATOMIC_RELEASE); }
inline qz_uint8_t get_state(qz_async_entry_t *en) { return __atomic_load_n(&en->ase_run_state, __ATOMIC_ACQUIRE); }
inline qz_uint32_t get_flags(qz_async_t *e) { return qz_atomic32_read(&e->flags); }
inline bool marked(qz_async_entry_t *en, qz_uint8_t bit) { return (__atomic_load_n(&en->waiter, __ATOMIC_ACQUIRE) & bit) != 0; }
inline void mark(qz_async_entry_t *en, qz_uint8_t bit) { __atomic_fetch_or(&en->waiter, bit, __ATOMIC_ACQ_REL); }
inline bool is_specific(const qz_async_worker_t *w) { return (__atomic_load_n(&w->index, __ATOMIC_ACQUIRE) & QZ_ASYNC_WORKER_SPECIFIC) != 0; }
// The index word carries the worker number and the bound-to-one-job flag together; the flag is
// stripped before the number is passed to a job.
inline qz_uint32_t worker_number(const qz_async_worker_t *w) { return __atomic_load_n(&w->index, __ATOMIC_ACQUIRE) & ~QZ_ASYNC_WORKER_SPECIFIC; }

// Slots form an array parallel to the entry pool. They stay valid while entries come and go, so a
// stale handle can still lock its slot and be compared.
inline qz_async_slot_t *slot_of(qz_async_t *e, qz_async_entry_t *en)
{
    return &e->slots[qz_pool_ptr2idx(e->entry_pool, en)];
}

// A worker that is not active is on the idle stack or about to push itself.
qz_async_worker_t *pop_idle(qz_async_t *e)
{
    // The caller must already have raised the active count. That guarantees a worker will turn up,
    // so the wait covers just the gap between a worker lowering the count and pushing itself.
    for (;;) {
        if (void *w = qz_slist_pop(&e->idle_workers))
            return static_cast<qz_async_worker_t *>(w);
        sched_yield();
    }
}

// Whoever took one off the pending count finds the entry on the run queue
// (its queuer appends right after counting it).
qz_async_entry_t *dequeue_pending(qz_async_t *e)
{
    for (;;) {
        if (adl_elem_t *l = _adl_dequeue(&e->run_queue))
            return reinterpret_cast<qz_async_entry_t *>(l);
        sched_yield();
    }
}

// Hands the entry over in a fixed order: worker and state first, then the release store that
// publishes the entry, then the wake. Waking earlier would let the worker find no entry and go
// back to sleep.
void give_to_worker(qz_async_t *e, qz_async_worker_t *w, qz_async_entry_t *en)
{
    en->worker = w;
    set_state(en, QZ_ASYNC_ENTRY_STATE_RUNNING);
    __atomic_store_n(&w->entry, en, __ATOMIC_RELEASE);
    e->ops.wake(e, w);
}

// Moves pending entries to idle workers while both limits allow.
void dispatch_pending(qz_async_t *e)
{
    qz_uint64_t old = pa_load(e);
    for (;;) {
        if (pa_pending(old) == 0 || pa_active(old) >= e->max_concurrency)
            return;
        // The swap moves one unit from pending to active, for example (3, 2) to (2, 3), and so
        // earns this thread one entry and one worker. The entry dequeued is the oldest available,
        // not necessarily one this caller queued.
        if (pa_cas(e, &old, pa_make(pa_pending(old) - 1, pa_active(old) + 1))) {
            qz_async_entry_t *en = dequeue_pending(e);
            give_to_worker(e, pop_idle(e), en);
            old = pa_load(e);
        }
    }
}

// Claims an idle worker for the entry, or queues it as pending.
void hand_to_workers(qz_async_t *e, qz_async_entry_t *en)
{
    set_state(en, QZ_ASYNC_ENTRY_STATE_PENDING);
    qz_uint64_t old = pa_load(e);
    for (;;) {
        // Direct hand-over needs both a free worker and nothing pending; otherwise a new job would
        // overtake those already queued.
        if (pa_active(old) < e->max_concurrency && pa_pending(old) == 0) {
            if (pa_cas(e, &old, pa_make(0, pa_active(old) + 1))) {
                give_to_worker(e, pop_idle(e), en);
                return;
            }
        } else if (pa_cas(e, &old, pa_make(pa_pending(old) + 1, pa_active(old)))) {
            // The entry is counted before it is appended, so another thread may claim the count
            // first; dequeue_pending spins until the append shows. The dispatch afterwards covers
            // the case where the job was queued behind others although workers were free.
            adl_append(&e->run_queue, &en->link, QZ_FALSE);
            dispatch_pending(e);
            return;
        }
    }
}

// Serial mode: one job at a time, in queuing order.
void serial_try_start(qz_async_t *e)
{
    for (;;) {
        // da_job_in_sched is a token held by the one serial job in progress. Failing to take it is
        // fine: the holder looks at the list again when it gives the token up.
        if (qz_uint32_cmpxchg(&e->da_job_in_sched, 0, 1) != 0)
            return;
        if (adl_elem_t *l = _adl_dequeue(&e->serial_list)) {
            qz_atomic32_dec_return(&e->da_num_queued);
            e->ops.schedule_entry(e, reinterpret_cast<qz_async_entry_t *>(l));
            return;
        }
        // The token goes back before the count is read. In the reverse order, a job queued between
        // the two steps would lose the token race and nobody would start it.
        qz_atomic32_set(&e->da_job_in_sched, 0);
        // A job queued after the dequeue found none starts here or through
        // its own queuer.
        if (qz_atomic32_read(&e->da_num_queued) == 0)
            return;
    }
}

void serial_enqueue(qz_async_t *e, qz_async_entry_t *en)
{
    set_state(en, QZ_ASYNC_ENTRY_STATE_PENDING);
    // Appended before it is counted, so a thread that reads a raised count finds the job already
    // on the list.
    adl_append(&e->serial_list, &en->link, QZ_FALSE);
    qz_atomic32_inc(&e->da_num_queued);
    serial_try_start(e);
}

// Frees an entry whose slot the caller has locked; unlocks the slot.
void release_entry(qz_async_t *e, qz_async_entry_t *en, qz_async_slot_t *slot)
{
    // The bar is copied out because the slot's field is cleared before the unlock. Marking the
    // slot free under the lock invalidates the job's handles first.
    qz_taskq_bar_t *bar = slot->bar;
    __atomic_store_n(&slot->seq, kFreeSeq, __ATOMIC_RELEASE);
    slot->bar = nullptr;
    qz_lwmutex_unlock(&slot->lock, nullptr);
    if (e->taskq != nullptr)
        qz_taskq_complete(e->taskq, bar, 1);
    // Comes last: once the entry is back in the pool, its slot may be reused and qz_async_wait_all
    // may return, after which the task queue can be destroyed.
    qz_pool_free(e->entry_pool, en);
}

void finish_entry(qz_async_t *e, qz_async_entry_t *en)
{
    // The serial token is given up before this entry is released, so the next serial job can be
    // scheduled while this one is still being closed.
    if (e->serial) {
        qz_atomic32_set(&e->da_job_in_sched, 0);
        serial_try_start(e);
    }
    qz_async_slot_t *slot = slot_of(e, en);
    qz_lwmutex_lock(&slot->lock, nullptr);
    set_state(en, QZ_ASYNC_ENTRY_STATE_DONE);
    // Tested under the slot lock, under which qz_async_wait also sets the flag. Either the waiter
    // is seen here, or it comes too late and its handle no longer matches. With a waiter, the
    // entry must not be touched after the unlock.
    if (marked(en, QZ_ASYNC_WAITER)) {
        // The waiting thread frees the entry.
        qz_lwcondvar_signal(&slot->cv);
        qz_lwmutex_unlock(&slot->lock, nullptr);
        return;
    }
    release_entry(e, en, slot);
}

// After a turn: the next entry for this worker, or NULL once it is idle.
qz_async_entry_t *take_next(qz_async_t *e, qz_async_worker_t *w)
{
    qz_uint64_t old = pa_load(e);
    for (;;) {
        if (pa_pending(old) > 0) {
            // Only pending drops: this worker's active unit passes on to the next entry, so no
            // idle worker is involved.
            if (pa_cas(e, &old, pa_make(pa_pending(old) - 1, pa_active(old)))) {
                qz_async_entry_t *en = dequeue_pending(e);
                en->worker = w;
                set_state(en, QZ_ASYNC_ENTRY_STATE_RUNNING);
                return en;
            }
            continue;
        }
        QZ_ASSERT_AS(pa_active(old) > 0, "old.vi[ASYNC_ACTIVE_IDX] > 0");
        if (pa_cas(e, &old, pa_make(0, pa_active(old) - 1)))
            break;
    }
    qz_slist_push(&e->idle_workers, w);
    // old still holds the count before the swap, so 1 means this worker brought it to 0.
    // Signalling under da_idle_lock keeps the wake-up from falling between the destroyer's check
    // of the count and its wait.
    if (pa_active(old) == 1 && (qz_atomic32_read(&e->idle_word) & QZ_ASYNC_IDLE_WAIT)) {
        qz_lwmutex_lock(&e->da_idle_lock, nullptr);
        qz_lwcondvar_signal(&e->da_idle_cv);
        qz_lwmutex_unlock(&e->da_idle_lock, nullptr);
    }
    return nullptr;
}

// Runs every interrupt-style job queued so far, oldest first.
void run_isrs(qz_async_t *e, qz_async_worker_t *w)
{
    if (__atomic_load_n(&e->isr_stack, __ATOMIC_ACQUIRE) == nullptr)
        return;
    // The exchange takes the whole stack at once, newest first, and the loop reverses it: C, B, A
    // becomes A, B, C. Items pushed later wait for the end of another turn.
    qz_async_isr_t *top = __atomic_exchange_n(&e->isr_stack, nullptr, __ATOMIC_ACQ_REL);
    qz_async_isr_t *fifo = nullptr;
    while (top != nullptr) {
        qz_async_isr_t *nx = top->next;
        top->next = fifo;
        fifo = top;
        top = nx;
    }
    while (fifo != nullptr) {
        qz_async_isr_t *isr = fifo;
        // The link is read before the callbacks run, and the item is not touched after its
        // completion call, so the completion may reuse it.
        fifo = isr->next;
        const int done = isr->fn(e, worker_number(w), isr->arg);
        QZ_ASSERT_AS(done == QZ_ASYNC_DONE, "done == QZ_ASYNC_DONE");
        qz_uint64_fetch_add(&e->isr_runs, 1);
        if (isr->completion != nullptr)
            isr->completion(e, isr);
    }
}

int isr_marker(qz_async_t *, qz_uint32_t, void *) { return QZ_ASYNC_DONE; }

// A worker that runs one specific job takes it up again itself.
qz_async_entry_t *take_preferred(qz_async_t *e, qz_async_entry_t *preferred_entry)
{
    QZ_ASSERT_AS(get_state(preferred_entry) == QZ_ASYNC_ENTRY_STATE_PENDING,
                 "preferred_entry->ase_run_state == QZ_ASYNC_ENTRY_STATE_PENDING");
    QZ_ASSERT_AS((get_flags(e) & QZ_ASYNC_RUN_SPECIFIC_JOB) != 0, "async->da_run_specific_job == 1");
    // Neither count changes and no queue is used, because a bound worker stays active for as long
    // as its job exists.
    set_state(preferred_entry, QZ_ASYNC_ENTRY_STATE_RUNNING);
    return preferred_entry;
}

// One turn of an entry: calls while the job asks for more and the engine
// time slice lasts. An entry marked to finish is not called again.
int run_calls(qz_async_t *e, qz_async_worker_t *w, qz_async_entry_t *en)
{
    // Read once, so a new setting takes effect from the next turn. With a slice of 1000 and calls
    // of 400 cycles, the third call brings the total to 1200 and ends the turn; a slice of 0 ends
    // it after one call.
    const qz_uint64_t slice = __atomic_load_n(&g_time_slice, __ATOMIC_RELAXED);
    qz_uint64_t spent = 0;
    for (;;) {
        // Checked before the first call too, so a job that was finished while pending or blocked
        // ends without being called again.
        if (marked(en, QZ_ASYNC_FINISH))
            return QZ_ASYNC_DONE;
        const qz_uint64_t t0 = qz_get_cycles();
        const int r = en->fn(e, worker_number(w), en->arg);
        const qz_uint64_t t1 = qz_get_cycles();
        if (en->run_count++ == 0)
            en->first_run_cycles = t0;
        en->last_run_cycles = t1;
        en->total_run_cycles += t1 - t0;
        spent += t1 - t0;
        if (r != QZ_ASYNC_AGAIN || spent >= slice)
            return r;
    }
}

// One turn of an entry; returns what the worker runs next.
qz_async_entry_t *run_turn(qz_async_t *e, qz_async_worker_t *w, qz_async_entry_t *en)
{
    int r = run_calls(e, w, en);
    run_isrs(e, w);
    // A finish request that arrived during the call wins over the job's wish to go on; otherwise
    // it would be queued for one more turn.
    if (r == QZ_ASYNC_AGAIN && marked(en, QZ_ASYNC_FINISH))
        r = QZ_ASYNC_DONE;
    switch (r) {
    case QZ_ASYNC_AGAIN:
        if (is_specific(w)) {
            // Re-queued as pending, and taken straight back: nobody else runs it.
            set_state(en, QZ_ASYNC_ENTRY_STATE_PENDING);
            return take_preferred(e, en);
        }
        // With nobody waiting, the worker keeps the entry in its running state and skips the
        // queue.
        if (pa_pending(pa_load(e)) == 0)
            return en;
        {
            set_state(en, QZ_ASYNC_ENTRY_STATE_PENDING);
            qz_uint64_t old = pa_load(e);
            // Empty body, since pa_cas refreshes old. Active is left alone: this worker still
            // holds its unit and uses it in take_next, which takes the head of the queue while
            // this entry goes to the tail.
            while (!pa_cas(e, &old, pa_make(pa_pending(old) + 1, pa_active(old)))) {
            }
            adl_append(&e->run_queue, &en->link, QZ_FALSE);
        }
        break;
    case QZ_ASYNC_BLOCKED: {
        qz_async_slot_t *slot = slot_of(e, en);
        // The lock makes the choice between finishing, resuming and blocking atomic against
        // qz_async_unblock and qz_async_finish. Without it, an unblock could arrive just before
        // the state changes and the job would sleep on.
        qz_lwmutex_lock(&slot->lock, nullptr);
        if (marked(en, QZ_ASYNC_FINISH)) {
            qz_lwmutex_unlock(&slot->lock, nullptr);
            // Unbinds the worker but keeps its number, so that it can serve ordinary entries after
            // this job.
            __atomic_fetch_and(&w->index, ~QZ_ASYNC_WORKER_SPECIFIC, __ATOMIC_ACQ_REL);
            finish_entry(e, en);
            break;
        }
        // An unblock that came while the job was running is used up here: the job never enters the
        // blocked state and gets its next turn on this worker.
        if (en->unblock_pending) {
            en->unblock_pending = 0;
            qz_lwmutex_unlock(&slot->lock, nullptr);
            qz_log(0, 7, nullptr, "%s: Unblock was pending. Entry (%p) re-activated\n", __func__,
                   static_cast<void *>(en));
            return en;
        }
        // From the unlock onwards another thread may hand the entry to a different worker, so this
        // path does not touch it again. An unbound worker goes on to other work.
        set_state(en, QZ_ASYNC_ENTRY_STATE_BLOCKED);
        qz_atomic32_inc(&e->blocked_count);
        qz_lwmutex_unlock(&slot->lock, nullptr);
        if (is_specific(w))
            return nullptr; // stays active; the unblock hands the job back to this worker
        break;
    }
    case QZ_ASYNC_DONE:
        // The job it was bound to is over: an ordinary worker again.
        __atomic_fetch_and(&w->index, ~QZ_ASYNC_WORKER_SPECIFIC, __ATOMIC_ACQ_REL);
        finish_entry(e, en);
        break;
    default:
        qz_panic_prepare();
        qz_panic("%s: %s: %d: async func %p returned unknown status %d.\n", __FILE__, __func__, __LINE__,
                 reinterpret_cast<void *>(en->fn), r);
    }
    return take_next(e, w);
}

qz_uint32_t worker_main(void *arg)
{
    auto *w = static_cast<qz_async_worker_t *>(arg);
    qz_async_t *e = w->engine;
    for (;;) {
        // Sleeps until a wake releases the counter. A wake given before the worker gets here is
        // kept in the counter and not lost.
        qz_counter_reserve(&w->sleep, 1, 0);
        qz_async_entry_t *en = __atomic_exchange_n(&w->entry, nullptr, __ATOMIC_ACQ_REL);
        // Shutdown is considered only when no entry was handed over, so an entry given to this
        // worker is run first.
        if (en == nullptr) {
            if (get_flags(e) & QZ_ASYNC_SHUTTING_DOWN)
                break;
            continue;
        }
        // Ends when the worker has gone idle, or when its bound job has blocked; in the second
        // case it sleeps while still counted as active.
        while (en != nullptr)
            en = run_turn(e, w, en);
    }
    return 0;
}

// ---------------------------------------------------------------- thread tables

void pthread_thread_init(qz_async_t *e, qz_async_worker_t *w)
{
    pthread_attr_t qz_async_thread_attr;
    QZ_ASSERT_AS(pthread_attr_init(&qz_async_thread_attr) == 0, "pthread_attr_init(&qz_async_thread_attr) == 0");
    // A size of 0 leaves the platform's default stack size in place.
    if (e->da_stack_size != 0) {
        int ret = pthread_attr_setstacksize(&qz_async_thread_attr, e->da_stack_size);
        if (ret != 0) {
            qz_log(0, 3, nullptr, "%s async->da_stack_size: %u, stacksize=%zu \n", __func__, e->da_stack_size,
                   static_cast<size_t>(e->da_stack_size));
            qz_log(0, 3, nullptr, "%s ret=%d from pthread_attr_setstacksize()\n", __func__, ret);
            QZ_ASSERT_AS(ret == 0, "ret == 0");
        }
    }
    int ret = qz_thread_create2(&w->thread, &qz_async_thread_attr, worker_main, w, e->name);
    if (ret != 0) {
        qz_log(0, 3, nullptr, "%s ret=%d from qz_thread_create2()\n", __func__, ret);
        QZ_ASSERT_AS(ret == 0, "ret == 0");
    }
    QZ_ASSERT_AS(pthread_attr_destroy(&qz_async_thread_attr) == 0, "pthread_attr_destroy(&qz_async_thread_attr) == 0");
}

void pthread_schedule_entry(qz_async_t *e, qz_async_entry_t *en) { hand_to_workers(e, en); }
void pthread_schedule_isr(qz_async_t *e, qz_async_isr_t *isr)
{
    // The link is set before the item becomes visible. A failed swap reloads top, and the loop
    // then stores the new link.
    qz_async_isr_t *top = __atomic_load_n(&e->isr_stack, __ATOMIC_ACQUIRE);
    do {
        isr->next = top;
    } while (!__atomic_compare_exchange_n(&e->isr_stack, &top, isr, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    // A marker job makes sure some worker finishes a turn soon.
    qz_err_t *err = qz_async_enqueue(e, isr_marker, nullptr, nullptr, QZ_TRUE, 0, 0);
    // The marker is enqueued with may_wait set, so a full pool makes the caller wait for a free
    // entry instead of failing this check.
    QZ_ASSERT(err == NULL);
}
void pthread_wake(qz_async_t *, qz_async_worker_t *w) { qz_counter_release(&w->sleep, 1); }
void pthread_join_worker(qz_async_t *, qz_async_worker_t *w)
{
    qz_thread_join(w->thread, nullptr);
    w->thread = nullptr;
}

// Backs the function table of an engine with no workers. Such an engine can be created and
// destroyed, but scheduling a job or an interrupt-style item on it stops the process.
[[noreturn]] void no_workers()
{
    qz_panic_prepare();
    qz_panic("%s: %s: %d: Intentional panic: Cannot use async thread APIs when max concurrency is zero",
             __FILE__, __func__, __LINE__);
}
void panic_thread_init(qz_async_t *, qz_async_worker_t *) { no_workers(); }
void panic_schedule_entry(qz_async_t *, qz_async_entry_t *) { no_workers(); }
void panic_wake(qz_async_t *, qz_async_worker_t *) { no_workers(); }
void panic_join(qz_async_t *, qz_async_worker_t *) { no_workers(); }
void panic_schedule_isr(qz_async_t *, qz_async_isr_t *) { no_workers(); }

// A blocked job made pending again goes back to its own worker when it has
// one, else to the workers.
void reschedule(qz_async_t *e, qz_async_entry_t *en)
{
    // The caller has already moved the state from blocked to pending under the slot lock, which
    // makes it the only thread rescheduling this entry. A bound job needs no counting, as its
    // worker stayed active. A serial job skips the serial list because it still holds the token,
    // so jobs behind it wait while it is blocked.
    qz_async_worker_t *w = en->worker;
    if (en->specific)
        give_to_worker(e, w, take_preferred(e, en));
    else
        e->ops.schedule_entry(e, en);
}

// Looks a handle up with its slot locked; NULL (slot unlocked) when it names
// no queued job.
qz_async_entry_t *lookup_locked(qz_async_t *e, qz_async_handle_t h, qz_async_slot_t **slot_out)
{
    if (h.idx >= qz_pool_count(e->entry_pool))
        return nullptr;
    qz_async_slot_t *slot = &e->slots[h.idx];
    qz_lwmutex_lock(&slot->lock, nullptr);
    const qz_uint64_t seq = __atomic_load_n(&slot->seq, __ATOMIC_ACQUIRE);
    // Catches handles that outlived their job: if slot 7 held sequence 41 and now holds 58, the
    // handle {7, 41} is refused. Handles carry the low 32 bits, so just those are compared.
    if (seq == kFreeSeq || static_cast<qz_uint32_t>(seq) != h.seq_lo) {
        qz_lwmutex_unlock(&slot->lock, nullptr);
        return nullptr;
    }
    *slot_out = slot;
    return static_cast<qz_async_entry_t *>(qz_pool_idx2ptr(e->entry_pool, h.idx));
}

// As lookup_locked, with the error for a handle that names no queued job.
qz_async_entry_t *lookup_queued(qz_async_t *e, qz_async_handle_t h, qz_async_slot_t **slot_out, qz_err_t **err)
{
    // On success the slot stays locked and the caller must unlock it or pass it to release_entry.
    // On failure no lock is held and the caller gets the error object.
    qz_async_entry_t *en = qz_async_handle_is_none(h) ? nullptr : lookup_locked(e, h, slot_out);
    if (en == nullptr)
        *err = qz_err_fmt(QZ_ERR_INVALID_ARG, "no queued job %u/%u", h.idx, h.seq_lo);
    return en;
}

void engine_free(qz_async_t *e)
{
    // Also used for half-built engines, so each member is tested first. The slots go before the
    // pool because the pool supplies their number.
    if (e->slots != nullptr) {
        const qz_uint32_t n = e->entry_pool ? qz_pool_count(e->entry_pool) : 0;
        for (qz_uint32_t i = 0; i < n; i++) {
            qz_lwmutex_destroy(&e->slots[i].lock);
            qz_lwcondvar_destroy(&e->slots[i].cv);
        }
        qz_free(e->slots);
    }
    if (e->entry_pool != nullptr)
        qz_pool_destroy2(e->entry_pool, 0, QZ_TRUE);
    if (e->taskq != nullptr)
        qz_taskq_destroy(e->taskq);
    if (e->idle_workers.links != nullptr)
        qz_slist_destroy(&e->idle_workers);
    if (e->workers != nullptr)
        qz_free(e->workers);
    qz_free(e);
}

} // namespace

const qz_async_thread_ops_t qz_async_pthread_ops = {pthread_thread_init, pthread_schedule_entry, pthread_wake,
                                                    pthread_schedule_isr, pthread_join_worker};
const qz_async_thread_ops_t qz_async_panic_ops = {panic_thread_init, panic_schedule_entry, panic_wake,
                                                  panic_schedule_isr, panic_join};

qz_async_t *qz_async_create(const qz_async_params_t *p)
{
    if (p == nullptr || p->entries == 0)
        return nullptr;
    auto *e = static_cast<qz_async_t *>(qz_calloc(1, sizeof(qz_async_t), QZ_MTYPE_ASYNC));
    if (e == nullptr)
        return nullptr;
    e->name = p->name ? p->name : "qz_async";
    e->serial = p->serial;
    e->max_concurrency = p->max_concurrency;
    e->da_stack_size = p->stack_size;
    // Chosen once here: zero concurrency selects the table whose functions panic.
    e->ops = p->max_concurrency ? qz_async_pthread_ops : qz_async_panic_ops;
    e->entry_pool = qz_pool_create(e->name, sizeof(qz_async_entry_t), p->entries, 0, QZ_POOL_FLAG_WAIT, QZ_MTYPE_ASYNC);
    // At least one element, so that the worker array and the idle stack are never set up with a
    // size of zero, even when no worker will run.
    const qz_uint32_t nworkers = p->max_concurrency ? p->max_concurrency : 1;
    e->slots = e->entry_pool ? static_cast<qz_async_slot_t *>(qz_calloc(p->entries, sizeof(qz_async_slot_t), QZ_MTYPE_ASYNC))
                             : nullptr;
    // Initialised at once: a failure below frees through engine_free, which
    // checks every slot's locks are idle.
    for (qz_uint32_t i = 0; e->slots != nullptr && i < p->entries; i++) {
        qz_lwmutex_init(&e->slots[i].lock);
        qz_lwcondvar_init(&e->slots[i].cv);
        e->slots[i].seq = kFreeSeq;
    }
    e->workers = static_cast<qz_async_worker_t *>(qz_calloc(nworkers, sizeof(qz_async_worker_t), QZ_MTYPE_ASYNC));
    if (p->with_taskq)
        e->taskq = qz_taskq_create(0);
    // The idle stack comes last in the chain, so it is initialised only after the worker array is
    // known to exist.
    if (e->slots == nullptr || e->workers == nullptr || (p->with_taskq && e->taskq == nullptr) ||
        qz_slist_init(&e->idle_workers, e->workers, sizeof(qz_async_worker_t), nworkers) != 0) {
        if (e->slots == nullptr && e->entry_pool != nullptr) {
            qz_pool_destroy2(e->entry_pool, 0, QZ_TRUE);
            e->entry_pool = nullptr;
        }
        engine_free(e);
        return nullptr;
    }
    qz_lwmutex_init(&e->da_idle_lock);
    qz_lwcondvar_init(&e->da_idle_cv);
    adl_init(&e->run_queue, "qz_async run queue");
    if (e->serial)
        adl_init(&e->serial_list, "qz_async serial list");
    // Set once locks and lists are ready and before the first thread starts; the public calls that
    // assert on it accept the engine from here on.
    __atomic_store_n(&e->da_magic, QZ_ASYNC_MAGIC, __ATOMIC_RELEASE);
    for (qz_uint32_t i = 0; i < p->max_concurrency; i++) {
        qz_async_worker_t *w = &e->workers[i];
        w->index = i;
        w->engine = e;
        qz_counter_init(&w->sleep, e->name, 0, 1);
        qz_counter_reserve(&w->sleep, 1, 0); // the worker sleeps until woken
        // Each worker starts out idle, on the stack and not in the active count. It need not be
        // running yet, since a wake is held in its counter.
        qz_slist_push(&e->idle_workers, w);
        e->ops.thread_init(e, w);
    }
    // Done last, so an engine whose creation failed is never on the list. The lock must have been
    // set up by qz_async_timer_globals_init beforehand.
    qz_mutex_lock(&qz_async_list_lock);
    dl_enqueue(&qz_async_list, &e->link);
    qz_mutex_unlock(&qz_async_list_lock);
    return e;
}

namespace {

// Takes an entry and sets the job up in it; NULL when none is free.
qz_async_entry_t *entry_setup(qz_async_t *e, qz_async_fn_t fn, void *arg, qz_async_handle_t *handle,
                              qz_bool_t may_wait, qz_uint64_t word1, qz_uint64_t word2)
{
    QZ_ASSERT_AS(e->da_magic == QZ_ASYNC_MAGIC, "async->da_magic == QZ_ASYNC_MAGIC");
    // The pool's argument is the opposite of may_wait: true there means return null at once
    // instead of waiting for a free entry.
    auto *en = static_cast<qz_async_entry_t *>(qz_pool_alloc_aff(e->entry_pool, may_wait ? QZ_FALSE : QZ_TRUE, 0, 0, 0));
    if (en == nullptr) {
        if (handle != nullptr)
            *handle = qz_async_handle_none();
        return nullptr;
    }
    const qz_uint32_t idx = qz_pool_ptr2idx(e->entry_pool, en);
    qz_async_slot_t *slot = &e->slots[idx];
    // Held while the entry is filled, so that a stale handle for the same index sees either the
    // free marker or a complete new job.
    qz_lwmutex_lock(&slot->lock, nullptr);
    qz_uint64_t seq = qz_uint64_fetch_add(&e->da_seq, 1);
    if (seq == kFreeSeq)
        seq = qz_uint64_fetch_add(&e->da_seq, 1);
    // Pool entries are reused, so state, waiter flags, run statistics and the bound-job flag of
    // the previous job have to be cleared.
    std::memset(static_cast<void *>(en), 0, sizeof(*en));
    en->fn = fn;
    en->arg = arg;
    en->word1 = word1;
    en->word2 = word2;
    en->queued_cycles = qz_get_cycles();
    en->engine = e;
    slot->bar = e->taskq ? qz_taskq_enqueue(e->taskq, 1) : nullptr;
    __atomic_store_n(&slot->seq, seq, __ATOMIC_RELEASE);
    qz_lwmutex_unlock(&slot->lock, nullptr);
    // Written before the job is scheduled, so the handle is in place before the job can run,
    // though the job may be over by the time the enqueue call returns.
    if (handle != nullptr)
        *handle = qz_async_handle_t{idx, static_cast<qz_uint32_t>(seq)};
    return en;
}

} // namespace

qz_err_t *qz_async_enqueue(qz_async_t *e, qz_async_fn_t fn, void *arg, qz_async_handle_t *handle,
                           qz_bool_t may_wait, qz_uint64_t word1, qz_uint64_t word2)
{
    qz_async_entry_t *en = entry_setup(e, fn, arg, handle, may_wait, word1, word2);
    if (en == nullptr)
        return qz_err(QZ_ERR_NOMEM);
    // A serial job goes through the ordered list first and reaches the workers only when it gets
    // the token.
    if (e->serial)
        serial_enqueue(e, en);
    else
        e->ops.schedule_entry(e, en);
    return nullptr;
}

qz_err_t *qz_async_enqueue_specific(qz_async_t *e, qz_async_fn_t fn, void *arg, qz_async_handle_t *handle,
                                    qz_uint64_t word1, qz_uint64_t word2)
{
    if (e->serial) {
        if (handle != nullptr)
            *handle = qz_async_handle_none();
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "a serial engine runs its jobs in queuing order");
    }
    qz_async_entry_t *en = entry_setup(e, fn, arg, handle, QZ_FALSE, word1, word2);
    if (en == nullptr)
        return qz_err(QZ_ERR_NOMEM);
    // A worker of its own: one more active, even with entries pending.
    qz_uint64_t old = pa_load(e);
    for (;;) {
        // Every worker is taken, so the setup is undone: the entry and its task-queue bar are
        // released and the handle is reset. Bound jobs are refused, not queued.
        if (pa_active(old) >= e->max_concurrency) {
            qz_async_slot_t *slot = slot_of(e, en);
            qz_lwmutex_lock(&slot->lock, nullptr);
            release_entry(e, en, slot);
            if (handle != nullptr)
                *handle = qz_async_handle_none();
            return qz_err_fmt(QZ_ERR_NOMEM, "no worker free for a job of its own");
        }
        if (pa_cas(e, &old, pa_make(pa_pending(old), pa_active(old) + 1)))
            break;
    }
    // Set before the job can run, because take_preferred asserts it when the job goes round again.
    // It is never cleared, as other bound jobs may rely on it.
    qz_atomic32_set_bits(&e->flags, QZ_ASYNC_RUN_SPECIFIC_JOB);
    qz_async_worker_t *w = pop_idle(e);
    // Flagged before the hand-over, so the worker's very first turn already treats the entry as
    // its own.
    __atomic_fetch_or(&w->index, QZ_ASYNC_WORKER_SPECIFIC, __ATOMIC_ACQ_REL);
    en->specific = 1;
    set_state(en, QZ_ASYNC_ENTRY_STATE_PENDING);
    give_to_worker(e, w, en);
    return nullptr;
}

// Running and blocked jobs count as enqueued too. The answer is a snapshot: the job may end as
// soon as the slot is unlocked.
qz_bool_t qz_async_is_enqueued(qz_async_t *e, qz_async_handle_t h)
{
    if (qz_async_handle_is_none(h))
        return QZ_FALSE;
    qz_async_slot_t *slot;
    if (lookup_locked(e, h, &slot) == nullptr)
        return QZ_FALSE;
    qz_lwmutex_unlock(&slot->lock, nullptr);
    return QZ_TRUE;
}

qz_err_t *qz_async_wait(qz_async_t *e, qz_async_handle_t h)
{
    // A none handle counts as already complete here, whereas qz_async_unblock and qz_async_finish
    // report it as an error.
    if (qz_async_handle_is_none(h))
        return nullptr;
    qz_async_slot_t *slot;
    qz_err_t *err = nullptr;
    qz_async_entry_t *en = lookup_queued(e, h, &slot, &err);
    if (en == nullptr)
        return err;
    // One waiter per job: the waiter frees the entry, so a second one would be left with an entry
    // that is gone.
    if (marked(en, QZ_ASYNC_WAITER)) {
        qz_lwmutex_unlock(&slot->lock, nullptr);
        return qz_err(QZ_ERR_INUSE);
    }
    if (get_state(en) != QZ_ASYNC_ENTRY_STATE_DONE) {
        mark(en, QZ_ASYNC_WAITER);
        // The wait gives up the slot lock while sleeping and the state is tested again after each
        // wake-up. The entry cannot vanish meanwhile, as the waiter flag keeps finish_entry from
        // releasing it.
        while (get_state(en) != QZ_ASYNC_ENTRY_STATE_DONE)
            qz_lwcondvar_wait(&slot->lock, QZ_LWCV_LOCK_LWMUTEX, nullptr, &slot->cv);
    }
    release_entry(e, en, slot);
    return nullptr;
}

qz_err_t *qz_async_unblock(qz_async_t *e, qz_async_handle_t h)
{
    qz_async_slot_t *slot;
    qz_err_t *err = nullptr;
    qz_async_entry_t *en = lookup_queued(e, h, &slot, &err);
    if (en == nullptr)
        return err;
    const qz_uint8_t st = get_state(en);
    if (st == QZ_ASYNC_ENTRY_STATE_BLOCKED) {
        // Changed under the lock, so of two unblocks racing for a blocked job just one reschedules
        // it; the other sees a pending job and leaves the reminder below.
        set_state(en, QZ_ASYNC_ENTRY_STATE_PENDING);
        qz_lwmutex_unlock(&slot->lock, nullptr);
        reschedule(e, en);
        return nullptr;
    }
    // The job has not blocked yet, so the unblock is remembered for its next attempt. It is a flag
    // and not a count: three early unblocks resume the job once and raise multi_unblocks by 2.
    if (st != QZ_ASYNC_ENTRY_STATE_DONE) {
        if (en->unblock_pending)
            qz_atomic32_inc(&e->multi_unblocks);
        en->unblock_pending = 1;
    }
    qz_lwmutex_unlock(&slot->lock, nullptr);
    return nullptr;
}

qz_err_t *qz_async_finish(qz_async_t *e, qz_async_handle_t h)
{
    qz_async_slot_t *slot;
    qz_err_t *err = nullptr;
    qz_async_entry_t *en = lookup_queued(e, h, &slot, &err);
    if (en == nullptr)
        return err;
    // Only requests the end and does not wait for it: a job in the middle of a call completes that
    // call first. Use qz_async_wait to learn when it is over.
    mark(en, QZ_ASYNC_FINISH);
    // A blocked job would never get the turn in which it finishes.
    const bool blocked = get_state(en) == QZ_ASYNC_ENTRY_STATE_BLOCKED;
    if (blocked)
        set_state(en, QZ_ASYNC_ENTRY_STATE_PENDING);
    qz_lwmutex_unlock(&slot->lock, nullptr);
    if (blocked)
        reschedule(e, en);
    return nullptr;
}

void qz_async_set_time_slice(qz_uint64_t cycles) { __atomic_store_n(&g_time_slice, cycles, __ATOMIC_RELAXED); }
qz_uint64_t qz_async_time_slice(void) { return __atomic_load_n(&g_time_slice, __ATOMIC_RELAXED); }

void qz_async_schedule_isr(qz_async_t *e, qz_async_isr_t *isr)
{
    QZ_ASSERT_AS(e->da_magic == QZ_ASYNC_MAGIC, "async->da_magic == QZ_ASYNC_MAGIC");
    e->ops.schedule_isr(e, isr);
}

// Drains the engine by asking for one entry with count - 1 left over: with 64 entries, 1 + 63
// means all 64 must be free. Blocked jobs, and finished ones whose waiter has not collected them,
// still hold entries and keep this waiting.
void qz_async_wait_all(qz_async_t *e)
{
    // Granted only when every entry is free.
    void *en = qz_pool_alloc_aff(e->entry_pool, QZ_FALSE, qz_pool_count(e->entry_pool) - 1, 0, 0);
    qz_pool_free(e->entry_pool, en);
}

void qz_async_destroy(qz_async_t *e)
{
    QZ_ASSERT_AS(e->da_magic == QZ_ASYNC_MAGIC, "async->da_magic != QZ_ASYNC_MAGIC");
    // Both flags go up before the drain: a worker woken without an entry then exits, and the last
    // one to go idle signals da_idle_cv.
    qz_atomic32_set_bits(&e->flags, QZ_ASYNC_SHUTTING_DOWN);
    qz_atomic32_set_bits(&e->idle_word, QZ_ASYNC_IDLE_WAIT);
    qz_async_wait_all(e);
    if (e->serial) {
        QZ_ASSERT_AS(qz_atomic32_read(&e->da_num_queued) == 0, "qz_atomic32_read(&async->da_num_queued) == 0");
        adl_destroy(&e->serial_list);
    }
    qz_mutex_lock(&qz_async_list_lock);
    dl_remove_elem(&qz_async_list, &e->link);
    qz_mutex_unlock(&qz_async_list_lock);
    // Wait for the last worker to go idle (it may still be between turns).
    qz_lwmutex_lock(&e->da_idle_lock, nullptr);
    // An empty pool is not enough, because a worker returns its entry before it lowers the active
    // count and may still be using the engine.
    while (pa_active(pa_load(e)) != 0)
        qz_lwcondvar_wait(&e->da_idle_lock, QZ_LWCV_LOCK_LWMUTEX, nullptr, &e->da_idle_cv);
    qz_lwmutex_unlock(&e->da_idle_lock, nullptr);
    // With nothing pending or active, each worker finds no entry, sees the shutdown flag and
    // leaves its loop. Its counter is destroyed only after the join, as the thread sleeps on it
    // until then.
    for (qz_uint32_t i = 0; i < e->max_concurrency; i++)
        e->ops.wake(e, &e->workers[i]);
    for (qz_uint32_t i = 0; i < e->max_concurrency; i++) {
        e->ops.join(e, &e->workers[i]);
        qz_counter_destroy(&e->workers[i].sleep);
    }
    QZ_ASSERT_AS(pa_pending(pa_load(e)) == 0, "async->da_pending_and_active_count.vi[ASYNC_PENDING_IDX] == 0");
    adl_destroy(&e->run_queue);
    if (e->multi_unblocks != 0 && qz_trace_enabled(7, QZ_ASYNC_TRACE_MASK, 0))
        qz_log(0, 7, nullptr, "%s: async (%p) had jobs that do multiple unblocks (count = %d).", __func__,
               static_cast<void *>(e), static_cast<int>(e->multi_unblocks));
    qz_lwmutex_destroy(&e->da_idle_lock);
    qz_lwcondvar_destroy(&e->da_idle_cv);
    e->da_magic = 0;
    engine_free(e);
}

// Must run before the first engine is created; the matching destroy belongs after the last engine
// is gone, since creation and destruction both take the list lock.
void qz_async_timer_globals_init(void)
{
    qz_mutex_init(&qz_async_list_lock, "qz_async_list_lock");
    qz_mutex_init(&qz_async_timer_lock, "qz_async_timer_lock");
    qz_cond_init(&qz_async_timer_cond, "qz_async_timer_cond");
    dl_init(&qz_async_list);
}

void qz_async_timer_globals_destroy(void)
{
    // A timer thread would be joined before the condition and locks are destroyed, so that it
    // could not be using them; with a null pointer the step is skipped.
    if (qz_async_timer_thread != nullptr) {
        qz_thread_join(qz_async_timer_thread, nullptr);
        qz_async_timer_thread = nullptr;
    }
    qz_cond_destroy(&qz_async_timer_cond);
    qz_mutex_destroy(&qz_async_timer_lock);
    qz_mutex_destroy(&qz_async_list_lock);
}
