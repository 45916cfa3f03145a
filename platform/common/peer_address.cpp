// The peer address of a datagram, the same on both systems.
#include <cstring>

#include "platform/datagram.hpp"

namespace ostrel::platform {

PeerAddress PeerAddress::ipv4(std::uint32_t address, std::uint16_t port) {
  PeerAddress peer;
  peer.family = 4;
  peer.bytes[0] = static_cast<std::uint8_t>(address >> 24);
  peer.bytes[1] = static_cast<std::uint8_t>(address >> 16);
  peer.bytes[2] = static_cast<std::uint8_t>(address >> 8);
  peer.bytes[3] = static_cast<std::uint8_t>(address);
  peer.port = port;
  return peer;
}

std::uint32_t PeerAddress::ipv4Address() const {
  if (family != 4) return 0;
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}

}  // namespace ostrel::platform
