#include "web/file_information.hpp"

#include <cstdint>

#include "tracker/tracker.hpp"
#include "util/display_text.hpp"
#include "util/text_codec.hpp"

namespace ostrel {

void appendFileInformation(std::string& out, const Tracker& tracker, const BValue* entry,
                           std::string_view hexHash) {
  const BList* list = entry == nullptr ? nullptr : entry->asList();
  if (list == nullptr || list->size() < 6) return;
  const BList& fields = *list;
  out += "<p>File Information</p>\n<ul>\n";
  if (const BString* name = fields[1].asString()) {
    out += "<li><strong>Name:</strong> ";
    appendHtmlEscaped(out, name->view());
    out += "</li>\n";
  }
  out += "<li><strong>Info Hash:</strong> ";
  appendHtmlEscaped(out, hexHash);
  out += "</li>\n";
  if (const BString* added = fields[2].asString()) {
    out += "<li><strong>Added:</strong> ";
    appendHtmlEscaped(out, added->view());
    out += "</li>\n";
  }
  if (const BLong* size = fields[3].asLong()) {
    out += "<li><strong>Size:</strong> ";
    out += sizeText(size->getValue());
    out += "</li>\n";
  }
  if (const BInt* count = fields[4].asInt()) {
    out += "<li><strong>Files:</strong> ";
    out += std::to_string(count->getValue());
    out += "</li>\n";
  }
  out += "</ul>\n";
  if (tracker.settings().showFileComment) {
    out +=
        "<p>File Comment</p>\n<table summary=\"file comment\">\n<tr><td class=\"com_body\"><code>";
    appendHtmlEscaped(out, fields[5].bytes());
    out += "</code></td></tr>\n</table>\n";
  }
}

}  // namespace ostrel
