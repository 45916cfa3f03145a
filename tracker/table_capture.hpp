// A snapshot of the peer table being taken over several updates, and what runs once it is
// complete (Tracker::queueCapture).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "tracker/dict_capture.hpp"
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
  // The client table's text, taken over the same updates when the writer wants it (set by the
  // start, shared with what runs once the snapshot is complete); the snapshot is complete once
  // the peer table and this are.
  std::shared_ptr<DictCapture> clients;
  bool peersComplete = false;
};

}  // namespace ostrel
