// A double of the remote operations and of the client core for the
// deduplicating stream's unit tests.
//
// The remote side is a small appliance of its own: streams by index, a
// segment store keyed by the 24-byte fingerprint, shared by all files. It
// checks what it receives without the library's dedup code: fingerprints
// are SHA-1 (OpenSSL EVP) of H|D|H, checksums its own bitwise CRC-32C and
// XOR32, gz data inflated by zlib, none copied; lz and smk data are decoded
// with the library's own codec (the one shortcut). Synchronous calls arrive
// through qzcl_do_nfs_proc, each argument record encoded to XDR and decoded
// again into the appliance's own copy; asynchronous SEND_SEGS arrive over a
// real RPC client on loopback (a scripted peer) and are decoded likewise.
//
// The client-core side registers the stream's operations table over fake
// file and connection records; waits poll the real RPC client.
//
// The definitions of library calls are weak: where the real remote layer is
// linked in, it wins.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dedup/stream/qzcl_qzcp.h"

// The open reply the appliance gives, and its behaviour.
struct qzs_profile {
    qz_uint32_t qzcp_version = 3;
    qz_uint32_t server_ref_limit = 500;
    qz_uint32_t anchor_version = 3;
    qz_uint32_t comp_type = 3;
    qz_uint32_t max_data = 1u << 20;
    qz_uint32_t seg_min = 1024, seg_avg = 2048, seg_max = 8192, anchor_size = 48;
    qz_uint32_t restart_interval = 1u << 20;
    qz_uint32_t t1_fanout_max = 0;
    qz_uint32_t max_refs_per_send = 0;
    qz_uint64_t start_offset = 0;
    qz_uint32_t chksum_algo = 2;
    qz_uint32_t prior_chksum = 0;
    qz_uint32_t reentry = 0;
    qz_uint32_t caps = 0;       // connection capability bits (0x10, 0x40, 0x80)
    qz_uint32_t version = 40;   // appliance protocol version
    bool scale_out = false;
};

// Counted rules: the next `count` calls of procedure `proc` answer `status`
// (0 with hold: no missing references and the same pending count). 62 is
// the asynchronous SEND_SEGS (answered after the data was taken in), 162 a
// resent one; 1000 + proc makes the call fail over (HA recovery ran), 1055
// the include's.
struct qzs_rule {
    qz_uint32_t proc;
    qz_uint32_t status;
    int count;
    bool hold = false;
    bool bump_reconnect = false; // the connection was re-established during the call
    bool applied = false;        // SEND_REFS: the references are taken in before the answer
};

// The fake client core's file record (its fields as the stream sees them).
struct qzs_file_record {
    qzcl_fh_t fh{};
    std::string path;
    qz_uint32_t open_flags = 0, open_state = 0;
    void *qzcp_ctx = nullptr;
    qz_int32_t last_error = 0;
    qz_uint32_t ha_on = 0, ha_state = 0;
    qz_uint64_t ha_owner = 0;
    qz_uint32_t ha_failover_cnt = 0;
    qz_uint64_t ha_synced = 0;
    qz_uint32_t async_pending = 0;
    qz_marker_ctx_t *marker = nullptr;
    qz_marker_stats_t mstats{};
    qz_uint64_t recorded_size = 0;
    qz_uint32_t fss = 5, fbu = 0, keep_open = 0, reentry_flag = 0, reentry_count = 0;
    qz_uint64_t st_total[QZCL_FST_COUNT]{}, st_run[QZCL_FST_COUNT]{};
    qz_uint32_t saved_chksum = 0, include_stream = 0, include_seq = 0;
    qzcl_qzcp_file_fields_t ff{};
    qz_uint32_t free_bufs = 776;
};

class qzs_fake {
public:
    explicit qzs_fake(const qzs_profile &p = {});
    ~qzs_fake();
    qzs_fake(const qzs_fake &) = delete;
    qzs_fake &operator=(const qzs_fake &) = delete;

    qzs_profile profile;
    struct qzcl_conn *conn();
    struct qzcl_file *file(int i = 0);
    qzs_file_record *rec(int i = 0);
    // A second file on the same connection.
    int add_file(const std::string &path);
    qzcl_fh_t *fh(int i = 0);

    // Pages holding data (32 KiB each, the last partly filled), as the
    // client core hands them over.
    dl_list_t *pages(const std::vector<qz_uint8_t> &data);
    // Open / write / close through the stream's entry points.
    qz_err_t *open(int i = 0, qz_uint32_t flags = QZCL_OF_KRN);
    qz_err_t *write(const std::vector<qz_uint8_t> &data, qz_uint64_t offset, int i = 0, qz_uint32_t *written = nullptr);
    qz_err_t *close(int i = 0, qz_uint32_t keep = 0);
    qzcl_qzcp_ctx_t *ctx(int i = 0);

    void add_rule(const qzs_rule &r);
    // Asynchronous SEND_SEGS replies are held back while set.
    void hold_async(bool hold);
    // Drops the loopback connection (the next send or poll fails).
    void drop_connection();

    // What the appliance holds.
    std::vector<qz_uint8_t> file_bytes(int i = 0);
    bool closed(int i = 0);
    qz_uint32_t close_checksum(int i = 0);
    qz_uint64_t segs_received_bytes() const;   // data bytes of SEND_SEGS (uncompressed)
    qz_uint64_t segs_messages() const;
    qz_uint64_t refs_received() const;          // references taken in by SEND_REFS
    qz_uint64_t duplicates() const;             // SEND_SEGS answered 17
    std::vector<std::string> calls() const;     // "57", "59", ...: procedures in order
    std::vector<std::string> errors() const;    // what the appliance refused
    // The include flags and counter values the include wrapper sent.
    std::vector<qz_uint32_t> include_flags() const;
    std::vector<qz_uint32_t> include_seqs() const;
    qz_uint64_t stat(const std::string &name) const; // connection statistics
    qz_uint64_t bounces() const;
    qz_uint32_t max_outstanding() const;      // most sends in flight at once
    std::vector<std::string> log_lines() const;
    qz_uint32_t live_pages() const;             // pages handed out and not yet freed
    // Called on every RECV_REFS answered by a hold rule (tests move a fake
    // clock there).
    std::function<void()> on_hold;

    struct impl;
    std::unique_ptr<impl> d;
};

// The one fake of the process (the weak remote calls find it here).
qzs_fake *qzs_current(void);

// What the stream's unit tests link in place of the remote operations
// (tests/dedup/stream/qzcl_stream_remote_calls.cpp forwards to these).
qz_err_t *qzs_do_nfs_proc(struct qzcl_conn **conn, qzcl_nfs_stub_t stub, void *args, enum clnt_stat *rpc_stat,
                          void *res, int use_root, const char *log_name, qz_uint32_t proc);
qz_err_t *qzs_nfs_getmarkerinfo(struct qzcl_conn **conn, qzp_marker_info *info, qz_uint32_t idx);
qz_err_t *qzs_nfs_send_marker_stats(struct qzcl_conn **conn, const qzcl_fh_t *fh, const qz_marker_stats_t *stats);
qz_err_t *qzs_nfs_include(struct qzcl_conn **conn, const qzcl_fh_t *fh, const qzcl_fh_t *src, qz_uint64_t to_offset,
                          qz_uint32_t flags, qz_uint32_t *stream, qz_uint32_t n, const qzp_extent *extents,
                          qz_uint32_t *checksum, qz_uint64_t *result1, qz_uint64_t *result2, qz_uint64_t *max_len,
                          qz_uint32_t *counter);
qz_err_t *qzs_nfs_getattr(struct qzcl_conn **conn, const qzcl_fh_t *fh, qzcl_stat_t *attr);
qz_err_t *qzs_nfs_bounce_connection(struct qzcl_conn *conn);
