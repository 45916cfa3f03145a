// What the metrics read of the tracker beyond its counters: sums over the peer table and the
// record of its saves.
#include <algorithm>

#include "tracker/tracker.hpp"

namespace ostrel {

TrackerGauges Tracker::gauges() const {
  TrackerGauges gauges;
  gauges.torrents = swarms_.size();
  swarms_.forEach([this, &gauges](std::string_view infoHash, const swarm::Swarm& torrent) {
    if (!torrent.other().isNone()) return;
    const PeerFigures figures = figures_.of(infoHash, &torrent);
    gauges.peers += figures.records;
    gauges.seeders += static_cast<std::uint64_t>(std::max(figures.seeders, 0));
    gauges.leechers += static_cast<std::uint64_t>(std::max(figures.leechers, 0));
  });
  return gauges;
}

void Tracker::noteSave(bool written, double seconds) {
  ++saveRecord_.saves;
  if (!written) ++saveRecord_.failures;
  saveRecord_.lastOk = written;
  saveRecord_.lastSeconds = seconds;
}

}  // namespace ostrel
