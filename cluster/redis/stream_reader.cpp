#include "cluster/redis/stream_reader.hpp"

#include <algorithm>
#include <chrono>

#include "core/log.hpp"

namespace ostrel {

namespace {

// Entries asked for per XREAD.
constexpr const char* kEntriesPerRead = "1000";
// How long one XREAD waits for new entries, in milliseconds; the stop is noticed after it.
constexpr const char* kBlockMilliseconds = "500";
// The time limit of every connect, read and write: above the XREAD's own wait.
constexpr int kRedisTimeoutMilliseconds = 3000;
constexpr int kFirstBackoffMilliseconds = 200;
constexpr int kLongestBackoffMilliseconds = 4000;
// A read of fewer entries than this is followed by a pause of kGatherMilliseconds.
constexpr std::size_t kShortRead = 100;
constexpr int kGatherMilliseconds = 10;
// Entries queued for the main thread at most; the reading waits while the queue is full, so a
// long catch-up does not hold the whole window in memory twice.
constexpr std::size_t kMaxQueued = 200000;

// The entry of one XREAD or XRANGE element: [id, [field, value, ...]].
bool entryOf(const redisReply* element, StreamEntry& entry) {
  if (element == nullptr || element->type != REDIS_REPLY_ARRAY || element->elements < 2) {
    return false;
  }
  const auto id = parseStreamId(replyText(element->element[0]));
  if (!id) return false;
  entry.id = *id;
  entry.fields.clear();
  const redisReply* fields = element->element[1];
  if (fields == nullptr || fields->type != REDIS_REPLY_ARRAY) return true;
  for (std::size_t i = 0; i + 1 < fields->elements; i += 2) {
    entry.fields.emplace_back(replyText(fields->element[i]), replyText(fields->element[i + 1]));
  }
  return true;
}

bool isOwn(const StreamEntry& entry, const std::string& ownRun) {
  for (const auto& [field, value] : entry.fields) {
    if (field == "run") return value == ownRun;
  }
  return false;
}

}  // namespace

StreamReader::StreamReader(const ClusterSettings& settings, RedisEndpoint endpoint,
                           std::string ownRun, RedisHealth& health)
    : endpoint_(std::move(endpoint)),
      streamKey_(settings.streamKey()),
      ownRun_(std::move(ownRun)),
      health_(health) {}

StreamReader::~StreamReader() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool StreamReader::start() {
  if (thread_.start([this] { run(); })) return true;
  logMessage("cluster error - unable to start the reading thread\n");
  return false;
}

std::vector<StreamEntry> StreamReader::take(std::size_t most) {
  std::vector<StreamEntry> taken;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const std::size_t count = std::min(most, queue_.size());
    taken.assign(std::make_move_iterator(queue_.begin()),
                 std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(count)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
  }
  if (!taken.empty()) wake_.notify_all();
  return taken;
}

std::size_t StreamReader::queued() {
  std::lock_guard<std::mutex> hold(lock_);
  return queue_.size();
}

std::uint64_t StreamReader::lagMilliseconds() {
  std::lock_guard<std::mutex> hold(lock_);
  if (queue_.empty()) return 0;
  const std::uint64_t oldest = queue_.front().id.milliseconds;
  return newestMilliseconds_ > oldest ? newestMilliseconds_ - oldest : 0;
}

bool StreamReader::connectAndPosition() {
  std::string error;
  if (!redis_.connect(endpoint_, kRedisTimeoutMilliseconds, error)) {
    health_.lost(RedisHealth::kReader, error);
    return false;
  }
  // The newest entry now is where the catch-up ends. A stream whose newest entry is older than
  // the last one read was made anew (Redis restarted without its data): it is read whole.
  redis_.append({"XREVRANGE", streamKey_, "+", "-", "COUNT", "1"});
  RedisReply reply = redis_.read(error);
  if (!reply) {
    health_.lost(RedisHealth::kReader, error);
    return false;
  }
  StreamEntry newest;
  const bool any =
      reply->type == REDIS_REPLY_ARRAY && reply->elements > 0 && entryOf(reply->element[0], newest);
  if (!any || newest.id < last_) last_ = StreamId{};
  target_ = any ? newest.id : StreamId{};
  {
    std::lock_guard<std::mutex> hold(lock_);
    newestMilliseconds_ = std::max(newestMilliseconds_, target_.milliseconds);
  }
  caughtUp_ = !any || !(last_ < target_);
  health_.up(RedisHealth::kReader);
  return true;
}

bool StreamReader::readOnce() {
  const std::string from = last_.text();
  redis_.append({"XREAD", "COUNT", kEntriesPerRead, "BLOCK", kBlockMilliseconds, "STREAMS",
                 streamKey_, from});
  std::string error;
  RedisReply reply = redis_.read(error);
  if (!reply) {
    health_.lost(RedisHealth::kReader, error);
    return false;
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    logMessage("cluster error - redis refused to read the stream (%s)\n", reply->str);
    redis_.close();
    return false;
  }
  // Nil: nothing arrived within the wait, so whatever the catch-up aimed at is behind us.
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements == 0) {
    caughtUp_ = true;
    return true;
  }
  const redisReply* stream = reply->element[0];
  if (stream == nullptr || stream->type != REDIS_REPLY_ARRAY || stream->elements < 2) return true;
  const redisReply* entries = stream->element[1];
  if (entries == nullptr || entries->type != REDIS_REPLY_ARRAY) return true;
  std::vector<StreamEntry> arrived;
  arrived.reserve(entries->elements);
  for (std::size_t i = 0; i < entries->elements; ++i) {
    StreamEntry entry;
    if (!entryOf(entries->element[i], entry)) continue;
    last_ = entry.id;
    if (isOwn(entry, ownRun_)) continue;
    entry.record = decodeClusterRecord(entry.fields);
    if (entry.record) entry.fields.clear();
    arrived.push_back(std::move(entry));
  }
  {
    std::unique_lock<std::mutex> hold(lock_);
    newestMilliseconds_ = std::max(newestMilliseconds_, last_.milliseconds);
    wake_.wait(hold, [this] { return stopping_ || queue_.size() < kMaxQueued; });
    queue_.insert(queue_.end(), std::make_move_iterator(arrived.begin()),
                  std::make_move_iterator(arrived.end()));
  }
  if (!caughtUp_ && !(last_ < target_)) caughtUp_ = true;
  // A short read while in step: let entries gather for the next one, so that under load each
  // read carries many of them rather than one round trip each.
  if (caughtUp_ && entries->elements < kShortRead) platform::sleepMilliseconds(kGatherMilliseconds);
  return true;
}

void StreamReader::run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      if (backoffMilliseconds_ > 0) {
        wake_.wait_for(hold, std::chrono::milliseconds(backoffMilliseconds_),
                       [this] { return stopping_; });
      }
      if (stopping_) return;
    }
    if (!redis_.connected()) {
      if (!connectAndPosition()) {
        caughtUp_ = false;
        backoffMilliseconds_ = backoffMilliseconds_ == 0 ? kFirstBackoffMilliseconds
                                                         : std::min(2 * backoffMilliseconds_,
                                                                    kLongestBackoffMilliseconds);
        continue;
      }
      backoffMilliseconds_ = 0;
    }
    if (!readOnce()) caughtUp_ = false;
  }
}

}  // namespace ostrel
