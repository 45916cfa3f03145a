// One accepted client: the request it sends, the response built for it, and the hand-over of
// both between the I/O thread, which receives and sends, and the main thread, which turns
// requests into responses.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/compression.hpp"
#include "http/http_response.hpp"
#include "platform/socket.hpp"

namespace ostrel {

class AddressSet;
class IoLoop;

class RequestHandler;

// Requests (head and body together) of this size or more are not served; a POST gets the
// too-large page.
inline constexpr std::size_t kMaxRequestBytes = 524288;
// Most bytes taken from a socket in one read.
inline constexpr std::size_t kReceiveChunkBytes = 8192;

// Who owns the connection in each state: the I/O thread in Receiving and Sending, the main
// thread in all others.
enum class ConnectionState : std::uint8_t {
  kReceiving,
  kRequestReady,
  kProcessing,
  kResponseReady,
  kSending,
  kDone,
};

class HttpConnection {
 public:
  // How far a request has arrived.
  enum class Progress { kNeedMore, kComplete, kFailed };

  // Takes over `socket` (kInvalidSocket in tests) and closes it at destruction.
  HttpConnection(platform::SocketHandle socket, platform::PeerAddress peer, int timeoutSeconds,
                 int compressionLevel);
  virtual ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // The hand-over: what the owner wrote before setState is visible to whoever reads the new
  // state.
  ConnectionState state() const { return state_.load(std::memory_order_acquire); }
  void setState(ConnectionState state) { state_.store(state, std::memory_order_release); }

  // Receiving (I/O thread). startReceive begins the next request with the bytes that came
  // after the previous one; received adds bytes read from the socket. A failure is logged
  // where the request is malformed; a client that is merely gone or slow fails silently.
  Progress startReceive(std::int64_t nowMilliseconds);
  Progress received(std::string_view bytes, std::int64_t nowMilliseconds);
  // When the current wait for the client runs out, in milliseconds of the steady clock.
  std::int64_t deadline() const { return deadline_; }

  // The reverse proxies whose forwarding headers name the client (clientAddressOf); null or
  // empty: none. The set must outlive the connection.
  void setTrustedProxies(const AddressSet* trusted) { trustedProxies_ = trusted; }

  // The request cycle (main thread): identity, bans, dispatch and the coding the request
  // accepts, all with the client address of clientAddressOf. `stopping` refuses keep-alive.
  // Ends in ResponseReady, the body not yet compressed: startSend does that and logs.
  void processRequest(RequestHandler* handler, bool stopping);

  // The head of the response as it is sent: the response's headers with "Connection" and
  // "Content-Length" (of the body as it is now: after startSend, the compressed one).
  void appendHead(std::string& out) const;

  // Sending (I/O thread): startSend compresses the body in the coding processRequest chose,
  // lays out the response and writes the access-log line (the body's size as sent); unsent is
  // what is left of the response and sent drops `count` bytes from its front.
  void startSend(std::int64_t nowMilliseconds);
  std::string_view unsent() const { return std::string_view(output_).substr(outputSent_); }
  void sent(std::size_t count, std::int64_t nowMilliseconds);

  platform::SocketHandle socket() const { return socket_; }
  // Closes the socket once the connection is finished, on the I/O thread, so that the main
  // thread does not spend its step closing sockets. The destructor closes it otherwise.
  void closeSocket() {
    platform::closeSocket(socket_);
    socket_ = platform::kInvalidSocket;
  }
  const platform::PeerAddress& peer() const { return peer_; }
  const std::string& clientAddress() const { return clientAddress_; }
  const std::string& requestText() const { return requestText_; }
  HttpResponse& response() { return response_; }
  bool keepAlive() const { return keepAlive_; }
  int timeoutSeconds() const { return timeout_; }
  std::uint64_t bytesSent() const { return bytesSent_; }
  std::uint64_t bytesReceived() const { return bytesReceived_; }

  // Bookkeeping of the I/O loop, touched by its thread only.
  struct IoSlot {
    bool registered = false;  // watched by the loop's poller
    bool owned = false;       // in Receiving or Sending, on the loop's list
    bool readHint = false;    // data may be waiting that no readiness report will announce
    bool hungUp = false;      // a hang-up or error was reported; it is not reported again
    std::size_t index = 0;    // position on the loop's list
  };
  IoSlot io;
  // The connection's place in the server's list, kept by the main thread from the first time a
  // loop hands it over (`listed`), and the I/O loop that serves it.
  std::list<std::unique_ptr<HttpConnection>>::iterator position;
  bool listed = false;
  IoLoop* loop = nullptr;

 private:
  enum class Phase { kHead, kBody };

  Progress frameHead(std::int64_t nowMilliseconds);
  Progress takeBody(std::string_view bytes);
  void buildTooLargePage(const std::string& login);

  std::atomic<ConnectionState> state_{ConnectionState::kReceiving};
  platform::SocketHandle socket_;
  platform::PeerAddress peer_;
  const std::string clientAddress_;  // of the socket: dotted decimal or IPv6 text
  const AddressSet* trustedProxies_ = nullptr;
  const int configuredTimeout_;
  int timeout_;
  const int compressionLevel_;

  std::string requestText_;
  std::string leftover_;  // bytes after the end of the request: the start of the next one
  HttpResponse response_;
  bool keepAlive_ = false;
  // What processRequest leaves for startSend: the coding of the body, and the access-log
  // line's client address (behind a trusted proxy, the one it names) and login.
  ContentEncoding encoding_ = ContentEncoding::kNone;
  std::string requestAddress_;
  std::string login_;
  std::uint64_t bytesSent_ = 0;
  std::uint64_t bytesReceived_ = 0;

  // The request being received.
  Phase phase_ = Phase::kHead;
  bool headStarted_ = false;
  std::size_t scanned_ = 0;       // bytes already searched for the end of the head
  std::uint64_t requestEnd_ = 0;  // length of a POST with its body
  std::uint64_t discarded_ = 0;   // body bytes beyond the size limit, read and dropped
  std::int64_t deadline_ = 0;

  std::string output_;
  std::size_t outputSent_ = 0;
};

}  // namespace ostrel
