// The simulated appliance as one node of an HA pair, and the failover that
// makes its partner take over.  Without enable_ha_pair the appliance has
// no pair (HA information answers "not enabled").
//
// An enabled pair answers HA information (130) with HA on, its buffer size
// and the two node names, and reports capability bit 0x100000.  A failover
// is scripted by the test: the partner starts with a new write verifier,
// without the uncommitted data, and (by default) without what was written
// to each file since the file's last COMMIT, which the failed node had not
// mirrored yet; the calls the test chooses are then answered 5549, the
// status by which the partner tells a client that it took over.  The
// failover time that HA_RECOVERY (131) reports is the failover's.
#pragma once

#include "appliance/qzsim_server.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qzsim {

// The HA status by which the partner answers a client's first calls.
constexpr int HA_FAILOVER_STATUS = 5549;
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
    // Files written since their last COMMIT go back to the size that
    // COMMIT left (the size they had before, when none came since the pair
    // was made).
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
    std::uint64_t bytes_lost = 0;     // cut from files by the failovers
};
ha_pair_state ha_state(server &s);

}  // namespace qzsim
