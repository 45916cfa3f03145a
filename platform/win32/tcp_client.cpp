/*
 * Makes outgoing TCP connections without waiting, and looks up host names. startConnect begins the
 * attempt on a socket that should already be non-blocking; while the answer is kInProgress, the
 * caller asks checkConnect again until it reports success or an error. Failures leave their cause
 * in the thread's last Winsock error. Unlike the other two, resolveIpv4Host blocks until the
 * lookup ends.
 */
#include "platform/tcp_client.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "platform/common/socket_address.hpp"

namespace ostrel::platform {

ConnectStatus startConnect(SocketHandle socket, const Ipv4Endpoint& endpoint) {
  const sockaddr_in address = socketAddressOf(endpoint);
  if (::connect(static_cast<SOCKET>(socket), reinterpret_cast<const sockaddr*>(&address),
                sizeof address) == 0) {
    return ConnectStatus::kConnected;
  }
  const int error = WSAGetLastError();
  // On a non-blocking socket Winsock reports a connect that has merely begun as WSAEWOULDBLOCK, so
  // this is the usual way out and not a failure.
  if (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS || error == WSAEINTR) {
    return ConnectStatus::kInProgress;
  }
  return ConnectStatus::kError;
}

ConnectStatus checkConnect(SocketHandle socket) {
  // select, not WSAPoll: Windows reports a refused connection to select's exception set, while
  // WSAPoll on some versions never reports it.
  const SOCKET native = static_cast<SOCKET>(socket);
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(native, &writable);
  FD_SET(native, &failed);
  timeval noWait{0, 0};
  // The zero timeout makes this a poll that returns at once. Winsock ignores the first argument,
  // which other systems use for the highest descriptor.
  const int ready = ::select(0, nullptr, &writable, &failed, &noWait);
  if (ready == SOCKET_ERROR) {
    return WSAGetLastError() == WSAEINTR ? ConnectStatus::kInProgress : ConnectStatus::kError;
  }
  if (ready == 0) return ConnectStatus::kInProgress;
  int failure = 0;
  int length = sizeof failure;
  if (::getsockopt(native, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &length) != 0) {
    return ConnectStatus::kError;
  }
  if (failure != 0 || FD_ISSET(native, &failed)) {
    // The exception set can flag a failure while SO_ERROR reads 0; a refused connection is then
    // reported so that the caller never sees an error without a code.
    WSASetLastError(failure != 0 ? failure : WSAECONNREFUSED);
    return ConnectStatus::kError;
  }
  return ConnectStatus::kConnected;
}

// Gives the first IPv4 address found, in host byte order, and leaves address untouched on failure.
bool resolveIpv4Host(std::string_view host, std::uint32_t& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A string_view need not end in a zero byte, which getaddrinfo requires.
  const std::string name(host);
  const int failure = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (failure != 0 || found == nullptr) {
    // getaddrinfo's codes are Winsock errors.
    WSASetLastError(failure != 0 ? failure : WSAHOST_NOT_FOUND);
    return false;
  }
  address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(found);
  return true;
}

}  // namespace ostrel::platform
