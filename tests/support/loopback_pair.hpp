// A connected TCP pair on 127.0.0.1 for tests of the socket layer and the I/O loop: the server
// end comes from the platform's accept (non-blocking, as the server gets it), the client end is
// the test's own plain socket, which can also shut down its sending side or reset.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/poller.hpp"
#include "platform/socket.hpp"
#include "platform/socket_layer.hpp"
#include "tests/support/loopback_socket.hpp"

namespace ostrel::testing {

class LoopbackPair {
 public:
  LoopbackPair() {
    started_ = platform::startSocketLayer();
    EXPECT_TRUE(started_);
    int protocol = 0;
    platform::tcpProtocolNumber(protocol);
    const platform::SocketHandle listener = platform::openStreamSocket(protocol);
    platform::Ipv4Endpoint endpoint{0x7f000001, 0};
    const bool listening =
        listener != platform::kInvalidSocket && platform::bindSocket(listener, endpoint) &&
        platform::listenSocket(listener, 1) && platform::localEndpoint(listener, endpoint);
    EXPECT_TRUE(listening);
    if (listening) client_ = LoopbackSocket::connectTo(endpoint.port);
    EXPECT_TRUE(client_.valid());
    bool readable = false;
    if (client_.valid() && platform::waitReadable(&listener, &readable, 1, 5000) == 1) {
      EXPECT_EQ(platform::acceptConnection(listener, server_, peer_),
                platform::AcceptStatus::kAccepted);
    }
    EXPECT_NE(server_, platform::kInvalidSocket);
    platform::closeSocket(listener);
  }
  ~LoopbackPair() {
    platform::closeSocket(server_);
    client_.close();
    if (started_) platform::stopSocketLayer();
  }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  platform::SocketHandle server() const { return server_; }
  // Hands the server end over to a new owner, which closes it.
  platform::SocketHandle takeServer() {
    const platform::SocketHandle taken = server_;
    server_ = platform::kInvalidSocket;
    return taken;
  }
  const platform::Ipv4Endpoint& peer() const { return peer_; }

  bool clientSends(std::string_view bytes) { return client_.sendAll(bytes); }
  // Everything the client receives until the server closes the connection or `timeout` passes.
  std::string clientReceivesUntilClosed(int timeoutMilliseconds) {
    std::string received;
    const platform::SocketHandle client = static_cast<platform::SocketHandle>(client_.native());
    bool readable = false;
    while (platform::waitReadable(&client, &readable, 1, timeoutMilliseconds) == 1) {
      if (!client_.receiveAvailable(received)) break;
    }
    return received;
  }
  // The client ends its sending side (a FIN); it still receives.
  void clientShutsDownSending() { client_.shutDownSending(); }
  // The client aborts the connection with a reset.
  void clientResets() { client_.reset(); }

 private:
  bool started_ = false;
  platform::SocketHandle server_ = platform::kInvalidSocket;
  LoopbackSocket client_;
  platform::Ipv4Endpoint peer_;
};

}  // namespace ostrel::testing
