// The cooperative job engine.
#pragma once

#include "runtime/qz_list.h"
#include "runtime/qz_mutex.h"
#include "runtime/qz_types.h"

#define QZ_ASYNC_MAGIC 0x5FDD1119u

// Process-wide state shared by all engines: the list of engines and the
// timer thread's locks.  Made by qz_init, destroyed by qz_shutdown.
extern qz_mutex_t qz_async_list_lock;
extern qz_mutex_t qz_async_timer_lock;
extern qz_cond_t qz_async_timer_cond;
extern dl_list_t qz_async_list;

void qz_async_timer_globals_init(void);
void qz_async_timer_globals_destroy(void);
