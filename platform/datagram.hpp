// Datagram (UDP) sockets: one bound socket per receiving thread, and batched receives and sends
// (one system call for many datagrams where the system has one, recvmmsg/sendmmsg on Linux).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/socket.hpp"

namespace ostrel::platform {

// The address and port a datagram came from or goes to. The address is kept in 16 bytes so
// that an IPv6 peer fits beside an IPv4 one: an IPv4 address uses the first 4 bytes (network
// order) and `family` 4; an IPv6 one all 16 bytes and `family` 6.
struct PeerAddress {
  std::uint8_t family = 4;
  std::uint8_t bytes[16] = {};
  std::uint16_t port = 0;  // host byte order

  static PeerAddress ipv4(std::uint32_t address, std::uint16_t port);
  // The IPv4 address in host byte order (0 for another family).
  std::uint32_t ipv4Address() const;
};

// One slot of a batch: the caller's buffer of `capacity` bytes, and what a receive filled in.
struct Datagram {
  char* data = nullptr;
  std::size_t capacity = 0;
  std::size_t length = 0;  // bytes received, or bytes to send
  PeerAddress peer;
  bool truncated = false;  // the datagram was longer than `capacity` (received only)
};

// Whether the system can have several sockets on one port with the load spread over them
// (SO_REUSEPORT on Linux); with it each receiving thread gets a socket of its own.
bool hasReusePort();

// A new non-blocking IPv4 datagram socket bound to `endpoint`, with `reusePort` (where
// hasReusePort) and a receive buffer of at least `receiveBuffer` bytes where the system allows
// it; kInvalidSocket on failure (the reason is the last error).
SocketHandle openDatagramSocket(const Ipv4Endpoint& endpoint, bool reusePort,
                                std::size_t receiveBuffer);

// Receives at most `count` datagrams without waiting. The number received (0 when none was
// waiting); -1 on failure.
int receiveDatagrams(SocketHandle socket, Datagram* batch, int count);

// Sends `count` datagrams without waiting. The number the system took (a datagram it refused,
// for a full buffer or an unreachable peer, is skipped, not retried); -1 when the socket
// itself failed.
int sendDatagrams(SocketHandle socket, const Datagram* batch, int count);

}  // namespace ostrel::platform
