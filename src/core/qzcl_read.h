// The read path of an open file: synchronous READ / READEXT, the
// access-pattern detector's per-file glue and read-ahead.
//
// Lock order: the file's read-ahead lock ("qzcl ra_mutex %d") before a
// context's lock ("qzcl ra ctx mutex"), both before "qzcl mutex".  Read-ahead
// completions run on whichever thread polls the connection.
#pragma once

#include "core/qz_apd.h"
#include "core/qzcl_core.h"
#include "remote/qzcl_nfs3_files.h"

// Open flags of the replay record read here.
#define QZCL_OF_COMPRESSED_READ 0x800u
#define QZCL_OF_RA_DISABLED 0x10000u

// Capability bits of the server information.
#define QZCL_CAP_COMPRESSED_READ 0x200u
#define QZCL_CAP_READ_AHEAD 0x8000000u
#define QZCL_CAP_MDTAG 0x10000000u

#define QZCL_READ_MAX_COUNT 1048576u
#define QZCL_READ_BATCH_PAGES 8u
#define QZCL_READEXT_MIN_VERSION 17u
#define QZCL_READ_JOB 2u
#define QZCL_READ_MAX_RPCS 16u
#define QZCL_RA_FIRST_WINDOW 64u
#define QZCL_RA_WINDOW 32u
#define QZCL_RA_SPARE_PAGES 8u
// Tries of one READEXT answered "moved to another node" (5545).
#define QZCL_READ_MOVED_TRIES 4u
// Drains and waits for read-ahead calls give up after this long (5009).
#define QZCL_READ_WAIT_SECS 300u
#define QZ_ERR_FILE_MOVED 5545

// Statistics slots of the read path.
enum qzcl_read_stat_idx {
    QZCL_ST_npread_async = 21,
    QZCL_ST_pread_async_time = 22,
    QZCL_ST_n_ra_no_bufs = 23,
    QZCL_ST_n_ra_pending_max = 24, // triggers deferred at the RPC limit
    QZCL_ST_n_ra_out_of_seq = 25,  // fallbacks
};

// Context flags.
#define QZCL_RA_DONE 0x1u
#define QZCL_RA_READY 0x2u

// One read-ahead call (from the file's read-context pool).
typedef struct qzcl_ra_ctx {
    dl_elem_t link;   // in the file's ra_list; poisoned while unlinked
    dl_list_t pages;
    qz_mutex_t mutex; // "qzcl ra ctx mutex"
    qz_uint32_t flags;
    qz_uint32_t count;   // bytes available in the pages
    qz_uint64_t offset;  // file offset of the next unread byte
    qz_uint32_t waiters;
    qz_cond_t cond;      // "qzcl ra ctx cond"
    qz_err_t *err;       // &err_rec or none
    qz_uint64_t first_consumed; // bytes of the first page already handed out
    qzcl_file_t *file;
    qz_uint64_t send_time; // monotonic microseconds
    // Kept beside the fields above: the completion's error (records of the
    // polling thread's stack do not outlive it) and the pages as sent.
    qz_err_t err_rec;
    qz_uint32_t sent_pages;
} qzcl_ra_ctx_t;

// The read state of an open file, made on first need and released with
// the slot.
// Read-ahead is on while the file's ra_on (set by the open) is.
typedef struct qzcl_file_read {
    qz_uint32_t ra_stopped; // atomic: end of file, failure or switched off
    qz_uint32_t ra_started;
    qz_pool_t *ctx_pool;    // "qzcl_file_read_ctx_pool"
    dl_list_t decomp_pages;
    qz_uint64_t bytes_requested, bytes_read; // atomic: readers share a pin
    qz_uint64_t last_sync_end;
    qz_uint32_t readext_opts;
    // Read-ahead.
    qz_uint64_t ra_file_size;
    dl_list_t spare_pages;
    qz_uint64_t ra_offset, ra_start;
    qz_uint32_t ra_unit;
    qz_uint32_t ra_count; // bytes of calls outstanding, under the file's ra_mutex
    qz_uint32_t ra_err;   // atomic
    qz_uint32_t ra_moved;
    qz_cond_t ra_cond;
    qz_uint32_t ra_waiters;
    qz_uint32_t async_reads; // asynchronous reads outstanding (atomic)
    // Counted by the remote layer's extended read (replies, bytes on the
    // wire, bytes of file data, expansions of compressed replies).
    qz_uint64_t readext_replies, wire_bytes, remote_read_bytes, read_seq;
    // Contention of the freed contexts' locks ("qzcl ra ctx mutex"), added
    // up as each context goes (atomic).
    qz_uint64_t ctx_lock_contended, ctx_lock_wait_cycles;
    // Detection.
    apd_fctx *apd;
    qz_uint32_t cur_pattern;
} qzcl_file_read_t;

// The file's read state, made when missing (null without memory).
qzcl_file_read_t *qzcl_file_read_state(qzcl_file_t *file);
// Releases the read state with the slot (entered with "qzcl mutex" held):
// logs the access-pattern summary, returns the pages of contexts, spare and
// decompression pages, frees the context pool and the detector.  Kept
// (logged) while read-ahead calls are still outstanding.
void qzcl_read_file_release(qzcl_file_t *file);
// Bytes asked of and delivered by reads of the file so far.
void qzcl_read_counters(qzcl_file_t *file, qz_uint64_t *requested, qz_uint64_t *read);

// ---- What the remote layer's reads use (its file-operations table) ----

// Fills the read members of the remote layer's view of an open file: its
// connection and handle, the decompression pages as the extended read's
// spare list (8 pages on a file opened for compressed reads, else none),
// and the extended read's counters.  Leaves the write members alone.
// False, with nothing filled, when the file has no read state (it has not
// been read).
bool qzcl_read_file_view(qzcl_file_t *file, qzcl_remote_file_view_t *out);
// The file and the page list of a read-ahead context (qzcl_ra_ctx_t), as
// the asynchronous extended read's completion needs them.
bool qzcl_read_ra_view(void *ra_ctx, qzcl_file_t **file, dl_list_t **pages);

// ---- The read call ----

qz_err_t *qzcl_pread(qz_int32_t fd, dl_list_t *pages, qz_uint32_t count, qz_uint64_t offset,
                     qz_uint32_t *bytes_read);
// Polls until no asynchronous read of the file is outstanding (at close);
// gives up (logged) after 300 seconds or at the API deadline.
void qzcl_pread_async_drain_pending(qzcl_file_t *file);

// ---- Detection ----

void qzcl_init_apd_defaults(qzcl_conn_t *conn);
// Builds the file's detector from the connection's settings (clamped
// copies); switches read-ahead on unless the file disables it.
// 5001 when the read state cannot be made.
qz_err_t *qzcl_init_apd_ctx(qzcl_conn_t *conn, qzcl_file_t *file);
void qzcl_apd_update_access(qzcl_file_t *file, qz_uint64_t offset, qz_uint32_t count);
void qzcl_print_apd_summary(qzcl_file_t *file);
// The same for a detector alone (the release of a slot logs it).
void qzcl_print_apd_summary_of(apd_fctx *apd);
// The summary as qzcl_print_apd_summary logs it; the length.
size_t qzcl_apd_summary_text(qzcl_file_t *file, char *buf, size_t size);

// ---- Read-ahead ----

qzcl_ra_ctx_t *qzcl_alloc_ra_ctx(qzcl_file_t *file);
void qzcl_free_ra_ctx(qzcl_ra_ctx_t *ctx);
void qzcl_trigger_readahead(qzcl_conn_t *conn, qzcl_file_t *file);
void qzcl_trigger_sn_readahead(qzcl_conn_t *conn, qzcl_file_t *file);
void qzcl_trigger_sn_readahead_readext(qzcl_conn_t *conn, qzcl_file_t *file);
void qzcl_read_async_cb(void *ctx, qz_err_t *err, qz_uint32_t bytes);
qz_err_t *qzcl_get_readahead_data(qzcl_file_t *file, dl_list_t *pages, qz_uint32_t count, qz_uint64_t offset,
                                  qz_uint32_t *bytes_done, qz_uint32_t *fallback);
void qzcl_ra_cleanup(qzcl_file_t *file, qz_uint32_t drain);
qz_err_t *qzcl_ra_drain_pending(qzcl_file_t *file);
// Bytes of read-ahead calls outstanding (ra_count).
qz_uint32_t qzcl_ra_outstanding(qzcl_file_t *file);
