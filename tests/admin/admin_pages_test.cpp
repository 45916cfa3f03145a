// The admin panel: access, the first-admin flow, the navigation bar, every command and tab.
#include "admin/admin_pages.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "platform/file_system.hpp"
#include "tests/admin/admin_fixture.hpp"
#include "util/file_util.hpp"

namespace ostrel::testing {
namespace {

// The kill command sets a stop flag in the globals, which outlive a single test. It is cleared
// here so that a later test does not start with a stop already requested.
class AdminPagesTest : public AdminTest {
 protected:
  void TearDown() override {
    globals().stopRequested = false;
    AdminTest::TearDown();
  }
};

// Walks the first-admin flow in order: while there are no accounts, any admin request leads to the
// creation form or its error. Once an account has been created, the same page is refused to a
// visitor without a login.
TEST_F(AdminPagesTest, WithoutUsersOnlyTheFirstAdminCanBeCreated) {
  startPages();
  struct Row {
    const char* target;
    const char* expected;
  };
  // Each row is sent by a guest. The kill row carries ok=1, the form that would stop the tracker
  // for an admin, so it shows that the command is held back and not merely waiting for an answer.
  // The last row gives two different passwords and must leave the tracker without users, as the
  // creation below still relies on the first-admin flow.
  const std::vector<Row> rows = {
      {"/admin.html",
       "<hr>\n<center><p class=\"warning\"><strong>WARNING!! There are currently no user "
       "accounts, please create an admin account.</strong></p>\n<table><tr><td><form "
       "method=\"get\" action=\"/admin.html\">\n"},
      // Every right is offered to the first account; commands are not reachable yet.
      {"/admin.html?ap_save_data=1", "<input name=\"us_access_admin\" type=checkbox checked> "},
      {"/admin.html?ap_kill=1&ok=1", "please create an admin account."},
      {"/admin.html?us_login=root&us_password=a&us_password_verify=b&us_email=r@x",
       "<hr>\n<center><p>Unable to create user. The passwords did not match.</p>\n"
       "<p><a href=\"javascript:history.back()\">Make Corrections</a></p></center>\n"
       "<center><p><a href=\"/admin.html\">Return to the admin page.</a></p>\n</center>"
       "</body>\n</html>\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    const HttpResponse response = get(row.target);
    EXPECT_EQ(response.status, "200 OK");
    EXPECT_TRUE(contains(response.body, row.expected)) << response.body;
    // The command list must not appear for any of these targets, whatever else the page shows.
    EXPECT_FALSE(contains(response.body, "Admin Commands"));
  }
  EXPECT_FALSE(globals().stopRequested);

  // The passwords match this time, and %40 in the address stands for "@". Two rights are ticked,
  // view and admin.
  const HttpResponse created =
      get("/admin.html?us_login=root&us_password=pw&us_password_verify=pw&us_email=root%40x.org"
          "&us_access_view=on&us_access_admin=on");
  EXPECT_TRUE(contains(created.body, "<center><p>Created user \"root\".</p>\n")) << created.body;
  const BDict* entry = tracker().accounts().users().getDict("root");
  ASSERT_NE(entry, nullptr);
  std::int64_t access = 0;
  EXPECT_TRUE(entry->getInteger("access", access));
  // The rights are bits added together: view is 1 and admin is 32, so the two ticked boxes give
  // 33. The boxes left out add nothing.
  EXPECT_EQ(access, 33);
  // From now on a visitor needs the admin right.
  const HttpResponse denied = get("/admin.html");
  EXPECT_TRUE(contains(denied.body, "<title>ostrel - Admin Page</title>")) << denied.body;
  EXPECT_TRUE(contains(denied.body, "You are not authorized to view this page."));
}

TEST_F(AdminPagesTest, AccessNeedsTheAdminRight) {
  startPages();
  const UserRecord admin = addAdmin();
  // Every right but admin: 127 & ~32 is 95. This user shows that holding all the other rights
  // together does not open the panel.
  tracker().accounts().addUser("mod", "pw", 127 & ~32, "m@x");
  const UserRecord moderator = tracker().checkUser("mod", passwordDigest("mod", "pw"));
  struct Row {
    const char* name;
    UserRecord user;
    bool allowed;
  };
  const std::vector<Row> rows = {
      {"guest", UserRecord{}, false}, {"moderator", moderator, false}, {"admin", admin, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A command serves as the probe, as its message proves that it ran. The refusal still comes
    // with status 200, so the body has to tell the two cases apart.
    const HttpResponse response = getAs(row.user, "/admin.html?ap_save_data=1");
    EXPECT_EQ(response.status, "200 OK");
    // Both checks compare with the expected value, so a row fails if the message is missing for
    // the admin and also if it appears for someone else.
    EXPECT_EQ(contains(response.body, "Data Files Saved."), row.allowed) << response.body;
    EXPECT_EQ(contains(response.body, "You are not authorized"), !row.allowed);
  }
}

// Compares the whole bar, so that the order of the links, the marking of the current tab and the
// presence of the Clients link are all checked at once.
TEST_F(AdminPagesTest, NavigationBar) {
  const auto bar = [](const std::string& items) {
    return "<p><center>" + items + "<a href=\"/index.html\">Return to Tracker</a></p><hr></center>";
  };
  const std::string main = "<a href=\"/admin.html\">Admin Main</a> | ";
  const std::string stats = "<a href=\"/admin.html?ap_stats=1\">Stats</a> | ";
  const std::string log = "<a href=\"/admin.html?ap_log=1\">Log</a> | ";
  const std::string configuration = "<a href=\"/admin.html?ap_config=1\">Configuration</a> | ";
  const std::string users = "<a href=\"/admin.html?ap_users=1\">Users</a> | ";
  const std::string clients = "<a href=\"/admin.html?ap_clients=1\">Clients</a> | ";
  struct Row {
    const char* target;
    bool clientTable;
    std::string expected;
  };
  // The current tab is a span in place of its link. Any of the Users pages marks Users, as
  // ap_users=2 shows, but ap_clients=x marks nothing: the value has to name a page of the tab. The
  // Clients item is expected just where the row has a client table.
  const std::vector<Row> rows = {
      {"/admin.html", false,
       bar("<span class=\"this_page\">Admin Main</span> | " + stats + log + configuration + users)},
      {"/admin.html?ap_stats=1", false,
       bar(main + "<span class=\"this_page\">Stats</span> | " + log + configuration + users)},
      {"/admin.html?ap_users=2", true,
       bar(main + stats + log + configuration + "<span class=\"this_page\">Users</span> | " +
           clients)},
      {"/admin.html?ap_clients=x", true, bar(main + stats + log + configuration + users + clients)},
      {"/admin.html?ap_clients=1", true,
       bar(main + stats + log + configuration + users +
           "<span class=\"this_page\">Clients</span> | ")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    // The setting is read at the start, so each row starts the tracker again with or without a
    // clients file. The admin account is added after that, to the tracker that will serve the
    // request.
    startPages(row.clientTable ? Settings{{"clients_file", file("clients.vorn")}} : Settings{});
    const UserRecord admin = addAdmin();
    const HttpResponse response = getAs(admin, row.target);
    EXPECT_TRUE(contains(response.body, row.expected)) << response.body;
  }
}

TEST_F(AdminPagesTest, Commands) {
  startPages({{"vorn_static_header", file("header.txt")}});
  const UserRecord admin = addAdmin();
  // Written after the start, so the header text checked after the loop must come from a read made
  // later, by the command that reloads static files.
  writeBytes(file("header.txt"), "<b>new header</b>");
  // The working directory is moved to the scratch directory, where the configuration is saved
  // below, and is put back once the rows are done.
  const std::string previous = platform::currentDirectory();
  ASSERT_TRUE(platform::changeDirectory(scratch_.path()));
  // The file the reload reads: the test's configuration with another title.
  config().setString("tracker_title", "Reloaded");
  ASSERT_TRUE(config().save(file("vorn.cfg")));
  // The title in memory goes back to its old value after the save. Finding "Reloaded" in the
  // settings later therefore proves that the reload took it from the file.
  config().setString("tracker_title", "ostrel");

  struct Row {
    const char* target;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"/admin.html?ap_save_data=1", "<center><p><strong>Data Files Saved.</strong></p><table>"},
      {"/admin.html?ap_recount=1", "<center><p>Counting unique peers.</p>\n<table>"},
      {"/admin.html?ap_reload_statics=1", "<center><p>Re-loaded static files.</p>\n<table>"},
      {"/admin.html?ap_reload_config=1", "<center><p>Re-loaded config file.</p>\n<table>"},
      // Commands run one at a time, the first in the table order.
      {"/admin.html?ap_recount=1&ap_save_data=1", "<p><strong>Data Files Saved.</strong></p>"},
      // Only "1" runs a command: the tab area follows without a message.
      {"/admin.html?ap_save_data=2", "<center><table><tr><th width='400'>Admin Commands</th>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    // Clears away the state file an earlier row may have saved. The result is ignored, since there
    // may be no such file.
    std::remove(file("dstate.vorn").c_str());
    const HttpResponse response = getAs(admin, row.target);
    EXPECT_TRUE(contains(response.body, row.expected)) << response.body;
  }
  // The reload commands reply with a fixed message, so their effect is checked here on the tracker
  // itself.
  EXPECT_EQ(tracker().headerText(), "<b>new header</b>");
  EXPECT_EQ(tracker().settings().trackerTitle, "Reloaded");
  ASSERT_TRUE(platform::changeDirectory(previous));

  // The file is removed first, so that finding it afterwards shows that this one request wrote it.
  std::remove(file("dstate.vorn").c_str());
  getAs(admin, "/admin.html?ap_save_data=1");
  EXPECT_TRUE(fileExists(file("dstate.vorn")));
}

// Shutting down takes two requests: the first one just asks and links to the same command with
// ok=1, and the second one sets the stop flag. The flag is checked after both, as the page text
// alone would not show whether the tracker stops.
TEST_F(AdminPagesTest, KillAsksFirstThenStops) {
  startPages();
  const UserRecord admin = addAdmin();
  const HttpResponse ask = getAs(admin, "/admin.html?ap_kill=1");
  EXPECT_TRUE(contains(ask.body,
                       "<hr>\n<center><p>Are you sure you want to shut down the tracker? <a "
                       "href=\"/admin.html?ap_kill=1&amp;ok=1\">YES</a> | <a "
                       "href=\"javascript:history.back()\">NO</a></p></center>\n</body>\n"
                       "</html>\n"))
      << ask.body;
  EXPECT_FALSE(globals().stopRequested);
  const HttpResponse kill = getAs(admin, "/admin.html?ap_kill=1&ok=1");
  EXPECT_TRUE(contains(kill.body, "<center><p  class=\"warning\">Sent kill signal to tracker.</p>"))
      << kill.body;
  EXPECT_TRUE(globals().stopRequested);
}

// The tracker here is neither linked nor a secondary one, so all three commands end in an error.
// Connect and disconnect answer with a closing page of links, while a removal shows its error
// above the Links tab.
TEST_F(AdminPagesTest, LinkCommandsWithoutALink) {
  startPages();
  const UserRecord admin = addAdmin();
  // The tail shared by the first two rows, down to the end of the page. Matching it together with
  // the error shows that no tab follows.
  const std::string resultEnd =
      "<p><a href=\"/admin.html?ap_links=1\">Return to links page</a></p>\n"
      "<p><a href=\"/admin.html\">Return to the admin page.</a></p>\n"
      "<p><a href=\"/index.html\">Return to Tracker</a></p>\n</center>\n</body>\n</html>\n";
  struct Row {
    const char* target;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"/admin.html?ap_disconnect=1",
       "<center><p>Error: Invalid paramter: ap_disconnect - Not a Linked Tracker</p>\n" +
           resultEnd},
      {"/admin.html?ap_connect=1",
       "<center><p>Error: Invalid paramter: ap_connect - Not a Secondary Tracker.</p>\n" +
           resultEnd},
      // A removal goes on to the Links tab.
      {"/admin.html?ap_link_remove=10.0.0.2:5204",
       "<center><p>Error: Invalid paramter: ap_link_remove - Not a Linked Tracker</p>\n"
       "<table><tr><td><center><table><tr><th class=\"link_info\">Tracker Link:</th>"
       "<td width='200' class=\"link_info\">NONE</td></tr>\n</table></center></td>\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    const HttpResponse response = getAs(admin, row.target);
    EXPECT_TRUE(contains(response.body, row.expected)) << response.body;
  }
}

TEST_F(AdminPagesTest, Tabs) {
  startPages({{"clients_file", file("clients.vorn")}});
  const UserRecord admin = addAdmin();
  // An entry without a count: with no announce made, the Clients tab must show one client and no
  // active ones.
  tracker().clients()->setItem("10.0.0.9", BDict());
  // Logged before any request, so that the line is there when the Log tab is asked for. Its
  // newline comes out as <br> in the page.
  logMessage("tracker - a line for the log tab\n");
  struct Row {
    const char* target;
    const char* expected;
  };
  // A row checks a piece typical of its tab, since the rest may vary from run to run. The rows
  // include two unusual requests: ap_users=3 names no page and gives an empty table, and a request
  // for two tabs shows the log although the configuration comes first in the target.
  const std::vector<Row> rows = {
      {"/admin.html",
       "<center><table><tr><th width='400'>Admin Commands</th></tr><tr><td>"
       "<p><a href=\"/admin.html?ap_reload_statics=1\">Reload Static Files</a></p>\n"
       "<p><a href=\"/admin.html?ap_reload_config=1\">Reload Config Files</a></p>\n"
       "<p><a href=\"/admin.html?ap_save_data=1\">Save Data Files</a></p>\n"
       "<p><a href=\"/admin.html?ap_kill=1\">Kill Tracker</a></p>\n"
       "<p><a href=\"/admin.html?ap_recount=1\">Count Unique Peers</a></p>\n"
       "<p><a href=\"/index.html\">Return to Tracker</a></p>\n</td>\n</tr></table></center>\n"},
      {"/admin.html?ap_stats=1", "<table><tr><td><center><table class=\"tracker_info\">\n"},
      {"/admin.html?ap_stats=1", "<th class=\"tracker_info\">Port:</th>"},
      {"/admin.html?ap_log=1", "<td class=\"log\">tracker - a line for the log tab<br></td>"},
      {"/admin.html?ap_links=1", "<td width='200' class=\"link_info\">NONE</td>"},
      {"/admin.html?ap_users=1",
       "<td><p><strong>Users:</strong> 1</p><p><a href=\"/admin.html?ap_users=2\">Create "
       "User</a></p>\n<br>\n<br>\n</td></tr><tr><td><center>\n<table summary=\"users\">\n"},
      {"/admin.html?ap_users=2",
       "<table><tr><th>Create User</th></tr><tr><td><form method=\"get\" "
       "action=\"/admin.html\">\n"},
      {"/admin.html?ap_users=3", "<center><table><tr></tr></table></center>\n"},
      {"/admin.html?ap_clients=1",
       "<td><p>\n<strong>Clients:</strong> 1<br><strong>Active:</strong>  0<br></p>\n<form "
       "method=\"get\" action=\"/admin.html\"><input type=hidden name=\"ap_clients\" value=1>"
       "<input name=\"search\" type=text size=24 value=\"\"> <input type=submit "
       "value=\"Search\"></form>\n<center><table summary=\"files\">\n"},
      // The search text is filled in again, escaped.
      {"/admin.html?ap_clients=1&search=%22%3E%3Cb%3E",
       "<input name=\"search\" type=text size=24 value=\"&quot;&gt;&lt;b&gt;\">"},
      {"/admin.html?ap_config=1", "<td><form method=\"get\" action=\"/admin.html\">\n"},
      // The first tab in the order of the area wins.
      {"/admin.html?ap_config=1&ap_log=1", "<td class=\"log\">"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    const HttpResponse response = getAs(admin, row.target);
    EXPECT_TRUE(contains(response.body, row.expected)) << response.body;
    // The closing text is 16 characters long: two tags of 7 and two newlines. It must end the page
    // whichever tab was shown, so a tab that returns early without closing the page fails here.
    EXPECT_EQ(response.body.substr(response.body.size() - 16), "</body>\n</html>\n");
  }
}

// A user command without ok=1 just asks, so the account is kept even though the admin is naming
// itself. The question has to appear inside the tab area, followed by the link back to the admin
// page.
TEST_F(AdminPagesTest, UserCommandsShowTheirResultInTheTabArea) {
  startPages();
  const UserRecord admin = addAdmin();
  const HttpResponse response = getAs(admin, "/admin.html?ap_users=1&user=root&action=delete");
  EXPECT_TRUE(contains(response.body,
                       "<table><tr><td><p>Are you sure you want to delete the user \"root\"? "
                       "<a href=\"/admin.html?user=root&amp;action=delete&amp;ok=1\">YES</a>"))
      << response.body;
  EXPECT_TRUE(contains(response.body,
                       "</td><center><p><a href=\"/admin.html\">Return to the admin page.</a>"));
}

}  // namespace
}  // namespace ostrel::testing
