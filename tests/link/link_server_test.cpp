// The link server against scripted secondaries on real sockets of 127.0.0.1: set-up, the
// primary's handshake, the exchange and relay of announces, the admin operations and teardown.
#include "link/link_server.hpp"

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
using testing::ScriptedPeer;

// An entry has to equal the line in full, including its closing newline; a line that merely
// contains the text doesn't count. This matters for the negative checks too, which pass on any
// difference in wording.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& entry : lines) {
    if (entry == line) return true;
  }
  return false;
}

// Builds a small bencoded announce whose info hash is the 20-byte string of one repeated letter,
// so different letters give announces that can be told apart. The same string serves as payload
// and as expected value, because decoding and encoding it again gives the same bytes.
std::string announceOf(char torrent) {
  BDict announce;
  announce.setItem("info_hash", BString(std::string(20, torrent)));
  announce.setItem("ip", "10.0.0.7");
  return encode(announce);
}

// Runs one server at a time on a real socket but on a fake clock. The server moves only when a
// test calls update, mostly through pump, so a test that waits for a reply has to pass the pump to
// the peer's read or waitClosed.
class LinkServerTest : public LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    globals().debug = false;
  }

  // Replaces the server with a new one on a free port, so calling it again starts with fresh
  // counters and no connections. The new server is built before the old one is destroyed. applied_
  // isn't cleared, so announces from an earlier server would still be in it.
  LinkServer& start(const std::string& password = "secret") {
    LinkServerSettings settings;
    settings.bindAddress = "127.0.0.1";
    settings.password = password;
    settings.port = testing::freePort();
    server_ = std::make_unique<LinkServer>(
        settings, [this](const BDict& announce) { applied_.push_back(encode(announce)); },
        clock_.clock());
    EXPECT_TRUE(server_->ready()) << server_->status();
    return *server_;
  }

  // Looks up server_ on each call, so it follows a server that start has replaced. It must not run
  // once server_ has been reset.
  testing::Pump pump() {
    return [this] { server_->update(); };
  }

  // Returns before the server has accepted the connection; connectionCount rises only after a
  // later update, which reading the version message with the pump brings about.
  ScriptedPeer connect() { return ScriptedPeer::connectTo(server_->localAddress().port); }

  // A secondary through the whole handshake; the server then holds it as connected.
  ScriptedPeer connectSecondary(const std::string& password = "secret") {
    ScriptedPeer peer = connect();
    std::optional<LinkMessage> version = peer.read(pump());
    EXPECT_EQ(version, (LinkMessage{kLinkVersion, std::string(kLinkVersionText)}));
    peer.send(versionMessage());
    std::optional<LinkMessage> info = peer.read(pump());
    EXPECT_TRUE(info && info->type == kLinkInfo);
    // A missing info message has already been reported by the check above, which doesn't stop the
    // test, so an empty nonce is used instead of reading an absent value.
    const std::string nonce =
        info ? decode(info->payload).asDict()->getItem("nonce")->toString() : std::string();
    // The proof is the MD5 of password, colon and nonce, so it fits only the connection that nonce
    // was sent on.
    peer.send({kLinkProof, md5Of(password + ":" + nonce)});
    peer.send({kLinkReady, ""});
    // The newest connection is this peer's, because its version message has already arrived and so
    // the server has accepted it.
    const std::size_t index = server_->connectionCount() - 1;
    // The ready message gets no answer the peer could wait for, so the server's own status is
    // watched. Without this a test could go on while the server still counts the link as
    // unfinished.
    testing::pumpUntil(pump(), [&] { return server_->connection(index).status() == "Ready"; });
    return peer;
  }

  // Needs at least one connection: with none, the unsigned count minus one wraps around. Closed
  // connections still count, so this also finds one that has just failed.
  const LinkConnection& last() const { return server_->connection(server_->connectionCount() - 1); }

  // Declared before server_ and so destroyed after it, because the server's clock functions point
  // into this object.
  FakeLinkClock clock_;
  std::unique_ptr<LinkServer> server_;
  std::vector<std::string> applied_;
};

// Neither row gets as far as listening. 65536 is the first number that doesn't fit a port, and its
// low 16 bits are zero, so cutting it down to 16 bits would give port 0; it must be refused as
// given. The second row shows that the bind address isn't resolved as a host name.
TEST_F(LinkServerTest, SetUpFailuresLeaveTheServerNotReadyWithTheirStatus) {
  struct Row {
    const char* name;
    std::string bind;
    int port;
    std::string statusStart;
    std::string logLine;
  };
  const std::vector<Row> rows = {
      {"port_low_bits_zero", "", 65536, "Invalid Port: 65536",
       "link server error - invalid port 65536\n"},
      {"bind_to_a_host_name", "localhost", 5204, "Unable to bind to localhost - ",
       "link server error - unable to bind to localhost\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LinkServer server({row.bind, "", row.port}, nullptr, clock_.clock());
    EXPECT_FALSE(server.ready());
    // Compares only the beginning, which leaves the text after the dash in the bind row open.
    EXPECT_EQ(server.status().substr(0, row.statusStart.size()), row.statusStart);
    server.update();  // not polled: nothing changes, nothing is logged
    std::vector<std::string> lines = takeLog();
    EXPECT_TRUE(contains(lines, row.logLine));
    EXPECT_FALSE(contains(lines, "link server - start\n"));
  }
}

// The first server stays alive in server_ and keeps its port, so the second bind has to fail. The
// 22 characters compared are the length of "Unable to bind socket " with its final space.
TEST_F(LinkServerTest, APortInUseFailsTheBind) {
  LinkServer& first = start();
  LinkServer second({"127.0.0.1", "", first.localAddress().port}, nullptr, clock_.clock());
  EXPECT_FALSE(second.ready());
  EXPECT_EQ(second.status().substr(0, 22), "Unable to bind socket ");
}

// An empty password doesn't stop the server from becoming ready; it only adds a log line.
TEST_F(LinkServerTest, ReadyServerLogsItsStartAndAnEmptyPassword) {
  start("");
  EXPECT_EQ(server_->status(), "Ready");
  std::vector<std::string> lines = takeLog();
  EXPECT_TRUE(contains(lines, "link server - start\n"));
  EXPECT_TRUE(contains(lines,
                       "link server - vorn_tlink_password is empty: any tracker that speaks the "
                       "link protocol is accepted\n"));
}

// Walks through the handshake step by step: the server speaks first with its version, answers the
// peer's version with the nonce, and counts the link as connected only after proof and ready.
TEST_F(LinkServerTest, HandshakeWithTheRightProofConnects) {
  start();
  ScriptedPeer peer = connect();
  std::optional<LinkMessage> version = peer.read(pump());
  ASSERT_TRUE(version);
  EXPECT_EQ(frameMessage(*version), "19|1|ServerLINK Ver. 0.1");
  ASSERT_EQ(server_->connectionCount(), 1u);
  const std::string name = "127.0.0.1:" + std::to_string(peer.localPort());
  EXPECT_EQ(last().name(), name);
  EXPECT_FALSE(last().connected());

  peer.send(versionMessage());
  std::optional<LinkMessage> info = peer.read(pump());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, kLinkInfo);
  BValue decoded = decode(info->payload);
  ASSERT_NE(decoded.asDict(), nullptr);
  const std::string nonce = decoded.asDict()->getItem("nonce")->toString();
  EXPECT_EQ(nonce.size(), kLinkNonceDigits);
  EXPECT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos);

  // Moves the wall clock so that the connect time can be told from the time the connection was
  // accepted. The steady clock stays put, so no handshake step comes closer to its timeout.
  clock_.seconds += 5;
  // Proof, ready and an announce in one write: each is handled, in order.
  peer.sendBytes(frameMessage({kLinkProof, md5Of("secret:" + nonce)}) +
                 frameMessage({kLinkReady, ""}) + frameMessage({kLinkAnnounce, announceOf('a')}) +
                 frameMessage({kLinkAnnounce, announceOf('b')}));
  ASSERT_TRUE(testing::pumpUntil(pump(), [&] { return applied_.size() == 2; }));
  EXPECT_EQ(applied_, (std::vector<std::string>{announceOf('a'), announceOf('b')}));
  EXPECT_TRUE(last().connected());
  EXPECT_EQ(last().status(), "Ready");
  EXPECT_EQ(last().connectTime(), clock_.seconds);
  EXPECT_EQ(last().announcesReceived(), 2u);
  // Five received are version, proof, ready and two announces; the two sent are version and info.
  EXPECT_EQ(last().messagesReceived(), 5u);
  EXPECT_EQ(last().messagesSent(), 2u);
  EXPECT_EQ(server_->messagesReceived(), 5u);
  EXPECT_EQ(server_->announcesReceived(), 2u);
  std::vector<std::string> lines = takeLog();
  EXPECT_TRUE(contains(lines, "link (" + name + ") - link established\n"));
  EXPECT_TRUE(contains(lines, "link (" + name + ") - client connection established\n"));
}

// The peers are kept in a vector so that all three connections are open at once while their nonces
// are compared.
TEST_F(LinkServerTest, EachConnectionGetsItsOwnNonce) {
  start();
  std::vector<std::string> nonces;
  std::vector<ScriptedPeer> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(connect());
    ASSERT_TRUE(peers.back().read(pump()));
    // The info message with the nonce comes only in answer to the peer's version.
    peers.back().send(versionMessage());
    std::optional<LinkMessage> info = peers.back().read(pump());
    ASSERT_TRUE(info);
    nonces.push_back(decode(info->payload).asDict()->getItem("nonce")->toString());
  }
  EXPECT_NE(nonces[0], nonces[1]);
  EXPECT_NE(nonces[1], nonces[2]);
  EXPECT_NE(nonces[0], nonces[2]);
}

// The status depends on the step that was refused. While a version is awaited, any other message
// counts as an incompatible version, and its payload is quoted. While the proof is awaited, a
// wrong payload gives "Bad password" and a wrong type gives "Unexpected message - " with the
// payload, which is empty for a ready message. The "wrong_password" row hashes the right password
// without the nonce, which must fail too.
TEST_F(LinkServerTest, FailedHandshakesCloseTheConnectionWithTheirStatus) {
  struct Row {
    const char* name;
    std::vector<LinkMessage> script;  // sent after the version message arrived
    std::string status;
    std::string logLine;  // with "%n" for the connection's name
  };
  const std::vector<Row> rows = {
      {"wrong_version",
       {{kLinkVersion, "ServerLINK Ver. 9.9"}},
       "incompatible version Message - ServerLINK Ver. 9.9",
       "link error (%n) - incompatible version (ServerLINK Ver. 9.9), disconnecting\n"},
      {"announce_instead_of_version",
       {{kLinkAnnounce, announceOf('a')}},
       "incompatible version Message - " + announceOf('a'),
       ""},
      {"wrong_proof",
       {versionMessage(), {kLinkProof, md5Of("guess:123")}},
       "Bad password",
       "link error (%n) - bad password, disconnecting\n"},
      {"wrong_password", {versionMessage(), {kLinkProof, md5Of("secret")}}, "Bad password", ""},
      {"announce_before_the_proof",
       {versionMessage(), {kLinkAnnounce, announceOf('a')}},
       "Unexpected message - " + announceOf('a'),
       "link error (%n) - unexpected message (" + announceOf('a') + "), disconnecting\n"},
      {"ready_without_proof", {versionMessage(), {kLinkReady, ""}}, "Unexpected message - ", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new server for each row keeps the error count at one.
    start();
    ScriptedPeer peer = connect();
    ASSERT_TRUE(peer.read(pump()));
    for (const LinkMessage& message : row.script) peer.send(message);
    // Whatever comes after the refused step is ignored.
    peer.send({kLinkAnnounce, announceOf('z')});
    // The late announce was sent before the close was seen, so the empty applied_ below shows that
    // nothing after the refused message was handled.
    EXPECT_TRUE(peer.waitClosed(pump()));
    EXPECT_EQ(last().status(), row.status);
    EXPECT_TRUE(last().closed());
    EXPECT_TRUE(last().failed());
    EXPECT_FALSE(last().connected());
    EXPECT_EQ(last().connectTime(), 0);
    EXPECT_EQ(server_->errorCount(), 1u);
    EXPECT_TRUE(applied_.empty());
    std::vector<std::string> lines = takeLog();
    // An empty logLine leaves the log unchecked for that row.
    if (!row.logLine.empty()) {
      std::string line = row.logLine;
      line.replace(line.find("%n"), 2, last().name());
      EXPECT_TRUE(contains(lines, line)) << line;
    }
  }
}

// The limit is measured on the fake steady clock, and only going past it counts: 2000 ms still
// waits, 2001 ms closes. A step that times out is reported like one that got a wrong message with
// no payload, hence the statuses that end in a dash.
TEST_F(LinkServerTest, HandshakeStepsTimeOutAfterTwoSeconds) {
  start();
  ScriptedPeer silent = connect();
  ASSERT_TRUE(silent.read(pump()));
  clock_.milliseconds += 2000;
  server_->update();
  EXPECT_FALSE(last().closed()) << "two seconds exactly still wait";
  clock_.milliseconds += 1;
  EXPECT_TRUE(silent.waitClosed(pump()));
  EXPECT_EQ(last().status(), "incompatible version Message - ");

  // Connects when the clock already stands at 2001 ms and still gets through the version step, so
  // the time is counted per connection and not from the server's start.
  ScriptedPeer noProof = connect();
  ASSERT_TRUE(noProof.read(pump()));
  noProof.send(versionMessage());
  ASSERT_TRUE(noProof.read(pump()));
  clock_.milliseconds += 2001;
  EXPECT_TRUE(noProof.waitClosed(pump()));
  EXPECT_EQ(last().status(), "Unexpected message - ");
}

// The three inputs fail at different points: a first byte that is no digit, a ten-digit length
// above the bound, and digits without a separator, which are refused without waiting for the field
// to end.
TEST_F(LinkServerTest, FramingErrorsDropTheConnectionAndTheServerGoesOn) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string logLine;
  };
  const std::vector<Row> rows = {
      {"garbage", "GET / HTTP/1.1\r\n\r\n", "unexpected character, disconnecting"},
      {"length_bomb", "2000000000|7|aaaa", "message too long, disconnecting"},
      {"endless_digits", std::string(100000, '7'), "message too long, disconnecting"},
  };
  // One server serves all rows, so its error count adds up to the number of rows, and the good
  // peer that follows shows that it still accepts links.
  start();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedPeer peer = connect();
    ASSERT_TRUE(peer.read(pump()));
    peer.sendBytes(row.bytes);
    EXPECT_TRUE(peer.waitClosed(pump()));
    EXPECT_TRUE(last().closed());
    std::vector<std::string> lines = takeLog();
    EXPECT_TRUE(contains(lines, "link error (" + last().name() + ") - " + row.logLine + "\n"));
  }
  EXPECT_EQ(server_->errorCount(), rows.size());
  ScriptedPeer good = connectSecondary();
  EXPECT_TRUE(last().connected());
  // A connected secondary that sends garbage is dropped too.
  good.sendBytes("|");
  EXPECT_TRUE(good.waitClosed(pump()));
  EXPECT_FALSE(last().connected());
}

// An announce is applied here and queued for every connected secondary except its sender. The
// reads at the other peers also drive the server through its pump.
TEST_F(LinkServerTest, AnnouncesAreAppliedAndRelayedToEveryOtherSecondary) {
  start();
  ScriptedPeer a = connectSecondary();
  ScriptedPeer b = connectSecondary();
  ScriptedPeer c = connectSecondary();
  const LinkMessage announce{kLinkAnnounce, announceOf('a')};
  a.send(announce);
  std::optional<LinkMessage> atB = b.read(pump());
  std::optional<LinkMessage> atC = c.read(pump());
  EXPECT_EQ(atB, announce);
  EXPECT_EQ(atC, announce);
  EXPECT_EQ(applied_, std::vector<std::string>{announceOf('a')});
  // Nothing was queued back for the sender.
  EXPECT_EQ(server_->connection(0).queueSize(), 0u);
  EXPECT_EQ(server_->connection(1).announcesSent(), 1u);
  EXPECT_EQ(server_->announcesSent(), 2u);

  // Not a dictionary: not applied, but relayed all the same.
  const LinkMessage list{kLinkAnnounce, "l1:ae"};
  b.send(list);
  EXPECT_EQ(a.read(pump()), list);
  EXPECT_EQ(c.read(pump()), list);
  EXPECT_EQ(applied_.size(), 1u);

  // Made here: queued for every secondary.
  server_->sendAnnounce(announceOf('l'));
  for (ScriptedPeer* peer : {&a, &b, &c}) {
    EXPECT_EQ(peer->read(pump()), (LinkMessage{kLinkAnnounce, announceOf('l')}));
  }
  // Nothing went back to its source.
  server_->update();
  // The first peer got the list and the local announce, the second got the first announce and the
  // local one, and the third got all three.
  EXPECT_EQ(server_->connection(0).announcesSent(), 2u);
  EXPECT_EQ(server_->connection(1).announcesSent(), 2u);
  EXPECT_EQ(server_->connection(2).announcesSent(), 3u);
}

// The status is the same as for a link that simply breaks; the log line is what tells a polite
// close from a lost connection.
TEST_F(LinkServerTest, ACloseMessageIsAnsweredWithOne) {
  start();
  ScriptedPeer peer = connectSecondary();
  peer.send({kLinkClose, ""});
  EXPECT_EQ(peer.read(pump()), (LinkMessage{kLinkClose, ""}));
  EXPECT_TRUE(peer.waitClosed(pump()));
  EXPECT_EQ(last().status(), "Remote Disconnection");
  EXPECT_TRUE(last().closed());
  std::vector<std::string> lines = takeLog();
  EXPECT_TRUE(contains(lines, "link (" + last().name() + ") - other end closing connection\n"));
}

TEST_F(LinkServerTest, UnexpectedTypesAfterTheHandshakeAreOnlyLogged) {
  start();
  ScriptedPeer peer = connectSecondary();
  // Clears the lines of the handshake so that only what follows is searched.
  takeLog();
  peer.send({kLinkProof, "0123456789abcdef"});
  const std::string line = "link error (" + last().name() + ") - unexpected message 3\n";
  std::vector<std::string> lines;
  ASSERT_TRUE(testing::pumpUntil(pump(), [&] {
    // Each look takes the lines logged since the last one, so they are collected here; otherwise
    // lines seen in an earlier round would be lost.
    for (std::string& entry : takeLog()) lines.push_back(entry);
    return contains(lines, line);
  }));
  EXPECT_TRUE(last().connected());
}

// Here the peer's socket closes without a close message, so the server finds out from the
// connection itself and logs a broken link.
TEST_F(LinkServerTest, APeerThatGoesAwayIsNoticed) {
  start();
  ScriptedPeer peer = connectSecondary();
  peer.close();
  ASSERT_TRUE(testing::pumpUntil(pump(), [&] { return last().closed(); }));
  EXPECT_EQ(last().status(), "Remote Disconnection");
  std::vector<std::string> lines = takeLog();
  EXPECT_TRUE(contains(lines, "link (" + last().name() + ") - link broken\n"));
}

// Covers the two ways to end a link: a requested disconnect, which later updates carry out and
// which leaves the closed entry in the list, and a removal, which takes effect within the call.
TEST_F(LinkServerTest, AdminDisconnectAndRemove) {
  start();
  ScriptedPeer a = connectSecondary();
  ScriptedPeer b = connectSecondary();
  const std::string nameA = server_->connection(0).name();
  const std::string nameB = server_->connection(1).name();
  EXPECT_EQ(server_->findLink(nameB), 1u);
  EXPECT_EQ(server_->findLink("127.0.0.1:1"), std::nullopt);

  // A disconnect sends what is queued, then the close message.
  server_->broadcast({kLinkAnnounce, announceOf('q')});
  // Only marks the link; the reads below pump the updates that send the queued announce and then
  // the close message.
  server_->requestDisconnect(*server_->findLink(nameA));
  EXPECT_TRUE(server_->connection(0).disconnectRequested());
  EXPECT_EQ(a.read(pump()), (LinkMessage{kLinkAnnounce, announceOf('q')}));
  EXPECT_EQ(a.read(pump()), (LinkMessage{kLinkClose, ""}));
  EXPECT_TRUE(a.waitClosed(pump()));
  EXPECT_FALSE(server_->connection(0).connected());

  // Removing a connected link closes it with a close message; later ones move up.
  EXPECT_EQ(b.read(pump()), (LinkMessage{kLinkAnnounce, announceOf('q')}));
  // Index 0 is the link closed above; once it is gone the second link takes that index, so an
  // index found earlier must not be used after a removal.
  server_->removeLink(0);
  ASSERT_EQ(server_->connectionCount(), 1u);
  EXPECT_EQ(server_->connection(0).name(), nameB);
  server_->removeLink(0);
  EXPECT_EQ(server_->connectionCount(), 0u);
  // Read without a pump: the close message was already sent inside removeLink, and the server no
  // longer holds this link.
  EXPECT_EQ(b.read(), (LinkMessage{kLinkClose, ""}));
  EXPECT_TRUE(b.waitClosed());
}

// The peer has to be gone first, as a live link would send its queue and empty it. Of the payloads
// "0" to "100" the oldest is dropped, which leaves "1" to "100", a hundred entries.
TEST_F(LinkServerTest, QueuesOfClosedConnectionsStayAtTheLimit) {
  start();
  ScriptedPeer peer = connectSecondary();
  peer.close();
  ASSERT_TRUE(testing::pumpUntil(pump(), [&] { return last().closed(); }));
  for (int i = 0; i < 101; ++i) server_->broadcast({kLinkAnnounce, std::to_string(i)});
  EXPECT_EQ(last().queueSize(), kLinkQueueLimit);
  EXPECT_EQ(last().queue().front().payload, "1");
  EXPECT_EQ(last().queue().back().payload, "100");
  // An update neither sends nor clears the queue of a closed link.
  server_->update();
  EXPECT_EQ(last().queueSize(), kLinkQueueLimit);
  EXPECT_EQ(last().messagesSent(), 2u);  // the version and info of its handshake only
}

// Each round fails one link with a bad first byte and waits for it to close, so the list holds
// closed links only. Three more than the bound are made, and the count must stop at the bound.
TEST_F(LinkServerTest, ClosedConnectionsAreKeptUpToTheirBound) {
  start();
  for (std::size_t i = 0; i < kMaxClosedLinks + 3; ++i) {
    ScriptedPeer peer = connect();
    ASSERT_TRUE(peer.read(pump()));
    peer.sendBytes("|");
    ASSERT_TRUE(peer.waitClosed(pump()));
  }
  EXPECT_EQ(server_->connectionCount(), kMaxClosedLinks);
}

TEST_F(LinkServerTest, TeardownClosesEveryLinkWithACloseMessageAtOnce) {
  start();
  ScriptedPeer a = connectSecondary();
  ScriptedPeer b = connectSecondary();
  ScriptedPeer handshaking = connect();
  // Getting the version proves that the server has accepted this peer; otherwise it might still
  // sit in the backlog when the server goes away.
  ASSERT_TRUE(handshaking.read(pump()));
  takeLog();
  // From here the reads take no pump, as it would step a server that no longer exists. The close
  // messages must therefore have been sent by the destructor.
  server_.reset();
  EXPECT_EQ(a.read(), (LinkMessage{kLinkClose, ""}));
  EXPECT_EQ(b.read(), (LinkMessage{kLinkClose, ""}));
  EXPECT_TRUE(a.waitClosed());
  EXPECT_TRUE(handshaking.waitClosed());
  std::vector<std::string> lines = takeLog();
  EXPECT_TRUE(contains(lines, "link server - exit\n"));
}

}  // namespace
}  // namespace ostrel
