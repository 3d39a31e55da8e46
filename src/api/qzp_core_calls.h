// The client-core calls the API makes, declared weak and hidden: the
// library links without the client core, and each call reports 5045 while
// it is absent.
#pragma once

#include "runtime/qz_error.h"
#include "runtime/qz_types.h"

QZ_OPTIONAL qz_err_t *qzcl_send_compressed_fisl_logbuf(qz_int32_t cd, const void *buf);
QZ_OPTIONAL qz_err_t *qzcl_get_fisl_config_by_conn(qz_int32_t cd, void *record32);
// The sticky error of a client-core file, none when it has none.
QZ_OPTIONAL qz_err_t *qzcl_get_filep_error(qz_int32_t dfd);
// The client parameters as a version-tagged block of 32-bit words {version,
// words...}; version 5 carries the trace-ring switch (word 8) and size in
// MiB (word 9).
QZ_OPTIONAL qz_err_t *qzcl_get_params(void *block);
