#include "web/site.hpp"

#include "tracker/tracker.hpp"
#include "web/index_page.hpp"
#include "web/stats_page.hpp"

namespace ostrel {

void installSitePages(Tracker& tracker) {
  // Each page registers its handler here as it is built.
  tracker.setPage(Page::kIndex, serveIndexPage);
  tracker.setPage(Page::kStats, serveStatsPage);
}

}  // namespace ostrel
