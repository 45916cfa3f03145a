// The unique-peer table: how many peer records carry each client address.
#include <algorithm>
#include <vector>

#include "bencode/bcodec.hpp"
#include "core/log.hpp"
#include "tracker/tracker.hpp"

namespace ostrel {

void Tracker::addUniquePeer(std::string_view address) {
  uniquePeers_.add(address);
  if (clients_) noteClient(address);
}

void Tracker::removeUniquePeer(std::string_view address) {
  uniquePeers_.remove(address);
}

void Tracker::countUniquePeers() {
  uniquePeers_.clear();
  counters_.activeClients = 0;
  if (clients_) {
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
  if (BDict* entry = clients_->getDict(address)) {
    const BValue* host = entry->getItem("Host");
    // A lookup still pending is asked for again each time the address is counted.
    if (settings_.resolveHostnames &&
        (host == nullptr || (host->isString() && host->bytes() == kHostResolving))) {
      hostLookup_.queue(address, *entry);
    }
    // A count read back from the file is a 64-bit integer: it stays until the next rebuild.
    BValue* count = entry->getItem("Count");
    if (count != nullptr && count->isInt())
      count->asInt()->setValue(count->asInt()->getValue() + 1);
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
