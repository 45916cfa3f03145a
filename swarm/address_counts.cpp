#include "swarm/address_counts.hpp"

#include "swarm/peer_address.hpp"

namespace ostrel::swarm {

namespace {

constexpr std::size_t kMinSlots = 16;

std::size_t homeOf(std::uint32_t address, std::size_t mask) {
  return static_cast<std::size_t>((address * 0x9E3779B97F4A7C15ull) >> 20) & mask;
}

std::uint32_t addressIn(std::uint64_t slot) {
  return static_cast<std::uint32_t>(slot);
}

std::uint32_t countIn(std::uint64_t slot) {
  return static_cast<std::uint32_t>(slot >> 32);
}

}  // namespace

std::size_t AddressCounts::slotOf(std::uint32_t address) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = homeOf(address, mask);
  while (slots_[slot] != 0 && addressIn(slots_[slot]) != address) slot = (slot + 1) & mask;
  return slot;
}

void AddressCounts::grow() {
  std::vector<std::uint64_t> old = std::move(slots_);
  slots_.assign(old.empty() ? kMinSlots : old.size() * 2, 0);
  for (const std::uint64_t entry : old) {
    if (entry != 0) slots_[slotOf(addressIn(entry))] = entry;
  }
}

void AddressCounts::addIpv4(std::uint32_t address) {
  if (slots_.empty() || (ipv4Size_ + 1) * 4 > slots_.size() * 3) grow();
  std::uint64_t& slot = slots_[slotOf(address)];
  if (slot == 0) ++ipv4Size_;
  slot = (static_cast<std::uint64_t>(countIn(slot) + 1) << 32) | address;
}

void AddressCounts::removeIpv4(std::uint32_t address) {
  if (slots_.empty()) return;
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = slotOf(address);
  if (slots_[hole] == 0) return;
  if (countIn(slots_[hole]) > 1) {
    slots_[hole] -= std::uint64_t{1} << 32;
    return;
  }
  // Backward-shift deletion, as in the swarm's index.
  slots_[hole] = 0;
  --ipv4Size_;
  for (std::size_t next = (hole + 1) & mask; slots_[next] != 0; next = (next + 1) & mask) {
    const std::size_t home = homeOf(addressIn(slots_[next]), mask);
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    slots_[next] = 0;
    hole = next;
  }
}

void AddressCounts::add(std::string_view address) {
  std::uint32_t ipv4 = 0;
  if (parseIpv4(address, ipv4)) return addIpv4(ipv4);
  auto entry = texts_.find(address);
  if (entry == texts_.end()) {
    texts_.emplace(std::string(address), 1);
  } else {
    ++entry->second;
  }
}

void AddressCounts::remove(std::string_view address) {
  std::uint32_t ipv4 = 0;
  if (parseIpv4(address, ipv4)) return removeIpv4(ipv4);
  auto entry = texts_.find(address);
  if (entry == texts_.end()) return;
  if (--entry->second <= 0) texts_.erase(entry);
}

std::int32_t AddressCounts::at(std::string_view address) const {
  std::uint32_t ipv4 = 0;
  if (parseIpv4(address, ipv4)) {
    if (slots_.empty()) return 0;
    return static_cast<std::int32_t>(countIn(slots_[slotOf(ipv4)]));
  }
  auto entry = texts_.find(address);
  return entry == texts_.end() ? 0 : entry->second;
}

void AddressCounts::clear() {
  slots_.clear();
  slots_.shrink_to_fit();
  ipv4Size_ = 0;
  texts_.clear();
}

std::size_t AddressCounts::heapBytes() const {
  std::size_t bytes =
      slots_.capacity() * sizeof(std::uint64_t) + texts_.bucket_count() * sizeof(void*);
  for (const auto& [text, count] : texts_) bytes += 48 + text.capacity();
  return bytes;
}

}  // namespace ostrel::swarm
