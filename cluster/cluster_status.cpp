/*
 * Hands out one process-wide status, built thread-safely on first use.
 */
#include "cluster/cluster_status.hpp"

namespace ostrel {

ClusterStatus& ClusterStatus::instance() {
  static ClusterStatus status;
  return status;
}

}  // namespace ostrel
