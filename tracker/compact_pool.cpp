#include "tracker/compact_pool.hpp"

#include <algorithm>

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

}  // namespace ostrel
