// The deduplicating write stream of one file: pages in, segment references
// out, only the segments the appliance lacks compressed and sent
// asynchronously, acknowledged cumulatively, resent in order after a
// bounce, closed with the stream's checksum.
#pragma once

#include <rpc/rpc.h>

#include "dedup/codec/qz_comp.h"
#include "dedup/marker/qz_marker.h"
#include "dedup/segment/seg_anchor.h"
#include "dedup/segment/seg_common.h"
#include "dedup/stream/qzcl_qzcp_core_ops.h"
#include "proto/ksv_common.h"
#include "remote/qzcl_nfs3.h"
#include "runtime/qz_list.h"
#include "runtime/qz_mutex.h"
#include "runtime/qz_page.h"

// Declares the state and the calls of a write stream that turns a file's pages into segment
// references and sends the appliance the segments it asks for. One context per open file holds the
// offsets, rings, buffers, send slots and sequence numbers that the calls share. Open creates the
// context, has it sized from the appliance's reply and attaches it to the file. Close drains it
// and then either frees it or keeps it for further writes. Because sends complete asynchronously,
// the context has to outlive each call in flight.
struct qzcl_conn;
struct qzcl_file;

#define QZCL_QZCP_CTX_MAGIC 0x51435058u
#define QZCL_QZCP_NO_IDX 65535u
#define QZCL_QZCP_SLOTS 64u
// One below the slot count. Open passes it to the client core as the connection's limit on
// outstanding calls, so a larger value must still fit QZCL_QZCP_SLOTS.
#define QZCL_QZCP_MAX_RPCS 63u
// Caps the client window however many HA buffers there are, and so bounds the rings and staging
// buffers, which are sized from that window.
#define QZCL_QZCP_WINDOW_MAX 2048u
// Used when the open reply gives 0 references per send.
#define QZCL_QZCP_DEFAULT_REFS_PER_SEND 219u
// Wire bytes counted per message (the appliance's estimates).
#define QZCL_QZCP_WIRE_SEND_REFS 160u
#define QZCL_QZCP_WIRE_RECV_REFS 140u
#define QZCL_QZCP_WIRE_SEND_SEGS 156u

// One record of every ring of the stream.
struct qzcl_qzcp_seg_t {
    seg_ref_t ref;
    qz_pointer_t data_pp;
    qz_pointer_t right_pp;  // LEFT: the group's right part
    qz_uint32_t right_size; // LEFT: size of the right part
    qz_uint32_t seq;        // the SEND_SEGS message that carried it
    qz_uint64_t offset;
};
static_assert(offsetof(qzcl_qzcp_seg_t, ref) == 0, "records start with their reference");

// A stopwatch in processor cycles.
struct qzcl_qzcp_sw_t {
    qz_uint64_t start;
    qz_uint64_t total;
};
// Indexes into the sw array of the statistics. QZSW_COUNT is its length, so a new stopwatch goes
// before it.
enum { QZSW_OPEN, QZSW_ANCHOR, QZSW_FP, QZSW_SEND_REFS, QZSW_PAUSE, QZSW_RECV_REFS, QZSW_COMPRESS, QZSW_SEND_SEGS,
       QZSW_INCLUDE, QZSW_WRITE, QZSW_CLOSE, QZSW_TOTAL, QZSW_COUNT };

// Covers the time since the open or the latest kept close: a close that keeps the stream zeroes
// the whole block, stopwatches included.
struct qzcl_qzcp_stats_t {
    qz_uint64_t n_segments, n_identical_segments, n_bytes, n_identical_bytes, n_include_bytes, n_post_lc_bytes,
        n_wire_bytes, n_embedded_markers, n_inlined_markers;
    qz_uint64_t close_counters[5];
    qz_uint64_t run_identical_bytes, run_identical_segments;
    qz_uint64_t n_resegmentations, n_partial_marker_not_sent, n_forced_resegmentations;
    qz_uint64_t n_open_file_calls, n_send_refs_calls, n_pauses, n_recv_refs_calls, n_compress_calls,
        n_send_segs_calls, unused, n_write_calls, n_close_file_calls;
    qzcl_qzcp_sw_t sw[QZSW_COUNT];
};

// One asynchronous SEND_SEGS: its arguments and the word its status is
// decoded into.
struct qzcl_qzcp_slot_t {
    // Stored in the context because the reply arrives after the sender has returned; freeing the
    // context with a call in flight would leave its completion writing to freed memory.
    QZP_SEND_SEGS3args args;
    nfsstat3 status;
};

// A second ring and second buffers, sized like the stream's own, so that a resend does not have to
// overwrite what normal sending has staged.
struct qzcl_qzcp_resend_t {
    qz_ringbuf_t *segs_to_send_rb;
    seg_ref_t *refs;
    qz_uint8_t *seg_data;
    qz_uint8_t *comp_buf;
    qz_uint32_t seq; // next acknowledgement expected
};

// The checksum block saved and restored whole around a fan-out.
struct qzcl_qzcp_chk_block_t {
    seg_chksum_ctx_t chksum_ctx;
    qz_uint32_t chksum_disabled;
};

// Must be zeroed, with conn, file and ff set, before qzcl_qzcp_ctx_init runs. Teardown tells built
// parts from missing ones by null pointers and mutex_made.
struct alignas(16) qzcl_qzcp_ctx_t {
    struct qzcl_conn *conn; // first word: the context is a connection handle
    struct qzcl_file *file;
    qz_uint32_t magic;
    qz_uint32_t qzcp_version;
    qz_uint32_t anchor_restart_interval;
    // Zero when the connection's capabilities lack markers, which also makes the window check at
    // init pass.
    qz_uint32_t t1_fanout_max;
    qz_uint32_t seg_min_size, seg_avg_size, seg_max_size;
    qz_uint32_t anchor_size, anchor_version;
    // seg_data_size is seven eighths of max_data_size, with the division done first: 1000 gives
    // 125 * 7 = 875, and so does 1001.
    qz_uint32_t max_data_size, seg_data_size, max_refs_per_send;
    qz_uint32_t detect_markers, marker_capable, check_sends;
    qz_uint32_t pause_anchoring;
    qzcl_qzcp_chk_block_t chk;
    qz_mutex_t async_mutex; // "qzcp async rpc mutex"
    qz_int32_t eno;
    dl_list_t page_list;
    qz_pointer_t write_pp;
    qz_uint64_t write_offset;
    // When set, a close uses the file's recorded size as its end offset if that lies beyond
    // write_offset.
    qz_uint32_t offset_rebased;
    ssa_fenv_t *fenv;
    qz_uint64_t anchor_offset, prev_anchor_offset;
    qz_pointer_t anchor_pp, prev_anchor_pp;
    alignas(16) seg_fp_batch_t fp_batch;
    qz_uint64_t send_offset;
    qz_ringbuf_t *refs_anchored_rb, *refs_to_send_rb;
    // window_reserve and client_window add up to server_ref_limit; refs_window starts at the full
    // limit.
    qz_uint32_t window_reserve, server_ref_limit, refs_window, client_window;
    qz_uint32_t num_refs_pending_at_server;
    qz_uint64_t recv_retry_at;
    qz_ringbuf_t *segs_to_send_rb;
    qz_uint32_t partial_marker_held;
    seg_ref_t *refs_staging;
    qz_uint8_t *seg_data;
    qzlc_compressor_t *compressor;
    qz_uint8_t *comp_buf;
    qz_uint32_t comp_buf_size;
    qzcl_qzcp_stats_t stats;
    qzcl_qzcp_slot_t send_slots[QZCL_QZCP_SLOTS];
    qz_uint32_t slot_seq[QZCL_QZCP_SLOTS]; // seg_seq of the call in flight, 0 free
    qzcl_qzcp_resend_t resend;
    qz_uint32_t ctx_idx;
    // All three start at 1. For seg_seq this matters because 0 in slot_seq marks a free slot.
    qz_uint32_t seg_seq, send_refs_seq, recv_refs_seq;
    qz_uint32_t retry_count, print_value;
    // The open fills this in only for an HA file whose size at the appliance differs from the
    // start offset in the reply.
    qz_uint64_t synced_offset;
    qz_uint32_t client_fanout, server_fanout_forced_reseg;
    qz_uint64_t forced_reseg_offset;
    qz_uint32_t send_segs_recovery_needed;
    qz_uint32_t chksum_flags;
    // Keeps teardown from destroying a mutex that was never initialised or is already gone.
    qz_uint32_t mutex_made;
    // Borrowed from the client core and never freed here; valid while the file is open.
    const qzcl_qzcp_file_fields_t *ff;
};
static_assert(offsetof(qzcl_qzcp_ctx_t, conn) == 0, "the context serves as the engine's connection handle");

// ---- Entry points the client core calls ----
qz_err_t *qzcl_qzcp_open(struct qzcl_conn **conn, qzcl_fh_t *fh, struct qzcl_file *file, qz_uint32_t open_flags);
// On failure it undoes its own partial work; the caller still owns and frees the context's memory.
qz_err_t *qzcl_qzcp_ctx_init(qzcl_qzcp_ctx_t *ctx, const QZP_OPEN_FILE3res *res);
void qzcl_qzcp_ctx_destroy(qzcl_qzcp_ctx_t *ctx);
void qzcl_qzcp_cleanup(struct qzcl_file *file);
// A nonzero keep leaves the context attached for more writes, but only where the appliance's
// version allows it.
qz_err_t *qzcl_qzcp_close(struct qzcl_conn *conn, struct qzcl_file *file, qz_uint32_t keep);
qz_err_t *qzcl_qzcp_commit(struct qzcl_conn *conn, struct qzcl_file *file, qz_uint32_t no_keep);
qz_err_t *qzcl_qzcp_pwrite(struct qzcl_conn *conn, struct qzcl_file *file, dl_list_t *pages, qz_uint32_t count,
                           qz_uint64_t offset, qz_uint32_t *written);
qz_err_t *qzcl_qzcp_include(struct qzcl_conn *conn, struct qzcl_file *src, struct qzcl_file *dst, qz_uint64_t offset,
                            qz_uint32_t flags, qz_uint32_t n, qzp_extent *extents, qz_uint32_t checksum,
                            qz_uint32_t chksum_algo, qz_uint64_t *length, qz_uint64_t *word1, qz_uint64_t *word2);
qz_err_t *qzcl_qzcp_checksum_file(struct qzcl_file *file, qz_uint32_t *checksum, qz_uint32_t *flags,
                                  qz_uint32_t *offset);
qz_uint32_t is_true_overwrite(struct qzcl_file *file, qz_uint64_t offset);
qz_err_t *qzcl_qzcp_send_file_recover(struct qzcl_file *file, qz_uint32_t reconnect);
qz_err_t *qzcl_retry_send_loop(struct qzcl_file *file);
qz_err_t *qzcl_qzcp_ha_save_state(struct qzcl_file *file);
qz_err_t *qzcl_qzcp_ha_reset_state(struct qzcl_file *file, qz_uint64_t offset);
qz_errno_t qzcl_qzcp_get_ctx_idx(struct qzcl_file *file, qz_uint32_t *idx);
qz_uint64_t qzcl_qzcp_get_sync_offset(struct qzcl_file *file);
qz_err_t *qzcl_qzcp_ha_failover_qzr(struct qzcl_conn **conn);
qz_err_t *qzcl_qzcp_ha_failover_time(struct qzcl_conn **conn, qz_uint64_t *time);
qz_err_t *qzcl_qzcp_ha_recovery(struct qzcl_conn **conn, qz_uint32_t count, qz_uint32_t *indexes, qz_uint32_t option);

// ---- Inside the stream ----
qz_err_t *qzcl_qzcp_anchor(qzcl_qzcp_ctx_t *ctx, qz_uint32_t *new_refs, qz_uint32_t force);
void qzcl_qzcp_transfer_refs(qzcl_qzcp_ctx_t *ctx);
qz_err_t *qzcl_qzcp_ref_pages(qz_pointer_t *pp, qz_uint32_t n);
qz_err_t *qzcl_qzcp_free_pages(qz_pointer_t *pp, qz_uint32_t n, qz_uint32_t all);
void qzcl_qzcp_ref_seg_pages(qzcl_qzcp_seg_t *rec);
void qzcl_qzcp_free_seg_pages(qzcl_qzcp_seg_t *rec);
void qzcl_qzcp_pause(qzcl_qzcp_ctx_t *ctx);
qz_err_t *qzcl_qzcp_send_segs(qzcl_qzcp_ctx_t *ctx, seg_ref_t *refs, qz_uint32_t n);
void qzcl_qzcp_send_segs_complete(CLIENT *cl, uint32_t proc, void *args, void *res, void *cb_arg, struct rpc_err err);
qz_err_t *qzcl_qzcp_send_segs_recover(qzcl_qzcp_ctx_t *ctx, qz_uint32_t reconnect);
qz_err_t *qzcl_qzcp_send_file_loop(qzcl_qzcp_ctx_t *ctx, qz_uint32_t force);
qz_err_t *qzcl_qzcp_send_refs(qzcl_qzcp_ctx_t *ctx, qz_uint32_t n, qz_uint32_t window, qz_uint32_t *sent,
                              qz_uint32_t again);
qz_err_t *qzcl_qzcp_recv_refs(qzcl_qzcp_ctx_t *ctx, seg_ref_t *buf, qz_uint32_t *count, qz_uint32_t *window,
                              qz_uint32_t *pending);
void qzcl_qzcp_reset_rb_on_fanout(qzcl_qzcp_ctx_t *ctx);
qz_err_t *qzcl_qzcp_flush_refs(qzcl_qzcp_ctx_t *ctx);
qz_err_t *qzcl_qzcp_write(qzcl_qzcp_ctx_t *ctx, qz_uint64_t offset, qz_uint64_t length, const qz_uint8_t *data);
void print_qzcl_qzcp_ctx_details(const qzcl_qzcp_ctx_t *ctx);
