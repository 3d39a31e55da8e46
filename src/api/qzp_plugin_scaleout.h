// The storage-unit connect of a scale-out system: the location cache, the
// lookup service and the node that holds the storage unit.
#pragma once

#include "api/qzp_plugin_connect.h"

#define QZP_LOOKUP 3u
#define QZP_LOOKUP_FORCED 7u
#define QZP_LOOKUP_VERIFY 2u

qz_err_t *_qzp_connect_su(qzp_descriptor_t instd, const char *host, const char *col_name, const qzp_conn_fields_t *f,
                          qzp_descriptor_t *ret_conn);
// The next node to try: random the first time (last -1), then the one after.
qz_err_t *_tx_select_qzr_location_index(qz_int32_t count, qz_int32_t last, qz_int32_t *out);
