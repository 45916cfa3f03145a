// The info hash of a torrent.
#pragma once

#include <string>

#include "bencode/bvalue.hpp"

namespace ostrel {

// The 20 raw bytes of the SHA-1 digest of the canonical encoding of the torrent's "info"
// dictionary; empty when `torrent` is not a dictionary with "info" as a dictionary. The hash
// is taken over the re-encoded dictionary, never over the bytes of the file.
std::string infoHashOf(const BValue& torrent);

}  // namespace ostrel
