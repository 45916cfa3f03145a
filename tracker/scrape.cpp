// "/scrape": the seeders, downloaders, completed count and name of one torrent or of all.
#include "bencode/bcodec.hpp"
#include "tracker/tracker.hpp"

namespace ostrel {

namespace {

// The entry of one torrent of the peer table: its seeders and downloaders, its name from the
// allowed list and its completed count, each where known.
BDict scrapeEntry(Tracker& tracker, std::string_view infoHash, const BValue& torrent) {
  // Records whose "left" is an integer of either width: 0 is complete, any other incomplete.
  const PeerFigures figures = tracker.figures().of(infoHash, &torrent);
  BDict entry;
  entry.setItem("complete", BInt(figures.seeders + figures.narrowSeeders));
  entry.setItem("incomplete", BInt(figures.leechers + figures.narrowLeechers));
  if (const BDict* allowed = tracker.allowedTorrents()) {
    const BList* torrentEntry = allowed->getList(infoHash);
    if (torrentEntry != nullptr && torrentEntry->size() >= 6) {
      entry.setItem("name", BString((*torrentEntry)[1].toString()));
    }
  }
  std::int64_t downloads = 0;
  const BDict* counts = tracker.completed();
  if (counts != nullptr && counts->getInteger(infoHash, downloads)) {
    entry.setItem("downloaded", BLong(downloads));
  }
  return entry;
}

}  // namespace

void Tracker::serveScrape(HttpResponse& response, const BDict& params) {
  if (!settings_.allowScrape) {
    response.status = "403 Forbidden";
    return;
  }
  ++counters_.scrapes;
  BDict reply;
  BDict& files = *reply.setItem("files", BDict()).asDict();
  reply.ensureDict("flags").setItem("min_request_interval", BLong(settings_.minRequestInterval));

  // One torrent is looked up in the peer table; only a scrape of all walks it. A torrent whose
  // value is no dictionary has no entry either way.
  BDict& torrents = peers();
  if (const BValue* wanted = params.getItem("info_hash")) {
    const std::string wantedHash = wanted->toString();
    const BValue* torrent = torrents.getItem(wantedHash);
    if (torrent != nullptr && torrent->isDict()) {
      files.setItem(wantedHash, scrapeEntry(*this, wantedHash, *torrent));
    }
  } else {
    for (std::size_t t = 0; t < torrents.size(); ++t) {
      const BValue& torrent = torrents.valueAt(t);
      if (!torrent.isDict()) continue;
      files.setItem(torrents.keyAt(t), scrapeEntry(*this, torrents.keyAt(t), torrent));
    }
  }
  response.status = "200 OK";
  response.headers.setItem("Content-Type", "text/plain");
  response.body = encode(reply);
}

}  // namespace ostrel
