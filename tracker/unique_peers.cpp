// The unique-peer table: how many peer records carry each client address.
#include <algorithm>
#include <vector>

#include "bencode/bcodec.hpp"
#include "core/log.hpp"
#include "tracker/peer_snapshot.hpp"
#include "tracker/tracker.hpp"
#include "tracker/unique_rebuild.hpp"

namespace ostrel {

namespace {

void countAddresses(const PeerTableSnapshot& snapshot, UniquePeers& counts) {
  for (const PeerTableSnapshot::Torrent& torrent : snapshot.torrents) {
    if (torrent.records == nullptr) continue;
    swarm::AddressText buffer;
    for (const swarm::PeerRecord& record : torrent.records->records) {
      if (record.family == swarm::AddressFamily::kIpv4) {
        counts.addIpv4(record.address);
      } else {
        counts.add(swarm::addressOf(*torrent.records, record, buffer));
      }
    }
    for (const auto& [peerId, value] : torrent.odd) {
      const BDict* record = value.asDict();
      const BValue* ip = record == nullptr ? nullptr : record->getItem("ip");
      if (ip == nullptr) continue;
      if (ip->isString()) {
        counts.add(ip->bytes());
      } else {
        counts.add(ip->toString());
      }
    }
  }
}

}  // namespace

void Tracker::addUniquePeer(std::string_view address) {
  uniquePeers_.add(address);
  if (uniqueRebuild_) uniqueRebuild_->changes.emplace_back(address, true);
  if (clients_) noteClient(address);
}

void Tracker::removeUniquePeer(std::string_view address) {
  uniquePeers_.remove(address);
  if (uniqueRebuild_) uniqueRebuild_->changes.emplace_back(address, false);
}

void Tracker::collectUniqueRebuild(bool wait) {
  if (wait && capturePending(CaptureUse::kUniqueRecount)) continueCapture(0);
  if (!uniqueRebuild_ || (!wait && !uniqueRebuild_->done.load())) return;
  uniqueRebuild_->thread.join();
  UniquePeers& result = uniqueRebuild_->result;
  for (const auto& [address, added] : uniqueRebuild_->changes) {
    if (added) {
      result.add(address);
    } else {
      result.remove(address);
    }
  }
  uniquePeers_ = std::move(result);
  uniqueRebuild_.reset();
  logDebug("tracker - %d unique peers added\n", static_cast<int>(uniquePeers_.size()));
  if (uniqueRecountWanted_ && !wait) recountUniquePeers();
}

bool Tracker::queueUniqueRecount() {
  if (clients_ || swarms_.flatCount() < kBackgroundRecords) return false;
  logDebug("tracker - adding unique peers in %d torrents\n", static_cast<int>(swarms_.size()));
  // The changes are noted from the moment the snapshot begins.
  queueCapture(CaptureUse::kUniqueRecount, [this]() -> CaptureReady {
    uniqueRebuild_ = std::make_unique<UniqueRebuild>();
    return [this](PeerTableSnapshot& snapshot) {
      UniqueRebuild* job = uniqueRebuild_.get();
      job->snapshot = std::move(snapshot);
      if (!job->thread.start([job] {
            platform::lowerThisThreadsPriority();  // on the counting thread alone
            countAddresses(job->snapshot, job->result);
            releaseSnapshot(job->snapshot);
            job->done.store(true);
          })) {
        logMessage("tracker error - unable to start the counting thread: counting on this one\n");
        countAddresses(job->snapshot, job->result);
        job->snapshot = PeerTableSnapshot();
        job->done.store(true);
      }
    };
  });
  return true;
}

void Tracker::countUniquePeers() {
  recountUniquePeers();
  continueCapture(kStepBudgetMicroseconds);
}

void Tracker::recountUniquePeers() {
  collectUniqueRebuild(true);
  uniqueRecountWanted_ = false;
  counters_.activeClients = 0;
  if (queueUniqueRecount()) return;
  uniquePeers_.clear();
  if (clients_) {
    finishClientCapture();
    for (std::size_t i = 0; i < clients_->size(); ++i) {
      if (BDict* client = clients_->valueAt(i).asDict()) client->setItem("Count", BInt(0));
    }
  }
  const auto& torrents = swarms_.sorted();
  logDebug("tracker - adding unique peers in %d torrents\n", static_cast<int>(torrents.size()));
  swarm::AddressText buffer;
  for (std::size_t t = 0; t < torrents.size(); ++t) {
    const swarm::Swarm& torrent = *torrents[t].swarm;
    if (!torrent.other().isNone()) continue;
    logDebug("tracker - torrent %d - %d peers\n", static_cast<int>(t),
             static_cast<int>(torrent.size()));
    for (std::size_t p = 0; p < torrent.flatCount(); ++p) {
      addUniquePeer(torrent.addressOf(torrent.record(p), buffer));
    }
    for (const auto& entry : torrent.odd()) {
      const BDict* record = entry.second.value.asDict();
      const BValue* ip = record == nullptr ? nullptr : record->getItem("ip");
      if (ip == nullptr) continue;
      if (ip->isString()) {
        addUniquePeer(ip->bytes());
      } else {
        addUniquePeer(ip->toString());
      }
    }
  }
  logDebug("tracker - %d unique peers added\n", static_cast<int>(uniquePeers_.size()));
  if (clients_ && !settings_.clientsFile.empty()) encodeToFile(*clients_, settings_.clientsFile);
}

void Tracker::noteClient(std::string_view address) {
  ++counters_.activeClients;
  clientChanging(address);
  if (BDict* entry = clients_->getDict(address)) {
    const BValue* host = entry->getItem("Host");
    // A lookup still pending is asked for again each time the address is counted.
    if (settings_.resolveHostnames &&
        (host == nullptr || (host->isString() && host->bytes() == kHostResolving))) {
      hostLookup_.queue(address, *entry);
    }
    // A count of either width goes up: the clients file gives 64-bit ones, a rebuild 32-bit ones.
    if (BValue* count = entry->getItem("Count")) {
      if (BInt* narrow = count->asInt()) {
        narrow->setValue(narrow->getValue() + 1);
      } else if (BLong* wide = count->asLong()) {
        wide->setValue(wide->getValue() + 1);
      }
    }
    return;
  }
  BDict entry;
  if (settings_.resolveHostnames) hostLookup_.queue(address, entry);
  entry.setItem("Count", BInt(1));
  entry.setItem("Up", BInt(0));
  entry.setItem("Down", BInt(0));
  entry.setItem("Ratio", BInt(0));
  clients_->setItem(address, std::move(entry));
}

}  // namespace ostrel
