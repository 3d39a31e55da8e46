#include "runtime/qz_alist.h"

#include "runtime/qz_atomic.h"
#include "runtime/qz_panic.h"
#include "runtime/qz_time.h"

namespace {

adl_list_t _registered_alists;

constexpr qz_uint32_t kPinMask = 0x7FFFu;
constexpr qz_uint32_t kMaskBit = 1u << 15;
constexpr qz_uint32_t kNoWaiter = static_cast<qz_uint32_t>(QZ_THREAD_WAIT_ID_MAX) << 16;

inline qz_uint32_t with_wait_id(qz_uint32_t aref, qz_uint16_t id)
{
    return (aref & 0xFFFFu) | (static_cast<qz_uint32_t>(id) << 16);
}

// Compare-and-exchange of the reference word; on failure *old gets the word found.
inline bool aref_cas(adl_elem_t *e, qz_uint32_t *old, qz_uint32_t nw)
{
    qz_uint32_t found = qz_uint32_cmpxchg(&e->aref, *old, nw);
    if (found == *old)
        return true;
    *old = found;
    return false;
}

void adl_elem_poison(adl_elem_t *elem)
{
    elem->next = ADL_POISON;
    elem->prev = ADL_POISON;
}

inline qz_thread_wait_t *waiter_or_self(qz_thread_wait_t *w) { return w ? w : qz_thread_wait_self(); }

// Takes lock exclusively while `held` (taken with held_mode) is held; when it
// cannot be had at once, queues for it, lets `held` go, waits for the
// hand-off and retakes `held` (so two threads never wait on each other's
// locks). Returns true when `held` was released and retaken meanwhile.
bool lock_second(adl_list_t *list, qz_lwlock_t *lock, qz_uint32_t mode, qz_lwlock_t *held,
                 qz_uint32_t held_mode, qz_thread_wait_t *w)
{
    int r = qz_lwlock_lock(lock, mode | QZ_LWLOCK_DEFERRED, w, &list->adl_stats);
    if (r == 0)
        return false;
    QZ_ASSERT(r == QZ_LWLOCK_QUEUED);
    qz_lwlock_unlock(held, held_mode, &list->adl_stats);
    qz_thread_wait_event_wait(lock, mode, w, &list->adl_stats);
    QZ_ASSERT(qz_lwlock_lock(held, held_mode, w, &list->adl_stats) == 0);
    return true;
}

// Sleeps on the waiter's event until it is signalled for elem, counting the
// wait in the list's statistics.
void sleep_on_event(adl_list_t *list, adl_elem_t *elem, qz_thread_wait_t *w)
{
    qz_uint64_t t0 = qz_get_cycles();
    int ret = w->event.base.wait(&w->event.base, elem, nullptr);
    QZ_ASSERT_AS(ret == 0, "ret == 0");
    __atomic_fetch_add(&list->adl_stats.contended, 1u, __ATOMIC_RELAXED);
    __atomic_fetch_add(&list->adl_stats.wait_cycles, qz_get_cycles() - t0, __ATOMIC_RELAXED);
}

// Takes `first` exclusively, then exclusively the lock of the element that
// *link names (the head lock for none), starting over when *link changed
// while the second lock was awaited. Returns that element.
adl_elem_t *lock_pair(adl_list_t *list, qz_lwlock_t *first, adl_elem_t *const *link, qz_lwlock_t **second,
                      qz_thread_wait_t *w)
{
    QZ_ASSERT(qz_lwlock_lock(first, QZ_LWLOCK_EXCLUSIVE, w, &list->adl_stats) == 0);
    for (;;) {
        adl_elem_t *el = *link;
        *second = el ? &el->adelem_lock : &list->adl_head_lock;
        if (!lock_second(list, *second, QZ_LWLOCK_EXCLUSIVE, first, QZ_LWLOCK_EXCLUSIVE, w) || *link == el)
            return el;
        qz_lwlock_unlock(*second, QZ_LWLOCK_EXCLUSIVE, &list->adl_stats);
    }
}

// Pushes the caller's waiter on the chain of threads waiting for elem's
// removal to finish, lets `held` go and sleeps until the unlink wakes it.
// `held` must be a lock the unlink needs before it wakes the chain (the
// element's own lock, or the lock of its successor side), so the push cannot
// come too late.
void wait_for_unlink(adl_list_t *list, adl_elem_t *elem, qz_lwlock_t *held, qz_uint32_t held_mode,
                     qz_thread_wait_t *w)
{
    qz_uint32_t old = adl_aref_read(elem);
    for (;;) {
        qz_wait_set_next(w, adl_aref_wait_id(old));
        if (aref_cas(elem, &old, with_wait_id(old, w->id)))
            break;
    }
    w->event.base.wait_src = list;
    qz_lwlock_unlock(held, held_mode, &list->adl_stats);
    sleep_on_event(list, elem, w);
}

// Hands the element's lock to the threads still queued on it and waits
// until it comes back, wakes the threads waiting for the removal, then
// poisons and destroys.
void adl_elem_clear(adl_list_t *list, adl_elem_t *elem, qz_thread_wait_t *w)
{
    qz_uint32_t old = adl_aref_read(elem);
    while (!aref_cas(elem, &old, with_wait_id(old, QZ_THREAD_WAIT_ID_MAX))) {
    }
    qz_thread_wait_wake_chain(list->adl_waits, adl_aref_wait_id(old), elem);
    if (qz_lwlock_has_waiters(&elem->adelem_lock)) {
        int r = qz_lwlock_lock(&elem->adelem_lock, QZ_LWLOCK_EXCLUSIVE | QZ_LWLOCK_DEFERRED, w, &list->adl_stats);
        QZ_ASSERT(r == QZ_LWLOCK_QUEUED);
        qz_lwlock_unlock(&elem->adelem_lock, QZ_LWLOCK_EXCLUSIVE, &list->adl_stats);
        qz_thread_wait_event_wait(&elem->adelem_lock, QZ_LWLOCK_EXCLUSIVE, w, &list->adl_stats);
    }
    QZ_ASSERT_AS(!qz_lwlock_has_waiters(&elem->adelem_lock), "!qz_lwlock_has_waiters(&elem->adelem_lock)");
    adl_elem_poison(elem);
    qz_lwlock_unlock(&elem->adelem_lock, QZ_LWLOCK_EXCLUSIVE, &list->adl_stats);
    qz_lwlock_destroy(&elem->adelem_lock);
}

// Walks from elem (pinned by the caller) in one direction to the nearest
// element that is not being removed, and pins it.
adl_elem_t *walk_pinned(adl_list_t *list, adl_elem_t *elem, qz_bool_t unpin, bool backwards)
{
    qz_thread_wait_t *w = qz_thread_wait_self();
    adl_elem_t *cur = elem;
    adl_elem_t *forced = nullptr; // an element held by a forced pin
    adl_elem_t *result = nullptr;
    for (;;) {
        // cur is pinned, so it stays linked while we look at its neighbour.
        QZ_ASSERT(qz_lwlock_lock(&cur->adelem_lock, QZ_LWLOCK_SHARED, w, &list->adl_stats) == 0);
        adl_elem_t *nb = backwards ? cur->prev : cur->next;
        if (nb == nullptr) {
            qz_lwlock_unlock(&cur->adelem_lock, QZ_LWLOCK_SHARED, &list->adl_stats);
            break;
        }
        if (adl_elem_pin(nb)) {
            qz_lwlock_unlock(&cur->adelem_lock, QZ_LWLOCK_SHARED, &list->adl_stats);
            result = nb;
            break;
        }
        if (adl_elem_force_pin_masked(nb)) {
            // Being removed but still pinned: it cannot be unlinked while
            // our pin holds it, so step over it.
            qz_lwlock_unlock(&cur->adelem_lock, QZ_LWLOCK_SHARED, &list->adl_stats);
            if (forced != nullptr)
                adl_elem_unpin(list, forced);
            forced = cur = nb;
            continue;
        }
        // No pin left: its unlink needs the lock we hold on cur (its
        // neighbour), so wait for that unlink and look again.
        wait_for_unlink(list, nb, &cur->adelem_lock, QZ_LWLOCK_SHARED, w);
    }
    if (forced != nullptr)
        adl_elem_unpin(list, forced);
    if (unpin)
        adl_elem_unpin(list, elem);
    return result;
}

} // namespace

void adl_init(adl_list_t *list, const char *name)
{
    adl_elem_poison(&list->adl_register_link);
    list->adl_register_link.aref = kNoWaiter;
    qz_lwlock_init(&list->adl_register_link.adelem_lock, 0);
    list->adl_head = nullptr;
    list->adl_tail = nullptr;
    qz_lwlock_init(&list->adl_head_lock, 0);
    qz_lwlock_init(&list->adl_tail_lock, 0);
    list->adl_count = 0;
    list->adl_waits = qz_thread_waits;
    qz_lwlock_stats_init(&list->adl_stats, name);
    list->adl_name = name;
}

void adl_destroy(adl_list_t *list)
{
    QZ_ASSERT(qz_atomic32_read(&list->adl_count) == 0);
    QZ_ASSERT(list->adl_head == NULL);
    QZ_ASSERT(list->adl_tail == NULL);
    qz_lwlock_destroy(&list->adl_head_lock);
    qz_lwlock_destroy(&list->adl_tail_lock);
}

qz_uint32_t adl_list_count(const adl_list_t *list) { return qz_atomic32_read(&list->adl_count); }

int adl_elem_pin(adl_elem_t *elem)
{
    qz_uint32_t old = adl_aref_read(elem);
    for (;;) {
        if (old & kMaskBit)
            return 0;
        qz_uint32_t nw = (old & ~kPinMask) | ((old + 1) & kPinMask);
        QZ_ASSERT_AS(adl_aref_pins(nw) != 0, "new.fields.aref_pin_count != 0");
        if (aref_cas(elem, &old, nw))
            return 1;
    }
}

int adl_elem_force_pin_masked(adl_elem_t *elem)
{
    qz_uint32_t old = adl_aref_read(elem);
    for (;;) {
        if (adl_aref_pins(old) == 0)
            return 0;
        qz_uint32_t nw = (old & ~kPinMask) | ((old + 1) & kPinMask);
        QZ_ASSERT_AS(adl_aref_pins(nw) != 0, "new.fields.aref_pin_count != 0");
        if (aref_cas(elem, &old, nw))
            return 1;
    }
}

void adl_elem_unpin(adl_list_t *list, adl_elem_t *elem)
{
    qz_uint32_t old = adl_aref_read(elem), nw;
    for (;;) {
        QZ_ASSERT(adl_aref_pins(old) != 0);
        nw = old - 1;
        // The last pin of an element being removed hands it to its remover.
        if ((old & kMaskBit) && adl_aref_pins(nw) == 0)
            nw = with_wait_id(nw, QZ_THREAD_WAIT_ID_MAX);
        if (aref_cas(elem, &old, nw))
            break;
    }
    if ((old & kMaskBit) && adl_aref_pins(nw) == 0 && adl_aref_wait_id(old) != QZ_THREAD_WAIT_ID_MAX) {
        qz_thread_wait_t *w = list->adl_waits->get_by_id(list->adl_waits, adl_aref_wait_id(old));
        w->event.base.signal(&w->event.base, elem);
    }
}

int adl_elem_mark_removed(adl_elem_t *elem)
{
    qz_uint32_t old = adl_aref_read(elem);
    for (;;) {
        if (old & kMaskBit)
            return 0;
        qz_uint32_t nw = old | kMaskBit;
        const bool last = adl_aref_pins(old) == 1;
        if (last)
            nw &= ~kPinMask;
        if (aref_cas(elem, &old, nw))
            return last ? 1 : 2;
    }
}

void adl_remove_elem_wait(adl_list_t *list, adl_elem_t *elem, qz_thread_wait_t *waiter)
{
    qz_thread_wait_t *w = waiter_or_self(waiter);
    w->event.base.wait_src = list;
    qz_uint32_t old = adl_aref_read(elem), nw;
    for (;;) {
        QZ_ASSERT_AS(adl_aref_wait_id(old) == QZ_THREAD_WAIT_ID_MAX && adl_aref_mask(old) == 1 &&
                      adl_aref_pins(old) >= 1,
                  "old.fields.aref_wait_id == QZ_THREAD_WAIT_ID_MAX && old.fields.aref_mask == 1 && "
                  "old.fields.aref_pin_count >= 1");
        nw = old - 1;
        if (adl_aref_pins(nw) != 0)
            nw = with_wait_id(nw, w->id);
        if (aref_cas(elem, &old, nw))
            break;
    }
    if (adl_aref_pins(nw) == 0) {
        w->event.base.wait_src = nullptr;
        return;
    }
    sleep_on_event(list, elem, w);
}

void adl_append(adl_list_t *list, adl_elem_t *elem, qz_bool_t pinned)
{
    qz_thread_wait_t *w = qz_thread_wait_self();
    adl_elem_poison(elem);
    qz_lwlock_init(&elem->adelem_lock, 0);
    __atomic_store_n(&elem->aref, kNoWaiter | kMaskBit | (pinned ? 1u : 0u), __ATOMIC_RELEASE);
    qz_lwlock_t *side;
    adl_elem_t *tail = lock_pair(list, &list->adl_tail_lock, &list->adl_tail, &side, w);
    elem->prev = tail;
    elem->next = nullptr;
    if (tail != nullptr)
        tail->next = elem;
    else
        list->adl_head = elem;
    list->adl_tail = elem;
    qz_atomic32_inc(&list->adl_count);
    // Publish: pins are welcome from now on.
    qz_atomic32_clear_bits(&elem->aref, kMaskBit);
    qz_lwlock_unlock(side, QZ_LWLOCK_EXCLUSIVE, &list->adl_stats);
    qz_lwlock_unlock(&list->adl_tail_lock, QZ_LWLOCK_EXCLUSIVE, &list->adl_stats);
}

adl_elem_t *adl_first_pinned(adl_list_t *list)
{
    qz_thread_wait_t *w = qz_thread_wait_self();
    qz_lwlock_t *held = &list->adl_head_lock;
    QZ_ASSERT(qz_lwlock_lock(held, QZ_LWLOCK_SHARED, w, &list->adl_stats) == 0);
    adl_elem_t *e = list->adl_head;
    while (e != nullptr && !adl_elem_pin(e)) {
        QZ_ASSERT(qz_lwlock_lock(&e->adelem_lock, QZ_LWLOCK_SHARED, w, &list->adl_stats) == 0);
        qz_lwlock_unlock(held, QZ_LWLOCK_SHARED, &list->adl_stats);
        held = &e->adelem_lock;
        e = e->next;
    }
    qz_lwlock_unlock(held, QZ_LWLOCK_SHARED, &list->adl_stats);
    return e;
}

adl_elem_t *adl_tail_pin_wait(adl_list_t *list)
{
    qz_thread_wait_t *w = qz_thread_wait_self();
    QZ_ASSERT(qz_lwlock_lock(&list->adl_tail_lock, QZ_LWLOCK_SHARED, w, &list->adl_stats) == 0);
    for (;;) {
        adl_elem_t *t = list->adl_tail;
        if (t == nullptr || adl_elem_pin(t)) {
            qz_lwlock_unlock(&list->adl_tail_lock, QZ_LWLOCK_SHARED, &list->adl_stats);
            return t;
        }
        if (adl_elem_force_pin_masked(t)) {
            qz_lwlock_unlock(&list->adl_tail_lock, QZ_LWLOCK_SHARED, &list->adl_stats);
            return adl_prev_pinned(list, t, QZ_TRUE);
        }
        // Being unlinked: its unlink needs the tail lock, which we hold, so
        // queue for the end of the removal, then look again.
        wait_for_unlink(list, t, &list->adl_tail_lock, QZ_LWLOCK_SHARED, w);
        QZ_ASSERT(qz_lwlock_lock(&list->adl_tail_lock, QZ_LWLOCK_SHARED, w, &list->adl_stats) == 0);
    }
}

adl_elem_t *adl_prev_pinned(adl_list_t *list, adl_elem_t *elem, qz_bool_t unpin)
{
    return walk_pinned(list, elem, unpin, true);
}

adl_elem_t *adl_next_pinned(adl_list_t *list, adl_elem_t *elem, qz_bool_t unpin)
{
    return walk_pinned(list, elem, unpin, false);
}

void adl_elem_unlink(adl_list_t *list, adl_elem_t *elem)
{
    qz_thread_wait_t *w = qz_thread_wait_self();
    qz_lwlock_t *prev_lock;
    adl_elem_t *prev = lock_pair(list, &elem->adelem_lock, &elem->prev, &prev_lock, w);
    adl_elem_t *next = elem->next;
    qz_lwlock_t *next_lock = next ? &next->adelem_lock : &list->adl_tail_lock;
    QZ_ASSERT(qz_lwlock_lock(next_lock, QZ_LWLOCK_EXCLUSIVE, w, &list->adl_stats) == 0);
    if (prev != nullptr)
        prev->next = next;
    else
        list->adl_head = next;
    if (next != nullptr)
        next->prev = prev;
    else
        list->adl_tail = prev;
    qz_lwlock_unlock(prev_lock, QZ_LWLOCK_EXCLUSIVE, &list->adl_stats);
    qz_lwlock_unlock(next_lock, QZ_LWLOCK_EXCLUSIVE, &list->adl_stats);
    adl_elem_clear(list, elem, w);
}

void adl_elem_wait(adl_list_t *list, adl_elem_t *elem, qz_thread_wait_t *waiter)
{
    wait_for_unlink(list, elem, &elem->adelem_lock, QZ_LWLOCK_SHARED, waiter_or_self(waiter));
}

// Removal of a pinned element once marked (result 1 or 2).
static void finish_removal(adl_list_t *list, adl_elem_t *elem, int r)
{
    qz_atomic32_dec_return(&list->adl_count);
    if (r == 2)
        adl_remove_elem_wait(list, elem, nullptr);
    else if (r != 1) {
        qz_panic_prepare();
        qz_panic("%s: %s: %d: Unknown remove result %d\n", __FILE__, __func__, __LINE__, r);
    }
    adl_elem_unlink(list, elem);
}

adl_elem_t *_adl_dequeue(adl_list_t *list)
{
    for (;;) {
        adl_elem_t *e = adl_first_pinned(list);
        if (e == nullptr)
            return nullptr;
        int r = adl_elem_mark_removed(e);
        if (r == 0) {
            adl_elem_unpin(list, e);
            continue;
        }
        finish_removal(list, e, r);
        return e;
    }
}

int adl_elem_delete(adl_list_t *list, adl_elem_t *elem)
{
    int r = adl_elem_mark_removed(elem);
    if (r == 0) {
        adl_elem_unpin(list, elem);
        return 0;
    }
    finish_removal(list, elem, r);
    return 1;
}

void adl_registry_init(void) { adl_init(&_registered_alists, "Registered contention alists"); }

void adl_registry_destroy(void) { adl_destroy(&_registered_alists); }

qz_uint32_t adl_registry_count(void) { return adl_list_count(&_registered_alists); }

void adlist_register(adl_list_t *list) { adl_append(&_registered_alists, &list->adl_register_link, QZ_FALSE); }

void adlist_unregister(adl_list_t *list)
{
    if (!(adl_elem_pin(&list->adl_register_link) &&
          adl_elem_delete(&_registered_alists, &list->adl_register_link)))
        QZ_PANIC_TEXT("adl_elem_delete(&_registered_alists, &list->adl_register_link, TRUE )");
}

void qz_thread_wait_wake_chain(qz_thread_waits_global_t *gd, qz_uint16_t first, void *arg)
{
    if (gd == nullptr)
        gd = qz_thread_waits;
    for (qz_uint16_t id = first; id != QZ_THREAD_WAIT_ID_MAX;) {
        qz_thread_wait_t *w = gd->get_by_id(gd, id);
        // Read the link before the signal: a woken waiter may queue again.
        id = qz_wait_next(w);
        qz_wait_set_next(w, QZ_THREAD_WAIT_ID_MAX);
        qz_wait_set_prev(w, QZ_THREAD_WAIT_ID_MAX);
        w->event.base.signal(&w->event.base, arg);
    }
}
