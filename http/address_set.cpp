/*
 * Turns address text into 16-byte values and tests them against prefix ranges. A list is split
 * into entries, each entry into an address and a prefix length, and the address is read as dotted
 * decimal or as IPv6 groups. IPv4 is stored in mapped form with its prefix length shifted by 96,
 * so one bit comparison serves both families. Parsing clears the host bits of a range's base, and
 * matching relies on that.
 */
#include "http/address_set.hpp"

#include <algorithm>
#include <cstdio>

#include "platform/ipv6_text.hpp"

namespace ostrel {

namespace {

constexpr std::size_t kIpv4Offset = 12;  // where the IPv4 bytes sit in a mapped address
constexpr int kIpv4PrefixBase = 96;      // the mapped prefix ::ffff:0:0/96
constexpr int kMaxPrefixBits = 128;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal numbers 0-255 joined by dots, without leading zeros.
bool parseDotted(std::string_view text, std::uint8_t* out) {
  // The digit loop may take a fourth digit only so that the length test can refuse it; value
  // therefore stays below 10000 and cannot overflow. "0" passes, while "256", "01" and an empty
  // part fail.
  for (int part = 0; part < 4; ++part) {
    std::size_t end = 0;
    unsigned value = 0;
    while (end < text.size() && end < 4 && text[end] >= '0' && text[end] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[end] - '0');
      ++end;
    }
    if (end == 0 || end > 3 || value > 255 || (end > 1 && text[0] == '0')) return false;
    out[part] = static_cast<std::uint8_t>(value);
    text.remove_prefix(end);
    if (part < 3) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
  }
  return text.empty();
}

// Groups of one to four hexadecimal digits joined by ":", at most one "::" for a run of zero
// groups, and optionally dotted decimal in place of the last two groups.
bool parseIpv6(std::string_view text, std::array<std::uint8_t, 16>& out) {
  std::array<std::uint16_t, 8> groups{};
  int count = 0;
  int gap = -1;  // the group index where "::" stands
  // A leading "::" is taken here because the loop below expects each pass to start with a group.
  // "::" alone leaves no text and gives the all-zero address.
  if (text.substr(0, 2) == "::") {
    gap = 0;
    text.remove_prefix(2);
  } else if (!text.empty() && text.front() == ':') {
    return false;
  }
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(':'), text.size());
    const std::string_view piece = text.substr(0, end);
    if (piece.find('.') != std::string_view::npos) {
      // The dotted tail ends the address and fills two groups.
      std::uint8_t tail[4];
      // The dotted part needs two free groups, so at most six may come before it, and nothing may
      // follow it.
      if (end != text.size() || count > 6 || !parseDotted(piece, tail)) return false;
      groups[static_cast<std::size_t>(count++)] =
          static_cast<std::uint16_t>(tail[0] << 8 | tail[1]);
      groups[static_cast<std::size_t>(count++)] =
          static_cast<std::uint16_t>(tail[2] << 8 | tail[3]);
      text = {};
      break;
    }
    // An empty piece means a stray colon, as in ":::". The count test keeps a ninth group from
    // being written past the array.
    if (piece.empty() || piece.size() > 4 || count == 8) return false;
    unsigned value = 0;
    for (char c : piece) {
      const int digit = hexDigit(c);
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    groups[static_cast<std::size_t>(count++)] = static_cast<std::uint16_t>(value);
    text.remove_prefix(end);
    if (text.empty()) break;
    text.remove_prefix(1);  // the ":"
    if (!text.empty() && text.front() == ':') {
      // A second "::" is refused, since the zeros could then be divided between the two in more
      // than one way.
      if (gap >= 0) return false;
      gap = count;
      text.remove_prefix(1);
    } else if (text.empty()) {
      return false;  // a single ":" at the end
    }
  }
  // Without "::" all eight groups must be written. With it at most seven may be, so that it stands
  // for at least one zero group.
  if (gap < 0 ? count != 8 : count > 7) return false;
  std::array<std::uint16_t, 8> full{};
  if (gap < 0) {
    full = groups;
  } else {
    // Groups after the gap are moved to the end. For "1::2:3", count is 3 and gap is 1, so tail is
    // 2: group 1 stays at index 0, and 2 and 3 go to indexes 6 and 7.
    const int tail = count - gap;
    for (int i = 0; i < gap; ++i)
      full[static_cast<std::size_t>(i)] = groups[static_cast<std::size_t>(i)];
    for (int i = 0; i < tail; ++i) {
      full[static_cast<std::size_t>(8 - tail + i)] = groups[static_cast<std::size_t>(gap + i)];
    }
  }
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(full[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(full[i] & 0xff);
  }
  return true;
}

bool isSeparator(char c) {
  return c == ',' || c == ' ' || c == '\t';
}

}  // namespace

bool IpAddress::isIpv4() const {
  for (std::size_t i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  IpAddress address;
  if (text.find(':') == std::string_view::npos) {
    if (!parseDotted(text, address.bytes.data() + kIpv4Offset)) return std::nullopt;
    address.bytes[10] = 0xff;
    address.bytes[11] = 0xff;
    return address;
  }
  if (!parseIpv6(text, address.bytes)) return std::nullopt;
  return address;
}

std::string ipAddressText(const IpAddress& address) {
  char text[48];
  const std::uint8_t* b = address.bytes.data();
  if (address.isIpv4()) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return text;
  }
  platform::Ipv6Text written;
  return std::string(platform::formatIpv6(b, written));
}

bool AddressRange::contains(const IpAddress& address) const {
  const int whole = prefixBits / 8;
  for (int i = 0; i < whole; ++i) {
    if (address.bytes[static_cast<std::size_t>(i)] != base.bytes[static_cast<std::size_t>(i)]) {
      return false;
    }
  }
  const int rest = prefixBits % 8;
  // Also keeps a 128-bit prefix from reading byte 16, one past the end.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (address.bytes[static_cast<std::size_t>(whole)] & mask) ==
         base.bytes[static_cast<std::size_t>(whole)];
}

std::optional<AddressRange> parseAddressRange(std::string_view text) {
  const std::size_t slash = text.find('/');
  // Without a slash the position is npos and substr takes the whole text.
  std::optional<IpAddress> address = parseIpAddress(text.substr(0, slash));
  if (!address) return std::nullopt;
  // An IPv4 range is written in IPv4 bits, and an IPv4 address in IPv6 form too.
  const bool ipv4 = text.substr(0, slash).find(':') == std::string_view::npos;
  int bits = kMaxPrefixBits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // Three digits at most keep the number below 1000, so the sum cannot overflow before the range
    // test.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    bits = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      bits = bits * 10 + (c - '0');
    }
    if (bits > (ipv4 ? kMaxPrefixBits - kIpv4PrefixBase : kMaxPrefixBits)) return std::nullopt;
    if (ipv4) bits += kIpv4PrefixBase;
  }
  AddressRange range{*address, bits};
  for (int bit = bits; bit < kMaxPrefixBits; ++bit) {
    range.base.bytes[static_cast<std::size_t>(bit / 8)] &=
        static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  return range;
}

AddressSet AddressSet::parse(std::string_view list, std::vector<std::string>* rejected) {
  AddressSet set;
  // Each pass removes the leading separators and one entry, so the list shrinks every time.
  // Trailing separators give an empty entry, which is skipped.
  while (!list.empty()) {
    std::size_t start = 0;
    while (start < list.size() && isSeparator(list[start])) ++start;
    std::size_t end = start;
    while (end < list.size() && !isSeparator(list[end])) ++end;
    const std::string_view entry = list.substr(start, end - start);
    list.remove_prefix(end);
    if (entry.empty() || entry == "none") continue;
    if (std::optional<AddressRange> range = parseAddressRange(entry)) {
      set.ranges_.push_back(*range);
    } else if (rejected != nullptr) {
      rejected->emplace_back(entry);
    }
  }
  return set;
}

bool AddressSet::contains(const IpAddress& address) const {
  // Ranges may overlap or repeat, as one match is enough. An empty set matches nothing.
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const AddressRange& range) { return range.contains(address); });
}

bool AddressSet::contains(std::string_view address) const {
  if (ranges_.empty()) return false;
  std::optional<IpAddress> parsed = parseIpAddress(address);
  return parsed && contains(*parsed);
}

}  // namespace ostrel
