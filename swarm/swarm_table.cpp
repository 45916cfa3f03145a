#include "swarm/swarm_table.hpp"

#include <algorithm>
#include <cstring>

namespace ostrel::swarm {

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

Swarm* SwarmTable::find(std::string_view infoHash) {
  auto found = swarms_.find(infoHash);
  return found == swarms_.end() ? nullptr : &found->second;
}

const Swarm* SwarmTable::find(std::string_view infoHash) const {
  auto found = swarms_.find(infoHash);
  return found == swarms_.end() ? nullptr : &found->second;
}

Swarm& SwarmTable::ensure(std::string_view infoHash) {
  auto found = swarms_.find(infoHash);
  if (found != swarms_.end()) return found->second;
  sortedValid_ = false;
  auto& [key, swarm] = *swarms_.try_emplace(std::string(infoHash)).first;
  std::uint32_t slot;
  if (freeSlots_.empty()) {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
  }
  slots_[slot] = {key, &swarm};
  Swarm::Link& link = swarm.link();
  link.watch = &watch_;
  link.slot = slot;
  // A torrent added while a capture runs is not in its snapshot.
  link.captured = watch_.capturing;
  return swarm;
}

bool SwarmTable::erase(std::string_view infoHash) {
  auto found = swarms_.find(infoHash);
  if (found == swarms_.end()) return false;
  Swarm& swarm = found->second;
  captureOne(swarm);
  watch_.records -= swarm.flatCount();
  slots_[swarm.link().slot] = Entry{};
  freeSlots_.push_back(swarm.link().slot);
  swarms_.erase(found);
  sortedValid_ = false;
  return true;
}

void SwarmTable::clear() {
  if (capturing()) continueCapture(slots_.size());
  swarms_.clear();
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
  for (const auto& entry : swarms_) count += entry.second.size();
  return count;
}

const std::vector<SwarmTable::Entry>& SwarmTable::sorted() const {
  if (!sortedValid_) {
    sorted_.clear();
    sorted_.reserve(swarms_.size());
    for (auto& [infoHash, swarm] : swarms_) {
      sorted_.push_back({infoHash, const_cast<Swarm*>(&swarm)});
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
  watch_.capturing = ++generation_;
  cursor_ = 0;
}

bool SwarmTable::continueCapture(std::size_t slots) {
  if (!capturing()) return true;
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
