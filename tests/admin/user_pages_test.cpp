// User management: create, edit, delete, the list, "/users.html", and the escaping of every
// login and e-mail address the pages write.
#include "admin/user_pages.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "tests/admin/admin_fixture.hpp"
#include "util/file_util.hpp"
#include "util/text_codec.hpp"

namespace ostrel::testing {
namespace {

// These tests submit user forms in two ways: run() hands a parsed query straight to the create
// function and then to the edit and delete function, while get() and getAs() fetch whole pages.
// They compare the HTML that comes back and then look at the tracker's accounts to see what the
// request really changed. The rows of a table mostly run in order on one tracker, so a row may
// rely on a user that an earlier one created, edited or deleted. accessOf() and listedLogins()
// turn the accounts and the list's HTML into values that are easy to compare.
class UserPagesTest : public AdminTest {
 protected:
  // Returns what the query makes the pages write, or an empty string if neither function writes
  // anything. The query is wrapped in a complete request because parseQuery() works on the request
  // text and not on a bare query.
  std::string run(const std::string& query, bool users = false) {
    const std::string request = "GET /admin.html?" + query + " HTTP/1.1\r\n\r\n";
    std::optional<BDict> params = parseQuery(request);
    EXPECT_TRUE(params);
    std::string out;
    // A false result from createUserFromForm() passes the same query on to editOrDeleteUser(), so
    // one helper serves all three actions.
    if (!createUserFromForm(out, tracker(), *params, "/admin.html")) {
      editOrDeleteUser(out, tracker(), *params, "/admin.html");
    }
    (void)users;
    return out;
  }
  // Returns -99 both for a login without an entry and for an entry without a readable "access".
  // The tests store rights from 0 to 127, so -99 cannot be mistaken for a user who exists but has
  // no rights, which gives 0.
  std::int64_t accessOf(const std::string& login) {
    std::int64_t access = -99;
    if (const BDict* entry = tracker().accounts().users().getDict(login)) {
      entry->getInteger("access", access);
    }
    return access;
  }
  // The logins of the list's rows, in order.
  static std::vector<std::string> listedLogins(const std::string& html) {
    std::vector<std::string> logins;
    // The heading of the login column is a th cell, so the pattern skips it and matches data rows
    // alone. The text is taken as it stands in the HTML: a login with special characters would
    // come back in its escaped form.
    const std::regex cell("<td class=\"name\">([^<]*)</td>");
    for (std::sregex_iterator it(html.begin(), html.end(), cell), end; it != end; ++it) {
      logins.push_back((*it)[1].str());
    }
    return logins;
  }
};

TEST_F(UserPagesTest, CreateForm) {
  startPages();
  std::string first;
  // While the tracker has no users, all seven boxes start ticked, so the first user gets full
  // rights unless a box is cleared.
  createUserForm(first, tracker(), "/admin.html");
  EXPECT_EQ(first,
            "<form method=\"get\" action=\"/admin.html\">\n"
            "<input name=\"us_login\" type=text size=24> Login<br><br>\n"
            "<input name=\"us_password\" type=password size=20> Password<br>\n"
            "<input name=\"us_password_verify\" type=password size=20> Verify Password<br><br>\n"
            "<input name=\"us_email\" type=text size=40> E-Mail<br><br>\n"
            "<input name=\"us_access_view\" type=checkbox checked> View Access (Basic)<br>\n"
            "<input name=\"us_access_dl\" type=checkbox checked> DL Access (Downloader)<br>\n"
            "<input name=\"us_access_comments\" type=checkbox checked> Comments Access "
            "(Poster)<br>\n"
            "<input name=\"us_access_upload\" type=checkbox checked> Upload Access "
            "(Uploader)<br>\n"
            "<input name=\"us_access_edit\" type=checkbox checked> Edit Access (Moderator)<br>\n"
            "<input name=\"us_access_admin\" type=checkbox checked> Admin Access (Admin)<br>\n"
            "<input name=\"us_access_signup\" type=checkbox checked> Signup Access<br><br>\n"
            "<input type=submit value=\"Create User\"> <input type=button value=\"Cancel\" "
            "onClick=\"javascript:history.back()\">\n</form>\n");
  // One existing user is enough to make the boxes start empty.
  addAdmin();
  std::string later;
  createUserForm(later, tracker(), "/admin.html");
  // The word "checked" occurs in the form as the mark of a ticked box and nowhere else ("checkbox"
  // does not contain it), so this one test covers all seven boxes.
  EXPECT_FALSE(contains(later, "checked"));
}

TEST_F(UserPagesTest, CreateOutcomes) {
  startPages();
  addAdmin("Root");
  // The address is sent as a form would encode it: "a%40b" arrives as "a@b".
  const std::string fields = "&us_password=pw&us_password_verify=pw&us_email=a%40b";
  struct Row {
    std::string query;
    std::string text;
  };
  // The first two rows differ in one point: without us_email the query is not answered as a create
  // form at all, while an empty us_email is answered with the message about missing fields. The
  // password row shows that a mismatch is reported before any account is made.
  const std::vector<Row> rows = {
      {"us_login=x&us_password=pw&us_password_verify=pw", ""},
      {"us_login=x&us_password=pw&us_password_verify=pw&us_email=",
       "<p>Unable to create user. You must fill in all the fields.</p>\n<p><a "
       "href=\"javascript:history.back()\">Make Corrections</a></p>\n"},
      {"us_login=x&us_password=pw&us_password_verify=px&us_email=a",
       "<center><p>Unable to create user. The passwords did not match.</p>\n<p><a "
       "href=\"javascript:history.back()\">Make Corrections</a></p></center>\n"},
      {"us_login=Root" + fields,
       "<p>Unable to create user. The user \"Root\" already exists.</p>\n<p><a "
       "href=\"javascript:history.back()\">Make Corrections</a></p>\n"},
      // Logins are case-sensitive keys.
      {"us_login=root" + fields + "&us_access_view=on&us_access_upload=on",
       "<center><p>Created user \"root\".</p>\n<p><a href=\"/admin.html?ap_users=1\">Return to "
       "the users page.</a></p></center>\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    EXPECT_EQ(run(row.query), row.text);
  }
  // View counts 1 and Upload counts 8, so the two ticked boxes give 1 + 8 = 9. The boxes missing
  // from the query add nothing.
  EXPECT_EQ(accessOf("root"), 9);
  // Three queries named "x" and none of them was complete and consistent, so no entry may have
  // been left behind.
  EXPECT_EQ(accessOf("x"), -99);
}

TEST_F(UserPagesTest, EditAndDelete) {
  startPages();
  addAdmin();
  // Rights of 15 are the sum of the first four boxes, which is why the edit form below shows View,
  // DL, Comments and Upload ticked and the other three clear.
  tracker().accounts().addUser("bob", "old", 15, "bob@x");
  struct Row {
    std::string query;
    std::string text;
  };
  // Without "ok=1" an action just shows its form or question; with it the change is carried out.
  // The order matters: the form must still show the address "bob@x", so it comes before the edit
  // that stores a new one. Deleting "ghost", who was never added, gives the same answer as
  // deleting a real user, and an unknown action writes nothing.
  const std::vector<Row> rows = {
      {"user=nobody&action=edit",
       "<p>Unable to edit user. The user \"nobody\" does not exist.</p>\n<p><a "
       "href=\"javascript:history.back()\">Go Back to Previous Page</a></p>\n"},
      {"user=bob&action=edit",
       "<form method=\"get\" action=\"/admin.html\">\n<p><strong>Edit User \"bob\"</strong></p>\n"
       "<input name=\"user\" type=hidden value=\"bob\">\n<input name=\"action\" type=hidden "
       "value=\"edit\">\n<input name=\"ok\" type=hidden value=1>\n<input name=\"us_password\" "
       "type=password size=20> Password (optional)<br>\n<input name=\"us_password_verify\" "
       "type=password size=20> Verify Password (optional)<br><br>\n<input name=\"us_email\" "
       "type=text size=40 value=\"bob@x\"> E-Mail<br><br>\n<input name=\"us_access_view\" "
       "type=checkbox checked> View Access (Basic)<br>\n<input name=\"us_access_dl\" "
       "type=checkbox checked> DL Access (Downloader)<br>\n<input name=\"us_access_comments\" "
       "type=checkbox checked> Comments Access (Poster)<br>\n<input name=\"us_access_upload\" "
       "type=checkbox checked> Upload Access (Uploader)<br>\n<input name=\"us_access_edit\" "
       "type=checkbox> Edit Access (Moderator)<br>\n<input name=\"us_access_admin\" "
       "type=checkbox> Admin Access (Admin)<br>\n<input name=\"us_access_signup\" "
       "type=checkbox> Signup Access<br><br>\n<input type=submit value=\"Edit User\">\n<input "
       "type=button value=\"Cancel Edit\" onClick=\"javascript:history.back()\">\n</form>\n"},
      {"user=bob&action=edit&ok=1&us_password=a&us_password_verify=b&us_email=new",
       "<p>Unable to edit user. The passwords did not match.</p>\n<p><a "
       "href=\"javascript:history.back()\">Make Corrections</a></p>\n"},
      {"user=bob&action=edit&ok=1&us_password=&us_password_verify=&us_email=bob%40new"
       "&us_access_view=on",
       "<p>Edited user \"bob\".</p>\n<p><center><a href=\"/admin.html?ap_users=1\">Return to the "
       "users page.</a></center></p>\n"},
      {"user=bob&action=delete",
       "<p>Are you sure you want to delete the user \"bob\"? <a "
       "href=\"/admin.html?user=bob&amp;action=delete&amp;ok=1\">YES</a> | <a "
       "href=\"javascript:history.back()\">NO</a></p>\n<p>WARNING! If there are no admin users, "
       "you won't be able to administrate your tracker!</p>\n"},
      {"user=ghost&action=delete&ok=1",
       "<p>Deleted user \"ghost\".</p>\n<p><center><a href=\"/admin.html?ap_users=1\">Return to "
       "the users page.</a></center></p>\n"},
      {"user=bob&action=other", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    EXPECT_EQ(run(row.query), row.text);
  }
  // The refused edit changed nothing; the empty passwords kept the old one.
  EXPECT_EQ(accessOf("bob"), 1);
  // The lookup uses the digest of the old password, so getting the new address back proves two
  // things at once: the password still holds and the address was replaced.
  EXPECT_EQ(tracker().checkUser("bob", passwordDigest("bob", "old")).email, "bob@new");

  // This query has no box at all and a new password in both fields.
  run("user=bob&action=edit&ok=1&us_password=n&us_password_verify=n");
  // The result is 0 and not -99, so bob lost his rights but kept his entry.
  EXPECT_EQ(accessOf("bob"), 0);
  EXPECT_EQ(tracker().checkUser("bob", passwordDigest("bob", "n")).login, "bob");
  // The list's links carry the login escaped twice, since it is decoded once more: a login
  // with a space, "+" or "%" arrives whole.
  tracker().accounts().addUser("a b+c%", "pw", 1, "e");
  std::string list;
  userListTable(list, tracker(), "/admin.html?ap_users=1", "/admin.html", 0, 1, "");
  // The page's link, and the query a browser sends for it.
  const std::string link = "/admin.html?user=a%2Bb%252Bc%2525&amp;action=delete";
  // The two strings differ in the separator: the page writes the ampersand as an entity, which a
  // browser turns back into a plain one before it sends the request.
  const std::string query = "user=a%2Bb%252Bc%2525&action=delete";
  ASSERT_TRUE(contains(list, "<a href=\"" + link + "\">Delete</a>")) << list;
  // Searching backwards from position 0 can match at the very start and nowhere else, so a result
  // of 0 means that the text begins with this question. Its YES link must repeat the login with
  // both escapes, or the confirmed request would name another user.
  EXPECT_EQ(run(query).rfind("<p>Are you sure you want to delete the user \"a b+c%\"? "
                             "<a href=\"" +
                                 link + "&amp;ok=1\">",
                             0),
            0u);
  run(query + "&ok=1");
  // The entry is gone, so the login that came through the link was the stored one, character for
  // character.
  EXPECT_EQ(accessOf("a b+c%"), -99);
  run("user=bob&action=delete&ok=1");
  EXPECT_EQ(accessOf("bob"), -99);
  // The test does not call saveUsers() itself, so the file has to come from the tracker's own
  // handling of its accounts.
  EXPECT_TRUE(fileExists(file("users.vorn")));
}

// The rights of a user read from the users file are 64-bit integers, those of a user edited in
// the running process 32-bit ones: the edit form ticks the same boxes for both, so that saving
// the form unchanged keeps the rights.
TEST_F(UserPagesTest, EditFormKeepsRightsOfEitherWidth) {
  struct Row {
    const char* name;
    std::function<void(BDict&)> store;  // sets "access" 15 in bob's entry
    bool reload;                        // and brings it back through the users file
  };
  const std::vector<Row> rows = {
      {"32-bit", [](BDict& e) { e.setItem("access", BInt(15)); }, false},
      {"64-bit", [](BDict& e) { e.setItem("access", BLong(15)); }, false},
      {"read from the users file", [](BDict& e) { e.setItem("access", BInt(15)); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    startPages();
    addAdmin();
    tracker().accounts().addUser("bob", "pw", 0, "bob@x");
    // The entry is overwritten directly, because the width of the stored integer is what the rows
    // vary. The 0 given to addUser() is just a start value.
    row.store(*tracker().accounts().users().getDict("bob"));
    if (row.reload) {
      // Saving has to come before the restart, which brings the accounts back from the file.
      tracker().accounts().saveUsers();
      restart();
      // The rights were stored as a BInt and must come back as a BLong. If they did not, this row
      // would merely repeat the first one.
      ASSERT_TRUE(tracker().accounts().users().getDict("bob")->getItem("access")->isLong());
    }
    const std::string form = run("user=bob&action=edit");
    // What a browser submits for the form as it is shown: every ticked box.
    std::string boxes;
    // A box that is not ticked ends right after "type=checkbox", so the pattern passes over it,
    // just as a browser leaves it out of the request.
    const std::regex ticked("<input name=\"(us_access_[a-z]+)\" type=checkbox checked>");
    for (std::sregex_iterator it(form.begin(), form.end(), ticked), end; it != end; ++it) {
      boxes += "&" + (*it)[1].str() + "=on";
    }
    // 15 is 1 + 2 + 4 + 8, the first four boxes in the order of the form.
    EXPECT_EQ(boxes, "&us_access_view=on&us_access_dl=on&us_access_comments=on&us_access_upload=on")
        << form;
    run("user=bob&action=edit&ok=1&us_password=&us_password_verify=" + boxes);
    EXPECT_EQ(accessOf("bob"), 15);
  }
}

TEST_F(UserPagesTest, ListSortSearchAndPages) {
  startPages({{"vorn_users_per_page", "50"}});
  Accounts& accounts = tracker().accounts();
  accounts.addUser("Admin", "pw", 127, "Z@x");
  accounts.addUser("badmin", "pw", 1, "a@x");
  accounts.addUser("carol", "pw", 15, "m@x");
  // A fixed creation time makes the date cell below predictable.
  accounts.users().getDict("carol")->setItem("created", "2004 06/09 12:34:56");
  struct Row {
    int sort;
    const char* search;
    std::vector<std::string> logins;
  };
  // Sort 1 orders by login and 5 reverses it; 2 puts the highest rights first (127, 15, 1) and 6
  // the lowest; 3 orders by e-mail address. Case does not count there: "Z@x" comes after "a@x" and
  // "m@x", although a capital Z is the smaller byte. The search ignores case too and matches
  // inside a login, so "ADM" finds both "Admin" and "badmin".
  const std::vector<Row> rows = {
      {1, "", {"Admin", "badmin", "carol"}},
      {5, "", {"carol", "badmin", "Admin"}},
      {2, "", {"Admin", "carol", "badmin"}},
      {6, "", {"badmin", "carol", "Admin"}},
      {3, "", {"badmin", "carol", "Admin"}},
      {1, "ADM", {"Admin", "badmin"}},
      {1, "zzz", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sort);
    std::string out;
    userListTable(out, tracker(), "/admin.html?ap_users=1", "/admin.html", 0, row.sort, row.search);
    EXPECT_EQ(listedLogins(out), row.logins) << out;
  }
  std::string out;
  // The search text has to return in the sort links of the heading, or a click on one would drop
  // the filter.
  userListTable(out, tracker(), "/admin.html?ap_users=1", "/admin.html", 0, 1, "ca");
  EXPECT_TRUE(contains(out,
                       "<table summary=\"users\">\n<tr><th class=\"name\">Login<br><a "
                       "class=\"sort\" href=\"/admin.html?ap_users=1&amp;page=0&amp;"
                       "sort=1&amp;search=ca\">+</a> <a class=\"sort\" href=\"/admin.html?"
                       "ap_users=1&amp;page=0&amp;sort=5&amp;search=ca\">-</a></th><th>Access"))
      << out;
  // Rights of 15 are shown by the name of the highest one, Uploader, and the year is left out of
  // the date.
  EXPECT_TRUE(contains(out,
                       "<tr class=\"odd\"><td class=\"name\">carol</td><td>Uploader</td>"
                       "<td><a href=\"mailto:m@x\">m@x</a></td><td>06/09 12:34:56</td><td>"
                       "[<a href=\"/admin.html?user=carol&amp;action=edit\">Edit</a>] [<a "
                       "href=\"/admin.html?user=carol&amp;action=delete\">Delete</a>]</td>"
                       "</tr>\n</table>\n"));

  for (int i = 0; i < 117; ++i) {
    char login[16];
    // The zero padding makes the order of the texts the same as the order of the numbers.
    std::snprintf(login, sizeof login, "u%03d", i);
    accounts.users().ensureDict(login).setItem("access", BInt(1));
  }
  std::string second;
  // With the three users above there are 120 logins. Pages count from 0 and hold 50, so page 2
  // starts at index 100 and has the last 20. Admin, badmin and carol take the indexes 0 to 2, so
  // index 100 is number 97, "u097". The links at the bottom show the page number plus one.
  userListTable(second, tracker(), "/admin.html?ap_users=1", "/admin.html", 2, 1, "");
  const std::vector<std::string> logins = listedLogins(second);
  ASSERT_EQ(logins.size(), 20u);
  EXPECT_EQ(logins.front(), "u097");
  EXPECT_TRUE(contains(second,
                       "<p class=\"pagenum\">Page:  <a href=\"/admin.html?ap_users=1&amp;"
                       "sort=1&amp;page=0\">1</a> | <a href=\"/admin.html?ap_users=1&amp;"
                       "sort=1&amp;page=1\">2</a> | <span class=\"page_number\">3</span> </p>\n"))
      << second;
}

TEST_F(UserPagesTest, UsersPage) {
  startPages({{"vorn_users_per_page", "2"}});
  // As long as there are no users, the page opens even for the record that an empty login gives,
  // and offers the form for the first user.
  const HttpResponse empty = getAs(tracker().checkUser("", ""), "/users.html");
  EXPECT_TRUE(contains(empty.body, "<p><strong>WARNING! Your tracker does not have any users."))
      << empty.body;
  EXPECT_TRUE(contains(empty.body,
                       "<form method=\"get\" action=\"/users.html\">\n<p><strong>Create User"
                       "</strong></p>\n<input name=\"us_login\""));

  const UserRecord admin = addAdmin("a1");
  tracker().accounts().addUser("a2", "pw", 1, "e");
  tracker().accounts().addUser("a3", "pw", 1, "e");
  // Now that an admin exists, the same page refuses a request that comes without one.
  const HttpResponse denied = get("/users.html");
  EXPECT_TRUE(contains(denied.body,
                       "<h3>VORN Users Info</h3>\n<p><a href=\"/index.html\">Return "
                       "to Tracker</a></p>\n<p class=\"denied\">You are not "
                       "authorized to view this page.</p>\n</body>\n</html>\n"))
      << denied.body;

  // Page and sort are honoured like on the admin tab.
  const HttpResponse second = getAs(admin, "/users.html?page=1&sort=5");
  EXPECT_EQ(listedLogins(second.body), std::vector<std::string>{"a1"}) << second.body;
  EXPECT_TRUE(contains(second.body,
                       "<p class=\"login2_upload\">You are logged in as <span "
                       "class=\"username\">a1</span>."));

  struct Row {
    const char* target;
    const char* text;
  };
  // The rows follow one user through its life: "n" is created, edited and deleted, each step
  // needing the one before. /users.html words its answers and links differently from /admin.html,
  // so they are listed here again.
  const std::vector<Row> rows = {
      {"/users.html?us_login=a2&us_password=p&us_password_verify=p&us_email=e",
       "<p>Unable to create user. The user \"a2\" already exists.</p>\n<p>What would you like to "
       "do?</p>\n<p><a href=\"javascript:history.back()\">Make Corrections</a> | <a "
       "href=\"/users.html\">Start Over</a></p>\n</body>\n</html>\n"},
      {"/users.html?us_login=n&us_password=p&us_password_verify=p&us_email=e",
       "<p>Created user \"n\".</p>\n<p><a href=\"/users.html\">Return to User "
       "Configuration</p>\n</body>\n</html>\n"},
      {"/users.html?user=n&action=edit", "<form method=\"get\" action=\"/users.html\">\n"},
      {"/users.html?user=n&action=edit&ok=1&us_email=f",
       "<p>Edited user \"n\". Click <a href=\"/users.html\">here</a> to return to the users "
       "page.</p>\n</body>\n</html>\n"},
      {"/users.html?user=n&action=delete",
       "<p>Are you sure you want to delete the user \"n\"? WARNING! If there are no admin "
       "users, you won't be able to administrate your tracker!</p>\n<p><a "
       "href=\"/users.html?user=n&amp;action=delete&amp;ok=1\">YES</a> | <a "
       "href=\"javascript:history.back()\">NO</a></p>\n</body>\n</html>\n"},
      {"/users.html?user=n&action=delete&ok=1",
       "<p>Deleted user \"n\". Click <a href=\"/users.html\">here</a> to return to the users "
       "page.</p>\n</body>\n</html>\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    const HttpResponse response = getAs(admin, row.target);
    EXPECT_TRUE(contains(response.body, row.text)) << response.body;
  }
}

// Logins, e-mail addresses and the user parameter come from forms: every page escapes them.
TEST_F(UserPagesTest, EscapesLoginsAndEmails) {
  startPages();
  const UserRecord admin = addAdmin();
  // Unescaped, the login would become an element of its own, while the address first closes the
  // attribute value it is written into.
  const std::string login = "<script>x</script>";
  const std::string email = "\"><img src=x onerror=alert(1)>";
  const std::string query = "us_login=" + urlEncodeForm(login) +
                            "&us_password=p&us_password_verify=p&us_email=" + urlEncodeForm(email);
  // The user parameter is decoded twice on its way in, the form fields above just once, hence the
  // different number of escapes.
  const std::string twice = urlEncodeForm(urlEncodeForm(login));
  // The order brings the login through each kind of answer: created, already existing, listed,
  // edited, asked about and deleted. The login with a single escape belongs to no user and tests
  // the error message. The last target deletes a login that the one before has already removed.
  const std::vector<std::string> targets = {
      "/admin.html?" + query,
      "/admin.html?" + query,  // now it exists
      "/admin.html?ap_users=1",
      "/admin.html?user=" + twice + "&action=edit",
      "/admin.html?user=" + twice + "&action=delete",
      "/users.html",
      "/users.html?user=" + twice + "&action=edit",
      "/users.html?user=" + twice + "&action=delete",
      "/users.html?user=%3Cb%3E&action=edit",
      "/admin.html?user=" + twice + "&action=delete&ok=1",
      "/users.html?user=" + twice + "&action=delete&ok=1",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const HttpResponse response = getAs(admin, target);
    // The three texts stand for the login, the address and the unknown user. They are searched for
    // in the whole page, so the pages' own markup must not contain them either.
    EXPECT_FALSE(contains(response.body, "<script>")) << response.body;
    EXPECT_FALSE(contains(response.body, "<img")) << response.body;
    EXPECT_FALSE(contains(response.body, "<b>")) << response.body;
  }
  // The loop ended by deleting this user, so the list needs it added again.
  tracker().accounts().addUser(login, "p", 1, email);
  const HttpResponse list = getAs(admin, "/admin.html?ap_users=1");
  EXPECT_TRUE(contains(list.body, "<td class=\"name\">&lt;script&gt;x&lt;/script&gt;</td>"));
  EXPECT_TRUE(contains(list.body,
                       "<a href=\"mailto:&quot;&gt;&lt;img src=x "
                       "onerror=alert(1)&gt;\">&quot;&gt;&lt;img"));
  EXPECT_TRUE(contains(list.body, "?user=%253Cscript%253Ex%253C%252Fscript%253E&amp;action=edit"));
  // The user's own login is also written into the line that tells who is logged in.
  const HttpResponse asUser =
      getAs(tracker().checkUser(login, passwordDigest(login, "p")), "/users.html");
  EXPECT_TRUE(contains(asUser.body, "<span class=\"username\">&lt;script&gt;"));
}

}  // namespace
}  // namespace ostrel::testing
