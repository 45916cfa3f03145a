// The state of this instance's part in the cluster, as the admin panel and the metrics show it.
// Written by the cluster's threads, read by the pages: every figure is atomic.
#pragma once

#include <atomic>
#include <cstdint>

namespace ostrel {

struct ClusterStatus {
  std::atomic<bool> enabled{false};    // cluster_redis is set and the cluster runs
  std::atomic<bool> connected{false};  // both connections to Redis are up
  std::atomic<bool> inStep{false};     // the stream has been read up to its end since connecting
  std::atomic<std::uint64_t> published{0};        // announces written to the stream
  std::atomic<std::uint64_t> applied{0};          // other instances' announces applied here
  std::atomic<std::uint64_t> dropped{0};          // announces dropped beyond the backlog
  std::atomic<std::uint64_t> backlog{0};          // announces waiting to be published
  std::atomic<std::uint64_t> undecodable{0};      // stream entries that were no announce record
  std::atomic<std::uint64_t> lagMilliseconds{0};  // newest entry seen minus newest applied

  // The one status of the process.
  static ClusterStatus& instance();
};

}  // namespace ostrel
