// The allowed directory: the scan that builds the allowed-torrents table from its ".torrent"
// files, the reading of one torrent file (version 1, version 2 or hybrid) into its entry, and
// the second hashes of the hybrid torrents listed.
#include <atomic>
#include <cstdio>
#include <ctime>
#include <vector>

#include "bencode/bcodec.hpp"
#include "core/log.hpp"
#include "platform/file_system.hpp"
#include "platform/memory.hpp"
#include "platform/thread.hpp"
#include "tracker/torrent_info.hpp"
#include "tracker/tracker.hpp"
#include "util/display_text.hpp"
#include "util/file_util.hpp"

namespace ostrel {

namespace {

std::string addedText(const std::tm& time) {
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", time.tm_year + 1900,
                time.tm_mon + 1, time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec);
  return text;
}

// The name of a file in a directory of this system: what follows the last path separator. (The
// display rule of fileNameOf also cuts at a backslash, which on a POSIX system is a character of
// the name: a file "a\b.torrent" would then stand for "b.torrent", and deleting the torrent would
// delete that other file.)
std::string nameInDirectory(std::string_view path) {
  const std::size_t separator = path.rfind(platform::kPathSeparator);
  return std::string(separator == std::string_view::npos ? path : path.substr(separator + 1));
}

}  // namespace

void Tracker::clearAllowedTorrents(bool keep) {
  if (keep) {
    allowedTorrents_.emplace();
  } else {
    allowedTorrents_.reset();
  }
  primaryOfSecond_.clear();
  secondOfPrimary_.clear();
}

void Tracker::parseAllowedDir() {
  // Clients are served between two files, so a long scan does not hold them up; with a serve
  // pass the old table also goes a slice at a time between two passes (freeing 100,000 entries
  // at once held the main thread for tens of milliseconds), and a large directory (as large as
  // the last scan found it) is listed on a thread of its own (a stat of every file, 0.2 s for
  // 100,000) while the passes go on.
  constexpr std::size_t kListedOnAThread = 1000;
  const bool large = allowedTorrents_ && allowedTorrents_->size() >= kListedOnAThread;
  BDict retired;
  if (servePass_ && allowedTorrents_) retired = std::move(*allowedTorrents_);
  const auto retireSome = [&retired] {
    constexpr std::size_t kEntriesPerPass = 256;
    if (retired.isEmpty()) return;
    for (std::size_t n = 0; n < kEntriesPerPass && !retired.isEmpty(); ++n) {
      retired.eraseAt(retired.size() - 1);
    }
    // What the slice freed is folded now, not all at once with the table's last block.
    platform::foldFreedBlocks();
  };
  clearAllowedTorrents(true);
  std::vector<std::string> names;
  bool listed = false;
  std::atomic<bool> done{false};
  platform::Thread lister;
  const std::string directory = settings_.allowedDir;  // a pass may change the settings
  if (servePass_ && large && lister.start([&] {
        listed = platform::listTorrentFiles(directory, names);
        done.store(true);
      })) {
    while (!done.load()) {
      servePass_();
      if (retired.isEmpty()) {
        platform::sleepMilliseconds(1);
      } else {
        retireSome();
      }
    }
    lister.join();
  } else {
    listed = platform::listTorrentFiles(directory, names);
  }
  if (!listed || names.empty()) {
    logMessage("error parsing torrents - unable to open %s or no torrents found\n",
               directory.c_str());
  }
  for (const std::string& name : names) {
    if (servePass_) servePass_();
    retireSome();
    parseTorrentFile(directory + name);
  }
  while (!retired.isEmpty()) {
    servePass_();
    retireSome();
  }
}

void Tracker::parseTorrentFile(const std::string& path) {
  std::tm written{};
  if (!platform::fileLastWriteTime(path, written)) {
    logMessage("error parsing torrent - unable to open %s for reading\n", path.c_str());
    return;
  }
  BValue torrent = decodeFile(path);
  const BDict* dict = torrent.asDict();
  const BDict* info = dict == nullptr ? nullptr : dict->getDict("info");
  if (dict == nullptr) {
    logMessage(
        "error parsing torrent - %s is not a valid bencoded dictionary or unable to decode, "
        "skipping\n",
        path.c_str());
  } else if (info == nullptr) {
    logMessage(
        "error parsing torrent - %s doesn't have an info key or info is not a valid bencoded "
        "dictionary, skipping\n",
        path.c_str());
  } else if (TorrentInfo read; !readTorrentInfo(*info, read)) {
    logMessage("error parsing torrent - %s has an incomplete or invalid info key, skipping\n",
               path.c_str());
  } else {
    addTorrentEntry(path, *dict, read, written);
    return;
  }
  if (!settings_.deleteInvalid) return;
  if (settings_.archiveDir.empty()) {
    deleteFile(path);
  } else {
    archiveFile(path, settings_.archiveDir + nameInDirectory(path));
  }
}

void Tracker::addTorrentEntry(const std::string& path, const BDict& torrent,
                              const TorrentInfo& read, const std::tm& written) {
  const std::string infoHash = read.primaryHash();
  const std::string secondHash = read.secondHash();
  if (!allowedTorrents_) allowedTorrents_.emplace();
  BValue* existing = allowedTorrents_->getItem(infoHash);
  if (existing == nullptr || !existing->isList()) {
    existing = &allowedTorrents_->setItem(infoHash, BList());
  }
  if (!secondHash.empty()) {
    primaryOfSecond_[secondHash] = infoHash;
    secondOfPrimary_[infoHash] = secondHash;
  }
  BList& entry = *existing->asList();
  entry.addItem(BString(nameInDirectory(path)));
  entry.addItem(BString(read.name));
  entry.addItem(BString(addedText(written)));
  entry.addItem(BLong(read.size));
  entry.addItem(BInt(read.files));
  const BValue* comment = torrent.getItem("comment");
  entry.addItem(BString(comment == nullptr ? std::string() : comment->toString()));
  const BValue* announce = torrent.getItem("announce");
  const std::string announceUrl = announce == nullptr ? std::string() : announce->toString();
  if (announceUrl != settings_.forceAnnounceUrl) entry.addItem(BString(announceUrl));
  if (!settings_.keepDead) return;
  for (const std::string& hash : {infoHash, secondHash}) {
    if (!hash.empty() && !hasTorrent(hash)) swarms_.ensure(hash);
  }
}

bool Tracker::isAllowedHash(std::string_view infoHash) const {
  return !allowedTorrents_ || allowedTorrents_->getItem(infoHash) != nullptr ||
         primaryOfSecond_.find(infoHash) != primaryOfSecond_.end();
}

std::string_view Tracker::primaryHashOf(std::string_view infoHash) const {
  // Most trackers list no hybrid: the index page asks this for every row.
  if (primaryOfSecond_.empty()) return infoHash;
  const auto found = primaryOfSecond_.find(infoHash);
  return found == primaryOfSecond_.end() ? infoHash : std::string_view(found->second);
}

std::string_view Tracker::secondHashOf(std::string_view primaryHash) const {
  if (secondOfPrimary_.empty()) return {};
  const auto found = secondOfPrimary_.find(primaryHash);
  return found == secondOfPrimary_.end() ? std::string_view() : std::string_view(found->second);
}

PeerFigures Tracker::torrentFigures(std::string_view primaryHash, const swarm::Swarm* swarm) {
  const auto swarmOf = [this](std::string_view infoHash) {
    const swarm::Swarm* found = swarms_.find(infoHash);
    return found != nullptr && found->other().isNone() ? found : nullptr;
  };
  PeerFigures sum = figures_.of(primaryHash, swarm != nullptr ? swarm : swarmOf(primaryHash));
  const std::string_view second = secondHashOf(primaryHash);
  if (second.empty()) return sum;
  const PeerFigures more = figures_.of(second, swarmOf(second));
  sum.records += more.records;
  sum.seeders += more.seeders;
  sum.leechers += more.leechers;
  sum.narrowSeeders += more.narrowSeeders;
  sum.narrowLeechers += more.narrowLeechers;
  sum.leftSum += more.leftSum;
  return sum;
}

void Tracker::removeTorrent(std::string_view anyHash) {
  // Either hash of a hybrid removes the whole torrent: its entry and both swarms.
  const std::string infoHash(primaryHashOf(anyHash));
  const std::string secondHash(secondHashOf(infoHash));
  if (!secondHash.empty()) {
    removeSwarm(secondHash);
    primaryOfSecond_.erase(secondHash);
    secondOfPrimary_.erase(infoHash);
  }
  if (allowedTorrents_) {
    const BList* entry = allowedTorrents_->getList(infoHash);
    if (entry != nullptr && entry->size() >= 6) {
      const std::string fileName = (*entry)[0].toString();
      const std::string path = settings_.allowedDir + fileName;
      if (settings_.archiveDir.empty()) {
        deleteFile(path);
      } else {
        archiveFile(path, settings_.archiveDir + fileName);
      }
    }
    allowedTorrents_->delItem(infoHash);
  }
  removeSwarm(infoHash);
  // The tag file is written only when tags change, not by the periodic save: without this the
  // entry of a deleted torrent would come back at the next start.
  if (accounts_.tags().getItem(infoHash) != nullptr) {
    accounts_.tags().delItem(infoHash);
    accounts_.saveTags();
  }
}

void Tracker::removeSwarm(std::string_view infoHash) {
  if (const swarm::Swarm* torrent = swarms_.find(infoHash);
      torrent != nullptr && settings_.countUniquePeers) {
    swarm::AddressText buffer;
    for (std::size_t p = 0; p < torrent->flatCount(); ++p) {
      removeUniquePeer(torrent->addressOf(torrent->record(p), buffer));
    }
    for (const auto& entry : torrent->odd()) {
      if (const BDict* record = entry.second.value.asDict()) {
        if (const BString* ip = record->getString("ip")) removeUniquePeer(ip->bytes());
      }
    }
  }
  swarms_.erase(infoHash);
  figures_.erase(infoHash);
  peerListCache_.delItem(infoHash);
}

std::vector<std::string> Tracker::secondHashes() const {
  std::vector<std::string> hashes;
  for (const auto& entry : primaryOfSecond_) hashes.push_back(entry.first);
  for (const auto& entry : restoredSecond_) {
    if (primaryOfSecond_.find(entry.first) == primaryOfSecond_.end()) {
      hashes.push_back(entry.first);
    }
  }
  return hashes;
}

void Tracker::moveSecondHashesOut(BDict& file, std::string_view key,
                                  std::string_view newKey) const {
  BDict* table = file.getDict(key);
  if (table == nullptr) return;
  // Looked up by the few second hashes, not by walking the whole table.
  BDict moved;
  const auto take = [&](const std::string& hash) {
    if (table->getItem(hash) != nullptr && moved.getItem(hash) == nullptr) {
      moved.setItem(hash, table->takeItem(hash));
    }
  };
  for (const auto& entry : primaryOfSecond_) take(entry.first);
  for (const auto& entry : restoredSecond_) take(entry.first);
  if (!moved.isEmpty()) file.setItem(newKey, std::move(moved));
}

void Tracker::moveSecondHashesIn(BDict& file, std::string_view key, std::string_view newKey,
                                 bool restored) {
  if (file.getDict(newKey) == nullptr) {
    if (file.getItem(newKey) != nullptr) file.delItem(newKey);
    return;
  }
  BValue movedValue = file.takeItem(newKey);
  BDict& moved = *movedValue.asDict();
  if (file.getDict(key) == nullptr) file.setItem(key, BDict());
  BDict& table = *file.getDict(key);
  for (std::size_t i = 0; i < moved.size(); ++i) {
    const std::string hash(moved.keyAt(i));
    if (restored) restoredSecond_[hash] = true;
    // An entry under the older key as well (written by an older reader) stays as it is.
    if (table.getItem(hash) == nullptr) table.setItem(hash, std::move(moved.valueAt(i)));
  }
}

bool Tracker::writeStateDict(BDict& file, const std::string& path, bool peers) {
  if (peers) moveSecondHashesOut(file, "peers", "peers2");
  moveSecondHashesOut(file, "completed", "completed2");
  const bool written = encodeToFile(file, path);
  if (peers) moveSecondHashesIn(file, "peers", "peers2", false);
  moveSecondHashesIn(file, "completed", "completed2", false);
  return written;
}

}  // namespace ostrel
