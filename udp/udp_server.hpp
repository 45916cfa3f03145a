// The UDP front end: sockets on I/O threads of their own, and the hand-over of requests to the
// main thread in batches.
//
// Each receiving thread owns a socket (all bound to one port with SO_REUSEPORT where the system
// has it, else one thread and one socket) and reads datagrams in batches of up to kBatchSize
// per system call. It drops what is malformed, answers connects itself (a connection id costs
// no state), drops announces and scrapes whose connection id does not check, and hands the rest
// of the batch to the main thread as one job: the main thread is woken once per batch, not
// once per datagram. serve() (main thread) answers every request of the jobs waiting and hands
// each job back to its thread, which sends the replies in one system call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/datagram.hpp"
#include "platform/poller.hpp"
#include "udp/connection_ids.hpp"
#include "udp/udp_service.hpp"

namespace ostrel::udp {

struct UdpOptions {
  platform::PeerAddress endpoint;  // port 0: any free port (tests)
  // For the IPv6 any-address: the sockets take IPv4 datagrams too; where the host has no IPv6,
  // the IPv4 any-address alone (logged).
  bool bothFamilies = false;
  // Receiving threads; 0 = one per four of the cores the process may run on, at least one and
  // at most four. Without SO_REUSEPORT always one.
  int threads = 0;
  // Seconds of a clock that only moves forward; null = the system's.
  std::function<std::int64_t()> clock;
};

// What the front end counted since start (read from any thread).
struct UdpCounters {
  std::uint64_t received = 0;         // datagrams read
  std::uint64_t malformed = 0;        // dropped undecoded: short, too long, unknown action, ...
  std::uint64_t badConnectionId = 0;  // announces and scrapes dropped for their connection id
  std::uint64_t overloaded = 0;       // dropped because the main thread had too many waiting
  std::uint64_t connects = 0;         // connect replies sent
  std::uint64_t announces = 0;        // announces answered (errors included)
  std::uint64_t scrapes = 0;          // scrapes answered (errors included)
  std::uint64_t sent = 0;             // datagrams sent
  std::uint64_t batches = 0;          // jobs the main thread served
  std::uint64_t bytesReceived = 0;    // payload bytes of the datagrams read
  // Payload bytes of the datagrams sent; of a batch the system took in part, those of its
  // first datagrams as many as it took.
  std::uint64_t bytesSent = 0;
};

class UdpServer {
 public:
  // Datagrams one system call reads, and one job holds.
  static constexpr int kBatchSize = 64;
  // Jobs a thread may have waiting for the main thread; a batch beyond that is dropped
  // (counted) rather than queued without bound.
  static constexpr std::size_t kMaxWaitingJobs = 64;

  // Opens the sockets and starts the threads; failures are logged and leave valid() false.
  UdpServer(const UdpOptions& options, UdpService& service);
  // Stops the threads and closes the sockets; jobs not yet served are dropped.
  ~UdpServer();
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;

  bool valid() const { return valid_; }
  // The port the sockets are bound to.
  std::uint16_t port() const { return port_; }
  // Readable while jobs wait for serve(); what the main step's wait watches.
  platform::SocketHandle readyHandle() const { return ready_.handle(); }
  // Main thread: answers every job waiting. The number of requests answered.
  std::size_t serve();
  UdpCounters counters() const;

 private:
  struct Job;
  struct Worker;
  struct Totals;
  void run(Worker& worker);
  void receive(Worker& worker);
  void sendFinished(Worker& worker);

  UdpService& service_;
  ConnectionIds ids_;
  std::function<std::int64_t()> clock_;
  std::vector<std::unique_ptr<Worker>> workers_;
  platform::WakeupEvent ready_;  // raised by the threads for the main thread
  std::mutex queueLock_;
  std::vector<Job*> queue_;          // jobs waiting for the main thread (under queueLock_)
  std::atomic<bool> queued_{false};  // a job joined queue_ since serve() last looked
  std::atomic<bool> stop_{false};
  std::unique_ptr<Totals> totals_;
  std::uint16_t port_ = 0;
  bool valid_ = false;
};

}  // namespace ostrel::udp
