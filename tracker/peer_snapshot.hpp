// A frozen copy of the peer table, for the writers that run off the main thread (the state
// file, the XML dump). Taking it costs a reference per torrent: the flat records are shared
// copy-on-write with the live table, and only the few peers kept as values are copied.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bencode/bvalue.hpp"
#include "swarm/swarm_table.hpp"

namespace ostrel {

struct PeerTableSnapshot {
  struct Torrent {
    std::string infoHash;
    std::shared_ptr<const swarm::SwarmRecords> records;
    std::vector<std::pair<std::string, BValue>> odd;  // ascending peer id
    BValue other;  // the torrent's entry when it is no dictionary of peers
  };
  std::vector<Torrent> torrents;  // ascending info hash
};

PeerTableSnapshot snapshotOf(const swarm::SwarmTable& table);

// Appends the bencoded peer table: info hash -> peer id -> record.
void appendEncodedTable(const PeerTableSnapshot& snapshot, std::string& out);

// The bencoded peer state file: the entries of `rest` in their order, its "peers" replaced by
// the table.
std::string encodeStateFile(const BDict& rest, const PeerTableSnapshot& snapshot);

}  // namespace ostrel
