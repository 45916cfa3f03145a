// The state files: the peer state file (dfile), the statistics file and the client table.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "bencode/bcodec.hpp"
#include "core/log.hpp"
#include "platform/file_system.hpp"
#include "platform/thread.hpp"
#include "swarm/peer_value.hpp"
#include "tracker/peer_snapshot.hpp"
#include "tracker/state_reader.hpp"
#include "tracker/table_capture.hpp"
#include "tracker/tracker.hpp"

namespace ostrel {

namespace {

// What a background save writes, taken on the main thread: a copy of the peer state file's other
// entries, a snapshot of the peer table, the client table's text and a copy of the statistics.
struct StateSaveJob {
  std::string dfile;
  BDict rest;
  PeerTableSnapshot peers;
  std::vector<std::string> secondHashes;  // written under "peers2"
  std::string clientsFile;
  std::optional<std::string> clients;  // the client table's text (tracker/dict_capture.hpp)
  // The clients file is written once the writer before has written it; then `clientsWritten`.
  std::shared_ptr<std::atomic<bool>> clientsBefore;
  std::shared_ptr<std::atomic<bool>> clientsWritten;
  std::string statsFile;
  std::optional<BDict> stats;
};

// Each file is written to a temporary file that then replaces it, so that a save that fails
// leaves the last good file.
// True when every file was written.
bool runStateSave(StateSaveJob& job) {
  const std::string bytes = encodeStateFile(job.rest, job.peers, job.secondHashes);
  bool written = platform::replaceFileContents(job.dfile, bytes);
  if (!written) logMessage("tracker error - unable to open %s for writing\n", job.dfile.c_str());
  if (job.clients) {
    logDebug("tracker - saving clients file (%s)\n", job.clientsFile.c_str());
    while (!job.clientsBefore->load()) platform::sleepMilliseconds(1);
    if (!platform::replaceFileContents(job.clientsFile, *job.clients)) {
      logMessage("tracker error - unable to open %s for writing\n", job.clientsFile.c_str());
      written = false;
    }
    job.clients.reset();
    job.clientsWritten->store(true);
  }
  if (job.stats) {
    written = encodeToFile(*job.stats, job.statsFile) && written;
    logDebug("tracker - saving stats file (%s)\n", job.statsFile.c_str());
  }
  return written;
}

}  // namespace

BDict* Tracker::completed() {
  if (legacyCompleted_) return stateDict_.getDict("completed");
  return statsDict_ ? statsDict_->getDict("completed") : nullptr;
}

void Tracker::loadState() {
  swarms_.clear();
  figures_.clear();
  stateDict_ = BDict();
  // Restored peers count as never heard from: the first expiry pass drops every one of them that
  // has not announced again since start-up.
  std::string bytes;
  if (platform::readWholeFile(settings_.dfile, bytes) &&
      readStateFile(bytes, stateDict_, swarms_)) {
    swarms_.forEach([this](std::string_view infoHash, const swarm::Swarm& torrent) {
      figures_.recount(infoHash, torrent);
    });
  } else {
    loadStateTree();
  }
  loadSecondSwarms();
  moveSecondHashesIn(stateDict_, "completed", "completed2", true);
  loadStatsAndLegacyCounts();
}

// The general road: the whole file decoded into the value tree, then its peers moved into the
// swarms.
void Tracker::loadStateTree() {
  stateDict_ = BDict(decodeFile(settings_.dfile));
  BValue table = stateDict_.takeItem("peers");
  stateDict_.setItem("peers", BDict());
  if (BDict* torrents = table.asDict()) {
    for (std::size_t t = 0; t < torrents->size(); ++t) {
      loadTorrent(torrents->keyAt(t), std::move(torrents->valueAt(t)));
    }
  }
}

void Tracker::loadTorrent(std::string_view infoHash, BValue value) {
  swarm::Swarm& torrent = swarms_.ensure(infoHash);
  BDict* records = value.asDict();
  if (records == nullptr) {
    torrent.other() = std::move(value);
    return;
  }
  std::string address;
  for (std::size_t p = 0; p < records->size(); ++p) {
    BValue& peerValue = records->valueAt(p);
    if (BDict* record = peerValue.asDict()) record->setItem("connected", BLong(0));
    swarm::PeerRecord flat;
    flat.set(swarm::kTimed, true);
    flat.lastAnnounce = kNeverHeardFrom;
    if (swarm::recordOf(records->keyAt(p), peerValue, flat, address)) {
      torrent.add(flat, address);
    } else {
      swarm::OddPeer& peer = torrent.odd()[std::string(records->keyAt(p))];
      peer.value = std::move(peerValue);
      peer.timed = true;
      peer.lastAnnounce = kNeverHeardFrom;
    }
  }
  figures_.recount(infoHash, torrent);
}

// A hybrid's second hash keeps its swarm under "peers2", so that readers of the older layout
// see one torrent; it joins the table here. An entry under "peers" as well stays as it is.
void Tracker::loadSecondSwarms() {
  BValue moved = stateDict_.takeItem("peers2");
  BDict* table = moved.asDict();
  if (table == nullptr) return;
  for (std::size_t t = 0; t < table->size(); ++t) {
    const std::string hash(table->keyAt(t));
    restoredSecond_[hash] = true;
    if (!hasTorrent(hash)) loadTorrent(hash, std::move(table->valueAt(t)));
  }
}

void Tracker::loadStatsAndLegacyCounts() {
  legacyCompleted_ = false;
  statsDict_.reset();
  if (settings_.statsFile.empty()) {
    legacyCompleted_ = stateDict_.getDict("completed") != nullptr;
    return;
  }
  moveLegacyCompleted();
}

// With a statistics file configured, completed counts found in the peer state file move into
// the statistics file, and the peer state file is rewritten without them at once.
void Tracker::moveLegacyCompleted() {
  BValue legacy;
  if (stateDict_.getDict("completed") != nullptr) {
    legacy = stateDict_.takeItem("completed");
    writeStateFile();
  }
  loadStats();
  if (!legacy.isNone()) statsDict_->setItem("completed", std::move(legacy));
  if (statsDict_->getDict("completed") == nullptr) statsDict_->setItem("completed", BDict());
}

bool Tracker::loadStats() {
  if (settings_.statsFile.empty()) return false;
  if (!statsDict_) {
    statsDict_.emplace(loadDictFile(settings_.statsFile));
    moveSecondHashesIn(*statsDict_, "completed", "completed2", true);
  }
  return true;
}

bool Tracker::saveStats() {
  bool written = true;
  if (statsDict_ && !settings_.statsFile.empty()) {
    written = writeStateDict(*statsDict_, settings_.statsFile, false);
    logDebug("tracker - saving stats file (%s)\n", settings_.statsFile.c_str());
  }
  return written;
}

bool Tracker::writeStateFile() {
  savedRecords_ = swarms_.flatCount();
  PeerTableSnapshot snapshot = snapshotOf(swarms_);
  moveSecondHashesOut(stateDict_, "completed", "completed2");
  const std::string bytes = encodeStateFile(stateDict_, snapshot, secondHashes());
  moveSecondHashesIn(stateDict_, "completed", "completed2", false);
  if (!platform::replaceFileContents(settings_.dfile, bytes)) {
    logMessage("tracker error - unable to open %s for writing\n", settings_.dfile.c_str());
    return false;
  }
  return true;
}

void Tracker::saveState() {
  // A background save still taking its snapshot or writing finishes first, so that the files
  // are written in order.
  if (capturePending(CaptureUse::kSave)) continueCapture(0);
  joinSaver();
  const auto started = std::chrono::steady_clock::now();
  logDebug("tracker - saving dfile (%s)\n", settings_.dfile.c_str());
  // The client table's file is encoded and written on a thread of its own beside the state
  // file (a table of a million addresses takes about 200 ms): this thread waits for both and
  // changes neither table meanwhile.
  bool clientsWritten = true;
  platform::Thread clientsSaver;
  if (clients_ && !settings_.clientsFile.empty()) {
    // The recount's text not yet written is older than the table now; its writer goes first.
    clientsText_.reset();
    joinClientsWriter();
    logDebug("tracker - saving clients file (%s)\n", settings_.clientsFile.c_str());
    auto body = [this, &clientsWritten] {
      clientsWritten = encodeToFile(*clients_, settings_.clientsFile);
    };
    if (!clientsSaver.start(body)) body();
  }
  bool written = writeStateFile();
  if (clientsSaver.running()) clientsSaver.join();
  written = clientsWritten && written;
  written = saveStats() && written;
  noteSave(written,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

bool Tracker::saving() const {
  return (saver_.running() && saveDone_ && !saveDone_->done.load()) ||
         capturePending(CaptureUse::kSave);
}

void Tracker::joinSaver() {
  if (!saver_.running()) return;
  saver_.join();
  noteSave(saveDone_->written, saveDone_->seconds);
}

void Tracker::saveStateInBackground() {
  queueSave();
  continueCapture(kStepBudgetMicroseconds);
}

void Tracker::queueSave() {
  if (saving()) {
    logMessage("tracker - the last save is still being written: this one is left out\n");
    return;
  }
  joinSaver();
  // What the save reads beside the peer table is copied when its snapshot begins, so that the
  // file holds one moment.
  queueCapture(CaptureUse::kSave, [this]() -> CaptureReady {
    logDebug("tracker - saving dfile (%s)\n", settings_.dfile.c_str());
    savedRecords_ = swarms_.flatCount();
    auto job = std::make_shared<StateSaveJob>();
    job->dfile = settings_.dfile;
    job->rest = BDict(stateDict_.copy());
    moveSecondHashesOut(job->rest, "completed", "completed2");
    job->secondHashes = secondHashes();
    // The client table is encoded over the updates of the peer snapshot, as it is now.
    std::shared_ptr<DictCapture> clients;
    if (clients_ && !settings_.clientsFile.empty()) {
      job->clientsFile = settings_.clientsFile;
      clients = std::make_shared<DictCapture>(*clients_);
      capture_->clients = clients;
      // A recount's text not yet written is older than this one: this save writes the file.
      clientsText_.reset();
      job->clientsBefore = std::move(clientsWritten_);
      job->clientsWritten = std::make_shared<std::atomic<bool>>(false);
      clientsWritten_ = job->clientsWritten;
    }
    if (statsDict_ && !settings_.statsFile.empty()) {
      job->statsFile = settings_.statsFile;
      job->stats.emplace(statsDict_->copy());
      moveSecondHashesOut(*job->stats, "completed", "completed2");
    }
    return [this, job = std::move(job), clients](PeerTableSnapshot& snapshot) mutable {
      job->peers = std::move(snapshot);
      if (clients) job->clients.emplace(clients->take());
      saveDone_ = std::make_shared<SaveOutcome>();
      std::shared_ptr<SaveOutcome> done = saveDone_;
      // The job is released on the saving thread, before it reports that it is done: the
      // records it shared are then the table's own again. Its outcome is noted when the
      // thread is joined. (Each copy of the body shares the one holder of the job.)
      auto holder = std::make_shared<std::shared_ptr<StateSaveJob>>(std::move(job));
      auto body = [holder, done] {
        const auto started = std::chrono::steady_clock::now();
        std::shared_ptr<StateSaveJob> job = std::move(*holder);
        done->written = runStateSave(*job);
        releaseSnapshot(job->peers);
        job.reset();
        done->seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        done->done.store(true);
      };
      if (!saver_.start(inBackground(body))) {
        logMessage("tracker error - unable to start the saving thread: saving on this one\n");
        body();
      }
    };
  });
}

// ---- The peer table at its edge: conversions to and from the value tree. ----

BDict Tracker::peerTable() const {
  BDict table;
  for (const auto& entry : swarms_.sorted()) {
    table.setItem(entry.infoHash, swarm::valueOf(*entry.swarm));
  }
  return table;
}

BValue Tracker::peersOf(std::string_view infoHash) const {
  const swarm::Swarm* torrent = swarms_.find(infoHash);
  return torrent == nullptr ? BValue() : swarm::valueOf(*torrent);
}

bool Tracker::lastAnnounce(std::string_view infoHash, std::string_view peerId,
                           std::int64_t& time) const {
  const swarm::Swarm* torrent = swarms_.find(infoHash);
  if (torrent == nullptr) return false;
  if (const std::ptrdiff_t at = torrent->find(peerId); at >= 0) {
    const swarm::PeerRecord& record = torrent->record(static_cast<std::size_t>(at));
    if (!record.has(swarm::kTimed)) return false;
    time = std::max<std::int64_t>(record.lastAnnounce, 0);
    return true;
  }
  auto odd = torrent->odd().find(peerId);
  if (odd == torrent->odd().end() || !odd->second.timed) return false;
  time = std::max<std::int64_t>(odd->second.lastAnnounce, 0);  // restored peers show 0
  return true;
}

void Tracker::setTorrentValue(std::string_view infoHash, BValue value) {
  if (value.isNone()) {
    swarms_.erase(infoHash);
    figures_.erase(infoHash);
    return;
  }
  swarms_.erase(infoHash);
  swarm::Swarm& torrent = swarms_.ensure(infoHash);
  if (BDict* records = value.asDict()) {
    for (std::size_t p = 0; p < records->size(); ++p) {
      setPeerValue(infoHash, records->keyAt(p), std::move(records->valueAt(p)));
    }
  } else {
    torrent.other() = std::move(value);
  }
  figures_.recount(infoHash, torrent);
}

void Tracker::setPeerValue(std::string_view infoHash, std::string_view peerId, BValue value) {
  swarm::Swarm& torrent = swarms_.ensure(infoHash);
  if (!torrent.other().isNone()) torrent.other() = BValue();
  removePeer(infoHash, torrent, torrent.find(peerId), peerId);
  swarm::PeerRecord record;
  std::string address;
  figures_.enter(infoHash, peerShareOf(value), true);
  if (swarm::recordOf(peerId, value, record, address)) {
    torrent.add(record, address);
  } else {
    torrent.odd()[std::string(peerId)].value = std::move(value);
  }
  torrent.replyCache().clear();
}

}  // namespace ostrel
