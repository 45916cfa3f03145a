// Reading the info dictionary of a version 1, version 2 or hybrid torrent.
#include "tracker/torrent_info.hpp"

#include <limits>
#include <string_view>

#include "bencode/bcodec.hpp"
#include "util/sha1.hpp"
#include "util/sha256.hpp"

namespace ostrel {

namespace {

// Adds a file's length to a torrent's size; a sum beyond the 64-bit range stays at its end (a
// torrent file may claim any lengths).
void addLength(std::int64_t& size, std::int64_t length) {
  if (__builtin_add_overflow(size, length, &size)) {
    // The builtin has already stored the wrapped sum, so it must be overwritten. Two numbers
    // overflow only when their signs agree, so the sign of length tells which end was passed.
    size = length > 0 ? std::numeric_limits<std::int64_t>::max()
                      : std::numeric_limits<std::int64_t>::min();
  }
}

bool hasV1Fields(const BDict& info) {
  std::int64_t length = 0;
  return info.getItem("name") != nullptr &&
         (info.getInteger("length", length) || info.getList("files") != nullptr);
}

// Only the exact value 2 counts: a dictionary with "meta version" 3 is read as version 1 if it has
// those fields, else refused.
bool declaresV2(const BDict& info) {
  std::int64_t version = 0;
  return info.getInteger("meta version", version) && version == 2;
}

// Sums the files of one directory of a file tree. A file is a dictionary whose key "" holds
// its description; any other key names an entry of the directory.
bool walkFileTree(const BDict& directory, int depth, std::int64_t& size, std::int32_t& files) {
  // The tree itself is depth 0, so a dictionary at depth 64 is still read and one at 65 fails. An
  // empty directory, or an empty tree, fails too.
  if (depth > kMaxFileTreeDepth || directory.isEmpty()) return false;
  for (std::size_t i = 0; i < directory.size(); ++i) {
    const BDict* node = directory.valueAt(i).asDict();
    if (node == nullptr) return false;
    // A file "a" of 5 bytes is the key "a" whose dictionary holds the key "": the walk enters "a"
    // at depth 1 and counts the file there.
    if (directory.keyAt(i).empty()) {
      // The file itself: only a file's own dictionary holds the empty key.
      if (depth == 0) return false;
      std::int64_t length = -1;
      if (!node->getInteger("length", length) || length < 0) return false;
      const BString* root = node->getString("pieces root");
      if (length > 0 && (root == nullptr || root->view().size() != kSha256Bytes)) return false;
      addLength(size, length);
      ++files;
      continue;
    }
    if (!walkFileTree(*node, depth + 1, size, files)) return false;
  }
  return true;
}

// The walk adds to size and files, so the caller passes both as 0; after false they may hold a
// partial sum.
bool readV2Part(const BDict& info, std::int64_t& size, std::int32_t& files) {
  std::int64_t pieceLength = 0;
  const BDict* tree = info.getDict("file tree");
  if (info.getItem("name") == nullptr || tree == nullptr ||
      !info.getInteger("piece length", pieceLength) || pieceLength <= 0) {
    return false;
  }
  return walkFileTree(*tree, 0, size, files);
}

bool isPaddingFile(const BDict& file) {
  const BString* attributes = file.getString("attr");
  // The letter may stand anywhere among the attributes: "xp" marks padding as "p" does.
  return attributes != nullptr && attributes->view().find('p') != std::string_view::npos;
}

void readV1Part(const BDict& info, bool skipPadding, std::int64_t& size, std::int32_t& files) {
  if (info.getInteger("length", size)) {
    files = 1;
    return;
  }
  // The list exists: the caller runs this only after hasV1Fields, which demands one when there is
  // no integer "length".
  const BList& list = *info.getList("files");
  files = 0;
  for (const BValue& file : list) {
    const BDict* fileDict = file.asDict();
    if (skipPadding && fileDict != nullptr && isPaddingFile(*fileDict)) continue;
    std::int64_t length = 0;
    if (fileDict != nullptr && fileDict->getInteger("length", length)) addLength(size, length);
    ++files;
  }
}

// Unlike walkFileTree this refuses nothing: a broken node or one nested too deep is passed over
// and the rest is still listed. Keys "a" then "b" build the prefix "a/b", which the key "" below
// them turns into a file.
void listFileTree(const BDict& directory, int depth, const std::string& prefix,
                  std::vector<TorrentContentFile>& out) {
  if (depth > kMaxFileTreeDepth) return;
  for (std::size_t i = 0; i < directory.size(); ++i) {
    const BDict* node = directory.valueAt(i).asDict();
    if (node == nullptr) continue;
    const std::string_view key = directory.keyAt(i);
    if (key.empty()) {
      if (prefix.empty()) continue;
      TorrentContentFile file{prefix};
      file.hasLength = node->getInteger("length", file.length);
      out.push_back(std::move(file));
      continue;
    }
    std::string path = prefix;
    if (!path.empty()) path += '/';
    path += key;
    listFileTree(*node, depth + 1, path, out);
  }
}

}  // namespace

std::vector<TorrentContentFile> contentsOf(const BDict& info) {
  std::vector<TorrentContentFile> out;
  // A "files" list comes first, even for a hybrid. A hybrid with a single "length" is listed from
  // its file tree, while such a version 1 torrent gives an empty result.
  if (const BList* files = info.getList("files")) {
    const bool hybrid = declaresV2(info);
    for (const BValue& file : *files) {
      const BDict* fileDict = file.asDict();
      const BList* parts = fileDict == nullptr ? nullptr : fileDict->getList("path");
      if (parts == nullptr || (hybrid && isPaddingFile(*fileDict))) continue;
      TorrentContentFile entry;
      for (std::size_t p = 0; p < parts->size(); ++p) {
        if (p > 0) entry.path += '/';
        entry.path += (*parts)[p].toString();
      }
      if (entry.path.empty()) continue;
      entry.hasLength = fileDict->getInteger("length", entry.length);
      out.push_back(std::move(entry));
    }
  } else if (const BDict* tree = info.getDict("file tree"); tree != nullptr && declaresV2(info)) {
    listFileTree(*tree, 0, std::string(), out);
  }
  return out;
}

std::string TorrentInfo::primaryHash() const {
  return kind == TorrentKind::kV2 ? truncatedHash(v2Hash) : v1Hash;
}

std::string TorrentInfo::secondHash() const {
  return kind == TorrentKind::kHybrid ? truncatedHash(v2Hash) : std::string();
}

std::string truncatedHash(std::string_view v2Hash) {
  // A shorter string comes back whole, so an empty hash stays empty.
  return std::string(v2Hash.substr(0, kInfoHashBytes));
}

bool readTorrentInfo(const BDict& info, TorrentInfo& out) {
  const bool v1 = hasV1Fields(info);
  const bool v2 = declaresV2(info);
  // Filled apart from out, which therefore keeps its old value on every false return.
  TorrentInfo read;
  if (v2) {
    std::int64_t treeSize = 0;
    std::int32_t treeFiles = 0;
    if (!readV2Part(info, treeSize, treeFiles)) return false;
    read.kind = v1 ? TorrentKind::kHybrid : TorrentKind::kV2;
    read.size = treeSize;
    read.files = treeFiles;
  } else if (!v1) {
    return false;
  }
  if (v1) {
    // For a hybrid the tree walk has served as a check, and its figures give way to the version 1
    // ones. readV1Part adds to size but resets files itself, so without this zero the contents
    // would count twice.
    read.size = 0;
    readV1Part(info, read.kind == TorrentKind::kHybrid, read.size, read.files);
  }
  // Not null here: hasV1Fields and readV2Part both require "name".
  read.name = info.getItem("name")->toString();
  // Both hashes cover these bytes, encoded again from the decoded values, so a change in what
  // encode writes would change the keys torrents are stored under.
  const std::string encoded = encode(info);
  if (read.kind != TorrentKind::kV2) read.v1Hash = sha1Of(encoded);
  if (read.kind != TorrentKind::kV1) {
    read.v2Hash = sha256Of(encoded);
    if (read.v2Hash.size() != kSha256Bytes) return false;
  }
  out = std::move(read);
  return true;
}

}  // namespace ostrel
