/*
 * Connects a non-blocking IPv4 socket in two steps and resolves host names. startConnect issues
 * the connect; while the answer is kInProgress, the caller repeats checkConnect until it is
 * decided.
 */
#include "platform/tcp_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "platform/common/socket_address.hpp"

namespace ostrel::platform {

ConnectStatus startConnect(SocketHandle socket, const Ipv4Endpoint& endpoint) {
  const sockaddr_in address = socketAddressOf(endpoint);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return ConnectStatus::kConnected;
  }
  // An interrupted connect carries on in the background, so it is checked later like a pending
  // one, not issued again.
  if (errno == EINPROGRESS || errno == EINTR) return ConnectStatus::kInProgress;
  return ConnectStatus::kError;
}

ConnectStatus checkConnect(SocketHandle socket) {
  pollfd entry{};
  entry.fd = socket;
  entry.events = POLLOUT;
  int ready = ::poll(&entry, 1, 0);
  if (ready < 0) return errno == EINTR ? ConnectStatus::kInProgress : ConnectStatus::kError;
  if (ready == 0) return ConnectStatus::kInProgress;
  // Readiness only means that the attempt has ended; SO_ERROR tells whether it succeeded. Reading
  // it clears it, so the value is copied to errno for the caller.
  int failure = 0;
  socklen_t length = sizeof failure;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) {
    return ConnectStatus::kError;
  }
  if (failure != 0) {
    errno = failure;
    return ConnectStatus::kError;
  }
  return ConnectStatus::kConnected;
}

bool resolveIpv4Host(std::string_view host, std::uint32_t& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A string_view need not end in a null byte, which getaddrinfo requires.
  const std::string name(host);
  int failure = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (failure != 0 || found == nullptr) {
    // getaddrinfo returns its own codes and sets errno only for EAI_SYSTEM; other failures are
    // reported as ENOENT.
    if (failure != EAI_SYSTEM) errno = ENOENT;
    return false;
  }
  address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(found);
  return true;
}

}  // namespace ostrel::platform
