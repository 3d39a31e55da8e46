// Seams of the pool for tests of its races: a test that must hold a thread
// at the point where a free and a destruction overlap installs these, so it
// can wait for that point (a latch) instead of hoping a sleep finds it.
// Nothing outside tests/ sets them.
#pragma once

#include "runtime/qz_pool.h"

typedef struct qz_pool_test_hooks {
    // A free (qz_pool_free, qz_pool_freen) has given its units back and is
    // not over yet: a thread waiting for every element may now run.
    void (*free_released)(qz_pool_t *pool);
    // Destruction found frees of the pool still running and waits for them.
    void (*destroy_waits)(qz_pool_t *pool);
    // Destruction with elements out has marked the pool for release by the
    // last return and is about to look whether they are all back already.
    void (*destroy_marked)(qz_pool_t *pool);
} qz_pool_test_hooks_t;

// Installs the hooks (kept by pointer), or none again with null.
void qz_pool_set_test_hooks(const qz_pool_test_hooks_t *hooks);
