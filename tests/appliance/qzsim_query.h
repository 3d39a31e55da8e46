// The appliance's small queries and storage units: server properties,
// stream counts, replication peers, storage units (create, delete, rename,
// list), events, the Fibre-Channel server name, test points and the trace
// configuration with the trace buffers it receives.  What they answer is
// set per server here (tests change it between calls, under mu).
#pragma once

#include "appliance/qzsim_server.h"
#include "appliance/qzsim_wire.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qzsim {

// One trace buffer as the appliance received it (already decompressed
// when it could be).
struct fisl_log {
    std::uint32_t version = 0, word1 = 0, text_len = 0, comp_type = 0;
    std::vector<std::uint8_t> data;  // as sent
    std::string text;                // the decoded text, empty when it did not decode
};

// One test point as received.
struct test_point {
    std::uint32_t kind = 0, word = 0;
    std::string name;
};

struct query_settings {
    // GETPROPERTY (39).
    bool prop_enabled = true;
    bool prop_flag = true;
    std::uint32_t prop_value1 = 7, prop_value2 = 11;
    // Storage units by name (CREATE_SU, DELETE_SU, RENAME_SU, LIST_SU) and
    // the kind each was created with; a non-zero forced status answers
    // every storage-unit call.
    std::set<std::string> units;
    std::uint32_t su_status = 0;
    std::uint32_t last_list_kind = 0xFFFFFFFFu;
    // STREAM_COUNTS (46).
    std::uint32_t counts[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    std::uint32_t ext_counts[9] = {21, 22, 23, 24, 25, 26, 27, 28, 29};
    // GETLSUREPLICATION (49): (host, storage unit) pairs.
    std::vector<std::pair<std::string, std::string>> sources, targets;
    // GETEVENT (86).
    std::uint64_t event_value[3] = {0x1111, 0x2222, 0x3333};
    std::string event_text = "/su1/event/path";
    // GET_QFC_ATTR (106): the enabled word and the name.
    std::uint32_t qfc_enabled = 1;
    std::string qfc_name = "qfc-node-1";
    // GET_FISL_CONFIG (169).
    std::uint32_t fisl_version = 1;
    std::uint32_t fisl_comp = 3;
    std::uint32_t fisl_state[2] = {5, 6};
    std::uint64_t fisl_value[2] = {0x100000001ull, 42};
    // What arrived.
    std::vector<fisl_log> logs;
    std::vector<test_point> test_points;
    // Applied to a result before it is encoded: the hostile answers
    // (procedure number, result record).
    std::function<void(std::uint32_t proc, void *res)> rewrite;
};

struct query_state {
    std::mutex mu;
    query_settings s;
};
query_state &query(server &s);

void register_query_procs(server &s);

}  // namespace qzsim
