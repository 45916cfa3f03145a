// The XML dump of the peer table, written from a snapshot so that it can run off the main
// thread.
#pragma once

#include <cstdint>
#include <string>

#include "bencode/bvalue.hpp"
#include "tracker/peer_snapshot.hpp"

namespace ostrel {

// The tables whose entries add attributes to a torrent; each may be null.
struct XmlDumpTables {
  const BDict* allowed = nullptr;
  const BDict* completed = nullptr;
  const BDict* tags = nullptr;
};

// The dump of `snapshot` at up time `now`.
std::string xmlDumpOf(PeerTableSnapshot& snapshot, const XmlDumpTables& tables, std::int64_t now);

}  // namespace ostrel
