// The response a handler fills in: a status text, headers and a body; and its head as it goes
// on the wire.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "bencode/bvalue.hpp"

namespace ostrel {

struct HttpResponse {
  std::string status = "200 OK";  // the status line's code and text, "404 Not Found"
  BDict headers;                  // name -> BString value, written in key order
  std::string body;
};

// Appends the status line and the header lines of `response`, each ended by CR LF, and the
// empty line that ends the head. A header value holding line feeds becomes several header
// lines (the text after each line feed is a line of its own; empty ones are left out); carriage
// returns and line feeds never reach the output inside a line.
void appendResponseHead(const HttpResponse& response, std::string& out);

// A header the server adds to those of the response; it replaces one of the same name.
struct AddedHeader {
  std::string_view name;
  std::string_view value;
};
// As above, with `added` (in ascending name order) merged in by name.
void appendResponseHead(const HttpResponse& response, std::span<const AddedHeader> added,
                        std::string& out);

}  // namespace ostrel
