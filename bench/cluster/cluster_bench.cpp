// What clustering costs the main thread per announce, on one core: an announce served without
// a cluster, the same announce with this instance's cluster node publishing it (its Redis away,
// so the queue drops the oldest as it does beyond the backlog), a record from another instance
// applied as the node applies it, and the reading thread's decoding of one stream entry. The
// tracker holds 1,000 torrents of 100 peers, as the HTTP benchmarks do; the announces are
// re-announces of them.
//
//   build/default/bench/cluster_bench
#include <benchmark/benchmark.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_tracker.hpp"
#include "bencode/bcodec.hpp"
#include "cluster/cluster_apply.hpp"
#include "cluster/cluster_node.hpp"
#include "cluster/cluster_record.hpp"
#include "http/request_parser.hpp"
#include "tracker/tracker.hpp"

namespace ostrel {
namespace {

constexpr int kTorrents = 1000;
constexpr int kPeersPerTorrent = 100;
constexpr int kPeers = kTorrents * kPeersPerTorrent;

std::string addressOf(int peer) {
  return "10.0." + std::to_string((peer >> 8) & 0xff) + "." + std::to_string(peer & 0xff);
}

std::string requestOf(int peer) {
  const int torrent = peer % kTorrents;
  return "GET /announce?info_hash=" + bench::escapedBytes(bench::bytesOf(torrent)) +
         "&peer_id=" + bench::escapedBytes(bench::bytesOf(1'000'000ull + peer)) +
         "&port=" + std::to_string(10000 + peer / kTorrents) +
         "&uploaded=0&downloaded=0&left=" + (peer % 5 == 0 ? "0" : "1048576") +
         "&compact=1&numwant=50 HTTP/1.1\r\nHost: tracker\r\nConnection: close\r\n\r\n";
}

// A tracker holding every peer once, and the requests and records of re-announces.
struct Fixture {
  std::unique_ptr<Tracker> tracker;
  std::vector<std::string> requests;
  std::vector<StreamFields> records;

  Fixture() {
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / "ostrel-cluster-bench";
    bench::configureTracker(directory);
    tracker = std::make_unique<Tracker>([] { return std::int64_t{1000}; });
    for (int peer = 0; peer < kPeers; ++peer) {
      requests.push_back(requestOf(peer));
      serve(peer);
      std::optional<BDict> params = parseQuery(requests.back());
      BDict announce;
      announce.setItem("info_hash", BString(bench::bytesOf(peer % kTorrents)));
      announce.setItem("ip", BString(addressOf(peer)));
      for (const char* key : {"port", "uploaded", "downloaded", "left"}) {
        announce.setItem(key, params->getItem(key)->copy());
      }
      announce.setItem("peer_id", BString(bench::bytesOf(1'000'000ull + peer)));
      records.push_back(encodeClusterRecord(announce, "other:6969", "0123456789abcdef"));
    }
  }

  void serve(int peer) {
    const std::string& request = requests[static_cast<std::size_t>(peer)];
    const HttpResponse response = bench::serveRequest(*tracker, request, addressOf(peer));
    benchmark::DoNotOptimize(response.body.data());
  }
};

Fixture& fixture() {
  static Fixture* instance = new Fixture;
  return *instance;
}

int nextPeer(int& peer) {
  peer = (peer + 7919) % kPeers;
  return peer;
}

void BM_Announce(benchmark::State& state) {
  Fixture& f = fixture();
  int peer = 0;
  for (auto _ : state) f.serve(nextPeer(peer));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Announce);

void BM_AnnounceClustered(benchmark::State& state) {
  Fixture& f = fixture();
  ClusterSettings settings;
  settings.redis = "127.0.0.1:1";  // nobody listens: every announce stays queued or is dropped
  settings.name = "bench";
  settings.instance = "bench:6969";
  settings.backlog = 100000;
  settings.windowSeconds = 3600;
  std::unique_ptr<ClusterNode> node = startClusterNode(*f.tracker, settings);
  int peer = 0;
  for (auto _ : state) {
    f.serve(nextPeer(peer));
    if ((peer & 1023) == 0) node->update();
  }
  state.SetItemsProcessed(state.iterations());
  node.reset();
}
BENCHMARK(BM_AnnounceClustered);

// A record as the reader hands it over, applied as the node applies it.
void BM_ApplyRecord(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<AnnounceRecord> decoded;
  decoded.reserve(f.records.size());
  ClusterRecordDecoder decoder;
  for (int i = 0; i < kPeers; ++i) {
    decoder.reset();
    for (const auto& [name, value] : f.records[static_cast<std::size_t>(i * 7919 % kPeers)]) {
      decoder.field(name, value);
    }
    decoded.push_back(decoder.record());
  }
  std::array<BValue, 4> texts;
  std::size_t next = 0;
  for (auto _ : state) {
    f.tracker->applyRemoteAnnounce(announceRequestOf(decoded[next], texts));
    next = (next + 1) % decoded.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyRecord);

// The reader's decoding of one entry's fields.
void BM_DecodeRecord(benchmark::State& state) {
  Fixture& f = fixture();
  ClusterRecordDecoder decoder;
  int peer = 0;
  for (auto _ : state) {
    decoder.reset();
    for (const auto& [name, value] : f.records[static_cast<std::size_t>(nextPeer(peer))]) {
      decoder.field(name, value);
    }
    benchmark::DoNotOptimize(decoder.valid());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeRecord);

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
