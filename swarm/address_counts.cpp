#include "swarm/address_counts.hpp"

#include "swarm/peer_address.hpp"

namespace ostrel::swarm {

namespace {

constexpr std::size_t kMinSlots = 16;

// The home slot of an address in a table of `size` slots (any size): the high half of the
// mixed address times the size.
std::size_t homeOf(std::uint32_t address, std::size_t size) {
  const std::uint64_t mixed = (address + 1ull) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>((static_cast<unsigned __int128>(mixed) * size) >> 64);
}

std::uint32_t addressIn(std::uint64_t slot) {
  return static_cast<std::uint32_t>(slot);
}

std::uint32_t countIn(std::uint64_t slot) {
  return static_cast<std::uint32_t>(slot >> 32);
}

}  // namespace

std::size_t AddressCounts::slotOf(std::uint32_t address) const {
  const std::size_t size = slots_.size();
  std::size_t slot = homeOf(address, size);
  while (slots_[slot] != 0 && addressIn(slots_[slot]) != address) {
    if (++slot == size) slot = 0;
  }
  return slot;
}

void AddressCounts::grow() {
  std::vector<std::uint64_t> old = std::move(slots_);
  // By half: a quarter of the slots or more stay free, and no more than two thirds.
  slots_.assign(old.empty() ? kMinSlots : old.size() + old.size() / 2, 0);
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
  const std::size_t size = slots_.size();
  std::size_t hole = slotOf(address);
  if (slots_[hole] == 0) return;
  if (countIn(slots_[hole]) > 1) {
    slots_[hole] -= std::uint64_t{1} << 32;
    return;
  }
  // Backward-shift deletion, as in the swarm's index.
  slots_[hole] = 0;
  --ipv4Size_;
  const auto after = [size](std::size_t slot) { return slot + 1 == size ? 0 : slot + 1; };
  for (std::size_t next = after(hole); slots_[next] != 0; next = after(next)) {
    const std::size_t home = homeOf(addressIn(slots_[next]), size);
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
