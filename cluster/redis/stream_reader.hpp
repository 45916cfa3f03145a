// The reading side of the cluster: a thread of its own that follows the stream with blocking
// XREADs and queues the entries of other instances (and of this instance's earlier runs) for the
// main thread. After each (re)connection it reads the stream's retained window up to the entry
// that was newest when it connected, and then says it has caught up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

// An entry as the reader queues it: decoded on the reader's thread, so that the main thread
// only applies it. (A value tree may be built on one thread and handed whole to another: the
// value model allocates with malloc and shares nothing but built-in keys that are never freed.)
struct StreamEntry {
  StreamId id;
  StreamFields fields;
  std::optional<ClusterRecord> record;  // none: the entry is no announce record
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
  // Takes at most `most` queued entries, oldest first.
  std::vector<StreamEntry> take(std::size_t most);
  // True once the entries up to the stream's end at the last connection have been queued (and
  // false while Redis is away).
  bool caughtUp() const { return caughtUp_; }
  std::size_t queued();
  // How far the oldest queued entry (or the reading, while catching up) is behind the newest
  // entry known, in milliseconds of the stream's ids; 0 when nothing waits.
  std::uint64_t lagMilliseconds();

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

  std::mutex lock_;
  std::condition_variable wake_;  // the stop, or room in the queue
  bool stopping_ = false;
  std::deque<StreamEntry> queue_;
  std::uint64_t newestMilliseconds_ = 0;
  platform::Thread thread_;
};

}  // namespace ostrel
