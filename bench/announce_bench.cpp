// The announce path as the main thread runs it: parseQuery, then Tracker::serveGet, over a
// tracker that holds 1,000,000 peers in 10,000 torrents. A realistic mix: mostly re-announces,
// some started, stopped and completed events; every request compact=1 and numwant=50.
// Reports announces per second on one core and heap bytes per peer. BM_UdpAnnounce serves the
// same announces as the UDP front end hands them to the main thread (decoded packets, through
// udp::TrackerService into Tracker::announce): the tracker's own share of a UDP announce,
// without the system calls. BM_AnnounceOnMainThread adds what else the server's main thread
// does for the request (HttpConnection::processRequest: its head, the ban check, the choice of
// the coding); BM_ReplyOnIoLoop is what the sending I/O loop then does for the reply
// (HttpConnection::startSend: compression, the response head, the access log).
//
//   build/default/bench/announce_bench
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_tracker.hpp"
#include "http/request_parser.hpp"
#include "net/http_connection.hpp"
#include "tracker/tracker.hpp"
#include "tracker/tracker_handler.hpp"
#ifdef OSTREL_BENCH_UDP
#include "udp/tracker_service.hpp"
#endif

#ifdef __GLIBC__
// Calls of malloc (operator new's as well) while BM_Announce's loop runs, forwarded to glibc's.
extern "C" void* __libc_malloc(std::size_t size);
namespace {
bool countingAllocations = false;
std::uint64_t allocationsCounted = 0;
}  // namespace
extern "C" void* malloc(std::size_t size) noexcept {
  if (countingAllocations) ++allocationsCounted;
  return __libc_malloc(size);
}
#endif

namespace ostrel {
namespace {

#ifndef OSTREL_BENCH_TORRENTS
#define OSTREL_BENCH_TORRENTS 10000
#endif
constexpr int kTorrents = OSTREL_BENCH_TORRENTS;
constexpr int kPeersPerTorrent = 100;
constexpr int kPeers = kTorrents * kPeersPerTorrent;
// Peers share addresses, as clients that seed several torrents do.
constexpr int kAddresses = kPeers / 4;
constexpr int kRequests = 400'000;

// Bytes in use from malloc, the blocks it maps on their own (the unique-peer table's) included.
std::size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::string escaped(const std::string& bytes) {
  static const char* kHex = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : bytes) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      text += static_cast<char>(c);
    } else {
      text += '%';
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
  }
  return text;
}

std::string addressOf(int index) {
  return "10." + std::to_string((index >> 16) & 0xff) + "." + std::to_string((index >> 8) & 0xff) +
         "." + std::to_string(index & 0xff);
}

struct Announce {
  std::string request;
  std::string address;
  // The same announce as a UDP packet carries it.
  std::string infoHash;
  std::string peerId;
  std::uint32_t ipv4 = 0;  // host byte order
  std::uint16_t port = 0;
  std::int64_t uploaded = 0;
  std::int64_t downloaded = 0;
  std::int64_t left = 0;
  std::uint32_t event = 0;
};

Announce makeAnnounce(int torrent, int peer, std::int64_t left, const char* event) {
  const int slot = torrent * kPeersPerTorrent + peer;
  Announce announce;
  announce.address = addressOf(slot % kAddresses);
  announce.infoHash = bench::bytesOf(torrent);
  announce.peerId = bench::bytesOf(1'000'000'000ull + slot);
  announce.ipv4 = 0x0A000000u | static_cast<std::uint32_t>((slot % kAddresses) & 0xffffff);
  announce.port = static_cast<std::uint16_t>(6881 + peer);
  announce.uploaded = slot * 1024ll;
  announce.downloaded = slot * 512ll;
  announce.left = left;
  const std::string_view name = event;
  announce.event = name == "completed" ? 1 : name == "started" ? 2 : name == "stopped" ? 3 : 0;
  announce.request =
      "GET /announce?info_hash=" + escaped(bench::bytesOf(torrent)) +
      "&peer_id=" + escaped(bench::bytesOf(1'000'000'000ull + slot)) +
      "&port=" + std::to_string(6881 + peer) + "&uploaded=" + std::to_string(slot * 1024ll) +
      "&downloaded=" + std::to_string(slot * 512ll) + "&left=" + std::to_string(left) +
      "&corrupt=0&key=5E3F&numwant=50" + "&compact=1&no_peer_id=1&supportcrypto=1" +
      (event[0] != '\0' ? std::string("&event=") + event : std::string()) +
      " HTTP/1.1\r\nHost: tracker.example:6969\r\nUser-Agent: bench/1.0\r\n"
      "Accept-Encoding: gzip\r\nConnection: close\r\n\r\n";
  return announce;
}

// Into `response`, which keeps its room from one announce to the next, as a kept-alive
// connection's does.
void serve(Tracker& tracker, const Announce& announce, HttpResponse& response) {
  bench::serveRequest(tracker, announce.request, announce.address, response);
  benchmark::DoNotOptimize(response.body.data());
}

struct Swarm {
  std::unique_ptr<Tracker> tracker;
  std::vector<Announce> requests;
  double bytesPerPeer = 0;
  double uniquePeerBytesPerPeer = 0;
  std::size_t peers = 0;
};

Swarm& swarm() {
  static Swarm* instance = [] {
    auto* built = new Swarm;
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / "ostrel-announce-bench";
    bench::configureTracker(directory);
    const std::size_t before = heapInUse();
    built->tracker = std::make_unique<Tracker>([] { return std::int64_t{1000}; });
    std::mt19937 generator(7);
    HttpResponse response;
    for (int torrent = 0; torrent < kTorrents; ++torrent) {
      for (int peer = 0; peer < kPeersPerTorrent; ++peer) {
        serve(*built->tracker, makeAnnounce(torrent, peer, peer % 5 == 0 ? 0 : 1 << 20, "started"),
              response);
      }
    }
    const std::size_t after = heapInUse();
    const std::size_t uniqueBytes = built->tracker->uniquePeers().heapBytes();
    built->peers = kPeers;
    built->bytesPerPeer = static_cast<double>(after - before - uniqueBytes) / kPeers;
    built->uniquePeerBytesPerPeer = static_cast<double>(uniqueBytes) / kPeers;

    // 90% re-announces, 4% stopped, 4% started (the stopped ones coming back), 2% completed.
    for (int i = 0; i < kRequests; ++i) {
      const int torrent = static_cast<int>(generator() % kTorrents);
      const int peer = static_cast<int>(generator() % kPeersPerTorrent);
      const unsigned roll = generator() % 100;
      const char* event = roll < 90   ? ""
                          : roll < 94 ? "stopped"
                          : roll < 98 ? "started"
                                      : "completed";
      built->requests.push_back(makeAnnounce(torrent, peer, roll >= 98 ? 0 : 1 << 19, event));
    }
    return built;
  }();
  return *instance;
}

void BM_Announce(benchmark::State& state) {
  Swarm& built = swarm();
  std::size_t next = 0;
  HttpResponse response;
#ifdef __GLIBC__
  allocationsCounted = 0;
  countingAllocations = true;
#endif
  for (auto _ : state) {
    serve(*built.tracker, built.requests[next], response);
    if (++next == built.requests.size()) next = 0;
  }
#ifdef __GLIBC__
  countingAllocations = false;
  state.counters["allocations_per_announce"] =
      static_cast<double>(allocationsCounted) / static_cast<double>(state.iterations());
#endif
  state.SetItemsProcessed(state.iterations());
  state.counters["heap_bytes_per_peer"] = built.bytesPerPeer;
  state.counters["unique_peer_table_bytes_per_peer"] = built.uniquePeerBytesPerPeer;
  state.counters["peers"] = static_cast<double>(built.tracker->swarms().peerCount());
}

BENCHMARK(BM_Announce)->MinTime(3.0);

// Connections holding the next announces as an I/O loop hands them to the main thread:
// received whole, from the announce's own address (the access log's and the ban check's).
// Building them is a loop's work and is not timed.
constexpr std::size_t kConnectionBatch = 256;

void receiveBatch(Swarm& built, int level, std::size_t& next,
                  std::vector<std::unique_ptr<HttpConnection>>& batch) {
  batch.clear();
  for (std::size_t i = 0; i < kConnectionBatch; ++i) {
    const Announce& announce = built.requests[next];
    if (++next == built.requests.size()) next = 0;
    auto connection = std::make_unique<HttpConnection>(
        platform::kInvalidSocket, platform::PeerAddress::ipv4(announce.ipv4, announce.port), 15,
        level);
    connection->startReceive(0);
    connection->received(announce.request, 0);
    batch.push_back(std::move(connection));
  }
}

// Runs `step` on one connection of a batch per iteration, at the compression level of
// state.range(0); each batch is received (and handed to `prepare`) outside the timing.
template <typename Prepare, typename Step>
void runOverBatches(benchmark::State& state, Prepare prepare, Step step) {
  Swarm& built = swarm();
  const int level = static_cast<int>(state.range(0));
  TrackerHandler handler(*built.tracker);
  std::vector<std::unique_ptr<HttpConnection>> batch;
  std::size_t next = 0;
  std::size_t taken = kConnectionBatch;
  for (auto _ : state) {
    if (taken == kConnectionBatch) {
      state.PauseTiming();
      receiveBatch(built, level, next, batch);
      for (auto& connection : batch) prepare(*connection, handler);
      taken = 0;
      state.ResumeTiming();
    }
    step(*batch[taken++], handler);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same announces through the server's main thread (HttpConnection::processRequest: the
// head's credentials, cookies and "Connection", the ban check, parseQuery and serveGet, the
// coding the request accepts), at compression level state.range(0): 5 is the default of
// vorn_compression_level, 0 turns compression off. Every request accepts gzip.
void BM_AnnounceOnMainThread(benchmark::State& state) {
  runOverBatches(
      state, [](HttpConnection&, TrackerHandler&) {},
      [](HttpConnection& connection, TrackerHandler& handler) {
        connection.processRequest(&handler, false);
      });
}
BENCHMARK(BM_AnnounceOnMainThread)->Arg(5)->Arg(0)->MinTime(3.0);

// What the sending I/O loop does for each of those replies (HttpConnection::startSend): the
// body compressed with the loop thread's stream, the head laid out, the access-log line (no
// log directory here: the lock and the look). At the level of state.range(0).
void BM_ReplyOnIoLoop(benchmark::State& state) {
  runOverBatches(
      state,
      [](HttpConnection& connection, TrackerHandler& handler) {
        connection.processRequest(&handler, false);
      },
      [](HttpConnection& connection, TrackerHandler&) {
        connection.startSend(0);
        benchmark::DoNotOptimize(connection.unsent().data());
      });
}
BENCHMARK(BM_ReplyOnIoLoop)->Arg(5)->Arg(0)->MinTime(3.0);

#ifdef OSTREL_BENCH_UDP
void BM_UdpAnnounce(benchmark::State& state) {
  Swarm& built = swarm();
  udp::TrackerService service(*built.tracker);
  std::string out;
  std::size_t next = 0;
  for (auto _ : state) {
    const Announce& announce = built.requests[next];
    udp::Request request;
    request.action = udp::Action::kAnnounce;
    request.transactionId = static_cast<std::uint32_t>(next);
    request.announce.infoHash = announce.infoHash;
    request.announce.peerId = announce.peerId;
    request.announce.uploaded = announce.uploaded;
    request.announce.downloaded = announce.downloaded;
    request.announce.left = announce.left;
    request.announce.event = announce.event;
    request.announce.numWant = 50;
    request.announce.port = announce.port;
    out.clear();
    service.serve(platform::PeerAddress::ipv4(announce.ipv4, announce.port), request, out);
    benchmark::DoNotOptimize(out.data());
    if (++next == built.requests.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["peers"] = static_cast<double>(built.tracker->swarms().peerCount());
}
BENCHMARK(BM_UdpAnnounce)->MinTime(3.0);
#endif

void BM_ParseOnly(benchmark::State& state) {
  Swarm& built = swarm();
  std::size_t next = 0;
  for (auto _ : state) {
    std::optional<BDict> params = parseQuery(built.requests[next].request);
    benchmark::DoNotOptimize(params);
    if (++next == built.requests.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseOnly)->MinTime(2.0);

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
