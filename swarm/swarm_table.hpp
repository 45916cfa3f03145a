// Every torrent's swarm, by info hash.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "swarm/swarm.hpp"

namespace ostrel::swarm {

inline constexpr std::size_t kInfoHashLength = 20;

// A hash of an info hash (any text), every byte mixed in eight at a time.
struct InfoHashHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view infoHash) const;
};

// Every swarm also has a slot, a small number that stays its own for as long as it is in the
// table (a freed slot goes to a later torrent), so that walks over the table (the expiry pass, a
// snapshot) can be spread over several steps from a cursor.
class SwarmTable {
 public:
  SwarmTable() = default;
  SwarmTable(const SwarmTable&) = delete;
  SwarmTable& operator=(const SwarmTable&) = delete;

  Swarm* find(std::string_view infoHash);
  const Swarm* find(std::string_view infoHash) const;
  // The torrent's swarm, made empty when there is none.
  Swarm& ensure(std::string_view infoHash);
  // False when there was no such torrent.
  bool erase(std::string_view infoHash);
  void clear();

  std::size_t size() const { return count_; }
  bool isEmpty() const { return count_ == 0; }
  // Records of every torrent.
  std::size_t peerCount() const;
  // Flat records of every torrent, kept as they come and go (peerCount() walks the table).
  std::size_t flatCount() const { return watch_.records; }

  // The info hashes in ascending byte order, with their swarms; valid until a torrent is added
  // or removed. Sorted once for each change of the set of torrents.
  struct Entry {
    std::string_view infoHash;
    Swarm* swarm;
  };
  const std::vector<Entry>& sorted() const;

  // --- by slot ---
  // One past the highest slot in use so far; a walk over [0, slotCount()) sees every torrent.
  std::size_t slotCount() const { return slots_.size(); }
  // The torrent in `slot`; its swarm is null when the slot is free.
  const Entry& atSlot(std::size_t slot) const { return slots_[slot]; }

  // --- snapshots over several steps ---
  // Gets every torrent of a snapshot once, as the torrent was when the capture began.
  using CaptureSink = std::function<void(std::string_view infoHash, const Swarm& swarm)>;
  // Begins a snapshot of the table as it is now. continueCapture hands the torrents to `sink`
  // slot by slot from a cursor; a torrent about to change (a record, its odd peers or its
  // value) or to go (erase, clear) before the cursor reaches it is handed first, so that each
  // reaches the sink as it was at this call; torrents added since are left out. One capture
  // runs at a time: a capture in progress is first ended (finished at once).
  void beginCapture(CaptureSink sink);
  // Hands the torrents of the next `slots` slots at most; true when the capture is complete
  // (every torrent handed, the sink released).
  bool continueCapture(std::size_t slots);
  bool capturing() const { return watch_.capturing != 0; }

  // Every torrent, in slot order.
  template <typename Visit>
  void forEach(Visit&& visit) {
    for (const Entry& entry : slots_) {
      if (entry.swarm != nullptr) visit(entry.infoHash, *entry.swarm);
    }
  }
  template <typename Visit>
  void forEach(Visit&& visit) const {
    for (const Entry& entry : slots_) {
      if (entry.swarm != nullptr) visit(entry.infoHash, static_cast<const Swarm&>(*entry.swarm));
    }
  }

 private:
  class Watch final : public SwarmWatch {
   public:
    explicit Watch(SwarmTable& table) : table_(table) {}
    void capture(const Swarm& swarm) override;

   private:
    SwarmTable& table_;
  };

  // Hands `swarm` to the capture in progress when it has not been handed yet.
  void captureOne(const Swarm& swarm);

  // A torrent's swarm and its info hash, in the slot's place of a block that never moves, so
  // that a swarm stays where it is while other torrents come and go.
  // The key first: a lookup's compare reads the bytes next to the swarm's first members, in
  // the same cache line (a torrent starts one).
  struct alignas(64) Torrent {
    bool usualKey = false;                    // the info hash is `key`, else `otherKey`
    std::array<char, kInfoHashLength> key{};  // an info hash of the usual length
    std::optional<Swarm> swarm;
    std::string otherKey;  // an info hash of any other length
    bool holds(std::string_view infoHash) const;
  };
  static constexpr std::size_t kBlockBits = 8;  // 256 torrents a block
  Torrent& torrentAt(std::size_t slot) const {
    return blocks_[slot >> kBlockBits][slot & ((std::size_t{1} << kBlockBits) - 1)];
  }
  // The index by info hash: open addressing with linear probing, at most three quarters full,
  // backward-shift deletion. An entry holds the low 32 bits of its info hash's hash (its home
  // position, and a first compare that keeps most probes off the torrents) and its slot + 1,
  // 0 for a free entry. The capacity is a power of two.
  struct IndexEntry {
    std::uint32_t hash = 0;
    std::uint32_t slot = 0;  // + 1
  };
  // The position in index_ of `infoHash`, or of the free entry where it would go.
  std::size_t positionOf(std::string_view infoHash, std::uint32_t hash) const;
  void growIndex();

  // By slot >> kBlockBits; a block whose torrents have all gone is freed (null) until a torrent
  // takes one of its slots again, so that the memory comes back when torrents expire.
  std::vector<std::unique_ptr<Torrent[]>> blocks_;
  std::vector<std::uint32_t> blockTorrents_;  // the torrents in each block
  std::vector<IndexEntry> index_;
  std::size_t count_ = 0;     // torrents in the table
  std::vector<Entry> slots_;  // by slot; info hashes point into the torrents' keys
  std::vector<std::uint32_t> freeSlots_;
  Watch watch_{*this};
  std::uint64_t generation_ = 0;  // of the last capture begun
  std::size_t cursor_ = 0;        // the capture's next slot
  CaptureSink sink_;
  mutable std::vector<Entry> sorted_;
  mutable bool sortedValid_ = true;
};

}  // namespace ostrel::swarm
