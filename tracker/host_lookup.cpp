#include "tracker/host_lookup.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "core/log.hpp"
#include "platform/host_lookup.hpp"

namespace ostrel {

struct HostLookup::State {
  struct Lookup {
    std::string address;
    std::string host;
  };

  explicit State(Resolver resolve) : resolve(std::move(resolve)) {}

  const Resolver resolve;
  mutable std::mutex lock;  // guards everything below
  std::condition_variable changed;
  std::deque<Lookup> requests;
  std::deque<Lookup> results;
  bool running = false;  // a worker is in work()
  bool stopped = false;  // teardown: the worker ends at its next look at the queue
};

std::string resolveHostName(std::string_view address) {
  const std::string text(address);
  logMessage("tracker - looking up DNS host (%s)\n", text.c_str());
  std::string host;
  if (platform::isIpAddress(address)) host = platform::reverseLookup(address);
  if (host.empty()) {
    logMessage(" *** unable to resolved host: %s \n", text.c_str());
    return std::string(kHostUnknown);
  }
  logMessage(" *** %s resolved  to %s\n", text.c_str(), host.c_str());
  return host;
}

HostLookup::HostLookup(Resolver resolver) : state_(std::make_shared<State>(std::move(resolver))) {}

HostLookup::~HostLookup() {
  std::unique_lock<std::mutex> guard(state_->lock);
  state_->stopped = true;
  state_->changed.notify_all();
  const bool ended =
      state_->changed.wait_for(guard, std::chrono::milliseconds(kHostLookupStopWaitMilliseconds),
                               [this] { return !state_->running; });
  guard.unlock();
  if (ended) {
    worker_.join();
  } else {
    logMessage("Tracker Error - Cannot end host lookup thread.\n");
    worker_.detach();
  }
}

void HostLookup::queue(std::string_view address, BDict& entry) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->requests.push_back({std::string(address), std::string()});
  entry.setItem("Host", kHostResolving);
  if (state_->running || state_->stopped) return;
  state_->running = true;
  // The worker holds its own reference to the queues, so teardown never frees them under it.
  if (!worker_.start([state = state_] { work(state); })) {
    state_->running = false;
    logMessage("tracker error - unable to spawn gethostname thread\n");
  }
}

void HostLookup::work(const std::shared_ptr<State>& state) {
  std::unique_lock<std::mutex> guard(state->lock);
  while (!state->stopped && !state->requests.empty()) {
    State::Lookup lookup = std::move(state->requests.front());
    state->requests.pop_front();
    guard.unlock();
    // The lookup itself runs without the lock: it may take as long as the name service likes.
    lookup.host = state->resolve(lookup.address);
    guard.lock();
    state->results.push_back(std::move(lookup));
    state->changed.wait_for(guard, std::chrono::milliseconds(kHostLookupPauseMilliseconds),
                            [&state] { return state->stopped; });
  }
  state->running = false;
  state->changed.notify_all();
}

void HostLookup::applyResults(BDict* clients,
                              const std::function<void(std::string_view address)>& changing) {
  std::deque<State::Lookup> results;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    results.swap(state_->results);
  }
  if (clients == nullptr) return;
  for (const State::Lookup& result : results) {
    if (result.host.empty()) continue;
    // Looked up by address rather than kept as a reference: a reference into the table would
    // move whenever a new address is inserted before it.
    if (BDict* entry = clients->getDict(result.address)) {
      if (changing) changing(result.address);
      entry->setItem("Host", result.host);
    }
  }
}

std::size_t HostLookup::pendingCount() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->requests.size();
}

std::size_t HostLookup::finishedCount() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->results.size();
}

}  // namespace ostrel
