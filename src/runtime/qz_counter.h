// Counters: a counting resource of up to max units.
//
// Callers reserve units and give them back. A reservation that cannot be
// granted at once waits, is refused, or is queued and granted later through
// an event. Once anyone waits, newcomers queue behind them even when units
// are free. There is no mutex: the state is one 64-bit word changed by
// compare-and-exchange, a lock-free stack of incoming requests, and lists
// that only the holder of the word's lock bit touches. The holder does the
// bookkeeping for everyone and signals the granted requests' events after
// giving the bit back.
//
// A request is a qz_event_t owned by the caller; while the counter holds it
// its wait_src names the counter, wait_arg holds the units asked for and
// wait_reserved the threshold (units that must stay available after it is
// served). Both become 0 when it is granted; wait_src becomes NULL when it
// is cancelled. For a cancellation request, wait_src is the request to
// cancel and wait_arg the answer (1 cancelled, 0 not found).
#pragma once

#include "runtime/qz_list.h"
#include "runtime/qz_mutex.h"
#include "runtime/qz_types.h"
#include "runtime/qz_wait.h"

#define LIVE_COUNTER_MAGIC 0x5FDD0002u
#define DEAD_COUNTER_MAGIC 0x5FDD0C02u

// Creation flags.
#define QZ_COUNTER_ENFORCE_MAX 0x1u // destruction requires every unit back
#define QZ_COUNTER_STATS 0x2u
#define QZ_COUNTER_STRICT_ORDER 0x40u // serve strictly from the head, no thresholds

// Bits of the state word's high half.
#define QZ_COUNTER_EVENT_LIST_LOCK (1ull << 32)
#define QZ_COUNTER_INCOMING_PENDING (1ull << 33)
#define QZ_COUNTER_ALLOCS_PENDING (1ull << 34)

#define QZ_COUNTER_NSTATS 13

// Statistics slots.
enum {
    QZ_COUNTER_STAT_RESERVED,
    QZ_COUNTER_STAT_RELEASED,
    QZ_COUNTER_STAT_WAITED,
    QZ_COUNTER_STAT_TRY_REFUSED,
    QZ_COUNTER_STAT_CANCELS,
    QZ_COUNTER_STAT_HOLDER_RUNS,
    QZ_COUNTER_STAT_ROUNDS,
    QZ_COUNTER_STAT_ROUNDS_PEAK,
};

typedef struct qz_counter {
    qz_uint32_t magic;
    qz_uint32_t flags;     // bit 0 enforce_max, bit 1 statistics, bit 2 strict order
    qz_uint64_t u;         // low half: available; high half: the bits above
    qz_event_t *low_water_event;
    const char *name;
    qz_uint32_t max;
    qz_lock_id_t id;
    qz_uint32_t id_pad;
    qz_uint64_t stats[QZ_COUNTER_NSTATS];
    qz_event_t *incoming_events; // lock-free stack through link.next
    dl_list_t events_waiting_to_allocate; // oldest first
    dl_list_t events_waiting_to_cancel;
    qz_uint32_t min_required;  // read by releasers without the lock bit
    qz_uint32_t min_threshold; // 0xFFFFFFFF when nobody waits
    qz_event_t *last_event_to_check;
} qz_counter_t;

void qz_counter_init(qz_counter_t *counter, const char *name, qz_uint32_t flags, qz_uint32_t max);
void qz_counter_destroy(qz_counter_t *counter);
qz_uint32_t qz_counter_available(const qz_counter_t *counter);
qz_uint32_t qz_counter_max(const qz_counter_t *counter);
// The high-half bits of the state word (for checks and tests).
qz_uint64_t qz_counter_state_bits(const qz_counter_t *counter);

// Returns once n units are granted.
void qz_counter_reserve(qz_counter_t *counter, qz_uint32_t n, qz_uint32_t threshold);
// 1 when the n units were granted, 0 when they cannot be granted at once.
int qz_counter_try_reserve(qz_counter_t *counter, qz_uint32_t n, qz_uint32_t threshold);
// 1 when granted at once. Otherwise 0: with an event the request is queued
// and the event signalled on grant (initialised here as a thread event
// unless event_ready); without one nothing happens.
int qz_counter_reserve_async(qz_counter_t *counter, qz_uint32_t n, qz_uint32_t threshold,
                             qz_event_t *event, qz_bool_t event_ready);
// Waits until the queued request of event is granted.
void qz_counter_reserve_async_wait(qz_counter_t *counter, qz_event_t *event);
// 1 when the cancellation was done at once (the answer in
// event_for_cancel->wait_arg); 0 when it was queued and event_for_cancel
// will be signalled with the answer.
int qz_counter_reserve_async_cancel_async(qz_counter_t *counter, qz_event_t *event_to_cancel,
                                          qz_event_t *event_for_cancel);
// Cancels a queued request and waits for the answer: 1 cancelled, 0 when the
// request had been granted before the cancellation reached it.
int qz_counter_reserve_async_cancel(qz_counter_t *counter, qz_event_t *event_to_cancel);
// Gives n units back, serving waiting requests that now fit.
void qz_counter_release(qz_counter_t *counter, qz_uint32_t n);
