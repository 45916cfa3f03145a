// The host-name lookups of the client table. The main thread queues addresses; a worker
// thread, started on demand, resolves them one at a time and hands the names back through a
// result queue; the main thread writes them into the table. The worker never touches the
// table or any other tracker data, only the two queues under their lock.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bencode/bvalue.hpp"
#include "platform/thread.hpp"

namespace ostrel {

// The "Host" of a client entry while its lookup is pending, and of one that failed.
inline constexpr std::string_view kHostResolving = "* Resolving *";
inline constexpr std::string_view kHostUnknown = "*** unknown ***";

// Pause of the worker between two lookups, in milliseconds.
inline constexpr int kHostLookupPauseMilliseconds = 100;
// How long teardown waits for a worker that is still busy, in milliseconds. A lookup that
// hangs longer is left to finish alone: the worker then holds the only reference to the
// queues, so it never writes into freed memory.
inline constexpr int kHostLookupStopWaitMilliseconds = 1000;

// The reverse lookup the worker runs, with its log lines: the host name, or kHostUnknown.
std::string resolveHostName(std::string_view address);

class HostLookup {
 public:
  using Resolver = std::function<std::string(std::string_view address)>;

  explicit HostLookup(Resolver resolver = resolveHostName);
  // Stops the worker; see kHostLookupStopWaitMilliseconds.
  ~HostLookup();
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;

  // Main thread: asks for the host of `address`, marks `entry` "* Resolving *" and starts a
  // worker when none is running (logged when it cannot be started; the request stays queued).
  void queue(std::string_view address, BDict& entry);
  // Main thread: writes every finished, non-empty result into the entry of its address in
  // `clients` (when that is still a dictionary) and empties the result queue; `changing`, when
  // given, hears of each address before its entry changes.
  void applyResults(BDict* clients,
                    const std::function<void(std::string_view address)>& changing = {});
  // Lookups still waiting for the worker (read under the lock).
  std::size_t pendingCount() const;
  // Lookups finished and not yet written into the table (read under the lock).
  std::size_t finishedCount() const;

 private:
  struct State;
  static void work(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  platform::Thread worker_;
};

}  // namespace ostrel
