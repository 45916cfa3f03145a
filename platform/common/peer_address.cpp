// Addresses of both families and their texts, the same on both systems.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/ipv6_text.hpp"
#include "platform/socket.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

namespace ostrel::platform {

namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The longest IPv6 text inet_pton reads: eight groups of four and seven colons, or six groups
// and a dotted IPv4 tail.
constexpr std::size_t kMaxIpv6Text = 45;

}  // namespace

// Stores the most significant byte first, whatever the machine's byte order: 0x0a000001 becomes
// the bytes 10, 0, 0, 1.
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

PeerAddress PeerAddress::ipv6(const std::uint8_t* bytes, std::uint16_t port) {
  PeerAddress peer;
  if (std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    peer.family = 4;
    std::memcpy(peer.bytes, bytes + 12, 4);
  } else {
    peer.family = 6;
    std::memcpy(peer.bytes, bytes, 16);
  }
  peer.port = port;
  return peer;
}

std::uint32_t PeerAddress::ipv4Address() const {
  if (family != 4) return 0;
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}

bool PeerAddress::isAny() const {
  // Only the bytes the family uses are compared: 16 for IPv6, otherwise the first 4.
  const std::size_t size = family == 6 ? 16 : 4;
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

bool parseAddress(std::string_view text, PeerAddress& address) {
  // The system's parsers read up to a NUL: "10.0.0.1\0junk" is no address.
  if (text.find('\0') != std::string_view::npos) return false;
  std::uint32_t ipv4 = 0;
  // A colon decides the family: dotted IPv4 text has none, while IPv6 text needs at least two.
  if (text.find(':') == std::string_view::npos) {
    if (!parseIpv4(text, ipv4)) return false;
    // The caller's port is carried over, as the text holds only an address. When parsing fails,
    // `address` is left as it was.
    address = PeerAddress::ipv4(ipv4, address.port);
    return true;
  }
  // Rejects overlong text before it is copied.
  if (text.size() > kMaxIpv6Text) return false;
  const std::string copy(text);
  in6_addr parsed{};
  if (inet_pton(AF_INET6, copy.c_str(), &parsed) != 1) return false;
  address = PeerAddress::ipv6(reinterpret_cast<const std::uint8_t*>(&parsed), address.port);
  return true;
}

std::string addressText(const PeerAddress& address) {
  if (address.family != 6) return ipv4Text(address.ipv4Address());
  Ipv6Text text;
  return std::string(formatIpv6(address.bytes, text));
}

std::string endpointText(const PeerAddress& address) {
  std::string text;
  if (address.family == 6) text.push_back('[');
  text.append(addressText(address));
  if (address.family == 6) text.push_back(']');
  text.push_back(':');
  text.append(std::to_string(address.port));
  return text;
}

}  // namespace ostrel::platform
