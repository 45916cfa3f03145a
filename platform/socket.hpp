// IPv4 TCP sockets: the listening socket of the server and the non-blocking sockets of its
// clients.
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

// The protocol number of "tcp"; false when the system has no entry for it.
bool tcpProtocolNumber(int& protocol);

// Every call below that fails leaves the reason as the thread's last error (systemErrorText).

// A new IPv4 stream socket of `protocol`, not inherited by child processes; kInvalidSocket on
// failure.
SocketHandle openStreamSocket(int protocol);
bool setReuseAddress(SocketHandle socket);
bool setNonBlocking(SocketHandle socket);
bool bindSocket(SocketHandle socket, const Ipv4Endpoint& endpoint);
bool listenSocket(SocketHandle socket, int backlog);
// The address and port the socket is bound to.
bool localEndpoint(SocketHandle socket, Ipv4Endpoint& endpoint);
void closeSocket(SocketHandle socket);

enum class AcceptStatus {
  kAccepted,  // `client` holds a new non-blocking socket
  kNone,      // no connection was waiting (or it was gone before it could be taken)
  kError,
};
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
