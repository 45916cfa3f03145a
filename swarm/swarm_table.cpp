/*
 * Keeps swarms in blocks of torrents addressed by slot, with an open-addressed index from info
 * hash to slot beside them. A lookup hashes the key, probes the index and confirms a match against
 * the torrent's own key. Adding and erasing must keep the index, the slot list, the free slots,
 * the block counts and the sorted list's valid flag in step. A capture walks the slots from a
 * cursor over several calls, while a swarm about to go is handed over early; the capture's number
 * in the swarm's link stops a second handover.
 */
#include "swarm/swarm_table.hpp"

#include <algorithm>
#include <cstring>

namespace ostrel::swarm {

// The length seeds the hash, so keys that differ only by trailing zero bytes start from different
// values. A 20-byte key takes two full words and then its last 4 bytes in a zero-filled word.
std::size_t InfoHashHash::operator()(std::string_view infoHash) const {
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  auto mix = [](std::uint64_t hash, std::uint64_t word) {
    const unsigned __int128 product = static_cast<unsigned __int128>(hash ^ word) * kMultiplier;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  };
  std::uint64_t hash = infoHash.size() * kMultiplier;
  std::size_t i = 0;
  for (; i + 8 <= infoHash.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, infoHash.data() + i, 8);
    hash = mix(hash, word);
  }
  if (i < infoHash.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, infoHash.data() + i, infoHash.size() - i);
    hash = mix(hash, word);
  }
  return static_cast<std::size_t>(hash);
}

namespace {

// Must be a power of two: growth doubles it, and positions are taken with size - 1 as a mask.
constexpr std::size_t kMinIndex = 64;

}  // namespace

bool SwarmTable::Torrent::holds(std::string_view infoHash) const {
  // The usual length: a compare of that fixed size, without a call.
  if (infoHash.size() == kInfoHashLength) {
    return usualKey && std::memcmp(key.data(), infoHash.data(), kInfoHashLength) == 0;
  }
  return !usualKey && otherKey == infoHash;
}

// The index must not be empty, or the mask would wrap around: find and erase return early on an
// empty table, and ensure grows it first. The loop ends because the load limit in ensure leaves
// free entries.
std::size_t SwarmTable::positionOf(std::string_view infoHash, std::uint32_t hash) const {
  const std::size_t mask = index_.size() - 1;
  std::size_t position = hash & mask;
  while (true) {
    const IndexEntry& entry = index_[position];
    if (entry.slot == 0) return position;
    if (entry.hash == hash) {
      const Torrent& torrent = torrentAt(entry.slot - 1);
      // What finds a torrent reads its swarm next: the torrent's second cache line (the swarm's
      // link and reply cache) is fetched with the key's first.
      __builtin_prefetch(reinterpret_cast<const char*>(&torrent) + 64);
      if (torrent.holds(infoHash)) return position;
    }
    position = (position + 1) & mask;
  }
}

void SwarmTable::growIndex() {
  std::vector<IndexEntry> old = std::move(index_);
  index_.assign(std::max(kMinIndex, old.size() * 2), IndexEntry{});
  const std::size_t mask = index_.size() - 1;
  for (const IndexEntry& entry : old) {
    if (entry.slot == 0) continue;
    // The stored hash gives the new home position, so growing reads no torrent and no key.
    std::size_t position = entry.hash & mask;
    while (index_[position].slot != 0) position = (position + 1) & mask;
    index_[position] = entry;
  }
}

Swarm* SwarmTable::find(std::string_view infoHash) {
  if (count_ == 0) return nullptr;
  const IndexEntry& entry =
      index_[positionOf(infoHash, static_cast<std::uint32_t>(InfoHashHash{}(infoHash)))];
  return entry.slot == 0 ? nullptr : &*torrentAt(entry.slot - 1).swarm;
}

const Swarm* SwarmTable::find(std::string_view infoHash) const {
  return const_cast<SwarmTable*>(this)->find(infoHash);
}

Swarm& SwarmTable::ensure(std::string_view infoHash) {
  const auto hash = static_cast<std::uint32_t>(InfoHashHash{}(infoHash));
  // Grows before the lookup, since growing changes positions. With 64 entries the 48th torrent
  // still fits (192 > 192 is false) and the 49th doubles the index (196 > 192); an empty index
  // grows at once (4 > 0).
  if ((count_ + 1) * 4 > index_.size() * 3) growIndex();
  const std::size_t position = positionOf(infoHash, hash);
  if (index_[position].slot != 0) return *torrentAt(index_[position].slot - 1).swarm;
  sortedValid_ = false;
  std::uint32_t slot;
  if (freeSlots_.empty()) {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
    // The first slot past the last block opens a new one: slot 256 gives 256 >> 8 = 1, equal to
    // the size when one block exists.
    if ((slot >> kBlockBits) == blocks_.size()) {
      blocks_.emplace_back();
      blockTorrents_.push_back(0);
    }
  } else {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
  }
  std::unique_ptr<Torrent[]>& block = blocks_[slot >> kBlockBits];
  if (!block) block = std::make_unique<Torrent[]>(std::size_t{1} << kBlockBits);
  ++blockTorrents_[slot >> kBlockBits];
  Torrent& torrent = torrentAt(slot);
  std::string_view key;
  torrent.usualKey = infoHash.size() == kInfoHashLength;
  if (torrent.usualKey) {
    std::memcpy(torrent.key.data(), infoHash.data(), kInfoHashLength);
    key = std::string_view(torrent.key.data(), kInfoHashLength);
  } else {
    torrent.otherKey.assign(infoHash);
    key = torrent.otherKey;
  }
  Swarm& swarm = torrent.swarm.emplace();
  index_[position] = {hash, slot + 1};
  ++count_;
  // The view points into the torrent's own key, not at the caller's text, which may be gone after
  // the call.
  slots_[slot] = {key, &swarm};
  Swarm::Link& link = swarm.link();
  link.watch = &watch_;
  link.slot = slot;
  // A torrent added while a capture runs is not in its snapshot.
  link.captured = watch_.capturing;
  return swarm;
}

bool SwarmTable::erase(std::string_view infoHash) {
  if (count_ == 0) return false;
  std::size_t position = positionOf(infoHash, static_cast<std::uint32_t>(InfoHashHash{}(infoHash)));
  if (index_[position].slot == 0) return false;
  const std::uint32_t slot = index_[position].slot - 1;
  Torrent& torrent = torrentAt(slot);
  Swarm& swarm = *torrent.swarm;
  // The capture must see the swarm before it is destroyed, and its flat records are subtracted
  // while they can still be counted.
  captureOne(swarm);
  watch_.records -= swarm.flatCount();
  slots_[slot] = Entry{};
  freeSlots_.push_back(slot);
  // `infoHash` may be the torrent's own key: it is not read again from here on.
  torrent.swarm.reset();
  std::string().swap(torrent.otherKey);
  // Freeing the block leaves `torrent` dangling, so nothing below uses it.
  if (--blockTorrents_[slot >> kBlockBits] == 0) blocks_[slot >> kBlockBits].reset();
  --count_;
  // Backward shift: each entry after the freed one that may sit in its place moves there.
  const std::size_t mask = index_.size() - 1;
  std::size_t next = (position + 1) & mask;
  while (index_[next].slot != 0) {
    const std::size_t home = index_[next].hash & mask;
    // The entry stays unless the freed position lies on its road from home to where it is.
    if (((next - home) & mask) >= ((next - position) & mask)) {
      index_[position] = index_[next];
      position = next;
    }
    next = (next + 1) & mask;
  }
  index_[position] = IndexEntry{};
  sortedValid_ = false;
  return true;
}

void SwarmTable::clear() {
  // A running capture is finished while the swarms still exist; asking for all slots always
  // reaches the end.
  if (capturing()) continueCapture(slots_.size());
  blocks_.clear();
  blocks_.shrink_to_fit();
  blockTorrents_.clear();
  blockTorrents_.shrink_to_fit();
  index_.clear();
  index_.shrink_to_fit();
  count_ = 0;
  slots_.clear();
  slots_.shrink_to_fit();
  freeSlots_.clear();
  freeSlots_.shrink_to_fit();
  watch_.records = 0;
  sorted_.clear();
  sorted_.shrink_to_fit();
  sortedValid_ = true;
}

std::size_t SwarmTable::peerCount() const {
  std::size_t count = 0;
  forEach([&count](std::string_view, const Swarm& swarm) { count += swarm.size(); });
  return count;
}

const std::vector<SwarmTable::Entry>& SwarmTable::sorted() const {
  if (!sortedValid_) {
    sorted_.clear();
    sorted_.reserve(count_);
    for (const Entry& entry : slots_) {
      if (entry.swarm != nullptr) sorted_.push_back(entry);
    }
    std::sort(sorted_.begin(), sorted_.end(),
              [](const Entry& a, const Entry& b) { return a.infoHash < b.infoHash; });
    sortedValid_ = true;
  }
  return sorted_;
}

void SwarmTable::Watch::capture(const Swarm& swarm) {
  table_.captureOne(swarm);
}

void SwarmTable::captureOne(const Swarm& swarm) {
  if (watch_.capturing == 0 || swarm.link().captured == watch_.capturing) return;
  // Marked first: the sink reads the swarm through its const view alone, which notes nothing.
  const_cast<Swarm&>(swarm).link().captured = watch_.capturing;
  sink_(slots_[swarm.link().slot].infoHash, swarm);
}

void SwarmTable::beginCapture(CaptureSink sink) {
  if (capturing()) continueCapture(slots_.size());
  sink_ = std::move(sink);
  // Numbers start at 1, as 0 means no capture. A fresh number makes the marks of earlier captures
  // stale without a walk over the swarms.
  watch_.capturing = ++generation_;
  cursor_ = 0;
}

bool SwarmTable::continueCapture(std::size_t slots) {
  if (!capturing()) return true;
  // The size is read again at each step, because slots may be added meanwhile; their torrents are
  // already marked, so captureOne skips them.
  const std::size_t end = std::min(slots_.size(), cursor_ + slots);
  for (; cursor_ < end; ++cursor_) {
    if (const Swarm* swarm = slots_[cursor_].swarm) captureOne(*swarm);
  }
  if (cursor_ < slots_.size()) return false;
  watch_.capturing = 0;
  sink_ = nullptr;
  return true;
}

}  // namespace ostrel::swarm
