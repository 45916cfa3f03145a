// The state files: the peer state file (dfile), the statistics file and the client table.
#include <chrono>

#include "bencode/bcodec.hpp"
#include "core/log.hpp"
#include "tracker/tracker.hpp"

namespace ostrel {

BDict& Tracker::peers() {
  return *stateDict_.getDict("peers");
}

BDict* Tracker::completed() {
  if (legacyCompleted_) return stateDict_.getDict("completed");
  return statsDict_ ? statsDict_->getDict("completed") : nullptr;
}

void Tracker::loadState() {
  stateDict_ = BDict(decodeFile(settings_.dfile));
  if (stateDict_.getDict("peers") == nullptr) stateDict_.setItem("peers", BDict());
  moveSecondHashesIn(stateDict_, "peers", "peers2", true);
  moveSecondHashesIn(stateDict_, "completed", "completed2", true);

  // Restored peers count as never heard from: the first expiry pass drops every one of them that
  // has not announced again since start-up.
  BDict& torrents = peers();
  timeouts_.clear();
  timeouts_.reserve(torrents.size());
  for (std::size_t t = 0; t < torrents.size(); ++t) {
    BDict& times = *timeouts_.setItem(torrents.keyAt(t), BDict()).asDict();
    BDict* records = torrents.valueAt(t).asDict();
    if (records == nullptr) continue;
    times.reserve(records->size());
    for (std::size_t p = 0; p < records->size(); ++p) {
      times.setItem(records->keyAt(p), BLong(0));
      if (BDict* record = records->valueAt(p).asDict()) record->setItem("connected", BLong(0));
    }
  }
  figures_.rebuild(torrents);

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
    writeStateDict(stateDict_, settings_.dfile, true);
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

void Tracker::saveState() {
  const auto started = std::chrono::steady_clock::now();
  logDebug("tracker - saving dfile (%s)\n", settings_.dfile.c_str());
  bool written = writeStateDict(stateDict_, settings_.dfile, true);
  if (clients_ && !settings_.clientsFile.empty()) {
    logDebug("tracker - saving clients file (%s)\n", settings_.clientsFile.c_str());
    written = encodeToFile(*clients_, settings_.clientsFile) && written;
  }
  written = saveStats() && written;
  noteSave(written,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace ostrel
