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
// Connection attempts the kernel queues while the loops are busy or at the limit. A queue of 8
// overflows at the first burst of clients and each dropped attempt then waits out a SYN
// retransmit of 200 ms or more; a deep queue lets a burst wait its turn instead.
constexpr int kListenBacklog = 1024;

// I/O threads: twice the cores the process may run on, at most four. The loops do the system
// calls of accepting, reading, sending and closing, the main thread only the request cycle;
// pinned to two cores, four loops keep both cores at work while some of them wait for the main
// thread's answers or for their next turn, where two left a core idle at times (a new
// connection per request: 70,600-72,000 requests/s against 51,000-61,500 with two loops, the
// CPU time per request 27 against 31-34 us).
// Where pollers cannot share the listening socket (Windows) one loop accepts and serves all.
std::size_t ioLoopCount() {
  if (!platform::kListenerSharedByPollers) return 1;
  const unsigned cores = platform::usableCores();
  return std::clamp<std::size_t>(std::size_t{cores} * 2, 1, kMaxIoLoops);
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

  // Each loop accepts its clients itself from the one listening socket (only the first, where
  // pollers cannot share it). Without an I/O thread every client is turned away (logged).
  updateLimit();
  for (std::size_t i = 0; i < ioLoopCount(); ++i) {
    auto loop = std::make_unique<IoLoop>();
    if (listenSocket_ != platform::kInvalidSocket &&
        (i == 0 || platform::kListenerSharedByPollers)) {
      IoLoop::Listener listener;
      listener.socket = listenSocket_;
      listener.timeoutSeconds = socketTimeout_;
      listener.compressionLevel = compressionLevel_;
      listener.trustedProxies = &trustedProxies_;
      listener.open = &open_;
      listener.limit = &limit_;
      loop->acceptFrom(listener);
    }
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
  updateLimit();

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
  // A step that does not sleep needs no wait: the loops' queues are looked at directly, and so
  // are those of the other front ends by their owners.
  const bool turnAway = loops_.empty() && listenSocket_ != platform::kInvalidSocket;
  if (timeout > 0 || turnAway) {
    platform::SocketHandle handles[1 + kMaxIoLoops + kMaxWatched];
    bool readable[1 + kMaxIoLoops + kMaxWatched] = {};
    // A sleeping step also wakes for a new client, while a loop accepts it: the request that
    // loop hands over then finds the main thread looking already rather than asleep, so that an
    // idle tracker's two wake-ups of a new connection run side by side instead of one after the
    // other. Not at the limit, where the clients wait, nor right after such a wake found no
    // request (loops too busy to take the clients at once), which would only wake it again.
    const bool wakeForClients = listenSocket_ != platform::kInvalidSocket && timeout > 0 &&
                                !wokeForClient_ && open_.load() < limit_.load();
    wokeForClient_ = false;
    handles[0] = turnAway || wakeForClients ? listenSocket_ : platform::kInvalidSocket;
    for (std::size_t i = 0; i < loops_.size(); ++i) handles[1 + i] = loops_[i]->readyHandle();
    for (std::size_t i = 0; i < watched_.size(); ++i) {
      handles[1 + loops_.size() + i] = watched_[i];
    }
    const int count = static_cast<int>(1 + loops_.size() + watched_.size());
    const int result = platform::waitReadable(handles, readable, count, timeout);
    for (std::size_t i = 0; i < loops_.size(); ++i) loops_[i]->endMainWait(readable[1 + i]);
    if (result < 0) {
      logMessage("server error - select error (%s)\n", systemErrorText().c_str());
      platform::sleepMilliseconds(kStepWaitMilliseconds);
    }
    if (result > 0 && readable[0]) {
      if (turnAway) {
        turnAwaySome();
      } else {
        wokeForClient_ = true;
        busyUntil_ = IoLoop::nowMicroseconds() + IoLoop::kBusyLookMicroseconds;
      }
    }
  }

  if (serveReady() > 0) noteWork();
  if (tracker_) tracker_->update();
  return isStopping();
}

bool HttpServer::watchReadable(platform::SocketHandle handle) {
  if (watched_.size() >= kMaxWatched) return false;
  watched_.push_back(handle);
  return true;
}

void HttpServer::turnAwaySome() {
  for (int i = 0; i < IoLoop::kAcceptBatch; ++i) {
    platform::SocketHandle client = platform::kInvalidSocket;
    platform::PeerAddress peer;
    const platform::AcceptStatus status = platform::acceptConnection(listenSocket_, client, peer);
    if (status == platform::AcceptStatus::kError) {
      logMessage("server error - accept error (%s)\n", systemErrorText().c_str());
    }
    if (status != platform::AcceptStatus::kAccepted) return;
    logMessage("server error - unable to spawn receiver thread\n");
    platform::closeSocket(client);
  }
}

void HttpServer::updateLimit() {
  const int configured = globals().maxConns;
  const std::size_t limit = configured > 0 ? static_cast<std::size_t>(configured) : 0;
  if (limit == limit_.load(std::memory_order_relaxed)) return;
  const bool raised = limit > limit_.load(std::memory_order_relaxed);
  limit_.store(limit);
  if (raised) {
    for (auto& loop : loops_) loop->resumeAccepting();
  }
}

void HttpServer::takeFromLoops() {
  const std::size_t known = ready_.size();
  for (auto& loop : loops_) loop->takeReady(ready_);
  for (std::size_t i = known; i < ready_.size(); ++i) adopt(ready_[i]);
}

void HttpServer::adopt(HttpConnection* connection) {
  if (connection->listed) return;
  connections_.emplace_back(connection);
  connection->position = std::prev(connections_.end());
  connection->listed = true;
}

void HttpServer::noteWork() {
  wokeForClient_ = false;
  busyUntil_ = IoLoop::nowMicroseconds() + IoLoop::kBusyLookMicroseconds;
}

std::size_t HttpServer::serveReady() {
  // Only what is ready now: a steady stream of requests must not keep the tracker from its
  // turn. A nested step started by a handler takes its share from the same queue.
  takeFromLoops();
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
  open_.fetch_sub(1);
  // A loop that paused at the limit accepts again.
  for (auto& loop : loops_) loop->resumeAccepting();
}

void HttpServer::shutDown() {
  shuttingDown_ = true;
  for (auto& loop : loops_) loop->stopAccepting();
  platform::closeSocket(listenSocket_);
  listenSocket_ = platform::kInvalidSocket;

  const std::int64_t start = IoLoop::nowMilliseconds();
  std::int64_t nextLog = start;
  for (;;) {
    // Requests that arrive now are dropped unanswered; responses already handed over still
    // go out.
    takeFromLoops();
    while (!ready_.empty()) {
      HttpConnection* connection = ready_.front();
      ready_.pop_front();
      if (connection->state() == ConnectionState::kRequestReady) {
        connection->loop->dropConnection(connection);
      } else if (connection->state() == ConnectionState::kDone) {
        reap(connection);
      }
    }
    flushOrders();
    if (open_.load() == 0) break;
    const std::int64_t now = IoLoop::nowMilliseconds();
    if (now - start > kShutdownWaitMilliseconds) {
      logMessage("server - waited 60 seconds, exiting anyway\n");
      break;
    }
    if (now >= nextLog) {
      logMessage("server - waiting for %d clients to disconnect\n", static_cast<int>(open_.load()));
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
  // Connections still busy are given up; with the I/O threads ended they can be closed.
  for (auto& loop : loops_) loop->stop();
  takeFromLoops();
  ready_.clear();
  std::vector<HttpConnection*> unclaimed;
  for (auto& loop : loops_) loop->takeUnclaimed(unclaimed);
  for (HttpConnection* connection : unclaimed) adopt(connection);
  connections_.clear();
}

}  // namespace ostrel
