/*
 * Converts addresses between text and binary, accepting only the one canonical spelling of each
 * address. This lets other code use the binary form as a key and get the same text back from it.
 * The IPv4 parser checks the spelling as it reads; the IPv6 parser reads the groups, then formats
 * the result and compares.
 */
#include "swarm/peer_address.hpp"

#include <cstring>

#include "platform/ipv6_text.hpp"

namespace ostrel::swarm {

bool parseIpv4(std::string_view text, std::uint32_t& bytes) {
  std::array<std::uint8_t, 4> parts{};
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    // Stopping after three digits bounds the value; a fourth digit then fails the check for a dot
    // or for the end.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i++] - '0');
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    parts[part] = static_cast<std::uint8_t>(value);
  }
  if (i != text.size()) return false;
  // Copying the bytes keeps the first part at the lowest memory address, whatever the machine's
  // byte order; formatIpv4 relies on the same layout.
  std::memcpy(&bytes, parts.data(), 4);
  return true;
}

// The returned view points into out, so it lasts only as long as that buffer.
std::string_view formatIpv4(std::uint32_t bytes, AddressText& out) {
  std::array<std::uint8_t, 4> parts;
  std::memcpy(parts.data(), &bytes, 4);
  std::size_t n = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) out[n++] = '.';
    const unsigned value = parts[part];
    if (value >= 100) out[n++] = static_cast<char>('0' + value / 100);
    // The tens digit is tested against the whole value, so the zero in 105 is still written.
    if (value >= 10) out[n++] = static_cast<char>('0' + value / 10 % 10);
    out[n++] = static_cast<char>('0' + value % 10);
  }
  return {out.data(), n};
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not canonical
}

// Reads groups "h:h:h" from `text` into `groups`; false on anything else.
bool readGroups(std::string_view text, std::array<std::uint16_t, 8>& groups, int& count) {
  count = 0;
  // Nothing stands on one side of a "::" at the start or end of an address, so empty text counts
  // as no groups.
  if (text.empty()) return true;
  std::size_t i = 0;
  while (true) {
    if (count == 8) return false;
    unsigned value = 0;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ':') {
      const int digit = hexValue(text[i]);
      if (digit < 0 || i - start == 4) return false;
      value = value * 16 + static_cast<unsigned>(digit);
      ++i;
    }
    // Rejects an empty group, which also catches a trailing colon and a second "::".
    if (i == start) return false;
    groups[count++] = static_cast<std::uint16_t>(value);
    if (i == text.size()) return true;
    ++i;  // the colon
  }
}

}  // namespace

bool parseIpv6(std::string_view text, Ipv6Bytes& bytes) {
  // The shortest address is "::"; the longest has eight groups of four digits and seven colons, 39
  // characters.
  if (text.size() < 2 || text.size() > 39) return false;
  std::array<std::uint16_t, 8> head{};
  std::array<std::uint16_t, 8> tail{};
  int headCount = 0;
  int tailCount = 0;
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!readGroups(text, head, headCount) || headCount != 8) return false;
  } else {
    // The "::" must stand for at least two groups, so at most six may be written out.
    if (!readGroups(text.substr(0, gap), head, headCount) ||
        !readGroups(text.substr(gap + 2), tail, tailCount) || headCount + tailCount > 6) {
      return false;
    }
  }
  std::array<std::uint16_t, 8> groups{};
  for (int g = 0; g < headCount; ++g) groups[g] = head[g];
  // The tail is aligned to the end and the gap stays zero: "fe80::1" puts fe80 in group 0 and 1 in
  // group 7.
  for (int g = 0; g < tailCount; ++g) groups[8 - tailCount + g] = tail[g];
  for (int g = 0; g < 8; ++g) {
    bytes[2 * g] = static_cast<std::uint8_t>(groups[g] >> 8);
    bytes[2 * g + 1] = static_cast<std::uint8_t>(groups[g] & 0xff);
  }
  // Formatting again catches spellings the reader lets through, such as leading zeros in a group.
  // By then bytes has been overwritten, even when the answer is false.
  AddressText written;
  return formatIpv6(bytes, written) == text;
}

std::string_view formatIpv6(const Ipv6Bytes& bytes, AddressText& out) {
  return platform::formatIpv6(bytes.data(), out);
}

}  // namespace ostrel::swarm
