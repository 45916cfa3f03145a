/*
 * Appends a two-image bar whose widths add up to 100 pixels: the percentage is clamped first, so
 * 30 gives widths 30 and 70, 130 counts as 100, and at 0 or 100 a single image is written.
 */
#include "web/progress_bar.hpp"

#include <algorithm>

#include "util/text_codec.hpp"

namespace ostrel {

void progressBar(std::string& out, const TrackerSettings& settings, int percent) {
  if (settings.imageBarFill.empty() || settings.imageBarTrans.empty()) return;
  percent = std::clamp(percent, 0, 100);
  out += "<br>";
  if (percent > 0) {
    out += "<img src=\"";
    appendHtmlEscaped(out, settings.imageBarFill);
    out += "\" width=";
    out += std::to_string(percent);
    out += " height=8>";
  }
  if (percent < 100) {
    out += "<img src=\"";
    appendHtmlEscaped(out, settings.imageBarTrans);
    out += "\" width=";
    out += std::to_string(100 - percent);
    out += " height=8>";
  }
}

}  // namespace ostrel
