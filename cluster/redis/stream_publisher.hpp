// The publishing side of the cluster: a thread of its own that writes the accepted announces to
// the stream in pipelined batches, counts completed downloads per torrent, and reads those
// counts back when asked. The main thread only queues; a slow or absent Redis never holds it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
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

// One announce waiting to be published, in the record's fixed fields (made on the main thread,
// written to the stream by the publishing thread).
struct PendingAnnounce {
  AnnounceRecord record;
  // An announce that does not fit the fixed fields (recordOfAnnounce) is queued as the fields
  // encodeClusterRecord gives instead; empty for every other.
  StreamFields fields;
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
  // True when counts have been read back and not yet taken (without the lock).
  bool countsWaiting() const { return countsWaiting_.load(std::memory_order_acquire); }

 private:
  void run();
  bool ensureConnected();
  // Writes taken_[first, last); false when the connection failed (then taken_[first, end) is
  // queued again).
  bool writeBatch(std::size_t first, std::size_t last);
  // Appends the XADD of one announce to command_.
  void appendRecord(const PendingAnnounce& announce, std::string_view minimum);
  bool readCounts(const std::vector<std::string>& infoHashes);
  bool ping();
  // Waits until there is work, the stop, or `milliseconds` passed; true when stopping.
  bool waitForWork(std::unique_lock<std::mutex>& hold, int milliseconds);
  // Puts taken_[first, end) back before everything queued, and empties taken_.
  void requeue(std::size_t first);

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
  // The queue is queue_[head_, end): dropping the oldest moves head_, and the publisher swaps
  // the whole vector out, so that neither side moves announces one by one under the lock.
  std::vector<PendingAnnounce> queue_;
  std::size_t head_ = 0;
  // The publisher's side: what it took, and the protocol text of the batch it writes.
  std::vector<PendingAnnounce> taken_;
  std::string command_;
  std::set<std::string> countRequests_;  // torrents whose counts are wanted
  std::vector<CompletedCount> counts_;
  std::atomic<bool> countsWaiting_{false};
  platform::Thread thread_;
};

}  // namespace ostrel
