/*
 * Wraps Winsock's calls for TCP sockets in plain handles and status values. A listener is opened,
 * given its options, bound and set listening, in that order, and accepted clients come out already
 * non-blocking. Where a call fails, the reason stays in the thread's last Winsock error, so code
 * that does other work after a failure saves that error and puts it back. The transfer calls also
 * drive the readiness code: a read or write that comes up short, ends or fails asks for the socket
 * to be watched again, while a full one does not.
 */
#include "platform/socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <cstdio>

#include "platform/win32/readiness.hpp"

#include "platform/common/socket_address.hpp"

namespace ostrel::platform {

namespace {

SOCKET native(SocketHandle socket) {
  return static_cast<SOCKET>(socket);
}

// One call moves at most this much, the most an int count can tell.
int chunkOf(std::size_t size) {
  // A size of 3,000,000,000 becomes 2,147,483,647; the caller sees that count in the result and
  // sends or reads the remaining 852,516,353 bytes by later calls.
  return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

// Clears the inherit flag, since a child process that inherited the handle would keep the
// connection or the port open after this process closed its own.
void keepFromChildren(SOCKET socket) {
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

// Succeeds either way: the system's protocol database is asked first, and the fixed number serves
// when it has no entry.
bool tcpProtocolNumber(int& protocol) {
  if (const protoent* entry = getprotobyname("tcp")) {
    protocol = entry->p_proto;
    return true;
  }
  // A system without a protocol database still speaks TCP: its number is fixed by the standard.
  protocol = IPPROTO_TCP;
  return true;
}

// Finds out by opening a datagram socket and closing it again; nothing is bound or sent.
bool hasIpv6() {
  const SOCKET probe = ::socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
  if (probe == INVALID_SOCKET) return false;
  ::closesocket(probe);
  return true;
}

SocketHandle openStreamSocket(int protocol) {
  const SOCKET opened = ::socket(AF_INET, SOCK_STREAM, protocol);
  if (opened == INVALID_SOCKET) return kInvalidSocket;
  keepFromChildren(opened);
  return static_cast<SocketHandle>(opened);
}

// Only a family of 6 gives an IPv6 socket; every other value opens an IPv4 one.
SocketHandle openStreamSocket(int protocol, std::uint8_t family) {
  const SOCKET opened = ::socket(family == 6 ? AF_INET6 : AF_INET, SOCK_STREAM, protocol);
  if (opened == INVALID_SOCKET) return kInvalidSocket;
  keepFromChildren(opened);
  return static_cast<SocketHandle>(opened);
}

// Must be called before the bind. With the option on, an IPv6 listener leaves IPv4 traffic alone,
// so a separate IPv4 listener can hold the same port.
bool setIpv6Only(SocketHandle socket, bool only) {
  DWORD value = only ? 1 : 0;
  return ::setsockopt(native(socket), IPPROTO_IPV6, IPV6_V6ONLY,
                      reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

bool setReuseAddress(SocketHandle socket) {
  // Windows' SO_REUSEADDR lets another program bind the same port while it is in use and take
  // its clients; what the option means elsewhere (a restart may bind a port whose old
  // connections linger) is Windows' behaviour without it. The exclusive use is asked for
  // instead.
  BOOL on = TRUE;
  // Like the option it replaces, this one has an effect only when set before the bind.
  return ::setsockopt(native(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                      reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

bool setNonBlocking(SocketHandle socket) {
  u_long on = 1;
  return ::ioctlsocket(native(socket), FIONBIO, &on) == 0;
}

bool bindSocket(SocketHandle socket, const Ipv4Endpoint& endpoint) {
  sockaddr_in address = socketAddressOf(endpoint);
  return ::bind(native(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool bindSocket(SocketHandle socket, const PeerAddress& endpoint) {
  AnySocketAddress address;
  // The two families' structures differ in size, so the length passed to bind is the one reported
  // for this endpoint.
  const int length = socketAddressOf(endpoint, false, address);
  return ::bind(native(socket), &address.base, length) == 0;
}

bool listenSocket(SocketHandle socket, int backlog) {
  return ::listen(native(socket), backlog) == 0;
}

// Reads back what the socket is really bound to, which is how a caller learns the port the system
// picked after a bind to port 0.
bool localEndpoint(SocketHandle socket, Ipv4Endpoint& endpoint) {
  sockaddr_in address{};
  int length = sizeof address;
  if (::getsockname(native(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return false;
  }
  endpoint = endpointOf(address);
  return true;
}

bool localEndpoint(SocketHandle socket, PeerAddress& endpoint) {
  AnySocketAddress address{};
  int length = sizeof address;
  if (::getsockname(native(socket), &address.base, &length) != 0) return false;
  return peerOf(address, length, endpoint);
}

void closeSocket(SocketHandle socket) {
  // The check lets a caller pass on the result of a failed open. The handle is a copy, so the
  // caller's own variable still holds the old value afterwards.
  if (socket != kInvalidSocket) ::closesocket(native(socket));
}

// Takes one connection from the queue. The loop repeats only after an interrupted call; kNone
// means there is no client to serve from this call, and client is written only on kAccepted.
AcceptStatus acceptConnection(SocketHandle listener, SocketHandle& client, PeerAddress& peer) {
  AnySocketAddress address{};
  for (;;) {
    // accept overwrites the length with the size it filled in, so each attempt starts again from
    // the full size.
    int length = sizeof address;
    const SOCKET accepted = ::accept(native(listener), &address.base, &length);
    if (accepted != INVALID_SOCKET) {
      keepFromChildren(accepted);
      u_long on = 1;
      if (::ioctlsocket(accepted, FIONBIO, &on) != 0) {
        // Closing the socket may change the thread's last error, so the cause is saved first and
        // restored for the caller.
        const int error = WSAGetLastError();
        ::closesocket(accepted);
        WSASetLastError(error);
        return AcceptStatus::kError;
      }
      if (!peerOf(address, length, peer)) {
        ::closesocket(accepted);  // neither family: nobody this server speaks to
        return AcceptStatus::kNone;
      }
      client = static_cast<SocketHandle>(accepted);
      return AcceptStatus::kAccepted;
    }
    const int error = WSAGetLastError();
    if (error == WSAEINTR) continue;
    // A client that gave up between the readiness report and the accept is no error.
    if (error == WSAEWOULDBLOCK || error == WSAECONNRESET || error == WSAECONNABORTED) {
      return AcceptStatus::kNone;
    }
    return AcceptStatus::kError;
  }
}

// Runs the general accept and narrows its result to IPv4; a client of the other family is closed
// and reported as kNone, with the handle reset so that no closed one is left in it.
AcceptStatus acceptConnection(SocketHandle listener, SocketHandle& client, Ipv4Endpoint& peer) {
  PeerAddress address;
  const AcceptStatus status = acceptConnection(listener, client, address);
  if (status != AcceptStatus::kAccepted) return status;
  if (address.family != 4) {
    ::closesocket(native(client));
    client = kInvalidSocket;
    return AcceptStatus::kNone;
  }
  peer = {address.ipv4Address(), address.port};
  return AcceptStatus::kAccepted;
}

// Needs a size above 0, because a count of 0 is taken as the peer having closed its side.
IoResult receiveSome(SocketHandle socket, char* buffer, std::size_t size) {
  const int wanted = chunkOf(size);
  for (;;) {
    const int count = ::recv(native(socket), buffer, wanted, 0);
    if (count > 0) {
      // If 16,384 bytes were wanted and 1,000 came, the socket had no more at hand, so the next
      // data must be waited for. A full count may leave more to read, and the caller can read on
      // at once.
      if (count < wanted) detail::watchForReading(socket);
      return {IoStatus::kTransferred, static_cast<std::size_t>(count)};
    }
    if (count == 0) {
      detail::watchForReading(socket);
      return {IoStatus::kClosed, 0};
    }
    if (count != SOCKET_ERROR) return {IoStatus::kGarbage, 0};
    const int error = WSAGetLastError();
    if (error == WSAEINTR) continue;
    // The watch is renewed before the status is returned, and the saved error is set again after
    // it because that call may overwrite it.
    detail::watchForReading(socket);
    WSASetLastError(error);
    if (error == WSAEWOULDBLOCK) return {IoStatus::kWouldBlock, 0};
    return {IoStatus::kError, 0};
  }
}

// Mirrors receiveSome, except that a count of 0 is an ordinary transfer of nothing, not a close.
IoResult sendSome(SocketHandle socket, const char* data, std::size_t size) {
  const int wanted = chunkOf(size);
  for (;;) {
    const int count = ::send(native(socket), data, wanted, 0);
    if (count >= 0) {
      // A partial count means the system took only part of the data; the caller keeps the rest
      // until the socket is writable again.
      if (count < wanted) detail::watchForWriting(socket);
      return {IoStatus::kTransferred, static_cast<std::size_t>(count)};
    }
    if (count != SOCKET_ERROR) return {IoStatus::kGarbage, 0};
    const int error = WSAGetLastError();
    if (error == WSAEINTR) continue;
    detail::watchForWriting(socket);
    WSASetLastError(error);
    if (error == WSAEWOULDBLOCK) return {IoStatus::kWouldBlock, 0};
    return {IoStatus::kError, 0};
  }
}

}  // namespace ostrel::platform
