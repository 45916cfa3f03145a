#include "net/io_loop.hpp"

#include <chrono>

#include "core/log.hpp"

namespace ostrel {

namespace {

// How often the loop looks for connections whose wait ran out.
constexpr std::int64_t kExpiryPeriodMilliseconds = 100;
constexpr int kEventBatch = 256;

}  // namespace

IoLoop::IoLoop() = default;

IoLoop::~IoLoop() {
  stop();
}

std::int64_t IoLoop::nowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t IoLoop::nowMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void IoLoop::acceptFrom(const Listener& listener) {
  listener_ = listener;
}

bool IoLoop::start() {
  if (running_) return true;
  if (!poller_.valid() || !orderEvent_.valid() || !readyEvent_.valid()) return false;
  if (!poller_.add(orderEvent_.handle(), &orderEvent_)) return false;
  if (listener_.socket != platform::kInvalidSocket) {
    if (!poller_.addListener(listener_.socket, &listener_)) return false;
    listening_ = true;
  }
  running_ = thread_.start([this] { run(); });
  return running_;
}

void IoLoop::resumeAccepting() {
  if (!acceptPaused_.load()) return;
  submit(nullptr, Command::kResume);
  flushOrders();
}

void IoLoop::stopAccepting() {
  if (!running_ || listener_.socket == platform::kInvalidSocket) return;
  submit(nullptr, Command::kStopAccepting);
  flushOrders();
  std::unique_lock<std::mutex> guard(orderLock_);
  acceptStopped_.wait(guard, [this] { return acceptStopDone_; });
}

void IoLoop::takeUnclaimed(std::vector<HttpConnection*>& out) {
  for (HttpConnection* connection : owned_) {
    if (!connection->listed) out.push_back(connection);
  }
}

void IoLoop::acceptClients(std::int64_t now) {
  for (int i = 0; i < kAcceptBatch && listening_; ++i) {
    // A place under the limit is taken before the accept, so that loops accepting at the same
    // time never pass the limit together, nor does the count.
    std::size_t open = listener_.open->load();
    do {
      if (open >= listener_.limit->load()) {
        pauseAccepting();
        return;
      }
    } while (!listener_.open->compare_exchange_weak(open, open + 1));
    platform::SocketHandle client = platform::kInvalidSocket;
    platform::PeerAddress peer;
    const platform::AcceptStatus status =
        platform::acceptConnection(listener_.socket, client, peer);
    if (status != platform::AcceptStatus::kAccepted) {
      listener_.open->fetch_sub(1);
      if (status == platform::AcceptStatus::kError) {
        logMessage("server error - accept error (%s)\n", systemErrorText().c_str());
      }
      return;
    }
    auto* connection =
        new HttpConnection(client, peer, listener_.timeoutSeconds, listener_.compressionLevel);
    connection->setTrustedProxies(listener_.trustedProxies);
    connection->loop = this;
    begin(connection, now);
  }
}

void IoLoop::begin(HttpConnection* connection, std::int64_t now) {
  own(connection);
  // A client sends its request right behind the handshake: mostly it is there already.
  if (connection->startReceive(now) == HttpConnection::Progress::kNeedMore) {
    readMore(connection, now);
  }
}

void IoLoop::pauseAccepting() {
  poller_.remove(listener_.socket);
  listening_ = false;
  acceptPaused_.store(true);
  // A connection reaped between the count and the flag found no pause to end: this loop looks
  // again itself.
  if (listener_.open->load() < listener_.limit->load() && acceptPaused_.exchange(false)) {
    watchListener();
  }
}

void IoLoop::watchListener() {
  if (poller_.addListener(listener_.socket, &listener_)) {
    listening_ = true;
  } else {
    logMessage("server error - accept error (%s)\n", systemErrorText().c_str());
  }
}

void IoLoop::stop() {
  if (!running_) return;
  {
    std::lock_guard<std::mutex> guard(orderLock_);
    stopOrdered_ = true;
  }
  orderEvent_.signal();
  thread_.join();
  running_ = false;
}

void IoLoop::startConnection(HttpConnection* connection) {
  submit(connection, Command::kStart);
}

void IoLoop::sendResponse(HttpConnection* connection) {
  submit(connection, Command::kSend);
  // Each answer goes out at once: with clients that wait for their answers, holding some
  // back for a batch costs more than the wake-ups it saves.
  flushOrders();
}

void IoLoop::dropConnection(HttpConnection* connection) {
  submit(connection, Command::kDrop);
}

void IoLoop::submit(HttpConnection* connection, Command command) {
  mainOrders_.push_back({connection, command});
}

void IoLoop::flushOrders() {
  if (mainOrders_.empty()) return;
  {
    std::lock_guard<std::mutex> guard(orderLock_);
    orders_.insert(orders_.end(), mainOrders_.begin(), mainOrders_.end());
  }
  mainOrders_.clear();
  // The event is raised only when the loop sleeps or is about to: it looks at the orders
  // after announcing its sleep, so either it sees this order or it sees the flag cleared here.
  if (loopSleeping_.exchange(false)) orderEvent_.signal();
}

void IoLoop::takeReady(std::deque<HttpConnection*>& out) {
  std::lock_guard<std::mutex> guard(readyLock_);
  if (out.empty()) {
    out.swap(ready_);
  } else {
    out.insert(out.end(), ready_.begin(), ready_.end());
    ready_.clear();
  }
}

bool IoLoop::beginMainWait() {
  mainSleeping_.store(true);
  bool nothingReady;
  {
    std::lock_guard<std::mutex> guard(readyLock_);
    nothingReady = ready_.empty();
  }
  if (!nothingReady) mainSleeping_.store(false);
  return nothingReady;
}

void IoLoop::endMainWait(bool eventRaised) {
  mainSleeping_.store(false);
  if (eventRaised) readyEvent_.clear();
}

void IoLoop::run() {
  platform::PollEvent events[kEventBatch];
  std::int64_t nextExpiry = nowMilliseconds() + kExpiryPeriodMilliseconds;
  std::int64_t busyUntil = 0;  // microseconds: look without sleeping until then
  for (;;) {
    std::int64_t now = nowMilliseconds();
    int timeout = now >= nextExpiry ? 0 : static_cast<int>(nextExpiry - now);
    if (nowMicroseconds() < busyUntil) {
      // The main thread sees that the loop is awake and raises no event for its orders. On a
      // core it shares (with the main thread, on a busy machine) the look gives way at once.
      timeout = 0;
      platform::sleepMilliseconds(0);
    } else {
      loopSleeping_.store(true);
      std::lock_guard<std::mutex> guard(orderLock_);
      if (!orders_.empty() || stopOrdered_) timeout = 0;
    }
    int count = poller_.wait(events, kEventBatch, timeout);
    loopSleeping_.store(false);
    now = nowMilliseconds();
    if (count < 0) {
      // The wait of every connection failed with it.
      logMessage("client error - select error (%s)\n", systemErrorText().c_str());
      while (!owned_.empty()) finish(owned_.back());
      flushReady();
      platform::sleepMilliseconds(100);
      count = 0;
    }
    // Every event of this batch is handled before anything else can end a connection: a
    // connection made Done is destroyed by the main thread, and a later event in the same
    // batch must not reach it.
    for (int i = 0; i < count; ++i) {
      if (events[i].key == &orderEvent_) {
        orderEvent_.clear();
      } else if (events[i].key == &listener_) {
        acceptClients(now);
      } else {
        handleEvent(static_cast<HttpConnection*>(events[i].key), events[i], now);
      }
    }
    bool stopping;
    {
      std::lock_guard<std::mutex> guard(orderLock_);
      applying_.swap(orders_);
      stopping = stopOrdered_;
    }
    for (const Order& order : applying_) apply(order, now);
    if (count > 0 || !applying_.empty()) busyUntil = nowMicroseconds() + kBusyLookMicroseconds;
    applying_.clear();
    if (now >= nextExpiry) {
      expire(now);
      nextExpiry = now + kExpiryPeriodMilliseconds;
    }
    flushReady();
    if (stopping) break;
  }
}

void IoLoop::apply(const Order& order, std::int64_t now) {
  HttpConnection* connection = order.connection;
  switch (order.command) {
    case Command::kStart:
      begin(connection, now);
      return;
    case Command::kSend:
      own(connection);
      connection->startSend(now);
      writeMore(connection, now);
      return;
    case Command::kDrop:
      finish(connection);
      return;
    case Command::kResume:
      if (!acceptEnded_ && acceptPaused_.exchange(false)) watchListener();
      return;
    case Command::kStopAccepting:
      if (listening_) poller_.remove(listener_.socket);
      listening_ = false;
      acceptEnded_ = true;
      {
        std::lock_guard<std::mutex> guard(orderLock_);
        acceptStopDone_ = true;
      }
      acceptStopped_.notify_all();
      return;
  }
}

void IoLoop::handleEvent(HttpConnection* connection, const platform::PollEvent& event,
                         std::int64_t now) {
  HttpConnection::IoSlot& slot = connection->io;
  const bool ended = event.hangup || event.error;
  // Reported once, whoever holds the connection: every later receive must go and look.
  if (ended) slot.hungUp = true;
  const bool toRead = event.readable || ended;
  if (!slot.owned) {
    // The main thread holds the connection: remember the data for the next receive.
    if (toRead) slot.readHint = true;
    return;
  }
  if (connection->state() == ConnectionState::kReceiving) {
    if (toRead) readMore(connection, now);
    return;
  }
  if (toRead) slot.readHint = true;
  if (event.writable || ended) writeMore(connection, now);
}

void IoLoop::readMore(HttpConnection* connection, std::int64_t now) {
  connection->io.readHint = false;
  for (;;) {
    platform::IoResult result =
        platform::receiveSome(connection->socket(), buffer_, sizeof buffer_);
    switch (result.status) {
      case platform::IoStatus::kTransferred: {
        const bool full = result.count == sizeof buffer_;
        HttpConnection::Progress progress =
            connection->received(std::string_view(buffer_, result.count), now);
        if (progress != HttpConnection::Progress::kNeedMore) {
          // What follows the request waits for the next receive: a full read may have left
          // more behind, and a hang-up already reported is not reported again.
          connection->io.readHint = full || connection->io.hungUp;
          afterProgress(connection, progress);
          return;
        }
        // On until the socket would block: a short read may have stopped in front of the
        // peer's close or reset, which arrived with the data and is not reported again.
        continue;
      }
      case platform::IoStatus::kWouldBlock:
        watch(connection);
        return;
      case platform::IoStatus::kClosed:
        finish(connection);
        return;
      case platform::IoStatus::kError:
        logMessage("client error - receive error (%s)\n", systemErrorText().c_str());
        finish(connection);
        return;
      case platform::IoStatus::kGarbage:
        logMessage("client error - recv returned garbage\n");
        finish(connection);
        return;
    }
  }
}

void IoLoop::writeMore(HttpConnection* connection, std::int64_t now) {
  for (std::string_view rest = connection->unsent(); !rest.empty(); rest = connection->unsent()) {
    platform::IoResult result = platform::sendSome(connection->socket(), rest.data(), rest.size());
    switch (result.status) {
      case platform::IoStatus::kTransferred:
        if (result.count == 0) {
          logMessage("client error - send returned 0\n");
          finish(connection);
          return;
        }
        connection->sent(result.count, now);
        break;
      case platform::IoStatus::kWouldBlock:
        watch(connection);
        return;
      case platform::IoStatus::kClosed:
      case platform::IoStatus::kError:
        logMessage("client error - send error (%s)\n", systemErrorText().c_str());
        finish(connection);
        return;
      case platform::IoStatus::kGarbage:
        logMessage("client error - send returned garbage\n");
        finish(connection);
        return;
    }
  }
  if (!connection->keepAlive()) {
    finish(connection);
    return;
  }
  connection->setState(ConnectionState::kReceiving);
  HttpConnection::Progress progress = connection->startReceive(now);
  if (progress != HttpConnection::Progress::kNeedMore) {
    afterProgress(connection, progress);
  } else if (connection->io.readHint || !connection->io.registered) {
    // Unwatched, nothing has told of data: only a read can.
    readMore(connection, now);
  }
}

void IoLoop::watch(HttpConnection* connection) {
  if (connection->io.registered) return;
  // Edge-triggered, yet what is there already at the start is reported by the next wait.
  if (!poller_.add(connection->socket(), connection)) {
    logMessage("server error - unable to spawn receiver thread\n");
    finish(connection);
    return;
  }
  connection->io.registered = true;
}

void IoLoop::afterProgress(HttpConnection* connection, HttpConnection::Progress progress) {
  if (progress == HttpConnection::Progress::kComplete) {
    handToMain(connection, ConnectionState::kRequestReady);
  } else if (progress == HttpConnection::Progress::kFailed) {
    finish(connection);
  }
}

void IoLoop::expire(std::int64_t now) {
  // Backwards, so that the connection finish moves into a finished one's place was seen.
  for (std::size_t i = owned_.size(); i-- > 0;) {
    if (i < owned_.size() && now >= owned_[i]->deadline()) finish(owned_[i]);
  }
}

void IoLoop::own(HttpConnection* connection) {
  HttpConnection::IoSlot& slot = connection->io;
  if (slot.owned) return;
  slot.owned = true;
  slot.index = owned_.size();
  owned_.push_back(connection);
}

void IoLoop::disown(HttpConnection* connection) {
  HttpConnection::IoSlot& slot = connection->io;
  if (!slot.owned) return;
  HttpConnection* last = owned_.back();
  owned_[slot.index] = last;
  last->io.index = slot.index;
  owned_.pop_back();
  slot.owned = false;
}

void IoLoop::handToMain(HttpConnection* connection, ConnectionState state) {
  disown(connection);
  connection->setState(state);
  handedOver_.push_back(connection);
}

void IoLoop::flushReady() {
  if (handedOver_.empty()) return;
  {
    std::lock_guard<std::mutex> guard(readyLock_);
    ready_.insert(ready_.end(), handedOver_.begin(), handedOver_.end());
  }
  handedOver_.clear();
  if (mainSleeping_.exchange(false)) readyEvent_.signal();
}

void IoLoop::finish(HttpConnection* connection) {
  if (connection->io.registered) {
    poller_.remove(connection->socket());
    connection->io.registered = false;
  }
  connection->closeSocket();
  handToMain(connection, ConnectionState::kDone);
}

}  // namespace ostrel
