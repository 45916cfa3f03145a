// The listening server: it owns the listening socket, the live connections and the tracker,
// and runs one step of the main loop at a time. Accepting, receiving and sending happen on the
// I/O threads; requests are processed, and the tracker runs, on the thread that calls update.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "http/address_set.hpp"
#include "http/request_handler.hpp"
#include "http/server_figures.hpp"
#include "net/http_connection.hpp"
#include "net/io_loop.hpp"
#include "platform/socket.hpp"

namespace ostrel {

class HttpServer : public ServerFiguresSource {
 public:
  using HandlerFactory = std::function<std::unique_ptr<RequestHandler>()>;

  // Reads socket_timeout, bind, vorn_compression_level, trusted_proxies and port from config(),
  // opens the listening socket and then builds the tracker with `makeTracker`, also when the socket
  // could not be opened. Set-up failures are logged and request the stop. Logs "server - start"
  // and where it listens once it does, and that it does not serve when it could not listen.
  explicit HttpServer(const HandlerFactory& makeTracker);
  // The orderly shutdown: stops listening, lets built responses go out, waits up to 60 seconds
  // for busy clients and destroys the tracker.
  virtual ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // One step of the main loop: serves the connections whose request arrived (waiting up to
  // 100 ms for one, or for a connection to change state, when `wait` is true), reaps the
  // finished ones and gives the tracker its turn. May be called again from within the tracker
  // (with `wait` false). Returns the stop request.
  bool update(bool wait);

  // Also ends a step's wait when `handle` becomes readable (a wake-up event of another front
  // end, which its owner clears); at most kMaxWatched of them.
  static constexpr std::size_t kMaxWatched = 2;
  bool watchReadable(platform::SocketHandle handle);

  void requestStop();
  bool isStopping() const;

  RequestHandler* tracker() { return tracker_.get(); }

  // Totals of the connections already finished.
  std::uint64_t bytesSent() const { return bytesSent_; }
  std::uint64_t bytesReceived() const { return bytesReceived_; }
  // Open connections, those the loops accepted and have not handed over yet included.
  std::size_t connectionCount() const { return open_.load(); }
  ServerFigures serverFigures() const override {
    return {bytesReceived_, bytesSent_, open_.load()};
  }
  int socketTimeout() const { return socketTimeout_; }
  int compressionLevel() const { return compressionLevel_; }
  // The port the listening socket is bound to; 0 when there is none.
  std::uint16_t listeningPort() const;
  // True when construction opened the listening socket, also after the shutdown closed it;
  // false when a set-up failure left the server without one, so that it never served.
  bool listened() const { return listened_; }

 private:
  // Opens, binds and listens; a failure is logged, requests the stop and leaves no socket.
  // `bothFamilies` (for the IPv6 any-address): one IPv6 socket that takes IPv4 clients too, or
  // the IPv4 any-address alone, with one log line, where the host has no IPv6.
  void openListeningSocket(platform::PeerAddress endpoint, bool bothFamilies);
  // "server - listening on <address>:<port>" (and which families, when both) with the URLs of
  // the announce path and the site.
  void logListening() const;
  // Without an I/O loop: accepts the clients waiting, up to a batch, and closes them (logged).
  void turnAwaySome();
  // Takes the configured connection limit (vorn_max_conns) for the loops.
  void updateLimit();
  // Takes what the loops handed over into ready_, listing the connections seen for the first
  // time.
  void takeFromLoops();
  void adopt(HttpConnection* connection);
  // The number of connections it took from the loops.
  std::size_t serveReady();
  void noteWork();
  void reap(HttpConnection* connection);
  void shutDown();
  void flushOrders();

  std::uint64_t bytesSent_ = 0;
  std::uint64_t bytesReceived_ = 0;
  // The connections the loops have handed over at least once.
  std::list<std::unique_ptr<HttpConnection>> connections_;
  // Open connections (accepted and not yet reaped) and the most there may be, shared with the
  // loops.
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> limit_{0};
  // Connections handed over by the I/O thread and not yet looked at.
  std::deque<HttpConnection*> ready_;
  int socketTimeout_ = 15;
  std::string bindAddress_;
  int compressionLevel_ = 5;
  AddressSet trustedProxies_;  // trusted_proxies: whose forwarding headers name the client
  platform::SocketHandle listenSocket_ = platform::kInvalidSocket;
  bool bothFamilies_ = false;  // the socket is IPv6 and takes IPv4 clients too
  bool listened_ = false;
  // The I/O loops; each connection stays with the loop that accepted it.
  std::vector<std::unique_ptr<IoLoop>> loops_;
  std::vector<platform::SocketHandle> watched_;  // see watchReadable
  bool shuttingDown_ = false;
  std::int64_t busyUntil_ = 0;  // microseconds: steps do not sleep until then
  // A new client ended the last sleep, and no request has come since.
  bool wokeForClient_ = false;
  std::unique_ptr<RequestHandler> tracker_;
};

}  // namespace ostrel
