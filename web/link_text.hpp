// Texts that the pages place into links: info hashes as hexadecimal, URL-escaped query values,
// and the test that tells a link to a web page from one that would run script.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// A 20-byte info hash as 40 lower-case hexadecimal digits, appended to `out`; any other length
// appends "error", as hashToHex gives.
void appendHashHex(std::string& out, std::string_view hash);

// `text` URL-escaped for a query value (urlEncodeForm), appended to `out`. The result holds
// no character that HTML treats specially, so it goes into an attribute as it is.
void appendUrlEncoded(std::string& out, std::string_view text);

// True for an "http://" or "https://" link with something after the scheme: the only links
// from stored or uploaded text that a page makes clickable. A "javascript:" or "data:" link
// would run script in the visitor's browser.
bool isWebLink(std::string_view url);

}  // namespace ostrel
