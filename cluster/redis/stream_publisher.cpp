#include "cluster/redis/stream_publisher.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "core/log.hpp"

namespace ostrel {

namespace {

// Announces written per pipeline: large enough that a round trip serves many announces, small
// enough that a lost connection sends few again.
constexpr std::size_t kBatchAnnounces = 512;
// Completed-count keys read per MGET.
constexpr std::size_t kCountsPerRead = 500;
// The time limit of every connect, read and write, in milliseconds.
constexpr int kRedisTimeoutMilliseconds = 3000;
// The wait before a new connection attempt: doubled after each failure up to the longest.
constexpr int kFirstBackoffMilliseconds = 200;
constexpr int kLongestBackoffMilliseconds = 4000;
// How long an idle publisher waits before it checks the connection with a PING.
constexpr int kIdleMilliseconds = 1000;
// How long a woken publisher lets announces gather before it writes them, in milliseconds.
constexpr int kGatherMilliseconds = 10;
// How long the stop waits for the queue to reach Redis.
constexpr auto kFlushAtStop = std::chrono::seconds(3);

std::int64_t integerOfReply(const redisReply* reply) {
  if (reply == nullptr) return -1;
  if (reply->type == REDIS_REPLY_INTEGER) return reply->integer;
  const std::string_view text = replyText(reply);
  std::int64_t number = -1;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && stop == text.data() + text.size() ? number : -1;
}

}  // namespace

StreamPublisher::StreamPublisher(const ClusterSettings& settings, RedisEndpoint endpoint,
                                 std::string run, RedisHealth& health, ClusterStatus& status)
    : settings_(settings),
      endpoint_(std::move(endpoint)),
      streamKey_(settings.streamKey()),
      run_(std::move(run)),
      health_(health),
      status_(status) {}

StreamPublisher::~StreamPublisher() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool StreamPublisher::start() {
  if (thread_.start([this] { run(); })) return true;
  logMessage("cluster error - unable to start the publishing thread\n");
  return false;
}

void StreamPublisher::publish(PendingAnnounce announce) {
  bool wasEmpty = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (queue_.size() >= settings_.backlog) {
      queue_.pop_front();
      ++droppedWhileAway_;
      ++status_.dropped;
    }
    wasEmpty = queue_.empty();
    queue_.push_back(std::move(announce));
    status_.backlog = queue_.size();
  }
  // A publisher that has work does not wait, so only the first announce of a batch wakes it.
  if (wasEmpty) wake_.notify_one();
}

void StreamPublisher::requestCounts(std::vector<std::string> infoHashes) {
  if (infoHashes.empty()) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    countRequests_.insert(std::make_move_iterator(infoHashes.begin()),
                          std::make_move_iterator(infoHashes.end()));
  }
  wake_.notify_one();
}

std::vector<CompletedCount> StreamPublisher::takeCounts() {
  std::lock_guard<std::mutex> hold(lock_);
  return std::exchange(counts_, {});
}

bool StreamPublisher::waitForWork(std::unique_lock<std::mutex>& hold, int milliseconds) {
  wake_.wait_for(hold, std::chrono::milliseconds(milliseconds),
                 [this] { return stopping_ || !queue_.empty() || !countRequests_.empty(); });
  return stopping_;
}

void StreamPublisher::requeue(std::vector<PendingAnnounce>& batch) {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
    if (queue_.size() >= settings_.backlog) {
      // The batch is older than everything queued: it is what goes first.
      ++droppedWhileAway_;
      ++status_.dropped;
      continue;
    }
    queue_.push_front(std::move(*it));
  }
  status_.backlog = queue_.size();
  batch.clear();
}

bool StreamPublisher::ensureConnected() {
  if (redis_.connected()) return true;
  std::string error;
  if (!redis_.connect(endpoint_, kRedisTimeoutMilliseconds, error)) {
    health_.lost(RedisHealth::kPublisher, error);
    backoffMilliseconds_ = backoffMilliseconds_ == 0
                               ? kFirstBackoffMilliseconds
                               : std::min(2 * backoffMilliseconds_, kLongestBackoffMilliseconds);
    return false;
  }
  backoffMilliseconds_ = 0;
  health_.up(RedisHealth::kPublisher);
  std::uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    dropped = std::exchange(droppedWhileAway_, 0);
  }
  if (dropped != 0) {
    logMessage("cluster - %llu announces were dropped while redis was away (backlog %zu)\n",
               static_cast<unsigned long long>(dropped), settings_.backlog);
  }
  return true;
}

bool StreamPublisher::writeBatch(std::vector<PendingAnnounce>& batch) {
  // The stream keeps the window behind the newest entry this instance added (Redis's own
  // clock, so no two machines' clocks are compared); "~" lets Redis trim whole nodes.
  const std::uint64_t window = static_cast<std::uint64_t>(settings_.windowSeconds) * 1000;
  const std::string minimum =
      newestMilliseconds_ > window ? std::to_string(newestMilliseconds_ - window) : std::string();
  std::vector<std::string_view> arguments;
  std::size_t replies = 0;
  std::string countText;
  std::vector<std::string> counts;
  counts.reserve(batch.size());
  StreamFields fields;
  for (const PendingAnnounce& announce : batch) {
    fields = encodeClusterRecord(announce.announce, settings_.instance, run_);
    arguments.assign({"XADD", streamKey_});
    if (!minimum.empty()) arguments.insert(arguments.end(), {"MINID", "~", minimum});
    arguments.push_back("*");
    for (const auto& [field, value] : fields) {
      arguments.push_back(field);
      arguments.push_back(value);
    }
    redis_.append(arguments);
    ++replies;
    if (!announce.completedKey.empty()) {
      counts.push_back(std::to_string(std::max<std::int64_t>(announce.countBefore, 0)));
      redis_.append({"SET", announce.completedKey, counts.back(), "NX"});
      redis_.append({"INCR", announce.completedKey});
      replies += 2;
    }
  }
  std::string error;
  for (std::size_t i = 0; i < replies; ++i) {
    RedisReply reply = redis_.read(error);
    if (!reply) {
      health_.lost(RedisHealth::kPublisher, error);
      requeue(batch);
      return false;
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      logDebug("cluster error - redis refused a command (%s)\n", reply->str);
      continue;
    }
    if (const auto id = parseStreamId(replyText(reply.get()))) {
      newestMilliseconds_ = std::max(newestMilliseconds_, id->milliseconds);
      ++status_.published;
    }
  }
  batch.clear();
  return true;
}

bool StreamPublisher::readCounts(const std::vector<std::string>& infoHashes) {
  std::vector<CompletedCount> found;
  for (std::size_t first = 0; first < infoHashes.size(); first += kCountsPerRead) {
    const std::size_t last = std::min(infoHashes.size(), first + kCountsPerRead);
    std::vector<std::string> keys;
    std::vector<std::string_view> arguments{"MGET"};
    keys.reserve(last - first);
    for (std::size_t i = first; i < last; ++i)
      keys.push_back(settings_.completedKey(infoHashes[i]));
    arguments.insert(arguments.end(), keys.begin(), keys.end());
    redis_.append(arguments);
    std::string error;
    RedisReply reply = redis_.read(error);
    if (!reply) {
      health_.lost(RedisHealth::kPublisher, error);
      return false;
    }
    if (reply->type != REDIS_REPLY_ARRAY) continue;
    for (std::size_t i = 0; i < reply->elements && first + i < last; ++i) {
      const std::int64_t count = integerOfReply(reply->element[i]);
      if (count >= 0) found.emplace_back(infoHashes[first + i], count);
    }
  }
  std::lock_guard<std::mutex> hold(lock_);
  counts_.insert(counts_.end(), found.begin(), found.end());
  return true;
}

bool StreamPublisher::ping() {
  redis_.append({"PING"});
  std::string error;
  if (redis_.read(error)) return true;
  health_.lost(RedisHealth::kPublisher, error);
  return false;
}

void StreamPublisher::run() {
  std::vector<PendingAnnounce> batch;
  std::vector<std::string> countRequests;
  std::chrono::steady_clock::time_point flushUntil{};
  // At once, so that a Redis that is away is reported at the start, not at the first announce.
  ensureConnected();
  for (;;) {
    bool stopping = false;
    bool queueEmpty = true;
    {
      std::unique_lock<std::mutex> hold(lock_);
      if (!redis_.connected() && backoffMilliseconds_ > 0) {
        // Waiting out the back-off; announces keep queueing meanwhile.
        wake_.wait_for(hold, std::chrono::milliseconds(backoffMilliseconds_),
                       [this] { return stopping_; });
      } else {
        waitForWork(hold, kIdleMilliseconds);
      }
      stopping = stopping_;
      queueEmpty = queue_.empty();
      if (stopping && flushUntil == std::chrono::steady_clock::time_point{}) {
        flushUntil = std::chrono::steady_clock::now() + kFlushAtStop;
      }
    }
    if (stopping && (queueEmpty || std::chrono::steady_clock::now() > flushUntil)) return;
    if (!ensureConnected()) {
      if (stopping) return;
      continue;
    }
    // A moment for the announces that follow the first to join its batch: under load one round
    // trip then carries hundreds of them.
    if (!stopping) platform::sleepMilliseconds(kGatherMilliseconds);
    {
      std::lock_guard<std::mutex> hold(lock_);
      const std::size_t taken = std::min(queue_.size(), kBatchAnnounces);
      batch.assign(std::make_move_iterator(queue_.begin()),
                   std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(taken)));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(taken));
      status_.backlog = queue_.size();
      countRequests.assign(countRequests_.begin(), countRequests_.end());
      countRequests_.clear();
    }
    if (batch.empty() && countRequests.empty()) {
      if (!stopping) ping();
      continue;
    }
    if (!batch.empty() && !writeBatch(batch)) {
      std::lock_guard<std::mutex> hold(lock_);
      countRequests_.insert(countRequests.begin(), countRequests.end());
      countRequests.clear();
      continue;
    }
    if (!countRequests.empty() && !readCounts(countRequests)) {
      std::lock_guard<std::mutex> hold(lock_);
      countRequests_.insert(countRequests.begin(), countRequests.end());
    }
    countRequests.clear();
  }
}

}  // namespace ostrel
