// The info hashes a "/scrape" request names: a client that scrapes several torrents at once
// repeats the "info_hash" parameter, which the parameter dictionary holds only once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// The URL-decoded values of the first `limit` "info_hash" parameters of the request line's
// query, in the order they came; `total` receives how many the query holds in all. A request
// without a request line gives none.
std::vector<std::string> scrapeInfoHashes(std::string_view request, std::size_t limit,
                                          std::size_t& total);

}  // namespace ostrel
