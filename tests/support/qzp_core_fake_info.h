// The core double's stream information and file locations: what each call
// was handed ("stream_info 5 1 tag=42 su1": slot, kind, tag, path;
// "node_id 0", "location 6 su1/f"), the node and location it answers,
// and a scripted error per call name.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/qzp_core_calls.h"
#include "runtime/qz_types.h"

struct qzp_info_fake {
    std::mutex mu;
    std::vector<std::string> calls;
    std::map<std::string, qz_errno_t> fail;  // "stream_info", "node_id", "location"
    qzcl_node_id_t node{7, "node-seven"};
    qzcl_file_location_t location{1, "10.0.0.1", "10.0.0.1"};
};

// Emptied to succeed at everything (call with qzp_core_fake_reset).
qzp_info_fake &qzp_info_fake_reset(void);
qzp_info_fake &qzp_info_fake_get(void);
