// Lines to the appliance's own log, address texts for log lines, a bounded
// formatter and the appliance's trace-log (FISL) services.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "core/qzcl_core.h"
#include "runtime/qz_types.h"

#define QZCL_FISL_CONFIG_BYTES 32
#define QZCL_FISL_MIN_VERSION 60

// Formats (bounded at 4096 bytes) and sends one line to the appliance's
// log unless the appliance's log level is below `level`; the calling
// thread's last error is the same afterwards.  Finished texts (paths,
// appliance texts) go through qzcl_log_qzr_msg.
void qzcl_log_qzr(qzcl_conn_t *conn, qz_uint32_t type, qz_uint32_t level, const char *fmt, ...) QZ_PRINTF_FMT(4, 5);
void qzcl_log_qzr_msg(qzcl_conn_t *conn, qz_uint32_t type, qz_uint32_t level, const char *text);

char *qzcl_logmsg_host_to_qzrnamestr(const char *host, char *buf, size_t size);
// addr in network order.
char *qzcl_logmsg_ipaddr_to_qzrnamestr(qz_uint32_t addr, char *buf, size_t size);

// Always terminates; -1 when the text was cut (as qz_vsnprintf_count).
int qzcl_safe_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) QZ_PRINTF_FMT(3, 0);

qz_err_t *qzcl_get_fisl_config_by_conn(qz_int32_t cd, void *record32);
qz_err_t *qzcl_send_compressed_fisl_logbuf(qz_int32_t cd, const void *buf);

// The appliance-log sender the runtime's log calls use; plugged at start-up.
qz_err_t *qzcl_qzos_log_sender(int cd, int kind, int level, const char *msg);

// Which nodes of a scale-out system serve fh: none when the data is local,
// 5545 when it lives on another node, or another error.  The node records
// are kept in the connection and in its current file either way.
qz_err_t *qzcl_get_referral_info(qzcl_conn_t *conn, const qzcl_fh_t *fh, const char *path, qzcl_stat_t *attr);
