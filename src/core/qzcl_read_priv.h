// What the read path's modules share among themselves.
#pragma once

#include "core/qzcl_read.h"
#include "runtime/qz_log.h"

// A level-7 line of the read path: its arguments are worked out only when
// a sink takes such lines (several per read-ahead read).
#define QZCL_READ_DEBUG(...)                                     \
    do {                                                         \
        if (qz_log_wants(QZ_LOG_DEBUG))                          \
            qz_log(0, QZ_LOG_DEBUG, nullptr, __VA_ARGS__);       \
    } while (0)

// Polls the file's connection until *count is 0: 5009 after 300 seconds,
// 5203 past the API deadline; poll failures go to the appliance's log.
qz_err_t *qzcl_read_poll_until(qzcl_file_t *file, const char *who, qz_uint32_t *count);
