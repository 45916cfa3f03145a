// The index page ("/" and "/index.html"): every tracked torrent in one table, with sorting by
// column, a search over names, a filter by tag, paging, and deletion for editors.
#pragma once

#include "http/http_response.hpp"
#include "tracker/page_route.hpp"

namespace ostrel {

class Tracker;

void serveIndexPage(Tracker& tracker, HttpResponse& response, const PageRequest& request);

}  // namespace ostrel
