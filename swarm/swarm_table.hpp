// Every torrent's swarm, by info hash.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "swarm/swarm.hpp"

namespace ostrel::swarm {

// A hash of an info hash (any text), every byte mixed in eight at a time.
struct InfoHashHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view infoHash) const;
};

class SwarmTable {
 public:
  Swarm* find(std::string_view infoHash);
  const Swarm* find(std::string_view infoHash) const;
  // The torrent's swarm, made empty when there is none.
  Swarm& ensure(std::string_view infoHash);
  // False when there was no such torrent.
  bool erase(std::string_view infoHash);
  void clear();

  std::size_t size() const { return swarms_.size(); }
  bool isEmpty() const { return swarms_.empty(); }
  // Records of every torrent.
  std::size_t peerCount() const;

  // The info hashes in ascending byte order, with their swarms; valid until a torrent is added
  // or removed. Sorted once for each change of the set of torrents.
  struct Entry {
    std::string_view infoHash;
    Swarm* swarm;
  };
  const std::vector<Entry>& sorted() const;

  template <typename Visit>
  void forEach(Visit&& visit) {
    for (auto& [infoHash, swarm] : swarms_) visit(std::string_view(infoHash), swarm);
  }
  template <typename Visit>
  void forEach(Visit&& visit) const {
    for (const auto& [infoHash, swarm] : swarms_) visit(std::string_view(infoHash), swarm);
  }

 private:
  // Node-based, so that a swarm stays where it is while other torrents come and go.
  std::unordered_map<std::string, Swarm, InfoHashHash, std::equal_to<>> swarms_;
  mutable std::vector<Entry> sorted_;
  mutable bool sortedValid_ = true;
};

}  // namespace ostrel::swarm
