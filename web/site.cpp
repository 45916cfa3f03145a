#include "web/site.hpp"

#include "tracker/tracker.hpp"
#include "web/info_page.hpp"

namespace ostrel {

void installSitePages(Tracker& tracker) {
  // Each page registers its handler here as it is built.
  tracker.setPage(Page::kInfo, serveInfoPage);
}

}  // namespace ostrel
