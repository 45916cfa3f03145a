// The reading side of the cluster: a thread of its own that follows the stream with blocking
// XREADs and queues the entries of other instances (and of this instance's earlier runs) for the
// main thread. After each (re)connection it reads the stream's retained window up to the entry
// that was newest when it connected, and then says it has caught up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cluster/cluster_record.hpp"
#include "cluster/cluster_settings.hpp"
#include "cluster/redis/redis_connection.hpp"
#include "cluster/redis/redis_health.hpp"
#include "platform/thread.hpp"

namespace ostrel {

// An entry as the reader queues it: decoded on the reader's thread into fixed fields, so that
// the main thread only applies it.
struct StreamEntry {
  StreamId id;
  bool valid = false;  // false: the entry is no announce record
  AnnounceRecord record;
};

class StreamReader {
 public:
  // Entries whose "run" field is `ownRun` were published by this process and are skipped.
  StreamReader(const ClusterSettings& settings, RedisEndpoint endpoint, std::string ownRun,
               RedisHealth& health);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  bool start();
  // Swaps every queued entry, oldest first, into `entries` (which is to be empty): one lock for
  // all, and the two vectors keep their room between takes.
  void takeAll(std::vector<StreamEntry>& entries);
  // True once the entries up to the stream's end at the last connection have been queued (and
  // false while Redis is away).
  bool caughtUp() const { return caughtUp_; }
  // Entries queued and not yet taken (read without the lock, for the main thread's quick look).
  std::size_t queued() const { return queued_.load(std::memory_order_acquire); }
  // The id time of the newest entry read, in milliseconds.
  std::uint64_t newestMilliseconds() const { return newest_.load(std::memory_order_relaxed); }

 private:
  void run();
  bool connectAndPosition();
  bool readOnce();

  const RedisEndpoint endpoint_;
  const std::string streamKey_;
  const std::string ownRun_;
  RedisHealth& health_;
  RedisConnection redis_;
  int backoffMilliseconds_ = 0;
  StreamId last_;    // the last entry read; 0-0 reads the whole retained window
  StreamId target_;  // the stream's newest entry when the connection was made
  std::atomic<bool> caughtUp_{false};
  std::vector<StreamEntry> arrived_;  // the entries of the last read, before they are queued

  std::mutex lock_;
  std::condition_variable wake_;  // the stop, or room in the queue
  bool stopping_ = false;
  std::vector<StreamEntry> queue_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::uint64_t> newest_{0};
  platform::Thread thread_;
};

}  // namespace ostrel
