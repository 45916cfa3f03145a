/*
 * Wraps the socket calls for IPv4 and IPv6 and turns their results into booleans, handles and
 * small status values. A listener is opened, given its options, bound and set listening, in that
 * order; acceptConnection then yields clients that are already non-blocking, for receiveSome and
 * sendSome to serve. Nothing is kept between calls, so the caller owns each handle until
 * closeSocket.
 */
#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/common/socket_address.hpp"

namespace ostrel::platform {

bool tcpProtocolNumber(int& protocol) {
  protoent entry{};
  protoent* found = nullptr;
  char buffer[1024];
  // A lookup that finds no entry can also return 0 and leave `found` null, so both are tested.
  if (getprotobyname_r("tcp", &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    protocol = found->p_proto;
    return true;
  }
  // A system without a protocol database (a minimal container has no /etc/protocols) still
  // speaks TCP: its number is fixed by the standard.
  protocol = IPPROTO_TCP;
  return true;
}

bool hasIpv6() {
  // Only creating a socket is tried; success does not show that an IPv6 address or route is
  // configured.
  const int probe = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  ::close(probe);
  return true;
}

SocketHandle openStreamSocket(int protocol) {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol);
}

SocketHandle openStreamSocket(int protocol, std::uint8_t family) {
  // Any family other than 6 gives an IPv4 socket.
  return ::socket(family == 6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol);
}

bool setIpv6Only(SocketHandle socket, bool only) {
  int value = only ? 1 : 0;
  return ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &value, sizeof value) == 0;
}

bool setReuseAddress(SocketHandle socket) {
  int on = 1;
  return ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

bool setNonBlocking(SocketHandle socket) {
  // F_SETFL replaces the whole flag set, so the present flags are read first and kept.
  int flags = ::fcntl(socket, F_GETFL, 0);
  return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool bindSocket(SocketHandle socket, const Ipv4Endpoint& endpoint) {
  sockaddr_in address = socketAddressOf(endpoint);
  return ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool bindSocket(SocketHandle socket, const PeerAddress& endpoint) {
  AnySocketAddress address;
  const socklen_t length = socketAddressOf(endpoint, false, address);
  return ::bind(socket, &address.base, length) == 0;
}

bool listenSocket(SocketHandle socket, int backlog) {
  return ::listen(socket, backlog) == 0;
}

bool localEndpoint(SocketHandle socket, Ipv4Endpoint& endpoint) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  endpoint = endpointOf(address);
  return true;
}

bool localEndpoint(SocketHandle socket, PeerAddress& endpoint) {
  AnySocketAddress address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, &address.base, &length) != 0) return false;
  return peerOf(address, length, endpoint);
}

void closeSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) ::close(socket);
}

AcceptStatus acceptConnection(SocketHandle listener, SocketHandle& client, PeerAddress& peer) {
  AnySocketAddress address{};
  for (;;) {
    // accept4 overwrites the length, so each retry must start again from the full buffer size.
    socklen_t length = sizeof address;
    // On Linux the new socket does not inherit O_NONBLOCK from the listener; both flags are set in
    // the same call, leaving no moment when a child process could inherit the handle.
    int accepted = ::accept4(listener, &address.base, &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted >= 0) {
      if (!peerOf(address, length, peer)) {
        ::close(accepted);  // neither family: nobody this server speaks to
        return AcceptStatus::kNone;
      }
      client = accepted;
      return AcceptStatus::kAccepted;
    }
    if (errno == EINTR) continue;
    // A client that gave up between the readiness report and the accept is no error.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
      return AcceptStatus::kNone;
    return AcceptStatus::kError;
  }
}

AcceptStatus acceptConnection(SocketHandle listener, SocketHandle& client, Ipv4Endpoint& peer) {
  PeerAddress address;
  const AcceptStatus status = acceptConnection(listener, client, address);
  if (status != AcceptStatus::kAccepted) return status;
  if (address.family != 4) {
    ::close(client);
    // The descriptor number may be reused after the close, so the caller must not be left holding
    // it.
    client = kInvalidSocket;
    return AcceptStatus::kNone;
  }
  peer = {address.ipv4Address(), address.port};
  return AcceptStatus::kAccepted;
}

IoResult receiveSome(SocketHandle socket, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t count = ::recv(socket, buffer, size, 0);
    if (count > 0) return {IoStatus::kTransferred, static_cast<std::size_t>(count)};
    // A `size` of 0 would also end here and look like a closed peer, so callers must offer room
    // for at least one byte.
    if (count == 0) return {IoStatus::kClosed, 0};
    if (count != -1) return {IoStatus::kGarbage, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::kWouldBlock, 0};
    return {IoStatus::kError, 0};
  }
}

IoResult sendSome(SocketHandle socket, const char* data, std::size_t size) {
  for (;;) {
    // MSG_NOSIGNAL turns the SIGPIPE of a broken connection into a plain EPIPE error, whether or
    // not the signal is ignored process-wide.
    ssize_t count = ::send(socket, data, size, MSG_NOSIGNAL);
    // The count may be short: if 300 of 1000 bytes are taken, the caller must send the remaining
    // 700 later.
    if (count >= 0) return {IoStatus::kTransferred, static_cast<std::size_t>(count)};
    if (count != -1) return {IoStatus::kGarbage, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::kWouldBlock, 0};
    return {IoStatus::kError, 0};
  }
}

}  // namespace ostrel::platform
