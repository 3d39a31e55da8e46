// Atomic updates of ordinary aligned 16-, 32- and 64-bit words.
//
// Every operation works on the processor's atomic instructions (sequentially
// consistent), so no update of one word ever serialises with another word.
// The compare-and-exchange primitives return the value found in the word;
// the update loops return what their names say.  Additions wrap.
#pragma once

#include "runtime/qz_types.h"

static_assert(__atomic_always_lock_free(8, 0), "64-bit words must be lock free");

inline qz_uint16_t qz_uint16_cmpxchg(volatile qz_uint16_t *p, qz_uint16_t expected, qz_uint16_t desired)
{
    __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}

inline qz_uint32_t qz_uint32_cmpxchg(volatile qz_uint32_t *p, qz_uint32_t expected, qz_uint32_t desired)
{
    __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}

inline qz_uint64_t qz_uint64_cmpxchg(volatile qz_uint64_t *p, qz_uint64_t expected, qz_uint64_t desired)
{
    __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}

// 32-bit loops.
inline void qz_uint32_add(volatile qz_uint32_t *p, qz_uint32_t delta) { __atomic_fetch_add(p, delta, __ATOMIC_SEQ_CST); }
inline qz_uint32_t qz_uint32_fetch_add(volatile qz_uint32_t *p, qz_uint32_t delta) { return __atomic_fetch_add(p, delta, __ATOMIC_SEQ_CST); }
inline qz_uint32_t qz_atomic32_fetch_add(volatile qz_uint32_t *p, qz_uint32_t delta) { return qz_uint32_fetch_add(p, delta); }
inline qz_uint32_t qz_atomic32_add(volatile qz_uint32_t *p, qz_uint32_t delta) { return qz_uint32_fetch_add(p, delta); }
inline qz_uint32_t qz_atomic32_fetch_inc(volatile qz_uint32_t *p) { return qz_uint32_fetch_add(p, 1); }
inline qz_uint32_t qz_atomic32_inc(volatile qz_uint32_t *p) { return qz_uint32_fetch_add(p, 1); }
inline qz_uint32_t qz_atomic32_fetch_dec(volatile qz_uint32_t *p) { return qz_uint32_fetch_add(p, 0xFFFFFFFFu); }
inline qz_uint32_t qz_atomic32_inc_return(volatile qz_uint32_t *p) { return __atomic_add_fetch(p, 1u, __ATOMIC_SEQ_CST); }
inline qz_uint32_t qz_atomic32_dec_return(volatile qz_uint32_t *p) { return __atomic_sub_fetch(p, 1u, __ATOMIC_SEQ_CST); }
// Returns the old value; the word becomes old AND NOT mask.
inline qz_uint32_t qz_atomic32_clear_bits(volatile qz_uint32_t *p, qz_uint32_t mask) { return __atomic_fetch_and(p, ~mask, __ATOMIC_SEQ_CST); }
inline qz_uint32_t qz_atomic32_set_bits(volatile qz_uint32_t *p, qz_uint32_t mask) { return __atomic_fetch_or(p, mask, __ATOMIC_SEQ_CST); }
inline qz_uint32_t qz_atomic32_read(const volatile qz_uint32_t *p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
inline void qz_atomic32_set(volatile qz_uint32_t *p, qz_uint32_t v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }

// 64-bit loops.
inline void qz_uint64_add(volatile qz_uint64_t *p, qz_uint64_t delta) { __atomic_fetch_add(p, delta, __ATOMIC_SEQ_CST); }
inline qz_uint64_t qz_uint64_fetch_add(volatile qz_uint64_t *p, qz_uint64_t delta) { return __atomic_fetch_add(p, delta, __ATOMIC_SEQ_CST); }
inline qz_uint64_t qz_atomic64_add(volatile qz_uint64_t *p, qz_uint64_t delta) { return qz_uint64_fetch_add(p, delta); }
// The low 32 bits of the old value.
inline qz_uint32_t qz_atomic64_inc(volatile qz_uint64_t *p) { return static_cast<qz_uint32_t>(qz_uint64_fetch_add(p, 1)); }
inline qz_uint64_t qz_atomic64_inc_return(volatile qz_uint64_t *p) { return __atomic_add_fetch(p, 1u, __ATOMIC_SEQ_CST); }
inline qz_uint64_t qz_atomic64_read(const volatile qz_uint64_t *p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
inline void qz_atomic64_set(volatile qz_uint64_t *p, qz_uint64_t v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }

// Raises the word to value when it holds less (peak statistics): 1 when it
// raised it, 0 when the word already held value or more.
inline int qz_counter_raise_to(volatile qz_uint64_t *p, qz_uint64_t value)
{
    qz_uint64_t old = __atomic_load_n(p, __ATOMIC_SEQ_CST);
    while (old < value) {
        if (__atomic_compare_exchange_n(p, &old, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return 1;
    }
    return 0;
}
