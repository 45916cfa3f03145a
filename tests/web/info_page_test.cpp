// "/info.html" and the tracker information table in both forms.
#include "web/info_page.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <regex>

#include "core/build_info.hpp"
#include "tests/tracker/tracker_fixture.hpp"
#include "web/site.hpp"

namespace ostrel::testing {
namespace {

// Checks the tracker information table by its exact HTML, once inside the served page and once
// built directly in its detailed form. Page requests go straight to the tracker's GET handling
// with a hand-made user, so a test picks the access rights itself. Announces sent beforehand
// supply the figures the table must show. The tracker is started and the site pages installed
// before a page is requested, while the detailed test fills the table from a started tracker
// alone. The expected version cell is put together from build constants and macros, so it follows
// the compiler and library in use.
class InfoPageTest : public TrackerTest {
 protected:
  // Takes the parameters from a bare request line and hands them over with a user that has nothing
  // set but its rights, so the outcome depends on the access flags and not on a login.
  HttpResponse infoAs(AccessFlags access) {
    const std::string request = "GET /info.html HTTP/1.1\r\n\r\n";
    std::optional<BDict> params = parseQuery(request);
    UserRecord user;
    user.access = access;
    HttpResponse response;
    tracker().serveGet(response, "10.0.0.1", "/info.html", &*params, user);
    return response;
  }
  static bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
};

// The version cell as the build describes itself: the program linked to the address the build
// was given (none by default), then what it was built with.
std::string versionCell() {
  const std::string program = "ostrel " + std::string(build::kVersion);
  std::string cell = build::kHomeUrl.empty()
                         ? program
                         : "<a href=\"" + std::string(build::kHomeUrl) + "\">" + program + "</a>";
  // ZLIB_VERSION is a string literal macro, so it joins its neighbours at compile time. Each piece
  // ends inside an open href that the next one completes, so the order of the appends matters.
  cell += " (<a href=\"https://zlib.net/\">zlib " ZLIB_VERSION "</a>+<a href=\"";
#if defined(__clang__)
  // Clang defines the GCC macros as well, which is why the test is on __clang__.
  cell += "https://clang.llvm.org/\">Clang ";
#else
  cell += "https://gcc.gnu.org/\">GCC ";
#endif
  cell += std::string(build::kCompilerVersion) + "</a>+<a href=\"";
#if defined(_LIBCPP_VERSION)
  // Chosen apart from the compiler, since Clang can be used with either library. The macro comes
  // from the libc++ headers, so it is known only after a standard header was included.
  cell += "https://libcxx.llvm.org/\">libc++</a>)</td></tr>\n";
#else
  cell += "https://gcc.gnu.org/onlinedocs/libstdc++/\">libstdc++</a>)</td></tr>\n";
#endif
  return cell;
}

TEST_F(InfoPageTest, PlainTableOnThePage) {
  start({{"port", "7001"}});
  installSitePages(tracker());
  get(announce(hashOf('a'), std::string(20, '1')), "10.0.0.1");
  get(announce(hashOf('a'), std::string(20, '2')), "10.0.0.2");
  get(announce(hashOf('b'), std::string(20, '3')), "10.0.0.2");
  // The single account behind the "Users: 1" row; the announcing peers add none.
  tracker().accounts().addUser("u", "p", 1, "e");
  const HttpResponse page = infoAs(access::kView);
  EXPECT_EQ(page.status, "200 OK");
  const std::string& body = page.body;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(body.rfind("<html>\n<head><title>ostrel - Tracker Info</title></head>\n<body>\n"
                       "<p class=\"login1_info\">",
                       0),
            0u)
      << body;
  EXPECT_TRUE(contains(body,
                       "<center><h2>ostrel - Tracker Info</h2></center>\n<hr>\n<center>"
                       "<table class=\"tracker_info\">\n<tr><th colspan = '2'>Tracker "
                       "Info</th></tr>\n<tr class=\"even\"><th class=\"tracker_info\">"
                       "Version:</th><td>" +
                           versionCell()))
      << body;
  // The build time changes with each build, so only its shape is checked. "[ 0-9]" allows the
  // space that pads a one-digit day, as in "Jan  5 2024 10:20:30".
  EXPECT_TRUE(std::regex_search(body, std::regex("<tr class=\"odd\" ><th class=\"tracker_info\">"
                                                 "Compiled Time:</th><td>[A-Z][a-z]{2} [ 0-9]\\d "
                                                 "\\d{4} \\d\\d:\\d\\d:\\d\\d</td></tr>\n")));
  EXPECT_TRUE(contains(body,
                       "<th class=\"tracker_info\">Torrents:</th><td>2</td></tr>\n"
                       "<tr class=\"odd\"><th class=\"tracker_info\">Peers:</th><td>3</td>"
                       "</tr>\n<tr class=\"even\"><th class=\"tracker_info\">Unique Peers:"
                       "</th><td>2</td></tr>\n<tr class=\"odd\"><th class=\"tracker_info\">"
                       "Users:</th><td>1</td></tr>\n</table><p><a href=\"/index.html\">"
                       "Return to Tracker</a></p></center>\n</body>\n</html>\n"))
      << body;
  // The page never shows the port or any counter.
  EXPECT_FALSE(contains(body, "Port:"));
  EXPECT_FALSE(contains(body, "Count:"));
}

TEST_F(InfoPageTest, ViewRightAndUptime) {
  start({{"vorn_count_unique_peers", "0"}});
  installSitePages(tracker());
  // The download right alone does not open the page: the refusal takes the place of the table.
  const HttpResponse denied = infoAs(access::kDownload);
  EXPECT_TRUE(contains(denied.body,
                       "<hr>\n<p class=\"denied\">You are not authorized to view "
                       "this page.</p>\n</body>\n</html>\n"))
      << denied.body;
  EXPECT_FALSE(contains(denied.body, "tracker_info"));
  // 90061 seconds are 86400 + 3600 + 60 + 1, that is 1 day, 1 hour, 1 minute and 1 second; the
  // expected "1d 01:01" drops the second.
  clock_ = 90061;
  const HttpResponse page = infoAs(access::kView);
  EXPECT_TRUE(contains(page.body, "<th class=\"tracker_info\">Uptime:</th><td>1d 01:01</td>"))
      << page.body;
  EXPECT_FALSE(contains(page.body, "Unique Peers"));
}

TEST_F(InfoPageTest, DetailedTable) {
  start({{"port", "7001"}});
  get(announce(hashOf('a'), std::string(20, '1')), "10.0.0.1");
  get("/scrape");
  std::string out;
  trackerInfoTable(out, tracker(), true);
  // The announce and the scrape are both GET requests, hence 2 in total and 1 of each kind.
  // Building the table directly adds no request of its own.
  EXPECT_TRUE(contains(out,
                       "<tr class=\"even\"><th class=\"tracker_info\">Port:</th><td>7001</td>"
                       "</tr>\n<tr class=\"odd\"><th class=\"tracker_info\">HTTP GET Count:"
                       "</th><td>2</td></tr>\n<tr class=\"even\" ><th class=\"tracker_info\">"
                       "Index Count:</th><td>0</td></tr>\n<tr class=\"odd\"><th "
                       "class=\"tracker_info\">Announce Count:</th><td>1</td></tr>\n<tr "
                       "class=\"even\"><th class=\"tracker_info\">Scrape Count:</th><td>1"
                       "</td></tr>\n"))
      << out;
  EXPECT_TRUE(contains(out, "<th class=\"tracker_info\">Bytes Sent:</th><td>0 B</td></tr>\n"));
  // The table must end without a newline, because the page puts its closing paragraph right behind
  // it.
  EXPECT_TRUE(
      out.ends_with("<tr class=\"odd\" ><th class=\"tracker_info\">Host Lookup Queue:"
                    "</th><td>0</td></tr>\n<tr class=\"even\" ><th class=\"tracker_info\">"
                    "Link Type:</th><td>None</td></tr>\n</table>"))
      << out;
}

}  // namespace
}  // namespace ostrel::testing
