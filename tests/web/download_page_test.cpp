// The torrent download: refusals, the headers, and the forced announce URL on the way out.
#include "web/download_page.hpp"

#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "tests/web/page_request_support.hpp"

namespace ostrel::testing {
namespace {

// Offers one torrent through two files and requests it by hash. startWith() keeps the exact bytes
// in original and their hash in hex, so download() results can be compared byte for byte; any test
// that uses hex has to call startWith() first.
class DownloadPageTest : public PageRequestTest {
 protected:
  void startWith(const Settings& extra = {}) {
    // Not in canonical key order ("info" before "announce"): the file is sent as it is.
    const BValue canonical = decode(torrentBytes("Film"));
    original = "d4:info" + encode(*canonical.asDict()->getDict("info")) +
               "8:announce25:http://elsewhere/announcee";
    Settings settings = {{"allowed_dir", directory("torrents", {{"film.torrent", original},
                                                                {"gone.torrent", original}})}};
    settings.insert(settings.end(), extra.begin(), extra.end());
    startSite(settings);
    hex = hashToHex(infoHashOfBytes(original));
  }

  HttpResponse download(const std::string& query, AccessFlags access = access::kAll) {
    return getAs("/torrent.html" + query, visitor(access));
  }

  std::string original, hex;
};

// Missing rights or a disabled feature give 403, and a hash that leads to no torrent gives 404.
// The unknown hash is well formed with 40 digits, so it gets past the format check that "abc"
// fails.
TEST_F(DownloadPageTest, RefusalsHaveTheirStatusAndNoBody) {
  startWith();
  struct Row {
    const char* name;
    std::string query;
    AccessFlags access;
    const char* status;
  };
  const std::vector<Row> rows = {
      {"no dl right", "?info_hash=" + hex, access::kView, "403 Forbidden"},
      {"no parameter", "", access::kAll, "404 Not Found"},
      {"short hash", "?info_hash=abc", access::kAll, "404 Not Found"},
      {"unknown torrent", "?info_hash=" + std::string(40, 'a'), access::kAll, "404 Not Found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HttpResponse response = download(row.query, row.access);
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.body, "");
  }
  // Even full rights and a listed torrent do not help once downloads are switched off.
  startWith({{"vorn_allow_torrent_downloads", "0"}});
  EXPECT_EQ(download("?info_hash=" + hex).status, "403 Forbidden");
}

TEST_F(DownloadPageTest, ListedTorrentWhoseFileWasRemovedIsNotFound) {
  startWith();
  // Both files hold the same torrent; the entry names the one found first.
  const BList& entry = *tracker().allowedTorrents()->getList(infoHashOfBytes(original));
  // Which of the two names was entered is not fixed, so it is read from item 0. The entry stays in
  // the list while its file disappears.
  std::filesystem::remove(file("torrents/" + entry[0].toString()));
  EXPECT_EQ(download("?info_hash=" + hex).status, "404 Not Found");
}

TEST_F(DownloadPageTest, FileBytesWithItsHeaders) {
  startWith({{"vorn_file_expires", "30"}});
  // The clock is read on both sides of the request, because the second may change while it runs.
  const std::int64_t before = platform::nowSeconds();
  const HttpResponse response = download("?info_hash=" + hex);
  const std::int64_t after = platform::nowSeconds();
  // The first item of the entry is the file name that both headers must carry.
  const std::string name =
      tracker().allowedTorrents()->getList(infoHashOfBytes(original))->begin()->toString();
  EXPECT_EQ(response.status, "200 OK");
  EXPECT_EQ(response.body, original);
  EXPECT_EQ(response.headers.getString("Content-Type")->view(),
            "application/x-bittorrent; name=\"" + name + "\"");
  EXPECT_EQ(response.headers.getString("Content-Disposition")->view(),
            "attachment; filename=\"" + name + "\"");
  const std::string expires(response.headers.getString("Expires")->view());
  // 30 in the setting is 30 minutes, which is 1800 seconds. Either clock reading may be the one
  // the page used.
  EXPECT_TRUE(expires == platform::asctimeText(platform::utcTime(before + 1800)) + " GMT" ||
              expires == platform::asctimeText(platform::utcTime(after + 1800)) + " GMT")
      << expires;
}

TEST_F(DownloadPageTest, ForcedAnnounceIsWrittenOnlyWhenRewritingIsOn) {
  struct Row {
    const char* name;
    Settings settings;
    bool rewritten;
  };
  // Rewriting needs both the URL and the switch. With one of them missing, the file must go out
  // untouched, in its unsorted key order.
  const std::vector<Row> rows = {
      {"url and rewriting",
       {{"vorn_force_announce_url", "http://here/announce"},
        {"vorn_force_announce_on_download", "1"}},
       true},
      {"url only", {{"vorn_force_announce_url", "http://here/announce"}}, false},
      {"rewriting only", {{"vorn_force_announce_on_download", "1"}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    startWith(row.settings);
    const HttpResponse response = download("?info_hash=" + hex);
    if (!row.rewritten) {
      EXPECT_EQ(response.body, original);
      continue;
    }
    BValue torrent = decode(response.body);
    ASSERT_TRUE(torrent.isDict());
    EXPECT_EQ(torrent.asDict()->getString("announce")->view(), "http://here/announce");
    // The announce URL lies outside the "info" dictionary, so replacing it must leave the info
    // hash as it was; otherwise peers would see a different torrent.
    EXPECT_EQ(hashToHex(infoHashOf(torrent)), hex);
    // Builds the expected bytes by the same steps: decode, replace the URL, encode. The result has
    // sorted keys, so it differs from original in order as well as in the URL.
    BValue expected = decode(original);
    expected.asDict()->setItem("announce", "http://here/announce");
    EXPECT_EQ(response.body, encode(expected));
  }
}

TEST_F(DownloadPageTest, RewritingAFileThatIsNoDictionaryGivesAnEmptyBody) {
  startWith({{"vorn_force_announce_url", "http://here/announce"},
             {"vorn_force_announce_on_download", "1"}});
  const BList& entry = *tracker().allowedTorrents()->getList(infoHashOfBytes(original));
  // Overwritten after the site has started, so the torrent is still listed when its file no longer
  // decodes. The answer is then an empty 200, not the broken bytes.
  writeBytes(file("torrents/" + entry[0].toString()), "not bencoding");
  const HttpResponse response = download("?info_hash=" + hex);
  EXPECT_EQ(response.status, "200 OK");
  EXPECT_EQ(response.body, "");
}

TEST_F(DownloadPageTest, FileNameCannotBreakTheHeaders) {
  // A file name may hold any byte but "/" and NUL on this system.
  const std::string fileName = "a\"b\r\nSet-Cookie: x=1\x01.torrent";
  // The name used here holds a quote, a line break and a control byte. The quote could end the
  // quoted file name early, and the line break could start a header of its own.
  original = torrentBytes("Film");
  startSite({{"allowed_dir", directory("torrents", {{fileName, original}})}});
  const HttpResponse response = download("?info_hash=" + hashToHex(infoHashOfBytes(original)));
  EXPECT_EQ(response.body, original);
  // The quote, CR, LF and the \x01 byte are dropped and the rest is kept, so "Set-Cookie" remains
  // as harmless text inside the name.
  EXPECT_EQ(response.headers.getString("Content-Type")->view(),
            "application/x-bittorrent; name=\"abSet-Cookie: x=1.torrent\"");
  EXPECT_EQ(response.headers.getString("Content-Disposition")->view(),
            "attachment; filename=\"abSet-Cookie: x=1.torrent\"");
  // Spaces are allowed inside a quoted name and must survive the cleaning.
  EXPECT_EQ(headerSafeFileName("plain name.torrent"), "plain name.torrent");
}

}  // namespace
}  // namespace ostrel::testing
