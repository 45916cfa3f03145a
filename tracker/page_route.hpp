// The pages of the web site and the admin panel as the tracker's dispatcher sees them. The page
// code lives in libraries above the tracker; it registers one handler per page with
// Tracker::setPage, and a page nobody registered answers "404 Not Found".
#pragma once

#include <cstddef>
#include <string_view>

#include "accounts/user_record.hpp"
#include "bencode/bvalue.hpp"
#include "http/http_response.hpp"

namespace ostrel {

class Tracker;

enum class Page : std::size_t {
  kIndex,       // "/" and "/index.html"
  kStats,       // "/stats.html"
  kComments,    // "/comments.html"
  kAdmin,       // "/admin.html"
  kTorrent,     // "/torrent.html"
  kUpload,      // "/upload.html", GET: the form
  kUsers,       // "/users.html"
  kLogin,       // "/login.html"
  kInfo,        // "/info.html"
  kSignup,      // "/signup.html"
  kUploadPost,  // "/upload.html", POST: the upload itself
  kCount,
};

// What a page handler gets of its request.
struct PageRequest {
  std::string_view clientAddress;  // dotted decimal
  std::string_view path;
  const BDict& params;  // the query parameters (typed as the request parser types them)
  const BList* parts;   // the multipart form parts of a POST; null for a GET
  const UserRecord& user;
  std::string_view requestText = {};  // the request as received (GET requests only)
};

using PageHandler = void (*)(Tracker& tracker, HttpResponse& response, const PageRequest& request);

}  // namespace ostrel
