// A tracker built from a fresh configuration whose files all live in a scratch directory, with
// a clock the test moves, and requests sent the way the connection code sends them.
#pragma once

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bencode/bcodec.hpp"
#include "config/config.hpp"
#include "core/globals.hpp"
#include "http/request_parser.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tracker/tracker.hpp"

namespace ostrel::testing {

using Settings = std::vector<std::pair<std::string, std::string>>;

class TrackerTest : public LogCaptureTest {
 protected:
  // The configuration: every default, the state files in the scratch directory, then `settings`.
  void configure(const Settings& settings = {}) {
    globals().debug = false;
    Config& store = config();
    store.clear();
    store.setDefaults();
    store.setString("dfile", file("dstate.vorn"));
    store.setString("stats_file", file("stats.vorn"));
    store.setString("vorn_users_file", file("users.vorn"));
    store.setString("vorn_tag_file", file("tags.vorn"));
    store.setString("vorn_ban_file", file("bans.vorn"));
    for (const auto& [key, value] : settings) store.setString(key, value);
  }

  Tracker& start(const Settings& settings = {}) {
    configure(settings);
    return restart();
  }

  // A new tracker on the configuration as it stands (the old one saves its state as it goes).
  Tracker& restart() {
    tracker_.reset();
    tracker_ = std::make_unique<Tracker>([this] { return clock_; });
    return *tracker_;
  }

  std::string file(const std::string& name) const { return scratch_.file(name); }

  // Sends "GET <target> HTTP/1.1" from `address`.
  HttpResponse get(const std::string& target, const std::string& address = "10.0.0.1") {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: tracker\r\n\r\n";
    std::optional<BDict> params = parseQuery(request);
    HttpResponse response;
    tracker_->serveGet(response, address, requestPath(request), params ? &*params : nullptr,
                       UserRecord{});
    return response;
  }

  // The decoded body of a tracker reply, re-encoded canonically for comparison.
  static std::string replyOf(const HttpResponse& response) { return encode(decode(response.body)); }

  Tracker& tracker() { return *tracker_; }

  // The XML dump as the background writer gives it (its snapshot taken over updates), from
  // a file of its own.
  std::string backgroundDump() {
    const std::string path = file("background-dump.xml");
    tracker().editableSettings().dumpXmlFile = path;
    tracker().dumpXmlInBackground();
    while (tracker().dumping()) tracker().update();
    tracker().update();  // joins the writer
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir scratch_;
  std::int64_t clock_ = 100;
  std::unique_ptr<Tracker> tracker_;

  void TearDown() override {
    tracker_.reset();
    config().clear();
    LogCaptureTest::TearDown();
  }
};

// 20 bytes, URL-escaped for a query: "%41%41..." for 'A'.
inline std::string escaped(const std::string& bytes) {
  static const char* kHex = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : bytes) {
    text += '%';
    text += kHex[c >> 4];
    text += kHex[c & 15];
  }
  return text;
}

inline std::string hashOf(char c) {
  return std::string(20, c);
}

// An announce target for torrent `hash` (20 raw bytes) from peer `peer`.
inline std::string announce(const std::string& hash, const std::string& peer,
                            const std::string& extra = "", const std::string& left = "100") {
  return "/announce?info_hash=" + escaped(hash) + "&peer_id=" + escaped(peer) +
         "&port=6881&uploaded=0&downloaded=0&left=" + left + extra;
}

}  // namespace ostrel::testing
