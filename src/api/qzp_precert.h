// The certification harness: a settings file (or qzpi_set_debug_params)
// turns on the trace log and, when asked, injects configured errors into
// exported calls after a number of calls or a time.
//
// The settings file "stravo_precert.ini" is read only from the directory the
// application names in STRAVO_PRECERT_DIR (unset: no file), through no link
// and only when it is a regular file; that directory is also the default
// log_file_dir.
#pragma once

#include <cstddef>
#include <cstdio>

#include "runtime/qz_error.h"
#include "runtime/qz_types.h"

#define QZPPC_API_COUNT 122
#define QZPPC_API_CONFIGURABLE 119  // QZP_API_NONE and later cannot be configured
#define QZPPC_GIB (1024ull * 1024ull * 1024ull)
#define QZPPC_MAX_LOG_FILES 100u
#define QZPPC_NAME_LEN 255
#define QZPPC_DIR_LEN 1024

enum { QZ_FI_NO_FAULT, ON_OCCURRENCE, AFTER_TIME, RANDOM, QZ_FI_MAX };
enum { ONE_SHOT, CONTINUOUS, QZ_TRIGGER_MAX };

typedef struct qzppc_err_name {
    int code;
    const char *name;
} qzppc_err_name_t;

extern const char *const qzppc_api_names[QZPPC_API_COUNT];
extern const qzppc_err_name_t qzppc_err_name_rows[];
extern const int qzppc_err_name_count;
// The chance of a random fault per API id.
qz_uint32_t qzppc_default_percent(qz_uint32_t api_id);

typedef struct qzppc_fault {
    qz_uint32_t api_id;
    qz_uint32_t err_code;
    qz_uint32_t fault_type;
    qz_uint32_t trigger;
    qz_uint32_t percent;
    qz_uint32_t calls;
    qz_uint32_t errors;
    qz_uint32_t inject_when;
    qz_int64_t start_time;
    qz_uint8_t injected;
} qzppc_fault_t;

// The debug parameters an application passes (version 1).
typedef struct qzpi_debug_params {
    qz_uint32_t version;
    qz_uint8_t mode;
    qz_uint64_t log_file_size;  // MiB
    char log_file_name[QZPPC_NAME_LEN];
    char log_file_dir[QZPPC_DIR_LEN];
    qz_uint32_t num_log_files;
    qz_uint8_t qzcl_logs_include;
    qz_uint32_t qzcl_logs_sev;
} qzpi_debug_params_t;
static_assert(offsetof(qzpi_debug_params_t, log_file_size) == 8 && offsetof(qzpi_debug_params_t, log_file_name) == 16 &&
                  offsetof(qzpi_debug_params_t, log_file_dir) == 271 && offsetof(qzpi_debug_params_t, num_log_files) == 1296 &&
                  offsetof(qzpi_debug_params_t, qzcl_logs_include) == 1300 &&
                  offsetof(qzpi_debug_params_t, qzcl_logs_sev) == 1304 && sizeof(qzpi_debug_params_t) == 1312,
              "debug parameters layout");

// Reads the settings file (see above); returns 0.
int qzppc_load_config(void);
// Reads settings from an open file (the settings file's directory is the
// default log_file_dir); for qzppc_load_config and tests.
void qzppc_load_stream(FILE *f, const char *default_dir);
// Every fault record's start time to now; counters cleared.
void qzppc_init_fault_tables(void);
// The configured error of that export's call, or none.
qz_err_t *qzppc_inject_error_full(qz_uint32_t api_id);
// Prints the statistics when injection was on.
void qzppc_shutdown(void);
const qzppc_fault_t *qzppc_fault(qz_uint32_t api_id);
qz_bool_t qzppc_injection_on(void);
qz_uint32_t qzppc_seed(void);
qz_bool_t qzppc_fisl_enabled(void);
// A harness line into the trace log.
void _qzp_precert_log(const char *fmt, ...) QZ_PRINTF_FMT(1, 2);

// 0 when a fresh file can be made (0600, no link) and removed in dir.
int check_access(const char *dir, int mode);

extern "C" int qzpi_set_debug_params(qzpi_debug_params_t *config);
