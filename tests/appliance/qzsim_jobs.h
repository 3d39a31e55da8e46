// The appliance's jobs: clones and recursive deletes followed by key, diffs
// of two files, file copies with their statistics, stop, hints and
// synthesis information, files kept for other appliances and image sets.
// Jobs run on a clock of their own that tests advance (and that each
// status query may advance by a step); what they answer is set per server
// here, under mu.
#pragma once

#include "appliance/qzsim_server.h"
#include "appliance/qzsim_wire.h"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qzsim {

struct jobs_settings {
    // The jobs' clock (ticks) and what one status query adds to it.
    std::uint64_t now = 0;
    std::uint64_t status_tick = 1;
    // Ticks a clone and a recursive delete take.
    std::uint64_t clone_ticks = 2;
    std::uint64_t rmdir_ticks = 2;
    // Every status query by key is answered "no such key" (the job still
    // runs and does its work).
    bool forget_keys = false;
    // A key handed out in place of the appliance's own (empty: its own).
    std::string key_text;
    // File copy: bytes copied per tick, and running copies allowed (0: no
    // limit; beyond it a start answers 28).
    std::uint64_t copy_bytes_per_tick = 1024;
    std::uint32_t stream_limit = 0;
    // The extended statistics answer's version.
    std::uint32_t stats_ext_version = 1;
    // Synthesis information.
    std::uint32_t synth_repl = 2;
    std::uint64_t num_basefiles = 3, basefiles_usable = 1;
    // Diff: block size compared and regions per status answer.
    std::uint32_t diff_block = 4096;
    std::uint32_t diff_page = 2;
    // Statuses answered (in order, then the procedure's own) per procedure.
    std::map<std::uint32_t, std::deque<std::uint32_t>> script;
    // Files kept for other appliances without a registered peer ("host:path").
    std::set<std::string> remote_files;
};

struct jobs_state {
    std::mutex mu;
    jobs_settings s;

    // ---- kept by the procedures ----
    struct key_job {
        std::string path;       // clone: the destination; delete: the tree
        std::uint64_t done_at = 0;
        bool removed = false;   // delete: the tree is gone
        bool rmdir = false;     // a delete (else a clone)
    };
    std::map<std::string, key_job> keys;
    std::uint64_t next_key = 1;
    struct diff_job {
        std::vector<std::uint64_t> regions;  // three values each
    };
    std::map<std::string, diff_job> diffs;
    struct copy_job {
        std::uint64_t src = 0, dst = 0;     // node ids
        std::uint64_t offset = 0, length = 0;
        std::uint64_t started = 0;
        std::uint64_t copied = 0;
        std::uint64_t size = 0;
        bool running = true;
    };
    std::map<std::string, copy_job> copies;  // by destination handle
};
jobs_state &jobs(server &s);

// Another appliance by the host name files are created on, removed from and
// kept for (none: withdrawn).  Files for a host without one are only named
// in remote_files.
void register_peer(const std::string &host, server *peer);

void register_jobs_procs(server &s);

}  // namespace qzsim
