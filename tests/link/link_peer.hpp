// Test helpers for the link: a clock the test moves, and a scripted other end that speaks the
// link protocol over a real socket of 127.0.0.1 while the code under test is stepped by its
// update.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "link/link_endpoint.hpp"
#include "link/link_message.hpp"
#include "tests/support/loopback_socket.hpp"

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

// A port of 127.0.0.1 that nothing listens on right now.
inline std::uint16_t freePort() {
  return LoopbackSocket::freePort();
}

// Polls `condition`, stepping `pump` between looks, for at most two seconds of real time.
inline bool pumpUntil(const Pump& pump, const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pump) pump();
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// One end of a link connection, driven by the test.
class ScriptedPeer {
 public:
  ScriptedPeer() = default;
  explicit ScriptedPeer(LoopbackSocket socket) : socket_(std::move(socket)) {}

  // Connects to 127.0.0.1:`port` (the connection completes in the kernel's backlog).
  static ScriptedPeer connectTo(std::uint16_t port) {
    LoopbackSocket socket = LoopbackSocket::connectTo(port);
    if (!socket.valid()) ADD_FAILURE() << "cannot connect to " << port;
    return ScriptedPeer(std::move(socket));
  }

  bool valid() const { return socket_.valid(); }
  // The local port: the port in the other end's name for this peer.
  std::uint16_t localPort() const { return socket_.localPort(); }

  bool sendBytes(const std::string& bytes) { return socket_.sendAll(bytes); }
  bool send(const LinkMessage& message) { return sendBytes(frameMessage(message)); }

  // The next message, stepping `pump` while none has come; none when the connection ends or two
  // seconds pass.
  std::optional<LinkMessage> read(const Pump& pump = nullptr) {
    std::optional<LinkMessage> message;
    pumpUntil(pump, [&] {
      if (takeBuffered(message)) return true;
      return !socket_.receiveAvailable(buffer_);
    });
    if (!message) takeBuffered(message);
    return message;
  }

  // True once the other end has closed the connection (messages before the end are dropped).
  bool waitClosed(const Pump& pump = nullptr) {
    bool closed = false;
    pumpUntil(pump, [&] {
      closed = !socket_.receiveAvailable(buffer_);
      return closed;
    });
    return closed;
  }

  void close() { socket_.close(); }

 private:
  bool takeBuffered(std::optional<LinkMessage>& message) {
    LinkMessage taken;
    std::size_t consumed = 0;
    if (takeMessage(buffer_, taken, consumed) != TakeResult::kTaken) return false;
    buffer_.erase(0, consumed);
    message = std::move(taken);
    return true;
  }

  LoopbackSocket socket_;
  std::string buffer_;
};

// A listening socket of 127.0.0.1 for a scripted primary.
class ScriptedListener {
 public:
  ScriptedListener() : socket_(LoopbackSocket::bound(8)) {}

  std::uint16_t port() const { return socket_.localPort(); }

  // The next connection, stepping `pump` while none has come.
  ScriptedPeer accept(const Pump& pump) {
    LoopbackSocket accepted;
    pumpUntil(pump, [&] {
      if (socket_.readable()) accepted = socket_.accept();
      return accepted.valid();
    });
    return ScriptedPeer(std::move(accepted));
  }

 private:
  LoopbackSocket socket_;
};

}  // namespace ostrel::testing
