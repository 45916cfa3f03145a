// The test that tells a link to a web page from one that would run script. (Info hashes and
// query values go into links through util/text_codec.hpp: appendHashHex, appendUrlEncoded.)
#pragma once

#include <string_view>

namespace ostrel {

// True for an "http://" or "https://" link with something after the scheme: the only links
// from stored or uploaded text that a page makes clickable. A "javascript:" or "data:" link
// would run script in the visitor's browser.
bool isWebLink(std::string_view url);

}  // namespace ostrel
