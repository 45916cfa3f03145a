// How many peer records carry each address: IPv4 addresses as 4-byte keys in one open-addressing
// table (6 bytes a slot: the address and a 16-bit count; at most three quarters used, grown by
// half), the rare count of 65,535 or more in a map beside it, every other text in a hash table of
// its own.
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
  // A slot is three 16-bit words: the address (its low half first), then its count; a count of
  // 0 is a free slot, kCountInMap says the count is in `large_`.
  static constexpr std::uint16_t kCountInMap = 0xffff;
  std::size_t slots() const { return words_.size() / 3; }
  std::uint32_t addressAt(std::size_t slot) const {
    return words_[3 * slot] | (static_cast<std::uint32_t>(words_[3 * slot + 1]) << 16);
  }
  std::uint16_t& countAt(std::size_t slot) { return words_[3 * slot + 2]; }
  std::uint16_t countAt(std::size_t slot) const { return words_[3 * slot + 2]; }
  void moveSlot(std::size_t to, std::size_t from);
  std::size_t slotOf(std::uint32_t address) const;
  void grow();

  std::vector<std::uint16_t> words_;
  std::unordered_map<std::uint32_t, std::uint32_t> large_;
  std::size_t ipv4Size_ = 0;
  std::unordered_map<std::string, std::int32_t, TextHash, std::equal_to<>> texts_;
};

}  // namespace ostrel::swarm
