// Waiting for sockets to become ready: a readiness poller for many connections, a wake-up
// event one thread signals to end another thread's wait, and a plain wait for readability.
#pragma once

#include <cstddef>

#include "platform/socket.hpp"

namespace ostrel::platform {

// What a wait reports for one registered socket. A hang-up or an error is reported on its own:
// it may come with data or without, and the data before it is still there to be read.
struct PollEvent {
  void* key = nullptr;    // as given to Poller::add
  bool readable = false;  // data arrived
  bool writable = false;  // send space opened
  // The peer shut down its sending side (Windows' poll may show that as readable only), or the
  // connection is gone.
  bool hangup = false;
  bool error = false;  // the socket holds an error (a reset, for one); the next call tells it
};

// A set of sockets watched for reading and writing at once. Readiness is reported by edges: a
// socket is reported again only after new data, a hang-up or an error arrived or new send space
// opened. A caller therefore reads until the socket would block, reports the peer's close or
// fails (a short read is no proof that nothing follows: a hang-up reported with the data is not
// reported again), and writes until it would block. Used by one thread at a time.
class Poller {
 public:
  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  bool valid() const;
  // Watches `socket` (or a wake-up event's handle) and reports it with `key`.
  bool add(SocketHandle socket, void* key);
  // Watches a listening socket for clients waiting, by level rather than by edge: it is
  // reported at every wait while a client waits, so that a caller may accept a few at a time.
  // Where several pollers watch one socket (kListenerSharedByPollers), a new client wakes one
  // of their waits rather than all of them.
  bool addListener(SocketHandle socket, void* key);
  bool remove(SocketHandle socket);
  // Waits at most `timeoutMilliseconds` (0 = not at all) and fills up to `capacity` events.
  // The number of events; 0 after an interruption by a signal; -1 on failure.
  int wait(PollEvent* events, int capacity, int timeoutMilliseconds);

 private:
#ifdef _WIN32
  struct State;  // the watched sockets and what each still waits for
  State* state_ = nullptr;
#else
  int handle_ = -1;  // the epoll instance
#endif
};

// Whether several pollers may watch one listening socket at once. Where not (Windows), one
// poller watches it.
#ifdef _WIN32
inline constexpr bool kListenerSharedByPollers = false;
#else
inline constexpr bool kListenerSharedByPollers = true;
#endif

// A flag one thread raises to end another thread's wait. It stays raised until cleared.
class WakeupEvent {
 public:
  WakeupEvent();
  ~WakeupEvent();
  WakeupEvent(const WakeupEvent&) = delete;
  WakeupEvent& operator=(const WakeupEvent&) = delete;

  bool valid() const;
  void signal();
  void clear();
  // What Poller::add and waitReadable watch.
  SocketHandle handle() const { return handle_; }

 private:
  SocketHandle handle_ = kInvalidSocket;
#ifdef _WIN32
  SocketHandle signalEnd_ = kInvalidSocket;  // the other end of a connected socket pair
#endif
};

// Waits at most `timeoutMilliseconds` until one of `count` handles is readable; handles that
// are kInvalidSocket are skipped. Sets readable[i] for each. The number of readable handles;
// 0 when the time ran out or a signal interrupted the wait; -1 on failure.
int waitReadable(const SocketHandle* handles, bool* readable, int count, int timeoutMilliseconds);

}  // namespace ostrel::platform
