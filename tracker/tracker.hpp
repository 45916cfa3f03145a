// The tracker: every table the system keeps, its periodic work, and the dispatch of parsed
// requests to their handlers. It runs on the main thread only, so its tables have no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "accounts/user_record.hpp"
#include "bencode/bvalue.hpp"
#include "http/http_response.hpp"
#include "platform/thread.hpp"
#include "swarm/address_counts.hpp"
#include "swarm/swarm_table.hpp"
#include "tracker/accounts.hpp"
#include "tracker/announce_request.hpp"
#include "tracker/compact_pool.hpp"
#include "tracker/dict_capture.hpp"
#include "tracker/host_lookup.hpp"
#include "tracker/page_route.hpp"
#include "tracker/torrent_figures.hpp"
#include "tracker/tracker_link.hpp"
#include "tracker/tracker_settings.hpp"
#include "util/text_hash.hpp"

namespace ostrel {

// Client address -> number of peer records that carry it. A hash table rather than a sorted
// dictionary: it holds an entry per distinct address of the whole peer table, and a new address
// must not cost a shift of all the others; IPv4 addresses take 8 bytes a slot.
using UniquePeers = swarm::AddressCounts;

// Counts shown on the info page.
struct TrackerCounters {
  std::uint32_t gets = 0;
  std::uint32_t indexViews = 0;
  std::uint32_t announces = 0;
  std::uint32_t scrapes = 0;
  std::uint32_t compactAnnounces = 0;
  std::uint32_t linkAnnouncesSent = 0;
  std::uint32_t linkAnnouncesReceived = 0;
  // Client table: addresses counted since the last unique-peer rebuild (the "Active" figure).
  std::uint32_t activeClients = 0;
};

// How the saves of the state files went (saveState), for the metrics.
struct SaveRecord {
  std::uint64_t saves = 0;     // saveState runs since start
  std::uint64_t failures = 0;  // runs in which a file could not be written
  bool lastOk = true;          // every file of the last run was written (true before any run)
  double lastSeconds = 0;      // how long the last run took
};

// Sums over the peer table, for the metrics.
struct TrackerGauges {
  std::uint64_t torrents = 0;  // entries of the peer table
  std::uint64_t peers = 0;     // peer records of every torrent
  std::uint64_t seeders = 0;
  std::uint64_t leechers = 0;
};

// One torrent's figures as a scrape gives them (all 0 for a torrent not in the peer table).
struct ScrapeCounts {
  std::int64_t seeders = 0;
  std::int64_t completed = 0;
  std::int64_t leechers = 0;
};

// When each periodic task runs next, in up time (seconds since start).
struct TrackerTimers {
  std::int64_t nextRescan = 0;
  std::int64_t nextHostNames = 0;
  std::int64_t nextSave = 0;
  std::int64_t lastExpiry = 1;
  std::int64_t nextExpiry = 0;
  std::int64_t nextStaticRefresh = 0;
  std::int64_t nextXmlDump = 0;
};

// An expiry pass in progress: the next slot of the peer table to visit, the time the pass
// started and the limit it applies, and the torrents that lost peers.
struct ExpiryPass {
  std::size_t next = 0;
  std::int64_t started = 0;
  std::int64_t limit = 0;
  // The info hashes of the torrents that lost peers, one after the other in one block, each
  // ending at its entry of changedEnds: a pass that emptied 100,000 torrents frees two blocks
  // at its end, not 100,000 strings (and the allocator's consolidation of their chunks) in
  // one update.
  std::string changed;
  std::vector<std::uint32_t> changedEnds;

  void noteChanged(std::string_view infoHash) {
    changed.append(infoHash);
    changedEnds.push_back(static_cast<std::uint32_t>(changed.size()));
  }
};
struct TorrentInfo;
struct PeerTableSnapshot;

// `body` as a background writer's thread runs it: at the lowest priority, so that the threads
// that answer requests never wait for a core behind it.
template <typename Body>
std::function<void()> inBackground(Body body) {
  return [body = std::move(body)]() mutable {
    platform::lowerThisThreadsPriority();
    body();
  };
}

// The content type of a file extension (".css"), or null; extensions are compared exactly.
const char* contentTypeOf(std::string_view extension);

class Tracker {
 public:
  using Clock = std::function<std::int64_t()>;
  // Peer tables of fewer records are saved, dumped and recounted on the main thread, which
  // takes a few milliseconds; larger ones on a thread of their own, from a snapshot taken over
  // several updates.
  static constexpr std::size_t kBackgroundRecords = 20000;
  // How long one update may spend on its slices of periodic work (the expiry pass, the client
  // table's recount, the snapshots), all of them together: each step takes what the steps
  // before it left, and at least one slice of its own.
  static constexpr std::int64_t kStepBudgetMicroseconds = 5000;

  // Reads the settings and the state files of the configuration store config(); `clock` gives
  // the up time (tests pass their own).
  explicit Tracker(Clock clock = nullptr);
  // Saves the state files, so that what changed since the last periodic save survives an
  // orderly stop.
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Re-reads every setting (construction and the admin panel's reload).
  void applyConfig();
  // Runs the periodic tasks that are due, in their fixed order.
  void update();

  // Dispatches a GET request; `params` is null when the query could not be parsed. `request`
  // is the request text as received, for its header lines: a state change that another site
  // started is refused (tracker/cross_site.hpp); without header lines nothing is refused.
  void serveGet(HttpResponse& response, std::string_view clientAddress, std::string_view path,
                const BDict* params, const UserRecord& user, std::string_view request = {});
  // Dispatches a POST request; `parts` is null when the body could not be parsed.
  void servePost(HttpResponse& response, std::string_view clientAddress, std::string_view path,
                 const BDict* params, const BList* parts, const UserRecord& user,
                 std::string_view request = {});

  // The handlers of "/announce" and "/scrape". serveAnnounce reads the parameters into an
  // AnnounceRequest, runs announce and writes its reply.
  void serveAnnounce(HttpResponse& response, std::string_view clientAddress, const BDict& params);
  // An announce of any protocol: the allowed list, the checks with their failure texts in a
  // fixed order, the counters, link forwarding and the accepted-announce hook, the peer table and
  // the unique-peer table. (Bans are the caller's: the request cycle's for HTTP.)
  AnnounceOutcome announce(const AnnounceRequest& request);
  // Takes up to `wanted` peers of one family from the swarm's compact reply cache and appends
  // their whole entries (6 bytes for IPv4, 18 for IPv6) to `out`; gives how many.
  std::size_t takePeerEntries(swarm::Swarm& swarm, std::int64_t wanted, bool ipv6,
                              std::string& out);
  // scrapeCounts of a swarm the caller has at hand (the one an announce gave).
  ScrapeCounts swarmCounts(std::string_view infoHash, const swarm::Swarm& swarm);
  // A scrape whose request text repeats "info_hash" answers each of the first
  // scrape_max_hashes of them.
  void serveScrape(HttpResponse& response, const BDict& params, std::string_view requestText = {});
  // The scrape figures of one torrent, without a reply (the UDP announce reply carries them).
  ScrapeCounts scrapeCounts(std::string_view infoHash);
  // "/files/<name>": a file of vorn_file_dir; "/robots.txt".
  void serveFile(HttpResponse& response, std::string_view encodedName);
  void serveRobots(HttpResponse& response);

  // Accounts and bans, for the request cycle and the pages.
  UserRecord checkUser(std::string_view login, std::string_view md5) const {
    return accounts_.checkUser(login, md5);
  }
  bool isBanned(HttpResponse& response, std::string_view clientAddress) const {
    return accounts_.isBanned(response, clientAddress);
  }
  Accounts& accounts() { return accounts_; }
  const Accounts& accounts() const { return accounts_; }

  // Periodic tasks, also run by the admin panel. saveState writes the state files before it
  // returns; saveStateInBackground (the periodic save) takes a snapshot of the peer table, over
  // this and the next updates when the table is large, and writes from it on a thread of its
  // own, so that requests are served meanwhile.
  void saveStateInBackground();
  void saveState();
  // The XML dump written from a snapshot on a thread of its own (taken as the save's is).
  void dumpXmlInBackground();
  // True while a background save is taking its snapshot or writing; the same of the XML dump
  // and of the unique-peer recount.
  bool saving() const;
  bool dumping() const;
  bool recountingUniquePeers() const;
  void refreshStatic();
  // A whole expiry pass (a pass the periodic work has begun is finished).
  void expireDownloaders();
  void loadBans() { accounts_.loadBans(); }
  // Rebuilds the allowed torrents from the ".torrent" files of allowed_dir.
  void parseAllowedDir();
  // Adds the entry of one torrent file (a scan, or an upload just stored).
  void parseTorrentFile(const std::string& path);
  // Deletes a torrent (the index page, the login page's own torrents) by either of its hashes:
  // its file is archived to vorn_archive_dir when that is set, else deleted (either failure is
  // only logged); its allowed entry, the peers of each of its hashes and its tag entry go.
  // Completed counts and comments stay.
  void removeTorrent(std::string_view infoHash);
  // What a long scan runs between two files so that clients are served meanwhile: one pass of
  // the server without waiting. Set by the server once it exists.
  void setServePass(std::function<void()> pass) { servePass_ = std::move(pass); }
  // Writes the live settings back into the configuration store and saves vorn.cfg.
  void saveSettings();
  // Writes the XML dump of the peer table to vorn_dump_xml_file (replacing it whole).
  void dumpXml();
  std::string xmlDump();

  // Applies an announce that arrived over the tracker link.
  void applyRemoteAnnounce(const BDict& announce);
  // The same for an announce already read into a request (a cluster's record: info hash, peer
  // id, clientAddress, port, uploaded, downloaded, left and event), by the same rules.
  void applyRemoteAnnounce(const AnnounceRequest& request);
  // Called with every announce the tracker accepts, after its checks and before the peer table
  // changes, with the dictionary the link forwards (info_hash, ip, port, uploaded, downloaded,
  // left, peer_id, and event when given), which is the hook's to keep; never for an announce
  // applied from elsewhere.
  using AcceptedAnnounceHook = std::function<void(BDict&& announce)>;
  void setAcceptedAnnounceHook(AcceptedAnnounceHook hook) { acceptedHook_ = std::move(hook); }
  // Sets a torrent's completed count (one kept for several instances); nothing when the counts
  // are not kept.
  void setCompletedCount(std::string_view infoHash, std::int64_t count);

  // The unique-peer table: client address -> number of peer records from it.
  void addUniquePeer(std::string_view address);
  void removeUniquePeer(std::string_view address);
  // Rebuilds the table from the peer records; with a large peer table the recount runs on a
  // thread of its own, and the table it gives (with the changes made meanwhile) replaces the
  // live one at a later update; the client table then takes its counts over several updates
  // and its file is written from a thread of its own.
  void countUniquePeers();

  // True when a statistics file is configured (its table is then loaded); saveStats writes it
  // and is false when it could not.
  bool loadStats();
  bool saveStats();

  // The handler of a page; pages without one answer "404 Not Found".
  void setPage(Page page, PageHandler handler) { pages_[static_cast<std::size_t>(page)] = handler; }
  // Runs the handler of `page`, or answers "404 Not Found" when there is none.
  void servePage(Page page, HttpResponse& response, const PageRequest& request);

  // The link to other trackers (a link server or a link client), or null. Made at
  // construction by the installed link factory (setTrackerLinkFactory); setLink replaces it.
  void setLink(std::unique_ptr<TrackerLink> link);
  TrackerLink* link() const { return link_.get(); }

  const TrackerSettings& settings() const { return settings_; }
  const TrackerCounters& counters() const { return counters_; }
  const TrackerTimers& timers() const { return timers_; }
  TrackerCounters& counters() { return counters_; }
  const SaveRecord& saveRecord() const { return saveRecord_; }
  // Records one run of saveState: whether every file was written, and how long it took.
  void noteSave(bool written, double seconds);
  // Walks the torrents of the peer table (their kept figures, not their records).
  TrackerGauges gauges() const;

  // The peer table: every torrent's swarm, by info hash.
  const swarm::SwarmTable& swarms() const { return swarms_; }
  // The peer table as a value tree (info hash -> peer id -> record), a copy made at the edge.
  BDict peerTable() const;
  // One torrent's entry of that tree (its dictionary by peer id, or the value a state file
  // gave it); none when the torrent is not in the table.
  BValue peersOf(std::string_view infoHash) const;
  bool hasTorrent(std::string_view infoHash) const { return swarms_.find(infoHash) != nullptr; }
  // The time of the peer's last announce; false when the peer has none.
  bool lastAnnounce(std::string_view infoHash, std::string_view peerId, std::int64_t& time) const;
  // Sets a torrent's entry as a state file would (none removes the torrent, a dictionary gives
  // its peers, anything else is kept as it is), or one peer's value; the peers set so have no
  // time of a last announce, so expiry leaves them. The figures follow.
  void setTorrentValue(std::string_view infoHash, BValue value);
  void setPeerValue(std::string_view infoHash, std::string_view peerId, BValue value);
  // The completed counts, or null when they are not kept.
  BDict* completed();
  const UniquePeers& uniquePeers() const { return uniquePeers_; }
  // Seeders, leechers and the leechers' left of each torrent, kept in step with the peer table.
  const TorrentFigures& figures() const { return figures_; }
  BDict& peerListCache() { return peerListCache_; }
  // The number of entries in a torrent's compact reply cache.
  std::size_t compactCacheSize(std::string_view infoHash) const;
  // The allowed torrents, or null when every info hash is accepted.
  BDict* allowedTorrents() { return allowedTorrents_ ? &*allowedTorrents_ : nullptr; }
  // True when an announce for `infoHash` is accepted: every hash without an allowed list,
  // else the key of an allowed entry or the second hash of a listed hybrid torrent.
  bool isAllowedHash(std::string_view infoHash) const;
  // A listed hybrid torrent has one entry, under its v1 hash (its primary hash), while its
  // version 2 clients announce its v2 hash cut to 20 bytes (its second hash), a swarm of their
  // own. primaryHashOf gives the key of the entry a hash belongs to (`infoHash` itself when it
  // is no second hash); secondHashOf the second hash of a primary one, or empty.
  std::string_view primaryHashOf(std::string_view infoHash) const;
  std::string_view secondHashOf(std::string_view primaryHash) const;
  // The figures of a torrent by its primary hash: a hybrid's two swarms summed. `swarm` is
  // the primary hash's value in the peer table when the caller has it at hand (else it is
  // looked up).
  PeerFigures torrentFigures(std::string_view primaryHash, const swarm::Swarm* swarm = nullptr);
  BDict* globalTorrents() { return globalTorrents_ ? &*globalTorrents_ : nullptr; }
  BDict* clients() { return clients_ ? &*clients_ : nullptr; }
  const std::string& headerText() const { return headerText_; }
  const std::string& footerText() const { return footerText_; }

  std::int64_t now() const { return clock_(); }

  // --- The client table and its host-name lookups, and what the admin panel changes. ---
  // Counts one peer record of `address` in the client table, queueing its host-name lookup
  // when resolve_hostnames is on; called by the unique-peer bookkeeping while the table exists.
  void noteClient(std::string_view address);
  HostLookup& hostLookup() { return hostLookup_; }
  const HostLookup& hostLookup() const { return hostLookup_; }
  // The live settings, for the configuration editor; it applies what the tracker copies
  // elsewhere itself (the guest access of the accounts).
  TrackerSettings& editableSettings() { return settings_; }
  // --- end of the client table block ---

 private:
  // Client table entries recounted or encoded between two looks at the clock.
  static constexpr std::size_t kClientsPerLook = 1024;

  void loadState();
  void loadStateTree();
  void loadStatsAndLegacyCounts();
  // Makes the link server or link client that the configuration asks for.
  void createLink();
  void moveLegacyCompleted();
  void addTorrentEntry(const std::string& path, const BDict& torrent, const TorrentInfo& read,
                       const std::tm& written);
  // Empties the allowed torrents (`keep`) or drops the table, with the hybrids' hashes.
  void clearAllowedTorrents(bool keep);
  // Removes one swarm of the peer table with what is kept beside it.
  void removeSwarm(std::string_view infoHash);
  // The state files keep what a hybrid's second hash adds under keys of their own ("peers2",
  // "completed2" beside "peers", "completed"), so that readers of the older layout see one
  // torrent. Out: moves the second hashes' entries of file[key] to file[newKey] (made only
  // when there is one); In: moves them back, as loading and the end of a write do.
  void moveSecondHashesOut(BDict& file, std::string_view key, std::string_view newKey) const;
  void moveSecondHashesIn(BDict& file, std::string_view key, std::string_view newKey,
                          bool restored);
  // Encodes `file` into `path` with the second hashes' entries under their own keys (the
  // statistics file).
  bool writeStateDict(BDict& file, const std::string& path, bool peers);
  // The second hashes whose swarms the peer state file keeps under "peers2".
  std::vector<std::string> secondHashes() const;
  // Moves the entries of the state file's "peers2" into the swarms (start-up).
  void loadSecondSwarms();
  // Makes a torrent's swarm from its value in a state file.
  void loadTorrent(std::string_view infoHash, BValue value);
  // Records the announce in the torrent's swarm, which it gives. `replyPeers`: the size of the
  // compact reply that follows (0 for none), whose peers are fetched during the peer's lookup.
  swarm::Swarm& updatePeer(const AnnounceRequest& request, bool remote, std::size_t replyPeers = 0);
  // The periodic expiry pass runs a slice of its torrents at each update, so that no update
  // holds the main thread long; `budgetMicroseconds` 0 runs it to the end. True when done.
  void beginExpiry();
  bool continueExpiry(std::int64_t budgetMicroseconds);
  void finishExpiry();
  // Takes the background unique-peer recount when it is done (waiting for it when `wait`).
  void collectUniqueRebuild(bool wait);
  // Joins background writers that have finished.
  void collectBackgroundWork();
  // Gives the heap's free memory back to the system, on a thread of its own (releasePending_
  // stays set while the last release still runs).
  void releaseFreeMemory();
  // A snapshot of the peer table taken over several updates, for a writer off the main thread:
  // `start` runs when the snapshot begins (it copies what the writer reads beside the peer
  // table, so that the writer sees one moment) and gives what runs once the snapshot is
  // complete (which starts the writer's thread). Snapshots are taken one after another.
  enum class CaptureUse { kSave, kDump, kUniqueRecount };
  using CaptureReady = std::function<void(PeerTableSnapshot& snapshot)>;
  using CaptureStart = std::function<CaptureReady()>;
  void queueCapture(CaptureUse use, CaptureStart start);
  // Takes the snapshots a slice further for at most `budgetMicroseconds`; 0 completes every
  // one queued.
  void continueCapture(std::int64_t budgetMicroseconds);
  // True while a snapshot for `use` is queued or being taken.
  bool capturePending(CaptureUse use) const;
  void queueSave();
  void queueXmlDump();
  // Before an entry of the client table changes or is added: a save's snapshot still being
  // taken keeps the entry as it is (tracker/dict_capture.hpp).
  void clientChanging(std::string_view address);
  // Completes the client table's text of the snapshot being taken, before a change of every
  // entry.
  void finishClientCapture();
  // Begins the unique-peer recount off the main thread; false when it runs on this one.
  bool queueUniqueRecount();
  // countUniquePeers without a slice of the snapshot: the update that calls it takes that.
  void recountUniquePeers();
  // The recount on this thread: the small tables' and the fallback's.
  void recountOnThisThread();
  // Applies a background recount's counts to the client table and then takes the clients
  // file's text, for at most `budgetMicroseconds` (0 to the end); true when done.
  bool continueClientRecount(std::int64_t budgetMicroseconds);
  // Writes `text` as the clients file from a thread of its own, after the writers before.
  void writeClientsInBackground(std::string text);
  // Waits for the clients file's writer.
  void joinClientsWriter();
  // Removes the peer at flat position `flat` (else its odd entry) from the torrent's swarm.
  void removePeer(std::string_view infoHash, swarm::Swarm& torrent, std::ptrdiff_t flat,
                  std::string_view peerId);
  void refillCache(BList& cache, const swarm::Swarm& torrent);
  // Writes the peer state file from the current table (on this thread).
  bool writeStateFile();
  // Joins a background save and notes how it went.
  void joinSaver();
  // Refill a compact reply cache (IPv4 or IPv6) when it holds fewer than `wanted` entries;
  // give how many a reply takes.
  // (The entries leave the cache as replies draw them: see announce.cpp.)
  std::size_t fillCompactCache(swarm::Swarm& torrent, std::int64_t wanted);
  std::size_t fillCompactCache6(swarm::Swarm& torrent, std::int64_t wanted);
  // Appends the encoded compact peers string of a reply to `out`.
  void takeCompactPeers(swarm::Swarm& torrent, std::int64_t wanted, std::string& out);
  // Draws `count` entries (at most its size) from the IPv6 cache, which fillCompactCache6 has
  // filled, and appends them to `out`.
  void takeCompactPeers6(swarm::Swarm& torrent, std::size_t count, std::string& out);
  BList takeListPeers(BList& cache, std::int64_t wanted, bool noPeerId);

  Clock clock_;
  TrackerSettings settings_;
  TrackerCounters counters_;
  TrackerTimers timers_;
  SaveRecord saveRecord_;

  std::optional<BDict> allowedTorrents_;
  // The listed hybrids' hashes: second -> primary and primary -> second; kept with
  // allowedTorrents_.
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> primaryOfSecond_;
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> secondOfPrimary_;
  // The second hashes the state files held at start-up, until the first scan has listed them.
  std::unordered_map<std::string, bool, TextHash, std::equal_to<>> restoredSecond_;
  // The peer state file but its "peers" (which stays as an empty placeholder, for the order
  // of the keys): legacy "completed", and whatever else the file held.
  BDict stateDict_;
  std::optional<BDict> statsDict_;  // the statistics file: "completed"
  bool legacyCompleted_ = false;    // the completed counts live in stateDict_
  swarm::SwarmTable swarms_;        // the peer table
  BDict peerListCache_;
  TorrentFigures figures_;
  UniquePeers uniquePeers_;
  std::optional<BDict> clients_;
  std::optional<BDict> globalTorrents_;
  Accounts accounts_;
  std::string headerText_;
  std::string footerText_;
  std::unique_ptr<TrackerLink> link_;
  AcceptedAnnounceHook acceptedHook_;
  std::function<void()> servePass_;
  std::array<PageHandler, static_cast<std::size_t>(Page::kCount)> pages_{};
  // The background save: its thread, and whether it has finished and how it went.
  struct SaveOutcome {
    std::atomic<bool> done{false};
    bool written = false;  // set before `done`
    double seconds = 0;
  };
  platform::Thread saver_;
  std::shared_ptr<SaveOutcome> saveDone_;
  platform::Thread dumper_;
  std::shared_ptr<std::atomic<bool>> dumpDone_;
  // The snapshot being taken, and those waiting for it.
  struct Capture;
  std::unique_ptr<Capture> capture_;
  std::deque<std::pair<CaptureUse, CaptureStart>> waitingCaptures_;
  // The expiry pass in progress.
  std::optional<ExpiryPass> expiry_;
  // The up time at construction: the first expiry pass drops the peers not heard from since
  // (restored ones), as later passes drop those not heard from since the pass before.
  std::int64_t startedAt_ = 0;
  bool expiryBegun_ = false;
  // The flat records of the table the last state file and XML dump were written from: a large
  // file is replaced from a background writer even once the table is small.
  std::size_t savedRecords_ = 0;
  std::size_t dumpedRecords_ = 0;
  bool releasePending_ = false;  // free memory goes back to the system at the next update
  // ... on a thread of its own: the allocator's walk over its free memory takes tens of
  // milliseconds at 100,000 torrents
  platform::Thread releaser_;
  std::shared_ptr<std::atomic<bool>> releaseDone_;
  // ... and again once the background writers that shared the expired records are done
  bool releaseAfterBackground_ = false;
  // When the running update began (its steps share one budget); unset outside update().
  std::optional<std::chrono::steady_clock::time_point> updateStarted_;
  // What the running update leaves of its budget for the next step (at least a microsecond:
  // the step then takes one slice); the whole budget outside update().
  std::int64_t stepBudget() const;
  struct UniqueRebuild;
  std::unique_ptr<UniqueRebuild> uniqueRebuild_;
  struct ClientRecount;
  std::unique_ptr<ClientRecount> clientRecount_;
  // The clients file's text after a recount, taken over several updates, then its writer.
  std::unique_ptr<DictCapture> clientsText_;
  platform::Thread clientsWriter_;
  std::shared_ptr<std::atomic<bool>> clientsWriterDone_;
  // Set once the last writer of the clients file begun (a save or a recount's writer) has
  // written it: each writer waits for the one before, so that the files are written in order.
  std::shared_ptr<std::atomic<bool>> clientsWritten_ = std::make_shared<std::atomic<bool>>(true);
  bool uniqueRecountWanted_ = false;  // another recount follows the one running
  // Last, so that it is destroyed first: its worker stops before any table goes.
  HostLookup hostLookup_;
};

}  // namespace ostrel
