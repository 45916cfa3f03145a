/*
 * Merges the separate ups and downs of two connections into one shared status, logging only when
 * the combined state changes.
 */
#include "cluster/redis/redis_health.hpp"

#include "core/log.hpp"

namespace ostrel {

void RedisHealth::lost(Side side, const std::string& reason) {
  std::lock_guard<std::mutex> hold(lock_);
  up_[side] = false;
  status_.connected = false;
  // Repeated failures and the other side's loss end here, their reasons unlogged.
  if (reported_ == Reported::kDown) return;
  reported_ = Reported::kDown;
  logMessage(
      "cluster error - no connection to redis at %s (%s), serving from this instance alone\n",
      where_.c_str(), reason.c_str());
}

bool RedisHealth::up(Side side) {
  std::lock_guard<std::mutex> hold(lock_);
  up_[side] = true;
  // If only the reader dropped, the publisher's flag is still true, so the reader's return alone
  // passes.
  if (!up_[kPublisher] || !up_[kReader] || reported_ == Reported::kUp) return false;
  reported_ = Reported::kUp;
  status_.connected = true;
  logMessage("cluster - connected to redis at %s\n", where_.c_str());
  return true;
}

}  // namespace ostrel
