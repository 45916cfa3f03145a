#include "http/http_response.hpp"

namespace ostrel {

namespace {

// Appends `text` without its carriage returns and line feeds.
void appendClean(std::string& out, std::string_view text) {
  while (!text.empty()) {
    std::size_t stop = text.find_first_of("\r\n");
    out.append(text.substr(0, stop));
    if (stop == std::string_view::npos) break;
    text.remove_prefix(stop + 1);
  }
}

bool hasVisibleText(std::string_view text) {
  return text.find_first_not_of("\r\n") != std::string_view::npos;
}

// One header line, or several when the value holds line feeds.
void appendHeader(std::string& out, std::string_view name, std::string_view text) {
  bool first = true;
  for (;;) {
    std::size_t lineEnd = text.find('\n');
    std::string_view piece = text.substr(0, lineEnd);
    if (first) {
      appendClean(out, name);
      out += ": ";
      appendClean(out, piece);
      out += "\r\n";
      first = false;
    } else if (hasVisibleText(piece)) {
      // A value may carry further header lines of its own ("Set-Cookie: ..." after a line
      // feed); an empty one would end the head early and is left out.
      appendClean(out, piece);
      out += "\r\n";
    }
    if (lineEnd == std::string_view::npos) break;
    text.remove_prefix(lineEnd + 1);
  }
}

}  // namespace

void appendResponseHead(const HttpResponse& response, std::string& out) {
  appendResponseHead(response, {}, out);
}

void appendResponseHead(const HttpResponse& response, std::span<const AddedHeader> added,
                        std::string& out) {
  out += "HTTP/1.1 ";
  appendClean(out, response.status);
  out += "\r\n";
  const BDict& headers = response.headers;
  std::string number;
  std::size_t next = 0;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::string_view name = headers.keyAt(i);
    for (; next < added.size() && added[next].name < name; ++next) {
      appendHeader(out, added[next].name, added[next].value);
    }
    if (next < added.size() && added[next].name == name) {
      appendHeader(out, added[next].name, added[next].value);
      ++next;
      continue;
    }
    const BValue& value = headers.valueAt(i);
    if (value.isString()) {
      appendHeader(out, name, value.bytes());
    } else {
      number = value.toString();
      appendHeader(out, name, number);
    }
  }
  for (; next < added.size(); ++next) appendHeader(out, added[next].name, added[next].value);
  out += "\r\n";
}

}  // namespace ostrel
