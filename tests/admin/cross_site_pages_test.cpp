// The site's state-changing links as another site makes an administrator's browser follow
// them: every one gets its page's refusal and changes nothing, and the same link followed on
// the site itself still acts.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/admin/admin_fixture.hpp"
#include "util/text_codec.hpp"

namespace ostrel::testing {
namespace {

// Follows each state-changing link twice as the same administrator, first with the headers of a
// navigation begun on another site and then with those of one begun on the tracker's own page, and
// checks that only the second acts. Requests go straight to serveGet with the user already
// resolved, so the headers are the only difference between the two. startSite() rebuilds the
// tracker and its files for every row, which keeps one row's deletions from the next. This hash
// keys the listed torrent, its tag and its comments, and so ties them together.
const std::string kHash(20, 'h');

// What a browser adds to a navigation that a page of another site starts, and to one that a
// page of the site starts.
constexpr const char* kFromElsewhere =
    "Sec-Fetch-Site: cross-site\r\nReferer: http://elsewhere.example/\r\n";
// The Referer's host is the one follow() writes in its Host line; change them together, or the
// request no longer looks like the site's own.
constexpr const char* kFromTheSite =
    "Sec-Fetch-Site: same-origin\r\nReferer: http://tracker/admin.html\r\n";

class CrossSitePagesTest : public AdminTest {
 protected:
  // A tracker with the administrator root, a member bob, and one listed torrent that root
  // uploaded and that has one comment.
  void startSite() {
    // The old tracker goes first, then its files, so that the new one starts empty. A user "eve"
    // surviving from an earlier row would make the next sign-up row look as if the refused link
    // had acted. Removing a file that does not exist yet is no error.
    tracker_.reset();
    for (const char* name : {"dstate.vorn", "stats.vorn", "users.vorn", "tags.vorn", "c.vorn"}) {
      std::filesystem::remove(file(name));
    }
    startPages({{"allowed_dir", file("torrents")},
                {"vorn_allow_comments", "1"},
                {"vorn_comments_file", file("c.vorn")},
                {"vorn_show_gen_time", "0"}});
    root = addAdmin();
    tracker().accounts().addUser("bob", "pw", 79, "bob@example.org");
    // A list has no keys, so the order in which these items are added is what gives them their
    // meaning.
    BList entry;
    for (const char* text : {"one.torrent", "one", "2024-01-01"}) entry.addItem(BString(text));
    entry.addItem(BLong(1000));
    entry.addItem(BInt(1));
    entry.addItem(BString(""));
    tracker().allowedTorrents()->setItem(kHash, std::move(entry));
    // Records root as the torrent's uploader, which the row that deletes an own torrent from the
    // login page relies on.
    tracker().accounts().setTagInfo(kHash, "", "", "root", "", -1, nullptr);
    BDict comment;
    comment.setItem("comment", "first");
    comment.setItem("ip", "10.0.0.2");
    comment.setItem("time", "Mon Jun 21 13:10:49 2004");
    BList comments;
    comments.addItem(std::move(comment));
    tracker().accounts().comments().setItem(kHash, std::move(comments));
    // Throws away the lines logged while setting up, so that the test can count exactly one line
    // for the refusal.
    takeLog();
  }

  // "GET <target>" as root, with `headers` after the Host line, as the connection passes it.
  HttpResponse follow(const std::string& target, const std::string& headers,
                      const UserRecord& user) {
    // Each header in `headers` must bring its own line ending; the final "\r\n" is the blank line
    // that closes the header block.
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: tracker\r\n" + headers + "\r\n";
    std::optional<BDict> params = parseQuery(request);
    HttpResponse response;
    tracker().serveGet(response, "10.0.0.1", requestPath(request), &*params, user, request);
    return response;
  }

  void TearDown() override {
    // The stop flag outlives the tracker, and the kill row sets it, so it is cleared for whatever
    // test runs next in the process.
    globals().stopRequested = false;
    AdminTest::TearDown();
  }

  UserRecord root;
};

TEST_F(CrossSitePagesTest, EachLinkIsRefusedFromElsewhereAndActsOnTheSite) {
  const std::string hex = hashToHex(kHash);
  struct Row {
    std::string name;
    std::string target;
    std::string refusal;  // in the body of the refused request, or its status
    // Looks at the tracker's state rather than at the page. The tracker is passed in at each call
    // because startSite() replaces it for every row, and a captured reference would dangle.
    std::function<bool(Tracker&)> acted;
  };
  const std::string denied = "<p class=\"denied\">You are not authorized to view this page.";
  // Returns a predicate that keeps only the pointer, which is sound for the string literals passed
  // here but would not be for a temporary string's text.
  auto hasUser = [](const char* login) {
    return [login](Tracker& t) { return t.accounts().users().getItem(login) != nullptr; };
  };
  auto torrentGone = [](Tracker& t) { return t.allowedTorrents()->getItem(kHash) == nullptr; };
  auto commentCount = [](Tracker& t) {
    // A missing list counts as zero comments, so it does not matter whether deleting the last one
    // leaves an empty list or removes the entry.
    const BList* list = t.accounts().comments().getList(kHash);
    return list == nullptr ? std::size_t{0} : list->size();
  };
  // Refusals differ by page: the kill link falls back to the plain admin page, the login page
  // answers 401, the others show the denied text. The comment rows start from the one comment of
  // startSite(), so a deletion gives 0 and a post gives 2.
  const std::vector<Row> rows = {
      {"kill", "/admin.html?ap_kill=1&ok=1", "<title>ostrel - Admin Page</title>",
       [](Tracker&) { return globals().stopRequested.load(); }},
      {"user deleted on the admin panel", "/admin.html?user=bob&action=delete&ok=1", denied,
       [&](Tracker& t) { return !hasUser("bob")(t); }},
      {"user deleted on the users page", "/users.html?user=bob&action=delete&ok=1", denied,
       [&](Tracker& t) { return !hasUser("bob")(t); }},
      {"user created on the users page",
       "/users.html?us_login=eve&us_password=p&us_password_verify=p&us_email=e@x.org"
       "&us_access_admin=on",
       denied, hasUser("eve")},
      {"member signed up",
       "/signup.html?us_login=eve&us_password=p&us_password_verify=p&us_email=e@x.org", denied,
       hasUser("eve")},
      {"configuration YES", "/admin.html?ok=1&cfg_max_torrents=7", denied,
       [](Tracker& t) { return t.settings().maxTorrents == 7; }},
      {"torrent deleted from the index", "/index.html?del=" + hex + "&ok=1", denied, torrentGone},
      {"own torrent deleted on the login page", "/login.html?del=" + hex, "401 Unauthorized",
       torrentGone},
      {"torrent renamed", "/stats.html?info_hash=" + hex + "&name=renamed&ok=1", denied,
       [](Tracker& t) {
         // The torrent has a tag before the link is followed, so the tag's existence proves
         // nothing; only a stored name does.
         const BDict* tag = t.accounts().tags().getDict(kHash);
         return tag != nullptr && tag->getString("name") != nullptr;
       }},
      {"comment deleted", "/comments.html?info_hash=" + hex + "&del=1", denied,
       [&](Tracker& t) { return commentCount(t) == 0; }},
      {"all comments deleted", "/comments.html?info_hash=" + hex + "&delall=1", denied,
       [&](Tracker& t) { return commentCount(t) == 0; }},
      {"comment posted", "/comments.html?info_hash=" + hex + "&comment=spam", denied,
       [&](Tracker& t) { return commentCount(t) == 2; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    startSite();
    HttpResponse refused = follow(row.target, kFromElsewhere, root);
    // The refusal text serves two purposes: one ending in "Unauthorized" is compared with the
    // status line, any other is looked for in the body of a 200 page.
    if (row.refusal.ends_with("Unauthorized")) {
      EXPECT_EQ(refused.status, row.refusal);
    } else {
      EXPECT_EQ(refused.status, "200 OK");
      EXPECT_TRUE(contains(refused.body, row.refusal)) << refused.body;
    }
    EXPECT_FALSE(row.acted(tracker()));
    EXPECT_EQ(takeLog().size(), 1u);  // the refusal's line

    // The same target on the same tracker now has to work. This shows that the first request was
    // turned down for its origin and not for a malformed link or a lack of rights.
    HttpResponse served = follow(row.target, kFromTheSite, root);
    EXPECT_EQ(served.status, "200 OK");
    EXPECT_TRUE(row.acted(tracker())) << served.body;
    globals().stopRequested = false;
  }
}

// Adding no account is essential here: with an empty user table the admin page lets a visitor
// create the first administrator, so no login stands in the way.
TEST_F(CrossSitePagesTest, TheFirstAccountIsNotCreatedFromElsewhere) {
  startPages();
  const std::string target =
      "/admin.html?us_login=eve&us_password=p&us_password_verify=p&us_email=e@x.org"
      "&us_access_admin=on";
  HttpResponse refused = follow(target, kFromElsewhere, tracker().checkUser("", ""));
  EXPECT_TRUE(contains(refused.body, "There are currently no user accounts")) << refused.body;
  EXPECT_TRUE(tracker().accounts().users().isEmpty());

  HttpResponse served = follow(target, kFromTheSite, tracker().checkUser("", ""));
  // Either spelling of the quotes is accepted, escaped or plain.
  EXPECT_TRUE(contains(served.body, "Created user &quot;eve&quot;.") ||
              contains(served.body, "Created user \"eve\"."))
      << served.body;
  EXPECT_NE(tracker().accounts().users().getItem("eve"), nullptr);
}

}  // namespace
}  // namespace ostrel::testing
