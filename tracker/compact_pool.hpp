// The compact entry of a peer kept as its value (the hash of the info-hash tables is defined
// beside it).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bencode/bvalue.hpp"
#include "swarm/compact_entry.hpp"
#include "tracker/info_hash_table.hpp"

namespace ostrel {

// The entry of a peer record, when it holds "ip" and an integer "port".
bool compactEntryOf(const BDict& record, CompactEntry& entry);

}  // namespace ostrel
