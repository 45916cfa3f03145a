// What the tracker needs of its link to other trackers (a link server on a primary, a link
// client on a secondary). The link code implements it, so the tracker does not depend on it.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace ostrel {

class Tracker;

class TrackerLink {
 public:
  virtual ~TrackerLink() = default;
  // Hands an encoded announce dictionary to the other end(s) of the link.
  virtual void sendAnnounce(const std::string& encodedAnnounce) = 0;
  // The link's own periodic work, the last task of the tracker's update.
  virtual void update() = 0;
};

// Which end of the link a tracker is: the primary listens, a secondary connects.
enum class LinkRole { kPrimary, kSecondary };

// Makes the link object of a tracker being built (null when it cannot). The executable installs
// the link code's factory before the tracker is built; without one a tracker has no link.
using TrackerLinkFactory = std::function<std::unique_ptr<TrackerLink>(LinkRole, Tracker&)>;
void setTrackerLinkFactory(TrackerLinkFactory factory);
const TrackerLinkFactory& trackerLinkFactory();

}  // namespace ostrel
