// "/scrape": the seeders, downloaders, completed count and name of one torrent, of several
// (the "info_hash" parameter repeated) or of all.
#include <algorithm>
#include <optional>
#include <string>

#include "bencode/bcodec.hpp"
#include "tracker/scrape_query.hpp"
#include "tracker/tracker.hpp"

namespace ostrel {

namespace {

// What the scrape tells of one torrent of the peer table.
struct ScrapeFigures {
  std::int32_t complete = 0;
  std::int32_t incomplete = 0;
  std::optional<std::int64_t> downloaded;  // its completed count, where one is kept
  std::optional<std::string> name;         // from a full entry of the allowed list
};

ScrapeFigures scrapeFiguresOf(Tracker& tracker, std::string_view infoHash,
                              const swarm::Swarm& torrent) {
  ScrapeFigures scraped;
  // Records whose "left" is an integer of either width: 0 is complete, any other incomplete.
  const PeerFigures figures = tracker.figures().of(infoHash, &torrent);
  scraped.complete = figures.seeders + figures.narrowSeeders;
  scraped.incomplete = figures.leechers + figures.narrowLeechers;
  if (const BDict* allowed = tracker.allowedTorrents()) {
    // A hybrid's second hash is scraped with its own counts and the name of its one entry.
    const BList* torrentEntry = allowed->getList(tracker.primaryHashOf(infoHash));
    if (torrentEntry != nullptr && torrentEntry->size() >= 6) {
      scraped.name = (*torrentEntry)[1].toString();
    }
  }
  std::int64_t downloads = 0;
  const BDict* counts = tracker.completed();
  if (counts != nullptr && counts->getInteger(infoHash, downloads)) scraped.downloaded = downloads;
  return scraped;
}

// The torrent's entry of "files": {"complete", "downloaded", "incomplete", "name"}.
BDict scrapeEntry(const ScrapeFigures& scraped) {
  BDict entry;
  entry.setItem("complete", BInt(scraped.complete));
  entry.setItem("incomplete", BInt(scraped.incomplete));
  if (scraped.name) entry.setItem("name", BString(*scraped.name));
  if (scraped.downloaded) entry.setItem("downloaded", BLong(*scraped.downloaded));
  return entry;
}

void appendString(std::string& out, std::string_view bytes) {
  out.append(std::to_string(bytes.size())).push_back(':');
  out.append(bytes);
}

void appendInteger(std::string& out, std::int64_t number) {
  out.push_back('i');
  out.append(std::to_string(number)).push_back('e');
}

// The encoding of the reply of a scrape that names one torrent: the bytes encode() gives for
// {"files": {infoHash: scrapeEntry(*scraped)}, "flags": {"min_request_interval": ...}} (no
// entry when `scraped` is null), written without building the tree.
std::string oneTorrentReply(std::string_view infoHash, const ScrapeFigures* scraped,
                            std::int64_t minRequestInterval) {
  std::string out = "d5:filesd";
  if (scraped != nullptr) {
    appendString(out, infoHash);
    out.append("d8:complete");
    appendInteger(out, scraped->complete);
    if (scraped->downloaded) {
      out.append("10:downloaded");
      appendInteger(out, *scraped->downloaded);
    }
    out.append("10:incomplete");
    appendInteger(out, scraped->incomplete);
    if (scraped->name) {
      out.append("4:name");
      appendString(out, *scraped->name);
    }
    out.push_back('e');
  }
  out.append("e5:flagsd20:min_request_interval");
  appendInteger(out, minRequestInterval);
  out.append("ee");
  return out;
}

}  // namespace

void Tracker::serveScrape(HttpResponse& response, const BDict& params,
                          std::string_view requestText) {
  if (!settings_.allowScrape) {
    response.status = "403 Forbidden";
    return;
  }
  ++counters_.scrapes;
  response.status = "200 OK";
  response.headers.setItem("Content-Type", "text/plain");

  // One torrent is looked up in the peer table; only a scrape of all walks it. A torrent whose
  // value is no dictionary has no entry.
  // Several info hashes: each one the limit admits is looked up; the rest are ignored. One or
  // none is read from the parameters as always.
  std::size_t named = 0;
  const std::vector<std::string> several = scrapeInfoHashes(
      requestText, static_cast<std::size_t>(std::max(settings_.scrapeMaxHashes, 1)), named);
  if (named > 1) {
    BDict reply;
    BDict& files = *reply.setItem("files", BDict()).asDict();
    reply.ensureDict("flags").setItem("min_request_interval", BLong(settings_.minRequestInterval));
    for (const std::string& infoHash : several) {
      const swarm::Swarm* torrent = swarms_.find(infoHash);
      if (torrent != nullptr && torrent->other().isNone()) {
        files.setItem(infoHash, scrapeEntry(scrapeFiguresOf(*this, infoHash, *torrent)));
      }
    }
    response.body = encode(reply);
    return;
  }
  if (const BValue* wanted = params.getItem("info_hash")) {
    const std::string wantedHash = wanted->toString();
    const swarm::Swarm* torrent = swarms_.find(wantedHash);
    std::optional<ScrapeFigures> scraped;
    if (torrent != nullptr && torrent->other().isNone()) {
      scraped = scrapeFiguresOf(*this, wantedHash, *torrent);
    }
    response.body =
        oneTorrentReply(wantedHash, scraped ? &*scraped : nullptr, settings_.minRequestInterval);
    return;
  }
  BDict reply;
  BDict& files = *reply.setItem("files", BDict()).asDict();
  reply.ensureDict("flags").setItem("min_request_interval", BLong(settings_.minRequestInterval));
  for (const auto& [infoHash, torrent] : swarms_.sorted()) {
    if (!torrent->other().isNone()) continue;
    files.setItem(infoHash, scrapeEntry(scrapeFiguresOf(*this, infoHash, *torrent)));
  }
  response.body = encode(reply);
}

ScrapeCounts Tracker::scrapeCounts(std::string_view infoHash) {
  ScrapeCounts counts;
  const swarm::Swarm* torrent = swarms_.find(infoHash);
  if (torrent == nullptr || !torrent->other().isNone()) return counts;
  const PeerFigures figures = figures_.of(infoHash, torrent);
  counts.seeders = figures.seeders + figures.narrowSeeders;
  counts.leechers = figures.leechers + figures.narrowLeechers;
  if (const BDict* completedCounts = completed()) {
    completedCounts->getInteger(infoHash, counts.completed);
  }
  return counts;
}

}  // namespace ostrel
