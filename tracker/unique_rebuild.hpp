// A recount of the unique peers on a thread of its own, from a snapshot of the peer table. The
// changes the main thread makes meanwhile are noted, and applied to the recount before it
// replaces the live table.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "platform/thread.hpp"
#include "tracker/peer_snapshot.hpp"
#include "tracker/tracker.hpp"

namespace ostrel {

struct Tracker::UniqueRebuild {
  PeerTableSnapshot snapshot;
  UniquePeers result;
  std::vector<std::pair<std::string, bool>> changes;  // address, added
  std::atomic<bool> done{false};
  platform::Thread thread;  // last: joined before the rest goes
};

}  // namespace ostrel
