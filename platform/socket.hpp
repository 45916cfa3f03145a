// TCP sockets of both families: the listening socket of the server and the non-blocking sockets
// of its clients; the addresses of both families and their texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::platform {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle kInvalidSocket = ~SocketHandle{0};
#else
using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;
#endif

// An IPv4 address and port, both in host byte order.
struct Ipv4Endpoint {
  std::uint32_t address = 0;  // 0 = any address
  std::uint16_t port = 0;
};

// Reads a dotted-decimal IPv4 address ("192.168.0.1"); false for anything else.
bool parseIpv4(std::string_view text, std::uint32_t& address);
// The dotted-decimal text of an address.
std::string ipv4Text(std::uint32_t address);

// An address of either family and a port: where a socket is bound, who a client or a
// datagram's sender is. The address is kept in 16 bytes: an IPv4 address uses the first 4
// (network order) and `family` 4; an IPv6 one all 16 and `family` 6. An IPv4-mapped IPv6 address
// (::ffff:a.b.c.d, what an IPv6 socket that takes both families reports for an IPv4 client) is
// always held as the IPv4 address it maps, so one client has one form whichever socket it met.
struct PeerAddress {
  std::uint8_t family = 4;
  std::uint8_t bytes[16] = {};
  std::uint16_t port = 0;  // host byte order

  static PeerAddress ipv4(std::uint32_t address, std::uint16_t port);
  // IPv6 from its 16 bytes (network order); an IPv4-mapped address gives family 4.
  static PeerAddress ipv6(const std::uint8_t* bytes, std::uint16_t port);
  // The IPv4 address in host byte order (0 for another family).
  std::uint32_t ipv4Address() const;
  // The any-address of its family (0.0.0.0 or ::).
  bool isAny() const;
};

// Reads dotted decimal ("192.0.2.1") or IPv6 text ("2001:db8::1", "::ffff:192.0.2.1"), without
// brackets, port or zone index, into the address of `address` (its port stays); false for
// anything else.
bool parseAddress(std::string_view text, PeerAddress& address);
// Dotted decimal for IPv4; the canonical IPv6 text (lower case, no leading zeros, the first
// longest run of two or more zero groups written "::") for IPv6.
std::string addressText(const PeerAddress& address);
// The address with its port as a URL writes it: "192.0.2.1:6969", "[2001:db8::1]:6969".
std::string endpointText(const PeerAddress& address);

// The protocol number of "tcp"; false when the system has no entry for it.
bool tcpProtocolNumber(int& protocol);

// Every call below that fails leaves the reason as the thread's last error (systemErrorText).

// Whether the system has IPv6 at all (an IPv6 socket can be made); false also on a system
// booted with IPv6 turned off. The reason is then the last error.
bool hasIpv6();

// A new IPv4 stream socket of `protocol`, not inherited by child processes; kInvalidSocket on
// failure.
SocketHandle openStreamSocket(int protocol);
// The same for `family` 4 or 6; an IPv6 socket is left as the system makes it (see
// setIpv6Only). Fails where the system has no IPv6.
SocketHandle openStreamSocket(int protocol, std::uint8_t family);
// An IPv6 socket only: `only` false makes it take IPv4 peers too (as IPv4-mapped addresses),
// so that one socket bound to :: serves both families.
bool setIpv6Only(SocketHandle socket, bool only);
bool setReuseAddress(SocketHandle socket);
bool setNonBlocking(SocketHandle socket);
bool bindSocket(SocketHandle socket, const Ipv4Endpoint& endpoint);
// Binds a socket of the address's family (an IPv4 address binds an IPv4 socket).
bool bindSocket(SocketHandle socket, const PeerAddress& endpoint);
bool listenSocket(SocketHandle socket, int backlog);
// The address and port the socket is bound to; the first form fails for an IPv6 socket.
bool localEndpoint(SocketHandle socket, Ipv4Endpoint& endpoint);
bool localEndpoint(SocketHandle socket, PeerAddress& endpoint);
void closeSocket(SocketHandle socket);

enum class AcceptStatus {
  kAccepted,  // `client` holds a new non-blocking socket
  kNone,      // no connection was waiting (or it was gone before it could be taken)
  kError,
};
AcceptStatus acceptConnection(SocketHandle listener, SocketHandle& client, PeerAddress& peer);
// The same for an IPv4 listener; a client of another family is refused (closed, kNone).
AcceptStatus acceptConnection(SocketHandle listener, SocketHandle& client, Ipv4Endpoint& peer);

enum class IoStatus {
  kTransferred,  // `count` bytes were read or written
  kWouldBlock,   // nothing can be done before the socket is ready again
  kClosed,       // the peer closed its side (receiving only)
  kError,
  kGarbage,  // the system returned a count that is neither a size nor the error value
};
struct IoResult {
  IoStatus status = IoStatus::kError;
  std::size_t count = 0;
};

// One non-blocking read of at most `size` bytes.
IoResult receiveSome(SocketHandle socket, char* buffer, std::size_t size);
// One non-blocking write of at most `size` bytes; a peer that is gone is an error, never a
// signal that ends the process.
IoResult sendSome(SocketHandle socket, const char* data, std::size_t size);

}  // namespace ostrel::platform
