// The public web site: registers the handler of every public page with the tracker.
#pragma once

namespace ostrel {

class Tracker;

void installSitePages(Tracker& tracker);

}  // namespace ostrel
