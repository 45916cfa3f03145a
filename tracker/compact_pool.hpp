// The compact reply caches of the torrents, and the compact entry of a peer kept as its value.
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

// The compact side of one torrent: its reply cache, the entries replies take from the front,
// refilled from the torrent's swarm (and shuffled) when it runs low.
struct CompactTorrent {
  std::vector<CompactEntry> cache;
};

// The compact side of every torrent, by info hash.
using CompactTorrents = InfoHashTable<CompactTorrent>;

}  // namespace ostrel
