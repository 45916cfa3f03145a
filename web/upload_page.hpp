// "/upload.html": the upload form (GET) and its receiver (POST, multipart/form-data). The
// receiver checks the posted .torrent file, stores its canonical encoding in vorn_upload_dir
// (with the forced announce URL when one is configured), records the display name, uploader,
// info link and tag, and enters the torrent into the allowed list at once when so configured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tracker/page_route.hpp"

namespace ostrel {

// The longest display name and info link, in bytes; longer ones are cut.
inline constexpr std::size_t kMaxUploadFieldBytes = 128;
// The file size the form states as the limit, in bytes. What a POST may carry is the request
// size limit of the connection.
inline constexpr std::int64_t kStatedMaxFileBytes = 524288;

void serveUploadForm(Tracker& tracker, HttpResponse& response, const PageRequest& request);
void serveUploadPost(Tracker& tracker, HttpResponse& response, const PageRequest& request);

// The name of an uploaded file without any directory: what follows its last separator,
// backslash or slash, whichever comes last.
std::string uploadedFileName(std::string_view fileName);

}  // namespace ostrel
