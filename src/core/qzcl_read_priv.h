// What the read path's modules share among themselves.
#pragma once

#include "core/qzcl_read.h"
#include "runtime/qz_log.h"

// Polls the file's connection until *count is 0: 5009 after 300 seconds,
// 5203 past the API deadline; poll failures go to the appliance's log.
qz_err_t *qzcl_read_poll_until(qzcl_file_t *file, const char *who, qz_uint32_t *count);
