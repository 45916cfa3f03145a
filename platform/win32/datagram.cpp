// Datagram sockets on Windows: Winsock has no batched calls, so a batch is a loop of recvfrom
// and sendto on one shared socket (no SO_REUSEPORT).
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

int chunkOf(std::size_t size) {
  return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

// Errors that concern one datagram (an ICMP reply to an earlier one, a full buffer), not the
// socket.
bool isPassing(int error) {
  return error == WSAECONNRESET || error == WSAEINTR || error == WSAENETRESET ||
         error == WSAEHOSTUNREACH || error == WSAENETUNREACH || error == WSAENOBUFS;
}

}  // namespace

bool hasReusePort() {
  return false;
}

SocketHandle openDatagramSocket(const Ipv4Endpoint& endpoint, bool, std::size_t receiveBuffer) {
  const SOCKET opened = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (opened == INVALID_SOCKET) return kInvalidSocket;
  SetHandleInformation(reinterpret_cast<HANDLE>(opened), HANDLE_FLAG_INHERIT, 0);
  BOOL on = TRUE;
  ::setsockopt(opened, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
               sizeof on);
  int size = chunkOf(receiveBuffer);
  if (size > 0) {
    ::setsockopt(opened, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  }
  u_long nonBlocking = 1;
  const sockaddr_in address = socketAddressOf(endpoint);
  if (::ioctlsocket(opened, FIONBIO, &nonBlocking) != 0 ||
      ::bind(opened, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = WSAGetLastError();
    ::closesocket(opened);
    WSASetLastError(error);
    return kInvalidSocket;
  }
  return static_cast<SocketHandle>(opened);
}

int receiveDatagrams(SocketHandle socket, Datagram* batch, int count) {
  int received = 0;
  while (received < count) {
    Datagram& datagram = batch[received];
    sockaddr_in address{};
    int length = sizeof address;
    const int result = ::recvfrom(native(socket), datagram.data, chunkOf(datagram.capacity), 0,
                                  reinterpret_cast<sockaddr*>(&address), &length);
    if (result == SOCKET_ERROR) {
      const int error = WSAGetLastError();
      if (error == WSAEMSGSIZE) {
        datagram.length = datagram.capacity;
        datagram.truncated = true;
      } else if (isPassing(error)) {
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
    const Ipv4Endpoint endpoint = endpointOf(address);
    datagram.peer = PeerAddress::ipv4(endpoint.address, endpoint.port);
    ++received;
  }
  return received;
}

int sendDatagrams(SocketHandle socket, const Datagram* batch, int count) {
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    const Datagram& datagram = batch[i];
    const sockaddr_in address =
        socketAddressOf(Ipv4Endpoint{datagram.peer.ipv4Address(), datagram.peer.port});
    const int result = ::sendto(native(socket), datagram.data, chunkOf(datagram.length), 0,
                                reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (result != SOCKET_ERROR) {
      ++sent;
    } else if (const int error = WSAGetLastError(); !isPassing(error) && error != WSAEWOULDBLOCK) {
      return -1;
    }
  }
  return sent;
}

}  // namespace ostrel::platform
