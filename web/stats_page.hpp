// The statistics page ("/stats.html") of one torrent: its file information and comment, the
// download link, the files inside it, its seeders and leechers, and for editors the form that
// changes its display name, uploader, info link, tag and global flag.
#pragma once

#include "http/http_response.hpp"
#include "tracker/page_route.hpp"

namespace ostrel {

class Tracker;

void serveStatsPage(Tracker& tracker, HttpResponse& response, const PageRequest& request);

}  // namespace ostrel
