// Reads a peer state file straight into the swarms, without building the value tree of its
// peers: the fast road of start-up. It takes only a file in the canonical form the tracker
// writes (integers and lengths without leading zeros, keys ascending, nothing after the end);
// for anything else it gives false, and the file is read by the general decoder instead.
#pragma once

#include <string_view>

#include "bencode/bvalue.hpp"
#include "swarm/swarm_table.hpp"

namespace ostrel {

// Fills `swarms` with the file's "peers" (every record with "connected" 0 and a last announce
// at 0, as restored peers have) and `rest` with its other entries ("peers" an empty
// dictionary). On false both are left empty.
bool readStateFile(std::string_view bytes, BDict& rest, swarm::SwarmTable& swarms);

}  // namespace ostrel
