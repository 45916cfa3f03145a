#include "bench/bench_tracker.hpp"

#include <cstdlib>
#include <optional>
#include <random>

#include "config/config.hpp"
#include "core/globals.hpp"
#include "core/log.hpp"
#include "http/compression.hpp"
#include "http/request_parser.hpp"

namespace ostrel::bench {

std::string bytesOf(std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(20, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

std::string escapedBytes(std::string_view bytes) {
  static const char* kHex = "0123456789ABCDEF";
  std::string text;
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
  store.setDefaults();
  for (const char* key :
       {"dfile", "stats_file", "vorn_users_file", "vorn_tag_file", "vorn_ban_file"}) {
    store.setString(key, (directory / key).string());
  }
}

HttpResponse serveRequest(Tracker& tracker, std::string_view request, std::string_view address,
                          const UserRecord& user) {
  std::optional<BDict> params = parseQuery(request);
  HttpResponse response;
  tracker.serveGet(response, address, requestPath(request), params ? &*params : nullptr, user);
  return response;
}

void serveOnMainThread(Tracker& tracker, std::string_view request, std::string_view address,
                       int compressionLevel, std::string& wire) {
  HttpResponse response;
  const std::string path = requestPath(request);
  std::string login;
  std::string md5;
  readCredentials(request, login, md5);
  const UserRecord user = tracker.checkUser(login, md5);
  bool keepAlive = false;
  if (std::optional<std::string_view> connection = headerValue(request, "Connection")) {
    keepAlive = connection->find("Keep-Alive") != std::string_view::npos ||
                connection->find("keep-alive") != std::string_view::npos;
  }
  if (!tracker.isBanned(response, address)) {
    std::optional<BDict> params = parseQuery(request);
    tracker.serveGet(response, address, path, params ? &*params : nullptr, user, request);
  }
  if (!response.body.empty()) {
    const ContentEncoding encoding = chooseEncoding(request, compressionLevel);
    if (encoding != ContentEncoding::kNone) compressBody(response, encoding, compressionLevel);
  }
  const std::string_view requestLine = request.substr(0, request.find('\r'));
  logAccess(address, user.login, requestLine, std::atoi(response.status.substr(0, 3).c_str()),
            response.body.size());
  const std::string length = std::to_string(response.body.size());
  const AddedHeader added[] = {
      {"Connection", keepAlive ? "Keep-Alive" : "Close"},
      {"Content-Length", length},
  };
  wire.clear();
  appendResponseHead(response, added, wire);
  wire += response.body;
}

}  // namespace ostrel::bench
