// The fault-injection settings the frame reads: the mode (1: trace lines go
// to the trace log file and errors may be injected), the trace log file and
// whether the client core's log is included.
#pragma once

#include "runtime/qz_types.h"

#define QZP_FI_PATH_LEN 1281

qz_uint32_t _qzp_fi_mode(void);
// Mode and trace log file (a full path); a null file leaves the mode off.
void _qzp_fi_set(qz_uint32_t mode, const char *trace_file);
void _qzp_fi_set_client_logs(qz_bool_t include, qz_uint32_t max_sev);
qz_bool_t _qzp_fi_client_logs_included(qz_uint32_t sev);
// The process id recorded when the settings were made.
unsigned _qzp_fi_pid(void);
// The trace ring's local dump file and whether shipments that fail (or
// have no connection) are written to it.
void _qzp_fi_set_dump(qz_bool_t local_dump, const char *dump_file);
qz_bool_t _qzp_fi_local_dump(void);
// Appends text to the dump file (same rules as the trace log file).
int _qzp_fisl_log_full(const char *text, qz_uint32_t len);
// Appends one finished line to the trace log file, created 0600; a link or
// anything but a regular file is refused. 0, or -1 when not written.
int _qzp_fi_trace_append(const char *line, qz_uint32_t len);
// The same for a harness line, which does not count toward the size.
int _qzp_fi_harness_append(const char *line, qz_uint32_t len);
