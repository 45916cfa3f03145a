// The tracker's link factory.
#include "link/link_factory.hpp"

#include "config/config.hpp"
#include "link/link_client.hpp"
#include "link/link_server.hpp"
#include "tracker/tracker.hpp"

namespace ostrel {

// Builds a tracker's link from the configuration as it stands at the call, and registers that
// builder. The sink holds the tracker by reference, so the tracker must outlive its link.
std::unique_ptr<TrackerLink> makeTrackerLink(LinkRole role, Tracker& tracker) {
  LinkAnnounceSink sink = [&tracker](const BDict& announce) {
    tracker.applyRemoteAnnounce(announce);
  };
  if (role == LinkRole::kPrimary) {
    return std::make_unique<LinkServer>(LinkServerSettings::fromConfig(config()), std::move(sink));
  }
  return std::make_unique<LinkClient>(LinkClientSettings::fromConfig(config()), std::move(sink));
}

void installTrackerLink() {
  setTrackerLinkFactory(makeTrackerLink);
}

}  // namespace ostrel
