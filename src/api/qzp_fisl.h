// The API's side of the trace ring: its start and stop, the runtime log's
// lines fed into it, and the send callback that ships a connection's lines
// to its appliance in chunks.
#pragma once

#include "api/qzp_dt.h"
#include "runtime/qz_dringbuf.h"
#include "runtime/qz_error.h"

#define QZP_FISL_CHUNK (1024u * 1024u)
#define QZP_FISL_REC_BUF 4156u

// The appliance's trace-ring settings (32 bytes, as the client core reads them).
typedef struct qzp_fisl_server_config {
    qz_uint32_t value1;
    qz_uint32_t override_client;
    qz_uint32_t enabled;
    qz_uint32_t value2;
    qz_uint64_t buffer_size;
    qz_uint32_t value3;
    qz_uint32_t value4;
} qzp_fisl_server_config_t;
static_assert(sizeof(qzp_fisl_server_config_t) == 32, "appliance trace-ring settings");

// Starts the trace ring (1 MiB, or src's size) and sets the ring flag.
void _qzp_fisl_init(const qzp_fisl_server_config_t *src);
// Stops it and clears the flag.
void _qzp_fisl_stop(void);
// The appliance's settings for the connection: 5008 for bad arguments or a
// dead connection, the client core's error otherwise.
qz_err_t *_qzp_get_fisl_config(qzp_descriptor_t connd, qzp_fisl_server_config_t *out, qzp_conn_t *conn);
// After a connect: the appliance's settings (when they override), else the
// settings file's consent and the client parameters decide whether the
// trace ring runs and with which size.
qz_err_t *_qzp_configure_fisl(qzp_descriptor_t connd, qzp_fisl_server_config_t *buf, qzp_conn_t *conn);
// 1 when every chunk was sent, else 0 (what was not sent went to the
// local dump file when it is on).
int _qzp_send_fisl_buf(void *conn, qz_dring_t *ring);
