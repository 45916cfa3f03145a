/*
 * Appends the details of one allowed entry to a page as an HTML list, leaving out the items whose
 * `has` flag is not set, and then the torrent's own comment if the settings ask for it.
 */
#include "web/file_information.hpp"

#include <cstdint>

#include "tracker/tracker.hpp"
#include "util/display_text.hpp"
#include "util/text_codec.hpp"

namespace ostrel {

void appendFileInformation(std::string& out, const Tracker& tracker, const TorrentEntry& entry,
                           std::string_view hexHash) {
  // Returns before the first tag, so an invalid entry leaves no empty list behind.
  if (!entry.valid) return;
  out += "<p>File Information</p>\n<ul>\n";
  if (entry.hasName) {
    out += "<li><strong>Name:</strong> ";
    appendHtmlEscaped(out, entry.name);
    out += "</li>\n";
  }
  out += "<li><strong>Info Hash:</strong> ";
  appendHtmlEscaped(out, hexHash);
  out += "</li>\n";
  if (entry.hasAdded) {
    out += "<li><strong>Added:</strong> ";
    appendHtmlEscaped(out, entry.added);
    out += "</li>\n";
  }
  if (entry.hasSize) {
    out += "<li><strong>Size:</strong> ";
    out += sizeText(entry.size);
    out += "</li>\n";
  }
  if (entry.hasFiles) {
    out += "<li><strong>Files:</strong> ";
    out += std::to_string(entry.files);
    out += "</li>\n";
  }
  out += "</ul>\n";
  if (tracker.settings().showFileComment) {
    out +=
        "<p>File Comment</p>\n<table summary=\"file comment\">\n"
        "<tr><td class=\"com_body\"><code>";
    // Has no flag of its own: an empty comment gives an empty box.
    appendHtmlEscaped(out, entry.comment);
    out += "</code></td></tr>\n</table>\n";
  }
}

}  // namespace ostrel
