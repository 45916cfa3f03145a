// A snapshot of the peer table being taken over several updates, and what runs once it is
// complete (Tracker::queueCapture).
#pragma once

#include <functional>
#include <string_view>

#include "tracker/peer_snapshot.hpp"
#include "tracker/tracker.hpp"

namespace ostrel {

struct Tracker::Capture {
  CaptureUse use = CaptureUse::kSave;
  PeerTableSnapshot snapshot;
  CaptureReady ready;
  // Called with each torrent's info hash as the torrent is taken, for what a writer copies of
  // the other tables torrent by torrent rather than whole at the start; set by the start.
  std::function<void(std::string_view infoHash)> alongside;
};

}  // namespace ostrel
