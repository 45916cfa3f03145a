// Requests that another site starts: which requests change something, what the headers say of
// where a request came from, and what the dispatcher hands a page when it refuses one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tracker/tracker_fixture.hpp"
#include "tracker/cross_site.hpp"

namespace ostrel::testing {
namespace {

// Here the hash is 40 characters, the length of a hash written in hexadecimal, not the 20 raw
// bytes that the announce tests use.
const std::string kHash(40, 'a');

// The request text of "<method> <target>" with these header lines after its Host line.
std::string requestText(const std::string& method, const std::string& target,
                        const std::string& headers, const std::string& host = "t.example:6969") {
  // Each line in headers must bring its own line end, because only the blank line that closes the
  // head is added after them. An empty host leaves the Host line out altogether.
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  if (!host.empty()) text += "Host: " + host + "\r\n";
  return text + headers + "\r\n";
}

// findStateChange gives a non-null pointer for a request that acts. Actions that first ask for
// confirmation count only with ok=1, while saving, recounting or posting a comment count at once.
// The path must match exactly, so /admin.htm is no match.
TEST(StateChangeTest, TheRequestsThatAct) {
  struct Row {
    const char* name;
    const char* method;
    std::string target;
    // False also covers requests that do alter something but are not treated as such here, like
    // the logout and a stopped announce.
    bool changes;
  };
  const std::string del = "del=" + kHash;
  const std::string info = "info_hash=" + kHash;
  const std::vector<Row> rows = {
      {"kill asks first", "GET", "/admin.html?ap_kill=1", false},
      {"kill confirmed", "GET", "/admin.html?ap_kill=1&ok=1", true},
      {"kill of another value", "GET", "/admin.html?ap_kill=2&ok=1", false},
      {"save", "GET", "/admin.html?ap_save_data=1", true},
      {"recount", "GET", "/admin.html?ap_recount=1", true},
      {"reload statics", "GET", "/admin.html?ap_reload_statics=1", true},
      {"reload config", "GET", "/admin.html?ap_reload_config=1", true},
      {"reconnect", "GET", "/admin.html?ap_connect=1", true},
      {"disconnect", "GET", "/admin.html?ap_disconnect=127.0.0.1:1", true},
      {"remove link", "GET", "/admin.html?ap_link_remove=127.0.0.1:1", true},
      {"tab", "GET", "/admin.html?ap_stats=1", false},
      {"configuration preview", "GET", "/admin.html?cfg_max_torrents=5", false},
      {"configuration YES", "GET", "/admin.html?ok=1&cfg_max_torrents=5", true},
      {"create user", "GET", "/admin.html?us_login=x&us_password=y", true},
      {"delete user asks", "GET", "/admin.html?user=x&action=delete", false},
      {"delete user", "GET", "/admin.html?user=x&action=delete&ok=1", true},
      {"edit form", "GET", "/admin.html?user=x&action=edit", false},
      {"edit user", "GET", "/admin.html?user=x&action=edit&ok=1", true},
      {"users page delete", "GET", "/users.html?user=x&action=delete&ok=1", true},
      {"users page create", "GET", "/users.html?us_login=x", true},
      {"users page list", "GET", "/users.html?search=x", false},
      {"signup", "GET", "/signup.html?us_login=x&us_password=y", true},
      {"signup form", "GET", "/signup.html", false},
      {"index delete asks", "GET", "/index.html?" + del, false},
      {"index delete", "GET", "/index.html?" + del + "&ok=1", true},
      {"root delete", "GET", "/?" + del + "&ok=1", true},
      {"index search", "GET", "/index.html?search=ubuntu&ok=1", false},
      {"own torrent", "GET", "/login.html?" + del, true},
      {"logout", "GET", "/login.html?logout=1", false},
      {"torrent edit form", "GET", "/stats.html?torrent_edit=1&" + info, false},
      {"torrent edit asks", "GET", "/stats.html?" + info + "&name=n", false},
      {"torrent name", "GET", "/stats.html?" + info + "&name=n&ok=1", true},
      {"torrent tag", "GET", "/stats.html?" + info + "&tag=t&ok=1", true},
      {"comment", "GET", "/comments.html?" + info + "&comment=hi", true},
      {"comment delete", "GET", "/comments.html?" + info + "&del=1", true},
      {"comments delete all", "GET", "/comments.html?" + info + "&delall=1", true},
      {"comments list", "GET", "/comments.html?" + info, false},
      {"upload", "POST", "/upload.html", true},
      {"upload form", "GET", "/upload.html", false},
      {"announce", "GET", "/announce?" + info + "&event=stopped", false},
      {"path compared exactly", "GET", "/admin.htm?ap_kill=1&ok=1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // No extra headers are given: whether a request acts depends on its method, path and
    // parameters alone, and where it came from is judged separately.
    const std::string text = requestText(row.method, row.target, "");
    std::optional<BDict> params = parseQuery(text);
    ASSERT_TRUE(params);
    EXPECT_EQ(findStateChange(row.method, requestPath(text), *params) != nullptr, row.changes);
  }
}

// The rows fix the order of evidence. A known Sec-Fetch-Site value decides first, except that
// same-site must be backed by an Origin or Referer naming this host and port. Otherwise Origin is
// used, then Referer, and with none of them the source is unknown.
TEST(RequestSourceTest, WhatTheHeadersSay) {
  using enum RequestSource;
  struct Row {
    const char* name;
    std::string headers;
    RequestSource source;
    // The default lets most rows leave the host out; rows about default ports, IPv6 or a missing
    // Host header set their own.
    std::string host = "t.example:6969";
  };
  const std::vector<Row> rows = {
      {"no header", "", kUnknown},
      {"cookie only", "Cookie: login=\"root\"\r\n", kUnknown},
      {"cross-site", "Sec-Fetch-Site: cross-site\r\n", kOtherSite},
      {"cross-site in capitals", "sec-fetch-site: Cross-Site\r\n", kOtherSite},
      {"cross-site beats a matching referer",
       "Sec-Fetch-Site: cross-site\r\nReferer: http://t.example:6969/\r\n", kOtherSite},
      {"same-origin", "Sec-Fetch-Site: same-origin\r\n", kThisSite},
      {"same-origin beats a foreign referer",
       "Sec-Fetch-Site: same-origin\r\nReferer: http://elsewhere/\r\n", kThisSite},
      {"typed or bookmarked", "Sec-Fetch-Site: none\r\n", kThisSite},
      {"same-site from another port",
       "Sec-Fetch-Site: same-site\r\nReferer: http://t.example:8080/x.html\r\n", kOtherSite},
      {"same-site from another host",
       "Sec-Fetch-Site: same-site\r\nReferer: http://www.t.example:6969/\r\n", kOtherSite},
      {"same-site without referer", "Sec-Fetch-Site: same-site\r\n", kOtherSite},
      {"same-site naming this host and port",
       "Sec-Fetch-Site: same-site\r\nOrigin: https://t.example:6969\r\n", kThisSite},
      {"unknown fetch site falls back to the referer",
       "Sec-Fetch-Site: sideways\r\nReferer: http://evil.example/\r\n", kOtherSite},
      {"origin of this host", "Origin: http://t.example:6969\r\n", kThisSite},
      {"origin of another port", "Origin: http://t.example:6970\r\n", kOtherSite},
      {"origin of another host", "Origin: http://evil.example:6969\r\n", kOtherSite},
      {"opaque origin", "Origin: null\r\n", kOtherSite},
      {"origin before referer",
       "Origin: http://evil.example\r\nReferer: http://t.example:6969/\r\n", kOtherSite},
      {"referer of this host", "Referer: http://t.example:6969/admin.html?ap_kill=1\r\n",
       kThisSite},
      {"referer host in capitals", "Referer: http://T.Example:6969/\r\n", kThisSite},
      {"referer with credentials", "Referer: http://u:p@t.example:6969/\r\n", kThisSite},
      {"referer of another host", "Referer: http://evil.example/attack.html\r\n", kOtherSite},
      {"referer host as a path only", "Referer: http://evil.example/t.example:6969\r\n",
       kOtherSite},
      {"referer that is no URL", "Referer: t.example:6969\r\n", kOtherSite},
      {"empty referer", "Referer:\r\n", kUnknown},
      {"default port left out of both", "Referer: http://t.example/\r\n", kThisSite, "t.example"},
      {"default port written in the referer", "Referer: http://t.example:80/\r\n", kThisSite,
       "t.example"},
      {"port only in the referer", "Referer: http://t.example:6969/\r\n", kOtherSite, "t.example"},
      {"IPv6 host", "Origin: http://[::1]:6969\r\n", kThisSite, "[::1]:6969"},
      {"IPv6 other port", "Origin: http://[::1]:6970\r\n", kOtherSite, "[::1]:6969"},
      {"no Host header", "Referer: http://t.example:6969/\r\n", kOtherSite, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(requestSource(requestText("GET", "/admin.html", row.headers, row.host)), row.source);
  }
}

// What the last page handler got.
std::string seenLogin;
// These values live outside the fixture because the page handler is a free function. They keep
// what the latest call left, so they are only meaningful after a request that reached a recording
// page.
AccessFlags seenAccess = 0;
std::vector<std::string> seenKeys;

void recordRequest(Tracker&, HttpResponse& response, const PageRequest& request) {
  seenLogin = request.user.login;
  seenAccess = request.user.access;
  // Without this the keys of earlier requests would pile up, and later rows would compare against
  // a mixed list.
  seenKeys.clear();
  for (std::size_t i = 0; i < request.params.size(); ++i) {
    seenKeys.emplace_back(request.params.keyAt(i));
  }
  response.status = "200 OK";
}

// Sends requests through the real dispatcher to pages that merely record what they were handed, so
// the tests see the user and the parameters after the dispatcher has had its say.
class CrossSiteDispatchTest : public TrackerTest {
 protected:
  void SetUp() override {
    TrackerTest::SetUp();
    // The tracker has to be started before pages can be set on it, and the base set-up has to come
    // before both.
    start();
    tracker().setPage(Page::kAdmin, recordRequest);
    tracker().setPage(Page::kIndex, recordRequest);
    tracker().setPage(Page::kUploadPost, recordRequest);
    admin.login = "root";
    // The user has every right, so an empty login or zero access seen by the page can only come
    // from the dispatcher.
    admin.access = access::kAll;
  }

  // The full request text is passed along as the last argument, next to the parsed path and
  // parameters, because the source check needs the headers. A POST also takes a list of parts,
  // empty here.
  void send(const std::string& method, const std::string& target, const std::string& headers) {
    const std::string text = requestText(method, target, headers);
    std::optional<BDict> params = parseQuery(text);
    HttpResponse response;
    if (method == "GET") {
      tracker().serveGet(response, "10.0.0.1", requestPath(text), &*params, admin, text);
    } else {
      BList parts;
      tracker().servePost(response, "10.0.0.1", requestPath(text), &*params, &parts, admin, text);
    }
  }

  UserRecord admin;
};

// A refused request is not cut short: its page still runs, but with an empty user, no access and
// the acting parameter taken out. For ap_kill=1&ok=1 the page sees only "ok" and so has nothing to
// carry out.
TEST_F(CrossSiteDispatchTest, ARefusedRequestReachesItsPageWithoutRightsOrItsAction) {
  struct Row {
    const char* name;
    const char* method;
    const char* target;
    const char* headers;
    // True only when both conditions meet: the request would change something and its headers
    // point to another site. The bare kill question from another site passes, and so does a kill
    // without any source headers, as a script sends it.
    bool refused;
    std::vector<std::string> keys;  // what the page gets of the query
  };
  // The upload rows have no parameters at all, so there the loss of login and access is the only
  // sign of a refusal.
  const std::vector<Row> rows = {
      {"kill from another site",
       "GET",
       "/admin.html?ap_kill=1&ok=1",
       "Sec-Fetch-Site: cross-site\r\n",
       true,
       {"ok"}},
      {"kill from another port",
       "GET",
       "/admin.html?ap_kill=1&ok=1",
       "Sec-Fetch-Site: same-site\r\nReferer: http://t.example:1234/\r\n",
       true,
       {"ok"}},
      {"kill from the site itself",
       "GET",
       "/admin.html?ap_kill=1&ok=1",
       "Sec-Fetch-Site: same-origin\r\nReferer: http://t.example:6969/admin.html?ap_kill=1\r\n",
       false,
       {"ap_kill", "ok"}},
      {"kill from a script", "GET", "/admin.html?ap_kill=1&ok=1", "", false, {"ap_kill", "ok"}},
      {"kill question from another site",
       "GET",
       "/admin.html?ap_kill=1",
       "Sec-Fetch-Site: cross-site\r\n",
       false,
       {"ap_kill"}},
      {"tab from another site",
       "GET",
       "/admin.html?ap_log=1",
       "Sec-Fetch-Site: cross-site\r\n",
       false,
       {"ap_log"}},
      {"delete from an old browser on another site",
       "GET",
       "/index.html?del=x&ok=1&page=2",
       "Referer: http://evil.example/\r\n",
       true,
       {"ok", "page"}},
      {"upload from another site's form",
       "POST",
       "/upload.html",
       "Origin: http://evil.example\r\n",
       true,
       {}},
      {"upload from the site's form",
       "POST",
       "/upload.html",
       "Origin: http://t.example:6969\r\n",
       false,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    send(row.method, row.target, row.headers);
    // Login and access are checked apart, since a page may look at either one to decide what the
    // visitor may do.
    EXPECT_EQ(seenLogin, row.refused ? "" : "root");
    EXPECT_EQ(seenAccess, row.refused ? 0 : access::kAll);
    EXPECT_EQ(seenKeys, row.keys);
  }
}

TEST_F(CrossSiteDispatchTest, ARefusalIsLogged) {
  // Throws away what set-up may have logged, so that the count of one below covers the refused
  // request alone.
  takeLog();
  send("GET", "/admin.html?ap_save_data=1", "Referer: http://evil.example/page\r\n");
  const std::vector<std::string> messages = takeLog();
  ASSERT_EQ(messages.size(), 1u);
  // The entry gives the method and the path without its query, followed by the Referer in full, so
  // the log shows where the request was started.
  EXPECT_EQ(messages[0],
            "client error - refused a state change started by another site (GET /admin.html "
            "from http://evil.example/page)\n");
}

}  // namespace
}  // namespace ostrel::testing
