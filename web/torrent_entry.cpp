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
  if (const BLong* size = items[3].asLong()) {
    entry.hasSize = true;
    entry.size = size->getValue();
  }
  if (const BInt* files = items[4].asInt()) {
    entry.hasFiles = true;
    entry.files = files->getValue();
  }
  entry.comment = items[5].bytes();
  if (items.size() > 6 && items[6].isString()) {
    entry.hasAnnounce = true;
    entry.announceUrl = items[6].bytes();
  }
  return entry;
}

}  // namespace ostrel
