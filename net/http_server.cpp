#include "net/http_server.hpp"

#include <algorithm>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "core/globals.hpp"
#include "core/log.hpp"
#include "platform/poller.hpp"
#include "platform/thread.hpp"

namespace ostrel {

namespace {

constexpr int kStepWaitMilliseconds = 100;
constexpr std::size_t kMaxIoLoops = 4;
// Clients taken from the listen queue in one step at most, so that a flood of connections
// still leaves the step time for the requests of those already in.
constexpr int kAcceptBatch = 64;
// Connection attempts the kernel queues while the main loop accepts one per step. A queue of 8
// overflows at the first burst of clients and each dropped attempt then waits out a SYN
// retransmit of 200 ms or more; a deep queue lets a burst wait its turn instead.
constexpr int kListenBacklog = 1024;

// I/O threads: one suffices for a small machine, where the main thread and one loop already
// share the cores; a larger one spreads the system calls of many clients over a few loops.
// Counted from the cores the process may run on: pinned to two, more loops than one only take
// turns with the main thread.
std::size_t ioLoopCount() {
  const unsigned cores = platform::usableCores();
  return std::clamp<std::size_t>(cores / 4, 1, kMaxIoLoops);
}
constexpr std::int64_t kShutdownWaitMilliseconds = 60000;
constexpr std::int64_t kShutdownLogMilliseconds = 1000;

}  // namespace

HttpServer::HttpServer(const HandlerFactory& makeTracker) {
  Config& store = config();
  socketTimeout_ = store.getInt("socket_timeout", 15);
  bindAddress_ = store.getString("bind", "");
  compressionLevel_ = store.getInt("vorn_compression_level", 5);
  if (compressionLevel_ > 9) compressionLevel_ = 9;
  std::vector<std::string> rejected;
  trustedProxies_ = AddressSet::parse(store.getString("trusted_proxies", ""), &rejected);
  for (const std::string& entry : rejected) {
    logMessage("server error - trusted_proxies: not an address or range (%s)\n", entry.c_str());
  }

  // A bad address or port leaves the server without a socket: one bound to another address or
  // port than the configured one would take clients that were never meant to reach it.
  // No address: every address of both families.
  platform::PeerAddress endpoint;
  endpoint.family = 6;
  bool usable = true;
  if (!bindAddress_.empty()) {
    logDebug("server - binding to %s\n", bindAddress_.c_str());
    if (!platform::parseAddress(bindAddress_, endpoint)) {
      logMessage("server error - unable to bind to %s\n", bindAddress_.c_str());
      requestStop();
      usable = false;
    }
  } else {
    logDebug("server - binding to all available addresses\n");
  }
  const int configuredPort = store.getInt("port", 6969);
  endpoint.port = static_cast<std::uint16_t>(configuredPort);
  if (endpoint.port == 0) {
    logMessage("server error - invalid port %d\n", configuredPort);
    requestStop();
    usable = false;
  }
  if (usable) openListeningSocket(endpoint, bindAddress_.empty());

  // Without an I/O thread every accepted client is turned away (logged at accept).
  for (std::size_t i = 0; i < ioLoopCount(); ++i) {
    auto loop = std::make_unique<IoLoop>();
    if (!loop->start()) break;
    loops_.push_back(std::move(loop));
  }

  if (makeTracker) tracker_ = makeTracker();
  if (listened_) {
    logMessage("server - start\n");
    logListening();
  } else {
    logMessage("server - not serving (no listening socket), stopping\n");
  }
}

void HttpServer::openListeningSocket(platform::PeerAddress endpoint, bool bothFamilies) {
  int protocol = 0;
  if (!platform::tcpProtocolNumber(protocol)) {
    logMessage("server error - unable to get tcp protocol entry (%s)\n", systemErrorText().c_str());
    requestStop();
    return;
  }
  if (bothFamilies && !platform::hasIpv6()) {
    logMessage("server - no IPv6 on this host (%s), listening on IPv4 only\n",
               systemErrorText().c_str());
    endpoint = platform::PeerAddress::ipv4(0, endpoint.port);
    bothFamilies = false;
  }
  listenSocket_ = platform::openStreamSocket(protocol, endpoint.family);
  // A configured IPv6 address is that address alone, whatever the system's default; without
  // the option the socket would not take both families as asked.
  if (endpoint.family == 6 && listenSocket_ != platform::kInvalidSocket &&
      !platform::setIpv6Only(listenSocket_, !bothFamilies)) {
    logMessage("server error - unable to set the socket's families (%s)\n",
               systemErrorText().c_str());
    platform::closeSocket(listenSocket_);
    requestStop();
    listenSocket_ = platform::kInvalidSocket;
    return;
  }
  if (listenSocket_ == platform::kInvalidSocket) {
    logMessage("server error - unable to allocate socket (%s)\n", systemErrorText().c_str());
    requestStop();
    return;
  }
  bothFamilies_ = bothFamilies;
  platform::setReuseAddress(listenSocket_);
  // Accepting after a readiness report must not block when the client is already gone.
  platform::setNonBlocking(listenSocket_);
  if (!platform::bindSocket(listenSocket_, endpoint)) {
    logMessage("server error - unable to bind socket (%s)\n", systemErrorText().c_str());
    requestStop();
  } else if (!platform::listenSocket(listenSocket_, kListenBacklog)) {
    logMessage("server error - unable to listen (%s)\n", systemErrorText().c_str());
    requestStop();
  } else {
    listened_ = true;
    return;
  }
  // A socket that does not listen is no socket to accept on in the one step that runs.
  platform::closeSocket(listenSocket_);
  listenSocket_ = platform::kInvalidSocket;
}

void HttpServer::logListening() const {
  platform::PeerAddress bound;
  if (!platform::localEndpoint(listenSocket_, bound)) return;
  // Bound to every address, the server cannot tell under which name its clients reach it.
  const std::string host = bound.isAny() ? std::string("<host>:") + std::to_string(bound.port)
                                         : platform::endpointText(bound);
  logMessage("server - listening on %s%s (announce: http://%s/announce, web site: http://%s/)\n",
             platform::endpointText(bound).c_str(), bothFamilies_ ? ", IPv6 and IPv4" : "",
             host.c_str(), host.c_str());
}

HttpServer::~HttpServer() {
  shutDown();
}

bool HttpServer::isStopping() const {
  return globals().stopRequested.load();
}

void HttpServer::requestStop() {
  globals().stopRequested.store(true);
}

std::uint16_t HttpServer::listeningPort() const {
  platform::PeerAddress endpoint;
  if (listenSocket_ == platform::kInvalidSocket ||
      !platform::localEndpoint(listenSocket_, endpoint)) {
    return 0;
  }
  return endpoint.port;
}

bool HttpServer::update(bool wait) {
  if (shuttingDown_) return true;

  const bool mayAccept = listenSocket_ != platform::kInvalidSocket &&
                         connections_.size() < static_cast<std::size_t>(globals().maxConns);
  if (mayAccept && acceptedLastStep_ && !isStopping()) {
    // Clients are arriving: try the next one at once; the listening socket is non-blocking, so
    // no waiting is needed to learn whether one is there.
    acceptedLastStep_ = acceptSome();
    if (serveReady() > 0 || acceptedLastStep_) noteWork();
    if (tracker_) tracker_->update();
    return isStopping();
  }
  int timeout = wait && !isStopping() && ready_.empty() ? kStepWaitMilliseconds : 0;
  // Shortly after work the step looks again without sleeping (IoLoop::kBusyLookMicroseconds).
  if (timeout > 0 && IoLoop::nowMicroseconds() < busyUntil_) {
    timeout = 0;
    platform::sleepMilliseconds(0);  // gives way to a thread waiting for this core
  }
  if (timeout > 0) {
    // Every loop learns that the main thread may sleep, and none may have anything waiting.
    bool nothingReady = true;
    for (auto& loop : loops_) nothingReady = loop->beginMainWait() && nothingReady;
    if (!nothingReady) timeout = 0;
  }
  // At the connection limit further clients wait in the listen backlog; the step still wakes
  // at once when a connection changes state.
  platform::SocketHandle handles[1 + kMaxIoLoops + kMaxWatched];
  bool readable[1 + kMaxIoLoops + kMaxWatched] = {};
  handles[0] = mayAccept ? listenSocket_ : platform::kInvalidSocket;
  for (std::size_t i = 0; i < loops_.size(); ++i) handles[1 + i] = loops_[i]->readyHandle();
  for (std::size_t i = 0; i < watched_.size(); ++i) handles[1 + loops_.size() + i] = watched_[i];
  const int count = static_cast<int>(1 + loops_.size() + watched_.size());
  const int result = platform::waitReadable(handles, readable, count, timeout);
  for (std::size_t i = 0; i < loops_.size(); ++i) loops_[i]->endMainWait(readable[1 + i]);
  if (result < 0) {
    logMessage("server error - select error (%s)\n", systemErrorText().c_str());
    platform::sleepMilliseconds(kStepWaitMilliseconds);
  }
  acceptedLastStep_ = result >= 0 && readable[0] && acceptSome();

  if (serveReady() > 0 || acceptedLastStep_) noteWork();
  if (tracker_) tracker_->update();
  return isStopping();
}

bool HttpServer::watchReadable(platform::SocketHandle handle) {
  if (watched_.size() >= kMaxWatched) return false;
  watched_.push_back(handle);
  return true;
}

bool HttpServer::acceptSome() {
  // Until the queue is empty (accept4 would block), at the connection limit or at the batch's
  // end; the loops learn of their new connections together, one wake-up each.
  bool accepted = false;
  for (int i = 0; i < kAcceptBatch && acceptOne(); ++i) {
    accepted = true;
    if (connections_.size() >= static_cast<std::size_t>(globals().maxConns)) break;
  }
  flushOrders();
  return accepted;
}

bool HttpServer::acceptOne() {
  platform::SocketHandle client = platform::kInvalidSocket;
  platform::PeerAddress peer;
  platform::AcceptStatus status = platform::acceptConnection(listenSocket_, client, peer);
  if (status == platform::AcceptStatus::kError) {
    logMessage("server error - accept error (%s)\n", systemErrorText().c_str());
    return false;
  }
  if (status != platform::AcceptStatus::kAccepted) return false;
  connections_.push_back(
      std::make_unique<HttpConnection>(client, peer, socketTimeout_, compressionLevel_));
  HttpConnection* connection = connections_.back().get();
  connection->position = std::prev(connections_.end());
  connection->setTrustedProxies(&trustedProxies_);
  if (loops_.empty()) {
    logMessage("server error - unable to spawn receiver thread\n");
    connection->setState(ConnectionState::kDone);
    reap(connection);
    return true;
  }
  connection->loop = loops_[nextLoop_++ % loops_.size()].get();
  connection->loop->startConnection(connection);
  return true;
}

void HttpServer::noteWork() {
  busyUntil_ = IoLoop::nowMicroseconds() + IoLoop::kBusyLookMicroseconds;
}

std::size_t HttpServer::serveReady() {
  // Only what is ready now: a steady stream of requests must not keep the tracker from its
  // turn. A nested step started by a handler takes its share from the same queue.
  for (auto& loop : loops_) loop->takeReady(ready_);
  const std::size_t taken = ready_.size();
  for (std::size_t budget = ready_.size(); budget > 0 && !ready_.empty(); --budget) {
    HttpConnection* connection = ready_.front();
    ready_.pop_front();
    switch (connection->state()) {
      case ConnectionState::kRequestReady:
        connection->processRequest(tracker_.get(), isStopping());
        // The response starts out at once rather than in the next step.
        connection->setState(ConnectionState::kSending);
        connection->loop->sendResponse(connection);
        break;
      case ConnectionState::kDone:
        reap(connection);
        break;
      default:
        break;
    }
  }
  flushOrders();
  return taken;
}

void HttpServer::flushOrders() {
  for (auto& loop : loops_) loop->flushOrders();
}

void HttpServer::reap(HttpConnection* connection) {
  bytesSent_ += connection->bytesSent();
  bytesReceived_ += connection->bytesReceived();
  connections_.erase(connection->position);
}

void HttpServer::shutDown() {
  shuttingDown_ = true;
  platform::closeSocket(listenSocket_);
  listenSocket_ = platform::kInvalidSocket;

  const std::int64_t start = IoLoop::nowMilliseconds();
  std::int64_t nextLog = start;
  for (;;) {
    // Requests that arrive now are dropped unanswered; responses already handed over still
    // go out.
    for (auto& loop : loops_) loop->takeReady(ready_);
    while (!ready_.empty()) {
      HttpConnection* connection = ready_.front();
      ready_.pop_front();
      if (connection->state() == ConnectionState::kRequestReady) {
        connection->loop->dropConnection(connection);
      } else if (connection->state() == ConnectionState::kDone) {
        connections_.erase(connection->position);
      }
    }
    flushOrders();
    if (connections_.empty()) break;
    const std::int64_t now = IoLoop::nowMilliseconds();
    if (now - start > kShutdownWaitMilliseconds) {
      logMessage("server - waited 60 seconds, exiting anyway\n");
      break;
    }
    if (now >= nextLog) {
      logMessage("server - waiting for %d clients to disconnect\n",
                 static_cast<int>(connections_.size()));
      nextLog += kShutdownLogMilliseconds;
    }
    platform::SocketHandle handles[kMaxIoLoops];
    bool readable[kMaxIoLoops] = {};
    const int wait = static_cast<int>(std::min(nextLog, start + kShutdownWaitMilliseconds + 1) -
                                      IoLoop::nowMilliseconds());
    bool nothingReady = true;
    for (std::size_t i = 0; i < loops_.size(); ++i) {
      handles[i] = loops_[i]->readyHandle();
      nothingReady = loops_[i]->beginMainWait() && nothingReady;
    }
    if (nothingReady) {
      platform::waitReadable(handles, readable, static_cast<int>(loops_.size()),
                             wait > 0 ? wait : 0);
    }
    for (std::size_t i = 0; i < loops_.size(); ++i) loops_[i]->endMainWait(readable[i]);
  }

  tracker_.reset();
  logMessage("server - exit\n");
  // Connections still busy are given up; with the I/O thread ended they can be closed.
  for (auto& loop : loops_) loop->stop();
  connections_.clear();
}

}  // namespace ostrel
