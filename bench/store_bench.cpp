// The periodic work of the tracker at scale, as the main thread pays for it: a tracker filled
// with announces (by default 1,000,000 peers in 10,000 torrents, each peer with an address of its
// own), then the pause of each periodic step (the background save's snapshot, expiry with
// nothing and with everything expiring, the unique-peer rebuild, the XML dump), the time a
// restart takes to load the state file, and the heap and RSS per peer before and after every
// peer has expired.
//
//   build/default/bench/store_bench [torrents [peers-per-torrent]]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "bench/bench_tracker.hpp"
#include "config/config.hpp"
#include "platform/thread.hpp"
#include "tracker/tracker.hpp"

namespace ostrel {
namespace {

std::size_t heapInUse() {
  return mallinfo2().uordblks;
}

// The resident set in bytes, from /proc/self/statm.
std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

double millisecondsOf(const std::function<void()>& step) {
  const auto start = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

std::string addressOf(std::uint32_t index) {
  return std::to_string(10 + (index >> 24)) + "." + std::to_string((index >> 16) & 0xff) + "." +
         std::to_string((index >> 8) & 0xff) + "." + std::to_string(index & 0xff);
}

void announce(Tracker& tracker, int torrent, std::uint32_t slot) {
  const std::string request =
      "GET /announce?info_hash=" + bench::escapedBytes(bench::bytesOf(torrent)) +
      "&peer_id=" + bench::escapedBytes(bench::bytesOf(1'000'000'000ull + slot)) +
      "&port=6881&uploaded=" + std::to_string(slot * 1024ll) +
      "&downloaded=0&left=" + std::to_string(slot % 5 == 0 ? 0 : 1 << 20) +
      "&compact=1&numwant=0&ip=" + addressOf(slot) + " HTTP/1.1\r\n\r\n";
  bench::serveRequest(tracker, request, "127.0.0.1");
}

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) {
  using namespace ostrel;
  const int torrents = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int perTorrent = argc > 2 ? std::atoi(argv[2]) : 100;
  const std::size_t peers = static_cast<std::size_t>(torrents) * perTorrent;
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / "ostrel-store-bench";
  std::filesystem::remove_all(directory);
  bench::configureTracker(directory);
  Config& store = config();
  store.setString("vorn_dump_xml_file", (directory / "dump.xml").string());
  std::int64_t clock = 1000;
  auto tracker = std::make_unique<Tracker>([&clock] { return clock; });
  const std::size_t heapBefore = heapInUse();
  const std::size_t residentBefore = residentBytes();
  const double fill = millisecondsOf([&] {
    for (int torrent = 0; torrent < torrents; ++torrent) {
      for (int peer = 0; peer < perTorrent; ++peer) {
        announce(*tracker, torrent, static_cast<std::uint32_t>(torrent * perTorrent + peer));
      }
    }
  });
  const std::size_t heapFilled = heapInUse();
  const std::size_t residentFilled = residentBytes();
  std::printf("peers %zu in %d torrents, filled in %.0f ms\n", tracker->swarms().peerCount(),
              torrents, fill);
  std::printf("heap per peer %.1f B, RSS growth per peer %.1f B\n",
              static_cast<double>(heapFilled - heapBefore) / peers,
              static_cast<double>(residentFilled - residentBefore) / peers);

  double longest = 0;
  const double snapshot = millisecondsOf([&] { tracker->saveStateInBackground(); });
  const double written = millisecondsOf([&] {
    while (tracker->saving()) platform::sleepMilliseconds(1);
  });
  std::printf("background save: main thread %.2f ms, written %.0f ms later\n", snapshot, written);
  longest = std::max(longest, snapshot);
  const double saved = millisecondsOf([&] { tracker->saveState(); });
  std::printf("save on the main thread (admin panel, stop): %.0f ms\n", saved);
  // The periodic work as the server's loop runs it: one update after another until the pass
  // and the background work are done, each update timed.
  const auto runUpdates = [&](const char* what, const std::function<bool()>& busy) {
    double longestUpdate = 0;
    double total = 0;
    int updates = 0;
    do {
      const double took = millisecondsOf([&] { tracker->update(); });
      longestUpdate = std::max(longestUpdate, took);
      total += took;
      ++updates;
      platform::sleepMilliseconds(1);
    } while (busy());
    std::printf("%s: %d updates, longest %.2f ms, %.0f ms in all\n", what, updates, longestUpdate,
                total);
  };
  const auto busy = [&] { return tracker->saving() || tracker->uniquePeers().empty(); };
  clock += 2701;  // the expiry pass is due; nobody is old enough to go
  runUpdates("expiry pass with the unique-peer recount, nothing expires",
             [&] { return tracker->timers().lastExpiry != clock || busy(); });
  std::printf("unique peers %zu\n", tracker->uniquePeers().size());
  const double unique = millisecondsOf([&] { tracker->countUniquePeers(); });
  std::printf("unique-peer recount started: %.2f ms\n", unique);
  const double dumpStart = millisecondsOf([&] { tracker->dumpXmlInBackground(); });
  std::printf("XML dump in the background: main thread %.2f ms\n", dumpStart);
  const double dump = millisecondsOf([&] { tracker->dumpXml(); });
  std::printf("XML dump on the main thread (admin panel): %.0f ms\n", dump);

  tracker.reset();  // saves
  const double load =
      millisecondsOf([&] { tracker = std::make_unique<Tracker>([&clock] { return clock; }); });
  std::printf("start-up with the state file: %.0f ms (%zu peers)\n", load,
              tracker->swarms().peerCount());
  const std::size_t residentLoaded = residentBytes();
  clock += 2701;
  runUpdates("expiry pass, every restored peer expires",
             [&] { return tracker->timers().lastExpiry != clock; });
  // The update after the pass gives the free memory back to the system, and again the update
  // after the background save that shared the old records is done.
  const double release = millisecondsOf([&] { tracker->update(); });
  while (tracker->saving()) platform::sleepMilliseconds(1);
  tracker->update();
  tracker->update();
  const double residentExpired = static_cast<double>(residentBytes());
  std::printf("%zu peers left; the update that gives the memory back: %.2f ms\n",
              tracker->swarms().peerCount(), release);
  std::printf(
      "RSS: before fill %.1f MB, filled %.1f MB, loaded %.1f MB, after expiry %.1f MB "
      "(%.0f %% of what the loaded table held returned)\n",
      residentBefore / 1e6, residentFilled / 1e6, residentLoaded / 1e6, residentExpired / 1e6,
      100.0 * (static_cast<double>(residentLoaded) - residentExpired) /
          (static_cast<double>(residentLoaded) - static_cast<double>(residentBefore)));
  tracker.reset();
  std::filesystem::remove_all(directory);
  return 0;
}
