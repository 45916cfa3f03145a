// A torrent's entry in the allowed torrents as the pages read it: the list under its info hash,
// element by position (file name, name, added, size, file count, comment, announce URL).
#pragma once

#include <cstdint>
#include <string_view>

#include "bencode/bvalue.hpp"

namespace ostrel {

// Views into the entry; valid while the allowed torrents are unchanged.
struct TorrentEntry {
  bool valid = false;  // a list of at least 6 elements; nothing else is read otherwise
  bool hasName = false;
  bool hasAdded = false;
  bool hasSize = false;      // element 3 is an integer (of either width)
  bool hasFiles = false;     // element 4 is an integer (of either width)
  bool hasAnnounce = false;  // a seventh element that is a string
  std::string_view fileName;
  std::string_view name;
  std::string_view added;  // "%04d-%02d-%02d %02d:%02d:%02d", local time
  std::int64_t size = 0;
  std::int32_t files = 0;
  std::string_view comment;
  std::string_view announceUrl;
};

// The entry `value` (the allowed torrents' value under an info hash; null when absent).
TorrentEntry torrentEntryOf(const BValue* value);

}  // namespace ostrel
