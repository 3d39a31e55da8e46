// The appliance's side of connecting and describing a client: the
// information answer (procedure 44, with capability words and
// interface-group addresses scripted per call), the log line (52) and the
// client description (53), both decoded and recorded, the system
// information (70, 163) and the appliance-wide attribute read (132,
// sub-operation 4).  Settings live per server.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "appliance/qzsim_proc.h"

namespace qzsim {

struct client_info_record {
    std::uint32_t cpu_count = 0;
    std::uint64_t mem_size = 0;
    std::uint32_t tls_on = 0, stream_feature = 0, transport = 0, fips_mode = 0, desc_version = 0;
    std::string client_host, lib_version, os_version, app_version;
};

struct log_record {
    std::uint32_t level = 0, code = 0;
    std::string text;
};

struct connect_settings {
    std::uint32_t cap_flags = 0;
    std::uint32_t cap_flags2 = 0;
    std::uint32_t server_timeout = 0;
    // Interface-group addresses offered by successive information answers
    // (the last one repeats; none: zeros).
    std::deque<std::array<std::uint8_t, 4>> ifgroup_v4;
    std::deque<std::array<std::uint8_t, 16>> ifgroup_v6;
    bool send_apd = true;  // the access-pattern words (ten)
    std::array<std::uint32_t, 10> apd{0, 1 << 20, 0, 0, 1, 16, 95, 5, 90, 0};
    std::string os_version = "Orvalta OS 7.4.0.0";
    std::string text1 = "qzsim", text2 = "qzsim-system";
    std::string node_name = "qzsim-0";
    std::uint32_t node_id = 0;
    std::map<std::string, std::string> conn_xattrs;  // name -> value (sub-operation 4)
};

// The server's settings and what it recorded.
connect_settings connect_settings_of(server &s);
void set_connect_settings(server &s, const connect_settings &c);
// Adds capability bits to the server information later connects get.
void offer_caps(server &s, std::uint32_t caps);
std::vector<client_info_record> client_infos(server &s);
std::vector<log_record> log_lines(server &s);
// The information requests (procedure 44) as received.
struct info_request_record {
    std::uint32_t word1 = 0, word2 = 0;
    std::string client_host;
    std::array<std::uint8_t, 4> addr2{}, addr3{}, addr4{};
};
std::vector<info_request_record> info_requests(server &s);

void register_connect_procs(server &s);

}  // namespace qzsim
