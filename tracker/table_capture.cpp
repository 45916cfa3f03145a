// Snapshots of the peer table for the writers off the main thread, taken over several updates:
// the table hands each torrent as it was when the snapshot began (swarm/swarm_table.hpp), so
// that no update walks every torrent.
#include <chrono>

#include "tracker/table_capture.hpp"
#include "tracker/unique_rebuild.hpp"

namespace ostrel {

namespace {

// Slots of the peer table taken between two looks at the clock.
constexpr std::size_t kSlotsPerLook = 256;

}  // namespace

void Tracker::queueCapture(CaptureUse use, CaptureStart start) {
  waitingCaptures_.emplace_back(use, std::move(start));
}

bool Tracker::capturePending(CaptureUse use) const {
  if (capture_ && capture_->use == use) return true;
  for (const auto& waiting : waitingCaptures_) {
    if (waiting.first == use) return true;
  }
  return false;
}

bool Tracker::dumping() const {
  return (dumper_.running() && dumpDone_ && !dumpDone_->load()) ||
         capturePending(CaptureUse::kDump);
}

bool Tracker::recountingUniquePeers() const {
  return uniqueRebuild_ != nullptr || capturePending(CaptureUse::kUniqueRecount) ||
         clientRecount_ != nullptr || clientsText_ != nullptr;
}

void Tracker::continueCapture(std::int64_t budgetMicroseconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::microseconds(budgetMicroseconds);
  const auto inTime = [&] {
    return budgetMicroseconds == 0 || std::chrono::steady_clock::now() < deadline;
  };
  while (capture_ || !waitingCaptures_.empty()) {
    if (!capture_) {
      auto [use, start] = std::move(waitingCaptures_.front());
      waitingCaptures_.pop_front();
      capture_ = std::make_unique<Capture>();
      capture_->use = use;
      // Room for every torrent now, so that the snapshot's arrays are not moved as they fill.
      capture_->snapshot.torrents.reserve(swarms_.size());
      capture_->snapshot.keys.reserve(swarms_.size() * 20);
      capture_->ready = start();
      swarms_.beginCapture(
          [capture = capture_.get()](std::string_view infoHash, const swarm::Swarm& swarm) {
            addToSnapshot(capture->snapshot, infoHash, swarm);
            if (capture->alongside) capture->alongside(infoHash);
          });
    }
    // The peer table and the client table go a slice further in turn: the sooner the client
    // table's text is complete, the fewer of its entries are noted ahead of the cursor.
    for (;;) {
      if (!capture_->peersComplete) {
        capture_->peersComplete = swarms_.continueCapture(kSlotsPerLook);
      }
      const bool clientsComplete =
          !capture_->clients || capture_->clients->advance(kClientsPerLook);
      if (capture_->peersComplete && clientsComplete) break;
      if (!inTime()) return;
    }
    std::unique_ptr<Capture> taken = std::move(capture_);
    taken->ready(taken->snapshot);
    if (!inTime()) return;
  }
}

void Tracker::clientChanging(std::string_view address) {
  if (capture_ && capture_->clients) capture_->clients->noteChange(address);
  if (clientsText_) clientsText_->noteChange(address);
}

void Tracker::finishClientCapture() {
  if (capture_ && capture_->clients) capture_->clients->advance(~std::size_t{0});
}

}  // namespace ostrel
