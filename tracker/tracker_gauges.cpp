// What the metrics read of the tracker beyond its counters: sums over the peer table and the
// record of its saves.
#include <algorithm>

#include "tracker/tracker.hpp"

namespace ostrel {

TrackerGauges Tracker::gauges() const {
  TrackerGauges gauges;
  const BDict* torrents = stateDict_.getDict("peers");
  if (torrents == nullptr) return gauges;
  gauges.torrents = torrents->size();
  for (std::size_t t = 0; t < torrents->size(); ++t) {
    const PeerFigures figures = figures_.of(torrents->keyAt(t), &torrents->valueAt(t));
    gauges.peers += figures.records;
    gauges.seeders += static_cast<std::uint64_t>(std::max(figures.seeders, 0));
    gauges.leechers += static_cast<std::uint64_t>(std::max(figures.leechers, 0));
  }
  return gauges;
}

void Tracker::noteSave(bool written, double seconds) {
  ++saveRecord_.saves;
  if (!written) ++saveRecord_.failures;
  saveRecord_.lastOk = written;
  saveRecord_.lastSeconds = seconds;
}

}  // namespace ostrel
