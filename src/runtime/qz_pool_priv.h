// Between the two files of the pool module: the pools (qz_pool.cpp) and
// their process-wide registry (qz_pool_registry.cpp).
#pragma once

#include "runtime/qz_pool.h"

// A pool enters the registry when it is made and leaves when destroyed;
// one destroyed with elements out is parked until the last is back.
void qz_pool_registry_add(qz_pool_t *pool);
void qz_pool_registry_remove(qz_pool_t *pool);
void qz_pool_park(qz_pool_t *pool);
void qz_pool_unpark(qz_pool_t *pool);
// Releases a parked pool whose elements never came back (at shutdown).
void qz_pool_release_abandoned(qz_pool_t *pool);
