// How many peer records carry each address: IPv4 addresses as 4-byte keys in one open-addressing
// table (8 bytes a slot, at most three quarters used, grown by half), every other text in a hash
// table of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/text_hash.hpp"

namespace ostrel::swarm {

class AddressCounts {
 public:
  // One more record, or one fewer (an address whose count reaches 0 goes).
  void add(std::string_view address);
  void remove(std::string_view address);
  // The same for an IPv4 address in its binary form (bytes in text order).
  void addIpv4(std::uint32_t address);
  void removeIpv4(std::uint32_t address);

  // The count of `address`, 0 when it has none.
  std::int32_t at(std::string_view address) const;
  // 1 when the address has a count, else 0.
  std::size_t count(std::string_view address) const { return at(address) > 0 ? 1 : 0; }
  // Distinct addresses.
  std::size_t size() const { return ipv4Size_ + texts_.size(); }
  bool empty() const { return size() == 0; }
  void clear();
  std::size_t heapBytes() const;

 private:
  // A slot: the address in the low 32 bits, its count in the high 32; 0 is a free slot.
  std::size_t slotOf(std::uint32_t address) const;
  void grow();

  std::vector<std::uint64_t> slots_;
  std::size_t ipv4Size_ = 0;
  std::unordered_map<std::string, std::int32_t, TextHash, std::equal_to<>> texts_;
};

}  // namespace ostrel::swarm
