// The two pages that read the most of the tracker's tables, as the main thread serves them
// (parseQuery, then Tracker::serveGet): the index page over 10,000 listed torrents with 10 peers
// each, sorted by several codes, 50 rows per page, with and without a search; and the statistics
// page of one torrent with 10,000 peers, showing the default 500 and all of them. Every column
// of the index is switched on. Goal: each page in at most 5 ms on one core.
//
//   build/default/bench/page_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_tracker.hpp"
#include "config/config.hpp"
#include "core/globals.hpp"
#include "core/log.hpp"
#include "http/request_parser.hpp"
#include "tracker/tracker.hpp"
#include "util/text_codec.hpp"
#include "web/site.hpp"

namespace ostrel {
namespace {

#ifndef OSTREL_BENCH_TORRENTS
// A build can define this macro itself to change the table size. With the default, the index
// tracker takes 10,000 × 10 = 100,000 announces before its first page.
#define OSTREL_BENCH_TORRENTS 10000
#endif
constexpr int kTorrents = OSTREL_BENCH_TORRENTS;
constexpr int kPeersPerTorrent = 10;
constexpr int kStatsPeers = 10000;
// Both trackers get a clock that returns this constant, so no time passes between the announces
// and the pages.
constexpr std::int64_t kNow = 100000;

// Twelve words, a count that indexTracker repeats in its `% 12` draws; change both together.
const char* const kWords[] = {"ubuntu", "debian", "fedora", "arch",  "mint",   "album",
                              "live",   "remix",  "season", "final", "server", "desktop"};

std::string escaped(const std::string& bytes) {
  return urlEncodeStrict(bytes);
}

// Every request, announces included, runs as a user with all access bits. `target` goes into the
// request line as it is, so callers must escape raw bytes first.
HttpResponse serve(Tracker& tracker, const std::string& target, const std::string& address) {
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: tracker\r\n\r\n";
  UserRecord user;
  user.access = access::kAll;
  return bench::serveRequest(tracker, request, address, user);
}

// Spreads the low 24 bits over the last three octets: 70000 gives 10.1.17.112. Addresses stay
// distinct below 2^24 peers.
std::string addressOf(int index) {
  return "10." + std::to_string((index >> 16) & 0xff) + "." + std::to_string((index >> 8) & 0xff) +
         "." + std::to_string(index & 0xff);
}

// The peer number alone decides the peer id, address and transfer totals, so equal numbers mean
// the same peer. Uploaded to downloaded is 1000 to 700 for every peer but number 0, which has zero
// for both.
void announce(Tracker& tracker, const std::string& infoHash, int peer, std::int64_t left) {
  serve(tracker,
        "/announce?info_hash=" + escaped(infoHash) +
            "&peer_id=" + escaped(bench::bytesOf(7'000'000 + peer)) +
            "&port=6881&uploaded=" + std::to_string(peer * 1000ll) +
            "&downloaded=" + std::to_string(peer * 700ll) + "&left=" + std::to_string(left),
        addressOf(peer));
}

// A fresh configuration in a scratch directory, with `settings` on top of the defaults.
void configure(const std::vector<std::pair<std::string, std::string>>& settings) {
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / "ostrel-page-bench";
  std::filesystem::create_directories(directory / "torrents");
  setLogConsoleForTesting(false);
  globals().debug = false;
  Config& store = config();
  // The configuration is global to the process, so settings from an earlier tracker are dropped
  // first. The caller's settings are applied last and win over the defaults and the paths below.
  store.clear();
  store.setDefaults();
  // The directory has a fixed name, so state files of an earlier run or tracker may be in it.
  // Removing them lets the next tracker start empty. Each key doubles as its file name.
  for (const char* key :
       {"dfile", "stats_file", "vorn_users_file", "vorn_tag_file", "vorn_ban_file"}) {
    std::filesystem::remove(directory / key);
    store.setString(key, (directory / key).string());
  }
  store.setString("allowed_dir", (directory / "torrents").string());
  store.setString("vorn_show_gen_time", "0");
  for (const auto& [key, value] : settings) store.setString(key, value);
}

// The entry is a list read by position, so the order of the addItem calls is its layout. It goes
// straight into the tracker's table; no torrent file is written.
void addEntry(Tracker& tracker, const std::string& infoHash, const std::string& name, int n) {
  BList entry;
  entry.addItem(BString(name + ".torrent"));
  entry.addItem(BString(name));
  char added[32];
  // Days stop at 28 so that the date exists in every month. For n = 100 the text is 2024-05-17
  // 04:40:00. The pattern repeats every 840 entries, so a large table holds equal dates.
  std::snprintf(added, sizeof added, "2024-%02d-%02d %02d:%02d:00", n % 12 + 1, n % 28 + 1, n % 24,
                n % 60);
  entry.addItem(BString(added));
  // Runs from 1 << 20 to 977 << 20, then starts again at n = 977.
  entry.addItem(BLong((std::int64_t{n} % 977 + 1) << 20));
  entry.addItem(BInt(n % 7 + 1));
  entry.addItem(BString(""));
  tracker.allowedTorrents()->setItem(infoHash, std::move(entry));
}

Tracker& indexTracker() {
  // Built on the first call and shared by all index benchmarks, since the library calls a
  // benchmark function several times. The tracker is never deleted, so it lasts until the process
  // ends.
  static Tracker* instance = [] {
    // Must come before the constructor, because a tracker loads its files when it is constructed.
    configure({{"vorn_per_page", "50"},
               {"vorn_show_info_hash", "1"},
               {"vorn_allow_info_link", "1"},
               {"vorn_allow_comments", "1"},
               {"vorn_show_completed", "1"},
               {"vorn_show_transferred", "1"},
               {"vorn_show_min_left", "1"},
               {"vorn_show_average_left", "1"},
               {"vorn_show_max_left", "1"},
               {"vorn_show_uploader", "1"},
               {"vorn_tag1", "Linux|/img/linux.png"},
               {"vorn_tag2", "Music"},
               {"vorn_tag3", "Video"},
               {"image_bar_fill", "/fill.png"},
               {"image_bar_trans", "/trans.png"}});
    auto* tracker = new Tracker([] { return kNow; });
    installSitePages(*tracker);
    // The fixed seed gives the same torrents and peers from run to run, so timings can be
    // compared.
    std::mt19937 generator(11);
    const char* const tags[] = {"Linux", "Music", "Video"};
    for (int t = 0; t < kTorrents; ++t) {
      const std::string infoHash = bench::bytesOf(t);
      const std::string name = std::string(kWords[generator() % 12]) + " " +
                               kWords[generator() % 12] + " " + std::to_string(t);
      // The torrent is listed before its first peer announces.
      addEntry(*tracker, infoHash, name, t);
      for (int p = 0; p < kPeersPerTorrent; ++p) {
        // Numbers run on across torrents, so no peer is in two of them: torrent 2, p = 3 is peer
        // 23. Peers 0, 3, 6 and 9 of each torrent have nothing left, four in ten.
        announce(*tracker, infoHash, t * kPeersPerTorrent + p,
                 p % 3 == 0 ? 0 : static_cast<std::int64_t>(generator() % (1 << 20)));
      }
      tracker->accounts().tags().ensureDict(infoHash).setItem("tag", BString(tags[t % 3]));
    }
    return tracker;
  }();
  return *instance;
}

// The statistics page of one torrent with kStatsPeers peers, a third of them seeders.
Tracker& statsTracker(int maxPeersDisplay) {
  // Replaces the global configuration and removes the files of the tracker before it. Each call
  // builds another tracker that is never deleted, so callers keep the reference in a static.
  configure({{"vorn_max_peers_display", std::to_string(maxPeersDisplay)},
             {"image_bar_fill", "/fill.png"},
             {"image_bar_trans", "/trans.png"}});
  auto* tracker = new Tracker([] { return kNow; });
  installSitePages(*tracker);
  const std::string infoHash = bench::bytesOf(1);
  addEntry(*tracker, infoHash, "ubuntu desktop", 1);
  std::mt19937 generator(13);
  for (int p = 0; p < kStatsPeers; ++p) {
    announce(*tracker, infoHash, p,
             p % 3 == 0 ? 0 : static_cast<std::int64_t>(generator() % (1 << 20)));
  }
  return *tracker;
}

// The tracker is already filled when this is called, so only parsing, serving and freeing the
// response are timed.
void runPage(benchmark::State& state, Tracker& tracker, const std::string& target) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    HttpResponse response = serve(tracker, target, "10.0.0.1");
    bytes = response.body.size();
    benchmark::DoNotOptimize(response.body.data());
  }
  // The size of the last body, which shows when a fast time comes from a short page.
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

// Sort codes: 0 (newest first), 1 (name), 12 (seeders, descending), 8 (average progress).
void BM_IndexPage(benchmark::State& state) {
  runPage(state, indexTracker(), "/index.html?page=3&sort=" + std::to_string(state.range(0)));
}
void BM_IndexPageSearch(benchmark::State& state) {
  // With 12 words and two per name, 23 of 144 names contain this one, about 1,600 of 10,000.
  runPage(state, indexTracker(),
          "/index.html?search=ubuntu&sort=" + std::to_string(state.range(0)));
}
void BM_IndexPageSearchAndFilter(benchmark::State& state) {
  runPage(state, indexTracker(),
          "/index.html?search=de&filter=Linux&page=1&sort=" + std::to_string(state.range(0)));
}
// Benchmarks run in the order registered by default, so the index pages are finished before
// statsTracker replaces the configuration.
BENCHMARK(BM_IndexPage)->Arg(0)->Arg(1)->Arg(12)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexPageSearch)->Arg(0)->Arg(1)->Arg(12)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexPageSearchAndFilter)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Peer sort codes: 3 (left, the default), 10 (share ratio, descending).
void BM_StatsPage(benchmark::State& state) {
  static Tracker& tracker = statsTracker(500);
  // The page is given the hash in hex, while announces carry it as percent-encoded bytes.
  runPage(state, tracker,
          "/stats.html?info_hash=" + hashToHex(bench::bytesOf(1)) +
              "&sort=" + std::to_string(state.range(0)));
}
void BM_StatsPageAllPeersShown(benchmark::State& state) {
  // The limit equals the number of peers, so none is cut off. Its first call comes after
  // BM_StatsPage has finished with the limit of 500.
  static Tracker& tracker = statsTracker(kStatsPeers);
  runPage(state, tracker,
          "/stats.html?info_hash=" + hashToHex(bench::bytesOf(1)) +
              "&sort=" + std::to_string(state.range(0)));
}
BENCHMARK(BM_StatsPage)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatsPageAllPeersShown)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
