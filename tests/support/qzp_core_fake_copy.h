// The core double's copy side: file copies and their statistics, replica
// and base-file records, fast copy, snapshots, tokens, HA information and
// failover, a file's checksum, and job-log entries by file number. Each
// call is recorded as one text ("filecopy_stop 0 2"); answers are
// scripted here.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/qzp_core_calls.h"
#include "runtime/qz_types.h"

struct qzp_copy_fake {
    std::mutex mu;
    std::vector<std::string> calls;
    // A scripted error per call name ("filecopy_stop", "get_token", ...).
    std::map<std::string, qz_errno_t> fail;

    // File copies: what status and the no-wait query answer, the
    // statistics answered and the record versions asked for, a hook run
    // inside each stop (under the caller's connection mutexes).
    qz_uint64_t bytes_copied = 4096, done_len = 10, total_len = 20;
    qzcl_filecopy_stats_t stats{0, 1000, 900, 500, 400, 7};
    std::vector<qz_uint32_t> stats_versions;
    std::function<void()> on_stop;
    qz_uint32_t synth_repl = 2;
    qz_uint64_t num_basefiles = 3, basefiles_usable = 1;

    // Snapshots: the list answered, the slot a create moves to (-1: the
    // one it was given).
    std::vector<qzcl_snapshot_entry_t> snapshots;
    qz_uint64_t list_value2 = 0x0000000200000001ull, list_value3 = 0x0000000400000003ull;
    qz_int32_t create_moves_to = -1;

    // Tokens: the token a get answers, how much longer (or shorter) a
    // renewal makes it, the lists of the last get, the bound of the last
    // extension.
    std::string token;
    int extend_len_delta = 0;
    std::vector<std::string> token_hosts, token_paths, token_users;
    qz_uint32_t token_words[3] = {0, 0, 0};  // word1, word2, options
    qz_uint32_t extend_bound = 0;

    // HA: the record answered (its version is the one asked for), the
    // versions asked, failovers made.
    qzcl_ha_info_t ha{};
    std::vector<qz_uint32_t> ha_versions;
    int failovers = 0;

    // The checksum of a stored file.
    qz_uint32_t file_sum = 0x12345678u, file_kind = 2;
    qz_uint64_t file_size = 0;
};

// Emptied to succeed at everything (call with qzp_core_fake_reset).
qzp_copy_fake &qzp_copy_fake_reset(void);
qzp_copy_fake &qzp_copy_fake_get(void);
