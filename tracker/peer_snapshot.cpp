#include "tracker/peer_snapshot.hpp"

#include "bencode/bcodec.hpp"
#include "swarm/peer_value.hpp"

namespace ostrel {

namespace {

void appendKey(std::string& out, std::string_view key) {
  out.append(std::to_string(key.size())).push_back(':');
  out.append(key);
}

}  // namespace

PeerTableSnapshot snapshotOf(const swarm::SwarmTable& table) {
  PeerTableSnapshot snapshot;
  const auto& sorted = table.sorted();
  snapshot.torrents.resize(sorted.size());
  for (std::size_t t = 0; t < sorted.size(); ++t) {
    PeerTableSnapshot::Torrent& torrent = snapshot.torrents[t];
    const swarm::Swarm& swarm = *sorted[t].swarm;
    torrent.infoHash.assign(sorted[t].infoHash);
    if (!swarm.other().isNone()) {
      torrent.other = swarm.other().copy();
      continue;
    }
    torrent.records = swarm.share();
    torrent.odd.reserve(swarm.odd().size());
    for (const auto& [peerId, peer] : swarm.odd()) {
      torrent.odd.emplace_back(peerId, peer.value.copy());
    }
  }
  return snapshot;
}

void appendEncodedTable(const PeerTableSnapshot& snapshot, std::string& out) {
  out.push_back('d');
  std::vector<std::pair<std::string, std::string>> odd;
  for (const PeerTableSnapshot::Torrent& torrent : snapshot.torrents) {
    appendKey(out, torrent.infoHash);
    if (torrent.records == nullptr) {
      out.append(encode(torrent.other));
      continue;
    }
    odd.clear();
    for (const auto& [peerId, value] : torrent.odd) odd.emplace_back(peerId, encode(value));
    swarm::appendEncodedPeers(*torrent.records, odd, out);
  }
  out.push_back('e');
}

std::string encodeStateFile(const BDict& rest, const PeerTableSnapshot& snapshot) {
  std::string out;
  std::size_t records = 0;
  for (const PeerTableSnapshot::Torrent& torrent : snapshot.torrents) {
    if (torrent.records != nullptr) records += torrent.records->records.size();
  }
  out.reserve(records * 140 + snapshot.torrents.size() * 32 + 64);
  out.push_back('d');
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string_view key = rest.keyAt(i);
    appendKey(out, key);
    if (key == "peers") {
      appendEncodedTable(snapshot, out);
    } else {
      out.append(encode(rest.valueAt(i)));
    }
  }
  out.push_back('e');
  return out;
}

}  // namespace ostrel
