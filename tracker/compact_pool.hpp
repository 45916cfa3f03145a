// The compact entries (address and port in six bytes) of every peer of one torrent, kept beside
// the peer table, so that refilling a torrent's compact reply cache copies one array instead of
// visiting every peer record.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bencode/bvalue.hpp"
#include "tracker/info_hash_table.hpp"

namespace ostrel {

// The compact form of one peer: the four parts of the dotted address (each read as a decimal
// number, low 8 bits), then the port's low 16 bits, high byte first. An address with fewer than
// three dots gives an empty entry. Eight bytes in all, so that one entry moves as one word.
struct alignas(8) CompactEntry {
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
// is rebuilt before use. A new pool is out of step.
struct CompactPool {
  static constexpr std::size_t kOutOfStep = ~std::size_t{0};
  std::vector<CompactEntry> entries;
  std::size_t records = kOutOfStep;

  void rebuild(const BDict& peerRecords);
  void add(const BDict& record);
  void remove(const BDict& record);
};

// The compact side of one torrent: its pool, and its reply cache — the entries replies take
// from the front, refilled from the pool (and shuffled) when it runs low. `peersHint` is where
// the torrent was last found in the peer table, tried first by the next lookup there.
struct CompactTorrent {
  CompactPool pool;
  std::vector<CompactEntry> cache;
  std::size_t peersHint = BDict::kNoHint;
};

// The compact side of every torrent, by info hash.
using CompactTorrents = InfoHashTable<CompactTorrent>;

}  // namespace ostrel
