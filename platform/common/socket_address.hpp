// The system's socket addresses of an endpoint and back, for the platform's own sources: the
// same on both systems, only the headers differ.
#pragma once

#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "platform/socket.hpp"

namespace ostrel::platform {

#ifdef _WIN32
using SocketAddressLength = int;
#else
using SocketAddressLength = socklen_t;
#endif

inline sockaddr_in socketAddressOf(const Ipv4Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(endpoint.address);
  address.sin_port = htons(endpoint.port);
  return address;
}

inline Ipv4Endpoint endpointOf(const sockaddr_in& address) {
  return {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

// Room for a socket address of either family.
union AnySocketAddress {
  sockaddr base;
  sockaddr_in v4;
  sockaddr_in6 v6;
};

// The socket address of `peer`; `mapped`: an IPv4 peer as its IPv4-mapped IPv6 address (what
// an IPv6 socket of Windows needs). Returns the length that goes with it.
inline SocketAddressLength socketAddressOf(const PeerAddress& peer, bool mapped,
                                           AnySocketAddress& address) {
  std::memset(&address, 0, sizeof address);
  if (peer.family == 4 && !mapped) {
    address.v4 = socketAddressOf(Ipv4Endpoint{peer.ipv4Address(), peer.port});
    return sizeof address.v4;
  }
  address.v6.sin6_family = AF_INET6;
  address.v6.sin6_port = htons(peer.port);
  auto* bytes = reinterpret_cast<unsigned char*>(&address.v6.sin6_addr);
  if (peer.family == 4) {
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    std::memcpy(bytes + 12, peer.bytes, 4);
  } else {
    std::memcpy(bytes, peer.bytes, 16);
  }
  return sizeof address.v6;
}

// The peer of a socket address of either family (an IPv4-mapped one as IPv4); false for
// another family or a length too short for its family.
inline bool peerOf(const AnySocketAddress& address, SocketAddressLength length, PeerAddress& peer) {
  if (address.base.sa_family == AF_INET &&
      length >= static_cast<SocketAddressLength>(sizeof address.v4)) {
    const Ipv4Endpoint endpoint = endpointOf(address.v4);
    peer = PeerAddress::ipv4(endpoint.address, endpoint.port);
    return true;
  }
  if (address.base.sa_family == AF_INET6 &&
      length >= static_cast<SocketAddressLength>(sizeof address.v6)) {
    peer = PeerAddress::ipv6(reinterpret_cast<const std::uint8_t*>(&address.v6.sin6_addr),
                             ntohs(address.v6.sin6_port));
    return true;
  }
  return false;
}

}  // namespace ostrel::platform
