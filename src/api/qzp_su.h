// Storage-unit names and the application kinds of the instance's client
// type.
#pragma once

#include "api/qzp_dt.h"
#include "runtime/qz_error.h"

#define QZP_SU_KINDS 29
#define QZP_SU_NAME_MAX 50
#define QZP_SU_KIND_SVFS 25u

extern const char qzp_su_kind_names[QZP_SU_KINDS][24];
// The kind row of a client type (above 28: row 0).
qz_uint32_t _qzp_su_client_type_index(qz_uint32_t client_type);
// 1 to 50 characters; strict: leading slashes dropped, trailing ones not
// counted, no slash in what remains. Never a "." or ".." component nor a
// backslash.
qz_bool_t _qzp_valid_su_name(const char *name, qz_bool_t strict);
// The name for the connection's client type (the file-system client keeps
// inner slashes); 5008 "Invalid Parameter: su_name %s" otherwise.
qz_err_t *qzp_validate_su_for_client_type(const qzp_conn_t *conn, const char *name);
