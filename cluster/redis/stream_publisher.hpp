// The publishing side of the cluster: a thread of its own that writes the accepted announces to
// the stream in pipelined batches, counts completed downloads per torrent, and reads those
// counts back when asked. The main thread only queues; a slow or absent Redis never holds it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cluster/cluster_record.hpp"
#include "cluster/cluster_settings.hpp"
#include "cluster/cluster_status.hpp"
#include "cluster/redis/redis_connection.hpp"
#include "cluster/redis/redis_health.hpp"
#include "platform/thread.hpp"

namespace ostrel {

// One announce waiting to be published: the tracker's dictionary, written as a stream record by
// the publishing thread. (A value tree may be handed whole from one thread to another: the value
// model allocates with malloc and shares nothing but built-in keys that are never freed.)
struct PendingAnnounce {
  BDict announce;
  // For a completed event: the torrent's count key and the count this instance knew before it,
  // which starts the cluster's count when Redis has none (a first completion, or a Redis that
  // lost its data). Empty key: no completed event.
  std::string completedKey;
  std::int64_t countBefore = 0;
};

// A torrent's completed count as the cluster keeps it; the info hash as 40 hexadecimal digits.
using CompletedCount = std::pair<std::string, std::int64_t>;

class StreamPublisher {
 public:
  // The records name `run` (this process's run) beside the instance.
  StreamPublisher(const ClusterSettings& settings, RedisEndpoint endpoint, std::string run,
                  RedisHealth& health, ClusterStatus& status);
  // Publishes what is queued while Redis answers (for at most a few seconds), then stops.
  ~StreamPublisher();
  StreamPublisher(const StreamPublisher&) = delete;
  StreamPublisher& operator=(const StreamPublisher&) = delete;

  // False when the thread cannot start (logged).
  bool start();
  // Queues an announce; beyond the backlog the oldest queued one is dropped and counted.
  void publish(PendingAnnounce announce);
  // Asks for the completed counts of these torrents (40 hexadecimal digits each).
  void requestCounts(std::vector<std::string> infoHashes);
  // The counts read back since the last call; torrents Redis has no count for are left out.
  std::vector<CompletedCount> takeCounts();

 private:
  void run();
  bool ensureConnected();
  // Writes one batch; false when the connection failed (the batch is queued again).
  bool writeBatch(std::vector<PendingAnnounce>& batch);
  bool readCounts(const std::vector<std::string>& infoHashes);
  bool ping();
  // Waits until there is work, the stop, or `milliseconds` passed; true when stopping.
  bool waitForWork(std::unique_lock<std::mutex>& hold, int milliseconds);
  void requeue(std::vector<PendingAnnounce>& batch);

  const ClusterSettings settings_;
  const RedisEndpoint endpoint_;
  const std::string streamKey_;
  const std::string run_;
  RedisHealth& health_;
  ClusterStatus& status_;
  RedisConnection redis_;
  int backoffMilliseconds_ = 0;
  std::uint64_t newestMilliseconds_ = 0;  // of the newest entry this instance added
  std::uint64_t droppedWhileAway_ = 0;

  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::deque<PendingAnnounce> queue_;
  std::set<std::string> countRequests_;  // torrents whose counts are wanted
  std::vector<CompletedCount> counts_;
  platform::Thread thread_;
};

}  // namespace ostrel
