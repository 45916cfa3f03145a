// "/scrape": the seeders, downloaders, completed count and name of one torrent or of all.
#include "bencode/bcodec.hpp"
#include "tracker/tracker.hpp"

namespace ostrel {

void Tracker::serveScrape(HttpResponse& response, const BDict& params) {
  if (!settings_.allowScrape) {
    response.status = "403 Forbidden";
    return;
  }
  ++counters_.scrapes;
  BDict reply;
  BDict& files = *reply.setItem("files", BDict()).asDict();
  reply.ensureDict("flags").setItem("min_request_interval", BLong(settings_.minRequestInterval));

  const BValue* wanted = params.getItem("info_hash");
  const std::string wantedHash = wanted == nullptr ? std::string() : wanted->toString();
  BDict* counts = completed();
  for (const auto& [infoHash, torrent] : swarms_.sorted()) {
    if (!torrent->other().isNone() || (wanted != nullptr && wantedHash != infoHash)) continue;
    // Records whose "left" is an integer of either width: 0 is complete, any other incomplete.
    const PeerFigures figures = figures_.of(infoHash, torrent);
    BDict entry;
    entry.setItem("complete", BInt(figures.seeders + figures.narrowSeeders));
    entry.setItem("incomplete", BInt(figures.leechers + figures.narrowLeechers));
    if (allowedTorrents_) {
      const BList* torrentEntry = allowedTorrents_->getList(infoHash);
      if (torrentEntry != nullptr && torrentEntry->size() >= 6) {
        entry.setItem("name", BString((*torrentEntry)[1].toString()));
      }
    }
    std::int64_t downloads = 0;
    if (counts != nullptr && counts->getInteger(infoHash, downloads)) {
      entry.setItem("downloaded", BLong(downloads));
    }
    files.setItem(infoHash, std::move(entry));
  }
  response.status = "200 OK";
  response.headers.setItem("Content-Type", "text/plain");
  response.body = encode(reply);
}

}  // namespace ostrel
