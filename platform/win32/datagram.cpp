// Datagram sockets on Windows: Winsock has no batched calls, so a batch is a loop of recvfrom
// and sendto on one shared socket (no SO_REUSEPORT). An IPv6 socket sends to IPv4 peers only
// by their IPv4-mapped address.
#include "platform/datagram.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>

#include "platform/common/socket_address.hpp"

namespace ostrel::platform {

namespace {

SOCKET native(SocketHandle socket) {
  return static_cast<SOCKET>(socket);
}

// Winsock takes lengths as int, so a larger size is cut to INT_MAX instead of turning negative in
// the cast.
int chunkOf(std::size_t size) {
  return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

// Errors that concern one datagram (an ICMP reply to an earlier one, a full buffer), not the
// socket.
bool isPassing(int error) {
  return error == WSAECONNRESET || error == WSAEINTR || error == WSAENETRESET ||
         error == WSAEHOSTUNREACH || error == WSAENETUNREACH || error == WSAENOBUFS ||
         error == WSAEAFNOSUPPORT;
}

}  // namespace

bool hasReusePort() {
  return false;
}

SocketHandle openDatagramSocket(const Ipv4Endpoint& endpoint, bool reusePort,
                                std::size_t receiveBuffer) {
  return openDatagramSocket(PeerAddress::ipv4(endpoint.address, endpoint.port), false, reusePort,
                            receiveBuffer);
}

// The unnamed parameter is the port-sharing request, which has no effect here, in line with
// hasReusePort. The result is a bound, non-blocking socket, or kInvalidSocket with the Winsock
// error left for the caller.
SocketHandle openDatagramSocket(const PeerAddress& endpoint, bool bothFamilies, bool,
                                std::size_t receiveBuffer) {
  const bool ipv6 = endpoint.family == 6;
  const SOCKET opened = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (opened == INVALID_SOCKET) return kInvalidSocket;
  // Keeps child processes from inheriting the socket, which would hold the port open after this
  // process closes it.
  SetHandleInformation(reinterpret_cast<HANDLE>(opened), HANDLE_FLAG_INHERIT, 0);
  BOOL on = TRUE;
  ::setsockopt(opened, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
               sizeof on);
  // Zero leaves the system's default buffer size in place.
  int size = chunkOf(receiveBuffer);
  if (size > 0) {
    ::setsockopt(opened, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  }
  // Has to be set before bind. Windows turns IPV6_V6ONLY on by default, so taking both families
  // needs an explicit 0.
  DWORD ipv6Only = bothFamilies ? 0 : 1;
  u_long nonBlocking = 1;
  AnySocketAddress address;
  const int length = socketAddressOf(endpoint, false, address);
  if ((ipv6 && ::setsockopt(opened, IPPROTO_IPV6, IPV6_V6ONLY,
                            reinterpret_cast<const char*>(&ipv6Only), sizeof ipv6Only) != 0) ||
      ::ioctlsocket(opened, FIONBIO, &nonBlocking) != 0 ||
      ::bind(opened, &address.base, length) != 0) {
    // closesocket can change the last error, so the one that explains the failure is put back
    // after it.
    const int error = WSAGetLastError();
    ::closesocket(opened);
    WSASetLastError(error);
    return kInvalidSocket;
  }
  return static_cast<SocketHandle>(opened);
}

// Fills `batch` from the front and returns how many entries are valid. 0 means nothing was
// waiting; -1 means the socket failed before anything arrived. A failure after some datagrams
// returns those instead.
int receiveDatagrams(SocketHandle socket, Datagram* batch, int count) {
  int received = 0;
  while (received < count) {
    Datagram& datagram = batch[received];
    AnySocketAddress address{};
    int length = sizeof address;
    const int result = ::recvfrom(native(socket), datagram.data, chunkOf(datagram.capacity), 0,
                                  &address.base, &length);
    if (result == SOCKET_ERROR) {
      const int error = WSAGetLastError();
      // The datagram was larger than the buffer: its start fills the buffer and the rest is lost.
      // It still counts as received, marked as truncated.
      if (error == WSAEMSGSIZE) {
        datagram.length = datagram.capacity;
        datagram.truncated = true;
      } else if (isPassing(error)) {
        // `received` is unchanged, so the same slot is tried again.
        continue;
      } else if (error == WSAEWOULDBLOCK) {
        return received;
      } else {
        return received > 0 ? received : -1;
      }
    } else {
      datagram.length = static_cast<std::size_t>(result);
      datagram.truncated = false;
    }
    if (!peerOf(address, length, datagram.peer)) {
      datagram.peer = PeerAddress();
      datagram.peer.family = 0;  // a sender of neither family: the caller drops it
    }
    ++received;
  }
  return received;
}

// Returns how many datagrams the system took, not a position in the batch: if the second of three
// would block, the result is 2 and the first and third went out. An error that concerns the socket
// itself ends the batch with -1, even when earlier datagrams were sent.
int sendDatagrams(SocketHandle socket, const Datagram* batch, int count) {
  // The socket's family once per batch: an IPv6 socket needs IPv4 peers mapped.
  AnySocketAddress local{};
  int localLength = sizeof local;
  // If the query fails, the socket is treated as IPv4 and peers are not mapped.
  const bool ipv6Socket = ::getsockname(native(socket), &local.base, &localLength) == 0 &&
                          local.base.sa_family == AF_INET6;
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    const Datagram& datagram = batch[i];
    AnySocketAddress address;
    const int length = socketAddressOf(datagram.peer, ipv6Socket, address);
    const int result =
        ::sendto(native(socket), datagram.data, chunkOf(datagram.length), 0, &address.base, length);
    if (result != SOCKET_ERROR) {
      ++sent;
    } else if (const int error = WSAGetLastError(); !isPassing(error) && error != WSAEWOULDBLOCK) {
      return -1;
    }
  }
  return sent;
}

}  // namespace ostrel::platform
