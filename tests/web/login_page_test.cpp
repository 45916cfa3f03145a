// The login page: the Basic challenge, the two cookies and their expiry, the greeting by rights,
// and the user's own torrents with their deletion.
#include "web/login_page.hpp"

#include <gtest/gtest.h>

#include "http/http_response.hpp"
#include "platform/clock.hpp"
#include "tests/web/page_request_support.hpp"

namespace ostrel::testing {
namespace {

// Drives the login page through whole requests with a chosen user and compares headers, HTML and
// stored state. The first tests cover the challenge for a visitor, the cookies on login and
// logout, the month arithmetic behind their expiry, and the links shown for each set of rights. A
// derived fixture then adds torrents and ownership tags to test listing and deletion. The site
// must be started before globals or accounts are changed and before a page is requested. Tests
// that compare whole bodies or their endings turn the generation time off, as it would add text to
// the page.
class LoginPageTest : public PageRequestTest {};

// The rights of an ordinary member, with neither upload nor admin; other cases add to them.
constexpr AccessFlags kPlain = access::kView | access::kDownload;

TEST_F(LoginPageTest, VisitorGetsTheChallengeOfTheRealmAndNoCookies) {
  startSite();
  globals().realm = "My Realm";
  // Even full rights do not help a visitor: being logged in is what counts here, so the answer is
  // the challenge with an empty body.
  const HttpResponse response = getAs("/login.html", visitor(access::kAll));
  EXPECT_EQ(response.status, "401 Unauthorized");
  EXPECT_EQ(response.headers.getString("WWW-Authenticate")->view(), "Basic realm=\"My Realm\"");
  EXPECT_EQ(response.headers.getItem("Set-Cookie"), nullptr);
  EXPECT_EQ(response.body, "");
}

TEST_F(LoginPageTest, CookiesAreTwoHttpOnlyHeaderLinesThatReadBackAsTheCredentials) {
  startSite();
  // A login with bytes that would end a cookie or a header line if written as they are.
  UserRecord user = member("b\"o; b\r\nX-Evil: 1", kPlain);
  // The length 6 is given explicitly to cover the two control bytes, space, semicolon, quote and
  // newline; ten more bytes make 16, the size of an MD5 digest.
  user.md5 = std::string("\x01\x02 ;\"\n", 6) + std::string(10, 'z');
  const HttpResponse response = getAs("/login.html", user);
  ASSERT_EQ(response.status, "200 OK");
  EXPECT_EQ(response.headers.getString("Pragma")->view(), "No-Cache");

  // The head is checked in its written form, because a stray line break shows only once the
  // headers are serialized.
  std::string head;
  appendResponseHead(response, head);
  std::vector<std::string> cookieLines;
  // Cuts the head at each CRLF; the condition both finds the end of the line and stops when none
  // is left.
  for (std::size_t start = 0, end; (end = head.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    const std::string line = head.substr(start, end - start);
    // The split removed the CRLF pairs, so a newline still inside a line would be a bare one that
    // came from a value.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_NE(line.rfind("X-Evil", 0), 0u) << line;
    if (line.rfind("Set-Cookie: ", 0) == 0) cookieLines.push_back(line);
  }
  ASSERT_EQ(cookieLines.size(), 2u) << head;
  const std::string expires = cookieExpiryDate(platform::nowSeconds(), 1);
  EXPECT_EQ(cookieLines[0], "Set-Cookie: login=\"" + urlEncodeForm(user.login) +
                                "\"; expires=" + expires + "; path=/; HttpOnly; SameSite=Lax");
  EXPECT_EQ(cookieLines[1], "Set-Cookie: md5=\"" + urlEncodeForm(user.md5) +
                                "\"; expires=" + expires + "; path=/; HttpOnly; SameSite=Lax");

  // What a browser sends back is read as the same login and digest.
  const auto value = [](const std::string& line) {
    // The first "=" follows the cookie name. For login="bob"; expires=... the cut yields "bob"
    // with its quotes, so the parser has to remove them as well as undo the encoding.
    const std::size_t equals = line.find('=');
    return line.substr(equals + 1, line.find("; expires") - equals - 1);
  };
  const std::string request = "GET / HTTP/1.1\r\nCookie: login=" + value(cookieLines[0]) +
                              "; md5=" + value(cookieLines[1]) + "\r\n\r\n";
  std::optional<BDict> cookies = parseCookies(request);
  ASSERT_TRUE(cookies.has_value());
  EXPECT_EQ(cookies->getString("login")->view(), user.login);
  EXPECT_EQ(cookies->getString("md5")->view(), user.md5);
}

TEST_F(LoginPageTest, LogoutExpiresBothCookiesAMonthBack) {
  startSite();
  const HttpResponse response = getAs("/login.html?logout=1", member("bob", kPlain));
  // Both cookies sit in one header value, joined by a newline and a second "Set-Cookie: ", so a
  // single lookup returns the two together.
  const std::string cookies(response.headers.getString("Set-Cookie")->view());
  // A date one month in the past makes the browser drop the cookies.
  const std::string expires = cookieExpiryDate(platform::nowSeconds(), -1);
  EXPECT_EQ(cookies, "login=\"bob\"; expires=" + expires +
                         "; path=/; HttpOnly; SameSite=Lax\nSet-Cookie: md5=\"ZZZZZZZZZZZZZZZZ\"; "
                         "expires=" +
                         expires + "; path=/; HttpOnly; SameSite=Lax");
  EXPECT_TRUE(contains(response.body,
                       "<hr>\n<p>Logging out... You may need to close your browser window to "
                       "completely logout.</p>\n<p><a href=\"/index.html\">Return to "
                       "Tracker</a></p>\n<p class=\"gen\">"))
      << response.body;
  // The logout message replaces the greeting, although the request still came with a valid user.
  EXPECT_FALSE(contains(response.body, "You signed up"));
}

TEST_F(LoginPageTest, ExpiryDateMovesByCalendarMonths) {
  struct Row {
    std::int64_t seconds;
    int months;
    const char* text;
  };
  // The month is moved first and a day that does not exist runs over into the next month: 31
  // January 2023 plus one is "31 February", 3 days past the 28th, so 3 March. In a leap year the
  // same step gives 2 March.
  const std::vector<Row> rows = {
      {1675167300, 1, "Fri, 03-Mar-2023 12:15:00 GMT"},   // 31 Jan 2023: no 31 February
      {1706702400, 1, "Sat, 02-Mar-2024 12:00:00 GMT"},   // 31 Jan 2024, a leap year
      {1703980800, 1, "Wed, 31-Jan-2024 00:00:00 GMT"},   // 31 Dec 2023 into the next year
      {1704067200, -1, "Fri, 01-Dec-2023 00:00:00 GMT"},  // 1 Jan 2024 back into the last year
      {1711886399, -1,
       "Sat, 02-Mar-2024 11:59:59 GMT"},  // 31 Mar 2024 back: "31 Feb" of a leap year
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(cookieExpiryDate(row.seconds, row.months), row.text);
  }
}

TEST_F(LoginPageTest, GreetingAndLinksFollowTheRights) {
  startSite({{"vorn_show_gen_time", "0"}});
  globals().styleSheet = "/s.css";
  // The login "a<b" must appear escaped in both the title and the heading.
  const std::string start =
      "<html>\n<head>\n<title>Login - a&lt;b</title>\n"
      "<link rel=stylesheet type=\"text/css\" href=\"/s.css\">\n</head>\n<body>\n"
      "<h3>VORN Login - a&lt;b</h3>\n<hr>\n"
      "<p>You signed up on 2024 01/02 03:04:05.</p>\n"
      "<p><a href=\"/login.html?logout=1\">Logout</a> | <a href=\"/index.html\">Return to "
      "Tracker</a></p>\n";
  const std::string upload =
      "<p class=\"uploadlink\"><a href=\"/upload.html\">Upload a New Torrent</a></p>\n";
  const std::string admin =
      "<p class=\"adminlinks\"><a href=\"/users.html\">User Configuration</a> | \n"
      "<a href=\"/admin.html\">Admin Panel</a></p>\n";
  const std::string end = "</body>\n</html>\n";
  struct Row {
    const char* name;
    AccessFlags access;
    std::string body;
  };
  // Upload and admin links depend on separate rights, and with both the upload link comes first.
  // Comparing the whole body also proves that a link without its right is absent.
  const std::vector<Row> rows = {
      {"plain", kPlain, start + end},
      {"uploader", kPlain | access::kUpload, start + upload + end},
      {"admin", kPlain | access::kAdmin, start + admin + end},
      {"everything", access::kAll, start + upload + admin + end},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HttpResponse response = getAs("/login.html", member("a<b", row.access));
    EXPECT_EQ(response.status, "200 OK");
    EXPECT_EQ(response.headers.getString("Content-Type")->view(), "text/html; charset=iso-8859-1");
    EXPECT_EQ(response.body, row.body);
  }
}

// Adds two torrent files with different owners and one hash that has a tag but no file, so
// ownership and presence in the allowed list can be tested apart.
class OwnTorrentsTest : public LoginPageTest {
 protected:
  void SetUp() override {
    LoginPageTest::SetUp();
    mine = torrentBytes("My <Film>");
    listedOther = torrentBytes("Other");
    mineHash = infoHashOfBytes(mine);
    listedOtherHash = infoHashOfBytes(listedOther);
    // Twenty equal bytes have the length of an info hash but belong to no torrent file.
    unlistedHash = std::string(20, '\x11');
  }

  // bob uploaded `mine` (listed) and an unlisted torrent; Bob (another account) `listedOther`.
  void startWith(const Settings& extra = {}) {
    // The directory is written while the settings are built, so the files exist before the site
    // starts.
    Settings settings = {{"allowed_dir", directory("torrents", {{"mine.torrent", mine},
                                                                {"other.torrent", listedOther}})},
                         {"vorn_show_gen_time", "0"}};
    settings.insert(settings.end(), extra.begin(), extra.end());
    startSite(settings);
    Accounts& accounts = tracker().accounts();
    // Tags are kept by the tracker's accounts, so they can be set only after the start.
    accounts.setTagInfo(mineHash, "", "", "bob", "", -1, nullptr);
    accounts.setTagInfo(unlistedHash, "", "", "bob", "", -1, nullptr);
    // "Bob" differs from "bob" only in case, which makes the ownership checks prove that logins
    // are compared exactly.
    accounts.setTagInfo(listedOtherHash, "", "", "Bob", "", -1, nullptr);
  }

  // Hashes are kept raw, as the dictionaries use them for keys; hashToHex gives the form seen in
  // links and messages.
  std::string mine, listedOther, mineHash, listedOtherHash, unlistedHash;
};

TEST_F(OwnTorrentsTest, ListShowsOnlyTheUsersOwnTorrentsWithTheirNamesOrHashes) {
  startWith();
  const std::string mineHex = hashToHex(mineHash);
  const std::string unlistedHex = hashToHex(unlistedHash);
  // The listed torrent shows its escaped name, while the unlisted one has no name to take and
  // falls back to its hex hash.
  const std::string item = [&] {
    // The tags dictionary is walked in key order: 0x11... comes before the other hash or not.
    const std::string a = "<li><a href=\"/stats.html?info_hash=" + mineHex +
                          "\">My &lt;Film&gt;</a> [<a href=\"/login.html?del=" + mineHex +
                          "\">DELETE</a>]</li>\n";
    const std::string b = "<li><a href=\"/stats.html?info_hash=" + unlistedHex + "\">" +
                          unlistedHex + "</a> [<a href=\"/login.html?del=" + unlistedHex +
                          "\">DELETE</a>]</li>\n";
    // std::string compares bytes as unsigned, so a hash starting with 0x80 or more still sorts
    // after 0x11.
    return mineHash < unlistedHash ? a + b : b + a;
  }();
  const HttpResponse response = getAs("/login.html", member("bob", kPlain));
  EXPECT_TRUE(contains(response.body, "<p>Your Torrents</p>\n<ul>\n" + item + "</ul>\n</body>"))
      << response.body;
  EXPECT_FALSE(contains(response.body, hashToHex(listedOtherHash)));

  const HttpResponse none = getAs("/login.html", member("carol", kPlain));
  EXPECT_FALSE(contains(none.body, "Your Torrents"));
}

TEST_F(OwnTorrentsTest, DeletionRefusalsAndSuccess) {
  startWith();
  const std::string back = " Click <a href=\"/login.html\">here</a> to return to the login page.";
  struct Row {
    std::string del;
    std::string paragraph;
  };
  // The rows run in turn on one tracker, the two refusals before the deletion, so the later checks
  // see the state left by all three.
  const std::vector<Row> rows = {
      {"<x>", "<p>Unable to delete torrent &lt;x&gt;. The info hash is invalid." + back + "</p>\n"},
      {hashToHex(listedOtherHash), "<p>Unable to delete torrent " + hashToHex(listedOtherHash) +
                                       ". You didn't upload that torrent." + back + "</p>\n"},
      {hashToHex(mineHash), "<p>Deleted torrent " + hashToHex(mineHash) + "." + back + "</p>\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.del);
    // The value is encoded for the query, so "<x>" arrives whole and the page has to escape it
    // again in its message.
    const HttpResponse response =
        getAs("/login.html?del=" + urlEncodeForm(row.del), member("bob", kPlain));
    EXPECT_TRUE(contains(response.body, row.paragraph + "</body>")) << response.body;
    // bob still owns the unlisted torrent after the last row, so the list is missing because of
    // the deletion message and not for lack of entries.
    EXPECT_FALSE(contains(response.body, "Your Torrents"));
  }
  // A deletion must reach three places: the file on disk, the allowed list and the tag. The other
  // account's torrent keeps all three.
  EXPECT_FALSE(fileExists(file("torrents/mine.torrent")));
  EXPECT_TRUE(fileExists(file("torrents/other.torrent")));
  EXPECT_EQ(tracker().allowedTorrents()->getItem(mineHash), nullptr);
  EXPECT_EQ(tracker().accounts().tags().getItem(mineHash), nullptr);
  EXPECT_NE(tracker().allowedTorrents()->getItem(listedOtherHash), nullptr);
  EXPECT_NE(tracker().accounts().tags().getItem(listedOtherHash), nullptr);
}

TEST_F(OwnTorrentsTest, DeletionOffShowsNoLinksAndIgnoresDel) {
  startWith({{"vorn_delete_own_torrents", "0"}});
  const HttpResponse response =
      getAs("/login.html?del=" + hashToHex(mineHash), member("bob", kPlain));
  // With the setting off, the del parameter has no effect even for the owner, and the normal page
  // with the list is shown.
  EXPECT_TRUE(contains(response.body, "<p>Your Torrents</p>")) << response.body;
  EXPECT_FALSE(contains(response.body, "DELETE"));
  EXPECT_FALSE(contains(response.body, "Deleted"));
  EXPECT_TRUE(fileExists(file("torrents/mine.torrent")));
}

TEST_F(OwnTorrentsTest, WithoutAnAllowedListNothingIsDeletedAndTheListFollows) {
  // Starts the site without an allowed_dir, so there is no allowed list to delete from.
  startSite({{"vorn_show_gen_time", "0"}});
  // bob is the tagged uploader, so ownership cannot be the reason why the deletion does not
  // happen.
  tracker().accounts().setTagInfo(unlistedHash, "", "", "bob", "", -1, nullptr);
  const HttpResponse response =
      getAs("/login.html?del=" + hashToHex(unlistedHash), member("bob", kPlain));
  EXPECT_FALSE(contains(response.body, "Deleted"));
  EXPECT_TRUE(contains(response.body, "<p>Your Torrents</p>")) << response.body;
  EXPECT_NE(tracker().accounts().tags().getItem(unlistedHash), nullptr);
}

}  // namespace
}  // namespace ostrel::testing
