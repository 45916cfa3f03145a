// The periodic work of the tracker at scale, as the main thread pays for it: a tracker filled
// with announces (by default 1,000,000 peers in 10,000 torrents, each peer with an address of its
// own), then the longest update of each periodic step (the background save, whose snapshot is
// taken over several updates, expiry with nothing and with everything expiring, the unique-peer
// rebuild, the XML dump, the return of freed memory), the time a
// restart takes to load the state file, and the heap and RSS per peer before and after every
// peer has expired.
//
// With "tables", the tracker also has the tables beside the peers at that scale: an allowed
// directory of one torrent file per torrent (the fill announces their info hashes), a completed
// count and a tag for every torrent, a client table of every address; then the capture's start
// (which copies those tables), the unique-peer recount with the client table, the rescan of the
// allowed directory (the longest stretch between two serve passes) and the static refresh;
// "tables-without-clients" leaves the client table out.
//
//   build/default/bench/store_bench [torrents [peers-per-torrent [tables[-without-clients]]]]
#include <malloc.h>
#include <sys/resource.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_tracker.hpp"
#include "bencode/bcodec.hpp"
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

// The main thread's own processor time in milliseconds: a pause without the time the system
// gave the core to other processes (the benchmark machine is shared).
double threadMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The times the main thread gave up the processor so far: waiting (for a lock, a page) and
// taken from it (another process on the core).
struct Switches {
  long waited = 0;
  long preempted = 0;
};
Switches switchesOfThisThread() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return {usage.ru_nvcsw, usage.ru_nivcsw};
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

// An announce of the peer in `slot`, from the address of `addressSlot` (its own by default).
void announce(Tracker& tracker, std::string_view infoHash, std::uint32_t slot, bool completed,
              std::uint32_t addressSlot = ~std::uint32_t{0}) {
  std::string request = "GET /announce?info_hash=";
  request += bench::escapedBytes(infoHash);
  request += "&peer_id=" + bench::escapedBytes(bench::bytesOf(1'000'000'000ull + slot));
  request += "&port=6881&uploaded=" + std::to_string(slot * 1024ll);
  request += "&downloaded=0&left=" + std::to_string(slot % 5 == 0 ? 0 : 1 << 20);
  if (completed) request += "&event=completed";
  request += "&compact=1&numwant=0&ip=" +
             addressOf(addressSlot == ~std::uint32_t{0} ? slot : addressSlot) + " HTTP/1.1\r\n\r\n";
  bench::serveRequest(tracker, request, "127.0.0.1");
}

// The client table of the first `peers` addresses, as a clients file.
void writeClients(const std::filesystem::path& directory, std::size_t peers) {
  std::vector<std::string> addresses;
  addresses.reserve(peers);
  for (std::size_t slot = 0; slot < peers; ++slot) {
    addresses.push_back(addressOf(static_cast<std::uint32_t>(slot)));
  }
  std::sort(addresses.begin(), addresses.end());
  BDict clients;
  clients.reserve(peers);
  for (const std::string& address : addresses) {
    BDict entry;
    entry.setItem("Count", BInt(0));
    entry.setItem("Down", BInt(0));
    entry.setItem("Host", BString("host.example"));
    entry.setItem("Ratio", BInt(0));
    entry.setItem("Up", BInt(0));
    clients.setItem(address, std::move(entry));
  }
  encodeToFile(clients, (directory / "clients").string());
}

// The tables beside the peers: `torrents` torrent files in `directory`/allowed, a tag for each
// of their info hashes (known once the tracker has read them: tagged at the first restart),
// a client table of the first `peers` addresses, a static header and footer.
void writeTables(const std::filesystem::path& directory, int torrents, std::size_t peers,
                 bool withClients) {
  const std::filesystem::path allowed = directory / "allowed";
  std::filesystem::create_directories(allowed);
  for (int torrent = 0; torrent < torrents; ++torrent) {
    BDict info;
    info.setItem("length", BLong(1'000'000 + torrent));
    info.setItem("name", BString("file " + std::to_string(torrent)));
    info.setItem("piece length", BInt(1 << 20));
    info.setItem("pieces", BString(bench::bytesOf(torrent)));
    BDict file;
    file.setItem("announce", BString("http://tracker.example/announce"));
    file.setItem("info", std::move(info));
    std::string name = "t";
    name += std::to_string(torrent);
    name += ".torrent";
    encodeToFile(file, (allowed / name).string());
  }
  Config& store = config();
  if (withClients) {
    writeClients(directory, peers);
    store.setString("clients_file", (directory / "clients").string());
  }
  for (const char* name : {"header", "footer"}) {
    std::ofstream(directory / name) << "<p>" << name << "</p>\n";
  }
  store.setString("allowed_dir", (allowed / "").string());
  store.setInt("parse_allowed_interval", 60);
  store.setString("vorn_static_header", (directory / "header").string());
  store.setString("vorn_static_footer", (directory / "footer").string());
}

// A tag for every allowed torrent, written as the accounts keep them.
void writeTags(const std::filesystem::path& directory, Tracker& tracker) {
  BDict tags;
  if (const BDict* allowed = tracker.allowedTorrents()) {
    for (std::size_t t = 0; t < allowed->size(); ++t) {
      BDict tag;
      tag.setItem("name", BString("upload " + std::to_string(t)));
      tag.setItem("tag", BString("bench"));
      tag.setItem("uploader", BString("someone"));
      tags.setItem(allowed->keyAt(t), std::move(tag));
    }
  }
  encodeToFile(tags, (directory / "vorn_tag_file").string());
}

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) {
  using namespace ostrel;
  const int torrents = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int perTorrent = argc > 2 ? std::atoi(argv[2]) : 100;
  // "tables", or "tables-without-clients" for all of them but the client table.
  const std::string_view tablesArgument = argc > 3 ? argv[3] : "";
  const bool tables = tablesArgument.substr(0, 6) == "tables";
  const bool withClients = tablesArgument == "tables";
  const std::size_t peers = static_cast<std::size_t>(torrents) * perTorrent;
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / "ostrel-store-bench";
  std::filesystem::remove_all(directory);
  bench::configureTracker(directory);
  Config& store = config();
  store.setString("vorn_dump_xml_file", (directory / "dump.xml").string());
  std::int64_t clock = 1000;
  if (tables) writeTables(directory, torrents, peers, withClients);
  auto tracker = std::make_unique<Tracker>([&clock] { return clock; });
  if (tables) {
    writeTags(directory, *tracker);
    tracker.reset();
    const double started =
        millisecondsOf([&] { tracker = std::make_unique<Tracker>([&clock] { return clock; }); });
    std::printf("tables: %zu allowed torrents, %zu tags, %zu clients; start-up %.0f ms\n",
                tracker->allowedTorrents() ? tracker->allowedTorrents()->size() : 0,
                tracker->accounts().tags().size(),
                tracker->clients() ? tracker->clients()->size() : 0, started);
  }
  // The info hashes announced: the allowed torrents' when there are any.
  std::vector<std::string> infoHashes;
  for (int torrent = 0; torrent < torrents; ++torrent) {
    const BDict* allowed = tracker->allowedTorrents();
    infoHashes.push_back(allowed != nullptr && static_cast<std::size_t>(torrent) < allowed->size()
                             ? std::string(allowed->keyAt(torrent))
                             : bench::bytesOf(torrent));
  }
  const std::size_t heapBefore = heapInUse();
  const std::size_t residentBefore = residentBytes();
  const double fill = millisecondsOf([&] {
    for (int torrent = 0; torrent < torrents; ++torrent) {
      for (int peer = 0; peer < perTorrent; ++peer) {
        announce(*tracker, infoHashes[torrent],
                 static_cast<std::uint32_t>(torrent * perTorrent + peer), tables && peer == 0);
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

  // The periodic work as the server's loop runs it: one update after another until the work
  // is done, each update timed (the call that begins the work counts as one).
  const auto runUpdates = [&](const char* what, const std::function<void()>& begin,
                              const std::function<bool()>& busy) {
    double longestUpdate = 0;
    double longestOwn = 0;
    double longestAt = 0;  // CLOCK_MONOTONIC seconds, as perf record -k CLOCK_MONOTONIC gives it
    double longestUpdateOwn = 0;  // the longest update's own processor time
    double longestOwnAt = 0;      // when the update of the most processor time began
    double total = 0;
    int updates = 0;
    Switches longestSwitches;
    const auto timed = [&](const std::function<void()>& step) {
      const double own = threadMilliseconds();
      const double at = monotonicSeconds();
      const Switches before = switchesOfThisThread();
      const double took = millisecondsOf(step);
      const Switches after = switchesOfThisThread();
      const double ownTook = threadMilliseconds() - own;
      if (ownTook > longestOwn) {
        longestOwn = ownTook;
        longestOwnAt = at;
      }
      if (took > longestUpdate) {
        longestUpdate = took;
        longestUpdateOwn = ownTook;
        longestAt = at;
        longestSwitches = {after.waited - before.waited, after.preempted - before.preempted};
      }
      total += took;
      ++updates;
    };
    timed(begin);
    while (busy()) {
      platform::sleepMilliseconds(1);
      timed([&] { tracker->update(); });
    }
    std::printf(
        "%s: %d updates, longest %.2f ms (%.2f ms of processor time, waited %ld times, "
        "preempted %ld times, began at %.6f); longest processor time of the main thread in one "
        "update %.2f ms (began at %.6f); %.0f ms in all\n",
        what, updates, longestUpdate, longestUpdateOwn, longestSwitches.waited,
        longestSwitches.preempted, longestAt, longestOwn, longestOwnAt, total);
  };
  const auto nothing = [] {};
  const auto background = [&] {
    return tracker->saving() || tracker->dumping() || tracker->recountingUniquePeers();
  };
  runUpdates(
      "background save (snapshot over updates, then written)",
      [&] { tracker->saveStateInBackground(); }, [&] { return tracker->saving(); });
  const double saved = millisecondsOf([&] { tracker->saveState(); });
  std::printf("save on the main thread (admin panel, stop): %.0f ms\n", saved);
  if (withClients) {
    // The client table's part of that save: its file, as the save writes it.
    std::string text;
    const double encoded = millisecondsOf([&] { text = encode(*tracker->clients()); });
    const double written = millisecondsOf(
        [&] { encodeToFile(*tracker->clients(), (directory / "clients-again").string()); });
    std::printf(
        "of which the client table's file (%zu bytes): encoding %.0f ms, with the writing %.0f "
        "ms\n",
        text.size(), encoded, written);
  }
  clock += 2701;  // the expiry pass, the save and the dump are due; nobody is old enough to go
  runUpdates("expiry pass with the unique-peer recount, save and dump, nothing expires", nothing,
             [&] { return tracker->timers().lastExpiry != clock || background(); });
  std::printf("unique peers %zu\n", tracker->uniquePeers().size());
  runUpdates(
      "unique-peer recount in the background", [&] { tracker->countUniquePeers(); },
      [&] { return tracker->recountingUniquePeers(); });
  runUpdates(
      "XML dump in the background", [&] { tracker->dumpXmlInBackground(); },
      [&] { return tracker->dumping(); });
  const double dump = millisecondsOf([&] { tracker->dumpXml(); });
  std::printf("XML dump on the main thread (admin panel): %.0f ms\n", dump);
  if (tables) {
    // The rescan serves clients between two files: the longest stretch without a pass.
    double longestStretch = 0;
    int passes = 0;
    int longestBefore = 0;  // the pass that ended the longest stretch
    auto last = std::chrono::steady_clock::now();
    tracker->setServePass([&] {
      const auto now = std::chrono::steady_clock::now();
      const double stretch = std::chrono::duration<double, std::milli>(now - last).count();
      if (stretch > longestStretch) {
        longestStretch = stretch;
        longestBefore = passes;
      }
      ++passes;
      last = now;
    });
    const double rescan = millisecondsOf([&] {
      last = std::chrono::steady_clock::now();
      tracker->parseAllowedDir();
      const double stretch =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - last)
              .count();
      if (stretch > longestStretch) {
        longestStretch = stretch;
        longestBefore = passes;
      }
    });
    tracker->setServePass(nullptr);
    std::printf(
        "rescan of the allowed directory: %.0f ms in all, longest stretch between two serve "
        "passes %.2f ms (before pass %d of %d; %zu allowed torrents)\n",
        rescan, longestStretch, longestBefore, passes,
        tracker->allowedTorrents() ? tracker->allowedTorrents()->size() : 0);
    const double refresh = millisecondsOf([&] { tracker->refreshStatic(); });
    std::printf("static refresh: %.2f ms\n", refresh);
  }

  if (withClients) {
    // New peers announcing, each from an address of its own that the client table lacks (its
    // entry goes in about the middle of the table's key order), against new peers from
    // addresses the table holds: the time of one announce.
    constexpr std::uint32_t kNewPeers = 2000;
    const auto timeAnnounces = [&](const char* what, std::uint32_t firstSlot,
                                   std::uint32_t firstAddress) {
      std::vector<double> times;
      times.reserve(kNewPeers);
      for (std::uint32_t n = 0; n < kNewPeers; ++n) {
        times.push_back(millisecondsOf([&] {
          announce(*tracker, infoHashes[n % infoHashes.size()], firstSlot + n, false,
                   firstAddress + n);
        }));
      }
      std::sort(times.begin(), times.end());
      std::printf("%s: %u announces, median %.3f ms, p99 %.3f ms, longest %.3f ms (%zu clients)\n",
                  what, kNewPeers, times[times.size() / 2], times[times.size() * 99 / 100],
                  times.back(), tracker->clients()->size());
    };
    const auto slot = static_cast<std::uint32_t>(peers);
    timeAnnounces("new peers from known addresses", slot, 0);
    timeAnnounces("new peers from new addresses", slot + kNewPeers, slot);
  }

  tracker.reset();  // saves
  const double load =
      millisecondsOf([&] { tracker = std::make_unique<Tracker>([&clock] { return clock; }); });
  std::printf("start-up with the state file: %.0f ms (%zu peers)\n", load,
              tracker->swarms().peerCount());
  const std::size_t residentLoaded = residentBytes();
  clock += 2701;
  runUpdates("expiry pass, every restored peer expires, with the save and the dump", nothing,
             [&] { return tracker->timers().lastExpiry != clock || background(); });
  // The update after the pass gives the free memory back to the system, and again the update
  // after the background writers that shared the old records are done.
  int releaseUpdates = 3;
  runUpdates("the updates that give the memory back", nothing,
             [&] { return --releaseUpdates > 0; });
  platform::sleepMilliseconds(500);  // the release runs on a thread of its own
  const double residentExpired = static_cast<double>(residentBytes());
  std::printf("%zu peers left\n", tracker->swarms().peerCount());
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
