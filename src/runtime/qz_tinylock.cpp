/*
 * Builds a 4-byte mutex, a 2-byte mutex and a shared/exclusive lock on the per-thread waiters. The
 * lock word names the newest waiter and each `next` an older one, so a thread queues itself by
 * writing its own link and then exchanging the word. A release with threads waiting walks towards
 * the old end, makes the chosen waiter the holder and then signals its event. A waiter therefore
 * returns from qz_event_wait already owning the lock. Links further back in the queue are changed
 * by the holder alone, which lets the walk run without another lock.
 */
#include "runtime/qz_tinylock.h"
#include "runtime/qz_tinylock_priv.h"

#include <sched.h>

#include "runtime/qz_alist.h"
#include "runtime/qz_panic.h"
#include "runtime/qz_time.h"

qz_lwlock_stats_t qz_lwlock_global_stats;

namespace {

inline qz_lwlock_stats_t *stats_or_global(qz_lwlock_stats_t *stats)
{
    return stats != nullptr ? stats : &qz_lwlock_global_stats;
}

// The difference is taken as signed because the counter may be read on another processor after the
// wait and lie below t0: a start of 1000 and an end of 990 give -10, which is added as 0 and not
// as a number near 2^64.
void count_wait(qz_lwlock_stats_t *stats, qz_uint64_t t0)
{
    stats = stats_or_global(stats);
    qz_int64_t d = static_cast<qz_int64_t>(qz_get_cycles() - t0);
    qz_atomic32_inc(&stats->contended);
    qz_uint64_add(&stats->wait_cycles, d < 0 ? 0 : static_cast<qz_uint64_t>(d));
}

void count_handoff(qz_lwlock_stats_t *stats, qz_uint64_t t0)
{
    stats = stats_or_global(stats);
    qz_int64_t d = static_cast<qz_int64_t>(qz_get_cycles() - t0);
    qz_atomic32_inc(&stats->handoffs);
    qz_uint64_add(&stats->handoff_cycles, d < 0 ? 0 : static_cast<qz_uint64_t>(d));
}

} // namespace

// Uses plain stores, so it must run before threads share the record. The name is kept by pointer
// and has to outlive it.
void qz_lwlock_stats_init(qz_lwlock_stats_t *stats, const char *name)
{
    stats->id = qz_lock_id_new();
    stats->name = name;
    stats->contended = 0;
    stats->handoffs = 0;
    stats->wait_cycles = 0;
    stats->handoff_cycles = 0;
}

// 4-byte mutex.

void qz_lwmutex_init(qz_lwmutex_t *lwmutex)
{
    lwmutex->owner = NONE;
    lwmutex->waiter_id_q = NONE;
}

// The own waiter is prepared before the exchange, since the releaser may follow its link as soon
// as the word names it. With owner 5 and queue 7, thread 9 sets its `next` to 7 and stores owner
// 5, queue 9.
void qz_lwmutex_lock(qz_lwmutex_t *lwmutex, qz_lwlock_stats_t *stats)
{
    qz_thread_wait_t *wait_tls = qz_thread_wait_self();
    qz_lwmutex_t old, nw;
    old.word = load32(&lwmutex->word);
    for (;;) {
        nw = old;
        if (old.owner == NONE) {
            qz_wait_set_next(wait_tls, NONE);
            set_wait_src(wait_tls, nullptr);
            nw.owner = wait_tls->id;
        } else {
            QZ_ASSERT(old.owner != wait_tls->id);
            qz_wait_set_next(wait_tls, old.waiter_id_q);
            set_wait_src(wait_tls, lwmutex);
            nw.waiter_id_q = wait_tls->id;
        }
        if (cas32(&lwmutex->word, &old.word, nw.word))
            break;
    }
    if (old.owner == NONE)
        return;
    qz_uint64_t t0 = qz_get_cycles();
    int ret = qz_event_wait(&wait_tls->event.base, lwmutex, nullptr);
    QZ_ASSERT(ret == 0);
    qz_lwmutex_t now;
    now.word = load32(&lwmutex->word);
    QZ_ASSERT_AS(now.owner == wait_tls->id, "lwmutex->owner == wait_tls->id");
    count_wait(stats, t0);
}

// Gives up ownership and passes it on in one exchange, so no newcomer can slip in between. With
// owner 5 and queue 9 -> 7, the walk finds 7 and notes 9 as its `prev`; the word becomes owner 7,
// queue 9. If a thread queues meanwhile, the exchange fails and the walk is repeated from the new
// head.
void _qz_lwmutex_unlock(qz_lwmutex_t *lwmutex, qz_lwlock_stats_t *stats)
{
    (void)stats;
    qz_thread_wait_t *wait_tls = qz_thread_wait_self();
    qz_lwmutex_t old, nw;
    old.word = load32(&lwmutex->word);
    qz_uint16_t oldest;
    for (;;) {
        QZ_ASSERT(old.owner == wait_tls->id);
        nw = old;
        oldest = NONE;
        // Walk to the oldest waiter, leaving back links on the way.
        qz_uint16_t prev = NONE;
        for (qz_uint16_t id = old.waiter_id_q; id != NONE;) {
            qz_thread_wait_t *w = by_id(id);
            qz_wait_set_prev(w, prev);
            qz_uint16_t next = qz_wait_next(w);
            if (next == NONE) {
                oldest = id;
                break;
            }
            prev = id;
            id = next;
        }
        nw.owner = oldest;
        if (oldest != NONE && oldest == old.waiter_id_q)
            nw.waiter_id_q = NONE;
        if (cas32(&lwmutex->word, &old.word, nw.word))
            break;
    }
    if (oldest == NONE)
        return;
    qz_thread_wait_t *w = by_id(oldest);
    qz_uint16_t newer = qz_wait_prev(w);
    // Cut the link to the new owner before waking it: once awake it may unlock at once and walk
    // this queue, and would run into its own waiter.
    if (newer != NONE)
        qz_wait_set_next(by_id(newer), NONE);
    hand_to(w, lwmutex);
}

void qz_lwmutex_destroy(qz_lwmutex_t *lwmutex)
{
    qz_lwmutex_t v;
    v.word = load32(&lwmutex->word);
    QZ_ASSERT_AS(v.owner == NONE, "lwmutex->owner == QZ_THREAD_WAIT_ID_MAX");
    QZ_ASSERT_AS(v.waiter_id_q == NONE, "lwmutex->waiter_id_q == QZ_THREAD_WAIT_ID_MAX");
}

// 2-byte mutex.

void qz_lwmutex2b_init(qz_lwmutex2b_t *lwmutex2b) { *lwmutex2b = NONE; }

// Taking the mutex and queueing are the same exchange, and the replaced value tells which it was:
// NONE means that the mutex was free, another id is the waiter to stand behind. With the word at
// 7, waiter 9 sets its `next` to 7 and stores 9.
void qz_lw2b_lock_as(qz_lwmutex2b_t *lwmutex2b, qz_thread_wait_t *waiter, qz_lwlock_stats_t *stats)
{
    qz_uint16_t old = load16(lwmutex2b);
    for (;;) {
        qz_wait_set_next(waiter, old);
        set_wait_src(waiter, lwmutex2b);
        if (cas16(lwmutex2b, &old, waiter->id))
            break;
    }
    if (old == NONE) {
        // No wait follows that would clear the source, and freeing a waiter asserts that it is
        // null.
        set_wait_src(waiter, nullptr);
        return;
    }
    qz_uint64_t t0 = qz_get_cycles();
    int ret = qz_event_wait(&waiter->event.base, lwmutex2b, nullptr);
    QZ_ASSERT(ret == 0);
    count_wait(stats, t0);
}

// Frees the mutex if the word still names the owner, and otherwise hands it to the waiter directly
// behind without changing the word. With 9 -> 7 -> 5 and 5 releasing, 7 is the one whose `next` is
// 5; hand_to sets that link to NONE, so 7 ends the chain as the holder while the word stays 9.
void qz_lw2b_unlock_as(qz_lwmutex2b_t *lwmutex2b, qz_uint16_t owner_id)
{
    qz_uint16_t old = load16(lwmutex2b);
    for (;;) {
        if (old == owner_id) {
            if (cas16(lwmutex2b, &old, NONE))
                return;
            continue;
        }
        // Someone queued behind us: find the waiter whose `next` is us.
        for (qz_uint16_t id = old; id != NONE;) {
            qz_thread_wait_t *w = by_id(id);
            qz_uint16_t next = qz_wait_next(w);
            if (next == owner_id) {
                hand_to(w, lwmutex2b);
                return;
            }
            id = next;
        }
        qz_uint16_t new_val = NONE;
        QZ_ASSERT_AS(old == owner_id && new_val == NONE, "old == owner_id && new == QZ_THREAD_WAIT_ID_MAX");
    }
}

void qz_lwmutex2b_lock(qz_lwmutex2b_t *lwmutex2b, qz_lwlock_stats_t *stats)
{
    qz_lw2b_lock_as(lwmutex2b, qz_thread_wait_self(), stats);
}

void _qz_lwmutex2b_unlock(qz_lwmutex2b_t *lwmutex2b, qz_lwlock_stats_t *stats)
{
    (void)stats;
    qz_lw2b_unlock_as(lwmutex2b, qz_thread_wait_self()->id);
}

void qz_lwmutex2b_destroy(qz_lwmutex2b_t *lwmutex2b)
{
    QZ_ASSERT_AS(load16(lwmutex2b) == NONE, "*lwmutex2b == QZ_THREAD_WAIT_ID_MAX");
}

// Shared/exclusive lock.

namespace {

constexpr qz_uint16_t LW_UNFAIR = 0x1;
constexpr qz_uint16_t LW_EXCL = 0x2;
constexpr qz_uint16_t LW_SHARED_ONE = 0x4;
// The count has the 14 bits above the two flags: 16383 << 2 is 65532, and one more holder would
// carry out of the 16-bit field.
constexpr qz_uint16_t LW_SHARED_MAX = 16383;

inline qz_uint16_t shared_count(qz_lwlock_t v) { return static_cast<qz_uint16_t>(v.locked >> 2); }

// Whether `mode` can be granted on `old`; fills the granted word.
inline bool lw_can_take(qz_lwlock_t old, qz_uint32_t mode, qz_lwlock_t *nw)
{
    *nw = old;
    if (mode & QZ_LWLOCK_EXCLUSIVE) {
        if ((old.locked & ~LW_UNFAIR) != 0 || old.wait_id != NONE)
            return false;
        nw->locked = static_cast<qz_uint16_t>(old.locked | LW_EXCL);
        return true;
    }
    if (old.locked & LW_EXCL)
        return false;
    // In fair mode a queue stops new readers too, or a steady stream of them could keep a waiting
    // writer out for good.
    if (old.wait_id != NONE && !(old.locked & LW_UNFAIR))
        return false;
    if (shared_count(old) >= LW_SHARED_MAX)
        return false;
    nw->locked = static_cast<qz_uint16_t>(old.locked + LW_SHARED_ONE);
    return true;
}

inline qz_uint32_t waiter_mode(const qz_thread_wait_t *w)
{
    return static_cast<qz_uint32_t>(w->event.base.wait_arg) & QZ_LWLOCK_EXCLUSIVE;
}

// What a walk of the queue, newest to oldest, found.
struct lw_queue_scan {
    qz_uint16_t head = NONE;            // the newest waiter when walked
    qz_uint16_t oldest = NONE;
    qz_uint16_t oldest_newer = NONE;    // the waiter just newer than the oldest
    bool oldest_excl = false;
    qz_uint16_t run_newest = NONE;      // the newest of the shared run at the old end
    qz_uint16_t run_newer = NONE;       // the waiter just newer than that run
    qz_uint16_t run_len = 0;
};

// The shared run is dropped at each writer, so the one left at the end touches the oldest waiter.
// For R4 W3 R2 R1, newest first, the result is oldest 1, run_newest 2, run_newer 3 and run_len 2.
// When the oldest is a writer, run_len is 0 and the other run fields may be leftovers.
lw_queue_scan lw_scan(qz_uint16_t head)
{
    lw_queue_scan s;
    s.head = head;
    qz_uint16_t prev = NONE;
    for (qz_uint16_t id = head; id != NONE;) {
        qz_thread_wait_t *w = by_id(id);
        bool excl = waiter_mode(w) != 0;
        if (!excl) {
            if (s.run_len == 0) {
                s.run_newest = id;
                s.run_newer = prev;
            }
            s.run_len++;
        } else {
            s.run_len = 0;
        }
        qz_uint16_t next = qz_wait_next(w);
        if (next == NONE) {
            s.oldest = id;
            s.oldest_excl = excl;
            s.oldest_newer = prev;
            break;
        }
        prev = id;
        id = next;
    }
    return s;
}

// The waiter pushed after `head` whose `next` is `head`.
qz_uint16_t lw_find_newer(qz_uint16_t from, qz_uint16_t head)
{
    for (qz_uint16_t id = from; id != NONE;) {
        qz_uint16_t next = qz_wait_next(by_id(id));
        if (next == head)
            return id;
        id = next;
    }
    QZ_PANIC_TEXT("light-weight lock queue lost its oldest waiters");
}

// Hands the lock from a releaser that is its only holder to the oldest
// waiter (alone when it wants exclusive access) or to the run of shared
// waiters at the old end of the queue.
void lw_fair_handoff(qz_lwlock_t *lwlock, const lw_queue_scan &s, qz_lwlock_stats_t *stats, qz_uint64_t t0)
{
    qz_uint16_t unfair = static_cast<qz_uint16_t>(qz_lwlock_read(lwlock).locked & LW_UNFAIR);
    // `cut` is the waiter that stays queued right behind those being granted. For R4 W3 R2 R1 on a
    // fair lock, readers 1 and 2 are granted, the cut is 3 and `locked` becomes 2 << 2 = 8.
    qz_uint16_t cut = s.oldest_excl ? s.oldest_newer : s.run_newer;
    qz_uint16_t grant = s.oldest_excl ? static_cast<qz_uint16_t>(unfair | LW_EXCL)
                                      : static_cast<qz_uint16_t>(unfair | (s.run_len << 2));
    if (cut != NONE)
        qz_wait_set_next(by_id(cut), NONE);
    qz_lwlock_t old = qz_lwlock_read(lwlock), nw;
    for (;;) {
        nw = old;
        // The old holds can simply be overwritten: nobody else can join while the releaser holds
        // exclusively or, on a fair lock, while there is a queue.
        nw.locked = grant;
        if (cut == NONE) {
            if (old.wait_id == s.head) {
                nw.wait_id = NONE;
            } else {
                // New waiters came after the walk: they stay queued.
                cut = lw_find_newer(old.wait_id, s.head);
                qz_wait_set_next(by_id(cut), NONE);
            }
        }
        if (cas32(&lwlock->word, &old.word, nw.word))
            break;
    }
    if (s.oldest_excl)
        hand_to(by_id(s.oldest), lwlock);
    else
        qz_thread_wait_wake_chain(qz_thread_waits, s.run_newest, lwlock);
    count_handoff(stats, t0);
}

// Unfair mode, exclusive release, the oldest waiter reads: every waiting
// reader is let in at once, the writers keep their order at the head of
// the line.
void lw_unfair_release(qz_lwlock_t *lwlock, qz_lwlock_stats_t *stats, qz_uint64_t t0)
{
    // Detach the whole queue, keeping one shared hold meanwhile so that no
    // other release walks the queue.
    qz_lwlock_t old = qz_lwlock_read(lwlock), nw;
    for (;;) {
        nw = old;
        nw.locked = static_cast<qz_uint16_t>((old.locked & LW_UNFAIR) | LW_SHARED_ONE);
        nw.wait_id = NONE;
        if (cas32(&lwlock->word, &old.word, nw.word))
            break;
    }
    qz_uint16_t readers = NONE, readers_tail = NONE, writers = NONE, writers_tail = NONE;
    qz_uint16_t nreaders = 0;
    for (qz_uint16_t id = old.wait_id; id != NONE;) {
        qz_thread_wait_t *w = by_id(id);
        qz_uint16_t next = qz_wait_next(w);
        qz_wait_set_next(w, NONE);
        qz_uint16_t *head = waiter_mode(w) ? &writers : &readers;
        qz_uint16_t *tail = waiter_mode(w) ? &writers_tail : &readers_tail;
        if (*head == NONE)
            *head = id;
        else
            qz_wait_set_next(by_id(*tail), id);
        *tail = id;
        if (!waiter_mode(w))
            nreaders++;
        id = next;
    }
    // The writers go back while our hold still counts. If the readers came and went first, the
    // last of them would find no queue and free the lock, leaving nobody to wake the writers.
    if (writers != NONE)
        qz_lwlock_unlock_unfair_reinsert_waiters(lwlock, writers);
    // Our hold becomes the readers' holds.
    old = qz_lwlock_read(lwlock);
    for (;;) {
        nw = old;
        // With three readers and no others inside, 5 becomes 5 + 2 * 4 = 13, the unfair bit plus
        // three holders. nreaders is at least 1, because the caller saw a reader as the oldest
        // waiter.
        nw.locked = static_cast<qz_uint16_t>(old.locked + (nreaders - 1) * LW_SHARED_ONE);
        if (cas32(&lwlock->word, &old.word, nw.word))
            break;
    }
    qz_thread_wait_wake_chain(qz_thread_waits, readers, lwlock);
    count_handoff(stats, t0);
}

} // namespace

// The caller must keep a hold, so that no release walks the queue meanwhile. An empty queue takes
// the writers through the word; otherwise their chain is linked behind the oldest waiter and is
// next in line. A queue 12 -> 11 and writers 8 -> 6 give 12 -> 11 -> 8 -> 6, with 6 the oldest.
void qz_lwlock_unlock_unfair_reinsert_waiters(qz_lwlock_t *lwlock, qz_uint16_t writers)
{
    qz_lwlock_t old = qz_lwlock_read(lwlock), nw;
    for (;;) {
        if (old.wait_id == NONE) {
            nw = old;
            nw.wait_id = writers;
            if (cas32(&lwlock->word, &old.word, nw.word))
                return;
            continue;
        }
        // Waiters came meanwhile: the writers go behind the oldest of them.
        qz_uint16_t id = old.wait_id;
        qz_thread_wait_t *w = by_id(id);
        for (qz_uint16_t next = qz_wait_next(w); next != NONE; next = qz_wait_next(w)) {
            id = next;
            w = by_id(id);
        }
        qz_uint16_t expected = NONE;
        if (cas16(&w->next, &expected, writers))
            return;
        old = qz_lwlock_read(lwlock);
    }
}

void qz_lwlock_init(qz_lwlock_t *lwlock, qz_uint32_t flags)
{
    lwlock->locked = static_cast<qz_uint16_t>(flags & LW_UNFAIR);
    lwlock->wait_id = NONE;
}

int qz_lwlock_lock(qz_lwlock_t *lwlock, qz_uint32_t mode, qz_thread_wait_t *waiter, qz_lwlock_stats_t *stats)
{
    qz_lwlock_t old = qz_lwlock_read(lwlock), nw;
    while (lw_can_take(old, mode, &nw)) {
        if (cas32(&lwlock->word, &old.word, nw.word))
            return 0;
    }
    if (mode & QZ_LWLOCK_TRY)
        return QZ_LWLOCK_BUSY;
    return qz_lwlock_lock_slow(lwlock, mode, waiter, stats);
}

// Decides again before queueing, since the lock may have become free after the fast path gave up.
// A deferred call can therefore also return 0: the lock is then held, and no signal will come to
// wait for.
int qz_lwlock_lock_slow(qz_lwlock_t *lwlock, qz_uint32_t mode, qz_thread_wait_t *waiter, qz_lwlock_stats_t *stats)
{
    qz_uint64_t t0 = qz_get_cycles();
    qz_thread_wait_t *w = waiter != nullptr ? waiter : qz_thread_wait_self();
    qz_lwlock_t old = qz_lwlock_read(lwlock), nw;
    for (;;) {
        qz_wait_set_next(w, NONE);
        if (lw_can_take(old, mode, &nw)) {
            if (cas32(&lwlock->word, &old.word, nw.word))
                return 0;
            continue;
        }
        qz_wait_set_next(w, old.wait_id);
        // The mode must be in place before the exchange publishes the waiter, because the releaser
        // reads it to tell readers from writers.
        w->event.base.wait_arg = mode & 3;
        w->event.base.wait_reserved = 0;
        set_wait_src(w, lwlock);
        nw = old;
        nw.wait_id = w->id;
        if (cas32(&lwlock->word, &old.word, nw.word))
            break;
        set_wait_src(w, nullptr);
    }
    if (mode & QZ_LWLOCK_DEFERRED)
        return QZ_LWLOCK_QUEUED;
    int ret = qz_event_wait(&w->event.base, lwlock, nullptr);
    QZ_ASSERT(ret == 0);
    count_wait(stats, t0);
    return 0;
}

// `waiter` must be the one the deferred call queued. The mode is not needed, as the releaser
// writes the granted hold into the word.
void qz_thread_wait_event_wait(qz_lwlock_t *lwlock, qz_uint32_t mode, qz_thread_wait_t *waiter,
                               qz_lwlock_stats_t *stats)
{
    (void)mode;
    qz_thread_wait_t *w = waiter != nullptr ? waiter : qz_thread_wait_self();
    qz_uint64_t t0 = qz_get_cycles();
    int ret = qz_event_wait(&w->event.base, lwlock, nullptr);
    QZ_ASSERT(ret == 0);
    count_wait(stats, t0);
}

// Leaves with one exchange while other holders remain or nobody waits. Otherwise the releaser's
// hold stays in the word until the hand-off replaces it. Three readers on a fair lock give 12; the
// first two releases store 8 and 4, and the last, with a waiter queued, starts the scan with the
// word still at 4.
void qz_lwlock_unlock(qz_lwlock_t *lwlock, qz_uint32_t mode, qz_lwlock_stats_t *stats)
{
    qz_lwlock_t old = qz_lwlock_read(lwlock), nw;
    for (;;) {
        nw = old;
        if (mode & QZ_LWLOCK_EXCLUSIVE) {
            QZ_ASSERT_AS(old.locked & LW_EXCL, "lwlock->locked & QZ_LWLOCK_LOCKED_EXCLUSIVE");
            nw.locked = static_cast<qz_uint16_t>(old.locked & ~LW_EXCL);
        } else {
            QZ_ASSERT_AS(shared_count(old) != 0 && !(old.locked & LW_EXCL), "lwlock shared count != 0");
            nw.locked = static_cast<qz_uint16_t>(old.locked - LW_SHARED_ONE);
        }
        if ((nw.locked & ~LW_UNFAIR) != 0 || old.wait_id == NONE) {
            if (cas32(&lwlock->word, &old.word, nw.word))
                return;
            continue;
        }
        if ((old.locked & LW_UNFAIR) && !(mode & QZ_LWLOCK_EXCLUSIVE)) {
            // Last reader out of an unfair lock: take it exclusively in the
            // same exchange, then hand it on.
            nw.locked = static_cast<qz_uint16_t>(LW_UNFAIR | LW_EXCL);
            if (!cas32(&lwlock->word, &old.word, nw.word))
                continue;
            old = nw;
        }
        break;
    }
    // We are the only holder and threads wait: the queue can now change only
    // by new waiters pushed at its newest end.
    qz_uint64_t t0 = qz_get_cycles();
    lw_queue_scan s = lw_scan(old.wait_id);
    if ((old.locked & LW_UNFAIR) && (mode & QZ_LWLOCK_EXCLUSIVE) && !s.oldest_excl)
        lw_unfair_release(lwlock, stats, t0);
    else
        lw_fair_handoff(lwlock, s, stats, t0);
}

qz_bool_t qz_lwlock_has_waiters(const qz_lwlock_t *lwlock) { return qz_lwlock_read(lwlock).wait_id != NONE; }

void qz_lwlock_destroy(qz_lwlock_t *lwlock)
{
    qz_lwlock_t v = qz_lwlock_read(lwlock);
    QZ_ASSERT_AS((v.locked & ~LW_UNFAIR) == 0, "!lwlock->locked");
    QZ_ASSERT_AS(v.wait_id == NONE, "lwlock->wait_id == QZ_THREAD_WAIT_ID_MAX");
}
