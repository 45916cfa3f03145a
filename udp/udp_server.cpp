// The UDP front end's threads and the batched hand-over (udp/udp_server.hpp).
#include "udp/udp_server.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "core/log.hpp"
#include "platform/thread.hpp"

namespace ostrel::udp {

namespace {

// A slot holds one more byte than the longest request, so that a longer datagram is seen as
// too long also where the system does not report truncation.
constexpr std::size_t kSlotSize = kMaxRequestSize + 1;
// Batches one thread reads in a row before it looks at its finished jobs again.
constexpr int kReceiveRounds = 16;
// How long a thread's wait lasts at most, so that it notices the stop.
constexpr int kWaitMilliseconds = 100;
// The receive buffer asked of the system for each socket, for bursts the threads fall behind.
constexpr std::size_t kReceiveBuffer = 4 << 20;

// Payload bytes of the first `count` datagrams of `batch`.
std::uint64_t bytesOf(const platform::Datagram* batch, int count) {
  std::uint64_t bytes = 0;
  for (int i = 0; i < count; ++i) bytes += batch[i].length;
  return bytes;
}

std::int64_t steadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int threadCount(int asked) {
  if (!platform::hasReusePort()) return 1;
  if (asked > 0) return asked;
  // The cores the process may run on, not those of the machine: pinned to two cores of a large
  // machine, more threads would only take turns on them.
  return std::clamp(static_cast<int>(platform::usableCores()) / 4, 1, 4);
}

}  // namespace

struct UdpServer::Job {
  Worker* owner = nullptr;
  int count = 0;
  std::array<std::array<char, kSlotSize>, kBatchSize> packets;
  std::array<platform::Datagram, kBatchSize> slots;
  std::array<bool, kBatchSize> serve{};
  std::array<std::string, kBatchSize> replies;
};

struct UdpServer::Worker {
  platform::SocketHandle socket = platform::kInvalidSocket;
  platform::WakeupEvent back;  // raised by the main thread when jobs come back
  platform::Thread thread;
  std::mutex lock;
  std::vector<Job*> finished;               // served, to be sent (under lock)
  std::vector<std::unique_ptr<Job>> owned;  // every job of this thread
  std::vector<Job*> idle;                   // jobs free for the next batch (thread only)
  std::atomic<std::size_t> waiting{0};      // jobs handed over and not yet back
};

struct UdpServer::Totals {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> malformed{0};
  std::atomic<std::uint64_t> badConnectionId{0};
  std::atomic<std::uint64_t> overloaded{0};
  std::atomic<std::uint64_t> connects{0};
  std::atomic<std::uint64_t> announces{0};
  std::atomic<std::uint64_t> scrapes{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> batches{0};
  std::atomic<std::uint64_t> bytesReceived{0};
  std::atomic<std::uint64_t> bytesSent{0};
};

UdpServer::UdpServer(const UdpOptions& options, UdpService& service)
    : service_(service),
      clock_(options.clock ? options.clock : std::function<std::int64_t()>(steadySeconds)),
      totals_(std::make_unique<Totals>()) {
  if (!ids_.valid() || !ready_.valid()) return;
  const int threads = threadCount(options.threads);
  const bool reusePort = platform::hasReusePort() && threads > 1;
  platform::PeerAddress endpoint = options.endpoint;
  bool bothFamilies = options.bothFamilies;
  if (bothFamilies && !platform::hasIpv6()) {
    // The HTTP listener has said so already; the listening line below tells the address.
    logDebug("udp - no IPv6 on this host (%s), listening on IPv4 only\n",
             systemErrorText().c_str());
    endpoint = platform::PeerAddress::ipv4(0, endpoint.port);
    bothFamilies = false;
  }
  for (int i = 0; i < threads; ++i) {
    auto worker = std::make_unique<Worker>();
    worker->socket =
        platform::openDatagramSocket(endpoint, bothFamilies, reusePort, kReceiveBuffer);
    if (worker->socket == platform::kInvalidSocket || !worker->back.valid()) {
      logMessage("udp error - unable to bind port %d (%s)\n", endpoint.port,
                 systemErrorText().c_str());
      platform::closeSocket(worker->socket);
      return;
    }
    if (i == 0) {
      platform::PeerAddress bound;
      if (platform::localEndpoint(worker->socket, bound)) endpoint.port = bound.port;
      port_ = endpoint.port;
    }
    workers_.push_back(std::move(worker));
  }
  for (auto& worker : workers_) {
    Worker* raw = worker.get();
    if (!raw->thread.start([this, raw] { run(*raw); })) {
      logMessage("udp error - unable to start a receiving thread\n");
      return;
    }
  }
  valid_ = true;
  logMessage("udp - listening on %s%s (%d %s)\n", platform::endpointText(endpoint).c_str(),
             bothFamilies ? ", IPv6 and IPv4" : "", threads, threads == 1 ? "thread" : "threads");
}

UdpServer::~UdpServer() {
  stop_ = true;
  for (auto& worker : workers_) worker->back.signal();
  for (auto& worker : workers_) worker->thread.join();
  for (auto& worker : workers_) platform::closeSocket(worker->socket);
}

UdpCounters UdpServer::counters() const {
  const Totals& t = *totals_;
  return {t.received, t.malformed, t.badConnectionId, t.overloaded,    t.connects, t.announces,
          t.scrapes,  t.sent,      t.batches,         t.bytesReceived, t.bytesSent};
}

void UdpServer::run(Worker& worker) {
  const platform::SocketHandle handles[2] = {worker.socket, worker.back.handle()};
  while (!stop_) {
    bool readable[2] = {false, false};
    const int result = platform::waitReadable(handles, readable, 2, kWaitMilliseconds);
    if (stop_) break;
    if (result < 0) {
      logMessage("udp error - wait failed (%s)\n", systemErrorText().c_str());
      platform::sleepMilliseconds(kWaitMilliseconds);
      continue;
    }
    if (readable[1]) sendFinished(worker);
    if (readable[0]) receive(worker);
  }
}

void UdpServer::receive(Worker& worker) {
  for (int round = 0; round < kReceiveRounds; ++round) {
    Job* job = nullptr;
    if (!worker.idle.empty()) {
      job = worker.idle.back();
      worker.idle.pop_back();
    } else {
      worker.owned.push_back(std::make_unique<Job>());
      job = worker.owned.back().get();
      job->owner = &worker;
    }
    for (int i = 0; i < kBatchSize; ++i) {
      job->slots[i].data = job->packets[i].data();
      job->slots[i].capacity = kSlotSize;
    }
    const int received = platform::receiveDatagrams(worker.socket, job->slots.data(), kBatchSize);
    if (received <= 0) {
      worker.idle.push_back(job);
      if (received < 0) logDebug("udp error - receive failed (%s)\n", systemErrorText().c_str());
      return;
    }
    totals_->received += static_cast<std::uint64_t>(received);
    totals_->bytesReceived += bytesOf(job->slots.data(), received);
    const std::int64_t now = clock_();
    std::array<platform::Datagram, kBatchSize> connects;
    int connectCount = 0;
    int toServe = 0;
    std::uint64_t malformed = 0;
    std::uint64_t forged = 0;
    for (int i = 0; i < received; ++i) {
      platform::Datagram& slot = job->slots[i];
      job->serve[i] = false;
      job->replies[i].clear();
      Request request;
      if (slot.truncated || slot.peer.family == 0 ||
          decodeRequest({slot.data, slot.length}, request) != DecodeStatus::kOk) {
        ++malformed;
        continue;
      }
      if (request.action == Action::kConnect) {
        writeConnectReply(request.transactionId, ids_.issue(slot.peer, now), job->replies[i]);
        connects[connectCount] = slot;
        connects[connectCount].data = job->replies[i].data();
        connects[connectCount].length = job->replies[i].size();
        ++connectCount;
      } else if (!ids_.check(request.connectionId, slot.peer, now)) {
        ++forged;  // no reply: the sender has not shown that it receives at its address
      } else {
        job->serve[i] = true;
        ++toServe;
      }
    }
    totals_->malformed += malformed;
    totals_->badConnectionId += forged;
    if (connectCount > 0) {
      const int sent = platform::sendDatagrams(worker.socket, connects.data(), connectCount);
      totals_->connects += static_cast<std::uint64_t>(connectCount);
      if (sent > 0) {
        totals_->sent += static_cast<std::uint64_t>(sent);
        totals_->bytesSent += bytesOf(connects.data(), sent);
      }
    }
    if (toServe == 0) {
      worker.idle.push_back(job);
    } else if (worker.waiting >= kMaxWaitingJobs) {
      totals_->overloaded += static_cast<std::uint64_t>(toServe);
      worker.idle.push_back(job);
    } else {
      job->count = received;
      ++worker.waiting;
      {
        std::lock_guard<std::mutex> guard(queueLock_);
        queue_.push_back(job);
      }
      // Raised before the flag: a serve() that takes the flag clears every event raised before
      // it, and an event raised after it comes with a flag still to take, so that the event
      // never stays raised with nothing to serve.
      ready_.signal();
      queued_.store(true);
    }
    if (received < kBatchSize) return;
  }
}

std::size_t UdpServer::serve() {
  // The event is read only when a job was queued since the last look: a main step that looks
  // for work many times between batches costs no system call here. Flag and event are cleared
  // before the queue is taken: a job queued after this raises both again.
  if (!queued_.exchange(false)) return 0;
  ready_.clear();
  std::vector<Job*> jobs;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    jobs.swap(queue_);
  }
  std::size_t answered = 0;
  for (Job* job : jobs) {
    for (int i = 0; i < job->count; ++i) {
      if (!job->serve[i]) continue;
      const platform::Datagram& slot = job->slots[i];
      Request request;
      decodeRequest({slot.data, slot.length}, request);
      service_.serve(slot.peer, request, job->replies[i]);
      (request.action == Action::kAnnounce ? totals_->announces : totals_->scrapes)++;
      ++answered;
    }
    ++totals_->batches;
    Worker& owner = *job->owner;
    {
      std::lock_guard<std::mutex> guard(owner.lock);
      owner.finished.push_back(job);
    }
  }
  for (auto& worker : workers_) {
    bool any = false;
    {
      std::lock_guard<std::mutex> guard(worker->lock);
      any = !worker->finished.empty();
    }
    if (any) worker->back.signal();
  }
  return answered;
}

void UdpServer::sendFinished(Worker& worker) {
  worker.back.clear();
  std::vector<Job*> jobs;
  {
    std::lock_guard<std::mutex> guard(worker.lock);
    jobs.swap(worker.finished);
  }
  for (Job* job : jobs) {
    std::array<platform::Datagram, kBatchSize> replies;
    int count = 0;
    for (int i = 0; i < job->count; ++i) {
      if (!job->serve[i] || job->replies[i].empty()) continue;
      replies[count] = job->slots[i];
      replies[count].data = job->replies[i].data();
      replies[count].length = job->replies[i].size();
      ++count;
    }
    if (count > 0) {
      const int sent = platform::sendDatagrams(worker.socket, replies.data(), count);
      if (sent > 0) {
        totals_->sent += static_cast<std::uint64_t>(sent);
        totals_->bytesSent += bytesOf(replies.data(), sent);
      }
    }
    --worker.waiting;
    worker.idle.push_back(job);
  }
}

}  // namespace ostrel::udp
