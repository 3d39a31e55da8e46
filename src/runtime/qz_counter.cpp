/*
 * Keeps a counter's free units and its three state bits in one 64-bit word, so a reservation or a
 * release is normally a single compare-and-exchange. A reservation that doesn't fit, or that finds
 * others waiting, goes on the incoming stack, and the thread that finds the lock bit clear becomes
 * the holder. A release adds its units and, when a waiter might now fit, takes the lock bit in the
 * same exchange. The holder moves the stack to the waiting lists, hands out units, answers
 * cancellations, gives the lock bit back and only then signals the events. Threads that find the
 * lock bit set leave their work to the holder, whose last exchange fails if the word has changed.
 */
#include "runtime/qz_counter.h"

#include <cstring>

#include "runtime/qz_atomic.h"
#include "runtime/qz_panic.h"

namespace {

constexpr qz_uint64_t kAvailMask = 0xFFFFFFFFull;
constexpr qz_uint32_t kMaxU32 = 0xFFFFFFFFu;

inline qz_uint32_t avail_of(qz_uint64_t s) { return static_cast<qz_uint32_t>(s & kAvailMask); }
// Replaces only the low half, so the lock and pending bits of s pass through unchanged.
inline qz_uint64_t with_avail(qz_uint64_t s, qz_uint32_t a) { return (s & ~kAvailMask) | a; }

inline qz_uint64_t load_state(const qz_counter_t *c) { return __atomic_load_n(&c->u, __ATOMIC_ACQUIRE); }
// Compare-and-exchange of the state word; on failure *expected gets the word found.
inline bool cas_state(qz_counter_t *c, qz_uint64_t *expected, qz_uint64_t desired)
{
    // The call returns the word it found, and finding the expected value means the exchange took
    // place. Retry loops rely on the refreshed *expected and don't load again.
    qz_uint64_t found = qz_uint64_cmpxchg(&c->u, *expected, desired);
    if (found == *expected)
        return true;
    *expected = found;
    return false;
}

// Bit 0x4 is the stored form of the creation flag 0x40; qz_counter_init translates it.
inline bool strict(const qz_counter_t *c) { return (c->flags & 0x4u) != 0; }
inline bool stats_on(const qz_counter_t *c) { return (c->flags & 0x2u) != 0; }
inline void stat_add(qz_counter_t *c, int slot, qz_uint64_t v)
{
    if (stats_on(c))
        __atomic_fetch_add(&c->stats[slot], v, __ATOMIC_RELAXED);
}

// Valid only while link is the first member of qz_event_t, since the list element's address is
// taken as the event's.
inline qz_event_t *ev_of(dl_elem_t *e) { return reinterpret_cast<qz_event_t *>(e); }
inline qz_uint32_t req_count(const qz_event_t *e) { return static_cast<qz_uint32_t>(e->wait_arg); }
inline qz_uint32_t req_threshold(const qz_event_t *e) { return static_cast<qz_uint32_t>(e->wait_reserved); }
// A reservation names the counter; a cancellation names the request to cancel.
inline bool is_cancellation(const qz_counter_t *c, const qz_event_t *e) { return e->wait_src != c; }

// The units a request needs on offer to be served.
inline qz_uint64_t req_need(const qz_counter_t *c, const qz_event_t *e)
{
    // The sum is made in 64 bits so that it can't wrap: 0xFFFFFFFF units with threshold 1 need
    // 0x100000000, which no 32-bit count reaches. Strict counters ignore the threshold.
    return strict(c) ? req_count(e) : static_cast<qz_uint64_t>(req_count(e)) + req_threshold(e);
}

// Recomputes the minimums over the waiting requests (holder only). The check
// chain starts at the oldest request and goes on through each later request
// whose threshold is lower than the previous link's: only those can be
// served, since a request never overtakes an older one with the same or a
// lower threshold.
void recompute_minimums(qz_counter_t *c)
{
    qz_uint64_t min_req = 0;
    qz_uint32_t min_thr = kMaxU32;
    qz_event_t *last = nullptr;
    if (strict(c)) {
        if (dl_elem_t *h = c->events_waiting_to_allocate.head) {
            min_req = req_count(ev_of(h));
            min_thr = 0;
            last = ev_of(h);
        }
    } else {
        // Held in 64 bits so that even a first request with threshold 0xFFFFFFFF passes the test
        // below. With (units, threshold) requests (5, 10), (1, 10), (2, 3), the chain is the first
        // and the third; their needs are 15 and 5, so min_req is 5, min_thr is 3 and last is the
        // third.
        qz_uint64_t link_thr = 0x100000000ull; // above any threshold
        for (dl_elem_t *el = c->events_waiting_to_allocate.head; el != nullptr; el = el->next) {
            qz_event_t *e = ev_of(el);
            if (req_threshold(e) >= link_thr)
                continue;
            link_thr = req_threshold(e);
            qz_uint64_t need = req_need(c, e);
            if (last == nullptr || need < min_req)
                min_req = need;
            last = e;
        }
        if (last != nullptr)
            min_thr = req_threshold(last);
    }
    // A need can exceed 32 bits. Cutting it off would turn 0x100000005 into 5 and make releasers
    // take the lock for nothing; offer compares the full need anyway.
    if (min_req > kMaxU32)
        min_req = kMaxU32;
    // Releasers read this field without the lock bit, hence the atomic store; the two fields after
    // it are written plainly. With nobody waiting the three become 0, 0xFFFFFFFF and null, the
    // values qz_counter_destroy checks for.
    __atomic_store_n(&c->min_required, static_cast<qz_uint32_t>(min_req), __ATOMIC_RELEASE);
    c->min_threshold = min_thr;
    c->last_event_to_check = last;
}

// Moves everything pushed on the incoming stack to the waiting lists, in
// arrival order (holder only).
void drain_incoming(qz_counter_t *c)
{
    for (;;) {
        // The bit must be cleared before the stack is taken. Pushers push first and set the bit
        // afterwards, so a push that misses the exchange below raises the bit again and is seen at
        // the end of the loop. In the other order its bit could be wiped while the request stayed
        // on the stack.
        __atomic_fetch_and(&c->u, ~QZ_COUNTER_INCOMING_PENDING, __ATOMIC_ACQ_REL);
        qz_event_t *top = __atomic_exchange_n(&c->incoming_events, nullptr, __ATOMIC_ACQ_REL);
        // The stack holds the newest first: reverse it.
        qz_event_t *rev = nullptr;
        while (top != nullptr) {
            qz_event_t *nx = ev_of(top->link.next);
            top->link.next = reinterpret_cast<dl_elem_t *>(rev);
            rev = top;
            top = nx;
        }
        bool added = false;
        while (rev != nullptr) {
            // The successor is read first because dl_enqueue reuses the link.
            qz_event_t *nx = ev_of(rev->link.next);
            if (is_cancellation(c, rev)) {
                dl_enqueue(&c->events_waiting_to_cancel, &rev->link);
            } else {
                dl_enqueue(&c->events_waiting_to_allocate, &rev->link);
                added = true;
            }
            rev = nx;
        }
        if (added)
            recompute_minimums(c);
        // A request can be drained on account of another push before its own thread has set the
        // pending bit. Setting it here keeps newcomers from taking units ahead of it and keeps the
        // check in redistribute true.
        if (!dl_is_empty(&c->events_waiting_to_allocate) &&
            !(load_state(c) & QZ_COUNTER_ALLOCS_PENDING))
            __atomic_fetch_or(&c->u, QZ_COUNTER_ALLOCS_PENDING, __ATOMIC_ACQ_REL);
        if (!(load_state(c) & QZ_COUNTER_INCOMING_PENDING))
            return;
    }
}

// Clears the count, so callers must read req_count before calling. wait_src stays set, which tells
// a granted request from a cancelled one. The event is only collected here; signal_all wakes its
// owner later.
void grant(qz_counter_t *c, qz_event_t *e, dl_list_t *granted)
{
    dl_remove_elem(&c->events_waiting_to_allocate, &e->link);
    e->wait_arg = 0;
    e->wait_reserved = 0;
    dl_enqueue(granted, &e->link);
    (void)c;
}

// Offers units to the waiting requests (holder only); returns the units
// handed out.
qz_uint32_t offer(qz_counter_t *c, qz_uint32_t on_offer, dl_list_t *granted)
{
    qz_uint32_t handed = 0;
    if (strict(c)) {
        while (dl_elem_t *h = c->events_waiting_to_allocate.head) {
            qz_event_t *e = ev_of(h);
            // Strict order stops at the first request that doesn't fit, even if a smaller one
            // behind it would.
            if (req_count(e) > on_offer)
                break;
            on_offer -= req_count(e);
            handed += req_count(e);
            grant(c, e, granted);
        }
    } else {
        // One walk of the check chain: a granted request leaves the chain,
        // so the walk goes on from its predecessor's threshold.
        qz_uint64_t link_thr = 0x100000000ull;
        dl_elem_t *el = c->events_waiting_to_allocate.head;
        while (el != nullptr) {
            qz_event_t *e = ev_of(el);
            // Step on before grant moves the element to another list.
            el = el->next;
            if (req_threshold(e) >= link_thr)
                continue;
            // The need includes the threshold, but only the count leaves the offer. With 10 on
            // offer, (8, 5) needs 13 and stays, (4, 5) is skipped for having the same threshold,
            // and (4, 2) needs 6 and is served, leaving 6.
            if (req_need(c, e) <= on_offer) {
                on_offer -= req_count(e);
                handed += req_count(e);
                grant(c, e, granted);
            } else {
                link_thr = req_threshold(e);
            }
        }
    }
    if (handed != 0)
        recompute_minimums(c);
    return handed;
}

// Hands the available units to waiting requests and takes them off the
// state word (holder only); returns the word as last seen.
qz_uint64_t redistribute(qz_counter_t *c, qz_uint64_t s, dl_list_t *granted)
{
    // Units already given to events in earlier rounds but not yet taken off the word. If 4 of 10
    // were handed out and the exchange fails because 3 came back, the next round sees 13 and
    // offers only 9.
    qz_uint32_t handed = 0;
    qz_uint64_t rounds = 0;
    for (;;) {
        if (s & QZ_COUNTER_INCOMING_PENDING) {
            drain_incoming(c);
            s = load_state(c);
        }
        rounds++;
        qz_uint32_t av = avail_of(s);
        if (av > handed && !dl_is_empty(&c->events_waiting_to_allocate))
            handed += offer(c, av - handed, granted);
        if (handed == 0)
            break;
        // The count can't fall below handed: while the pending bit is set, reservations queue
        // instead of taking units, and releases only add.
        QZ_ASSERT_AS(av >= handed && (s & QZ_COUNTER_ALLOCS_PENDING),
                         "old.fields.available >= count_distributed && old.fields.allocs_pending == 1");
        if (cas_state(c, &s, with_avail(s, av - handed))) {
            s = with_avail(s, av - handed);
            break;
        }
    }
    stat_add(c, QZ_COUNTER_STAT_ROUNDS, rounds);
    if (stats_on(c))
        qz_counter_raise_to(&c->stats[QZ_COUNTER_STAT_ROUNDS_PEAK], rounds);
    return s;
}

// Removes target from the waiting list when it is there (holder only).
int cancel_one(qz_counter_t *c, qz_event_t *target)
{
    // A target that isn't on the list, for example because it was granted, gives 0. A cancelled
    // one gets a null wait_src and is not signalled. The minimums are recomputed because its
    // removal can bring a younger request into the check chain.
    for (dl_elem_t *el = c->events_waiting_to_allocate.head; el != nullptr; el = el->next) {
        if (ev_of(el) == target) {
            dl_remove_elem(&c->events_waiting_to_allocate, el);
            target->wait_src = nullptr;
            recompute_minimums(c);
            stat_add(c, QZ_COUNTER_STAT_CANCELS, 1);
            return 1;
        }
    }
    return 0;
}

void answer_cancellations(qz_counter_t *c, dl_list_t *answered)
{
    while (dl_elem_t *el = _dl_dequeue(&c->events_waiting_to_cancel)) {
        qz_event_t *ce = ev_of(el);
        // Overwrites wait_arg with the answer. The event waits on the answered list until the lock
        // bit is gone.
        ce->wait_arg = static_cast<uintptr_t>(cancel_one(c, static_cast<qz_event_t *>(ce->wait_src)));
        dl_enqueue(answered, el);
    }
}

void signal_all(qz_counter_t *c, dl_list_t *list)
{
    // Each event is unlinked before it is signalled and not touched afterwards: its owner may
    // return at once, and the event may live on that thread's stack.
    while (dl_elem_t *el = _dl_dequeue(list)) {
        qz_event_t *e = ev_of(el);
        e->signal(e, c);
    }
}

// The lock holder's loop: entered with event_list_lock set, left with it clear.
void process_locked(qz_counter_t *c)
{
    dl_list_t granted, answered;
    dl_init(&granted);
    dl_init(&answered);
    stat_add(c, QZ_COUNTER_STAT_HOLDER_RUNS, 1);
    qz_uint64_t s = load_state(c);
    for (;;) {
        s = redistribute(c, s, &granted);
        // The second round may drain cancellations pushed meanwhile: answer
        // them before the lock goes, or their callers wait forever.
        while (!dl_is_empty(&c->events_waiting_to_cancel)) {
            answer_cancellations(c, &answered);
            // Removing an older request may let a younger one be served, so units are offered
            // again after cancellations.
            s = redistribute(c, load_state(c), &granted);
        }
        qz_uint64_t n = s & ~(QZ_COUNTER_EVENT_LIST_LOCK | QZ_COUNTER_INCOMING_PENDING);
        if (dl_is_empty(&c->events_waiting_to_allocate))
            n &= ~QZ_COUNTER_ALLOCS_PENDING;
        // A push has arrived that was not drained, so the lock bit can't go yet.
        if (s & QZ_COUNTER_INCOMING_PENDING) {
            s = load_state(c);
            continue;
        }
        // Succeeds only if the word is still the one just examined. A push or a release made
        // meanwhile changes it, and the loop then drains or offers again, so neither is left
        // behind when the lock bit clears.
        if (cas_state(c, &s, n))
            break;
    }
    signal_all(c, &answered);
    signal_all(c, &granted);
}

// Pushes a request and sets the state bits; the thread that finds the lock
// bit clear becomes the holder.
void insert_incoming(qz_counter_t *c, qz_event_t *e, bool cancellation)
{
    qz_event_t *top = __atomic_load_n(&c->incoming_events, __ATOMIC_ACQUIRE);
    do {
        e->link.next = reinterpret_cast<dl_elem_t *>(top);
    } while (!__atomic_compare_exchange_n(&c->incoming_events, &top, e, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE));
    // Once pushed, the event may be drained, granted and signalled by the current holder, so
    // nothing below reads e.
    const qz_uint64_t bits = QZ_COUNTER_EVENT_LIST_LOCK | QZ_COUNTER_INCOMING_PENDING |
                             (cancellation ? 0 : QZ_COUNTER_ALLOCS_PENDING);
    qz_uint64_t s = load_state(c);
    for (;;) {
        // With every bit already set, the holder still has a drain to come, and it will find this
        // push.
        if ((s & bits) == bits)
            return;
        if (cas_state(c, &s, s | bits))
            break;
    }
    // Here s is the word before the exchange, so a clear lock bit means this thread has just set
    // it.
    if (!(s & QZ_COUNTER_EVENT_LIST_LOCK))
        process_locked(c);
}

// Takes the lock bit when it is clear; the incoming stack is drained at once
// so that a cancellation sees every request pushed before it.
bool lock_event_list(qz_counter_t *c)
{
    // On true the caller holds the lock bit and must go on to process_locked, which gives it back.
    qz_uint64_t s = load_state(c);
    for (;;) {
        if (s & QZ_COUNTER_EVENT_LIST_LOCK)
            return false;
        if (cas_state(c, &s, s | QZ_COUNTER_EVENT_LIST_LOCK))
            break;
    }
    drain_incoming(c);
    return true;
}

inline bool release_takes_lock(const qz_counter_t *c, qz_uint64_t s, qz_uint32_t new_avail)
{
    // Undrained requests are not yet counted in min_required, so incoming work alone is reason
    // enough to take the lock.
    return !(s & QZ_COUNTER_EVENT_LIST_LOCK) && (s & QZ_COUNTER_ALLOCS_PENDING) &&
           ((s & QZ_COUNTER_INCOMING_PENDING) ||
            new_avail >= __atomic_load_n(&c->min_required, __ATOMIC_ACQUIRE));
}

} // namespace

void qz_counter_init(qz_counter_t *counter, const char *name, qz_uint32_t flags, qz_uint32_t max)
{
    std::memset(counter, 0, sizeof(*counter));
    // Keeps the two low flags and moves strict order to bit 2: 0x41 is stored as 0x5.
    counter->flags = (flags & 0x3u) | ((flags & QZ_COUNTER_STRICT_ORDER) ? 0x4u : 0u);
    // All units start out available, with the state bits clear.
    counter->u = max;
    counter->name = name;
    counter->max = max;
    counter->id = qz_lock_id_new();
    dl_init(&counter->events_waiting_to_allocate);
    dl_init(&counter->events_waiting_to_cancel);
    counter->min_required = 0;
    counter->min_threshold = kMaxU32;
    // Stored last with release order, so that a thread which reads the magic with acquire order
    // also sees the fields set above.
    __atomic_store_n(&counter->magic, LIVE_COUNTER_MAGIC, __ATOMIC_RELEASE);
}

void qz_counter_destroy(qz_counter_t *counter)
{
    QZ_ASSERT_AS(counter->magic == LIVE_COUNTER_MAGIC, "counter->magic == LIVE_COUNTER_MAGIC");
    // Changed before the other checks, so a second destroy stops at the magic check. The counter
    // must be idle: a held lock bit, an undrained push or a waiting request panics below.
    counter->magic = DEAD_COUNTER_MAGIC;
    qz_uint64_t s = load_state(counter);
    QZ_ASSERT_AS(!(s & QZ_COUNTER_EVENT_LIST_LOCK), "counter->u.fields.event_list_lock == 0");
    QZ_ASSERT_AS(!(s & QZ_COUNTER_INCOMING_PENDING), "counter->u.fields.incoming_pending == 0");
    QZ_ASSERT_AS(counter->incoming_events == NULL, "counter->incoming_events == NULL");
    QZ_ASSERT_AS(dl_is_empty(&counter->events_waiting_to_allocate),
                     "dl_is_empty(&counter->events_waiting_to_allocate)");
    QZ_ASSERT_AS(dl_is_empty(&counter->events_waiting_to_cancel),
                     "dl_is_empty(&counter->events_waiting_to_cancel)");
    QZ_ASSERT_AS(!(counter->flags & 0x1u) || avail_of(s) == counter->max,
                     "!counter->enforce_max || counter->u.fields.available == counter->max");
    QZ_ASSERT_AS(counter->min_required == 0, "counter->min_required == 0");
    QZ_ASSERT_AS(counter->min_threshold == kMaxU32, "counter->min_threshold == MAXUINT32");
    QZ_ASSERT_AS(counter->last_event_to_check == NULL, "counter->last_event_to_check == NULL");
}

// Sequentially consistent, so that a caller who stored a flag of its own
// before reading orders against releasers who read that flag after theirs.
qz_uint32_t qz_counter_available(const qz_counter_t *counter)
{
    return avail_of(__atomic_load_n(&counter->u, __ATOMIC_SEQ_CST));
}
qz_uint32_t qz_counter_max(const qz_counter_t *counter) { return counter->max; }
qz_uint64_t qz_counter_state_bits(const qz_counter_t *counter) { return load_state(counter) & ~kAvailMask; }

int qz_counter_reserve_async(qz_counter_t *counter, qz_uint32_t n, qz_uint32_t threshold,
                             qz_event_t *event, qz_bool_t event_ready)
{
    const qz_uint64_t need = strict(counter) ? n : static_cast<qz_uint64_t>(n) + threshold;
    qz_uint64_t s = load_state(counter);
    for (;;) {
        // Units are refused while anyone waits, even when enough are free; otherwise a stream of
        // small requests could starve a large one.
        if (avail_of(s) < need || (s & QZ_COUNTER_ALLOCS_PENDING)) {
            if (event == nullptr)
                return 0;
            // Without event_ready the event must be the base of a qz_thread_event_t, as that whole
            // object is initialised.
            if (!event_ready)
                qz_thread_event_init(reinterpret_cast<qz_thread_event_t *>(event));
            event->wait_arg = n;
            event->wait_reserved = threshold;
            event->wait_src = counter;
            insert_incoming(counter, event, false);
            stat_add(counter, QZ_COUNTER_STAT_WAITED, 1);
            return 0;
        }
        // Only n is taken; the threshold just has to be covered. With 10 available, n 4 and
        // threshold 5 need 9 and leave 6. A failed exchange refreshes s, and both tests run again.
        if (cas_state(counter, &s, with_avail(s, avail_of(s) - n))) {
            stat_add(counter, QZ_COUNTER_STAT_RESERVED, n);
            return 1;
        }
    }
}

void qz_counter_reserve_async_wait(qz_counter_t *counter, qz_event_t *event)
{
    // A null wait_src marks a cancelled request, which no grant would ever signal.
    QZ_ASSERT_AS(event->wait_src != NULL, "event->wait_src != NULL");
    int ret = event->wait(event, counter, nullptr);
    QZ_ASSERT_AS(ret == 0, "ret == 0");
}

int qz_counter_reserve_async_cancel_async(qz_counter_t *counter, qz_event_t *event_to_cancel,
                                          qz_event_t *event_for_cancel)
{
    QZ_ASSERT_AS(event_to_cancel != event_for_cancel, "event_to_cancel != event_for_cancel");
    // With the lock bit taken, the answer is written directly and event_for_cancel is not
    // signalled. process_locked then serves requests the cancelled one was holding back and
    // releases the lock.
    if (lock_event_list(counter)) {
        event_for_cancel->wait_arg = static_cast<uintptr_t>(cancel_one(counter, event_to_cancel));
        process_locked(counter);
        return 1;
    }
    event_for_cancel->wait_arg = 0;
    event_for_cancel->wait_reserved = 0;
    // Naming the target rather than the counter is what makes the drain treat this event as a
    // cancellation.
    event_for_cancel->wait_src = event_to_cancel;
    insert_incoming(counter, event_for_cancel, true);
    return 0;
}

int qz_counter_reserve_async_cancel(qz_counter_t *counter, qz_event_t *event_to_cancel)
{
    qz_thread_event_t cev;
    qz_thread_event_init(&cev);
    // The event lives on this stack, so a queued cancellation must be waited for before it is
    // destroyed. Either way the answer is in wait_arg.
    if (!qz_counter_reserve_async_cancel_async(counter, event_to_cancel, &cev.base))
        qz_event_wait(&cev.base, event_to_cancel, nullptr);
    int answer = static_cast<int>(cev.base.wait_arg);
    qz_thread_event_destroy(&cev);
    return answer;
}

void qz_counter_reserve(qz_counter_t *counter, qz_uint32_t n, qz_uint32_t threshold)
{
    // The uncontended grant needs no event.
    if (qz_counter_reserve_async(counter, n, threshold, nullptr, QZ_FALSE))
        return;
    qz_thread_event_t ev;
    std::memset(&ev, 0, sizeof(ev));
    // Units may have been freed since the first attempt. An immediate grant leaves the event
    // uninitialised, so there is nothing to destroy on that return.
    if (qz_counter_reserve_async(counter, n, threshold, &ev.base, QZ_FALSE))
        return;
    qz_counter_reserve_async_wait(counter, &ev.base);
    qz_thread_event_destroy(&ev);
}

int qz_counter_try_reserve(qz_counter_t *counter, qz_uint32_t n, qz_uint32_t threshold)
{
    if (qz_counter_reserve_async(counter, n, threshold, nullptr, QZ_FALSE))
        return 1;
    qz_thread_event_t ev;
    std::memset(&ev, 0, sizeof(ev));
    if (qz_counter_reserve_async(counter, n, threshold, &ev.base, QZ_FALSE))
        return 1;
    int granted = 0;
    // Queues the request and withdraws it at once. On answer 0 the grant's signal may still be on
    // its way, so the event has to be waited for before it is destroyed.
    if (qz_counter_reserve_async_cancel(counter, &ev.base) == 1) {
        stat_add(counter, QZ_COUNTER_STAT_TRY_REFUSED, n);
    } else {
        // Granted before the cancellation reached it: the units are ours.
        qz_counter_reserve_async_wait(counter, &ev.base);
        granted = 1;
    }
    qz_thread_event_destroy(&ev);
    return granted;
}

void qz_counter_release(qz_counter_t *counter, qz_uint32_t n)
{
    stat_add(counter, QZ_COUNTER_STAT_RELEASED, n);
    qz_uint64_t s = load_state(counter);
    bool take;
    for (;;) {
        // Checked in 64 bits before the exchange, since a wrapped sum would lose units.
        QZ_ASSERT(static_cast<qz_uint64_t>(avail_of(s)) + n <= kMaxU32);
        const qz_uint32_t na = avail_of(s) + n;
        take = release_takes_lock(counter, s, na);
        // Units and lock bit go in with one exchange, so no other thread can become the holder
        // between the two.
        qz_uint64_t ns = with_avail(s, na) | (take ? QZ_COUNTER_EVENT_LIST_LOCK : 0);
        if (cas_state(counter, &s, ns)) {
            s = ns;
            break;
        }
    }
    if (!take && (s & QZ_COUNTER_ALLOCS_PENDING) && !(s & QZ_COUNTER_EVENT_LIST_LOCK)) {
        // The holder may have lowered min_required since it was read.
        s = load_state(counter);
        // Ends when another thread holds the lock, nobody waits or the units no longer suffice;
        // each failed exchange refreshes s for the test.
        while (release_takes_lock(counter, s, avail_of(s))) {
            if (cas_state(counter, &s, s | QZ_COUNTER_EVENT_LIST_LOCK)) {
                take = true;
                break;
            }
        }
    }
    if (take)
        process_locked(counter);
}
