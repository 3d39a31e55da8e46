// The library's state between the life-cycle calls, shared by the export
// files: whether it is initialised, the instance, the version record, the
// library's own random sequence and the test hooks of the start-up.
#pragma once

#include "api/qzp_dt.h"
#include "runtime/qz_error.h"
#include "runtime/qz_types.h"
#include "stravo.h"

#define QZP_VERSION_TEXT_LEN 64
#define QZP_MAX_CONN_DEFAULT 128u
#define QZP_MAX_CONN_LIMIT 1024u
#define QZP_OPEN_FILE_MIN 32u
#define QZP_OPEN_FILE_MAX 1024u
#define QZP_HOST_MAX 255

qz_bool_t _qzp_initialised(void);
// The instance record while one exists (no reference taken).
qzp_instance_t *_qzp_instance(void);
const qzp_version_t *_qzp_version(void);
// 7, 13, 1, 10 and the build text.
void _qzp_fill_version(qzp_version_t *v);
// "%d.%d.%d.%d-%s" of the version record.
void _qzp_version_text(char *out, size_t len);

// The library's own generator (descriptor signatures, node picks): the
// host's rand sequence stays the application's.
void _qzp_srand(qz_uint32_t seed);
qz_uint32_t _qzp_rand(void);
// Tests replace the source of random numbers (null: the generator).
typedef qz_uint32_t (*qzp_rand_fn_t)(void);
void _qzp_set_rand_source(qzp_rand_fn_t fn);

// The administrator's directory where the port-override marker file lives
// ("/etc/stravo/" by default; tests move it).
void _qzp_set_admin_dir(const char *dir);
// Reads the marker and the two port variables and sets the ports (the
// start of an instance calls it).
void _qzp_port_override(void);
// A port variable's value: the whole text a number (any C base) in 1 to
// 65535; else 0.
qz_uint32_t _qzp_parse_port(const char *text);

// The checks of a parameter record after its version (1 to 5), in order,
// each with its trace line; null when it passes.
qz_err_t *_qzp_check_params(const char *name, const qzp_params_t *p);
// The client core's parameter block of a checked parameter record.
struct qzcl_param_block;
void _qzp_params_to_block(const qzp_params_t *p, struct qzcl_param_block *b);

// The connection limit as the connects read it.
qz_uint32_t _qzp_max_connections(void);
// Raises the limit under the start-up mutex; 5008 below the current one or
// outside 128 to 1024 (nothing changed).
qz_err_t *_qzp_raise_max_connections(qz_uint32_t limit);
