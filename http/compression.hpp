// Compression of response bodies with zlib, in the coding the client accepts.
#pragma once

#include <string_view>

#include "http/http_response.hpp"

namespace ostrel {

enum class ContentEncoding { kNone, kDeflate, kGzip };

// The coding for a response to `request`: none when `compressionLevel` is 0 or less or the
// request has no "Accept-Encoding" header; deflate when that header names it (even beside
// gzip); gzip when it names only gzip. Quality values are not read.
ContentEncoding chooseEncoding(std::string_view request, int compressionLevel);

// Replaces the body with its compressed form at `level` (1 to 9) and sets "Content-Encoding".
// "deflate" is a zlib stream (RFC 1950), "gzip" a gzip member (RFC 1952). On a zlib failure
// the body stays as it was (logged). The result is used even when it is longer.
void compressBody(HttpResponse& response, ContentEncoding encoding, int level);

}  // namespace ostrel
