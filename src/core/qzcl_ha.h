// HA files: the data an HA file keeps since its last sync point (written
// buffers and recorded includes), the sync points that release it, the
// process-wide list of HA appliances, the HA recovery log, the recovery of
// open files after a failover, and the virtual synthetic (include) that
// fills a target from extents of a base the appliance already holds.
//
// Lock order: "ha recovery mutex" before "qzcl mutex".  Recovery runs on
// the thread that reports the failover, often inside a remote call made
// for a file whose write lock it holds.
#pragma once

#include <cstdarg>

#include "core/qzcl_core.h"
#include "dedup/stream/qzcl_qzcp.h"
#include "remote/qzcl_nfs3_dedup.h"
#include "remote/qzcl_nfs3_files.h"

#define QZCL_HA_LIST_MAX 2048u
#define QZCL_HA_LOG_NAME "Stravo_HA_Recovery.log"
#define QZCL_HA_EVENT_SOURCE "Pentar Orvalta Plugin"
// Recorded includes after which an include runs an HA sync point.
#define QZCL_HA_MAX_SYNTH_PARMS 199u

// Include flags this core sets.
#define QZCL_INC_PREPARE 0x800u
#define QZCL_INC_KRN 0x2u
#define QZCL_INC_MAX_LEN 0x8u
#define QZCL_INC_NEW_STREAM 0x48u
#define QZCL_INC_REPLICATE 0x80u
#define QZCL_INC_LINK 0x200u
#define QZCL_INC_MAX_EXTENTS 0xFFFFFFFFu

// HA recovery procedure options.
#define QZCL_HA_OPT_BEGIN_STREAM 0u
#define QZCL_HA_OPT_DONE 3u
#define QZCL_HA_OPT_FAIL 4u
#define QZCL_HA_OPT_BEGIN_INCLUDE 5u
#define QZCL_HA_OPT_DONE_OWN 6u
#define QZCL_HA_OPT_FAIL_OWN 7u
#define QZCL_HA_SKIP_FILE 5887

// One appliance of the HA list.
typedef struct qzcl_ha_qzr_entry {
    dl_elem_t link;
    char host[257];
    char node1[64];
    char node2[64];
    qz_uint32_t busy; // files of the running recovery still to recover; atomic
    qz_uint64_t failover_time;
    qz_uint32_t ha;
} qzcl_ha_qzr_entry_t;

// One include kept for replay; count extents follow the record.
typedef struct qzcl_ha_synth_parm {
    dl_elem_t link;
    char base_path[QZCL_MAX_PATH + 1];
    qz_int32_t base_dfd;
    qz_int32_t target_dfd;
    qz_uint64_t target_offset;
    qz_uint32_t flags;
    qz_uint32_t count;
    qz_uint32_t checksum;
    qz_uint32_t checksum_type;
    qz_uint32_t seq;
} qzcl_ha_synth_parm_t;

inline qzp_extent *qzcl_ha_parm_extents(qzcl_ha_synth_parm_t *p) { return reinterpret_cast<qzp_extent *>(p + 1); }

// ---- The recovery log and HA messages ----

// The directory of the HA recovery log (a client-core setting).  Null or
// empty selects the default, "stravo-<uid>" under $TMPDIR or "/tmp".  A
// new directory is made (0700) by the next message, which then also
// reports the one system-log event.
void qzcl_HA_set_log_dir(const char *dir);
// The log file's full path (into buf); the directory when dir_only.
void qzcl_HA_log_path(char *buf, size_t size, int dir_only);
// Appends one line to the log; never fails its caller.
void qzcl_HA_failover_log(const char *fmt, ...) QZ_PRINTF_FMT(1, 2);
void qzcl_HA_failover_vlog(const char *fmt, va_list ap) QZ_PRINTF_FMT(1, 0);
// An HA message: "%s() %s" to the log; with conn also to the appliance's
// log and the local log (level 0).
void qzcl_HA_msg(const char *func, qzcl_conn_t *conn, const char *fmt, ...) QZ_PRINTF_FMT(3, 4);

// ---- The appliance list ----

void qzcl_HA_insert_qzr_list_entry(qz_int32_t cd);
// Caller holds "ha recovery mutex".
qzcl_ha_qzr_entry_t *qzcl_HA_get_qzr_list_entry(const char *host);
// Entries on the list (for the list's tests and statistics).
qz_uint32_t qzcl_HA_qzr_list_count(void);
// Frees the list (client-core shutdown).
void qzcl_HA_qzr_list_free(void);

// ---- Retained data and sync points ----

void qzcl_HA_free_bufs(qzcl_file_t *file);
qzcl_buf_t *qzcl_HA_get_buf_by_seq(qzcl_file_t *file, qz_uint32_t seq);
void qzcl_HA_sync_point(qzcl_file_t *file, qz_uint64_t size);
qz_err_t *qzcl_HA_sync_file(qzcl_file_t *file);
// The check when the file must have reached at least `end` (a replay's
// end, whose buffers are gone by then); a passed check is a sync point.
qz_err_t *qzcl_HA_sync_file_at(qzcl_file_t *file, qz_uint64_t end);
// The end of the buffers retained since the last sync point, 0 for none.
qz_uint64_t qzcl_HA_retained_end(qzcl_file_t *file);
void qzcl_HA_disable_file(qzcl_file_t *file, qz_err_t *err);
void qzcl_HA_get_ctx_idx(qzcl_file_t *file, qz_uint32_t *index, qz_uint32_t *own);

// ---- Recovery ----

void qzcl_HA_recovery(const char *host);
qz_errno_t qzcl_HA_recover_one_file(qzcl_file_t *file);
qz_err_t *qzcl_HA_resend_synthetic_writes(qzcl_file_t *file, qzcl_ha_synth_parm_t *first, int fss,
                                          qz_uint32_t *count);
qz_err_t *qzcl_HA_resend_write_bufs(qzcl_file_t *file, qzcl_buf_t *first, int fss, qz_uint32_t *count);
qz_err_t *qzcl_HA_send_buf_list(qzcl_file_t *file, dl_list_t *list, qz_uint32_t length, qz_uint64_t offset);
qz_err_t *qzcl_HA_ftruncate(qz_int32_t dfd, qz_uint64_t size, qz_uint64_t synced_offset);
qz_err_t *qzcl_HA_fss_sync_after_recovery(qzcl_file_t *file);
// A file its holder meets in state 1 (scheduled by a recovery another
// thread runs): recovered now, so that the recovery's count falls.  The
// caller holds the file's write lock.  Nothing for other states.
void qzcl_HA_recover_scheduled(qzcl_file_t *file);
// Close of a file in state 1: it leaves the running recovery.
void qzcl_HA_unschedule(qzcl_file_t *file);

// ---- Virtual synthetics ----

qz_err_t *qzcl_include(qz_int32_t base_dfd, qz_int32_t target_dfd, qz_uint64_t target_offset, qz_uint32_t flags,
                       qz_uint32_t count, qzp_extent *extents, qz_uint32_t checksum, qz_uint32_t checksum_type,
                       qz_uint64_t *did_length);
qz_err_t *qzcl_link_extents(qzcl_conn_t **conn, qzcl_file_t *base, qzcl_file_t *target);
qz_err_t *qzcl_relocate_target_file_if_needed(qzcl_conn_t **conn, qzcl_file_t *base, qzcl_file_t *target);

// Calls of the layers below that the core's unit tests meet in doubles.
QZ_OPTIONAL_DECL(qzcl_nfs_include);
QZ_OPTIONAL_DECL(qzcl_nfs_relocate_file);
QZ_OPTIONAL_DECL(qzcl_qzcp_include);
QZ_OPTIONAL_DECL(qzcl_qzcp_ha_recovery);
QZ_OPTIONAL_DECL(qzcl_qzcp_ha_failover_time);
QZ_OPTIONAL_DECL(qzcl_qzcp_ha_reset_state);
QZ_OPTIONAL_DECL(qzcl_qzcp_get_ctx_idx);
QZ_OPTIONAL_DECL(qzcl_qzcp_get_sync_offset);
