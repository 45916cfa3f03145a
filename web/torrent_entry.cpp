/*
 * Turns the list stored under an info hash into named fields. One length test covers positions 0
 * to 5, and the has flags tell a missing or mistyped value from an empty or zero one.
 */
#include "web/torrent_entry.hpp"

namespace ostrel {

TorrentEntry torrentEntryOf(const BValue* value) {
  TorrentEntry entry;
  const BList* list = value == nullptr ? nullptr : value->asList();
  if (list == nullptr || list->size() < 6) return entry;
  const BList& items = *list;
  entry.valid = true;
  entry.fileName = items[0].bytes();
  entry.hasName = items[1].isString();
  entry.name = items[1].bytes();
  entry.hasAdded = items[2].isString();
  entry.added = items[2].bytes();
  entry.hasSize = items[3].getInteger(entry.size);
  std::int64_t files = 0;
  entry.hasFiles = items[4].getInteger(files);
  entry.files = static_cast<std::int32_t>(files);
  entry.comment = items[5].bytes();
  // The announce URL is optional, so the length is tested again before position 6 is read.
  if (items.size() > 6 && items[6].isString()) {
    entry.hasAnnounce = true;
    entry.announceUrl = items[6].bytes();
  }
  return entry;
}

}  // namespace ostrel
