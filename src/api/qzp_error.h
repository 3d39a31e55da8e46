// Reporting a failed export: the appliance's log, the client log, the ring
// of the last 16 failures the application reads back, and a shipment of the
// trace ring to the failing connection's appliance.
#pragma once

#include "api/qzp_dt.h"
#include "runtime/qz_error.h"

#define QZP_ERR_RING_SLOTS 16
#define QZP_ERR_ENTRY_LEN 4156

// The ring's entries are taken only while the library is initialised.
void _qzp_err_ring_init(void);
void _qzp_err_ring_shutdown(void);

void _qzp_log_api_error(qzp_conn_t *conn, int level, qz_err_t *err, const char *fmt, ...) QZ_PRINTF_FMT(4, 5);
void _qzp_relay_api_log(qzp_conn_t *conn, int level, qz_err_t *err, qz_bool_t to_client, const char *msg);
// Code 0: none; else the static record (outside any thread's error stack)
// filled in, for the start-up and shutdown calls.
qz_err_t *_qzp_static_err_fmt(const char *file, const char *func, int line, qz_errno_t code, const char *fmt, ...)
    QZ_PRINTF_FMT(5, 6);
