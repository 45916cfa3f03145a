// The shared pieces of every page, against their exact HTML.
#include "web/page_frame.hpp"

#include <gtest/gtest.h>

#include "tests/tracker/tracker_fixture.hpp"

namespace ostrel::testing {
namespace {

// Checks the HTML pieces that pages share by letting the helpers append to a string or fill a
// response, and comparing the result with literal markup. Helpers that take a tracker need start()
// first; the link helpers work without one. The style sheet and character set are read from
// globals(), state outside the fixture, so TearDown sets both back before the base fixture is torn
// down.
class PageFrameTest : public TrackerTest {
 protected:
  void TearDown() override {
    globals().styleSheet.clear();
    globals().charset = "iso-8859-1";
    TrackerTest::TearDown();
  }
};

TEST_F(PageFrameTest, HeadAndLoginLine) {
  start({{"tracker_title", "My Tracker"}});
  struct Row {
    const char* styleSheet;
    const char* suffix;
    const char* login;
    const char* html;
  };
  // A suffix is added to the title after a dash and brings a centred heading below the login line;
  // without one there is no heading. A login switches the class prefix from login1 to login2. Both
  // suffix and login are escaped.
  const std::vector<Row> rows = {
      {"", "", "",
       "<html>\n<head><title>My Tracker</title></head>\n<body>\n"
       "<p class=\"login1_index\">You are not logged in | <a href=\"/login.html\">Login</a> | "
       "<a href=\"/index.html\">Return to Tracker</a></p>\n"},
      {"/style.css", "Info", "a<b&c",
       "<html>\n<head><title>My Tracker - Info</title>"
       "<link rel=stylesheet type=\"text/css\" href=\"/style.css\"></head>\n<body>\n"
       "<p class=\"login2_index\">Logged in as: <span class=\"username\">a&lt;b&amp;c</span> | "
       "<a href=\"/login.html?logout=1\">Logout</a> | "
       "<a href=\"/index.html\">Return to Tracker</a></p>\n"
       "<center><h2>My Tracker - Info</h2></center>\n"},
      {"", "<x>", "",
       "<html>\n<head><title>My Tracker - &lt;x&gt;</title></head>\n<body>\n"
       "<p class=\"login1_index\">You are not logged in | <a href=\"/login.html\">Login</a> | "
       "<a href=\"/index.html\">Return to Tracker</a></p>\n"
       "<center><h2>My Tracker - &lt;x&gt;</h2></center>\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.html);
    // Assigned on every row, also when empty: without that the third row would still carry the
    // second row's style sheet link.
    globals().styleSheet = row.styleSheet;
    std::string out;
    pageHead(out, tracker(), row.suffix, row.login, "index");
    EXPECT_EQ(out, row.html);
  }
}

TEST_F(PageFrameTest, DeniedPageAndPreamble) {
  start();
  globals().charset = "utf-8";
  HttpResponse response;
  // A status set beforehand shows that deniedPage replaces it: the refusal goes out as 200 OK.
  response.status = "404 Not Found";
  UserRecord user;
  user.login = "bob";
  deniedPage(response, tracker(), "Upload", user);
  EXPECT_EQ(response.status, "200 OK");
  EXPECT_EQ(response.headers.getString("Content-Type")->bytes(), "text/html; charset=utf-8");
  EXPECT_EQ(response.body,
            "<html>\n<head><title>ostrel - Upload</title></head>\n<body>\n"
            "<p class=\"login2_index\">Logged in as: <span class=\"username\">bob</span> | "
            "<a href=\"/login.html?logout=1\">Logout</a> | "
            "<a href=\"/index.html\">Return to Tracker</a></p>\n"
            "<center><h2>ostrel - Upload</h2></center>\n"
            "<center><hr>\n"
            "<p class=\"denied\">You are not authorized to view this page.</p>\n"
            "<p><a href=\"/index.html\">Return to Tracker</a></p>\n"
            "</center></body>\n</html>\n");
}

TEST_F(PageFrameTest, LinksAndPageNumbers) {
  std::string out;
  htmlLink(out, "/a?b=1");
  out += '\n';
  htmlLink(out, "/a", "text");
  out += '\n';
  sortLinks(out, "/users.html?", 1, 2);
  EXPECT_EQ(out,
            "<a href=\"/a?b=1\">/a?b=1</a>\n<a href=\"/a\">text</a>\n"
            "<a class=\"sort\" href=\"/users.html?sort=1\">+</a> "
            "<a class=\"sort\" href=\"/users.html?sort=2\">-</a>");

  struct Row {
    std::int64_t current, count, perPage;
    const char* html;
  };
  // Pages count from 0 but are shown from 1: 45 entries at 20 a page make three pages, and current
  // page 1 appears as an unlinked 2. Exactly 20 entries make one page; no entries, or a page size
  // of 0, give no links at all.
  const std::vector<Row> rows = {
      {1, 45, 20,
       " <a href=\"/u?page=0\">1</a> | <span class=\"page_number\">2</span> | "
       "<a href=\"/u?page=2\">3</a> "},
      {0, 20, 20, " <span class=\"page_number\">1</span> "},
      {0, 0, 20, ""},
      {0, 5, 0, ""},
  };
  for (const Row& row : rows) {
    std::string links;
    pageLinks(links, "/u?", row.current, row.count, row.perPage);
    EXPECT_EQ(links, row.html);
  }
}

TEST_F(PageFrameTest, GenerationTime) {
  start();
  std::string out;
  // The clock starts in the call itself, so the time is expected below 0.1 seconds; the further
  // digits vary and are not compared.
  generationTimeParagraph(out, tracker(), startClock());
  EXPECT_EQ(out.rfind("<p class=\"gen\">Generated in 0.0", 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - 14), " seconds.</p>\n");

  start({{"vorn_show_gen_time", "0"}});
  std::string off;
  generationTimeParagraph(off, tracker(), startClock());
  EXPECT_EQ(off, "");
}

}  // namespace
}  // namespace ostrel::testing
