// The cluster node over Redis: the hook that queues each accepted announce for the publisher,
// and the main thread's application of what the reader has queued.
#include "cluster/cluster_node.hpp"

#include <chrono>
#include <set>

#include "cluster/cluster_apply.hpp"
#include "cluster/cluster_record.hpp"
#include "cluster/cluster_status.hpp"
#include "cluster/redis/stream_publisher.hpp"
#include "cluster/redis/stream_reader.hpp"
#include "core/log.hpp"
#include "platform/random.hpp"
#include "tracker/tracker.hpp"

namespace ostrel {

namespace {

// How long one main step may spend applying stream entries: while in step a short time, so that
// replies wait little; while catching up longer, so that the catch-up ends soon (replies are
// answered from this instance's store meanwhile).
constexpr auto kApplyInStep = std::chrono::milliseconds(20);
constexpr auto kApplyCatchingUp = std::chrono::milliseconds(80);
// Entries applied between two looks at the clock.
constexpr std::size_t kAppliedPerLook = 256;
// How often the completed counts of torrents with new completions are read back.
constexpr auto kCountsEvery = std::chrono::seconds(1);

// A text that differs between two starts of any instance: 16 bytes of the system's randomness.
std::string newRunId() {
  unsigned char bytes[16] = {};
  if (!platform::systemRandomBytes(bytes, sizeof(bytes))) {
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(platform::randomBelow(256));
  }
  return bytesToHex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof(bytes)));
}

std::string endpointText(const RedisEndpoint& endpoint) {
  return endpoint.socketPath.empty() ? endpoint.host + ":" + std::to_string(endpoint.port)
                                     : endpoint.socketPath;
}

class RedisClusterNode final : public ClusterNode {
 public:
  RedisClusterNode(Tracker& tracker, const ClusterSettings& settings, const RedisEndpoint& endpoint)
      : tracker_(tracker),
        settings_(settings),
        run_(newRunId()),
        status_(ClusterStatus::instance()),
        health_(endpointText(endpoint), status_),
        publisher_(settings, endpoint, run_, health_, status_),
        reader_(settings, endpoint, run_, health_) {}

  ~RedisClusterNode() override {
    tracker_.setAcceptedAnnounceHook(nullptr);
    status_.enabled = false;
  }

  bool start() {
    if (!publisher_.start() || !reader_.start()) return false;
    tracker_.setAcceptedAnnounceHook([this](BDict&& announce) { publish(std::move(announce)); });
    status_.enabled = true;
    logMessage("cluster - instance %s of cluster %s, redis at %s\n", settings_.instance.c_str(),
               settings_.name.c_str(), settings_.redis.c_str());
    return true;
  }

  void update() override {
    applyArrived();
    noteStep();
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextCounts_) {
      nextCounts_ = now + kCountsEvery;
      status_.lagMilliseconds = lagMilliseconds();
      if (!touched_.empty()) {
        publisher_.requestCounts({touched_.begin(), touched_.end()});
        touched_.clear();
      }
    }
    if (publisher_.countsWaiting()) {
      for (const CompletedCount& count : publisher_.takeCounts()) {
        if (const auto infoHash = hexToBytes(count.first)) {
          tracker_.setCompletedCount(*infoHash, count.second);
        }
      }
    }
  }

 private:
  // The main thread only copies the announce into the record's fixed fields; the publishing
  // thread writes it.
  void publish(BDict&& announce) {
    PendingAnnounce pending;
    if (!recordOfAnnounce(announce, pending.record)) {
      pending.fields = encodeClusterRecord(announce, settings_.instance, run_);
    }
    const BString* event = announce.getString("event");
    if (event != nullptr && event->view() == "completed" && tracker_.completed() != nullptr) {
      const std::string infoHash = announce.getItem("info_hash")->toString();
      const std::string hex = bytesToHex(infoHash);
      pending.completedKey = settings_.completedKey(hex);
      tracker_.completed()->getInteger(infoHash, pending.countBefore);
      touched_.insert(hex);
    }
    publisher_.publish(std::move(pending));
  }

  bool pending() const { return next_ < taken_.size() || reader_.queued() != 0; }

  // Applies what the reader queued, for at most the step's time: the reader's whole queue is
  // taken at once, and what the time leaves is applied at the next steps.
  void applyArrived() {
    if (!pending()) return;
    const auto deadline =
        std::chrono::steady_clock::now() + (status_.inStep ? kApplyInStep : kApplyCatchingUp);
    std::uint64_t applied = 0;
    for (;;) {
      if (next_ == taken_.size()) {
        taken_.clear();
        next_ = 0;
        reader_.takeAll(taken_);
        if (taken_.empty()) break;
      }
      const std::size_t last = std::min(taken_.size(), next_ + kAppliedPerLook);
      for (; next_ < last; ++next_) applied += apply(taken_[next_]) ? 1 : 0;
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
    status_.applied += applied;
    appliedSinceConnect_ += applied;
  }

  bool apply(const StreamEntry& entry) {
    lastAppliedMilliseconds_ = entry.id.milliseconds;
    if (!entry.valid) {
      ++status_.undecodable;
      logDebug("cluster error - stream entry %s is no announce record\n", entry.id.text().c_str());
      return false;
    }
    const AnnounceRecord& record = entry.record;
    if (record.hasEvent && record.event == "completed") {
      touched_.insert(bytesToHex(record.infoHashBytes()));
    }
    tracker_.applyRemoteAnnounce(announceRequestOf(record, texts_));
    return true;
  }

  // How far the oldest entry not yet applied is behind the newest one read, in milliseconds of
  // the stream's ids; 0 when nothing waits.
  std::uint64_t lagMilliseconds() const {
    if (!pending()) return 0;
    const std::uint64_t oldest =
        next_ < taken_.size() ? taken_[next_].id.milliseconds : lastAppliedMilliseconds_;
    const std::uint64_t newest = reader_.newestMilliseconds();
    return newest > oldest ? newest - oldest : 0;
  }

  // In step: the reader has reached the stream's end as it was at the connection, and every
  // entry up to it has been applied. Then the counts of every torrent known here are read back,
  // since completions may have been counted while this instance was away.
  // Once in step, the instance stays so until the connection is lost, however many entries wait
  // at a moment under load.
  void noteStep() {
    if (!status_.connected || !reader_.caughtUp()) {
      status_.inStep = false;
      appliedSinceConnect_ = 0;
      return;
    }
    if (status_.inStep || pending()) return;
    status_.inStep = true;
    status_.lagMilliseconds = 0;
    logMessage("cluster - in step with the stream (%llu announces of other instances applied)\n",
               static_cast<unsigned long long>(appliedSinceConnect_));
    if (const BDict* counts = tracker_.completed()) {
      for (std::size_t i = 0; i < counts->size(); ++i)
        touched_.insert(bytesToHex(counts->keyAt(i)));
    }
  }

  Tracker& tracker_;
  const ClusterSettings settings_;
  const std::string run_;
  ClusterStatus& status_;
  RedisHealth health_;
  StreamPublisher publisher_;
  StreamReader reader_;
  std::set<std::string> touched_;  // torrents (in hexadecimal) whose counts to read back
  std::chrono::steady_clock::time_point nextCounts_{};
  std::uint64_t appliedSinceConnect_ = 0;
  // What the main thread took from the reader: taken_[next_, end) is still to be applied.
  std::vector<StreamEntry> taken_;
  std::size_t next_ = 0;
  std::uint64_t lastAppliedMilliseconds_ = 0;
  std::array<BValue, 4> texts_;  // the numbers of the record being applied that are texts
};

}  // namespace

std::unique_ptr<ClusterNode> startClusterNode(Tracker& tracker, const ClusterSettings& settings) {
  if (!settings.enabled()) return nullptr;
  RedisEndpoint endpoint;
  if (!parseRedisEndpoint(settings.redis, endpoint)) {
    logMessage("cluster error - cluster_redis = %s is neither host:port nor a socket path\n",
               settings.redis.c_str());
    return nullptr;
  }
  auto node = std::make_unique<RedisClusterNode>(tracker, settings, endpoint);
  if (!node->start()) return nullptr;
  return node;
}

}  // namespace ostrel
