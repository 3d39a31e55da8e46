// The appliance's small queries (server properties, events, storage-unit
// figures and replication peers, the Fibre-Channel server name, test
// points, the trace configuration and the shipping of trace buffers) and
// the storage-unit operations, with the records they fill.  Errors are
// records, none for success; `cd` is a client-core connection descriptor.
#pragma once

#include "auth/qzcl_ksv_auth.h"
#include "remote/qzcl_nfs3.h"
#include "remote/qzcl_nfs3_files.h"
#include "runtime/qz_error.h"
#include "runtime/qz_types.h"

// ---- Trace configuration and shipping ----

// The appliance's trace configuration as qzcl_nfs_get_fisl_config fills
// its 32-byte record.
typedef struct qzcl_fisl_config {
    qz_uint32_t comp_type;  // QZ_LC_* of the shipped buffers
    qz_uint32_t state[2];
    qz_uint32_t spare;      // not touched
    qz_uint64_t value[2];
} qzcl_fisl_config_t;
static_assert(sizeof(qzcl_fisl_config_t) == 32, "trace configuration");

// One trace buffer ready to ship: data is allocated (qz_free) when the
// text was compressed.
typedef struct qzcl_fisl_compressed {
    qz_uint32_t text_len;
    qz_uint32_t data_len;
    qz_uint8_t *data;
    qz_uint32_t comp_type;
} qzcl_fisl_compressed_t;

// 1 when the text was compressed with the connection's configured type.
int qzcl_compress_fisl_buffer(struct qzcl_conn *conn, const char *text, qzcl_fisl_compressed_t *out);

// ---- Server properties ----

// The server-property record: what procedure 39 answered, the capability
// word, the appliance's text and the legacy query's answer.
typedef struct qzcl_server_property {
    qz_uint32_t supported;  // 1: the appliance answered enabled
    qz_uint32_t flag2;
    qz_uint32_t value[2];
    qz_uint32_t capability;
    char text[64];
    qzcl_ksv_querysec_data_t query;  // no key is kept: its pointers stay none
} qzcl_server_property_t;

qz_err_t *qzcl_ksv_get_server_property(int cd, qzcl_server_property_t *prop);
qz_err_t *qzcl_nfs_ksv_get_server_property(struct qzcl_conn **conn, qzcl_server_property_t *prop);

// ---- Events ----

typedef struct qzcl_event {
    qz_uint64_t value[2];  // by id: the answer's second and third values
    qz_uint64_t value3;    // otherwise: the answer's first value
    char text[1025];       // and its text (at most 1,024 characters)
} qzcl_event_t;
static_assert(sizeof(qzcl_event_t) == 1056, "event record");

qz_err_t *qzcl_ksv_get_event(int cd, const char *kind, qz_uint64_t value, const char *text, qzcl_event_t *event);
qz_err_t *qzcl_nfs_ksv_get_event(struct qzcl_conn **conn, const char *kind, qz_uint64_t value, const char *text,
                                 qzcl_event_t *event);

// ---- Storage-unit figures and replication peers ----

qz_err_t *qzcl_ksv_get_lsu_property(int cd, const char *su_name, qzcl_su_info_t *info);
qz_err_t *qzcl_ksv_get_lsu_streams(int cd, const char *su_name, qzcl_su_info_t *info);

#define QZCL_REPL_SYS_LEN 513
#define QZCL_REPL_SU_LEN 51
typedef struct qzcl_repl_entry {
    char system_name[QZCL_REPL_SYS_LEN];
    char su_name[QZCL_REPL_SU_LEN];
} qzcl_repl_entry_t;
static_assert(sizeof(qzcl_repl_entry_t) == 564, "replication peer");
// The caller's entries; count is set to the peers the appliance named.
typedef struct qzcl_repl_list {
    qz_uint32_t count;
    qzcl_repl_entry_t *entries;
} qzcl_repl_list_t;

// At most max_sources / max_targets peers are accepted (more: the error
// of status 10006); a list is filled when its maximum is non-zero.
qz_err_t *qzcl_ksv_get_lsu_replication(int cd, const char *su_name, qz_int32_t max_sources,
                                       qzcl_repl_list_t *sources, qz_int32_t max_targets,
                                       qzcl_repl_list_t *targets);
qz_err_t *qzcl_nfs_ksv_get_lsu_replication(struct qzcl_conn **conn, const char *su_name, qz_int32_t max_sources,
                                           qzcl_repl_list_t *sources, qz_int32_t max_targets,
                                           qzcl_repl_list_t *targets);

// ---- The Fibre-Channel server name ----

// *name is allocated (qz_free).
qz_err_t *qzcl_get_qfc_server_name(int cd, char **name);
qz_err_t *qzcl_nfs_get_qfc_server_name(struct qzcl_conn **conn, char **name);

// ---- Storage units ----

#define QZCL_SU_KINDS 28
// The kind's name in log lines (SU_UNKNOWN outside the table).
const char *qzcl_su_kind_name(qz_uint32_t kind);

typedef struct qzcl_su_entry {
    char name[256];  // at most 255 characters
    char spare[8];   // not set
} qzcl_su_entry_t;
static_assert(sizeof(qzcl_su_entry_t) == 264, "storage-unit entry");
typedef struct qzcl_su_list {
    qz_uint32_t count;
    qzcl_su_entry_t *entries;  // allocated by the call; freed with qz_free
} qzcl_su_list_t;

#define QZCL_STREAM_COUNT_WORDS 24
typedef struct qzcl_stream_counts {
    qz_uint32_t w[QZCL_STREAM_COUNT_WORDS];
} qzcl_stream_counts_t;

qz_err_t *qzcl_qzp_create_su(int cd, const char *name, qz_uint32_t kind);
qz_err_t *qzcl_qzp_delete_su(int cd, const char *name, qz_uint32_t kind);
qz_err_t *qzcl_qzp_rename_su(int cd, const char *name, const char *new_name);
qz_err_t *qzcl_qzp_get_su(int cd, qz_uint32_t kind, qzcl_su_list_t *list);
qz_err_t *qzcl_qzp_get_stream_counts(int cd, qzcl_stream_counts_t *counts);

qz_err_t *qzcl_nfs_create_su(struct qzcl_conn **conn, const char *name, qz_uint32_t kind);
qz_err_t *qzcl_nfs_delete_su(struct qzcl_conn **conn, const char *name, qz_uint32_t kind);
qz_err_t *qzcl_nfs_rename_su(struct qzcl_conn **conn, const char *name, const char *new_name);
qz_err_t *qzcl_nfs_get_storage_units(struct qzcl_conn **conn, qz_uint32_t kind, qzcl_su_list_t *list);
qz_err_t *qzcl_nfs_get_stream_counts(struct qzcl_conn **conn, qzcl_stream_counts_t *counts);

// ---- Active statistics of an open file ----

// The read statistics record: four leading words this layer does not
// touch, then nine 32-bit words (four 64-bit read counters: reads, bytes
// read, reads and bytes served by read-ahead; read-ahead on at the last
// read).
typedef struct qzcl_read_stats {
    qz_uint32_t lead[4];
    qz_uint64_t counters[4];
    qz_uint32_t last;
} qzcl_read_stats_t;

// The file must be open for reading.
qz_err_t *qzcl_get_read_stats(qz_int32_t fd, qzcl_read_stats_t *out);
// The file must be open for writing.  Six figures {bytes, post-compression
// bytes, segments, identical segments, identical bytes, wire bytes}, each
// the larger of what it last reported and the sum of its two running
// counters (the file's totals and its open stream's): they never fall.
qz_err_t *qzcl_get_write_stats(qz_int32_t fd, qz_uint64_t out[6]);
