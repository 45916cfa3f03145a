// Addresses as visitors without the edit right see them (web/masked_address.hpp).
#include "web/masked_address.hpp"

#include <cstdio>

#include "platform/socket.hpp"

namespace ostrel {

std::optional<std::string> maskedIpv6(std::string_view address) {
  // Plain IPv4 text has no colon and leaves here before any parsing.
  if (address.find(':') == std::string_view::npos) return std::nullopt;
  platform::PeerAddress parsed;
  if (!platform::parseAddress(address, parsed) || parsed.family != 6) return std::nullopt;
  const std::uint8_t* b = parsed.bytes;
  char text[24];
  // Each group joins two bytes, high byte first: 0x0d and 0xb8 give "db8". The longest result,
  // "ffff:ffff:ffff:xxx", takes 19 bytes with its terminator.
  std::snprintf(text, sizeof text, "%x:%x:%x:xxx", unsigned{b[0]} << 8 | b[1],
                unsigned{b[2]} << 8 | b[3], unsigned{b[4]} << 8 | b[5]);
  return std::string(text);
}

}  // namespace ostrel
