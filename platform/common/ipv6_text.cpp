// The canonical text of an IPv6 address (platform/ipv6_text.hpp).
#include "platform/ipv6_text.hpp"

namespace ostrel::platform {

// The returned view points into `out` and has no terminating NUL, so `out` must outlive it.
std::string_view formatIpv6(const std::uint8_t* bytes, Ipv6Text& out) {
  std::array<unsigned, 8> groups;
  for (int g = 0; g < 8; ++g) groups[g] = (unsigned{bytes[2 * g]} << 8) | bytes[2 * g + 1];
  int bestStart = -1;
  int bestLength = 1;  // a single zero group is not shortened
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int end = g;
    while (end < 8 && groups[end] == 0) ++end;
    // Strictly greater, so the first of equal runs wins: 2001:db8:0:0:1:0:0:1 becomes
    // "2001:db8::1:0:0:1".
    if (end - g > bestLength) {
      bestStart = g;
      bestLength = end - g;
    }
    g = end;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::size_t n = 0;
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      // The group before the run has already written its colon, so one more completes the "::"; a
      // run at group 0 has none before it and writes both.
      out[n++] = ':';
      if (g == 0) out[n++] = ':';
      g += bestLength - 1;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (groups[g] >> shift) & 0xf;
      // Leading zeros are dropped, but the last digit is always written: 0x00a0 gives "a0" and a
      // lone zero group gives "0".
      if (digit != 0 || started || shift == 0) {
        out[n++] = kDigits[digit];
        started = true;
      }
    }
    if (g < 7) out[n++] = ':';
  }
  return {out.data(), n};
}

}  // namespace ostrel::platform
