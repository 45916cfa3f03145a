// A connected TCP pair on 127.0.0.1 for tests of the socket layer and the I/O loop: the server
// end comes from the platform's accept (non-blocking, as the server gets it), the client end is
// a plain blocking socket of the system that can also shut down its sending side or reset.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <string_view>

#include "platform/poller.hpp"
#include "platform/socket.hpp"
#include "platform/socket_layer.hpp"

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
    client_ = static_cast<platform::SocketHandle>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(endpoint.address);
    address.sin_port = htons(endpoint.port);
    const bool connected =
        listening && ::connect(native(client_), reinterpret_cast<const sockaddr*>(&address),
                               sizeof address) == 0;
    EXPECT_TRUE(connected);
    bool readable = false;
    if (connected && platform::waitReadable(&listener, &readable, 1, 5000) == 1) {
      EXPECT_EQ(platform::acceptConnection(listener, server_, peer_),
                platform::AcceptStatus::kAccepted);
    }
    EXPECT_NE(server_, platform::kInvalidSocket);
    platform::closeSocket(listener);
  }
  ~LoopbackPair() {
    platform::closeSocket(server_);
    closeClient();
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

  bool clientSends(std::string_view bytes) {
    return ::send(native(client_), bytes.data(), static_cast<int>(bytes.size()), 0) ==
           static_cast<int>(bytes.size());
  }
  // Everything the client receives until the server closes the connection or `timeout` passes.
  std::string clientReceivesUntilClosed(int timeoutMilliseconds) {
    std::string received;
    bool readable = false;
    while (platform::waitReadable(&client_, &readable, 1, timeoutMilliseconds) == 1) {
      char chunk[4096];
      const int count = static_cast<int>(::recv(native(client_), chunk, sizeof chunk, 0));
      if (count <= 0) break;
      received.append(chunk, static_cast<std::size_t>(count));
    }
    return received;
  }
  // The client ends its sending side (a FIN); it still receives.
  void clientShutsDownSending() {
#ifdef _WIN32
    ::shutdown(native(client_), SD_SEND);
#else
    ::shutdown(client_, SHUT_WR);
#endif
  }
  // The client aborts the connection: closing with a zero linger sends a reset.
  void clientResets() {
    const linger abort{1, 0};
    ::setsockopt(native(client_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                 sizeof abort);
    closeClient();
  }

 private:
#ifdef _WIN32
  static SOCKET native(platform::SocketHandle socket) {
    return static_cast<SOCKET>(socket);
  }
#else
  static int native(platform::SocketHandle socket) {
    return socket;
  }
#endif
  void closeClient() {
    platform::closeSocket(client_);
    client_ = platform::kInvalidSocket;
  }

  bool started_ = false;
  platform::SocketHandle server_ = platform::kInvalidSocket;
  platform::SocketHandle client_ = platform::kInvalidSocket;
  platform::Ipv4Endpoint peer_;
};

}  // namespace ostrel::testing
