/*
 * Re-encodes a torrent's "info" dictionary and hashes it with SHA-1, returning early with an empty
 * string when there is none.
 */
#include "util/info_hash.hpp"

#include "bencode/bcodec.hpp"
#include "util/sha1.hpp"

namespace ostrel {

std::string infoHashOf(const BValue& torrent) {
  const BDict* dict = torrent.asDict();
  if (dict == nullptr) return std::string();
  const BDict* info = dict->getDict("info");
  if (info == nullptr) return std::string();
  return sha1Of(encode(*info));
}

}  // namespace ostrel
