// The response a handler fills in: a status text, headers and a body.
#pragma once

#include <string>

#include "bencode/bvalue.hpp"

namespace ostrel {

struct HttpResponse {
  std::string status = "200 OK";  // the status line's code and text, "404 Not Found"
  BDict headers;                  // name -> BString value, written in key order
  std::string body;
};

}  // namespace ostrel
