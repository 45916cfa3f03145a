// "/info.html" and the table of facts about the running tracker that it shows; the admin panel
// shows the detailed form of the same table.
#pragma once

#include <string>
#include <string_view>

#include "tracker/page_route.hpp"

namespace ostrel {

class Tracker;

// The tracker information table; `detailed` adds the port, the request counters, the traffic
// totals, the host-lookup queue and the link rows. `linkType` ("Primary", "Secondary" or
// "None") is what the caller knows of the tracker's link.
void trackerInfoTable(std::string& out, Tracker& tracker, bool detailed,
                      std::string_view linkType = "None");

// "/info.html": the plain table for visitors with the view right.
void serveInfoPage(Tracker& tracker, HttpResponse& response, const PageRequest& request);

}  // namespace ostrel
