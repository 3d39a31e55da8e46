// The appliance's vendor procedures of files, reads, writes, attributes
// and deduplication support: the twins of the standard procedures, the
// extended read with compressed replies, enhanced create and write,
// symbolic links, located and extended attributes, the include, checksums
// and marker records.  What they answer beyond the namespace is set per
// server here (tests change it between calls).  Compression, checksums and
// access rights are computed here, with zlib and code of this file's own.
#pragma once

#include "appliance/qzsim_server.h"
#include "appliance/qzsim_wire.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qzsim {

struct vendor_settings {
    // The compression type of READEXT replies (2: none; 1 lz, 3/5/6 gz, 4 smk).
    std::uint32_t comp_type = 2;
    int gz_tuned_level = -1;
    // Applied to a vendor procedure's result before it is encoded: the
    // hostile answers (procedure number, result record).
    std::function<void(std::uint32_t proc, void *res)> rewrite;
    // ENHANCED_WRITE replies carry these ext_words (the redirection mark [1]).
    std::vector<std::uint32_t> write_reply_words;
    // READEXT replies carry these reply_flags.
    std::vector<std::uint32_t> readext_reply_flags;
    // GETATTR_V2: the node that holds a file's data (by file id); a call
    // taken by another node is answered 5545 with the owner's location.
    std::map<std::uint64_t, int> owner_node;
    // Include answers.
    std::uint32_t new_stream = 9;
    std::uint32_t max_len_mib = 4;
    std::uint32_t msec = 7;
    std::uint32_t include_status = 0;
    // MARKER_INFO answers this record.
    qzp_marker_info marker_info{};
    // Storage-unit figures (STU_INFO).
    std::uint64_t su_size[7] = {1000, 100, 300, 30, 0, 0, 77};
    std::int32_t su_streams[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
};

// The settings of a server's vendor procedures; change them under mu.
struct vendor_state {
    std::mutex mu;
    vendor_settings s;
};
vendor_state &vendor(server &s);

void register_vendor_procs(server &s);

// The appliance's own codecs and checksums.
std::vector<std::uint8_t> sim_lz_encode(const std::uint8_t *p, std::size_t n);
bool sim_gz_encode(const std::uint8_t *p, std::size_t n, int level, std::vector<std::uint8_t> *out);
// CRC-32C without initial or final inversion, bit by bit (continued from
// the register crc); XOR of the little-endian 32-bit words (a short tail as
// a zero-padded word).
std::uint32_t sim_crc32c(const std::uint8_t *p, std::size_t n, std::uint32_t crc = 0);
// The same through its tables only (what runs without the instruction).
std::uint32_t sim_crc32c_table(const std::uint8_t *p, std::size_t n, std::uint32_t crc = 0);
std::uint32_t sim_xor32(const std::uint8_t *p, std::size_t n);

}  // namespace qzsim
