// Where the scale-out system said a storage unit lives: at most 32 answers
// of the lookup service, keyed by storage unit, user and host (host case
// ignored), so that a later connect can go straight to a node.
#pragma once

#include "remote/qzcl_nfs3_meta.h"
#include "runtime/qz_error.h"
#include "runtime/qz_types.h"

#define QZP_LOC_CACHE_SLOTS 32
#define QZP_LOC_KEY_MAX 512
#define QZP_LOC_STATS_LEN 4156
#define QZP_LOC_TYPE_NODES 1
#define QZP_LOC_TYPE_SELF 2

// qzp_location_t and qzp_location_info_t: the lookup service's answer as
// the remote operations fill it.

// The mutex, made once for the process (qzp_init calls it).
void qzpi_location_cache_lock_init(void);
qz_err_t *qzpi_location_cache_init(void);
void qzpi_location_cache_destroy(void);
// 0 and a copy (the caller frees it with qzpi_location_info_free); 5049
// when not cached.
qz_err_t *qzpi_lookup_location_in_cache(const char *su, const char *host, const char *user,
                                        qzp_location_info_t *out);
qz_err_t *qzpi_cache_location_insert(const char *su, const char *host, const char *user,
                                      const qzp_location_info_t *info);
qz_err_t *qzpi_invalidate_location_cache(const char *su, const char *host, const char *user);
qz_err_t *qzpi_get_location_cache_stats(const char *su, const char *host, const char *user, char *out);
// A lookup sent to the service (forced or not), counted under the mutex.
void qzpi_location_cache_count_lookup(qz_bool_t forced);
void qzpi_location_info_free(qzp_location_info_t *info);
