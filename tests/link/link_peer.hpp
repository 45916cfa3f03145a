// Test helpers for the link: a clock the test moves, and a scripted other end that speaks the
// link protocol over a real socket of 127.0.0.1 while the code under test is stepped by its
// update.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "link/link_endpoint.hpp"
#include "link/link_message.hpp"

namespace ostrel::testing {

// Wall seconds and steady milliseconds that only the test moves.
struct FakeLinkClock {
  std::int64_t seconds = 1'700'000'000;
  std::int64_t milliseconds = 0;

  LinkClock clock() {
    return {[this] { return seconds; }, [this] { return milliseconds; }};
  }
};

// A step of the code under test (its update), run while a peer waits.
using Pump = std::function<void()>;

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port of 127.0.0.1 that nothing listens on right now.
inline std::uint16_t freePort() {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

// Polls `condition`, stepping `pump` between looks, for at most two seconds of real time.
inline bool pumpUntil(const Pump& pump, const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pump) pump();
    if (condition()) return true;
    ::usleep(1000);
  }
  return condition();
}

// One end of a link connection, driven by the test.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(int socket = -1) : socket_(socket) {}
  ~ScriptedPeer() {
    if (socket_ >= 0) ::close(socket_);
  }
  ScriptedPeer(ScriptedPeer&& other) noexcept
      : socket_(other.socket_), buffer_(std::move(other.buffer_)) {
    other.socket_ = -1;
  }
  ScriptedPeer& operator=(ScriptedPeer&& other) noexcept {
    std::swap(socket_, other.socket_);
    std::swap(buffer_, other.buffer_);
    return *this;
  }

  // Connects to 127.0.0.1:`port` (the connection completes in the kernel's backlog).
  static ScriptedPeer connectTo(std::uint16_t port) {
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(socket);
      ADD_FAILURE() << "cannot connect to " << port;
      return ScriptedPeer();
    }
    return ScriptedPeer(socket);
  }

  bool valid() const { return socket_ >= 0; }
  int handle() const { return socket_; }
  // The local port: the port in the other end's name for this peer.
  std::uint16_t localPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  bool sendBytes(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t count = ::send(socket_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (count <= 0) return false;
      done += static_cast<std::size_t>(count);
    }
    return true;
  }
  bool send(const LinkMessage& message) { return sendBytes(frameMessage(message)); }

  // The next message, stepping `pump` while none has come; none when the connection ends or two
  // seconds pass.
  std::optional<LinkMessage> read(const Pump& pump = nullptr) {
    std::optional<LinkMessage> message;
    pumpUntil(pump, [&] {
      if (takeBuffered(message)) return true;
      return !fill();
    });
    if (!message) takeBuffered(message);
    return message;
  }

  // True once the other end has closed the connection (messages before the end are dropped).
  bool waitClosed(const Pump& pump = nullptr) {
    bool closed = false;
    pumpUntil(pump, [&] {
      closed = !fill();
      return closed;
    });
    return closed;
  }

  void close() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
  }

 private:
  bool takeBuffered(std::optional<LinkMessage>& message) {
    LinkMessage taken;
    std::size_t consumed = 0;
    if (takeMessage(buffer_, taken, consumed) != TakeResult::kTaken) return false;
    buffer_.erase(0, consumed);
    message = std::move(taken);
    return true;
  }
  // Reads what has arrived without waiting; false when the connection has ended.
  bool fill() {
    if (socket_ < 0) return false;
    char chunk[4096];
    for (;;) {
      ssize_t count = ::recv(socket_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (count > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(count));
        continue;
      }
      if (count == 0) return false;
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
  }

  int socket_ = -1;
  std::string buffer_;
};

// A listening socket of 127.0.0.1 for a scripted primary.
class ScriptedListener {
 public:
  ScriptedListener() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(socket_, 8);
    socklen_t length = sizeof address;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~ScriptedListener() { ::close(socket_); }
  ScriptedListener(const ScriptedListener&) = delete;
  ScriptedListener& operator=(const ScriptedListener&) = delete;

  std::uint16_t port() const { return port_; }

  // The next connection, stepping `pump` while none has come.
  ScriptedPeer accept(const Pump& pump) {
    int accepted = -1;
    pumpUntil(pump, [&] {
      pollfd entry{socket_, POLLIN, 0};
      if (::poll(&entry, 1, 0) != 1) return false;
      accepted = ::accept(socket_, nullptr, nullptr);
      return accepted >= 0;
    });
    return ScriptedPeer(accepted);
  }

 private:
  int socket_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace ostrel::testing
