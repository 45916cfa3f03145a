// Installs the link code as the maker of every tracker's link: a tracker configured as primary
// gets a LinkServer, a secondary a LinkClient, both reading their settings from the
// configuration store and handing what arrives to the tracker's applyRemoteAnnounce.
#pragma once

#include <memory>

#include "tracker/tracker_link.hpp"

namespace ostrel {

std::unique_ptr<TrackerLink> makeTrackerLink(LinkRole role, Tracker& tracker);

// setTrackerLinkFactory(makeTrackerLink); called by the executable before the tracker is built.
void installTrackerLink();

}  // namespace ostrel
