// What the tracker reads from a torrent's "info" dictionary: its kind (version 1, version 2 or
// a hybrid of both), its info hashes, and the name, size and file count of its entry in the
// allowed torrents. Pure functions over decoded values, without files or tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bencode/bvalue.hpp"

namespace ostrel {

enum class TorrentKind : std::uint8_t {
  kV1,      // "name" and "length" or "files"
  kV2,      // "meta version" 2, "file tree" and "piece length", no version 1 fields
  kHybrid,  // both forms in one dictionary
};

// The deepest "file tree" read: directories nested deeper make the torrent invalid. The
// decoder's own depth limit is the outer bound; this one keeps the walk's stack small.
constexpr int kMaxFileTreeDepth = 64;

// Length of an info hash as the tracker protocol carries it, and of a SHA-256 digest.
constexpr std::size_t kInfoHashBytes = 20;
constexpr std::size_t kSha256Bytes = 32;

struct TorrentInfo {
  TorrentKind kind = TorrentKind::kV1;
  std::string v1Hash;  // SHA-1 of the encoded info dictionary (20 bytes); empty for kV2
  std::string v2Hash;  // SHA-256 of the same bytes (32 bytes); empty for kV1
  std::string name;    // the text of "name"
  std::int64_t size = 0;
  std::int32_t files = 0;

  // The key of the torrent in every table: the v1 hash, or for a v2-only torrent its v2 hash
  // cut to 20 bytes.
  std::string primaryHash() const;
  // The other hash a hybrid's clients announce (its v2 hash cut to 20 bytes); empty for the
  // other kinds.
  std::string secondHash() const;
};

// Reads an info dictionary. False when it is none of the three kinds: a version 1 part needs
// "name" and an integer "length" or a list "files"; a version 2 part needs "meta version" 2,
// a "file tree" of files each with an integer "length" >= 0 and, when that is not 0, a
// 32-byte "pieces root", and an integer "piece length". A dictionary that declares version 2
// but whose version 2 part is broken is refused even when its version 1 part is whole.
// Size and file count: for a v1 torrent as always (every "files" entry counts, an entry
// without an integer length adds nothing to the size); for a hybrid the same but without its
// padding files (attribute "p"); for a v2 torrent the files of the file tree.
bool readTorrentInfo(const BDict& info, TorrentInfo& out);

// One file of a torrent's contents: its path with "/" between the parts.
struct TorrentContentFile {
  std::string path;
  bool hasLength = false;  // the entry holds an integer length
  std::int64_t length = 0;
};

// The files of a multi-file torrent as the statistics page lists them: the "files" entries
// with a path list (of a hybrid without its padding files), or for a v2 torrent the files of
// its file tree in key order. Empty when there is neither; paths that come out empty are left
// out.
std::vector<TorrentContentFile> contentsOf(const BDict& info);

// The first 20 bytes of a SHA-256 digest: the v2 info hash as announces and scrapes carry it.
std::string truncatedHash(std::string_view v2Hash);

}  // namespace ostrel
