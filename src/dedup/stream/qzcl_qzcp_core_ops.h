// What the deduplicating write stream needs of the client core above it:
// the fields of the file and connection slots it reads or writes, the waits
// for outstanding asynchronous calls, page release, the appliance's log, the
// HA recovery steps and the scale-out redirection.  The client core
// registers one table at start-up (tests register a double); until then
// every call through it reports 5045.
#pragma once

#include "dedup/marker/qz_marker.h"
#include "remote/qzcl_nfs3.h"
#include "runtime/qz_list.h"
#include "runtime/qz_pool.h"

struct qzcl_conn;
struct qzcl_file;

#define QZCL_QZCP_CORE_OPS_MAGIC 0x5143504Fu

// File open flags the stream reads or sets.
#define QZCL_OF_KRN 0x80u
#define QZCL_OF_WINDOW_CHECK 0x400u
#define QZCL_OF_HA_OPEN 0x1000u
#define QZCL_OF_FIRST_OPEN 0x2000u
#define QZCL_OF_QZCP 0x4000u
#define QZCL_OF_NO_DEDUP 0x8000u
#define QZCL_OF_BLOCK_RESTART 0x08000000u

// The six per-file figures, in the file record's order.
enum { QZCL_FST_BYTES, QZCL_FST_POST_LC, QZCL_FST_SEGS, QZCL_FST_IDENT_SEGS, QZCL_FST_IDENT_BYTES,
       QZCL_FST_WIRE, QZCL_FST_COUNT };

// The fields of one open file the stream uses, as pointers into the client
// core's file record; valid while the file is open.
struct qzcl_qzcp_file_fields_t {
    qzcl_fh_t *fh;                 // the replay record's handle
    const char *path;
    qz_uint32_t *open_flags;       // the replay record's flags word
    qz_uint32_t *open_state;       // bit 0 asks for 0x2000 once, bit 1 records it
    void **qzcp_ctx;
    qz_int32_t *last_error;
    qz_uint32_t *ha_on;
    qz_uint32_t *ha_state;         // 0 none, 2 in progress, 3 failed
    qz_uint64_t *ha_owner;
    qz_uint32_t *ha_failover_cnt;  // raised by every HA failover of the file
    qz_uint64_t *ha_synced_offset;
    qz_uint32_t *async_pending_count; // changed only under the stream's mutex
    qz_marker_ctx_t **marker_ctx;
    qz_marker_stats_t *marker_stats;
    qz_uint64_t *recorded_size;
    qz_uint32_t *fss_value;        // sent with the open
    qz_uint32_t *fixed_block_units; // 4 KiB units
    qz_uint32_t *keep_open;
    qz_uint32_t *reentry_flag;
    qz_uint32_t *reentry_count;
    qz_uint64_t *stats_total;      // QZCL_FST_COUNT words
    qz_uint64_t *stats_running;    // QZCL_FST_COUNT words
    qz_uint32_t *saved_chksum;
    qz_uint32_t *include_stream;
    qz_uint32_t *include_seq;
};

struct qzcl_qzcp_core_ops_t {
    qz_uint32_t magic;
    // The file's fields (never null for an open file).
    const qzcl_qzcp_file_fields_t *(*file_fields)(struct qzcl_file *file);
    // The connection's host text for log lines.
    const char *(*host_text)(struct qzcl_conn *conn);
    // A line to the appliance's log (and the local log), by level.
    void (*log_qzr)(struct qzcl_conn *conn, int level, const char *text);
    // The connection's current file and its open-stream mark.
    void (*set_current_file)(struct qzcl_conn *conn, struct qzcl_file *file);
    void (*set_stream_open)(struct qzcl_conn *conn, int open);
    // The connection's copy of the marker information, written under its lock.
    void (*store_marker_info)(struct qzcl_conn *conn, const qzp_marker_info *info);
    // Connection statistics by their printed name ("qzcp_n_segments", ...):
    // atomic additions and stores.
    void (*conn_stat_add)(struct qzcl_conn *conn, const char *name, qz_uint64_t value);
    void (*conn_stat_set)(struct qzcl_conn *conn, const char *name, qz_uint64_t value);
    qz_err_t *(*set_conn_max_rpcs)(struct qzcl_conn *conn, qz_uint32_t n);
    // The connection's outstanding-call count: raised before a send;
    // qzcl_rpc_complete lowers it when a completion ran.
    void (*rpc_started)(struct qzcl_conn *conn);
    void (*rpc_complete)(struct qzcl_file *file, struct qzcl_conn *conn);
    // Wakes a waiter of the file's async_pending_count once it is 0.
    void (*async_pending_zero)(struct qzcl_file *file);
    qz_err_t *(*wait_all_rpcs)(struct qzcl_file *file);
    qz_err_t *(*wait_max_rpcs)(struct qzcl_file *file);
    qz_err_t *(*wait_for_rpc)(struct qzcl_conn *conn);
    // Returns every page of the list to its pool (the list ends empty).
    void (*free_pages)(dl_list_t *pages);
    qz_uint32_t (*free_bufs)(struct qzcl_file *file);
    qz_uint32_t (*ha_max_file_bufs)(struct qzcl_file *file);
    // Scale-out: move the pinned handle to the node holding the file, then
    // resolve the current file's path again.
    qz_err_t *(*referral_redirect)(struct qzcl_conn **conn, const qzcl_fh_t *fh, const char *path);
    qz_err_t *(*resolve_current_file)(struct qzcl_conn *conn);
    qz_err_t *(*ha_fss_sync_after_recovery)(struct qzcl_file *file);
    void (*ha_sync_point)(struct qzcl_file *file, qz_uint64_t offset);
    qz_err_t *(*ha_sync_file)(struct qzcl_file *file);
    // Park and take back pages on the file's HA buffer list around a drain.
    void (*ha_park_pages)(struct qzcl_file *file, dl_list_t *pages);
    void (*ha_unpark_pages)(struct qzcl_file *file, dl_list_t *pages);
    // Process-wide settings: the SSE2 flag, the marker sub-context pools,
    // the open-file limit.
    qz_uint32_t (*sse2)(void);
    void (*marker_pools)(qz_pool_t **auto_pool, qz_pool_t **oracle1_pool);
    qz_uint32_t (*open_file_limit)(void);
};

// Registers the table (null withdraws it); kept by pointer.
void qzcl_qzcp_core_ops_register(const qzcl_qzcp_core_ops_t *ops);
const qzcl_qzcp_core_ops_t *qzcl_qzcp_core_ops(void);
