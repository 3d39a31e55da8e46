// The client-core calls the API makes, declared weak and hidden: the
// library links without the client core, and each call reports 5045 while
// it is absent.
#pragma once

#include "runtime/qz_error.h"
#include "runtime/qz_types.h"

__attribute__((weak, visibility("hidden"))) qz_err_t *qzcl_send_compressed_fisl_logbuf(qz_int32_t cd, const void *buf);
__attribute__((weak, visibility("hidden"))) qz_err_t *qzcl_get_fisl_config_by_conn(qz_int32_t cd, void *record32);
// The sticky error of a client-core file, none when it has none.
__attribute__((weak, visibility("hidden"))) qz_err_t *qzcl_get_filep_error(qz_int32_t dfd);
// The client parameters as a version-tagged block of 32-bit words {version,
// words...}; version 5 carries the trace-ring switch (word 8) and size in
// MiB (word 9).
__attribute__((weak, visibility("hidden"))) qz_err_t *qzcl_get_params(void *block);

// Calls one of them, or reports 5045 when it is absent.
#define QZP_CORE_CALL(fn, ...) \
    (fn != nullptr ? fn(__VA_ARGS__) : qz_err_fmt(5045, "%s is not available in this library", #fn))
