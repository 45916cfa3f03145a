// "/torrent.html?info_hash=<40 hex>": the .torrent file of a listed torrent as a download, its
// announce URL replaced by the forced one on the way out when so configured.
#pragma once

#include <string>
#include <string_view>

#include "tracker/page_route.hpp"

namespace ostrel {

void serveDownloadPage(Tracker& tracker, HttpResponse& response, const PageRequest& request);

// A file name as it may stand inside a quoted header parameter: without double quotes and
// control bytes (carriage returns and line feeds among them), which would end the parameter or
// the header line.
std::string headerSafeFileName(std::string_view name);

}  // namespace ostrel
