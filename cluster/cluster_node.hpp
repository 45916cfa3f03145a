// This instance's part in a cluster of equal instances that share their swarms through a Redis
// stream: every announce the tracker accepts is published, and the other instances' announces
// are applied to this tracker as link announces are, so every instance answers with the peers
// of the whole cluster. The tracker does not know of it: the node reaches it through its
// accepted-announce hook, applyRemoteAnnounce and setCompletedCount.
#pragma once

#include <memory>

#include "cluster/cluster_settings.hpp"

namespace ostrel {

class Tracker;

class ClusterNode {
 public:
  // Removes the tracker's hook, then publishes what is queued while Redis answers (for a few
  // seconds at most) and stops its threads.
  virtual ~ClusterNode() = default;
  // The main thread's share, after each update of the tracker: applies the announces read from
  // the stream and the completed counts read back.
  virtual void update() = 0;
};

// The node of `tracker` when cluster_redis is set, else null. Null as well (logged) when the
// address does not parse, a thread cannot start, or the program was built without Redis
// support. Redis need not be up: the node connects and reconnects on its own threads.
std::unique_ptr<ClusterNode> startClusterNode(Tracker& tracker, const ClusterSettings& settings);

}  // namespace ostrel
