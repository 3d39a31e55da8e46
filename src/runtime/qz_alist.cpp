#include "runtime/qz_alist.h"

#include "runtime/qz_atomic.h"
#include "runtime/qz_panic.h"

namespace {

adl_list_t _registered_alists;

void adl_elem_poison(adl_elem_t *elem)
{
    elem->next = ADL_POISON;
    elem->prev = ADL_POISON;
}

} // namespace

void adl_init(adl_list_t *list, const char *name)
{
    adl_elem_poison(&list->adl_register_link);
    list->adl_register_link.aref = QZ_THREAD_WAIT_ID_MAX << 16;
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

void adl_registry_init(void) { adl_init(&_registered_alists, "Registered contention alists"); }

void adl_registry_destroy(void) { adl_destroy(&_registered_alists); }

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
