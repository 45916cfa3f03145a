// Whether this instance reaches Redis, as its two connections (the publisher's and the reader's)
// find it: one log line when the first of them loses it, one when both have it back.
#pragma once

#include <mutex>
#include <string>

#include "cluster/cluster_status.hpp"

namespace ostrel {

class RedisHealth {
 public:
  enum Side { kPublisher, kReader, kSides };

  RedisHealth(std::string where, ClusterStatus& status)
      : where_(std::move(where)), status_(status) {}

  // A side failed to connect or lost its connection.
  void lost(Side side, const std::string& reason);
  // A side (re)connected; true when this made both sides up after a loss (or at the start).
  bool up(Side side);

 private:
  enum class Reported { kNothing, kUp, kDown };

  std::mutex lock_;
  std::string where_;
  ClusterStatus& status_;
  bool up_[kSides] = {false, false};
  Reported reported_ = Reported::kNothing;
};

}  // namespace ostrel
