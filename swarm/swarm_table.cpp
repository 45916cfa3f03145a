#include "swarm/swarm_table.hpp"

#include <algorithm>

namespace ostrel::swarm {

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
