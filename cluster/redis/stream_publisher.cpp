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

// One bulk string of the protocol: "$<length>\r\n<bytes>\r\n".
void appendBulk(std::string& out, std::string_view bytes) {
  char length[24];
  const auto [end, error] = std::to_chars(length, length + sizeof length, bytes.size());
  (void)error;
  out.push_back('$');
  out.append(length, end);
  out.append("\r\n").append(bytes).append("\r\n");
}

void appendArrayHead(std::string& out, std::size_t count) {
  char text[24];
  const auto [end, error] = std::to_chars(text, text + sizeof text, count);
  (void)error;
  out.push_back('*');
  out.append(text, end);
  out.append("\r\n");
}

// The replies of a batch, one at a time: an XADD answers with the new entry's id.
class BatchReplySink final : public ReplySink {
 public:
  void reset() {
    id_.reset();
    error_.clear();
  }
  void text(int type, int depth, int /*index*/, int /*parentIndex*/,
            std::string_view text) override {
    if (depth != 0) return;
    if (type == REDIS_REPLY_ERROR) {
      error_.assign(text);
    } else if (type == REDIS_REPLY_STRING) {
      id_ = parseStreamId(text);
    }
  }
  const std::optional<StreamId>& id() const { return id_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<StreamId> id_;
  std::string error_;
};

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
    if (queue_.size() - head_ >= settings_.backlog) {
      ++head_;
      ++droppedWhileAway_;
      ++status_.dropped;
      // What was dropped goes once it is half of the vector, so that dropping stays cheap.
      if (head_ >= 1024 && 2 * head_ >= queue_.size()) {
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
      }
    }
    wasEmpty = queue_.size() == head_;
    queue_.push_back(std::move(announce));
    status_.backlog = queue_.size() - head_;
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
  countsWaiting_.store(false, std::memory_order_release);
  return std::exchange(counts_, {});
}

bool StreamPublisher::waitForWork(std::unique_lock<std::mutex>& hold, int milliseconds) {
  wake_.wait_for(hold, std::chrono::milliseconds(milliseconds),
                 [this] { return stopping_ || queue_.size() > head_ || !countRequests_.empty(); });
  return stopping_;
}

void StreamPublisher::requeue(std::size_t first) {
  std::lock_guard<std::mutex> hold(lock_);
  // The taken announces are older than everything queued: they go back first, and beyond the
  // backlog they are what is dropped.
  const auto begin = taken_.begin() + static_cast<std::ptrdiff_t>(first);
  queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(head_), std::make_move_iterator(begin),
                std::make_move_iterator(taken_.end()));
  const std::size_t queued = queue_.size() - head_;
  if (queued > settings_.backlog) {
    const std::size_t dropped = queued - settings_.backlog;
    head_ += dropped;
    droppedWhileAway_ += dropped;
    status_.dropped += dropped;
  }
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
  status_.backlog = queue_.size();
  taken_.clear();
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

void StreamPublisher::appendRecord(const PendingAnnounce& announce, std::string_view minimum) {
  std::size_t fields = announce.fields.size();
  if (fields == 0) {
    forEachRecordField(announce.record, settings_.instance, run_,
                       [&fields](std::string_view, std::string_view) { ++fields; });
  }
  appendArrayHead(command_, 3 + (minimum.empty() ? 0 : 3) + 2 * fields);
  appendBulk(command_, "XADD");
  appendBulk(command_, streamKey_);
  if (!minimum.empty()) {
    appendBulk(command_, "MINID");
    appendBulk(command_, "~");
    appendBulk(command_, minimum);
  }
  appendBulk(command_, "*");
  auto write = [this](std::string_view name, std::string_view value) {
    appendBulk(command_, name);
    appendBulk(command_, value);
  };
  if (announce.fields.empty()) {
    forEachRecordField(announce.record, settings_.instance, run_, write);
  } else {
    for (const auto& [name, value] : announce.fields) write(name, value);
  }
}

bool StreamPublisher::writeBatch(std::size_t first, std::size_t last) {
  // The stream keeps the window behind the newest entry this instance added (Redis's own
  // clock, so no two machines' clocks are compared); "~" lets Redis trim whole nodes.
  const std::uint64_t window = static_cast<std::uint64_t>(settings_.windowSeconds) * 1000;
  const std::string minimum =
      newestMilliseconds_ > window ? std::to_string(newestMilliseconds_ - window) : std::string();
  std::size_t replies = 0;
  std::string countText;
  command_.clear();
  for (std::size_t i = first; i < last; ++i) {
    const PendingAnnounce& announce = taken_[i];
    appendRecord(announce, minimum);
    ++replies;
    if (!announce.completedKey.empty()) {
      redis_.appendFormatted(command_);
      command_.clear();
      countText = std::to_string(std::max<std::int64_t>(announce.countBefore, 0));
      redis_.append({"SET", announce.completedKey, countText, "NX"});
      redis_.append({"INCR", announce.completedKey});
      replies += 2;
    }
  }
  redis_.appendFormatted(command_);
  std::string error;
  BatchReplySink reply;
  std::uint64_t published = 0;
  for (std::size_t i = 0; i < replies; ++i) {
    reply.reset();
    if (!redis_.readInto(reply, error)) {
      health_.lost(RedisHealth::kPublisher, error);
      status_.published += published;
      requeue(first);
      return false;
    }
    if (!reply.error().empty()) {
      logDebug("cluster error - redis refused a command (%s)\n", reply.error().c_str());
      continue;
    }
    if (reply.id()) {
      newestMilliseconds_ = std::max(newestMilliseconds_, reply.id()->milliseconds);
      ++published;
    }
  }
  status_.published += published;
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
  if (!counts_.empty()) countsWaiting_.store(true, std::memory_order_release);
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
  std::vector<std::string> countRequests;
  std::size_t next = 0;  // taken_[next, end) is still to be written
  std::chrono::steady_clock::time_point flushUntil{};
  // At once, so that a Redis that is away is reported at the start, not at the first announce.
  ensureConnected();
  for (;;) {
    bool stopping = false;
    bool queueEmpty = true;
    const bool holding = next < taken_.size();
    {
      std::unique_lock<std::mutex> hold(lock_);
      if (!redis_.connected() && backoffMilliseconds_ > 0) {
        // Waiting out the back-off; announces keep queueing meanwhile.
        wake_.wait_for(hold, std::chrono::milliseconds(backoffMilliseconds_),
                       [this] { return stopping_; });
      } else if (!holding) {
        waitForWork(hold, kIdleMilliseconds);
      }
      stopping = stopping_;
      queueEmpty = !holding && queue_.size() == head_;
      if (stopping && flushUntil == std::chrono::steady_clock::time_point{}) {
        flushUntil = std::chrono::steady_clock::now() + kFlushAtStop;
      }
    }
    if (stopping && (queueEmpty || std::chrono::steady_clock::now() > flushUntil)) return;
    if (!ensureConnected()) {
      // What was taken and not yet written goes back to the queue; what was written is done.
      if (next < taken_.size()) {
        requeue(next);
      } else {
        taken_.clear();
      }
      next = 0;
      if (stopping) return;
      continue;
    }
    if (next >= taken_.size()) {
      // A moment for the announces that follow the first to join its batch: under load one
      // round trip then carries hundreds of them.
      if (!stopping) platform::sleepMilliseconds(kGatherMilliseconds);
      taken_.clear();
      std::lock_guard<std::mutex> hold(lock_);
      taken_.swap(queue_);
      next = head_;
      head_ = 0;
      status_.backlog = taken_.size() - next;
      countRequests.assign(countRequests_.begin(), countRequests_.end());
      countRequests_.clear();
    }
    const std::size_t last = std::min(taken_.size(), next + kBatchAnnounces);
    if (next == last && countRequests.empty()) {
      if (!stopping) ping();
      continue;
    }
    if (next < last && !writeBatch(next, last)) {
      next = 0;
      std::lock_guard<std::mutex> hold(lock_);
      countRequests_.insert(countRequests.begin(), countRequests.end());
      countRequests.clear();
      continue;
    }
    next = last;
    if (!countRequests.empty() && !readCounts(countRequests)) {
      std::lock_guard<std::mutex> hold(lock_);
      countRequests_.insert(countRequests.begin(), countRequests.end());
    }
    countRequests.clear();
  }
}

}  // namespace ostrel
