// Datagram (UDP) sockets: one bound socket per receiving thread, and batched receives and sends
// (one system call for many datagrams where the system has one, recvmmsg/sendmmsg on Linux).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/socket.hpp"

namespace ostrel::platform {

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
// The same for an endpoint of either family. With `bothFamilies` (for the IPv6 any-address)
// the socket takes IPv4 datagrams too; its peers are still reported as IPv4 addresses and
// replies to them go out as IPv4. Fails where the system has no IPv6.
SocketHandle openDatagramSocket(const PeerAddress& endpoint, bool bothFamilies, bool reusePort,
                                std::size_t receiveBuffer);

// Receives at most `count` datagrams without waiting, each with its sender in the family it
// came in. The number received (0 when none was waiting); -1 on failure.
int receiveDatagrams(SocketHandle socket, Datagram* batch, int count);

// Sends `count` datagrams without waiting, each to its peer in the peer's family (an IPv6 peer
// only over an IPv6 socket). The number the system took (a datagram it refused,
// for a full buffer or an unreachable peer, is skipped, not retried); -1 when the socket
// itself failed.
int sendDatagrams(SocketHandle socket, const Datagram* batch, int count);

}  // namespace ostrel::platform
