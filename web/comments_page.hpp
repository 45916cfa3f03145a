// "/comments.html?info_hash=<40 hex>": the comments posted on one torrent, the form to post one
// (checked in the browser by a script and again here), and the deletion of one comment or all
// of them by editors. The comments file is rewritten after every change.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tracker/page_route.hpp"

namespace ostrel {

// The longest comment, in bytes; longer posts are cut to it.
inline constexpr std::size_t kMaxCommentBytes = 800;

void serveCommentsPage(Tracker& tracker, HttpResponse& response, const PageRequest& request);

// The poster's address as a comment shows it: whole for editors; else "HIDDEN" when the poster
// was logged in, or the address with the part after its last "." as "xxx" (an IPv6 address:
// see maskedIpv6).
std::string shownAddress(std::string_view address, bool named, bool editor);

}  // namespace ostrel
