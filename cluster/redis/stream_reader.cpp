#include "cluster/redis/stream_reader.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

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
constexpr std::size_t kMaxQueued = 50000;

// Reads the entries of an XREAD reply ([[key, [[id, [field, value, ...]], ...]]]) or of an
// XREVRANGE one ([[id, [field, value, ...]], ...]) as hiredis parses them, decoding each entry's
// fields once the entry is whole: nothing is kept of an entry but its id and record, and nothing
// of this process's own entries but their ids.
class EntrySink final : public ReplySink {
 public:
  // `entryDepth`: the depth of an entry's array in the reply (3 for XREAD, 1 for XREVRANGE).
  // `ownRun` is copied: a sink may be given a temporary.
  EntrySink(int entryDepth, std::string ownRun, std::vector<StreamEntry>& entries)
      : entryDepth_(entryDepth), ownRun_(std::move(ownRun)), entries_(entries) {}

  void text(int type, int depth, int index, int parentIndex, std::string_view text) override {
    if (depth == 0 && type == REDIS_REPLY_ERROR) {
      error_.assign(text);
    } else if (depth == entryDepth_ + 1 && index == 0) {
      finishEntry();
      const std::optional<StreamId> id = parseStreamId(text);
      inEntry_ = id.has_value();
      if (inEntry_) {
        id_ = *id;
        bytes_.clear();
        fields_.clear();
      }
    } else if (inEntry_ && depth == entryDepth_ + 2 && parentIndex == 1) {
      // Kept until the entry is whole: the run comes last, and an own entry is not decoded.
      fields_.push_back({bytes_.size(), text.size()});
      bytes_.append(text);
    }
  }

  void other(int type, int depth) override {
    if (depth == 0 && type == REDIS_REPLY_NIL) nil_ = true;
  }

  // After the reply: the last entry is complete.
  void finish() { finishEntry(); }

  bool nil() const { return nil_; }
  const std::string& error() const { return error_; }
  std::size_t read() const { return read_; }
  // The id of the last entry read (of any instance); read() == 0: none.
  const StreamId& last() const { return last_; }

 private:
  void finishEntry() {
    if (!inEntry_) return;
    inEntry_ = false;
    ++read_;
    last_ = id_;
    auto textAt = [this](std::size_t i) {
      return std::string_view(bytes_).substr(fields_[i].first, fields_[i].second);
    };
    const std::size_t count = fields_.size() / 2 * 2;
    if (!ownRun_.empty()) {
      for (std::size_t i = 0; i < count; i += 2) {
        if (textAt(i) != "run") continue;
        if (textAt(i + 1) == ownRun_) return;
        break;
      }
    }
    decoder_.reset();
    for (std::size_t i = 0; i < count; i += 2) decoder_.field(textAt(i), textAt(i + 1));
    StreamEntry& entry = entries_.emplace_back();
    entry.id = id_;
    entry.valid = decoder_.valid();
    if (entry.valid) entry.record = std::move(decoder_.record());
  }

  const int entryDepth_;
  const std::string ownRun_;
  std::vector<StreamEntry>& entries_;
  ClusterRecordDecoder decoder_;
  // The fields of the entry being read: names and values in turn, as spans of bytes_.
  std::string bytes_;
  std::vector<std::pair<std::size_t, std::size_t>> fields_;
  bool inEntry_ = false;
  StreamId id_;
  StreamId last_;
  std::size_t read_ = 0;
  bool nil_ = false;
  std::string error_;
};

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

void StreamReader::takeAll(std::vector<StreamEntry>& entries) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    entries.swap(queue_);
    queued_.store(0, std::memory_order_release);
  }
  if (!entries.empty()) wake_.notify_all();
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
  std::vector<StreamEntry> newest;
  EntrySink sink(1, std::string(), newest);
  if (!redis_.readInto(sink, error)) {
    health_.lost(RedisHealth::kReader, error);
    return false;
  }
  sink.finish();
  const bool any = sink.read() > 0;
  if (!any || sink.last() < last_) last_ = StreamId{};
  target_ = any ? sink.last() : StreamId{};
  if (target_.milliseconds > newest_.load(std::memory_order_relaxed)) {
    newest_.store(target_.milliseconds, std::memory_order_relaxed);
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
  arrived_.clear();
  EntrySink sink(3, ownRun_, arrived_);
  if (!redis_.readInto(sink, error)) {
    health_.lost(RedisHealth::kReader, error);
    return false;
  }
  sink.finish();
  if (!sink.error().empty()) {
    logMessage("cluster error - redis refused to read the stream (%s)\n", sink.error().c_str());
    redis_.close();
    return false;
  }
  // Nil: nothing arrived within the wait, so whatever the catch-up aimed at is behind us.
  if (sink.nil() || sink.read() == 0) {
    caughtUp_ = true;
    return true;
  }
  last_ = sink.last();
  if (last_.milliseconds > newest_.load(std::memory_order_relaxed)) {
    newest_.store(last_.milliseconds, std::memory_order_relaxed);
  }
  if (!arrived_.empty()) {
    std::unique_lock<std::mutex> hold(lock_);
    wake_.wait(hold, [this] { return stopping_ || queue_.size() < kMaxQueued; });
    if (queue_.empty()) {
      queue_.swap(arrived_);
    } else {
      queue_.insert(queue_.end(), std::make_move_iterator(arrived_.begin()),
                    std::make_move_iterator(arrived_.end()));
    }
    queued_.store(queue_.size(), std::memory_order_release);
  }
  if (!caughtUp_ && !(last_ < target_)) caughtUp_ = true;
  // A short read while in step: let entries gather for the next one, so that under load each
  // read carries many of them rather than one round trip each.
  if (caughtUp_ && sink.read() < kShortRead) platform::sleepMilliseconds(kGatherMilliseconds);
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
