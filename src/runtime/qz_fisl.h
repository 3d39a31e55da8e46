// The trace ring: the most recent log lines of the process, kept in memory
// so that a failed call can ship its history to the appliance. Any thread
// may record or ship; the facility's state is static, only its ring and
// running configuration come and go, under "FISL Mutex".
//
// Every record carries the tag of the thread that recorded it (the API sets
// the connection whose call the thread is in); a shipment for a connection
// sends only that connection's records, the others stay in the ring.
#pragma once

#include <cstdarg>

#include "runtime/qz_dringbuf.h"
#include "runtime/qz_types.h"

#define QZ_FISL_MIN_SIZE (1024u * 1024u)
#define QZ_FISL_MAX_SIZE (100u * 1024u * 1024u)
// A recorded line holds at most this many characters.
#define QZ_FISL_LINE_MAX 4095u

enum { QZ_FISL_KIND_CIFS, QZ_FISL_KIND_STRAVO, QZ_FISL_KIND_QZFS, QZ_FISL_KIND_SMS, QZ_FISL_KIND_TEST };

// Ships a detached ring of one connection's lines (payloads without tags):
// 1 sent, 0 failed. Called without any lock of the facility held.
typedef int (*qz_fisl_send_fn_t)(void *conn, qz_dring_t *ring);

typedef struct qz_fisl_config {
    qz_uint32_t use_gethostname;
    char *directory;
    qz_uint32_t kind;
    const char *kind_name;
    qz_uint64_t buffer_size;
    qz_uint32_t mode;  // 0 off, 1 on, 2 on and every level-1 line ships
    qz_uint32_t low_water_pct;
    qz_uint32_t cleanup_pct;
    qz_uint32_t level_limit;  // 0 none
    qz_fisl_send_fn_t send_cb;
    void *spare;
} qz_fisl_config_t;

// 1 started; 0 when running already or the configuration is refused.
int qz_fisl_init(const qz_fisl_config_t *cfg);
// 1 when this call stopped the facility, else 0.
int qz_fisl_shutdown(qz_uint32_t arg);
qz_bool_t qz_fisl_running(void);
// 1 when the line was recorded.
int qz_fisl_log(qz_uint32_t level, qz_uint32_t a, qz_uint32_t b, qz_uint32_t c, const char *fmt, ...)
    QZ_PRINTF_FMT(5, 6);
int qz_fisl_vlog(qz_uint32_t level, qz_uint32_t a, qz_uint32_t b, qz_uint32_t c, const char *fmt, va_list ap)
    QZ_PRINTF_FMT(5, 0);
// Ships conn's lines (null: the untagged lines) through the send callback:
// its result, 1 without a callback, 0 when nothing was shipped.
int qz_fisl_dump(qz_uint32_t arg, void *conn);
int qz_fisl_dump_conn(void *conn);
int _qz_fisl_dump_now(void);
// 1 when running: the target path (into directory, of dir_len bytes), the
// kind name and the buffer size.
int qz_fisl_get_config(qz_fisl_config_t *out, char *dir, qz_uint32_t dir_len);
// The tag of the lines the calling thread records from now on (null: none).
void qz_fisl_set_thread_tag(const void *tag);
const void *qz_fisl_thread_tag(void);
