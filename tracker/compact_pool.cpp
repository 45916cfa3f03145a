#include "tracker/compact_pool.hpp"

#include <algorithm>
#include <cstring>

namespace ostrel {

namespace {

// A decimal number read the way atoi reads it: leading white space, a sign, digits.
int numberOf(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  unsigned value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return static_cast<int>(negative ? 0u - value : value);
}

}  // namespace

CompactEntry compactEntryOf(std::string_view address, std::int64_t port) {
  CompactEntry entry;
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = part < 3 ? address.find('.', start) : address.size();
    if (dot == std::string_view::npos) return CompactEntry{};
    entry.bytes[part] = static_cast<char>(numberOf(address.substr(start, dot - start)) & 0xff);
    start = dot + 1;
  }
  entry.bytes[4] = static_cast<char>((port >> 8) & 0xff);
  entry.bytes[5] = static_cast<char>(port & 0xff);
  entry.length = 6;
  return entry;
}

bool compactEntryOf(const BDict& record, CompactEntry& entry) {
  const BString* ip = record.getString("ip");
  const BValue* port = record.getItem("port");
  std::int64_t portNumber = 0;
  if (ip == nullptr || port == nullptr || !port->getInteger(portNumber)) return false;
  entry = compactEntryOf(ip->view(), portNumber);
  return true;
}

void CompactPool::rebuild(const BDict& peerRecords) {
  entries.clear();
  entries.reserve(peerRecords.size());
  CompactEntry entry;
  for (std::size_t i = 0; i < peerRecords.size(); ++i) {
    const BDict* record = peerRecords.valueAt(i).asDict();
    if (record != nullptr && compactEntryOf(*record, entry)) entries.push_back(entry);
  }
  records = peerRecords.size();
}

void CompactPool::add(const BDict& record) {
  CompactEntry entry;
  if (compactEntryOf(record, entry)) entries.push_back(entry);
  ++records;
}

void CompactPool::remove(const BDict& record) {
  CompactEntry entry;
  if (compactEntryOf(record, entry)) {
    // Entries of equal address and port are alike: removing any one of them is right.
    auto found = std::find(entries.begin(), entries.end(), entry);
    if (found != entries.end()) {
      *found = entries.back();
      entries.pop_back();
    }
  }
  --records;
}

std::uint64_t infoHashSlotHash(std::string_view infoHash) {
  // Every byte goes in, eight at a time, each word mixed by a multiplication whose high half
  // is folded back; an info hash is 20 bytes of SHA-1 output, but any text is accepted.
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  std::uint64_t hash = infoHash.size() * kMultiplier;
  std::size_t i = 0;
  for (; i + 8 <= infoHash.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, infoHash.data() + i, 8);
    const unsigned __int128 product = static_cast<unsigned __int128>(hash ^ word) * kMultiplier;
    hash = static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  }
  if (i < infoHash.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, infoHash.data() + i, infoHash.size() - i);
    const unsigned __int128 product = static_cast<unsigned __int128>(hash ^ word) * kMultiplier;
    hash = static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  }
  return hash == 0 ? 1 : hash;
}

}  // namespace ostrel
