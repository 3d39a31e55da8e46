// Access-pattern profiles: seven integer metadata tags on a file or on its
// storage unit that replace the connection's detector settings before a
// file's detector is built.
#pragma once

#include "core/qzcl_core.h"
#include "stravo.h"

#define QZCL_PROFILE_TAGS 7
#define QZCL_MDTAG_CMD_NAMES 4u
#define QZCL_MDTAG_OP_GET 2u

// The keys in request order.
extern const char *const qzcl_profile_keys[QZCL_PROFILE_TAGS];

// The file's profile, else its storage unit's: 5045 "Profiles not
// supported" without the tag capability or with profiles off.
qz_err_t *qzcl_profiles_apd_apply(qz_int32_t cd, qzcl_conn_t *conn, const char *path);
qz_err_t *qzcl_profile_apd_apply_path(qz_int32_t cd, qzcl_conn_t *conn, const char *path);
qz_err_t *qzcl_profile_apd_build_tagset(qzp_tagset_t *tagset);
qz_err_t *qzcl_profile_apd_validate(const qzp_tagset_t *tagset, qz_uint32_t expected);
void qzcl_profile_apd_set_values(qzcl_conn_t *conn, const qzp_tagset_t *tagset);
void qzcl_profile_free_tagset(qzp_tagset_t *tagset);
