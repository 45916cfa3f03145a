// The admin panel's lines on the cluster: whether this instance reaches Redis, whether it is in
// step with the stream, how far behind it is, and the announces it published and applied.
#pragma once

#include <string>

#include "cluster/cluster_status.hpp"

namespace ostrel {

// Appends the cluster table; nothing while the instance is not part of a cluster.
void clusterInfoTable(std::string& out, const ClusterStatus& status);

}  // namespace ostrel
