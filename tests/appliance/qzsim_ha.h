// The simulated appliance as one node of an HA pair, and the failover that
// makes its partner take over.  Without enable_ha_pair the appliance has
// no pair (HA information answers "not enabled").
//
// An enabled pair answers HA information (130) with HA on, its buffer size
// and the two node names, and reports capability bit 0x100000.  The partner
// holds what the active node mirrored to it: every WRITE answered FILE_SYNC
// (mirrored before it is answered) and, at each COMMIT, the whole file;
// not what was included (INCLUDE) since the file's last COMMIT, and not
// uncommitted (UNSTABLE) data.  A failover is scripted by the test: the
// partner starts with a new write verifier and with its own copy of each
// file, and the calls the test chooses are then answered 5549, the status
// by which the partner tells a client that it took over: such a call was
// received by the failed node and never carried out.  The failover time
// that HA_RECOVERY (131) reports is the failover's.
//
// With the pair on, an INCLUDE that asks for an include stream (flag 0x40)
// gets one per target file, which the file's next KSVCOMMIT naming it ends.
// HA_RECOVERY recovers include streams with options 5 (begin), 6 (done)
// and 7 (failed): a begin for a stream that already carried includes after
// the failover, or whose file the failover did not put back (the partner
// holds all it carried), is answered 5006, "Stravo HA recovery may be
// skipped for this file".
#pragma once

#include "appliance/qzsim_server.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qzsim {

// The HA status by which the partner answers a client's first calls.
constexpr int HA_FAILOVER_STATUS = 5549;
// HA_RECOVERY's answer to a begin request for a file that needs none,
// "Stravo HA recovery may be skipped for this file" (the client knows it
// as 5887).
constexpr int HA_SKIP_STATUS = 5006;
// Include streams the pair hands out start here (clear of stream indexes).
constexpr std::uint32_t HA_FIRST_INCLUDE_STREAM = 40001;
// The capability bit of an HA pair.
constexpr std::uint32_t CAP_HA = 0x100000u;

struct ha_pair {
    std::uint32_t buffer_mib = 1;  // the HA buffer size the pair reports
    std::string active = "qzsim-ha-a", partner = "qzsim-ha-b";
    // Every WRITE answered FILE_SYNC (its data committed at once), as a
    // pair that mirrors each write before it answers.
    bool stable_writes = false;
};

struct failover_plan {
    // The procedures whose next call (each) is answered 5549.
    std::vector<std::uint32_t> answer_5549 = {97};
    // Files changed since their last COMMIT go back to the partner's copy
    // (what was mirrored); false: a failover after everything was mirrored,
    // which loses only uncommitted data.
    bool lose_since_commit = true;
};

// Watches the writes, commits and includes the pair needs to know of;
// called once the other procedures are registered.
void register_ha_procs(server &s);
// Makes the server one node of an enabled pair; call before clients connect.
void enable_ha_pair(server &s, const ha_pair &p = {});
// The partner takes over now; the ids of the rules that answer 5549.
std::vector<int> failover(server &s, const failover_plan &plan = {});

struct ha_pair_state {
    bool enabled = false;
    std::string active;             // the node that serves now
    std::uint64_t failovers = 0;
    std::uint64_t failover_time = 0;  // seconds, of the last failover
    std::uint64_t bytes_lost = 0;     // cut or changed back by the failovers
    // Include streams and their recovery (HA_RECOVERY options 5, 6, 7).
    std::uint64_t include_streams = 0;   // handed out
    std::uint64_t include_begins = 0;    // begins answered 0
    std::uint64_t include_skips = 0;     // begins answered 5887
    std::uint64_t include_dones = 0;
    std::uint64_t include_fails = 0;
};
ha_pair_state ha_state(server &s);

}  // namespace qzsim
