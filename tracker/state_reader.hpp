// Reads a peer state file straight into the swarms, without building the value tree of its
// peers: the fast road of start-up. It takes only a file in the canonical form the tracker
// writes (integers and lengths without leading zeros, keys ascending, nothing after the end);
// for anything else it gives false, and the file is read by the general decoder instead.
#pragma once

#include <cstdint>
#include <string_view>

#include "bencode/bvalue.hpp"
#include "swarm/swarm_table.hpp"

namespace ostrel {

// The time of the last announce that restored peers carry: before start-up, so that the first
// expiry pass drops every one that has not announced since, and keeps a peer that announced in
// the tracker's first second (up time 0). Shown as 0, the time the state files give them.
inline constexpr std::int32_t kNeverHeardFrom = -1;

// Fills `swarms` with the file's "peers" (every record with "connected" 0 and a last announce
// at kNeverHeardFrom, as restored peers have) and `rest` with its other entries ("peers" an empty
// dictionary). On false both are left empty.
bool readStateFile(std::string_view bytes, BDict& rest, swarm::SwarmTable& swarms);

}  // namespace ostrel
