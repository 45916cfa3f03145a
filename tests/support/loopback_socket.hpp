// The test's own end of a TCP connection over 127.0.0.1: plain POSIX sockets or Winsock, apart
// from the platform layer under test, so that a fault there cannot hide behind the same fault
// in the peer. Connects and accepts block; reads never wait.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::testing {

class LoopbackSocket {
 public:
#ifdef _WIN32
  using Native = SOCKET;
  static constexpr Native kNone = INVALID_SOCKET;
#else
  using Native = int;
  static constexpr Native kNone = -1;
#endif

  LoopbackSocket() = default;
  explicit LoopbackSocket(Native socket) : socket_(socket) {}
  ~LoopbackSocket() {
    close();
  }
  LoopbackSocket(LoopbackSocket&& other) noexcept : socket_(std::exchange(other.socket_, kNone)) {}
  LoopbackSocket& operator=(LoopbackSocket&& other) noexcept {
    std::swap(socket_, other.socket_);
    return *this;
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  // A socket bound to an ephemeral port of 127.0.0.1, listening with `backlog` when it is
  // above 0, only bound otherwise.
  static LoopbackSocket bound(int backlog) {
    return boundTo(0, backlog);
  }

  // The same on `port`; an invalid socket when the port is taken.
  static LoopbackSocket boundTo(std::uint16_t port, int backlog) {
    LoopbackSocket made(openStream());
    sockaddr_in address = loopback(port);
    if (::bind(made.socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (backlog > 0 && ::listen(made.socket_, backlog) != 0)) {
      made.close();
    }
    return made;
  }

  // A connection to 127.0.0.1:`port`; an invalid socket when it is refused. The connection
  // completes in the listener's backlog, before the other side accepts it.
  static LoopbackSocket connectTo(std::uint16_t port) {
    LoopbackSocket made(openStream());
    sockaddr_in address = loopback(port);
    if (::connect(made.socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      made.close();
    }
    return made;
  }

  // A port of 127.0.0.1 that nothing uses right now. It is drawn below the ports the system
  // hands out itself (to a bind of port 0 and to every outgoing connection: 32768 and up on
  // Linux, 49152 and up on Windows), so that no client of a test running beside this one can
  // take it between this look and the bind of the code under test.
  static std::uint16_t freePort() {
    thread_local std::mt19937 draw{std::random_device{}()};
    std::uniform_int_distribution<int> pick(20000, 32767);
    for (int attempt = 0; attempt < 64; ++attempt) {
      const auto port = static_cast<std::uint16_t>(pick(draw));
      if (boundTo(port, 0).valid()) return port;
    }
    return bound(0).localPort();
  }

  Native native() const {
    return socket_;
  }

  bool valid() const {
    return socket_ != kNone;
  }

  // The local port: the port in the other end's name for this socket.
  std::uint16_t localPort() const {
    sockaddr_in address{};
    AddressLength length = sizeof address;
    if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
  }

  // True when a read (or an accept) would not wait; a closed connection reads at once.
  bool readable() const {
    if (!valid()) return false;
#ifdef _WIN32
    WSAPOLLFD entry{socket_, POLLRDNORM, 0};
    return ::WSAPoll(&entry, 1, 0) == 1;
#else
    pollfd entry{socket_, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
#endif
  }

  // The next waiting connection of a listening socket.
  LoopbackSocket accept() const {
    return LoopbackSocket(::accept(socket_, nullptr, nullptr));
  }

  // One send of at most `bytes.size()` bytes; the count sent, or -1 on failure (a peer that is
  // gone is a failure, never a signal).
  long sendSome(std::string_view bytes) {
#ifdef _WIN32
    return ::send(socket_, bytes.data(), static_cast<int>(bytes.size()), 0);
#else
    return static_cast<long>(::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
#endif
  }

  // Sends every byte; false when the connection fails first.
  bool sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const long count = sendSome(bytes);
      if (count <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
  }

  // Appends what has arrived to `received` without waiting; false once the connection has
  // ended (closed by the other side, reset, or never made).
  bool receiveAvailable(std::string& received) {
    while (readable()) {
      char chunk[4096];
      const long count = static_cast<long>(::recv(socket_, chunk, sizeof chunk, 0));
      if (count <= 0) return false;
      received.append(chunk, static_cast<std::size_t>(count));
    }
    return valid();
  }

  // Ends the sending side (a FIN); the socket still receives.
  void shutDownSending() {
#ifdef _WIN32
    ::shutdown(socket_, SD_SEND);
#else
    ::shutdown(socket_, SHUT_WR);
#endif
  }

  // Aborts the connection: closing with a zero linger sends a reset.
  void reset() {
    const linger abort{1, 0};
    ::setsockopt(socket_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                 sizeof abort);
    close();
  }

  void close() {
    if (!valid()) return;
#ifdef _WIN32
    ::closesocket(socket_);
#else
    ::close(socket_);
#endif
    socket_ = kNone;
  }

 private:
#ifdef _WIN32
  using AddressLength = int;
#else
  using AddressLength = socklen_t;
#endif

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  static Native openStream() {
#ifdef _WIN32
    // The socket layer is started once for the test program and left running.
    static const bool started = [] {
      WSADATA data{};
      return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return kNone;
#endif
    return ::socket(AF_INET, SOCK_STREAM, 0);
  }

  Native socket_ = kNone;
};

}  // namespace ostrel::testing
