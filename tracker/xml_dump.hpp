// The XML dump of the peer table, written from a snapshot so that it can run off the main
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "bencode/bvalue.hpp"
#include "tracker/peer_snapshot.hpp"
#include "util/text_hash.hpp"

namespace ostrel {

// Hash -> hash, as the tracker keeps the hybrids' two hashes.
using HashPairs = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// The tables whose entries add attributes to a torrent, and the hybrids' hashes; each may be
// null.
struct XmlDumpTables {
  const BDict* allowed = nullptr;
  const BDict* completed = nullptr;
  const BDict* tags = nullptr;
  const HashPairs* primaryOfSecond = nullptr;
  const HashPairs* secondOfPrimary = nullptr;
};

// The dump of `snapshot` at up time `now`.
std::string xmlDumpOf(PeerTableSnapshot& snapshot, const XmlDumpTables& tables, std::int64_t now);

}  // namespace ostrel
