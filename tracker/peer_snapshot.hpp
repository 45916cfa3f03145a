// A frozen copy of the peer table, for the writers that run off the main thread (the state
// file, the XML dump, the unique-peer recount). Taking it costs a reference per torrent: the
// flat records are shared copy-on-write with the live table, and only the few peers kept as
// values are copied. The periodic writers take it over several updates (SwarmTable's capture),
// so that no update walks every torrent.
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
    std::uint32_t keyAt = 0;  // the info hash, in `keys`
    std::uint32_t keySize = 0;
    std::shared_ptr<const swarm::SwarmRecords> records;  // null when `other` is set
    std::vector<std::pair<std::string, BValue>> odd;     // ascending peer id
    BValue other;  // the torrent's entry when it is no dictionary of peers
  };
  std::string keys;  // every info hash, one after another
  std::vector<Torrent> torrents;
  bool sorted = false;

  std::string_view infoHash(const Torrent& torrent) const {
    return std::string_view(keys).substr(torrent.keyAt, torrent.keySize);
  }
};

// Taken on the main thread: the torrents in the table's own order.
PeerTableSnapshot snapshotOf(const swarm::SwarmTable& table);
// Appends one torrent to `snapshot` (a capture's sink).
void addToSnapshot(PeerTableSnapshot& snapshot, std::string_view infoHash,
                   const swarm::Swarm& swarm);
// Lets the snapshot go, on the thread of a background writer: the records it held alone go back
// to the heap a share at a time, and the heap's free memory goes back to the system after each
// share, so that no one trim (which holds the heap's lock, and so any allocation of the main
// thread) runs long.
void releaseSnapshot(PeerTableSnapshot& snapshot);
// Puts the torrents in ascending info-hash order (once), off the main thread where it runs.
void sortSnapshot(PeerTableSnapshot& snapshot);

// Appends the bencoded peer table: info hash -> peer id -> record, of the torrents whose
// `second` flag (a hybrid's second hash) is `seconds`. The snapshot is sorted first.
void appendEncodedTable(PeerTableSnapshot& snapshot, const std::vector<bool>& second, bool seconds,
                        std::string& out);

// The bencoded peer state file: the entries of `rest` in their order, its "peers" replaced by
// the table; the swarms of `secondHashes` (hybrids' second hashes) go under "peers2" instead,
// where there are any, so that readers of the older layout see one torrent.
std::string encodeStateFile(const BDict& rest, PeerTableSnapshot& snapshot,
                            const std::vector<std::string>& secondHashes = {});

}  // namespace ostrel
