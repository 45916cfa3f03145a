// The compact entries (address and port in six bytes) of every peer of one torrent, kept beside
// the peer table, so that refilling a torrent's compact reply cache copies one array instead of
// visiting every peer record.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bencode/bvalue.hpp"
#include "util/text_hash.hpp"

namespace ostrel {

// The compact form of one peer: the four parts of the dotted address (each read as a decimal
// number, low 8 bits), then the port's low 16 bits, high byte first. An address with fewer than
// three dots gives an empty entry.
struct CompactEntry {
  std::array<char, 6> bytes{};
  std::uint8_t length = 0;

  std::string_view view() const { return {bytes.data(), length}; }
  bool operator==(const CompactEntry&) const = default;
};

CompactEntry compactEntryOf(std::string_view address, std::int64_t port);

// The entry of a peer record, when it holds "ip" and an integer "port".
bool compactEntryOf(const BDict& record, CompactEntry& entry);

// The entries of one torrent, one per peer record that has one. `records` is the number of peer
// records the pool stands for: a pool whose count differs from the torrent's is out of step and
// is rebuilt before use.
struct CompactPool {
  std::vector<CompactEntry> entries;
  std::size_t records = 0;

  void rebuild(const BDict& peerRecords);
  void add(const BDict& record);
  void remove(const BDict& record);
};

// The compact side of one torrent: its pool, and its reply cache — the entries replies take
// from the front, refilled from the pool (and shuffled) when it runs low.
struct CompactTorrent {
  CompactPool pool;
  std::vector<CompactEntry> cache;
};

using CompactTorrents = std::unordered_map<std::string, CompactTorrent, TextHash, std::equal_to<>>;

}  // namespace ostrel
