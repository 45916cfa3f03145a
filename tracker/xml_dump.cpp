// The XML dump of the peer table, for programs that read the tracker's state.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "platform/file_system.hpp"
#include "tracker/peer_snapshot.hpp"
#include "tracker/table_capture.hpp"
#include "tracker/tracker.hpp"
#include "tracker/xml_dump.hpp"
#include "util/text_codec.hpp"  // hashToHex

namespace ostrel {

namespace {

// Text for an XML attribute value: the markup characters as entities, line ends as character
// references, and the control bytes XML 1.0 does not allow left out.
std::string xmlEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '&':
        escaped += "&amp;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\n':
        escaped += "&#10;";
        break;
      case '\r':
        escaped += "&#13;";
        break;
      case '\t':
        escaped += c;
        break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20) escaped += c;
    }
  }
  return escaped;
}

void appendAttribute(std::string& xml, const char* name, std::string_view value) {
  xml.append(" ").append(name).append("=\"").append(value).append("\"");
}

// The attributes of a torrent from its allowed-directory entry: file name, name, added, size,
// file count.
void appendTorrentFileAttributes(std::string& xml, const BList& entry) {
  static constexpr const char* kNames[] = {"filename", "name", "added", "size", "files"};
  for (std::size_t i = 0; i < 5 && i < entry.size(); ++i) {
    const std::string text = entry[i].toString();
    appendAttribute(xml, kNames[i], i < 2 ? xmlEscape(text) : text);
  }
}

void appendTagAttributes(std::string& xml, const BDict& tag) {
  static constexpr std::pair<const char*, const char*> kKeys[] = {
      {"tag", "tag"}, {"name", "uploadname"}, {"uploader", "uploader"}};
  for (const auto& [key, attribute] : kKeys) {
    if (const BValue* value = tag.getItem(key)) {
      appendAttribute(xml, attribute, xmlEscape(value->toString()));
    }
  }
}

void appendPeer(std::string& xml, std::string_view peerId, const BDict& record, std::int64_t now) {
  xml.append("<peer id=\"").append(hashToHex(peerId)).append("\"");
  if (const BValue* ip = record.getItem("ip")) appendAttribute(xml, "ip", ip->toString());
  for (const char* key : {"uploaded", "downloaded"}) {
    if (const BValue* value = record.getItem(key)) appendAttribute(xml, key, value->toString());
  }
  std::int64_t number = 0;
  if (record.getInteger("left", number)) appendAttribute(xml, "left", std::to_string(number));
  if (record.getInteger("connected", number)) {
    appendAttribute(xml, "connected", std::to_string(now - number));
  }
  if (const BValue* hop = record.getItem("hop")) appendAttribute(xml, "hop", hop->toString());
  xml.append(" />\n");
}

void appendFlatPeer(std::string& xml, const swarm::PeerRecord& record, std::string_view address,
                    std::int64_t now) {
  xml.append("<peer id=\"").append(hashToHex(record.id())).append("\"");
  appendAttribute(xml, "ip", address);
  appendAttribute(xml, "uploaded", std::to_string(record.uploaded));
  appendAttribute(xml, "downloaded", std::to_string(record.downloaded));
  appendAttribute(xml, "left", std::to_string(record.left));
  appendAttribute(xml, "connected", std::to_string(now - record.connected));
  if (record.has(swarm::kHop)) appendAttribute(xml, "hop", "0");
  xml.append(" />\n");
}

// "<peers>" (or the element `name`) with the peers of one torrent in peer-id order: the flat
// records and those kept as values.
void appendPeers(std::string& xml, const char* name, const PeerTableSnapshot::Torrent& torrent,
                 std::int64_t now) {
  const swarm::RecordArray& records = torrent.records->records;
  if (records.empty() && torrent.odd.empty()) {
    xml.append("<").append(name).append(" />\n");
    return;
  }
  std::vector<std::uint32_t> order(records.size());
  for (std::uint32_t p = 0; p < order.size(); ++p) order[p] = p;
  std::sort(order.begin(), order.end(), [&records](std::uint32_t a, std::uint32_t b) {
    return records[a].id() < records[b].id();
  });
  xml.append("<").append(name).append(">\n");
  swarm::AddressText buffer;
  std::size_t o = 0;
  auto appendOdd = [&](std::size_t index) {
    if (const BDict* record = torrent.odd[index].second.asDict()) {
      appendPeer(xml, torrent.odd[index].first, *record, now);
    }
  };
  for (const std::uint32_t position : order) {
    const swarm::PeerRecord& record = records[position];
    for (; o < torrent.odd.size() && std::string_view(torrent.odd[o].first) < record.id(); ++o) {
      appendOdd(o);
    }
    appendFlatPeer(xml, record, swarm::addressOf(*torrent.records, record, buffer), now);
  }
  for (; o < torrent.odd.size(); ++o) appendOdd(o);
  xml.append("</").append(name).append(">\n");
}

}  // namespace

// A hybrid torrent is one element under its primary hash; what its second hash adds is in
// attributes and an element of their own ("hash2", "completed2", "<peers2>"), which readers of
// the older layout pass over.
std::string xmlDumpOf(PeerTableSnapshot& snapshot, const XmlDumpTables& tables, std::int64_t now) {
  sortSnapshot(snapshot);
  const bool hybrids = tables.primaryOfSecond != nullptr && !tables.primaryOfSecond->empty();
  std::unordered_map<std::string_view, std::size_t> positions;
  if (hybrids) {
    for (std::size_t t = 0; t < snapshot.torrents.size(); ++t) {
      positions.emplace(snapshot.infoHash(snapshot.torrents[t]), t);
    }
  }
  const auto find = [&](std::string_view infoHash) -> const PeerTableSnapshot::Torrent* {
    auto found = positions.find(infoHash);
    return found == positions.end() ? nullptr : &snapshot.torrents[found->second];
  };
  const auto primaryOf = [&](std::string_view infoHash) -> std::string_view {
    if (!hybrids) return infoHash;
    auto found = tables.primaryOfSecond->find(infoHash);
    return found == tables.primaryOfSecond->end() ? infoHash : std::string_view(found->second);
  };
  const auto secondOf = [&](std::string_view infoHash) -> std::string_view {
    if (!hybrids || tables.secondOfPrimary == nullptr) return {};
    auto found = tables.secondOfPrimary->find(infoHash);
    return found == tables.secondOfPrimary->end() ? std::string_view()
                                                  : std::string_view(found->second);
  };
  std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<torrents>\n";
  for (const PeerTableSnapshot::Torrent& own : snapshot.torrents) {
    const std::string_view key = snapshot.infoHash(own);
    const std::string_view infoHash = primaryOf(key);
    const PeerTableSnapshot::Torrent* torrent = infoHash == key ? &own : find(infoHash);
    // The second hash's swarm goes with its primary one, where that is in the table.
    if (infoHash != key && torrent != nullptr) continue;
    xml.append("<torrent hash=\"").append(hashToHex(infoHash)).append("\"");
    if (tables.allowed != nullptr) {
      const BList* entry = tables.allowed->getList(infoHash);
      if (entry != nullptr && entry->size() >= 6) appendTorrentFileAttributes(xml, *entry);
    }
    if (const BValue* count =
            tables.completed == nullptr ? nullptr : tables.completed->getItem(infoHash)) {
      appendAttribute(xml, "completed", count->toString());
    }
    if (const BDict* tag = tables.tags == nullptr ? nullptr : tables.tags->getDict(infoHash)) {
      appendTagAttributes(xml, *tag);
    }
    const std::string_view second = secondOf(infoHash);
    if (!second.empty()) {
      appendAttribute(xml, "hash2", hashToHex(second));
      if (const BValue* count =
              tables.completed == nullptr ? nullptr : tables.completed->getItem(second)) {
        appendAttribute(xml, "completed2", count->toString());
      }
    }
    xml.append(">\n");
    if (torrent != nullptr && torrent->records != nullptr) appendPeers(xml, "peers", *torrent, now);
    if (!second.empty()) {
      const PeerTableSnapshot::Torrent* more = find(second);
      if (more != nullptr && more->records != nullptr) appendPeers(xml, "peers2", *more, now);
    }
    xml.append("</torrent>\n");
  }
  xml.append("</torrents>\n");
  return xml;
}

std::string Tracker::xmlDump() {
  const XmlDumpTables tables{allowedTorrents_ ? &*allowedTorrents_ : nullptr, completed(),
                             &accounts_.tags(), &primaryOfSecond_, &secondOfPrimary_};
  PeerTableSnapshot snapshot = snapshotOf(swarms_);
  return xmlDumpOf(snapshot, tables, now());
}

void Tracker::dumpXmlInBackground() {
  queueXmlDump();
  continueCapture(kStepBudgetMicroseconds);
}

void Tracker::queueXmlDump() {
  if (capturePending(CaptureUse::kDump) || (dumper_.running() && !dumpDone_->load())) {
    logMessage("tracker - the last XML dump is still being written: this one is left out\n");
    return;
  }
  if (dumper_.running()) dumper_.join();
  // What the dump reads of the tables beside the peers (a torrent's allowed entry, completed
  // count and tag) is copied torrent by torrent as the snapshot takes the torrent, for its
  // hashes alone: a whole copy of 100,000 allowed torrents at the start held the main thread for
  // tens of milliseconds. A torrent is taken before its peers change, and an announce changes
  // the peers before the completed count, so the counts are those of the snapshot's moment.
  struct Entries {
    std::vector<std::pair<std::string, BValue>> entries;
    // The dictionary of the entries, built on the dumping thread.
    BDict toDict() {
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      BDict dict;
      dict.reserve(entries.size());
      for (auto& [key, value] : entries) {
        if (dict.size() == 0 || dict.keyAt(dict.size() - 1) != key) {
          dict.setItem(key, std::move(value));
        }
      }
      entries.clear();
      return dict;
    }
  };
  struct Job {
    PeerTableSnapshot snapshot;
    bool hasAllowed = false;
    bool hasCompleted = false;
    Entries allowed;
    Entries completed;
    Entries tags;
    std::string path;
    std::int64_t now = 0;
    HashPairs primaryOfSecond;
    HashPairs secondOfPrimary;
  };
  queueCapture(CaptureUse::kDump, [this]() -> CaptureReady {
    dumpedRecords_ = swarms_.flatCount();
    auto job = std::make_shared<Job>();
    job->hasAllowed = allowedTorrents_.has_value();
    job->hasCompleted = completed() != nullptr;
    job->path = settings_.dumpXmlFile;
    job->primaryOfSecond = primaryOfSecond_;
    job->secondOfPrimary = secondOfPrimary_;
    job->now = now();
    // A hybrid's element shows both hashes' entries: those of the torrent's primary hash and
    // of its second one are taken with either swarm.
    capture_->alongside = [this, job = job.get()](std::string_view infoHash) {
      std::string_view primary = infoHash;
      if (auto found = job->primaryOfSecond.find(infoHash); found != job->primaryOfSecond.end()) {
        primary = found->second;
      }
      std::string_view second;
      if (auto found = job->secondOfPrimary.find(primary); found != job->secondOfPrimary.end()) {
        second = found->second;
      }
      const BDict* counts = completed();
      for (const std::string_view hash : {primary, second}) {
        if (hash.empty()) continue;
        if (allowedTorrents_) {
          if (const BValue* entry = allowedTorrents_->getItem(hash)) {
            job->allowed.entries.emplace_back(std::string(hash), entry->copy());
          }
        }
        if (const BValue* count = counts == nullptr ? nullptr : counts->getItem(hash)) {
          job->completed.entries.emplace_back(std::string(hash), count->copy());
        }
        if (const BValue* tag = accounts_.tags().getItem(hash)) {
          job->tags.entries.emplace_back(std::string(hash), tag->copy());
        }
      }
    };
    return [this, job = std::move(job)](PeerTableSnapshot& snapshot) mutable {
      job->snapshot = std::move(snapshot);
      dumpDone_ = std::make_shared<std::atomic<bool>>(false);
      // Released on the dumping thread, as the save's job is.
      auto holder = std::make_shared<std::shared_ptr<Job>>(std::move(job));
      auto body = [holder, done = dumpDone_] {
        std::shared_ptr<Job> job = std::move(*holder);
        {
          // The text and the tables go before `done` is set: freeing them takes long, and a
          // join waits for what the thread still does.
          const BDict allowed = job->allowed.toDict();
          const BDict completed = job->completed.toDict();
          const BDict tags = job->tags.toDict();
          const XmlDumpTables tables{job->hasAllowed ? &allowed : nullptr,
                                     job->hasCompleted ? &completed : nullptr, &tags,
                                     &job->primaryOfSecond, &job->secondOfPrimary};
          const std::string xml = xmlDumpOf(job->snapshot, tables, job->now);
          if (!platform::replaceFileContents(job->path, xml)) {
            logMessage("tracker error - unable to open %s for writing\n", job->path.c_str());
          }
        }
        releaseSnapshot(job->snapshot);
        job.reset();
        done->store(true);
      };
      if (!dumper_.start(inBackground(body))) {
        logMessage("tracker error - unable to start the dumping thread: dumping on this one\n");
        body();
      }
    };
  });
}

void Tracker::collectBackgroundWork() {
  if (saver_.running() && saveDone_->done.load()) joinSaver();
  if (dumper_.running() && dumpDone_->load()) dumper_.join();
  if (releaser_.running() && releaseDone_->load()) releaser_.join();
  if (releaseAfterBackground_ && !saver_.running() && !dumper_.running() && !uniqueRebuild_ &&
      !capture_ && waitingCaptures_.empty()) {
    releaseAfterBackground_ = false;
    releasePending_ = true;
  }
}

void Tracker::dumpXml() {
  dumpedRecords_ = swarms_.flatCount();
  const std::string xml = xmlDump();
  if (!platform::replaceFileContents(settings_.dumpXmlFile, xml)) {
    logMessage("tracker error - unable to open %s for writing\n", settings_.dumpXmlFile.c_str());
  }
}

}  // namespace ostrel
