// A tracker with the site's pages installed, torrents and peers put straight into its tables,
// and requests made with the rights the test chooses.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/tracker/tracker_fixture.hpp"
#include "util/text_codec.hpp"
#include "web/site.hpp"

namespace ostrel::testing {

// Rights of a visitor under the default vorn_guest_access.
constexpr AccessFlags kGuest = 67;

class PageTest : public TrackerTest {
 protected:
  // A tracker with an allowed list (an empty allowed directory) unless `listed` is false; the
  // generation time is off so that pages compare exactly.
  // Every start begins from empty state files.
  Tracker& startSite(Settings settings = {}, bool listed = true) {
    tracker_.reset();  // which saves its state
    for (const char* name : {"dstate.vorn", "stats.vorn", "users.vorn", "tags.vorn"}) {
      std::filesystem::remove(file(name));
    }
    Settings all = {{"vorn_show_gen_time", "0"}};
    if (listed) all.push_back({"allowed_dir", file("torrents")});
    all.insert(all.end(), settings.begin(), settings.end());
    start(all);
    installSitePages(tracker());
    takeLog();
    return tracker();
  }

  // An allowed entry as a scan of the allowed directory makes it.
  void addTorrent(const std::string& hash, const std::string& name, const std::string& added,
                  std::int64_t size, std::int32_t files, const std::string& comment = "",
                  const std::string& announce = "", const std::string& fileName = "") {
    BList entry;
    entry.addItem(BString(fileName.empty() ? name + ".torrent" : fileName));
    entry.addItem(BString(name));
    entry.addItem(BString(added));
    entry.addItem(BLong(size));
    entry.addItem(BInt(files));
    entry.addItem(BString(comment));
    if (!announce.empty()) entry.addItem(BString(announce));
    tracker().allowedTorrents()->setItem(hash, std::move(entry));
    if (!tracker().hasTorrent(hash)) tracker().setTorrentValue(hash, BDict());
  }

  // A peer record as an announce stores it; `hop` >= 0 adds the entry of a remote announce.
  void addPeer(const std::string& hash, const std::string& peerId, const std::string& ip,
               std::int64_t left, std::int64_t uploaded = 0, std::int64_t downloaded = 0,
               std::int64_t connected = 0, std::int64_t hop = -1) {
    BDict record;
    record.setItem("connected", BLong(connected));
    record.setItem("downloaded", BLong(downloaded));
    if (hop >= 0) record.setItem("hop", BLong(hop));
    record.setItem("ip", BString(ip));
    record.setItem("left", BLong(left));
    record.setItem("port", BLong(6881));
    record.setItem("uploaded", BLong(uploaded));
    tracker().setPeerValue(hash, peerId, std::move(record));
  }

  void setTag(const std::string& hash, const std::string& tag, const std::string& name = "",
              const std::string& uploader = "", const std::string& infoLink = "",
              std::int64_t flags = -1) {
    tracker().accounts().setTagInfo(hash, tag, name, uploader, infoLink, flags, nullptr);
  }

  // "GET <target>" by a user with `rights` (and `login`, when given).
  HttpResponse page(const std::string& target, AccessFlags rights = access::kAll,
                    const std::string& login = "") {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: tracker\r\n\r\n";
    std::optional<BDict> params = parseQuery(request);
    UserRecord user;
    user.login = login;
    user.access = rights;
    HttpResponse response;
    tracker().serveGet(response, "10.0.0.1", requestPath(request), params ? &*params : nullptr,
                       user);
    return response;
  }
};

// The part of `text` from the first `begin` up to and including the next `end`; "<none>" when
// either is missing.
inline std::string between(const std::string& text, const std::string& begin,
                           const std::string& end) {
  const std::size_t from = text.find(begin);
  if (from == std::string::npos) return "<none>";
  const std::size_t to = text.find(end, from + begin.size());
  if (to == std::string::npos) return "<none>";
  return text.substr(from, to + end.size() - from);
}

inline std::string hexOf(const std::string& hash) {
  return hashToHex(hash);
}

// The table row ("<tr" up to "</tr>\n") that holds `marker`; "<none>" when there is none.
inline std::string rowWith(const std::string& text, const std::string& marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return "<none>";
  const std::size_t from = text.rfind("<tr", at);
  const std::size_t to = text.find("</tr>\n", at);
  if (from == std::string::npos || to == std::string::npos) return "<none>";
  return text.substr(from, to + 6 - from);
}

// Whether a page lets a payload through: its markup unescaped, or a script link.
inline bool leaksPayload(const std::string& page) {
  for (const char* bad :
       {"<script>", "<img src=x", "href=\"javascript:alert", "src=\"javascript:", "href=\"data:"}) {
    if (page.find(bad) != std::string::npos) return true;
  }
  return false;
}

}  // namespace ostrel::testing
