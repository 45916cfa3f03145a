// The metrics endpoint in front of a handler: who may read the page, what goes on to the
// handler, and how requests and failures are classed.
#include "metrics/metrics_endpoint.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bencode/bcodec.hpp"
#include "config/config.hpp"
#include "tests/support/log_capture.hpp"

namespace ostrel {
namespace {

// Answers every path with 200 and a body of its own, and remembers what reached it.
class Inner : public RequestHandler {
 public:
  // The endpoint owns the handler, so the calls are kept in a vector of the test, which must
  // outlive both.
  explicit Inner(std::vector<std::string>& calls) : calls_(calls) {}
  UserRecord checkUser(std::string_view, std::string_view) const override { return {}; }
  // Only the verdict is given; the response stays as the caller made it.
  bool isBanned(HttpResponse&, std::string_view address) const override {
    return address == "6.6.6.6";
  }
  void serveGet(HttpResponse& response, std::string_view, std::string_view path, const BDict*,
                const UserRecord&, std::string_view) override {
    calls_.emplace_back(path);
    response.status = "200 OK";
    response.body = "inner";
  }
  // The response is left alone, so a status set before the call is still there when the endpoint
  // looks for a failure.
  void servePost(HttpResponse&, std::string_view, std::string_view path, const BDict*, const BList*,
                 const UserRecord&, std::string_view) override {
    calls_.emplace_back(path);
  }
  void update() override {}

 private:
  std::vector<std::string>& calls_;
};

// The settings go through a Config store, so the tests also cover how the two texts are read, not
// just the finished struct.
MetricsSettings settingsOf(const char* path, const char* allow) {
  Config store;
  store.setString("metrics_path", path);
  store.setString("metrics_allow", allow);
  return MetricsSettings::fromConfig(store);
}

class MetricsEndpointTest : public LogCaptureTest {};

TEST_F(MetricsEndpointTest, AnswersThePageOnlyToAllowedAddressesAndAdmins) {
  struct Row {
    const char* name;
    const char* allow;
    const char* address;
    AccessFlags access;
    const char* login;
    const char* path;
    const char* status;
    // Inner answers 200 OK as well, so the status alone cannot tell who answered; this flag does.
    bool reachesInner;
  };
  // Access is given by the address or by an admin login. The row with every right but an empty
  // login is refused: the admin right counts only together with a login name. "none" leaves no
  // address allowed, not even loopback. "/metrics/" is another path than "/metrics", so it goes on
  // to the handler and is not guarded.
  const Row rows[] = {
      {"loopback by default", "127.0.0.1 ::1", "127.0.0.1", 0, "", "/metrics", "200 OK", false},
      {"IPv6 loopback", "127.0.0.1 ::1", "::1", 0, "", "/metrics", "200 OK", false},
      {"another address", "127.0.0.1 ::1", "10.0.0.1", 0, "", "/metrics", "403 Forbidden", false},
      {"a range", "10.0.0.0/8", "10.9.9.9", 0, "", "/metrics", "200 OK", false},
      {"a member without the admin right", "127.0.0.1", "10.0.0.1", access::kView | access::kEdit,
       "bob", "/metrics", "403 Forbidden", false},
      {"an admin from anywhere", "127.0.0.1", "10.0.0.1", access::kAdmin, "root", "/metrics",
       "200 OK", false},
      {"a visitor with every right (no accounts yet)", "127.0.0.1", "10.0.0.1", access::kAll, "",
       "/metrics", "403 Forbidden", false},
      {"none allows only admins", "none", "127.0.0.1", 0, "", "/metrics", "403 Forbidden", false},
      {"path compared exactly", "127.0.0.1", "127.0.0.1", 0, "", "/metrics/", "200 OK", true},
      {"other paths go on", "127.0.0.1", "10.0.0.1", 0, "", "/index.html", "200 OK", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> calls;
    // The null third argument means that no further families are added, so the page holds just the
    // endpoint's own.
    MetricsEndpoint endpoint(std::make_unique<Inner>(calls), settingsOf("/metrics", row.allow),
                             nullptr);
    HttpResponse response;
    UserRecord user;
    user.access = row.access;
    user.login = row.login;
    const BDict params;
    endpoint.serveGet(response, row.address, row.path, &params, user, {});
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(calls.size(), row.reachesInner ? 1u : 0u);
    // A 200 that did not reach Inner is the page itself. Its first 30 characters, the start of the
    // first HELP line, are enough to tell it from Inner's body.
    if (std::string(row.status) == "200 OK" && !row.reachesInner) {
      EXPECT_EQ(response.headers.getString("Content-Type")->view(), kExpositionContentType);
      EXPECT_EQ(response.body.substr(0, 30), "# HELP ostrel_requests_total R");
    } else if (std::string(row.status) != "200 OK") {
      // A refusal carries no text, so nothing of the page leaks with the 403.
      EXPECT_TRUE(response.body.empty());
    }
  }
}

TEST_F(MetricsEndpointTest, SettingsThatCannotBeUsedAreLogged) {
  const MetricsSettings settings = settingsOf("metrics", "127.0.0.1, bogus");
  EXPECT_TRUE(settings.path.empty());
  EXPECT_TRUE(settings.allow.contains("127.0.0.1"));
  EXPECT_EQ(takeLog(),
            (std::vector<std::string>{
                "metrics error - metrics_path must begin with \"/\" (metrics), no metrics page\n",
                "metrics error - metrics_allow: not an address or range (bogus)\n"}));
}

TEST(RequestKindTest, ClassesEveryPath) {
  struct Row {
    const char* path;
    RequestKind kind;
  };
  // The metrics path is whatever the settings say, here "/stats", so a test with "/metrics" would
  // be a plain page. The names must match in full: "/announce.php" is no announce, and "/files"
  // without a slash and a name is a page.
  const Row rows[] = {
      {"/announce", RequestKind::kAnnounce},
      {"/announce.php", RequestKind::kPage},
      {"/scrape", RequestKind::kScrape},
      {"/files/a.css", RequestKind::kFile},
      {"/robots.txt", RequestKind::kFile},
      {"/files", RequestKind::kPage},
      {"/", RequestKind::kPage},
      {"/stats", RequestKind::kMetrics},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(requestKindOf(row.path, "/stats"), row.kind);
  }
  // With the page off the metrics path is empty; an empty request path must not be taken for it.
  EXPECT_EQ(requestKindOf("", ""), RequestKind::kPage);
}

TEST(FailureReasonTest, IsWhatTheClientWasTold) {
  struct Row {
    const char* name;
    RequestKind kind;
    const char* status;
    std::string body;
    const char* reason;
  };
  // This encodes as d14:failure reason13:invalid evente, the form in which a tracker client is
  // told of a failure under a 200 status.
  BDict failure;
  failure.setItem("failure reason", "invalid event");
  BDict peers;
  peers.setItem("interval", BInt(1800));
  // For announces and scrapes with 200 OK the reason is read from the bencoded body, and only if
  // it is a string: i5e gives none. Otherwise the status decides: from 404 on, the text after the
  // code is taken in lower case, so "404 Not Found" gives "not found", and a code standing alone
  // gives "status 418". A 302 gives no reason.
  const Row rows[] = {
      {"announce failure", RequestKind::kAnnounce, "200 OK", encode(failure), "invalid event"},
      {"scrape failure", RequestKind::kScrape, "200 OK", encode(failure), "invalid event"},
      {"announce answered", RequestKind::kAnnounce, "200 OK", encode(peers), ""},
      {"a page may hold the same bytes", RequestKind::kPage, "200 OK", encode(failure), ""},
      {"reason not a text", RequestKind::kAnnounce, "200 OK", "d14:failure reasoni5ee", ""},
      {"not found", RequestKind::kPage, "404 Not Found", "", "not found"},
      {"server error", RequestKind::kAnnounce, "500 Server Error", "", "server error"},
      {"forbidden", RequestKind::kMetrics, "403 Forbidden", "", "forbidden"},
      {"a redirect is no failure", RequestKind::kPage, "302 Found", "", ""},
      {"status without reason", RequestKind::kPage, "418", "", "status 418"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpResponse response;
    response.status = row.status;
    response.body = row.body;
    EXPECT_EQ(failureReasonOf(row.kind, response), row.reason);
  }
}

TEST_F(MetricsEndpointTest, FailureReasonsAreBoundedInNumber) {
  std::vector<std::string> calls;
  MetricsEndpoint endpoint(std::make_unique<Inner>(calls), settingsOf("/m", "127.0.0.1"), nullptr);
  // Every round brings a reason not seen before. The first kMaxFailureReasons get a series of
  // their own and the last 10 are gathered under "other"; without the limit, clients could make
  // the page grow with each new text.
  for (std::size_t i = 0; i < kMaxFailureReasons + 10; ++i) {
    HttpResponse response;
    response.status = "499 Reason " + std::to_string(i);
    // Only the reason matters here: the inner handler is not asked.
    endpoint.servePost(response, "1.1.1.1", "/x", nullptr, nullptr, UserRecord{}, {});
  }
  HttpResponse banned;
  // The ban is counted as a failure too. The limit is already reached, so it goes to "other" and
  // makes the 11 there: 10 from the loop and this one.
  EXPECT_TRUE(endpoint.isBanned(banned, "6.6.6.6"));
  const std::string page = endpoint.page();
  std::size_t series = 0;
  // The opening brace in the search text passes over the HELP and TYPE lines, which name the
  // family without labels. Stepping on by one after a hit keeps the search from finding the same
  // place again.
  for (std::size_t at = 0;
       (at = page.find("ostrel_request_failures_total{", at)) != std::string::npos; ++at) {
    ++series;
  }
  // One series for each reason kept, and one for "other".
  EXPECT_EQ(series, kMaxFailureReasons + 1);
  EXPECT_NE(page.find("ostrel_request_failures_total{reason=\"other\"} 11\n"), std::string::npos)
      << page;
  // This total is a plain number but follows from the loop above, so a change of
  // kMaxFailureReasons must change it too.
  EXPECT_NE(page.find("ostrel_requests_total{kind=\"page\"} 42\n"), std::string::npos);
}

}  // namespace
}  // namespace ostrel
