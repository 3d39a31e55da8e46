// The appliance's metadata and administrative procedures: snapshots of a
// storage unit (directories under "<su>/.snapshot/<name>"), retention
// (set-how 2/3/4 in a SETATTR's access time, information versions 1-4),
// tiers and moves between them, the access tokens it issues, HA
// information (versions 2 and 3), the lookup service (flags 1 and 2,
// alternatives, request versions 1 and 2), tag locations, extended
// attributes (sub-operations 0-4), security descriptors and metadata tags.
// What they answer is set per server here (tests change it under mu).
#pragma once

#include "appliance/qzsim_server.h"
#include "appliance/qzsim_wire.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qzsim {

struct snapshot_rec {
    std::int64_t retention = 0;
    std::uint64_t value = 0;
    std::int64_t time1 = 0, time2 = 0;
    std::uint32_t word = 0;
};

struct retention_rec {
    std::uint32_t how = 0;  // the SETATTR's set-how word
    std::uint32_t seconds = 0;
};

struct tier_move {
    std::uint32_t dest = 0;
    std::uint64_t moved = 0;
    std::uint32_t state = 1;
};

struct mdtag_rec {
    std::uint32_t type = 0;
    std::uint64_t int_value = 0;
    std::vector<std::uint8_t> bytes;  // a string (with its terminator) or a blob
};

struct location_rec {
    std::string host, value;
};

struct meta_settings {
    // Snapshots by storage unit and name; a non-zero forced status answers
    // every snapshot call.
    std::map<std::string, std::map<std::string, snapshot_rec>> snapshots;
    std::uint32_t snap_status = 0;
    std::uint64_t list_value[3] = {0, 0x22, 0x33};

    // Retention set through SETATTR, by file id; the state words the
    // information answers carry (file state from the file's retention when
    // file_state is all ones); the answer's version (0: the one asked).
    std::map<std::uint64_t, retention_rec> retention;
    std::uint32_t sys_state = 0x1, su_state = 0x100003, file_state = 0xFFFFFFFFu;
    std::uint64_t ret_values[2] = {0x1111, 0x2222};
    std::int64_t ext_values[3] = {-1, 2, -3};
    std::uint32_t ext_states[2] = {7, 8};
    std::uint32_t retention_answer_version = 0;
    std::uint32_t retention_status = 0;

    // Tiers by path: the answer's single tier value and result words; moves
    // in progress; a non-zero forced status answers every tier call.
    std::uint32_t tier = 1;
    std::vector<std::uint32_t> tier_words = {11, 12, 13, 14};
    std::map<std::string, tier_move> moves;
    std::uint32_t tier_status = 0;

    // Tokens issued (as sent), the users of the last request, and a change
    // of length the next extension makes.
    std::set<std::string> tokens;
    std::vector<std::string> last_users;
    int extend_len_delta = 0;

    // HA: the highest answer version, a forced answer version (0: none),
    // the words and texts of the answer.
    std::uint32_t ha_max = 3, ha_answer_version = 0, ha_status = 0;
    // Word 1 (the local state) 0: no HA pair unless a test makes one.
    std::uint32_t ha_words[19] = {0, 0, 2, 1, 4, 5, 6, 7, 0, 9, 1, 3, 12, 13, 14, 0, 16, 1, 18};
    std::string ha_texts[2] = {"node-a", "node-b"};

    // The lookup service's answer: flag 1 with these locations, or 2; a
    // failure status with the flag the failing server served.
    std::uint32_t lookup_answered = 1, lookup_status = 0, lookup_served = 1;
    std::uint32_t lookup_answer_version = 1;
    location_rec primary{"node1.test", "/data/col1/su1"};
    std::vector<location_rec> alternatives;

    // Tag locations by file tag.
    std::map<std::uint64_t, std::pair<location_rec, location_rec>> tag_locations;

    // Extended attributes by file id (0: the connection's), the value a
    // generate answers.
    std::map<std::uint64_t, std::map<std::string, std::vector<std::uint8_t>>> xattrs;
    std::vector<std::uint8_t> generated = {'g', 'e', 'n'};

    // Security descriptors by file id, as the XDR bytes of qzp_sd.
    std::map<std::uint64_t, std::vector<std::uint8_t>> sds;

    // Metadata tags by path; capability bit 28 off refuses them.
    std::map<std::string, std::map<std::string, mdtag_rec>> tags;
    bool mdtag_capable = true;

    // Applied to a result before it is encoded (procedure, result record).
    std::function<void(std::uint32_t proc, void *res)> rewrite;
};

struct meta_state {
    std::mutex mu;
    meta_settings s;
};
meta_state &meta(server &s);

void register_meta_procs(server &s);

}  // namespace qzsim
