// The bar of two images that shows a percentage on the index and statistics pages.
#pragma once

#include <string>

#include "tracker/tracker_settings.hpp"

namespace ostrel {

// When both image_bar_fill and image_bar_trans are set: "<br>", the fill image `percent`
// pixels wide (when above 0) and the transparent image for the rest of 100 (when below 100).
// Nothing otherwise. Widths stay within 0 to 100 whatever peers report.
void progressBar(std::string& out, const TrackerSettings& settings, int percent);

}  // namespace ostrel
