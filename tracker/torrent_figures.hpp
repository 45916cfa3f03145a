// Per-torrent figures of the peer table: how many records a torrent has, how many of them are
// seeders and leechers, and the sum of the leechers' "left". The tracker keeps them up to date
// wherever a peer record is added, changed or removed, so that the index page and the scrape
// read one small entry per torrent instead of every peer record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bencode/bvalue.hpp"
#include "swarm/swarm.hpp"
#include "tracker/info_hash_table.hpp"

namespace ostrel {

// What one peer record adds to its torrent's figures, by its "left": a BLong of 0 makes a
// seeder, any other BLong a leecher. A 32-bit left counts only for the scrape, which takes any
// integer; a record without an integer left (or a value that is no record) counts in neither.
struct PeerShare {
  enum Kind : std::uint8_t { kNone, kSeeder, kLeecher, kNarrowSeeder, kNarrowLeecher };
  Kind kind = kNone;
  std::int64_t left = 0;  // for a leecher

  bool operator==(const PeerShare&) const = default;
};

// The share of a "left" value (null when the record has none).
PeerShare peerShareOfLeft(const BValue* left);
// The share of a value of a torrent's dictionary (a peer record, or anything else).
PeerShare peerShareOf(const BValue& record);
// The share of a flat record.
PeerShare peerShareOf(const swarm::PeerRecord& record);

struct PeerFigures {
  std::uint32_t records = 0;  // entries of the torrent's dictionary, records or not
  std::int32_t seeders = 0;
  std::int32_t leechers = 0;
  std::int32_t narrowSeeders = 0;  // 32-bit left of 0
  std::int32_t narrowLeechers = 0;
  std::uint64_t leftSum = 0;  // over the leechers, modulo 2^64 as a 64-bit sum wraps

  // The leechers' average left (0 without leechers).
  std::int64_t averageLeft() const {
    return leechers > 0 ? static_cast<std::int64_t>(leftSum) / leechers : 0;
  }
  bool operator==(const PeerFigures&) const = default;
};

// A recount of one torrent's value in the peer table (null, or not a dictionary: all 0).
PeerFigures countPeerFigures(const BValue* torrent);
// A recount of one torrent's swarm (null: all 0).
PeerFigures countPeerFigures(const swarm::Swarm* torrent);

class TorrentFigures {
 public:
  // A new entry in the torrent's dictionary (`added`), or a value of it replaced by a record
  // (`added` false): the record's share is `share`.
  void enter(std::string_view infoHash, PeerShare share, bool added);
  // An existing record whose left changed from `before` to `after`.
  void change(std::string_view infoHash, PeerShare before, PeerShare after) {
    if (before != after) move(infoHash, before, after);
  }
  // A record of share `share` leaves the torrent.
  void leave(std::string_view infoHash, PeerShare share);
  // The torrent leaves the peer table.
  void erase(std::string_view infoHash);
  // Recounts one torrent (after loading it or setting its value whole).
  void recount(std::string_view infoHash, const swarm::Swarm& torrent);
  void clear() { figures_.clear(); }

  // The figures of a torrent whose swarm is `torrent` (null when it has none). Kept figures
  // whose record count differs from the swarm's are out of step and the torrent is recounted
  // instead.
  PeerFigures of(std::string_view infoHash, const swarm::Swarm* torrent) const;
  // The kept figures alone, or null.
  const PeerFigures* find(std::string_view infoHash) const;
  std::size_t size() const { return figures_.size(); }

 private:
  void move(std::string_view infoHash, PeerShare before, PeerShare after);

  InfoHashTable<PeerFigures> figures_;
};

}  // namespace ostrel
