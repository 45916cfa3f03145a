// A snapshot of the peer table being taken over several updates, and what runs once it is
// complete (Tracker::queueCapture).
#pragma once

#include "tracker/peer_snapshot.hpp"
#include "tracker/tracker.hpp"

namespace ostrel {

struct Tracker::Capture {
  CaptureUse use = CaptureUse::kSave;
  PeerTableSnapshot snapshot;
  CaptureReady ready;
};

}  // namespace ostrel
