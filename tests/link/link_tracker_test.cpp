// The link as part of the tracker: the tracker makes its link through the installed factory,
// forwards the announces of global torrents, and applies what arrives; three ends in a star
// pass an announce on to every other end once.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bencode/bcodec.hpp"
#include "link/link_client.hpp"
#include "link/link_factory.hpp"
#include "link/link_server.hpp"
#include "tests/link/link_peer.hpp"
#include "tests/tracker/tracker_fixture.hpp"

namespace ostrel {
namespace {

using testing::Settings;

// Records what the tracker hands to its link.
class RecordingLink final : public TrackerLink {
 public:
  // Keeps a reference to the caller's vector, which has to outlive the link; in return the records
  // stay readable after the tracker has dropped the link.
  explicit RecordingLink(std::vector<std::string>& sent) : sent_(sent) {}
  void sendAnnounce(const std::string& encodedAnnounce) override {
    sent_.push_back(encodedAnnounce);
  }
  // Nothing ever arrives over this link, so there is nothing to do.
  void update() override {}

 private:
  std::vector<std::string>& sent_;
};

// Installs the link factory for the length of a test. The factory is set through a free function
// and not held by the fixture, so TearDown clears it to keep later tests from getting a link.
class LinkTrackerTest : public testing::TrackerTest {
 protected:
  void SetUp() override {
    TrackerTest::SetUp();
    installTrackerLink();
  }
  void TearDown() override {
    TrackerTest::TearDown();
    setTrackerLinkFactory(nullptr);
  }

  // Starts the tracker first and then puts the recording link in place of whatever the factory
  // made, so announces handled after this call end up in sent_.
  Tracker& startRecording(const Settings& settings) {
    start(settings);
    tracker().setLink(std::make_unique<RecordingLink>(sent_));
    return tracker();
  }

  std::vector<std::string> sent_;
};

// A tracker gets a server, a client or no link at all, by its settings; when both roles are asked
// for, the server wins.
TEST_F(LinkTrackerTest, TheTrackerMakesTheLinkItsConfigurationAsksFor) {
  const std::string port = std::to_string(testing::freePort());
  struct Row {
    const char* name;
    Settings settings;
    bool server;
    bool client;
  };
  const std::vector<Row> rows = {
      {"none", {}, false, false},
      {"primary", {{"vorn_tlink_server", "1"}, {"vorn_tlink_bind", "127.0.0.1"}}, true, false},
      {"secondary", {{"vorn_tlink_connect", "127.0.0.1"}}, false, true},
      {"primary_never_also_connects",
       {{"vorn_tlink_server", "1"}, {"vorn_tlink_connect", "127.0.0.1"}},
       true,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Settings settings = row.settings;
    // All rows share one port. Two of them listen on it, so the link of the earlier tracker must
    // have let go of the port before the next one binds.
    settings.emplace_back("vorn_tlink_port", port);
    Tracker& tracker = start(settings);
    // A cast of a null link gives null, so the row without a link needs no case of its own.
    auto* server = dynamic_cast<LinkServer*>(tracker.link());
    auto* client = dynamic_cast<LinkClient*>(tracker.link());
    EXPECT_EQ(server != nullptr, row.server);
    EXPECT_EQ(client != nullptr, row.client);
    if (server != nullptr) {
      EXPECT_TRUE(server->ready()) << server->status();
      EXPECT_EQ(server->localAddress().port, std::stoi(port));
    }
    if (client != nullptr) {
      // The name is made from the configured address and port; no server is started for this row.
      EXPECT_EQ(client->name(), "127.0.0.1:" + port);
    }
  }
  // Clearing the factory matters for the next start: that tracker has no link although its
  // settings ask for a server.
  setTrackerLinkFactory(nullptr);
  EXPECT_EQ(start({{"vorn_tlink_server", "1"}}).link(), nullptr) << "no factory, no link";
}

// With default settings a torrent has to be flagged global before its announces are forwarded.
TEST_F(LinkTrackerTest, OnlyAnnouncesOfGlobalTorrentsAreForwarded) {
  Tracker& tracker = startRecording({});
  const std::string hash = testing::hashOf('h');
  get(testing::announce(hash, testing::hashOf('p')));
  EXPECT_TRUE(sent_.empty()) << "no torrent is global yet";
  EXPECT_EQ(tracker.counters().linkAnnouncesSent, 0u);

  // Flagged while running: forwarded from the next announce on.
  tracker.accounts().setTagInfo(hash, "", "", "", "", 2, tracker.globalTorrents());
  get(testing::announce(hash, testing::hashOf('p'), "&event=started"));
  get(testing::announce(testing::hashOf('o'), testing::hashOf('p')));
  // Of three announces only the second is forwarded: the first came before the flag was set, and
  // the third is for another torrent.
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(tracker.counters().linkAnnouncesSent, 1u);
  BValue forwarded = decode(sent_[0]);
  ASSERT_NE(forwarded.asDict(), nullptr);
  EXPECT_EQ(forwarded.asDict()->getItem("event")->toString(), "started");
}

// With the list of global torrents switched off there is no flag to look at, and being accepted is
// enough.
TEST_F(LinkTrackerTest, WithoutGlobalTorrentsEveryAcceptedAnnounceIsForwarded) {
  Tracker& tracker = startRecording({{"enable_global_torrents", "0"}});
  EXPECT_EQ(tracker.globalTorrents(), nullptr);
  const std::string hash = testing::hashOf('h');
  const std::string peer = testing::hashOf('p');
  get(testing::announce(hash, peer, "&ip=10.1.2.3"), "10.0.0.9");
  get("/announce?info_hash=" + testing::escaped(hash) + "&port=1");  // refused: not forwarded
  // The second request names neither a peer id nor the amount left and is refused, which leaves
  // one.
  ASSERT_EQ(sent_.size(), 1u);
  BDict expected;
  expected.setItem("info_hash", BString(hash));
  expected.setItem("ip", "10.1.2.3");
  expected.setItem("port", BLong(6881));
  expected.setItem("uploaded", BLong(0));
  expected.setItem("downloaded", BLong(0));
  expected.setItem("left", BLong(100));
  expected.setItem("peer_id", BString(peer));
  EXPECT_EQ(sent_[0], encode(expected)) << "no event, no \"event\"";
}

// A tracker that is the primary of a link, and a secondary's link client of the test's own.
class LinkedTrackerTest : public LinkTrackerTest {
 protected:
  // Switches global torrents off so that announces cross the link without flagging a torrent
  // first, and returns only when the server counts the client as connected. The tests can then
  // send at once.
  void SetUp() override {
    LinkTrackerTest::SetUp();
    start({{"vorn_tlink_server", "1"},
           {"vorn_tlink_bind", "127.0.0.1"},
           {"vorn_tlink_port", std::to_string(testing::freePort())},
           {"vorn_tlink_password", "pw"},
           {"enable_global_torrents", "0"}});
    server_ = dynamic_cast<LinkServer*>(tracker().link());
    ASSERT_NE(server_, nullptr);
    client_ = std::make_unique<LinkClient>(
        LinkClientSettings{"127.0.0.1", server_->localAddress().port, "pw"},
        [this](const BDict& announce) { received_.push_back(encode(announce)); });
    ASSERT_TRUE(testing::pumpUntil(pump(), [&] {
      return server_->connectionCount() == 1 && server_->connection(0).connected();
    }));
  }

  // Steps both ends, because the handshake and every later message need one side to send and the
  // other to read.
  testing::Pump pump() {
    return [this] {
      client_->update();
      tracker().update();
    };
  }

  // Borrowed: the tracker owns the link, so this pointer is good only while that tracker keeps it.
  LinkServer* server_ = nullptr;
  std::unique_ptr<LinkClient> client_;
  std::vector<std::string> received_;
};

// Sends one announce from the tracker to the client, then two the other way, and checks their
// effect in the tracker's peer table.
TEST_F(LinkedTrackerTest, AnnouncesTravelBothWays) {
  const std::string hash = testing::hashOf('h');
  get(testing::announce(hash, testing::hashOf('l')), "10.0.0.1");
  ASSERT_TRUE(testing::pumpUntil(pump(), [&] { return received_.size() == 1; }));
  EXPECT_EQ(decode(received_[0]).asDict()->getItem("peer_id")->toString(), testing::hashOf('l'));

  BDict remote;
  remote.setItem("info_hash", BString(hash));
  remote.setItem("ip", "10.9.9.9");
  remote.setItem("port", BLong(7000));
  remote.setItem("uploaded", BLong(1));
  remote.setItem("downloaded", BLong(2));
  remote.setItem("left", BLong(0));
  remote.setItem("peer_id", BString(testing::hashOf('r')));
  client_->sendAnnounce(encode(remote));
  ASSERT_TRUE(
      testing::pumpUntil(pump(), [&] { return tracker().counters().linkAnnouncesReceived == 1u; }));
  // Kept in a variable because record points into it.
  const BDict table = tracker().peerTable();
  const BDict* record = table.getDict(hash)->getDict(testing::hashOf('r'));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->getItem("ip")->toString(), "10.9.9.9");
  EXPECT_EQ(record->getItem("hop")->toString(), "0");
  EXPECT_EQ(server_->announcesReceived(), 1u);
  // The one counted is the local announce from the beginning of the test.
  EXPECT_EQ(tracker().counters().linkAnnouncesSent, 1u) << "what arrives is not sent on";

  // A stop passed on without "left" still removes the peer.
  remote.delItem("left");
  remote.setItem("event", "stopped");
  client_->sendAnnounce(encode(remote));
  ASSERT_TRUE(
      testing::pumpUntil(pump(), [&] { return tracker().counters().linkAnnouncesReceived == 2u; }));
  // The earlier record must be gone while the lookup of the torrent itself still succeeds.
  EXPECT_EQ(tracker().peerTable().getDict(hash)->getDict(testing::hashOf('r')), nullptr);
}

// Uses no tracker, only a primary and two clients, so the announces are compared exactly as the
// link delivers them. The vectors are declared before the three ends and so outlive the callbacks
// that write to them.
TEST(LinkStarTest, AnAnnounceReachesEveryOtherEndOnce) {
  testing::LogCapture capture;
  std::vector<std::string> atPrimary, atA, atB;
  LinkServer primary({"127.0.0.1", "pw", testing::freePort()},
                     [&](const BDict& announce) { atPrimary.push_back(encode(announce)); });
  ASSERT_TRUE(primary.ready());
  LinkClient a({"127.0.0.1", primary.localAddress().port, "pw"},
               [&](const BDict& announce) { atA.push_back(encode(announce)); });
  LinkClient b({"127.0.0.1", primary.localAddress().port, "pw"},
               [&](const BDict& announce) { atB.push_back(encode(announce)); });
  testing::Pump pump = [&] {
    a.update();
    b.update();
    primary.update();
  };
  // Waits until both sides of both links agree that they are connected, so the first announce
  // finds the second client ready to receive it.
  ASSERT_TRUE(testing::pumpUntil(pump, [&] {
    return primary.connectionCount() == 2 && primary.connection(0).connected() &&
           primary.connection(1).connected() && a.connected() && b.connected();
  }));
  a.sendAnnounce("d2:ip1:ae");
  // Arrival at B is enough to wait for, since the announce has to pass through the primary to get
  // there.
  ASSERT_TRUE(testing::pumpUntil(pump, [&] { return atB.size() == 1; }));
  EXPECT_EQ(atPrimary, std::vector<std::string>{"d2:ip1:ae"});
  EXPECT_EQ(atB, std::vector<std::string>{"d2:ip1:ae"});
  // This second announce also serves as a marker: had A's own announce been sent back, it would
  // have reached A ahead of this one and shown up in atA.
  primary.sendAnnounce("d2:ip1:pe");
  ASSERT_TRUE(testing::pumpUntil(pump, [&] { return atA.size() == 1 && atB.size() == 2; }));
  EXPECT_EQ(atA, std::vector<std::string>{"d2:ip1:pe"}) << "nothing came back to A";
}

}  // namespace
}  // namespace ostrel
