// The appliance's deduplicating-write streams: open, segment references,
// the references it lacks, segments, raw tail writes and close, with one
// segment store per appliance shared by every file and connection and keyed
// by the 24-byte fingerprint. The appliance checks what arrives on its own:
// it inflates segments with zlib, recomputes each segment's SHA-1 with
// OpenSSL and its checksum with its own code, refuses mismatches, and at
// close checks the length and the stream checksum of the assembled file.
// The assembled bytes land in the namespace as they become known, so that
// READ, READEXT and any NFSv3 client read back what was written.
#pragma once

#include "appliance/qzsim_server.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qzsim {

// What an open answers (tests change it between opens).
struct stream_settings {
    std::uint32_t open_status = 0;      // non-zero: every open fails with it
    std::uint32_t qzcp_version = 3;
    std::uint32_t server_max_refs = 500;
    std::uint32_t anchor_version = 3;
    std::uint32_t comp_type = 3;        // offered codec: 1 lz, 2 none, 3 deflate (zlib's default), 4 smk, 5 fast deflate, 6 deflate
    std::uint32_t max_data = 1u << 20;
    std::uint32_t seg_min = 1024;
    std::uint32_t seg_avg = 2048;
    std::uint32_t seg_max = 8192;
    std::uint32_t anchor_size = 48;
    std::uint32_t t1_seg_size = 1u << 20;
    std::uint32_t t1_fanout_max = 0;
    std::uint32_t max_refs_per_send = 0;
    std::uint32_t chksum_algo = 2;      // 1 XOR32, 2 CRC-32C
    bool start_at_size = false;         // continue an existing file from its end
    // Backup-format markers the appliance asks its clients to cut around:
    // the registry flag of a format it knows itself (0x200, the 96-byte
    // headers of "$CAN`"), or 0 for none (MARKER_INFO then answers the
    // vendor record as it stands). With a format named, MARKER_INFO answers
    // a record made for it, and every embedded marker reference is checked
    // to hold a marker of it. With capability 0x40 and t1_fanout_max set,
    // a SEND_REFS that brings a t1_seg_size span of a stream over
    // t1_fanout_max references is refused with 5048, taking nothing.
    std::uint32_t marker_algo = 0;
};

// What the appliance counts, over all its streams since the start.
struct stream_counters {
    std::uint64_t streams_opened = 0;
    std::uint64_t streams_closed = 0;       // closes that passed their checks
    std::uint64_t logical_bytes = 0;        // stream bytes accepted: references, raw writes, includes
    std::uint64_t refs_received = 0;        // references of SEND_REFS
    std::uint64_t duplicate_refs = 0;       // references whose segment the store held (or had asked for): not asked
    std::uint64_t refs_asked = 0;           // references answered as missing
    std::uint64_t segments_received = 0;    // segments accepted from SEND_SEGS
    std::uint64_t segment_bytes = 0;        // their bytes, decompressed
    std::uint64_t segment_wire_bytes = 0;   // their bytes as they travelled (compressed)
    std::uint64_t segments_refused = 0;     // segments of refused SEND_SEGS messages
    std::uint64_t duplicate_messages = 0;   // SEND_SEGS repeats answered 17
    std::uint64_t raw_write_bytes = 0;      // QZCP_WRITE bytes
    std::uint64_t include_bytes = 0;        // bytes included into streams
    std::uint64_t stored_segments = 0;      // segments the store holds
    std::uint64_t stored_bytes = 0;
    std::uint64_t failovers = 0;            // HA failover requests
    std::uint64_t streams_recovered = 0;    // streams put back to their synced offset
    std::uint64_t refused_ref_messages = 0; // SEND_REFS refused by a fault rule (fan-out), nothing taken
    std::uint64_t repeated_recv_answers = 0;  // RECV_REFS repeated after a lost reply, answered again
    std::uint64_t fanout_refusals = 0;      // SEND_REFS refused by the appliance's own fan-out limit
    std::uint64_t max_span_refs = 0;        // the most references taken in one t1_seg_size span of a stream
    std::uint64_t embedded_markers = 0;     // embedded references placed that hold a marker of the named format
    std::uint64_t foreign_embedded = 0;     // embedded references placed that do not
    std::uint64_t marker_stats_calls = 0;   // MARKER_STATS of a file with an open stream
    std::uint64_t markers_reported = 0;     // header markers of the named format those statistics counted
};

// An embedded marker reference as the appliance placed it.
struct placed_marker {
    std::uint32_t idx = 0;     // the stream
    std::uint64_t offset = 0;  // in the stream
    std::uint32_t size = 0;
    bool of_format = false;    // holds a marker of the named format
};
// The embedded references placed since the start, in the order placed
// (the first 65,536).
std::vector<placed_marker> placed_markers(server &s);

stream_settings get_stream_settings(server &s);
void set_stream_settings(server &s, const stream_settings &v);
stream_counters stream_counts(server &s);
// One line "streams_opened=N logical_bytes=N ..." for logs and qzsim.
std::string stream_counts_text(const stream_counters &c);
// Streams opened and not closed.
std::size_t open_streams(server &s);

// The failover time HA_RECOVERY reports from now on (an HA pair's failover
// sets it, as a failover request does).
void set_failover_time(server &s, std::uint64_t t);

// Registers 57, 58, 59, 61, 62, 92 and 131 (HA recovery), and wraps 55 so that an include
// into a stream moves the stream on, 73 for the named marker format and 74
// to count what the statistics report. Called after the vendor procedures.
void register_stream_procs(server &s);

}  // namespace qzsim
