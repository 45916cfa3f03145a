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
  return swarms_.try_emplace(std::string(infoHash)).first->second;
}

bool SwarmTable::erase(std::string_view infoHash) {
  auto found = swarms_.find(infoHash);
  if (found == swarms_.end()) return false;
  swarms_.erase(found);
  sortedValid_ = false;
  return true;
}

void SwarmTable::clear() {
  swarms_.clear();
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

}  // namespace ostrel::swarm
