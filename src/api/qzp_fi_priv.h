// The harness's process-wide state, shared by its files only.
#pragma once

#include <atomic>
#include <mutex>

#include "api/qzp_fi.h"
#include "api/qzp_precert.h"

struct qzppc_state_t {
    std::atomic<qz_uint8_t> mode{0};
    qz_uint8_t injection = 0;
    qz_uint32_t seed = 0;
    qz_uint64_t log_file_size = 0;
    std::atomic<unsigned> pid{0};
    qz_uint64_t cur_log_size = 0;
    char log_file_name[QZPPC_NAME_LEN] = "";
    char log_file_dir[QZPPC_DIR_LEN] = "";
    char log_path[QZP_FI_PATH_LEN] = "";
    qz_uint32_t num_log_files = 0;
    std::atomic<qz_uint8_t> qzcl_logs_include{0};
    std::atomic<qz_uint32_t> qzcl_logs_sev{4};
    qz_uint8_t configured_by_api = 0;
    std::atomic<qz_uint8_t> fisl_enabled{1};
    char dump_path[QZP_FI_PATH_LEN] = "";
    qz_uint64_t dump_size = 0;
    std::atomic<qz_uint8_t> fisl_local_dump{0};
};

extern qzppc_state_t g_qzppc;
// Guards the trace log's path, size and rotation, and the settings above
// that are not atomic.
extern std::mutex g_qzppc_trace_lock;

// Clears the settings (the caller holds the trace lock); fisl_enabled 1.
void qzppc_clear_locked(void);
// Builds the log path from dir and name and reads the file's size (locked).
void qzppc_set_log_path_locked(void);
// The dump file's path beside the trace log (locked).
void qzppc_set_dump_path_locked(void);
// The directory checks of qzpi_set_debug_params: 0, 5049 or 5075 (errno in *sys_err).
qz_errno_t qzppc_check_dir(const char *dir, int *sys_err);
