// HTTP announce load generator with a new connection per announce, for loads that one wrk cannot
// give (wrk's Lua request builder and its per-connection set-up cap it near 35,000 connections/s
// on two cores). Each thread keeps --connections connections in flight to its target with one
// epoll set: a connection is opened without blocking, sends one announce with "Connection:
// close" as soon as it is writable (on loopback usually at once), reads the reply up to the
// server's close (or its Content-Length), checks it and is replaced by a new one. Threads are
// dealt to the targets in turn, and to the CPUs of --cpus in turn when given.
//
// The announces are those of bench/http/announce.lua: a random peer of --peers, its torrent
// peer % --torrents, port 10000 + peer / torrents, a seeder one peer in five, a compact list of
// 50 peers, event=started one announce in twenty; the info hashes and peer ids are common.lua's.
//
//   http_load --target 127.0.0.1:6969 [--target ...] [--threads 2] [--connections 32]
//             [--seconds 10] [--torrents 1000] [--peers 100000] [--cpus 13,14]
//   http_load --target 127.0.0.1:6969 --populate   (every peer announces once, started)
//
// Printed: one line per target and one for all, "RESULT target=<host:port|all> requests=...
// duration_us=... p50_us=... p90_us=... p99_us=... max_us=... connect_errors=... read_errors=...
// write_errors=... status_errors=... timeouts=... failures=... responses=...", the fields of
// announce.lua's RESULT line: requests answered within the run, errors by kind, failures
// (answers with a failure reason).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Target {
  std::string text;  // host:port as given
  sockaddr_in address{};
};

struct Options {
  std::vector<Target> targets;
  int threads = 2;
  int connections = 32;
  double seconds = 10;
  std::uint32_t torrents = 1000;
  std::uint32_t peers = 100000;
  std::vector<int> cpus;
  int timeoutMilliseconds = 5000;
  bool populate = false;
};

// common.lua's formulas: the first three bytes of an info hash are the torrent number.
std::string infoHash(std::uint32_t t) {
  std::string b(20, '\0');
  for (std::uint64_t j = 0; j < 20; ++j) {
    b[j] = static_cast<char>((t * 7919ull + j * 104729 + t * j * 31 + 90) % 256);
  }
  b[0] = static_cast<char>((t / 65536) % 256);
  b[1] = static_cast<char>((t / 256) % 256);
  b[2] = static_cast<char>(t % 256);
  return b;
}

std::string peerId(std::uint32_t p) {
  std::string b = "-WK0001-";
  for (std::uint64_t j = 8; j < 20; ++j) {
    b.push_back(static_cast<char>((p * 48271ull + j * 16807 + p * j * 13) % 256));
  }
  b[8] = static_cast<char>((p / 65536) % 256);
  b[9] = static_cast<char>((p / 256) % 256);
  b[10] = static_cast<char>(p % 256);
  return b;
}

// Percent-escapes every byte but the unreserved ones, as common.lua's escape().
std::string escaped(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      text.push_back(c);
    } else {
      text.push_back('%');
      text.push_back(kDigits[u >> 4]);
      text.push_back(kDigits[u & 15]);
    }
  }
  return text;
}

// The escaped hashes and ids, made once and shared read-only by the threads.
struct Names {
  std::vector<std::string> hashes;
  std::vector<std::string> ids;
};

std::string requestOf(const Names& names, const Options& options, const Target& target,
                      std::uint32_t p, bool started) {
  std::string request = "GET /announce?info_hash=";
  request.append(names.hashes[p % options.torrents])
      .append("&peer_id=")
      .append(names.ids[p])
      .append("&port=")
      .append(std::to_string(10000 + p / options.torrents))
      .append("&uploaded=0&downloaded=0&left=")
      .append(p % 5 == 0 ? "0" : "1048576")
      .append("&compact=1&numwant=50")
      .append(started ? "&event=started" : "")
      .append(" HTTP/1.1\r\nHost: ")
      .append(target.text)
      .append("\r\nConnection: close\r\n\r\n");
  return request;
}

// Latencies in microseconds: 1 µs buckets up to 100 ms, the rest in the last one.
class Histogram {
 public:
  Histogram() : buckets_(kBuckets, 0) {}
  void add(std::uint64_t micros) {
    ++buckets_[std::min<std::uint64_t>(micros, kBuckets - 1)];
    most_ = std::max(most_, micros);
    ++count_;
  }
  void merge(const Histogram& other) {
    for (std::size_t i = 0; i < kBuckets; ++i) buckets_[i] += other.buckets_[i];
    most_ = std::max(most_, other.most_);
    count_ += other.count_;
  }
  std::uint64_t percentile(double share) const {
    const auto wanted = static_cast<std::uint64_t>(share * static_cast<double>(count_));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      seen += buckets_[i];
      if (seen > wanted) return i;
    }
    return most_;
  }
  std::uint64_t most() const { return most_; }

 private:
  static constexpr std::size_t kBuckets = 100000;
  std::vector<std::uint64_t> buckets_;
  std::uint64_t most_ = 0;
  std::uint64_t count_ = 0;
};

struct Figures {
  std::uint64_t requests = 0;
  std::uint64_t connectErrors = 0;
  std::uint64_t readErrors = 0;
  std::uint64_t writeErrors = 0;
  std::uint64_t statusErrors = 0;
  std::uint64_t timeouts = 0;
  std::uint64_t failures = 0;
  Histogram latency;

  void merge(const Figures& other) {
    requests += other.requests;
    connectErrors += other.connectErrors;
    readErrors += other.readErrors;
    writeErrors += other.writeErrors;
    statusErrors += other.statusErrors;
    timeouts += other.timeouts;
    failures += other.failures;
    latency.merge(other.latency);
  }
};

// A reply is whole at the server's close, or once the head and Content-Length bytes are in.
bool replyComplete(const std::string& reply) {
  const std::size_t headEnd = reply.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  const std::string_view head(reply.data(), headEnd);
  std::size_t at = 0;
  for (;;) {
    const std::size_t line = head.find("\r\n", at);
    if (line == std::string_view::npos) return false;
    at = line + 2;
    const std::string_view rest = head.substr(at);
    if (rest.size() > 15 && strncasecmp(rest.data(), "content-length:", 15) == 0) {
      const std::size_t length = std::strtoull(rest.data() + 15, nullptr, 10);
      return reply.size() >= headEnd + 4 + length;
    }
  }
}

// Counts a whole reply: a status other than 200 or a failure reason is no good answer.
void judge(const std::string& reply, Figures& figures) {
  if (reply.compare(0, 12, "HTTP/1.1 200") != 0 && reply.compare(0, 12, "HTTP/1.0 200") != 0) {
    ++figures.statusErrors;
  } else if (reply.find("failure reason") != std::string::npos) {
    ++figures.failures;
  }
}

enum class Phase { kFree, kConnecting, kReading };

struct Connection {
  std::uint64_t index = 0;  // in the worker's slots, the key of its epoll events
  int fd = -1;
  Phase phase = Phase::kFree;
  Clock::time_point started;
  std::string request;
  std::string reply;
};

// One thread's share: `connections` in flight to `target` until `stop`, or (populating) the
// peers first, first + step, ... once each, then done.
class Worker {
 public:
  Worker(const Options& options, const Names& names, const Target& target, std::uint32_t seed)
      : options_(options), names_(names), target_(target), random_(seed | 1) {}

  void run(const std::atomic<bool>& go, const std::atomic<bool>& stop, std::uint32_t first,
           std::uint32_t step) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
      std::perror("epoll_create1");
      return;
    }
    nextPopulated_ = first;
    step_ = step;
    std::vector<Connection> slots(static_cast<std::size_t>(options_.connections));
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i].index = i;
    while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
    for (Connection& slot : slots) open(slot);
    std::vector<epoll_event> events(slots.size());
    Clock::time_point nextSweep = Clock::now() + std::chrono::milliseconds(100);
    while (!stop.load(std::memory_order_relaxed)) {
      std::size_t busy = 0;
      for (const Connection& slot : slots) busy += slot.phase != Phase::kFree;
      if (busy == 0) break;  // populating, and every peer has announced
      const int count = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
      for (int i = 0; i < count; ++i) {
        Connection& slot = slots[events[static_cast<std::size_t>(i)].data.u64];
        if (slot.phase == Phase::kConnecting) {
          sendRequest(slot);
        } else if (slot.phase == Phase::kReading) {
          receive(slot);
        }
      }
      const Clock::time_point now = Clock::now();
      if (now >= nextSweep) {
        nextSweep = now + std::chrono::milliseconds(100);
        for (Connection& slot : slots) {
          if (slot.phase != Phase::kFree &&
              now - slot.started > std::chrono::milliseconds(options_.timeoutMilliseconds)) {
            ++figures_.timeouts;
            finish(slot);
          }
        }
      }
    }
    for (Connection& slot : slots) {
      if (slot.fd >= 0) ::close(slot.fd);
    }
    ::close(epoll_);
  }

  const Figures& figures() const { return figures_; }

 private:
  std::uint32_t nextRandom() {
    random_ ^= random_ << 13;
    random_ ^= random_ >> 17;
    random_ ^= random_ << 5;
    return random_;
  }

  void open(Connection& slot) {
    std::uint32_t peer = 0;
    bool started = false;
    if (options_.populate) {
      if (nextPopulated_ >= options_.peers) return;
      peer = nextPopulated_;
      nextPopulated_ += step_;
      started = true;
    } else {
      peer = nextRandom() % options_.peers;
      started = nextRandom() % 20 == 0;
    }
    slot.request = requestOf(names_, options_, target_, peer, started);
    slot.reply.clear();
    slot.started = Clock::now();
    slot.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (slot.fd < 0) {
      ++figures_.connectErrors;
      return;
    }
    const int result = connect(slot.fd, reinterpret_cast<const sockaddr*>(&target_.address),
                               sizeof target_.address);
    if (result != 0 && errno != EINPROGRESS) {
      ++figures_.connectErrors;
      ::close(slot.fd);
      slot.fd = -1;
      return;
    }
    slot.phase = Phase::kConnecting;
    // On loopback the handshake is usually done when connect returns: write at once, and wait
    // for writability only when the socket is not yet connected.
    const ssize_t sent = send(slot.fd, slot.request.data(), slot.request.size(), MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(slot.request.size())) {
      watch(slot, EPOLLIN, EPOLL_CTL_ADD);
      slot.phase = Phase::kReading;
    } else if (sent < 0 && (errno == EAGAIN || errno == ENOTCONN || errno == EINPROGRESS)) {
      watch(slot, EPOLLOUT, EPOLL_CTL_ADD);
    } else {
      ++figures_.writeErrors;
      finish(slot);
    }
  }

  void watch(Connection& slot, std::uint32_t events, int operation) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = slot.index;
    epoll_ctl(epoll_, operation, slot.fd, &event);
  }

  void sendRequest(Connection& slot) {
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      ++figures_.connectErrors;
      finish(slot);
      return;
    }
    const ssize_t sent = send(slot.fd, slot.request.data(), slot.request.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(slot.request.size())) {
      ++figures_.writeErrors;
      finish(slot);
      return;
    }
    slot.phase = Phase::kReading;
    watch(slot, EPOLLIN, EPOLL_CTL_MOD);
  }

  void receive(Connection& slot) {
    char buffer[16384];
    for (;;) {
      const ssize_t got = recv(slot.fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        slot.reply.append(buffer, static_cast<std::size_t>(got));
        if (!replyComplete(slot.reply)) continue;
      } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else if (got < 0 || slot.reply.empty()) {
        ++figures_.readErrors;
        finish(slot);
        return;
      }
      // The whole reply, or the server's close after what it sent.
      judge(slot.reply, figures_);
      ++figures_.requests;
      figures_.latency.add(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - slot.started)
              .count()));
      finish(slot);
      return;
    }
  }

  void finish(Connection& slot) {
    if (slot.fd >= 0) ::close(slot.fd);
    slot.fd = -1;
    slot.phase = Phase::kFree;
    open(slot);
  }

  const Options& options_;
  const Names& names_;
  const Target& target_;
  std::uint32_t random_;
  int epoll_ = -1;
  std::uint32_t nextPopulated_ = 0;
  std::uint32_t step_ = 1;
  Figures figures_;
};

bool parseTarget(const char* text, Target& target) {
  const std::string_view view(text);
  const std::size_t colon = view.rfind(':');
  if (colon == std::string_view::npos) return false;
  target.text = text;
  target.address.sin_family = AF_INET;
  target.address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(text + colon + 1)));
  return inet_pton(AF_INET, std::string(view.substr(0, colon)).c_str(), &target.address.sin_addr) ==
         1;
}

// "13,14" or "9-11" or "9-11,14".
bool parseCpus(const char* text, std::vector<int>& cpus) {
  std::string list(text);
  std::size_t at = 0;
  while (at < list.size()) {
    std::size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(at, end - at);
    const std::size_t dash = item.find('-');
    const int first = std::atoi(item.c_str());
    const int last = dash == std::string::npos ? first : std::atoi(item.c_str() + dash + 1);
    if (item.empty() || last < first) return false;
    for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
    at = end + 1;
  }
  return !cpus.empty();
}

int usage() {
  std::fprintf(stderr,
               "usage: http_load --target host:port [--target ...] [--threads N] "
               "[--connections N] [--seconds S] [--torrents N] [--peers N] [--cpus LIST] "
               "[--timeout-ms N] [--populate]\n");
  return 2;
}

void printResult(const char* target, const Figures& f, std::uint64_t micros) {
  std::printf(
      "RESULT target=%s requests=%llu duration_us=%llu p50_us=%llu p90_us=%llu p99_us=%llu "
      "max_us=%llu connect_errors=%llu read_errors=%llu write_errors=%llu status_errors=%llu "
      "timeouts=%llu failures=%llu responses=%llu\n",
      target, static_cast<unsigned long long>(f.requests), static_cast<unsigned long long>(micros),
      static_cast<unsigned long long>(f.latency.percentile(0.5)),
      static_cast<unsigned long long>(f.latency.percentile(0.9)),
      static_cast<unsigned long long>(f.latency.percentile(0.99)),
      static_cast<unsigned long long>(f.latency.most()),
      static_cast<unsigned long long>(f.connectErrors),
      static_cast<unsigned long long>(f.readErrors), static_cast<unsigned long long>(f.writeErrors),
      static_cast<unsigned long long>(f.statusErrors), static_cast<unsigned long long>(f.timeouts),
      static_cast<unsigned long long>(f.failures), static_cast<unsigned long long>(f.requests));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag(argv[i]);
    const bool hasValue = i + 1 < argc;
    if (flag == "--populate") {
      options.populate = true;
    } else if (!hasValue) {
      return usage();
    } else if (flag == "--target") {
      Target target;
      if (!parseTarget(argv[++i], target)) return usage();
      options.targets.push_back(target);
    } else if (flag == "--threads") {
      options.threads = std::atoi(argv[++i]);
    } else if (flag == "--connections") {
      options.connections = std::atoi(argv[++i]);
    } else if (flag == "--seconds") {
      options.seconds = std::atof(argv[++i]);
    } else if (flag == "--torrents") {
      options.torrents = static_cast<std::uint32_t>(std::atol(argv[++i]));
    } else if (flag == "--peers") {
      options.peers = static_cast<std::uint32_t>(std::atol(argv[++i]));
    } else if (flag == "--timeout-ms") {
      options.timeoutMilliseconds = std::atoi(argv[++i]);
    } else if (flag == "--cpus") {
      if (!parseCpus(argv[++i], options.cpus)) return usage();
    } else {
      return usage();
    }
  }
  if (options.targets.empty() || options.threads < 1 || options.connections < 1 ||
      options.torrents == 0 || options.peers == 0) {
    return usage();
  }
  Names names;
  for (std::uint32_t t = 0; t < options.torrents; ++t) names.hashes.push_back(escaped(infoHash(t)));
  for (std::uint32_t p = 0; p < options.peers; ++p) names.ids.push_back(escaped(peerId(p)));

  const std::size_t threads = static_cast<std::size_t>(options.threads);
  std::vector<Worker> workers;
  workers.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    workers.emplace_back(options, names, options.targets[i % options.targets.size()],
                         static_cast<std::uint32_t>(12345 + i * 7777));
  }
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> running;
  for (std::size_t i = 0; i < threads; ++i) {
    running.emplace_back([&, i] {
      if (!options.cpus.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(options.cpus[i % options.cpus.size()], &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
      }
      workers[i].run(go, stop, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(threads));
    });
  }
  const Clock::time_point started = Clock::now();
  go.store(true, std::memory_order_release);
  if (!options.populate) {
    std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
    stop.store(true);
  }
  for (std::thread& thread : running) thread.join();
  const auto micros = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count());

  Figures all;
  for (std::size_t t = 0; t < options.targets.size(); ++t) {
    Figures share;
    for (std::size_t i = t; i < threads; i += options.targets.size()) {
      share.merge(workers[i].figures());
    }
    printResult(options.targets[t].text.c_str(), share, micros);
    all.merge(share);
  }
  printResult("all", all, micros);
  return 0;
}
