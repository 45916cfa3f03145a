// Every text that the login, signup, upload and comments pages echo from a request, an account
// or a stored file reaches the page HTML-escaped: a hostile text never arrives as markup.
#include <gtest/gtest.h>

#include <functional>

#include "tests/web/page_request_support.hpp"

namespace ostrel::testing {
namespace {

// Holds the characters "<", ">", a double quote and "&", so a page that misses one kind of
// replacement is noticed.
const std::string kHostile = "<script>alert(\"x\")</script>&";
const std::string kEscaped = "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;";

// Plants one hostile text in settings, a torrent file, its tag entry and two stored comments, then
// requests the pages that print them. startWith() has to run before any request, because it starts
// the site and sets infoHash.
class EchoedTextTest : public PageRequestTest {
 protected:
  // An allowed torrent whose name and comment are hostile, uploaded by the hostile login.
  void startWith() {
    BDict info;
    info.setItem("name", kHostile);
    info.setItem("length", BLong(5));
    BDict torrent;
    torrent.setItem("comment", kHostile);
    torrent.setItem("info", std::move(info));
    const std::string bytes = encode(torrent);
    // The torrent is served from the same directory that is set for uploads, while the tag and the
    // forced announce URL carry the hostile text for the upload form.
    startSite({{"allowed_dir", directory("torrents", {{"t.torrent", bytes}})},
               {"vorn_upload_dir", file("torrents")},
               {"vorn_allow_comments", "1"},
               {"vorn_tag1", kHostile},
               {"vorn_force_announce_url", kHostile}});
    infoHash = infoHashOf(torrent);
    tracker().accounts().setTagInfo(infoHash, "", "", kHostile, "", -1, nullptr);
    BList comments;
    BDict comment;
    comment.setItem("ip", kHostile);
    comment.setItem("name", kHostile);
    comment.setItem("comment", kHostile);
    comment.setItem("time", kHostile);
    comments.addItem(std::move(comment));
    // Without a name, the address is masked instead of being replaced by "HIDDEN", so part of it
    // still reaches the page. The leading "1.2." gives the masking a dot to cut at.
    BDict unnamed;
    unnamed.setItem("ip", "1.2." + kHostile);
    unnamed.setItem("comment", "x");
    unnamed.setItem("time", "t");
    comments.addItem(std::move(unnamed));
    tracker().accounts().comments().setItem(infoHash, std::move(comments));
  }

  std::string infoHash;
};

TEST_F(EchoedTextTest, EveryEchoedFieldIsEscaped) {
  startWith();
  UserRecord hostile = member(kHostile, access::kAll);
  // The creation time comes from the user record, so it is set here rather than through a request.
  hostile.created = kHostile;
  const std::string q = urlEncodeForm(kHostile);
  const std::string comments = "/comments.html?info_hash=" + hashToHex(infoHash);
  struct Row {
    const char* field;
    // Stored as a function so that the request runs inside the loop, under its own trace, and so
    // that a row can prepare data first.
    std::function<HttpResponse()> request;
    std::size_t echoes;  // at least this many escaped copies
  };
  const std::vector<Row> rows = {
      {"login page: login, creation time, torrent name",
       [&] { return getAs("/login.html", hostile); }, 4},
      {"login page: del", [&] { return getAs("/login.html?del=" + q, hostile); }, 1},
      {"signup: login line", [&] { return getAs("/signup.html", hostile); }, 1},
      {"signup: existing login",
       [&] {
         // The login must already exist, or the signup would succeed instead of naming the taken
         // login in its message.
         tracker().accounts().addUser(kHostile, "pw", 1, "a@b.c");
         return getAs("/signup.html?us_login=" + q + "&us_password=p&us_password_verify=p" +
                          "&us_email=a@b.c",
                      visitor(access::kAll));
       },
       1},
      {"upload form: login, tag, forced announce URL",
       [&] { return getAs("/upload.html", hostile); }, 3},
      {"upload result: login",
       [&] {
         // The file content is empty, but the result page still prints the login.
         return postAs({{"torrent", "x.torrent", ""}}, hostile);
       },
       1},
      {"comments: login, poster, address, time, text, torrent name and comment",
       [&] { return getAs(comments, hostile); }, 8},
      {"comments: masked address", [&] { return getAs(comments, visitor(access::kView)); }, 1},
      {"comments: del", [&] { return getAs(comments + "&del=" + q, hostile); }, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.field);
    const HttpResponse response = row.request();
    EXPECT_FALSE(contains(response.body, "<script>alert")) << response.body;
    // Catches text whose angle brackets were escaped but whose quotes were not, which could still
    // break out of an attribute value.
    EXPECT_FALSE(contains(response.body, "(\"x\")")) << response.body;
    std::size_t count = 0;
    // The first 20 characters are "&lt;script&gt;alert(", ending just before the first quote.
    // Searching on from at + 1 counts repeated copies.
    for (std::size_t at = response.body.find(kEscaped.substr(0, 20)); at != std::string::npos;
         at = response.body.find(kEscaped.substr(0, 20), at + 1)) {
      ++count;
    }
    // A lower bound, since shared parts such as the login line may add further copies.
    EXPECT_GE(count, row.echoes) << response.body;
  }
}

}  // namespace
}  // namespace ostrel::testing
