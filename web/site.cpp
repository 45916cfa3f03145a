#include "web/site.hpp"

#include "tracker/tracker.hpp"

namespace ostrel {

void installSitePages(Tracker& tracker) {
  // Each page registers its handler here as it is built.
  (void)tracker;
}

}  // namespace ostrel
