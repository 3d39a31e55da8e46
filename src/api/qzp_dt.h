// The descriptor table: every handle the exported interface gives out (the
// instance, a connection, an open file, a directory stream, a remote file)
// names a slot of the process-wide table and carries a signature that must
// match the record in that slot.
//
// Record lifetime: a record whose object is gone is marked dead under its
// connection mutex (file number -1, every cd entry -1); every lock taken
// after a lookup re-checks and refuses a dead record with 5008. A dead
// record may be retired while others hold references: it leaves the table
// at once and is freed by whichever release drops the last reference, so no
// holder ever touches freed memory and no waiter locks a destroyed mutex.
// Lookups take their reference under the table's read lock and lock the
// connection only after releasing it: the table lock is never held while
// waiting for a connection.
#pragma once

#include "runtime/qz_error.h"
#include "runtime/qz_mutex.h"
#include "runtime/qz_types.h"

typedef qz_int32_t qzp_descriptor_t;

#define QZP_INSTANCE_MAGIC 0x112aabu
#define QZP_CONN_MAGIC 0x113aacu
#define QZP_FILE_MAGIC 0x114aadu

#define QZP_DT_GROW 256
// Slots a descriptor can address (12 signed bits).
#define QZP_DT_MAX_SLOTS 2048
#define QZP_MAX_CD 16
#define QZP_MAX_CL_CONN 2048
#define QZP_CL_INFO_LEN 128
// Room of a refused release's message.
#define QZP_DT_MSG_LEN 4156

typedef struct qzp_dt_hdr {
    qz_int16_t signature;
    volatile qz_int32_t ref_cnt;
    qz_uint32_t magic;
    // Set when the record left the table while referenced: the release that
    // drops the last reference frees it.
    volatile qz_uint32_t retired;
} qzp_dt_hdr_t;

typedef void (*qzp_log_cb_t)(void *ctx, const char *line, int severity);
typedef void (*qzp_event_cb_t)(void *ctx, int event, void *data);
typedef void (*qzp_exception_cb_t)(void);

typedef struct qzp_instance {
    qzp_dt_hdr_t hdr;
    qz_uint32_t pool_size;
    qzp_log_cb_t log_cb;
    qzp_event_cb_t event_cb;
    qzp_exception_cb_t exception_cb;
    void *log_ctx;
    void *event_ctx;
    qz_uint32_t client_type;
    char cl_info[QZP_CL_INFO_LEN];
    qz_uint32_t handover_word;
    qz_uint8_t job_log;
    // Set while the instance is being destroyed: connects are refused.
    volatile qz_uint32_t closing;
} qzp_instance_t;

typedef struct qzp_conn {
    qzp_dt_hdr_t hdr;
    qzp_instance_t *instance;
    qz_int32_t cd[QZP_MAX_CD];
    qz_int32_t cur_active_cd;
    qz_mutex_t conn_mutex;
} qzp_conn_t;

typedef struct qzp_file {
    qzp_dt_hdr_t hdr;
    qzp_conn_t *conn;
    qz_int32_t cl_fd;
    qz_int32_t filecopy_src_fd;
} qzp_file_t;

// The table's lock and storage; qzp_init and qzp_shutdown call these.
void _qzp_dt_init(void);
void _qzp_dt_shutdown(void);
qz_uint32_t _qzp_dt_capacity(void);
qz_uint32_t _qzp_dt_count(void);

// 0 with *desc set, or 5001 (and *desc -1) when all addressable slots are
// in use.
qz_errno_t _qzp_dt_insert(qzp_dt_hdr_t *rec, qzp_descriptor_t *desc);
// Takes an unreferenced record out (*rec, null for an empty slot); 5008 on
// a signature mismatch, 5012 while referenced (the record stays).
qz_errno_t _qzp_dt_remove(qzp_descriptor_t desc, qzp_dt_hdr_t **rec);
// Takes a dead record out although others may hold references; the caller
// holds one and its release (or the last holder's) frees the record. 5012
// when others still held references (the record is out all the same), 5008
// when the descriptor no longer names it.
qz_errno_t _qzp_dt_retire(qzp_descriptor_t desc, qzp_dt_hdr_t *rec);
qz_bool_t _qzp_dt_valid(qzp_descriptor_t desc);
// Any record with a matching signature, one reference taken; else null.
qzp_dt_hdr_t *_qzp_dt_get(qzp_descriptor_t desc);
// A live connection, referenced and locked; else null with nothing held.
qzp_conn_t *_qzp_dt_get_conn(qzp_descriptor_t desc);
void _qzp_dt_put(qzp_descriptor_t desc, qzp_dt_hdr_t *rec);
void _qzp_dt_put_conn(qzp_descriptor_t desc, qzp_conn_t *conn);

// A zeroed file record with filecopy_src_fd -1; null without memory.
qzp_file_t *_qzp_allocate_file(void);
// A connection record with every cd entry -1 and its mutex made.
qzp_conn_t *_qzp_allocate_conn(qzp_instance_t *instance);

// Marks a record's object gone; the caller holds the connection mutex.
void _qzp_conn_mark_dead(qzp_conn_t *conn);
void _qzp_file_mark_dead(qzp_file_t *file);
qz_bool_t _qzp_conn_live(const qzp_conn_t *conn);

// Locks a live connection: 5008 "Invalid connection" otherwise.
qz_err_t *_qzp_lock_virtual_connection(qzp_conn_t *conn);
// Locks a live file's connection: 5008 "Invalid Input" when the file or
// its connection is dead (nothing held then).
qz_err_t *_qzp_lock_file_conn(qzp_file_t *file);
// The file becomes the current file of its client-core connection slot
// (the caller holds the connection mutex); *cd, when given, gets the slot.
qz_err_t *_qzp_make_file_current(const qzp_file_t *file);
qz_err_t *_qzp_make_file_current_cd(const qzp_file_t *file, qz_int32_t *cd);
// The slot cd[cur_active_cd] is being moved to another node of a scale-out
// system: its current file is cleared (path calls do this first).
qz_bool_t _qzp_conn_is_redirecting(const qzp_conn_t *conn);
void _qzp_reset_conn_current_file(qzp_conn_t *conn);
// Two connections, the lower address first; one lock when they are the same.
qz_err_t *_qzp_lock_two_conns(qzp_conn_t *a, qzp_conn_t *b);
void _qzp_unlock_two_conns(qzp_conn_t *a, qzp_conn_t *b);
