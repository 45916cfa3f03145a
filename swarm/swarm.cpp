/*
 * Keeps one torrent's peers in a dense record array, with an index from peer id to position and a
 * parallel array of compact entries for replies. Adding and removing update all three together;
 * IPv6, text and second addresses sit in side tables, whose slot numbers the records hold. Changes
 * to this data pass through own(), which first lets a capture take the swarm and then copies data
 * shared with a save. References and views taken before a change may therefore be stale after it.
 */
#include "swarm/swarm.hpp"

#include <algorithm>
#include <cstring>

namespace ostrel::swarm {

namespace {

// Folding the high half of the product into the low half matters because the index takes its slot
// from the low bits.
std::uint64_t mix(std::uint64_t hash, std::uint64_t word) {
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  const unsigned __int128 product = static_cast<unsigned __int128>(hash ^ word) * kMultiplier;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// Every byte of a 20-byte id goes in: clients share the first bytes ("-XX1234-").
std::uint64_t hashOf(std::string_view peerId) {
  // The reads cover bytes 0 to 7, 8 to 15 and 12 to 19. The last overlaps the second so that it
  // ends exactly at byte 20; a shorter id would be read past its end.
  std::uint64_t words[3];
  std::memcpy(&words[0], peerId.data(), 8);
  std::memcpy(&words[1], peerId.data() + 8, 8);
  std::memcpy(&words[2], peerId.data() + 12, 8);
  return mix(mix(mix(0, words[0]), words[1]), words[2]);
}

constexpr std::size_t kMinIndex = 8;

// Reuses the slot freed last, or hands out the end of the table and raises the caller's `size`, to
// which the caller then resizes. With 3 slots and none free it gives slot 3 and size 4; with a
// reused slot the resize changes nothing.
std::uint32_t takeSlot(std::vector<std::uint32_t>& free, std::size_t& size) {
  if (free.empty()) return static_cast<std::uint32_t>(size++);
  const std::uint32_t slot = free.back();
  free.pop_back();
  return slot;
}

}  // namespace

// The view points into `buffer` for a binary address and into the text table otherwise, so both
// must outlive it unchanged.
std::string_view addressOf(const SwarmRecords& data, const PeerRecord& record,
                           AddressText& buffer) {
  switch (record.family) {
    case AddressFamily::kIpv4:
      return formatIpv4(record.address, buffer);
    case AddressFamily::kIpv6:
      return formatIpv6(data.ipv6[record.address], buffer);
    case AddressFamily::kText:
      break;
  }
  return data.texts[record.address];
}

Swarm::Swarm() : data_(std::make_shared<SwarmRecords>()) {}

CompactEntry Swarm::textCompactEntry(const PeerRecord& record) const {
  AddressText buffer;
  return compactEntryOf(addressOf(record, buffer), record.port);
}

void Swarm::appendCompactEntries(std::vector<CompactEntry>& out) const {
  const SwarmRecords& data = *data_;
  // When every IPv6 slot is free and there are no second addresses, compact_ is already the whole
  // answer and the records need not be read.
  if (data.ipv6.size() == data.freeIpv6.size() && data.seconds.empty()) {
    out.insert(out.end(), compact_.begin(), compact_.end());
    return;
  }
  const RecordArray& records = data.records;
  out.reserve(out.size() + records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].family != AddressFamily::kIpv6) out.push_back(compact_[i]);
  }
  for (const PeerRecord& record : records) {
    const SecondAddress* second = secondOf(record);
    if (second == nullptr || !second->isIpv4()) continue;
    CompactEntry added;
    // The last 4 bytes of the mapped form are the IPv4 address. The port goes high byte first:
    // 6881 (0x1AE1) gives 0x1A, 0xE1.
    std::memcpy(added.bytes.data(), second->bytes.data() + 12, 4);
    added.bytes[4] = static_cast<char>(second->port >> 8);
    added.bytes[5] = static_cast<char>(second->port & 0xff);
    added.length = 6;
    out.push_back(added);
  }
}

void Swarm::appendCompactEntries6(std::vector<CompactEntry6>& out) const {
  const SwarmRecords& data = *data_;
  if (data.ipv6.size() == data.freeIpv6.size() && data.seconds.empty()) return;
  for (const PeerRecord& record : data.records) {
    if (record.family == AddressFamily::kIpv6) {
      out.push_back(compactEntry6Of(data.ipv6[record.address], record.port));
    }
    const SecondAddress* second = secondOf(record);
    if (second != nullptr && !second->isIpv4()) {
      out.push_back(compactEntry6Of(second->bytes, second->port));
    }
  }
}

void Swarm::releaseReplyCaches() {
  // Clearing alone would keep the capacity; the shrink asks for the memory back.
  replyCache_.clear();
  replyCache_.shrink_to_fit();
  replyCache6_.clear();
  replyCache6_.shrink_to_fit();
}

namespace {

void prefetchLines(const void* begin, std::size_t bytes) {
  const char* first = static_cast<const char*>(begin);
  for (const char* line = first; line < first + bytes; line += 64) __builtin_prefetch(line);
}

}  // namespace

void Swarm::prefetchReply(std::size_t wanted) const {
  std::size_t entries = replyCache_.size();
  if (entries < wanted) {
    // A refill reads compact_ too. With 10 entries cached, room for 100 and 50 compact entries,
    // the lines of 60 cache entries are fetched.
    prefetchLines(compact_.data(), compact_.size() * sizeof(CompactEntry));
    // A refill appends to the cache, into its room after the entries it holds.
    entries = std::min(replyCache_.capacity(), entries + compact_.size());
  }
  prefetchLines(replyCache_.data(), entries * sizeof(CompactEntry));
}

void Swarm::setSecond(std::size_t index, const SecondAddress* address) {
  SwarmRecords& data = own();
  // Taken only after own(), which may have replaced the array.
  PeerRecord& record = data.records[index];
  if (address == nullptr) {
    if (record.second != 0) data.freeSeconds.push_back(record.second - 1);
    record.second = 0;
  } else {
    // A peer that already has a second address keeps its slot and is overwritten in place.
    if (record.second == 0) {
      std::size_t size = data.seconds.size();
      record.second = takeSlot(data.freeSeconds, size) + 1;
      data.seconds.resize(size);
    }
    data.seconds[record.second - 1] = *address;
  }
  // Emptying a table with no slot in use lets the compact-entry functions take their short way
  // again.
  if (data.freeSeconds.size() == data.seconds.size()) {
    data.seconds.clear();
    data.freeSeconds.clear();
  }
}

SwarmRecords& Swarm::own() {
  // Must come before the count is read: a capture that keeps share() raises it, and the change
  // then needs a copy.
  beforeChange();
  // Shared with a save: this swarm takes a copy, and the save keeps what it had.
  if (data_.use_count() > 1) data_ = std::make_shared<SwarmRecords>(*data_);
  return *data_;
}

PeerRecord& Swarm::change(std::size_t index) {
  return own().records[index];
}

// Gives the slot holding the id, or the free slot where it would go. The index must not be empty,
// and the id must have 20 bytes. The probe ends because at least a quarter of the slots stay free.
std::uint32_t Swarm::slotOf(std::string_view peerId) const {
  const std::size_t mask = indexCapacity() - 1;
  std::size_t slot = hashOf(peerId) & mask;
  while (true) {
    const std::uint32_t entry = indexAt(slot);
    // Ids here are always 20 bytes: a compare of that fixed size, without a call.
    if (entry == 0 ||
        std::memcmp(data_->records[entry - 1].peerId.data(), peerId.data(), kPeerIdLength) == 0) {
      return static_cast<std::uint32_t>(slot);
    }
    slot = (slot + 1) & mask;
  }
}

std::ptrdiff_t Swarm::find(std::string_view peerId) const {
  if (peerId.size() != kPeerIdLength || index_.empty()) return -1;
  const std::uint32_t entry = indexAt(slotOf(peerId));
  // A free slot reads 0 and so becomes -1; entry 5 becomes position 4.
  return static_cast<std::ptrdiff_t>(entry) - 1;
}

void Swarm::rehash(std::size_t capacity) {
  // The word count alone tells the two entry widths apart: 65536 slots take 65536 words, while
  // 131072 slots take 262144.
  index_.assign(capacity <= kNarrowIndex ? capacity : 2 * capacity, 0);
  for (std::size_t p = 0; p < data_->records.size(); ++p) {
    indexInsert(static_cast<std::uint32_t>(p));
  }
}

void Swarm::indexInsert(std::uint32_t position) {
  setIndex(slotOf(data_->records[position].id()), position + 1);
}

void Swarm::indexErase(std::string_view peerId) {
  // Backward-shift deletion: later entries of the probe run move up, so that no marker of a
  // removed entry is needed.
  const std::size_t mask = indexCapacity() - 1;
  // Probing compares ids through the records, so the record being erased and the others must still
  // be at their indexed positions.
  std::size_t hole = slotOf(peerId);
  setIndex(hole, 0);
  for (std::size_t next = (hole + 1) & mask; indexAt(next) != 0; next = (next + 1) & mask) {
    // With 8 slots, a hole at 7 and next at 0, an entry whose home is 7 moves back into the hole,
    // while one whose home is 0 stays; moved, it could not be found.
    const std::size_t home = hashOf(data_->records[indexAt(next) - 1].id()) & mask;
    // The entry may fill the hole when its home is not in (hole, next], cyclically.
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    setIndex(hole, indexAt(next));
    setIndex(next, 0);
    hole = next;
  }
}

std::size_t Swarm::add(const PeerRecord& record, std::string_view address) {
  SwarmRecords& data = own();
  PeerRecord stored = record;
  // A slot number in the incoming record would not refer to this swarm's table.
  stored.second = 0;
  std::uint32_t ipv4 = 0;
  Ipv6Bytes ipv6;
  if (parseIpv4(address, ipv4)) {
    stored.family = AddressFamily::kIpv4;
    stored.address = ipv4;
  } else if (address.find(':') != std::string_view::npos && parseIpv6(address, ipv6)) {
    std::size_t size = data.ipv6.size();
    stored.family = AddressFamily::kIpv6;
    stored.address = takeSlot(data.freeIpv6, size);
    data.ipv6.resize(size);
    data.ipv6[stored.address] = ipv6;
  } else {
    std::size_t size = data.texts.size();
    stored.family = AddressFamily::kText;
    stored.address = takeSlot(data.freeTexts, size);
    data.texts.resize(size);
    data.texts[stored.address] = std::string(address);
  }
  const std::size_t position = data.records.size();
  if (position == data.records.capacity()) {
    // Growth by an eighth rather than by doubling: little room held unused at scale (a record
    // is 64 bytes; room for a quarter more cost 15 bytes a peer in swarms of 100), for a copy of
    // each record about 8 times over its swarm's growth, which the announce does not feel.
    const std::size_t capacity = position + position / 8 + 4;
    // At 100 records the room becomes 116; the added 4 lets growth start from none.
    data.records.reserve(capacity);
  }
  data.records.push_back(stored);
  if (link_.watch != nullptr) ++link_.watch->records;
  // Following the records' capacity makes this array grow in the same small steps.
  compact_.reserve(data.records.capacity());
  compact_.push_back(compactEntry(stored));
  const std::size_t slots = indexCapacity();
  // With 8 slots the sixth record still fits (24 of 24) and the seventh doubles them to 16. The
  // rehash covers the new record, which is already in the array.
  if (slots < kMinIndex || (position + 1) * 4 > slots * 3) {
    rehash(std::max(kMinIndex, slots * 2));
  } else {
    indexInsert(static_cast<std::uint32_t>(position));
  }
  return position;
}

void Swarm::remove(std::size_t index) {
  SwarmRecords& data = own();
  PeerRecord& gone = data.records[index];
  // First, while the id can still be read from its record.
  indexErase(gone.id());
  if (gone.family == AddressFamily::kText) {
    data.texts[gone.address] = std::string();
    data.freeTexts.push_back(gone.address);
  } else if (gone.family == AddressFamily::kIpv6) {
    data.freeIpv6.push_back(gone.address);
  }
  if (gone.second != 0) data.freeSeconds.push_back(gone.second - 1);
  const std::size_t last = data.records.size() - 1;
  if (index != last) {
    // The last record moves into the hole; its index entry follows it.
    setIndex(slotOf(data.records[last].id()), static_cast<std::uint32_t>(index + 1));
    gone = data.records[last];
    compact_[index] = compact_[last];
  }
  data.records.pop_back();
  if (link_.watch != nullptr) --link_.watch->records;
  compact_.pop_back();
  // A table is cleared only when all its slots are free, because live records hold slot numbers
  // into it.
  if (data.freeTexts.size() == data.texts.size()) {
    data.texts.clear();
    data.freeTexts.clear();
  }
  if (data.freeIpv6.size() == data.ipv6.size()) {
    data.ipv6.clear();
    data.freeIpv6.clear();
  }
  if (data.freeSeconds.size() == data.seconds.size()) {
    data.seconds.clear();
    data.freeSeconds.clear();
  }
}

void Swarm::shrink() {
  SwarmRecords& data = own();
  const std::size_t size = data.records.size();
  // For 100 records only a capacity above 158 is cut, so the room left by normal growth in add
  // stays.
  if (data.records.capacity() > size + size / 2 + 8) {
    data.records.shrink_to_fit();
    compact_.shrink_to_fit();
  }
  if (data.texts.empty()) {
    data.texts.shrink_to_fit();
    data.freeTexts.shrink_to_fit();
  }
  if (data.ipv6.empty()) {
    data.ipv6.shrink_to_fit();
    data.freeIpv6.shrink_to_fit();
  }
  if (data.seconds.empty()) {
    data.seconds.shrink_to_fit();
    data.freeSeconds.shrink_to_fit();
  }
  if (size == 0) {
    index_.clear();
    index_.shrink_to_fit();
  } else {
    // Finds the smallest capacity that takes one more record under the limit of add: 256 for 100
    // records. Rebuilding only an index more than twice that size avoids shrinking and growing by
    // turns.
    std::size_t capacity = kMinIndex;
    while ((size + 1) * 4 > capacity * 3) capacity *= 2;
    if (capacity * 2 < indexCapacity()) {
      rehash(capacity);
      index_.shrink_to_fit();
    }
  }
}

// Counts capacities, not sizes, since reserved room is held too; records shared with a save count
// in full.
std::size_t Swarm::heapBytes() const {
  const SwarmRecords& data = *data_;
  std::size_t bytes =
      sizeof(SwarmRecords) + data.records.capacity() * sizeof(PeerRecord) +
      replyCache_.capacity() * sizeof(CompactEntry) + compact_.capacity() * sizeof(CompactEntry) +
      replyCache6_.capacity() * sizeof(CompactEntry6) +
      data.seconds.capacity() * sizeof(SecondAddress) + index_.capacity() * sizeof(std::uint16_t) +
      data.ipv6.capacity() * sizeof(Ipv6Bytes);
  for (const std::string& text : data.texts) bytes += sizeof(std::string) + text.capacity();
  return bytes;
}

}  // namespace ostrel::swarm
