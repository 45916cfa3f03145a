// The allowed directory: the scan that builds the allowed-torrents table from its ".torrent"
// files, and the reading of one torrent file into its entry.
#include <cstdio>
#include <ctime>
#include <vector>

#include "bencode/bcodec.hpp"
#include "core/log.hpp"
#include "platform/file_system.hpp"
#include "tracker/tracker.hpp"
#include "util/display_text.hpp"
#include "util/file_util.hpp"
#include "util/info_hash.hpp"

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

// The "info" dictionary of a torrent that holds a name and either a length or a list of files.
bool isCompleteInfo(const BDict& info) {
  std::int64_t length = 0;
  return info.getItem("name") != nullptr &&
         (info.getInteger("length", length) || info.getList("files") != nullptr);
}

}  // namespace

void Tracker::parseAllowedDir() {
  allowedTorrents_.emplace();
  std::vector<std::string> names;
  if (!platform::listTorrentFiles(settings_.allowedDir, names) || names.empty()) {
    logMessage("error parsing torrents - unable to open %s or no torrents found\n",
               settings_.allowedDir.c_str());
    return;
  }
  for (const std::string& name : names) {
    // Clients are served between two files, so a long scan does not hold them up.
    if (servePass_) servePass_();
    parseTorrentFile(settings_.allowedDir + name);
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
  } else if (!isCompleteInfo(*info)) {
    logMessage("error parsing torrent - %s has an incomplete or invalid info key, skipping\n",
               path.c_str());
  } else {
    addTorrentEntry(path, *dict, *info, written);
    return;
  }
  if (!settings_.deleteInvalid) return;
  if (settings_.archiveDir.empty()) {
    deleteFile(path);
  } else {
    archiveFile(path, settings_.archiveDir + nameInDirectory(path));
  }
}

void Tracker::addTorrentEntry(const std::string& path, const BDict& torrent, const BDict& info,
                              const std::tm& written) {
  const std::string infoHash = infoHashOf(torrent);
  if (!allowedTorrents_) allowedTorrents_.emplace();
  BValue* existing = allowedTorrents_->getItem(infoHash);
  if (existing == nullptr || !existing->isList()) {
    existing = &allowedTorrents_->setItem(infoHash, BList());
  }
  BList& entry = *existing->asList();
  entry.addItem(BString(nameInDirectory(path)));
  entry.addItem(BString(info.getItem("name")->toString()));
  entry.addItem(BString(addedText(written)));
  std::int64_t size = 0;
  if (info.getInteger("length", size)) {
    entry.addItem(BLong(size));
    entry.addItem(BInt(1));
  } else {
    const BList& files = *info.getList("files");
    for (const BValue& file : files) {
      std::int64_t length = 0;
      if (const BDict* fileDict = file.asDict();
          fileDict && fileDict->getInteger("length", length)) {
        size += length;
      }
    }
    entry.addItem(BLong(size));
    entry.addItem(BInt(static_cast<std::int32_t>(files.size())));
  }
  const BValue* comment = torrent.getItem("comment");
  entry.addItem(BString(comment == nullptr ? std::string() : comment->toString()));
  const BValue* announce = torrent.getItem("announce");
  const std::string announceUrl = announce == nullptr ? std::string() : announce->toString();
  if (announceUrl != settings_.forceAnnounceUrl) entry.addItem(BString(announceUrl));
  if (settings_.keepDead && !hasTorrent(infoHash)) swarms_.ensure(infoHash);
}

void Tracker::removeTorrent(std::string_view infoHash) {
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
  // The tag file is written only when tags change, not by the periodic save: without this the
  // entry of a deleted torrent would come back at the next start.
  if (accounts_.tags().getItem(infoHash) != nullptr) {
    accounts_.tags().delItem(infoHash);
    accounts_.saveTags();
  }
}

}  // namespace ostrel
