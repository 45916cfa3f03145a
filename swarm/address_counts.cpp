/*
 * Counts records per address in one of two stores, chosen by whether the text parses as IPv4. IPv4
 * counts live in a linear-probing table in which a lookup walks from the home slot to the address
 * or to the first free slot; growth and removal both keep every entry reachable by that walk. A
 * count too large for its slot moves to a map and returns to the slot when it shrinks. All other
 * texts are counted in a hash table keyed by the text itself.
 */
#include "swarm/address_counts.hpp"

#include "swarm/peer_address.hpp"

namespace ostrel::swarm {

namespace {

constexpr std::size_t kMinSlots = 16;

// The home slot of an address in a table of `size` slots (any size): the high half of the
// mixed address times the size.
std::size_t homeOf(std::uint32_t address, std::size_t size) {
  // Adding 1 in 64 bits keeps address 0 from mixing to 0 and cannot wrap. The product acts as a
  // fraction of 2^64, so the result stays below size without a power of two: address 0 in 16 slots
  // lands in slot 9.
  const std::uint64_t mixed = (address + 1ull) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>((static_cast<unsigned __int128>(mixed) * size) >> 64);
}

}  // namespace

// Clearing the source also zeroes its count, which marks it free; the two slots must therefore
// differ.
void AddressCounts::moveSlot(std::size_t to, std::size_t from) {
  for (int i = 0; i < 3; ++i) {
    words_[3 * to + i] = words_[3 * from + i];
    words_[3 * from + i] = 0;
  }
}

// Returns the address's slot, or the free slot where it would go. The table must be allocated and
// have a free slot, or the walk would have no end.
std::size_t AddressCounts::slotOf(std::uint32_t address) const {
  const std::size_t size = slots();
  std::size_t slot = homeOf(address, size);
  while (countAt(slot) != 0 && addressAt(slot) != address) {
    if (++slot == size) slot = 0;
  }
  return slot;
}

void AddressCounts::grow() {
  std::vector<std::uint16_t> old = std::move(words_);
  const std::size_t oldSlots = old.size() / 3;
  // By half: a quarter of the slots or more stay free, and no more than two thirds.
  words_.assign(3 * (oldSlots == 0 ? kMinSlots : oldSlots + oldSlots / 2), 0);
  // Homes depend on the table size, so each entry is placed anew. A kCountInMap mark is copied as
  // it is, and its count in the map needs no change.
  for (std::size_t i = 0; i < oldSlots; ++i) {
    if (old[3 * i + 2] == 0) continue;
    const std::size_t slot =
        slotOf(old[3 * i] | (static_cast<std::uint32_t>(old[3 * i + 1]) << 16));
    for (int k = 0; k < 3; ++k) words_[3 * slot + k] = old[3 * i + k];
  }
}

void AddressCounts::addIpv4(std::uint32_t address) {
  // Growing moves entries, so it comes before the slot is looked up. With 12 of 16 slots used, 13
  // * 4 = 52 exceeds 48 and the table goes to 24 slots.
  if (words_.empty() || (ipv4Size_ + 1) * 4 > slots() * 3) grow();
  const std::size_t slot = slotOf(address);
  std::uint16_t& count = countAt(slot);
  if (count == 0) {
    ++ipv4Size_;
    words_[3 * slot] = static_cast<std::uint16_t>(address);
    words_[3 * slot + 1] = static_cast<std::uint16_t>(address >> 16);
    count = 1;
  } else if (count == kCountInMap) {
    ++large_[address];
  } else if (count == kCountInMap - 1) {
    // The 65,535th record turns the slot's count into the mark, and from here on the map holds the
    // whole count, not just the excess.
    count = kCountInMap;
    large_[address] = kCountInMap;
  } else {
    ++count;
  }
}

void AddressCounts::removeIpv4(std::uint32_t address) {
  if (words_.empty()) return;
  const std::size_t size = slots();
  std::size_t hole = slotOf(address);
  std::uint16_t& count = countAt(hole);
  if (count == 0) return;
  if (count == kCountInMap) {
    // The mark is only ever set together with a map entry, so the entry is found. Dropping from
    // 65,535 to 65,534 brings the count back into the slot.
    auto large = large_.find(address);
    if (--large->second < kCountInMap) {
      count = static_cast<std::uint16_t>(large->second);
      large_.erase(large);
    }
    return;
  }
  if (count > 1) {
    --count;
    return;
  }
  // Backward-shift deletion, as in the swarm's index.
  words_[3 * hole] = words_[3 * hole + 1] = count = 0;
  --ipv4Size_;
  const auto after = [size](std::size_t slot) { return slot + 1 == size ? 0 : slot + 1; };
  // A lookup stops at a free slot, so a hole left inside a run would hide the entries after it.
  // Each one that can fill the hole is moved back, and its old slot becomes the next hole.
  for (std::size_t next = after(hole); countAt(next) != 0; next = after(next)) {
    const std::size_t home = homeOf(addressAt(next), size);
    // An entry stays when its home lies after the hole and up to its own slot, counted around the
    // end. With hole 14 and next 1 of 16 slots, home 15 stays and home 13 moves.
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    moveSlot(hole, next);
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
    if (words_.empty()) return 0;
    const std::uint16_t count = countAt(slotOf(ipv4));
    if (count == kCountInMap) return static_cast<std::int32_t>(large_.at(ipv4));
    return count;
  }
  auto entry = texts_.find(address);
  return entry == texts_.end() ? 0 : entry->second;
}

void AddressCounts::clear() {
  words_.clear();
  // clear alone keeps the capacity. The empty vector makes the next IPv4 address start a table of
  // kMinSlots again.
  words_.shrink_to_fit();
  large_.clear();
  ipv4Size_ = 0;
  texts_.clear();
}

// An estimate, since the hash tables' entries are charged at fixed sizes and not measured.
std::size_t AddressCounts::heapBytes() const {
  std::size_t bytes = words_.capacity() * sizeof(std::uint16_t) +
                      texts_.bucket_count() * sizeof(void*) +
                      large_.bucket_count() * sizeof(void*) + large_.size() * 24;
  for (const auto& [text, count] : texts_) bytes += 48 + text.capacity();
  return bytes;
}

}  // namespace ostrel::swarm
