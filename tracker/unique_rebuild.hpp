// A recount of the unique peers on a thread of its own, from a snapshot of the peer table. The
// changes the main thread makes meanwhile are noted, and applied to the recount before it
// replaces the live table. With a client table, the recount also gives the counts the table
// takes, which are applied to it in slices (ClientRecount), and the clients file is then
// written from a thread of its own.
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
  // With a client table: the counts at the snapshot (before the changes noted since), and
  // the records counted.
  bool forClients = false;
  UniquePeers clientCounts;
  std::size_t records = 0;
  std::vector<std::pair<std::string, bool>> changes;  // address, added
  std::atomic<bool> done{false};
  platform::Thread thread;  // last: joined before the rest goes
};

// The client table taking the counts of a recount, entry by entry in key order from a cursor.
// An entry's count is the records of its address at the snapshot plus the records counted
// since (a record that goes is not counted down, as between two recounts); the counts of the
// entries not yet reached take the records counted meanwhile.
struct Tracker::ClientRecount {
  UniquePeers counts;
  std::string cursor;  // the last key applied
  bool started = false;
  std::size_t reached = 0;  // entries reached whose address has a count
};

}  // namespace ostrel
