// The Links tab and the link commands on a primary and on a secondary, against real link ends
// on 127.0.0.1.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "admin/link_tables.hpp"
#include "link/link_client.hpp"
#include "link/link_factory.hpp"
#include "link/link_server.hpp"
#include "tests/admin/admin_fixture.hpp"
#include "tests/link/link_peer.hpp"

namespace ostrel::testing {
namespace {

// Puts the tracker under test at one end of a real link and an end owned by the test at the other,
// then works the admin page's link commands and checks both the HTML and the state of the link. In
// OnAPrimary the tracker listens and other_ connects to it; in OnASecondary the tracker connects
// to otherServer_. Both ends are advanced by update() calls in the test's own thread, so a change
// of connection state is awaited with pumpUntil(). Each test starts its tracker and fills admin_
// before it calls admin().
class LinkCommandsTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    // Has to come before a test calls startPages(), so that the link factory is in place when the
    // tracker is set up with its link settings.
    installTrackerLink();
  }
  void TearDown() override {
    // The test's own ends close first, while the fixture is still whole. The factory is
    // process-wide and is cleared last, after the base class has finished with the tracker.
    other_.reset();
    otherServer_.reset();
    AdminTest::TearDown();
    setTrackerLinkFactory(nullptr);
  }

  Pump pump() {
    // Captures the fixture and not the ends, so the pointers are looked at on every call. One pump
    // therefore serves both tests, though each of them creates only one of the two ends.
    return [this] {
      if (other_) other_->update();
      if (otherServer_) otherServer_->update();
      tracker().update();
    };
  }

  // Sends the request as admin_, which is a default record until the test assigns the result of
  // addAdmin().
  HttpResponse admin(const std::string& target) { return getAs(admin_, target); }

  UserRecord admin_;
  std::unique_ptr<LinkClient> other_;        // a secondary of the test's own
  std::unique_ptr<LinkServer> otherServer_;  // a primary of the test's own
};

TEST_F(LinkCommandsTest, OnAPrimary) {
  startPages({{"vorn_tlink_server", "1"},
              {"vorn_tlink_bind", "127.0.0.1"},
              {"vorn_tlink_port", std::to_string(freePort())},
              {"vorn_tlink_password", "pw"}});
  admin_ = addAdmin();
  LinkServer* server = linkServerOf(tracker());
  ASSERT_NE(server, nullptr);
  // Connects to the port the server reports as its own local address, with the same password as in
  // the settings above.
  other_ = std::make_unique<LinkClient>(
      LinkClientSettings{"127.0.0.1", server->localAddress().port, "pw"}, nullptr);
  // The count is tested first because connection(0) needs an entry to exist. Being listed is not
  // enough either: the tab shows "Connected" and the Disconnect link only for a link that is up.
  ASSERT_TRUE(pumpUntil(
      pump(), [&] { return server->connectionCount() == 1 && server->connection(0).connected(); }));
  // This name identifies the peer in the commands: it is the value that ap_disconnect and
  // ap_link_remove take, and it stays usable after the link has closed.
  const std::string name = server->connection(0).name();

  EXPECT_TRUE(
      contains(admin("/admin.html").body, "<a href=\"/admin.html?ap_links=1\">Links</a> | "));
  const HttpResponse tab = admin("/admin.html?ap_links=1");
  EXPECT_TRUE(contains(tab.body,
                       "<td width='200' class=\"link_info\">Primary</td></tr>\n<tr><th "
                       "class=\"link_info\">Port:</th><td class=\"link_info\">" +
                           std::to_string(server->port()) +
                           "</td></tr>\n<tr><th class=\"link_info\">Connection State:"
                           "</th><td class=\"link_info\"><span class=\"connected\">"
                           "Ready</span></td></tr>\n"))
      << tab.body;
  EXPECT_TRUE(contains(tab.body,
                       "<th class=\"link_info\">Connection Count:</th><td "
                       "class=\"link_info\">1</td>"));
  EXPECT_TRUE(contains(tab.body,
                       "</table></center></td>\n</tr><tr><td><center><table "
                       "summary=\"links\">\n"));
  EXPECT_TRUE(contains(tab.body, "<tr class=\"odd\"><td>" + name + "</td><td>"));
  EXPECT_TRUE(contains(tab.body, "<td class=\"link_connected\">Connected</td>"));
  EXPECT_TRUE(contains(tab.body, "<td>[<a href=\"/admin.html?ap_disconnect=" + name +
                                     "\">Disconnect</a>]</td></tr>\n"));
  EXPECT_TRUE(contains(admin("/admin.html?ap_stats=1").body,
                       "Link Type:</th><td>Primary</td></tr>\n<tr class=\"odd\" ><th "
                       "class=\"tracker_info\">Global Torrents:</th><td>0</td>"));

  struct Row {
    std::string target;
    std::string text;
  };
  // Three ways to be turned down: a name that matches no peer, tried with both commands, and a
  // command meant for a secondary. The first value is sent encoded, decodes to "<b>" and must come
  // back as "&lt;b&gt;", so that the page never repeats markup from the address.
  const std::vector<Row> refused = {
      {"/admin.html?ap_disconnect=%3Cb%3E",
       "<p>Error: Invalid paramter: ap_disconnect &lt;b&gt; - Tracker not found.</p>\n"},
      {"/admin.html?ap_link_remove=10.9.9.9:1",
       "<p>Error: Invalid paramter: ap_link_remove 10.9.9.9:1 - Tracker not found.</p>\n"},
      {"/admin.html?ap_connect=1",
       "<p>Error: Invalid paramter: ap_connect - Not a Secondary Tracker.</p>\n"},
  };
  for (const Row& row : refused) {
    SCOPED_TRACE(row.target);
    EXPECT_TRUE(contains(admin(row.target).body, row.text));
  }
  // None of the refused commands may have dropped the real peer.
  EXPECT_EQ(server->connectionCount(), 1u);

  // The page only announces the disconnection; the link itself goes down while both ends are being
  // pumped, hence the wait that follows.
  EXPECT_TRUE(contains(admin("/admin.html?ap_disconnect=" + name).body,
                       "<center><p>Disconnecting tracker: " + name +
                           "</p>\n<p><a href=\"/admin.html?ap_links=1\">Return to links page"));
  // Indexing entry 0 is still valid, because a closed connection stays in the list until it is
  // removed. That is why the tab then offers Remove where it offered Disconnect.
  ASSERT_TRUE(pumpUntil(pump(), [&] { return !server->connection(0).connected(); }));
  const HttpResponse closed = admin("/admin.html?ap_links=1");
  EXPECT_TRUE(contains(closed.body, "<td class=\"link_disconnect\">Disconnected</td>"));
  EXPECT_TRUE(contains(closed.body, "<td>[<a href=\"/admin.html?ap_link_remove=" + name +
                                        "\">Remove</a>]</td></tr>\n"));

  // Unlike a disconnection, the removal is done within the request: the count is 0 right after it
  // with no pumping, and the same response already shows the links page again.
  const HttpResponse removed = admin("/admin.html?ap_link_remove=" + name);
  EXPECT_TRUE(contains(removed.body, "<center><p>Removing Tracker: " + name +
                                         "</p>\n<table><tr><td><center><table><tr><th "
                                         "class=\"link_info\">Tracker Link:</th>"))
      << removed.body;
  EXPECT_EQ(server->connectionCount(), 0u);
  // With no peers left the table is omitted altogether, not drawn empty.
  EXPECT_FALSE(contains(removed.body, "summary=\"links\""));
}

TEST_F(LinkCommandsTest, OnASecondary) {
  // The primary must be listening before the tracker starts, since its port goes into the
  // tracker's settings.
  otherServer_ = std::make_unique<LinkServer>(
      LinkServerSettings{"127.0.0.1", "pw", static_cast<int>(freePort())}, nullptr);
  // Another process could take the port between freePort() and the bind, and nothing below would
  // make sense without a listening primary.
  ASSERT_TRUE(otherServer_->ready());
  // The role follows from the settings: vorn_tlink_connect names a primary to call and makes this
  // tracker a secondary, where vorn_tlink_server made the other test's tracker a primary.
  startPages({{"vorn_tlink_connect", "127.0.0.1"},
              {"vorn_tlink_port", std::to_string(otherServer_->localAddress().port)},
              {"vorn_tlink_password", "pw"}});
  admin_ = addAdmin();
  LinkClient* client = linkClientOf(tracker());
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(pumpUntil(pump(), [&] { return client->connected(); }));

  const HttpResponse tab = admin("/admin.html?ap_links=1");
  // The link here is ap_disconnect=1, not a peer's name: a secondary has a single link, so the
  // command needs no target.
  EXPECT_TRUE(contains(tab.body,
                       "Secondary</td></tr>\n<tr><th class=\"link_info\">Primary "
                       "Tracker:</th><td class=\"link_info\">" +
                           client->name() +
                           "</td></tr>\n<tr><th class=\"link_info\">Connection State:"
                           "</th><td class=\"link_info\"><span class=\"connected\">"
                           "Connected</span> [<a href=\"/admin.html?ap_disconnect=1\">"
                           "Disconnect</a>]</td></tr>\n</td></tr>\n"))
      << tab.body;
  // The settings above give no reconnect time, so 60 is the default.
  EXPECT_TRUE(contains(tab.body,
                       "<th class=\"link_info\">Reconnect Time:</th><td "
                       "class=\"link_info\">60 Seconds</td>"));
  EXPECT_FALSE(contains(tab.body, "summary=\"links\""));

  // Refused because of the role, before the value matters; "x" is merely echoed.
  EXPECT_TRUE(
      contains(admin("/admin.html?ap_link_remove=x").body,
               "<p>Error: Invalid paramter: ap_link_remove x - Not a Primary tracker.</p>"));
  EXPECT_TRUE(contains(admin("/admin.html?ap_connect=1").body,
                       "<p>Error: Invalid paramter: ap_connect - Secondary Tracker is Connected."));
  EXPECT_TRUE(contains(admin("/admin.html?ap_disconnect=1").body,
                       "<p>Disconnecting From Primary Tracker: 127.0.0.1</p>\n"));
  ASSERT_TRUE(pumpUntil(pump(), [&] { return !client->connected(); }));
  // The same address succeeded three lines earlier in the flow and is refused now, because the
  // command depends on the link's state at the moment it arrives.
  EXPECT_TRUE(contains(admin("/admin.html?ap_disconnect=1").body,
                       "ap_disconnect - Secondary tracker not connected."));
  EXPECT_TRUE(contains(admin("/admin.html?ap_links=1").body,
                       "<span class=\"disconnected\">Disconnected</span> [<a "
                       "href=\"/admin.html?ap_connect=1\">Reconnect</a>]"));

  EXPECT_TRUE(contains(admin("/admin.html?ap_connect=1").body,
                       "<center><p>Reconnecting to Primary Tacker: 127.0.0.1</p>\n"));
  // Read before any pumping, so it is the command itself, and not a later update(), that has to
  // withdraw the earlier request to disconnect.
  EXPECT_FALSE(client->disconnectRequested());
  // A real reconnection is awaited, since the page's text alone would not show that the link can
  // come up again.
  ASSERT_TRUE(pumpUntil(pump(), [&] { return client->connected(); }));
  EXPECT_TRUE(
      contains(admin("/admin.html?ap_stats=1").body, "Link Type:</th><td>Secondary</td></tr>\n"));
}

}  // namespace
}  // namespace ostrel::testing
