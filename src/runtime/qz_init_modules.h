// Modules of the layers above the runtime that start and end with it (the
// Fibre-Channel transport): the upper layer registers its table before
// qz_init, tests register doubles. The runtime knows them only through
// these tables, so it reaches no layer above by name.
#pragma once

typedef struct qz_init_module {
    const char *name;
    // Called at the end of qz_init, in registration order.
    void (*start)(void);
    // Called by qz_shutdown for the modules its qz_init started, in the
    // reverse order, before the error module and the thread layer end.
    void (*stop)(void);
} qz_init_module_t;

// Modules that can be registered at once.
#define QZ_INIT_MODULES_MAX 8

// 0, or -1 when QZ_INIT_MODULES_MAX tables are registered already. A table
// registered twice counts once. It is kept by pointer: it must stay alive
// while registered, and until the shutdown that stops it.
int qz_init_register_module(const qz_init_module_t *module);
// 0, or -1 when the table is not registered. Takes effect at the next
// qz_init: a module that is running is still stopped by qz_shutdown.
int qz_init_unregister_module(const qz_init_module_t *module);
