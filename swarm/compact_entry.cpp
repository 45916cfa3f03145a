/*
 * Packs a peer's address and port into the fixed bytes of a compact reply, the port high byte
 * first. The IPv4 form is read leniently from text, while the IPv6 form copies bytes that are
 * already binary.
 */
#include "swarm/compact_entry.hpp"

#include <cstring>

namespace ostrel {

namespace {

// A decimal number read the way atoi reads it: leading white space, a sign, digits.
int numberOf(std::string_view text) {
  // Reading stops at the first other character: "12x" gives 12 and an empty text 0. The sum is
  // unsigned, so too many digits wrap around.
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
    // A fresh entry is returned so that parts already written do not remain in it.
    if (dot == std::string_view::npos) return CompactEntry{};
    // The last part runs to the end of the text. A part of 300 keeps its low 8 bits, 44.
    entry.bytes[part] = static_cast<char>(numberOf(address.substr(start, dot - start)) & 0xff);
    start = dot + 1;
  }
  // Port 6881 is 0x1AE1 and is stored as 0x1A, 0xE1.
  entry.bytes[4] = static_cast<char>((port >> 8) & 0xff);
  entry.bytes[5] = static_cast<char>(port & 0xff);
  entry.length = 6;
  return entry;
}

CompactEntry6 compactEntry6Of(const swarm::Ipv6Bytes& address, std::uint16_t port) {
  CompactEntry6 entry;
  std::memcpy(entry.bytes.data(), address.data(), address.size());
  entry.bytes[16] = static_cast<char>(port >> 8);
  entry.bytes[17] = static_cast<char>(port & 0xff);
  return entry;
}

}  // namespace ostrel
