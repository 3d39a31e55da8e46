// An in-process double of the client-core and remote calls the Public API
// makes: it records each call with its arguments and answers with scripted
// results. Its calls are weak definitions, so a build with the real client
// core links that one instead; qzp_core_fake_reset() pulls the double in.
// The API's unit tests link it in place of src/core and src/remote.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/qzp_core_calls.h"
#include "api/qzp_file.h"
#include "api/qzp_location_cache.h"
#include "runtime/qz_error.h"
#include "runtime/qz_types.h"

struct qzp_core_fake {
    struct fisl_send {
        qz_int32_t cd;
        std::string chunk;
    };
    // One call of qzcl_ksv2_connect_ext or qzcl_ksv2_connect_no_cred.
    struct connect_call {
        bool cred = false;  // false: the connect without credentials
        bool tls = false;
        qz_uint32_t auth_mode = 0, encr_strength = 0, cert_verify_flag = 0;
        std::string ca_file, client_cert, client_key, client_chain;
        std::string host, version_text, cl_info, user, password;
        qz_uint32_t major = 0, minor = 0;  // the client version
        qz_uint32_t client_type = 0, use_uid_gid = 0, uid = 0, gid = 0;
        int family = -1;
        // flags, slot parameter (reconnect minutes), connect flags (the node
        // flag), bind type.
        qz_uint32_t flags = 0, minutes = 0, node = 0, bind_type = 0;
        qz_int32_t cd = -1;  // the slot given out (-1: failed)
    };
    struct lookup_call {
        qz_int32_t cd;
        std::string host, su, user;
        qz_uint32_t flags;
    };
    // One scripted answer of qzcl_location_lookup.
    struct lookup_answer {
        qz_errno_t error = 0;
        qz_uint32_t type = 1;
        std::vector<std::string> nodes;
    };

    std::mutex mu;
    std::vector<fisl_send> fisl_sends;
    // Sends that succeed before every later one fails with fisl_send_error.
    int fisl_sends_ok = 1 << 30;
    qz_errno_t fisl_send_error = 5010;
    unsigned char fisl_config[32] = {};
    qz_errno_t fisl_config_error = 0;
    std::vector<qz_int32_t> fisl_config_calls;
    // The client parameters' trace-ring switch and size in MiB.
    qz_uint32_t fisl_param_on = 1;
    qz_uint32_t fisl_param_mib = 1;
    qz_errno_t params_error = 0;
    // Client-core file number and its sticky error (0: none).
    qz_int32_t sticky_fd = -1;
    qz_errno_t sticky_error = 0;
    // Any call reaching the double but the stream counts, which the frame's
    // benchmark makes on 16 connections at once (a shared count would be
    // what it measures).
    int calls_below = 0;

    // Start and end of the client core.
    int init_calls = 0, uninit_calls = 0;
    qz_errno_t init_error = 0, uninit_error = 0;
    qz_uint32_t init_pool = 0;
    // The parameter block as the last qzcl_set_params left it.
    qzcl_param_block_t params{5, {0, 0, 0, 24, 0, 0, 1, 1}};
    int set_params_calls = 0;
    int cancel_calls = 0;
    // Ports set by the start's override.
    std::vector<std::pair<qz_uint32_t, qz_uint32_t>> ports;

    // Connects: the calls, then a scripted error per call in order (0 or
    // an empty queue: success) and hosts that always refuse.
    std::vector<connect_call> connects;
    std::deque<qz_errno_t> connect_errors;
    std::map<std::string, qz_errno_t> host_refuses;
    qz_int32_t next_cd = 0;
    std::map<qz_int32_t, std::string> cd_host;  // open slots and their hosts
    std::set<std::string> qznrs_hosts;           // hosts that are lookup services
    int conn_count = 0;                          // the client core's count
    std::vector<std::pair<qz_int32_t, std::string>> clientinfos;
    // Disconnects: calls, and cds whose close fails with the error.
    std::vector<qz_int32_t> disconnects;
    std::map<qz_int32_t, qz_errno_t> disconnect_refuses;
    // Server properties.
    qz_uint32_t protocol_version = 60;
    qz_uint32_t features = 0;
    qz_errno_t property_error = 0;
    // The lookup service: answers in order (empty: type 2), verification
    // answers (flags 2) in order (empty: success), and the calls.
    std::deque<lookup_answer> lookups;
    std::deque<qz_errno_t> verifies;
    std::vector<lookup_call> lookup_calls;
    // File slots: file i belongs to slot file_slot; the current file of
    // each slot (has_current once any was set); slots being redirected, one
    // flag per slot of the double, read without the mutex so that calls on
    // different connections do not serialise on it.
    qz_int32_t file_slot = 0;
    std::map<qz_int32_t, qz_int32_t> current_file;
    std::atomic<bool> has_current{false};
    std::atomic<bool> redirecting[64]{};

    // Storage units and appliance information.
    std::vector<std::string> units;
    std::vector<std::pair<std::string, qz_uint32_t>> su_calls;  // "create:name" and the kind row
    // The storage-unit figures answered (six u64 figures, twelve stream
    // words), laid into the remote record by the double.
    struct lsu_figures {
        qz_uint64_t g[6];
        qz_uint32_t streams[12];
    } lsu{};
    qz_uint32_t stream_record[QZCL_STREAM_COUNT_WORDS] = {};
    std::string qfc_name = "srv01";
    std::string sys_text1 = "QZ-1000";
    qz_uint32_t qzr_version = 40;
    qz_uint32_t cap_word = 0x11;  // what qzcl_get_capability answers
    std::vector<qz_uint32_t> sys_info_flags;  // qzcl_qzp_get_system_info's flags words
    qz_errno_t su_error = 0;

    // Security descriptors: what the last set carried, and a scripted
    // failure of both calls.
    struct sd_set {
        qz_uint32_t si = 0, revision = 0, owner_subs = 0, dacl_aces = 0, sacl_aces = 0, dacl_words = 0;
        qz_uint32_t first_ace_mask = 0;
    };
    std::vector<sd_set> sd_sets;
    qz_errno_t sd_error = 0;
    int sd_gets = 0;

    // Replication partners: the counts the appliance answers (it fills as
    // many entries as the caller's lists hold).
    qz_int32_t repl_sources = 0, repl_targets = 0;
    std::vector<std::string> test_points;
    std::string event_optype;

    // Files. One open: what the API handed down.
    struct open_call {
        std::string path;
        qz_uint32_t flags = 0, access = 0, mode = 0, kind = 0;
        bool has_attr = false;
        qzcl_create_attr_t attr{};
        qz_int32_t cd = -1;
        qz_int32_t dfd = -1;  // -1: refused
    };
    std::vector<open_call> opens;
    // Scripted errors of the opens in order (0 or an empty queue: success);
    // paths that are directories (5066 unless only base flags are given);
    // the slot a scale-out open moves to (-1: none).
    std::deque<qz_errno_t> open_errors;
    std::set<std::string> dirs;
    qz_int32_t open_moves_to = -1;
    std::map<qz_int32_t, std::string> fd_path;  // open files
    std::map<qz_int32_t, qz_int32_t> fd_cd;     // and their slots
    std::vector<qz_int32_t> closes;
    std::map<qz_int32_t, qz_errno_t> close_errors;
    std::map<qz_int32_t, qz_uint32_t> max_rpcs;  // by slot
    std::vector<std::pair<qz_int32_t, std::string>> jobs;  // "cd:job"
    std::vector<std::string> placement_tags;               // "path=text"
    // Contents by path; keep_data false (the benchmark) checks the pages
    // but stores and fills nothing, record_io false logs nothing.
    std::map<std::string, std::string> contents;
    bool keep_data = true;
    bool record_io = true;
    // The read and write path in order: "write <len>@<off>", "read
    // <len>@<off>", "sync", "fsync", "ftruncate <len>".
    std::vector<std::string> io_log;
    // Writes whose pages did not match their count (the API's fault).
    int bad_page_lists = 0;
    // Scripted: the periodic sync is due with this block size (0: never);
    // a write error (after write_error_after good writes), a short write
    // (bytes of the next write), a read error, a sync error.
    // Read on every write without the mutex (writers on many files).
    std::atomic<qz_uint32_t> sync_block{0};
    qz_errno_t write_error = 0;
    int write_error_after = 0;
    qz_uint32_t short_write = 0;
    qz_errno_t read_error = 0;
    qz_errno_t sync_error = 0;
    // Statistics answered (the core's own order).
    qz_uint64_t write_stats[6] = {1, 2, 3, 4, 5, 6};
    qzcl_read_stats_t read_stats{{0xAAAAAAAAu, 0xAAAAAAAAu, 0xAAAAAAAAu, 0xAAAAAAAAu}, {11, 12, 13, 14}, 0x1FE};
    qz_uint64_t comp_stats[5] = {0x0000000200000001ull, 0x0000000400000003ull, 0x0000000600000005ull,
                                 0x0000000800000007ull, 0x0000000A00000009ull};
    // Pages the double's pool has handed out and not got back.
    qz_uint32_t pages_out();

    // The host an open slot reaches ("" when it is not open).
    std::string host_of(qz_int32_t cd);
};

// The double, reset to succeed at everything and record nothing.
qzp_core_fake &qzp_core_fake_reset(void);
qzp_core_fake &qzp_core_fake_get(void);
