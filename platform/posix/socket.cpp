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
  if (getprotobyname_r("tcp", &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    protocol = found->p_proto;
    return true;
  }
  // A system without a protocol database (a minimal container has no /etc/protocols) still
  // speaks TCP: its number is fixed by the standard.
  protocol = IPPROTO_TCP;
  return true;
}

SocketHandle openStreamSocket(int protocol) {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol);
}

bool setReuseAddress(SocketHandle socket) {
  int on = 1;
  return ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

bool setNonBlocking(SocketHandle socket) {
  int flags = ::fcntl(socket, F_GETFL, 0);
  return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool bindSocket(SocketHandle socket, const Ipv4Endpoint& endpoint) {
  sockaddr_in address = socketAddressOf(endpoint);
  return ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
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

void closeSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) ::close(socket);
}

AcceptStatus acceptConnection(SocketHandle listener, SocketHandle& client, Ipv4Endpoint& peer) {
  sockaddr_in address{};
  for (;;) {
    socklen_t length = sizeof address;
    int accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted >= 0) {
      client = accepted;
      peer = endpointOf(address);
      return AcceptStatus::kAccepted;
    }
    if (errno == EINTR) continue;
    // A client that gave up between the readiness report and the accept is no error.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
      return AcceptStatus::kNone;
    return AcceptStatus::kError;
  }
}

IoResult receiveSome(SocketHandle socket, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t count = ::recv(socket, buffer, size, 0);
    if (count > 0) return {IoStatus::kTransferred, static_cast<std::size_t>(count)};
    if (count == 0) return {IoStatus::kClosed, 0};
    if (count != -1) return {IoStatus::kGarbage, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::kWouldBlock, 0};
    return {IoStatus::kError, 0};
  }
}

IoResult sendSome(SocketHandle socket, const char* data, std::size_t size) {
  for (;;) {
    ssize_t count = ::send(socket, data, size, MSG_NOSIGNAL);
    if (count >= 0) return {IoStatus::kTransferred, static_cast<std::size_t>(count)};
    if (count != -1) return {IoStatus::kGarbage, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::kWouldBlock, 0};
    return {IoStatus::kError, 0};
  }
}

}  // namespace ostrel::platform
