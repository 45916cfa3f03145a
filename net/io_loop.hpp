// The I/O thread: it accepts clients from the listening socket it shares with the other loops,
// does all receiving and sending of its connections, without blocking, on one poller, and
// hands each connection to the main thread when its request has arrived or it is finished. The
// main thread hands it back with a response to send.
//
// A connection belongs to the loop in Receiving and Sending and to the main thread otherwise.
// The loop touches a connection only while it belongs to it, with one exception: readiness
// reports for a socket that the main thread holds only set the connection's IoSlot, which no
// other thread reads. The main thread destroys a connection only once it is Done, and the loop
// stops watching a socket before it makes its connection Done. A connection the loop accepted
// is the main thread's to destroy from the first time it is handed over; until then the loop
// holds it alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "net/http_connection.hpp"
#include "platform/poller.hpp"
#include "platform/thread.hpp"

namespace ostrel {

class AddressSet;

class IoLoop {
 public:
  // Where a loop takes its clients from, and what each new connection is given.
  struct Listener {
    platform::SocketHandle socket = platform::kInvalidSocket;  // listening, non-blocking
    int timeoutSeconds = 15;
    int compressionLevel = 0;
    const AddressSet* trustedProxies = nullptr;  // outlives the loop
    // Connections open on all the loops of a server: counted up by the loop that accepts one,
    // down by the main thread when it reaps one. No loop accepts beyond `limit`.
    std::atomic<std::size_t>* open = nullptr;
    const std::atomic<std::size_t>* limit = nullptr;
  };

  IoLoop();
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  // Before start: the loop accepts clients from `listener` itself. A loop at the limit stops
  // watching the socket, so that further clients wait in the backlog, until resumeAccepting.
  void acceptFrom(const Listener& listener);
  // Starts the thread; false when the poller, the wake-up events or the thread cannot be had.
  bool start();
  // Ends the thread. Connections it still held stay as they are, for the caller to destroy.
  void stop();
  bool running() const { return running_; }

  // Main thread: a loop that paused at the connection limit looks at it again (after a
  // connection was reaped or the limit was raised). Nothing happens when it did not pause.
  void resumeAccepting();
  // Main thread: the loop stops accepting. When it returns the loop no longer touches the
  // listening socket, which the caller may then close.
  void stopAccepting();
  // After stop: the connections the loop accepted and still holds without ever having handed
  // them over, for the caller to destroy.
  void takeUnclaimed(std::vector<HttpConnection*>& out);

  // Main thread -> loop. The orders are collected and go to the loop together with
  // flushOrders.
  // A connection accepted by the caller (the server's loops accept their own), in Receiving:
  // the loop takes it as one it accepted (a failure is logged and the connection comes back
  // Done).
  void startConnection(HttpConnection* connection);
  // A connection whose response is built, set to Sending by the caller.
  void sendResponse(HttpConnection* connection);
  // Ends a connection the main thread holds without answering it; it comes back Done.
  void dropConnection(HttpConnection* connection);
  void flushOrders();

  // Loop -> main thread: appends the connections that became RequestReady or Done, in that
  // order, to `out`.
  void takeReady(std::deque<HttpConnection*>& out);
  // Raised while connections wait in takeReady; the main thread's wait watches it.
  platform::SocketHandle readyHandle() const { return readyEvent_.handle(); }
  // Around a wait of the main thread on readyHandle: beginMainWait says whether the wait may
  // sleep (nothing is ready); endMainWait clears the event after the wait.
  bool beginMainWait();
  void endMainWait(bool eventRaised);

  static std::int64_t nowMilliseconds();
  static std::int64_t nowMicroseconds();

  // How long a thread of the request path goes on looking for work without sleeping after it
  // last had some. Sleeping costs a wake-up (an eventfd write by the other thread and two
  // switches of the scheduler) for each hand-over; a request's road hands over three times
  // within a few tens of microseconds, so a short look saves them at a bounded cost of CPU.
  static constexpr std::int64_t kBusyLookMicroseconds = 100;
  // Clients taken from the listen queue in one turn at most, so that a flood of connections
  // still leaves the turn time for the sockets already in; the listener, watched by level, is
  // reported again.
  static constexpr int kAcceptBatch = 64;

 private:
  // kResume and kStopAccepting name no connection.
  enum class Command : std::uint8_t { kStart, kSend, kDrop, kResume, kStopAccepting };
  struct Order {
    HttpConnection* connection;
    Command command;
  };

  void run();
  // Accepts the clients waiting, a batch at most, and reads what each sent along.
  void acceptClients(std::int64_t now);
  // Takes a new connection and reads what has arrived of its request.
  void begin(HttpConnection* connection, std::int64_t now);
  void pauseAccepting();
  void watchListener();
  void submit(HttpConnection* connection, Command command);
  void apply(const Order& order, std::int64_t now);
  void handleEvent(HttpConnection* connection, const platform::PollEvent& event, std::int64_t now);
  void readMore(HttpConnection* connection, std::int64_t now);
  void writeMore(HttpConnection* connection, std::int64_t now);
  // Has the poller watch the connection from the first time a read or a write of it would
  // block: a request that is there at once and an answer that goes out in one send need no
  // poller, so a client that closes after one answer never enters it. A failure finishes it.
  void watch(HttpConnection* connection);
  void afterProgress(HttpConnection* connection, HttpConnection::Progress progress);
  void expire(std::int64_t now);
  void own(HttpConnection* connection);
  void disown(HttpConnection* connection);
  void handToMain(HttpConnection* connection, ConnectionState state);
  void flushReady();
  void finish(HttpConnection* connection);

  platform::Poller poller_;
  platform::WakeupEvent orderEvent_;  // raised by the main thread for the loop
  platform::WakeupEvent readyEvent_;  // raised by the loop for the main thread
  platform::Thread thread_;
  bool running_ = false;

  std::mutex orderLock_;
  std::vector<Order> orders_;
  bool stopOrdered_ = false;
  std::atomic<bool> loopSleeping_{false};
  std::condition_variable acceptStopped_;  // with orderLock_
  bool acceptStopDone_ = false;

  Listener listener_;
  std::atomic<bool> acceptPaused_{false};  // at the limit, the listener unwatched

  std::mutex readyLock_;
  std::deque<HttpConnection*> ready_;
  std::atomic<bool> mainSleeping_{false};

  // Owned by the main thread.
  std::vector<Order> mainOrders_;

  // Owned by the loop's thread.
  std::vector<HttpConnection*> handedOver_;  // to join ready_ at the end of the turn
  std::vector<HttpConnection*> owned_;       // Receiving or Sending
  std::vector<Order> applying_;
  bool listening_ = false;  // the listener is watched
  bool acceptEnded_ = false;
  char buffer_[kReceiveChunkBytes];
};

}  // namespace ostrel
