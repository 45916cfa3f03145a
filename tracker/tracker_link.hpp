// What the tracker needs of its link to other trackers (a link server on a primary, a link
// client on a secondary). The link code implements it, so the tracker does not depend on it.
#pragma once

#include <string>

namespace ostrel {

class TrackerLink {
 public:
  virtual ~TrackerLink() = default;
  // Hands an encoded announce dictionary to the other end(s) of the link.
  virtual void sendAnnounce(const std::string& encodedAnnounce) = 0;
  // The link's own periodic work, the last task of the tracker's update.
  virtual void update() = 0;
};

}  // namespace ostrel
