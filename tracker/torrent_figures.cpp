/*
 * Reduces a peer record to its share, the kind and amount that its "left" contributes, and keeps
 * sums of these shares per torrent. Shares come from a decoded value or a flat record and pass
 * through one signed add, so a recount and a step-by-step update follow the same rules. Updates
 * must be given the share that was counted earlier, or the sums drift. Reads through of() compare
 * the kept record count with the swarm's size and recount on a difference.
 */
#include "tracker/torrent_figures.hpp"

namespace ostrel {

namespace {

// Leaves `records` alone: that count includes entries without a share, so the callers keep it.
void apply(PeerFigures& figures, PeerShare share, int sign) {
  switch (share.kind) {
    case PeerShare::kNone:
      break;
    case PeerShare::kSeeder:
      figures.seeders += sign;
      break;
    case PeerShare::kLeecher:
      figures.leechers += sign;
      // Unsigned, so that sums that pass the 64-bit range wrap as they would in a recount.
      if (sign > 0) {
        // A negative left works too: 5 and -2 add up to 5 + (2^64 - 2), which wraps to 3.
        figures.leftSum += static_cast<std::uint64_t>(share.left);
      } else {
        figures.leftSum -= static_cast<std::uint64_t>(share.left);
      }
      break;
    case PeerShare::kNarrowSeeder:
      figures.narrowSeeders += sign;
      break;
    case PeerShare::kNarrowLeecher:
      figures.narrowLeechers += sign;
      break;
  }
}

}  // namespace

PeerShare peerShareOfLeft(const BValue* left) {
  PeerShare share;
  if (left == nullptr) return share;
  if (const BLong* wide = left->asLong()) {
    share.left = wide->getValue();
    share.kind = share.left == 0 ? PeerShare::kSeeder : PeerShare::kLeecher;
    if (share.kind == PeerShare::kSeeder) share.left = 0;
  } else if (const BInt* narrow = left->asInt()) {
    // The value itself is not kept, so two non-zero narrow lefts give equal shares and change()
    // does nothing between them.
    share.kind = narrow->getValue() == 0 ? PeerShare::kNarrowSeeder : PeerShare::kNarrowLeecher;
  }
  return share;
}

PeerShare peerShareOf(const BValue& record) {
  const BDict* dict = record.asDict();
  return dict == nullptr ? PeerShare() : peerShareOfLeft(dict->getItem("left"));
}

PeerShare peerShareOf(const swarm::PeerRecord& record) {
  PeerShare share;
  if (record.has(swarm::kNarrowLeft)) {
    share.kind = record.left == 0 ? PeerShare::kNarrowSeeder : PeerShare::kNarrowLeecher;
  } else if (record.left == 0) {
    share.kind = PeerShare::kSeeder;
  } else {
    share.kind = PeerShare::kLeecher;
    share.left = record.left;
  }
  return share;
}

PeerFigures countPeerFigures(const swarm::Swarm* torrent) {
  PeerFigures figures;
  if (torrent == nullptr) return figures;
  figures.records = static_cast<std::uint32_t>(torrent->size());
  for (std::size_t p = 0; p < torrent->flatCount(); ++p) {
    apply(figures, peerShareOf(torrent->record(p)), 1);
  }
  for (const auto& entry : torrent->odd()) apply(figures, peerShareOf(entry.second.value), 1);
  return figures;
}

PeerFigures countPeerFigures(const BValue* torrent) {
  PeerFigures figures;
  const BDict* records = torrent == nullptr ? nullptr : torrent->asDict();
  if (records == nullptr) return figures;
  figures.records = static_cast<std::uint32_t>(records->size());
  std::size_t hint = BDict::kNoHint;  // records share their keys: "left" is mostly at one place
  for (std::size_t p = 0; p < records->size(); ++p) {
    const BDict* record = records->valueAt(p).asDict();
    if (record == nullptr) continue;
    const std::ptrdiff_t at = record->indexOf("left", hint);
    // A record without "left" leaves the hint at the last place found.
    if (at < 0) continue;
    hint = static_cast<std::size_t>(at);
    apply(figures, peerShareOfLeft(&record->valueAt(hint)), 1);
  }
  return figures;
}

void TorrentFigures::enter(std::string_view infoHash, PeerShare share, bool added) {
  PeerFigures& figures = figures_.ensure(infoHash);
  if (added) ++figures.records;
  apply(figures, share, 1);
}

void TorrentFigures::move(std::string_view infoHash, PeerShare before, PeerShare after) {
  PeerFigures* figures = figures_.find(infoHash);
  if (figures == nullptr) return;  // not kept: the readers recount
  // A leecher with 100 left that becomes a seeder takes 1 from `leechers` and 100 from `leftSum`,
  // then adds 1 to `seeders`; `records` stays.
  apply(*figures, before, -1);
  apply(*figures, after, 1);
}

void TorrentFigures::leave(std::string_view infoHash, PeerShare share) {
  PeerFigures* figures = figures_.find(infoHash);
  if (figures == nullptr) return;
  --figures->records;
  apply(*figures, share, -1);
}

void TorrentFigures::erase(std::string_view infoHash) {
  figures_.erase(infoHash);
}

void TorrentFigures::recount(std::string_view infoHash, const swarm::Swarm& torrent) {
  if (!torrent.other().isNone()) {
    figures_.erase(infoHash);
    return;
  }
  figures_.ensure(infoHash) = countPeerFigures(&torrent);
}

PeerFigures TorrentFigures::of(std::string_view infoHash, const swarm::Swarm* torrent) const {
  const std::size_t count = torrent == nullptr ? 0 : torrent->size();
  // A kept count of 3 against a swarm of 4 gives a recount, which is not stored here and so is
  // repeated at each read until the kept entry is put right. A changed left keeps the count equal,
  // so this test cannot notice one that did not go through change().
  if (const PeerFigures* kept = find(infoHash); kept != nullptr && kept->records == count) {
    return *kept;
  }
  if (count == 0) return PeerFigures();
  return countPeerFigures(torrent);
}

const PeerFigures* TorrentFigures::find(std::string_view infoHash) const {
  return figures_.find(infoHash);
}

}  // namespace ostrel
