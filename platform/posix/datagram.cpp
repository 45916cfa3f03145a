// Datagram sockets on Linux: SO_REUSEPORT, recvmmsg and sendmmsg. An IPv6 socket that takes
// both families reports an IPv4 sender IPv4-mapped (held as IPv4, see PeerAddress) and sends to
// an IPv4 socket address as an IPv4 socket does, so replies need not know the socket's family.
#include "platform/datagram.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/common/socket_address.hpp"

namespace ostrel::platform {

namespace {

// The most datagrams one system call takes; a larger batch is sent in several calls.
constexpr int kMaxBatch = 256;

// Errors a datagram socket reports for an earlier datagram (an ICMP reply to one sent) or a
// passing condition, none of which is a fault of the socket itself.
bool isPassing(int error) {
  return error == EINTR || error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH ||
         error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == EPERM ||
         error == EMSGSIZE || error == EAFNOSUPPORT;
}

}  // namespace

bool hasReusePort() {
  return true;
}

SocketHandle openDatagramSocket(const Ipv4Endpoint& endpoint, bool reusePort,
                                std::size_t receiveBuffer) {
  return openDatagramSocket(PeerAddress::ipv4(endpoint.address, endpoint.port), false, reusePort,
                            receiveBuffer);
}

SocketHandle openDatagramSocket(const PeerAddress& endpoint, bool bothFamilies, bool reusePort,
                                std::size_t receiveBuffer) {
  const int family = endpoint.family == 6 ? AF_INET6 : AF_INET;
  const int handle = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (handle < 0) return kInvalidSocket;
  int on = 1;
  int ipv6Only = bothFamilies ? 0 : 1;
  if ((reusePort && ::setsockopt(handle, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ||
      (family == AF_INET6 &&
       ::setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, &ipv6Only, sizeof ipv6Only) != 0)) {
    const int error = errno;
    ::close(handle);
    errno = error;
    return kInvalidSocket;
  }
  // A larger buffer only absorbs bursts; the system's limit (rmem_max) may keep it smaller.
  int size = static_cast<int>(receiveBuffer);
  if (size > 0) ::setsockopt(handle, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  AnySocketAddress address;
  const socklen_t length = socketAddressOf(endpoint, false, address);
  if (::bind(handle, &address.base, length) != 0) {
    const int error = errno;
    ::close(handle);
    errno = error;
    return kInvalidSocket;
  }
  return handle;
}

int receiveDatagrams(SocketHandle socket, Datagram* batch, int count) {
  if (count > kMaxBatch) count = kMaxBatch;
  mmsghdr headers[kMaxBatch];
  iovec vectors[kMaxBatch];
  AnySocketAddress addresses[kMaxBatch];
  std::memset(headers, 0, sizeof(mmsghdr) * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    vectors[i].iov_base = batch[i].data;
    vectors[i].iov_len = batch[i].capacity;
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
    headers[i].msg_hdr.msg_name = &addresses[i];
    headers[i].msg_hdr.msg_namelen = sizeof(AnySocketAddress);
  }
  for (;;) {
    const int received =
        ::recvmmsg(socket, headers, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (received < 0) {
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -1;
    }
    for (int i = 0; i < received; ++i) {
      batch[i].length = headers[i].msg_len;
      batch[i].truncated = (headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
      if (!peerOf(addresses[i], headers[i].msg_hdr.msg_namelen, batch[i].peer)) {
        batch[i].peer = PeerAddress();
        batch[i].peer.family = 0;  // a sender of neither family: the caller drops it
      }
    }
    return received;
  }
}

int sendDatagrams(SocketHandle socket, const Datagram* batch, int count) {
  int sent = 0;
  int next = 0;
  while (next < count) {
    const int size = count - next < kMaxBatch ? count - next : kMaxBatch;
    mmsghdr headers[kMaxBatch];
    iovec vectors[kMaxBatch];
    AnySocketAddress addresses[kMaxBatch];
    socklen_t lengths[kMaxBatch];
    std::memset(headers, 0, sizeof(mmsghdr) * static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) {
      const Datagram& datagram = batch[next + i];
      lengths[i] = socketAddressOf(datagram.peer, false, addresses[i]);
      vectors[i].iov_base = datagram.data;
      vectors[i].iov_len = datagram.length;
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_name = &addresses[i];
      headers[i].msg_hdr.msg_namelen = lengths[i];
    }
    const int result = ::sendmmsg(socket, headers, static_cast<unsigned>(size), MSG_DONTWAIT);
    if (result < 0) {
      if (errno == EINTR) continue;
      if (!isPassing(errno)) return -1;
      ++next;  // the first datagram of this call was refused: skip it
      continue;
    }
    if (result == 0) {
      ++next;  // nothing taken and no error: skip rather than spin
      continue;
    }
    sent += result;
    next += result;
  }
  return sent;
}

}  // namespace ostrel::platform
