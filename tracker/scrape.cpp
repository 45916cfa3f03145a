// "/scrape": the seeders, downloaders, completed count and name of one torrent, of several
// (the "info_hash" parameter repeated) or of all.
#include <algorithm>

#include "bencode/bcodec.hpp"
#include "tracker/scrape_query.hpp"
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

void Tracker::serveScrape(HttpResponse& response, const BDict& params,
                          std::string_view requestText) {
  if (!settings_.allowScrape) {
    response.status = "403 Forbidden";
    return;
  }
  ++counters_.scrapes;
  BDict reply;
  BDict& files = *reply.setItem("files", BDict()).asDict();
  reply.ensureDict("flags").setItem("min_request_interval", BLong(settings_.minRequestInterval));

  BDict& torrents = peers();
  // Several info hashes: each one the limit admits is looked up; the rest are ignored. One or
  // none is read from the parameters as always.
  std::size_t named = 0;
  const std::vector<std::string> several = scrapeInfoHashes(
      requestText, static_cast<std::size_t>(std::max(settings_.scrapeMaxHashes, 1)), named);
  if (named > 1) {
    for (const std::string& infoHash : several) {
      const BValue* torrent = torrents.getItem(infoHash);
      if (torrent != nullptr && torrent->isDict()) {
        files.setItem(infoHash, scrapeEntry(*this, infoHash, *torrent));
      }
    }
  } else {
    const BValue* wanted = params.getItem("info_hash");
    const std::string wantedHash = wanted == nullptr ? std::string() : wanted->toString();
    for (std::size_t t = 0; t < torrents.size(); ++t) {
      const std::string_view infoHash = torrents.keyAt(t);
      const BValue& torrent = torrents.valueAt(t);
      if (!torrent.isDict() || (wanted != nullptr && wantedHash != infoHash)) continue;
      files.setItem(infoHash, scrapeEntry(*this, infoHash, torrent));
    }
  }
  response.status = "200 OK";
  response.headers.setItem("Content-Type", "text/plain");
  response.body = encode(reply);
}

ScrapeCounts Tracker::scrapeCounts(std::string_view infoHash) {
  ScrapeCounts counts;
  const BValue* torrent = peers().getItem(infoHash);
  if (torrent == nullptr || !torrent->isDict()) return counts;
  const PeerFigures figures = figures_.of(infoHash, torrent);
  counts.seeders = figures.seeders + figures.narrowSeeders;
  counts.leechers = figures.leechers + figures.narrowLeechers;
  if (const BDict* completedCounts = completed()) {
    completedCounts->getInteger(infoHash, counts.completed);
  }
  return counts;
}

}  // namespace ostrel
