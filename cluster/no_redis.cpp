// A build without Redis support (hiredis was not found): the cluster settings are read and
// named in a log line when set, and the instance serves alone.
#include "cluster/cluster_node.hpp"
#include "core/log.hpp"

namespace ostrel {

std::unique_ptr<ClusterNode> startClusterNode(Tracker&, const ClusterSettings& settings) {
  if (settings.enabled()) {
    logMessage("cluster error - built without redis support; cluster_redis = %s is ignored\n",
               settings.redis.c_str());
  }
  return nullptr;
}

}  // namespace ostrel
