// The link client against a scripted primary on a real socket of 127.0.0.1: the secondary's
// handshake and its failures, reconnecting after the interval, the send queue, the admin's
// disconnect and reconnect, and teardown.
#include "link/link_client.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bencode/bcodec.hpp"
#include "core/globals.hpp"
#include "link/link_handshake.hpp"
#include "tests/link/link_peer.hpp"
#include "tests/support/log_capture.hpp"
#include "util/md5.hpp"

namespace ostrel {
namespace {

using testing::FakeLinkClock;
using testing::ScriptedListener;
using testing::ScriptedPeer;

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& entry : lines) {
    if (entry == line) return true;
  }
  return false;
}

std::string infoWithNonce(const std::string& nonce) {
  return infoMessage(nonce).payload;
}

// The test body plays the primary while the client moves on through update(), called directly or
// by way of pump(). Time comes from clock_, so an interval passes by adding to a field and no test
// sleeps through it.
class LinkClientTest : public LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    globals().debug = false;
  }

  // A negative port stands for the listener's own port, because a default argument cannot read the
  // member primary_. Calling start() again replaces the client, so its counters begin at zero for
  // each table row, while primary_, clock_ and applied_ carry on from the row before.
  LinkClient& start(const std::string& password = "secret", std::string host = "127.0.0.1",
                    int port = -1) {
    LinkClientSettings settings;
    settings.host = std::move(host);
    settings.port = port < 0 ? primary_.port() : port;
    settings.password = password;
    // Announces are kept in encoded form, which lets a test compare them as plain strings in the
    // order they were applied.
    client_ = std::make_unique<LinkClient>(
        settings, [this](const BDict& announce) { applied_.push_back(encode(announce)); },
        clock_.clock());
    return *client_;
  }

  // Looks up client_ on each call, so a pump follows whichever client is current. It needs a live
  // one: after client_.reset() it would dereference null.
  testing::Pump pump() {
    return [this] { client_->update(); };
  }

  // Accepts the client's connection and reads its version message.
  ScriptedPeer acceptClient() {
    ScriptedPeer peer = primary_.accept(pump());
    EXPECT_TRUE(peer.valid());
    // The client speaks first: its version arrives before the primary has sent anything.
    EXPECT_EQ(peer.read(pump()), versionMessage());
    return peer;
  }

  // A whole handshake as the primary: the client is then connected.
  ScriptedPeer connectClient(const std::string& nonce = "123") {
    // The expected proof below has "secret:" built in, so this helper fits clients started with
    // the default password. Tests with another password or a hand-written info payload go through
    // acceptClient() and script the rest themselves.
    ScriptedPeer peer = acceptClient();
    peer.send(versionMessage());
    peer.send({kLinkInfo, infoWithNonce(nonce)});
    EXPECT_EQ(peer.read(pump()), (LinkMessage{kLinkProof, md5Of("secret:" + nonce)}));
    EXPECT_EQ(peer.read(pump()), (LinkMessage{kLinkReady, ""}));
    EXPECT_TRUE(client_->connected());
    return peer;
  }

  ScriptedListener primary_;
  FakeLinkClock clock_;
  // Declared after clock_ and primary_, and therefore destroyed before them, so the clock the
  // client was built from is still there during its teardown.
  std::unique_ptr<LinkClient> client_;
  std::vector<std::string> applied_;
};

TEST_F(LinkClientTest, TheProofIsTheDigestOfPasswordColonNonce) {
  struct Row {
    const char* name;
    std::string password;
    std::string info;  // payload of the info message
    std::string proofText;
  };
  // The colon belongs to the nonce, not to the password: an empty dictionary "de" gives the digest
  // of "secret" alone, while an empty password still gives ":123". An integer nonce i123e is
  // hashed as its decimal text, the same as the string "123".
  const std::vector<Row> rows = {
      {"password_and_nonce", "secret", infoWithNonce("123"), "secret:123"},
      {"no_nonce_entry", "secret", "de", "secret"},
      {"empty_password", "", infoWithNonce("123"), ":123"},
      {"integer_nonce", "secret", "d5:noncei123ee", "secret:123"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start(row.password);
    ScriptedPeer peer = acceptClient();
    peer.send(versionMessage());
    peer.send({kLinkInfo, row.info});
    EXPECT_EQ(peer.read(pump()), (LinkMessage{kLinkProof, md5Of(row.proofText)}));
    EXPECT_EQ(peer.read(pump()), (LinkMessage{kLinkReady, ""}));
    EXPECT_TRUE(client_->connected());
    EXPECT_EQ(client_->status(), "Link Ready");
  }
}

TEST_F(LinkClientTest, ASuccessfulHandshakeLogsAndCounts) {
  start();
  EXPECT_EQ(client_->name(), "127.0.0.1:" + std::to_string(primary_.port()));
  // The returned peer is dropped at once. No update() follows, so the values checked below are
  // those at the end of the handshake.
  connectClient();
  EXPECT_EQ(client_->connectTime(), clock_.seconds);
  EXPECT_EQ(client_->connectionAttempts(), 1u);
  // Sent are version, proof and ready; received are version and info.
  EXPECT_EQ(client_->messagesSent(), 3u);
  EXPECT_EQ(client_->messagesReceived(), 2u);
  EXPECT_TRUE(client_->addressResolved());
  std::vector<std::string> lines = takeLog();
  const std::string name = client_->name();
  for (const std::string& line :
       {std::string("link update - attempting a connection\n"),
        std::string("link connect attempt (127.0.0.1) \n"),
        "link (" + name + ") - connection established\n", "link (" + name + ") - ready\n"}) {
    EXPECT_TRUE(contains(lines, line)) << line;
  }
}

TEST_F(LinkClientTest, FailedHandshakesRetryAfterTheInterval) {
  struct Row {
    const char* name;
    std::vector<LinkMessage> script;  // sent after the client's version
    std::int64_t waitMs;              // then the clock moves on this far
    std::string status;
    std::string logText;  // after "link error (<name>) - "
  };
  // A status ends with the payload that was refused, so the rows where the primary stays silent
  // end right after the dash. "l5:noncee" is well-formed bencode, a list holding "nonce", so that
  // row fails on the type and not on parsing.
  const std::vector<Row> rows = {
      {"other_version",
       {{kLinkVersion, "ServerLINK Ver. 2.0"}},
       0,
       "Incompatible version - ServerLINK Ver. 2.0",
       "incompatible version, disconnecting\n"},
      {"no_version", {}, 2001, "Incompatible version - ", "incompatible version, disconnecting\n"},
      {"announce_instead_of_info",
       {versionMessage(), {kLinkAnnounce, "d2:ip1:xe"}},
       0,
       "Unexpected message - d2:ip1:xe",
       "unexpected message, disconnecting\n"},
      {"no_info",
       {versionMessage()},
       2001,
       "Unexpected message - ",
       "unexpected message, disconnecting\n"},
      {"info_not_a_dictionary",
       {versionMessage(), {kLinkInfo, "l5:noncee"}},
       0,
       "bad info message - l5:noncee",
       "bad info message, disconnecting\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start();
    ScriptedPeer peer = acceptClient();
    for (const LinkMessage& message : row.script) peer.send(message);
    if (row.waitMs == 0) {
      ASSERT_TRUE(testing::pumpUntil(pump(), [&] { return client_->status() == row.status; }))
          << client_->status();
    } else {
      // Lets the client take in what the script sent before time moves. Without this step the
      // no_info row could run out of time still waiting for the version and report the wrong
      // failure.
      client_->update();
      // The handshake wait runs on milliseconds and the reconnect interval on seconds. Moving one
      // leaves the other alone, which keeps the interval check below exact to the second.
      clock_.milliseconds += row.waitMs;
      client_->update();
    }
    EXPECT_EQ(client_->status(), row.status);
    EXPECT_FALSE(client_->connected());
    // No pump is needed, as the client has already dropped the connection by the time its status
    // shows the failure.
    EXPECT_TRUE(peer.waitClosed());
    EXPECT_EQ(client_->errorCount(), 1u);
    std::vector<std::string> lines = takeLog();
    EXPECT_TRUE(contains(lines, "link error (" + client_->name() + ") - " + row.logText));

    // The next attempt comes a whole interval after this one.
    clock_.seconds += kLinkReconnectInterval - 1;
    client_->update();
    EXPECT_EQ(client_->connectionAttempts(), 1u);
    clock_.seconds += 1;
    client_->update();
    EXPECT_EQ(client_->connectionAttempts(), 2u);
    // The same listener accepts the second attempt, showing that a failed handshake leaves nothing
    // behind that spoils the next one.
    connectClient();
  }
}

TEST_F(LinkClientTest, AHostNameIsResolvedOnceAndKept) {
  start("secret", "localhost");
  EXPECT_EQ(client_->name(), "localhost:" + std::to_string(primary_.port()));
  ScriptedPeer peer = connectClient();
  EXPECT_TRUE(client_->addressResolved());
  EXPECT_EQ(client_->primaryAddress().address, 0x7f000001u);
  EXPECT_EQ(client_->primaryAddress().port, primary_.port());
  EXPECT_TRUE(contains(takeLog(), "link connect attempt (localhost) \n"));
}

TEST_F(LinkClientTest, AttemptFailuresBeforeTheHandshake) {
  struct Row {
    const char* name;
    std::string host;
    int port;  // -1: a port nothing listens on
    std::string statusStart;
    std::string logLine;  // with "%n" for the client's name
  };
  // 65536 is 0x10000, whose low 16 bits are zero, so cutting it down to a 16-bit port would give
  // 0. The client refuses it and reports the full number.
  const std::vector<Row> rows = {
      {"nothing_listening", "127.0.0.1", -1, "Unable to connect - ",
       "link error (%n) - unable to connect ("},
      {"unknown_host", "no-such-host.invalid", 5204,
       "Unable to find hostname: no-such-host.invalid",
       "link error (%n) - unable to get host entry\n"},
      {"port_low_bits_zero", "127.0.0.1", 65536, "Invalid port: 65536",
       "link error (%n) - invalid port 65536\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's -1 has to be turned into a real port here, since start() would take it as the
    // listener's port and the connection would succeed.
    start("secret", row.host, row.port < 0 ? testing::freePort() : row.port);
    // Only the start is compared, because a failed connect adds further text after the dash.
    ASSERT_TRUE(testing::pumpUntil(pump(), [&] {
      return client_->status().substr(0, row.statusStart.size()) == row.statusStart;
    })) << client_->status();
    EXPECT_FALSE(client_->connected());
    EXPECT_EQ(client_->state(), LinkClient::State::kIdle);
    EXPECT_EQ(client_->connectionAttempts(), 1u);
    EXPECT_EQ(client_->lastActivity(), clock_.seconds);
    std::string prefix = row.logLine;
    // Every row's logLine must contain "%n"; otherwise find() returns npos and replace() throws.
    prefix.replace(prefix.find("%n"), 2, client_->name());
    bool logged = false;
    // rfind() with position 0 can match only at the front, which makes this a starts-with test.
    for (const std::string& line : takeLog()) logged |= line.rfind(prefix, 0) == 0;
    EXPECT_TRUE(logged) << prefix;
    clock_.seconds += kLinkReconnectInterval - 1;
    client_->update();
    EXPECT_EQ(client_->connectionAttempts(), 1u);
    clock_.seconds += 1;
    client_->update();
    EXPECT_EQ(client_->connectionAttempts(), 2u);
  }
}

TEST_F(LinkClientTest, AnnouncesQueuedWhileDownGoOutNewestHundredOldestFirst) {
  start();
  // No update() has run yet, so all 105 go to the queue. It holds 100 and gives up the oldest on
  // overflow: 0 to 4 are lost, and 5 to 104 go out in the order they were queued.
  for (int i = 0; i < 105; ++i) client_->sendAnnounce("d1:ai" + std::to_string(i) + "ee");
  EXPECT_EQ(client_->queueSize(), kLinkQueueLimit);
  ScriptedPeer peer = connectClient();
  for (int i = 5; i < 105; ++i) {
    ASSERT_EQ(peer.read(pump()), (LinkMessage{kLinkAnnounce, "d1:ai" + std::to_string(i) + "ee"}))
        << i;
  }
  EXPECT_EQ(client_->announcesSent(), 100u);
  EXPECT_EQ(client_->queueSize(), 0u);
}

TEST_F(LinkClientTest, AnnouncesFromThePrimaryAreApplied) {
  start();
  ScriptedPeer peer = connectClient();
  // Four frames leave in one write, so the client has to split them itself. The list "l1:xe" is
  // neither applied nor counted as an announce, and the late ready message is logged as
  // unexpected; neither ends the link.
  peer.sendBytes(
      frameMessage({kLinkAnnounce, "d2:ip8:10.0.0.1e"}) + frameMessage({kLinkAnnounce, "l1:xe"}) +
      frameMessage({kLinkAnnounce, "d2:ip8:10.0.0.2e"}) + frameMessage({kLinkReady, ""}));
  ASSERT_TRUE(testing::pumpUntil(pump(), [&] { return applied_.size() == 2; }));
  EXPECT_EQ(applied_, (std::vector<std::string>{"d2:ip8:10.0.0.1e", "d2:ip8:10.0.0.2e"}));
  EXPECT_EQ(client_->announcesReceived(), 2u);
  // Two handshake messages plus the four frames make six. This second wait is needed because
  // applied_ is already full at the third frame, perhaps before the fourth is handled.
  ASSERT_TRUE(testing::pumpUntil(pump(), [&] { return client_->messagesReceived() == 6u; }));
  EXPECT_TRUE(contains(takeLog(), "link error (" + client_->name() + ") - unexpected message 4\n"));
}

TEST_F(LinkClientTest, TheLinkIsTriedAgainAfterItEnds) {
  struct Row {
    const char* name;
    std::function<void(ScriptedPeer&)> end;
    std::string status;
  };
  const std::vector<Row> rows = {
      {"close_message",
       [](ScriptedPeer& peer) {
         peer.send({kLinkClose, ""});
       },
       "Server closed connection"},
      {"closed_without_a_close_message", [](ScriptedPeer& peer) { peer.close(); },
       "Server closed connection"},
      {"framing_error", [](ScriptedPeer& peer) { peer.sendBytes("|garbage"); },
       "Unexpected character"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start();
    ScriptedPeer peer = connectClient();
    // Puts the end of the link 10 seconds after the attempt that opened it. The check one second
    // short of the interval then falls 9 seconds past a full interval since that attempt, so it
    // would fail if the wait were counted from there.
    clock_.seconds += 10;
    client_->update();
    row.end(peer);
    ASSERT_TRUE(testing::pumpUntil(pump(), [&] { return !client_->connected(); }));
    EXPECT_EQ(client_->status(), row.status);
    EXPECT_TRUE(peer.waitClosed());
    clock_.seconds += kLinkReconnectInterval - 1;
    client_->update();
    EXPECT_EQ(client_->connectionAttempts(), 1u);
    clock_.seconds += 1;
    connectClient();
    EXPECT_EQ(client_->connectionAttempts(), 2u);
  }
}

TEST_F(LinkClientTest, AdminDisconnectHoldsUntilReconnect) {
  start();
  ScriptedPeer peer = connectClient();
  client_->sendAnnounce("d1:ai1ee");
  client_->requestDisconnect();
  EXPECT_TRUE(client_->disconnectRequested());
  // What was queued before the request still goes out, ahead of the close message.
  EXPECT_EQ(peer.read(pump()), (LinkMessage{kLinkAnnounce, "d1:ai1ee"}));
  EXPECT_EQ(peer.read(pump()), (LinkMessage{kLinkClose, ""}));
  EXPECT_TRUE(peer.waitClosed(pump()));
  EXPECT_FALSE(client_->connected());
  EXPECT_TRUE(contains(takeLog(), "link (" + client_->name() + ") - link disconnected\n"));

  // The hold does not run out: even a hundred intervals bring no new attempt.
  clock_.seconds += 100 * kLinkReconnectInterval;
  client_->update();
  EXPECT_EQ(client_->connectionAttempts(), 1u);

  // Clears the hold and makes the attempt inside the call, so the count is 2 before any further
  // update().
  EXPECT_TRUE(client_->reconnect());
  EXPECT_FALSE(client_->disconnectRequested());
  EXPECT_EQ(client_->connectionAttempts(), 2u);
  connectClient();
  EXPECT_FALSE(client_->reconnect()) << "already connected";
}

TEST_F(LinkClientTest, TeardownSendsTheCloseMessage) {
  start();
  ScriptedPeer peer = connectClient();
  takeLog();
  client_.reset();
  // Read without a pump, since client_ is now null; the close message has to come from the
  // destructor itself.
  EXPECT_EQ(peer.read(), (LinkMessage{kLinkClose, ""}));
  EXPECT_TRUE(peer.waitClosed());
  // The name is rebuilt by hand because the client that could give it is gone.
  EXPECT_EQ(takeLog().back(),
            "link (127.0.0.1:" + std::to_string(primary_.port()) + ") - link broken\n");
}

TEST_F(LinkClientTest, AnEmptyPasswordIsLoggedAtStart) {
  // The line is expected from construction alone, with no update() and no connection.
  start("");
  EXPECT_TRUE(contains(takeLog(), "link (" + client_->name() +
                                      ") - vorn_tlink_password is empty: any tracker that "
                                      "speaks the link protocol is accepted\n"));
}

}  // namespace
}  // namespace ostrel
