/*
 * Drives a Tracker in-process from request text, with no socket: configureTracker points the
 * process-wide config at a scratch directory, and the returning serveRequest wraps the one that
 * fills a caller's response.
 */
#include "bench/bench_tracker.hpp"

#include <optional>
#include <random>

#include "config/config.hpp"
#include "core/globals.hpp"
#include "core/log.hpp"
#include "http/request_parser.hpp"

namespace ostrel::bench {

std::string bytesOf(std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(20, '\0');
  // Each draw gives 64 bits and only the low byte is kept, so one value takes 20 draws.
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

std::string escapedBytes(std::string_view bytes) {
  static const char* kHex = "0123456789ABCDEF";
  std::string text;
  // Unsigned, so c >> 4 stays within 0 to 15; a negative char would index before kHex. 0xAB
  // becomes "%AB".
  for (unsigned char c : bytes) {
    text += '%';
    text += kHex[c >> 4];
    text += kHex[c & 15];
  }
  return text;
}

void configureTracker(const std::filesystem::path& directory) {
  std::filesystem::create_directories(directory);
  setLogConsoleForTesting(false);
  globals().debug = false;
  Config& store = config();
  // Defaults go in first, or they would replace the paths set below.
  store.setDefaults();
  for (const char* key :
       {"dfile", "stats_file", "vorn_users_file", "vorn_tag_file", "vorn_ban_file"}) {
    store.setString(key, (directory / key).string());
  }
}

HttpResponse serveRequest(Tracker& tracker, std::string_view request, std::string_view address,
                          const UserRecord& user) {
  HttpResponse response;
  serveRequest(tracker, request, address, response, user);
  return response;
}

void serveRequest(Tracker& tracker, std::string_view request, std::string_view address,
                  HttpResponse& response, const UserRecord& user) {
  response.status = "200 OK";
  response.headers.clear();
  response.body.clear();
  std::optional<BDict> params = parseQuery(request);
  // When parseQuery yields nothing the tracker is still called, with null params.
  tracker.serveGet(response, address, requestPath(request), params ? &*params : nullptr, user);
}

}  // namespace ostrel::bench
