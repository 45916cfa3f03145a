// Reading the repeated "info_hash" parameters of a scrape (tracker/scrape_query.hpp).
#include "tracker/scrape_query.hpp"

#include "util/text_codec.hpp"

namespace ostrel {

// Cuts the request down step by step, to its first line, then the target between the first two
// spaces, then the query after '?'. A line without a space or a target without '?' gives an empty
// list and a total of 0.
std::vector<std::string> scrapeInfoHashes(std::string_view request, std::size_t limit,
                                          std::size_t& total) {
  total = 0;
  std::vector<std::string> hashes;
  const std::string_view line = request.substr(0, request.find_first_of("\r\n"));
  const std::size_t method = line.find(' ');
  if (method == std::string_view::npos) return hashes;
  std::string_view target = line.substr(method + 1);
  target = target.substr(0, target.find(' '));
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return hashes;
  std::string_view query = target.substr(question + 1);
  std::string key;
  std::string value;
  while (!query.empty()) {
    const std::size_t ampersand = query.find('&');
    const std::string_view piece = query.substr(0, ampersand);
    query = ampersand == std::string_view::npos ? std::string_view() : query.substr(ampersand + 1);
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    // The name is decoded before it is compared, so a percent-encoded spelling of it matches too.
    if (urlDecodeInto(piece.substr(0, equals), key) != "info_hash") continue;
    // Counted even past the limit: three hashes with a limit of 2 return two and a total of 3.
    // serveScrape picks its reply form by this total.
    ++total;
    if (hashes.size() < limit) hashes.emplace_back(urlDecodeInto(piece.substr(equals + 1), value));
  }
  return hashes;
}

}  // namespace ostrel
