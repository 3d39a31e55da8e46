// What the read path's modules share among themselves.
#pragma once

#include "core/qzcl_read.h"

// Polls the file's connection until *count is 0: 5009 after 300 seconds,
// 5203 past the API deadline; poll failures go to the appliance's log.
qz_err_t *qzcl_read_poll_until(qzcl_file_t *file, const char *who, qz_uint32_t *count);

// Takes n free pages of the file's private pool from the end freed pages
// return to, in list order, so that a reader handing back what it read is
// given the same (mapped, cache-warm) pages again rather than cycling
// through the whole pool.  False, with nothing taken, without a private
// pool, on an HA file (its takes sync first) or with fewer than n free: the
// caller then takes them the usual way.
bool qzcl_read_take_warm_pages(qzcl_file_t *file, dl_list_t *pages, qz_uint32_t n);
