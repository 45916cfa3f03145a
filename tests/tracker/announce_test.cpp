// "/announce": the checks in their order, the peer table update, the replies and their caches,
// expiry, and announces from the tracker link.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "tests/tracker/tracker_fixture.hpp"

namespace ostrel::testing {
namespace {

// Builds the bencoded refusal the tracker sends: a dictionary whose one key, "failure reason", is
// 14 bytes long. The length prefix is counted from the text, so "port missing" becomes 12:port
// missing.
std::string failure(const std::string& reason) {
  return "d14:failure reason" + std::to_string(reason.size()) + ":" + reason + "e";
}

const std::string kHash = hashOf('H');
// The compact reply that holds only a peer at 10.0.0.1 port 6881.
const std::string kSelfCompactReply(
    "d8:intervali1800e5:peers6:\x0a\x00\x00\x01\x1a\xe1"
    "e",
    33);
const std::string kPeer = hashOf('p');

class AnnounceTest : public TrackerTest {};

// Each row leaves out or spoils a parameter, and the reason returned shows which check speaks
// first. For instance, "event_before_port" lacks the port and the peer id as well, yet the answer
// is about the event.
TEST_F(AnnounceTest, RefusalsInTheirOrder) {
  struct Row {
    const char* name;
    std::string target;
    std::string reason;  // empty: accepted
    // Is 0 where the request is turned away before the counter is raised, as with a missing info
    // hash; later refusals still count as announces.
    std::uint32_t announcesCounted;
  };
  const std::string base = "/announce?info_hash=" + escaped(kHash);
  const std::string peer = "&peer_id=" + escaped(kPeer);
  // The last two rows fix what is let through: a negative left, and a missing left when the event
  // is "stopped". A "completed" event without left is still refused.
  const std::vector<Row> rows = {
      {"no_info_hash", "/announce?peer_id=" + escaped(kPeer) + "&port=1", "info hash missing", 0},
      {"unknown_event", announce(kHash, kPeer, "&event=paused"), "invalid event", 1},
      {"empty_event", announce(kHash, kPeer, "&event="), "invalid event", 1},
      {"event_before_port", base + "&event=x", "invalid event", 1},
      {"no_port", base + peer + "&uploaded=0&downloaded=0&left=0", "port missing", 1},
      {"no_uploaded", base + peer + "&port=1&downloaded=0&left=0", "uploaded missing", 1},
      {"negative_uploaded", base + peer + "&port=1&uploaded=-1&downloaded=0&left=0",
       "Amount reported uploaded is invaild", 1},
      {"no_downloaded", base + peer + "&port=1&uploaded=0&left=0", "downloaded missing", 1},
      {"negative_downloaded", base + peer + "&port=1&uploaded=0&downloaded=-5&left=0",
       "Amount reported downloaded is invaild", 1},
      {"no_left", base + peer + "&port=1&uploaded=0&downloaded=0", "left missing", 1},
      {"no_left_completed", base + peer + "&port=1&uploaded=0&downloaded=0&event=completed",
       "left missing", 1},
      {"no_peer_id", base + "&port=1&uploaded=0&downloaded=0&left=0", "peer id missing", 1},
      {"short_peer_id", announce(kHash, hashOf('p').substr(0, 19)), "peer id not of length 20", 1},
      {"negative_left_accepted", announce(kHash, kPeer, "", "-1"), "", 1},
      {"stopped_without_left_accepted",
       base + peer + "&port=1&uploaded=0&downloaded=0&event=stopped", "", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starting again for each row resets the announce counter, so announcesCounted is an absolute
    // number and not a running total.
    start();
    HttpResponse response = get(row.target);
    // A refusal is an ordinary 200 reply with the reason in its body, so the status cannot tell
    // the two outcomes apart.
    EXPECT_EQ(response.status, "200 OK");
    ASSERT_NE(response.headers.getString("Content-Type"), nullptr);
    EXPECT_EQ(response.headers.getString("Content-Type")->view(), "text/plain");
    if (row.reason.empty()) {
      EXPECT_EQ(decode(response.body).asDict()->getItem("failure reason"), nullptr);
    } else {
      EXPECT_EQ(response.body, failure(row.reason));
    }
    EXPECT_EQ(tracker().counters().announces, row.announcesCounted);
  }
}

// Runs the same announce before and after its hash enters the allowed table. The refusal comes
// before the announce counter is raised, hence the 0.
TEST_F(AnnounceTest, TorrentOutsideTheAllowedListIsNotAuthorized) {
  start({{"allowed_dir", file("torrents")}});
  HttpResponse response = get(announce(kHash, kPeer));
  EXPECT_EQ(response.body,
            failure("requested download is not authorized for use with this tracker"));
  EXPECT_EQ(tracker().counters().announces, 0u);
  // The entry is added straight to the live table. An empty list as its value is enough, and the
  // next announce is accepted without a restart.
  tracker().allowedTorrents()->setItem(kHash, BList());
  EXPECT_EQ(replyOf(get(announce(kHash, kPeer, "&compact=1"))), kSelfCompactReply);
}

TEST_F(AnnounceTest, CompactReplyBytes) {
  start();
  HttpResponse response = get(announce(kHash, kPeer, "&compact=1"), "10.0.0.1");
  // The string is compared over its full 33 bytes: 26 up to the peers length, 6 for the peer and 1
  // for the closing "e". The port bytes 1a e1 are 26 * 256 + 225 = 6881.
  EXPECT_EQ(response.body, kSelfCompactReply);
  EXPECT_EQ(tracker().counters().compactAnnounces, 1u);
}

TEST_F(AnnounceTest, PeerRecordIsKeptAndUpdated) {
  start();
  clock_ = 500;
  get(announce(kHash, kPeer, "&event=started&uploaded=0"), "10.0.0.7");
  clock_ = 600;
  get(announce(kHash, kPeer, "&uploaded=77&port=9999", "0"), "10.9.9.9");
  // The totals are the latest; address, port and first-announce time stay as first recorded.
  const BDict table = tracker().peerTable();
  // record points into table, so the local copy has to stay in scope for as long as record is
  // used.
  const BDict* record = table.getDict(kHash)->getDict(kPeer);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(encode(*record),
            "d9:connectedi500e10:downloadedi0e2:ip8:10.0.0.74:lefti0e4:porti6881e8:uploadedi77ee");
  std::int64_t last = 0;
  // The time of the latest announce is not part of the encoded record and has to be asked for
  // separately; it moves to 600 while "connected" stays 500.
  ASSERT_TRUE(tracker().lastAnnounce(kHash, kPeer, last));
  EXPECT_EQ(last, 600);
}

TEST_F(AnnounceTest, IpParameterReplacesTheAddressOnlyWhenNumeric) {
  start();
  get(announce(kHash, hashOf('a'), "&ip=192.168.1.2"), "10.0.0.1");
  get(announce(kHash, hashOf('b'), "&ip=evil.example"), "10.0.0.2");
  const BDict table = tracker().peerTable();
  const BDict& records = *table.getDict(kHash);
  EXPECT_EQ(records.getDict(hashOf('a'))->getString("ip")->view(), "192.168.1.2");
  EXPECT_EQ(records.getDict(hashOf('b'))->getString("ip")->view(), "10.0.0.2");
}

TEST_F(AnnounceTest, StoppedRemovesOnlyFromTheSameAddress) {
  start();
  get(announce(kHash, kPeer), "10.0.0.1");
  get(announce(kHash, kPeer, "&event=stopped"), "10.0.0.2");
  EXPECT_NE(tracker().peerTable().getDict(kHash)->getDict(kPeer), nullptr);
  get(announce(kHash, kPeer, "&event=stopped"), "10.0.0.1");
  // The torrent's own dictionary is still there after its last peer has stopped; only the peer
  // entry is gone.
  EXPECT_EQ(tracker().peerTable().getDict(kHash)->getDict(kPeer), nullptr);
  std::int64_t last = 0;
  EXPECT_FALSE(tracker().lastAnnounce(kHash, kPeer, last));
}

TEST_F(AnnounceTest, AddressesOfEveryFormAreKeptAsTheyCame) {
  // IPv4, IPv6 in its short form and in forms that are kept as text, and an IPv4 text that is
  // not canonical: each comes back as given, and a stop from it removes the peer.
  const std::vector<std::string> addresses = {"10.0.0.1", "2001:db8::5", "::ffff:10.0.0.1",
                                              "2001:DB8::5", "010.0.0.1"};
  start();
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    SCOPED_TRACE(addresses[i]);
    // A separate peer id for each address, 'a' to 'e', keeps one announce from updating the record
    // of another.
    const std::string peer = hashOf(static_cast<char>('a' + i));
    get(announce(kHash, peer), addresses[i]);
    const BDict table = tracker().peerTable();
    const BDict* record = table.getDict(kHash)->getDict(peer);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getString("ip")->view(), addresses[i]);
    EXPECT_EQ(tracker().uniquePeers().count(addresses[i]), 1u);
  }
  // A sixth peer asks for 50, more than the swarm holds, so the list must contain each of the five
  // addresses.
  const std::string list = get(announce(kHash, hashOf('z'), "&numwant=50")).body;
  for (const std::string& address : addresses) {
    EXPECT_NE(list.find(std::to_string(address.size()) + ":" + address), std::string::npos);
  }
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    get(announce(kHash, hashOf(static_cast<char>('a' + i)), "&event=stopped"), addresses[i]);
  }
  // The peer left over is 'z', which asked for the list and never sent a stop.
  EXPECT_EQ(tracker().peerTable().getDict(kHash)->size(), 1u);
}

// The same peer reports completion twice and both are added, so the figure counts events and not
// distinct downloaders.
TEST_F(AnnounceTest, EveryCompletedEventCounts) {
  start();
  get(announce(kHash, kPeer, "&event=completed"));
  get(announce(kHash, kPeer, "&event=completed"));
  std::int64_t count = 0;
  ASSERT_TRUE(tracker().completed()->getInteger(kHash, count));
  EXPECT_EQ(count, 2);
}

TEST_F(AnnounceTest, CompletedIsNotCountedWithoutAStatisticsTable) {
  start({{"stats_file", ""}});
  get(announce(kHash, kPeer, "&event=completed"));
  EXPECT_EQ(tracker().completed(), nullptr);
}

// Announces `count` distinct peers of kHash, from distinct addresses.
void fillSwarm(TrackerTest& test, int count,
               const std::function<HttpResponse(const std::string&, const std::string&)>& send) {
  // Ids are padded with dots to the required 20 bytes. Addresses change their third number after
  // 250 peers, so i = 299 gives 10.1.1.49. With numwant=0 the filling announces take no peers
  // themselves.
  for (int i = 0; i < count; ++i) {
    std::string peer = "peer-" + std::to_string(i);
    peer.resize(20, '.');
    send(announce(kHash, peer, "&numwant=0"),
         "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  }
  (void)test;
}

// Checks how the number of peers in a reply is chosen: num_want first, then numwant, then the
// default of 50, with max_give as the upper limit and negative numbers treated as 0.
TEST_F(AnnounceTest, ReplySize) {
  struct Row {
    const char* name;
    Settings settings;
    std::string query;
    std::size_t peers;
  };
  const std::vector<Row> rows = {
      {"response_size_by_default", {}, "", 50},
      {"num_want", {}, "&num_want=7", 7},
      {"numwant_as_real_clients_send_it", {}, "&numwant=9", 9},
      {"num_want_wins_over_numwant", {}, "&numwant=9&num_want=3", 3},
      {"capped_by_max_give", {}, "&numwant=500", 200},
      {"zero", {}, "&numwant=0", 0},
      {"negative_counts_as_zero", {}, "&numwant=-5", 0},
      {"negative_max_give_counts_as_zero", {{"max_give", "-1"}}, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start(row.settings);
    // The 300 peers exceed the largest reply of 200, so the limit decides the count and not the
    // size of the swarm. The asking peer 'q' makes 301, the first term of the pool bound below.
    fillSwarm(*this, 300, [this](const std::string& t, const std::string& a) { return get(t, a); });
    // Both reply forms are tried against the same swarm, since the size rules must not depend on
    // the form.
    for (const char* mode : {"&compact=1", ""}) {
      SCOPED_TRACE(mode);
      BValue reply = decode(get(announce(kHash, hashOf('q'), row.query + mode)).body);
      const BValue* peers = reply.asDict()->getItem("peers");
      ASSERT_NE(peers, nullptr);
      // A compact reply packs each peer into 6 bytes, so 300 bytes mean 50 peers; a list reply has
      // one element for each peer.
      std::size_t count =
          peers->isString() ? peers->asString()->size() / 6 : peers->asList()->size();
      EXPECT_EQ(count, row.peers);
      // A pool never grows past what one refill adds to what a reply may leave.
      EXPECT_LE(tracker().compactCacheSize(kHash), 301u + 200u);
    }
  }
}

// The pool is drawn on without putting peers back: three peers give 3 * 6 = 18 bytes, each entry
// is different, and nothing is left in the pool afterwards.
TEST_F(AnnounceTest, SmallSwarmHandsOutEveryPeerOnceThenRefills) {
  start();
  get(announce(kHash, hashOf('a'), "&numwant=0"), "10.0.0.1");
  get(announce(kHash, hashOf('b'), "&numwant=0"), "10.0.0.2");
  BValue reply = decode(get(announce(kHash, hashOf('c'), "&compact=1"), "10.0.0.3").body);
  std::string peers = reply.asDict()->getString("peers")->getValue();
  ASSERT_EQ(peers.size(), 18u);  // the requester itself is included
  std::set<std::string> distinct;
  for (int i = 0; i < 3; ++i) distinct.insert(peers.substr(6 * i, 6));
  EXPECT_EQ(distinct.size(), 3u);
  EXPECT_EQ(tracker().compactCacheSize(kHash), 0u);
}

// An address without a compact form (fewer than three dots) has an empty entry: a compact reply
// holds the whole entries of the others alone, each once, and counts its bytes right.
TEST_F(AnnounceTest, CompactReplyLeavesOutPeersWithoutACompactForm) {
  start();
  for (char id = 'a'; id < 'a' + 8; ++id) {
    const bool whole = (id - 'a') % 2 == 0;
    const std::string ip = whole ? std::string("10.0.0.") + std::to_string(id - 'a' + 1) : "10.7";
    get(announce(kHash, hashOf(id), "&numwant=0&ip=" + ip));
  }
  // Peer 'a' repeats its own id and address, so the swarm stays at eight peers, four of them with
  // a compact entry.
  BValue reply = decode(get(announce(kHash, hashOf('a'), "&compact=1&ip=10.0.0.1")).body);
  ASSERT_TRUE(reply.isDict());
  const BString* peers = reply.asDict()->getString("peers");
  ASSERT_NE(peers, nullptr);
  std::set<std::string> distinct;
  for (std::size_t at = 0; at + 6 <= peers->size(); at += 6) {
    distinct.insert(peers->getValue().substr(at, 6));
  }
  // The loop above skips an incomplete tail, so the total is checked as well: 4 * 6 = 24 bytes.
  EXPECT_EQ(peers->size(), 24u);
  const std::set<std::string> expected = {
      std::string("\x0a\x00\x00\x01\x1a\xe1", 6), std::string("\x0a\x00\x00\x03\x1a\xe1", 6),
      std::string("\x0a\x00\x00\x05\x1a\xe1", 6), std::string("\x0a\x00\x00\x07\x1a\xe1", 6)};
  EXPECT_EQ(distinct, expected);
}

TEST_F(AnnounceTest, ListReplies) {
  start();
  get(announce(kHash, hashOf('a'), "&numwant=0"), "10.0.0.1");
  EXPECT_EQ(
      replyOf(get(announce(kHash, hashOf('a'), "&numwant=5"), "10.0.0.1")),
      "d8:intervali1800e5:peersld2:ip8:10.0.0.17:peer id20:aaaaaaaaaaaaaaaaaaaa4:porti6881eeee");
  EXPECT_EQ(replyOf(get(announce(kHash, hashOf('a'), "&numwant=5&no_peer_id=1"), "10.0.0.1")),
            "d8:intervali1800e5:peersld2:ip8:10.0.0.14:porti6881eeee");
}

TEST_F(AnnounceTest, CompactAskedWhileDisabledGivesAListButCounts) {
  start({{"enable_compact_mode", "0"}});
  BValue reply = decode(get(announce(kHash, kPeer, "&compact=1")).body);
  EXPECT_TRUE(reply.asDict()->getItem("peers")->isList());
  // The counter follows what the client asked for, not the form of the reply it got.
  EXPECT_EQ(tracker().counters().compactAnnounces, 1u);
}

// A pass drops peers last heard before the previous pass, so a silent peer needs two passes to go.
// Peer 'a' announces again at 260 and stays; 'b', silent since 150, takes its torrent and that
// torrent's pool with it.
TEST_F(AnnounceTest, ExpiryDropsSilentPeersAndDeadTorrents) {
  start({{"downloader_timeout_interval", "100"}});
  clock_ = 150;
  get(announce(kHash, hashOf('a'), "&compact=1&numwant=0"));
  get(announce(hashOf('T'), hashOf('b'), "&compact=1"));
  clock_ = 210;
  tracker().expireDownloaders();  // last pass was at 1: nobody is older
  EXPECT_EQ(tracker().swarms().size(), 2u);
  clock_ = 260;
  get(announce(kHash, hashOf('a'), "&numwant=0"));
  tracker().expireDownloaders();  // 'b' last announced at 150, before the pass at 210
  EXPECT_EQ(tracker().swarms().size(), 1u);
  EXPECT_FALSE(tracker().hasTorrent(hashOf('T')));
  EXPECT_EQ(tracker().compactCacheSize(hashOf('T')), 0u);
  // Both peers announced from the same default address, so the entry must outlast 'b' for as long
  // as 'a' uses it.
  EXPECT_EQ(tracker().uniquePeers().size(), 1u);
}

TEST_F(AnnounceTest, KeepDeadKeepsTorrentsWithoutPeers) {
  start({{"keep_dead", "1"}});
  clock_ = 150;
  get(announce(kHash, kPeer));
  clock_ = 200;
  // The first pass only sets the mark at 200; the second drops the peer last heard at 150. With
  // keep_dead the torrent then stays as an empty dictionary.
  tracker().expireDownloaders();
  tracker().expireDownloaders();
  ASSERT_NE(tracker().peerTable().getDict(kHash), nullptr);
  EXPECT_TRUE(tracker().peerTable().getDict(kHash)->isEmpty());
}

// Announces from the link arrive as a dictionary with typed values instead of a query. They go
// through the same kind of checks, but a bad one is dropped without a reply.
TEST_F(AnnounceTest, RemoteAnnounces) {
  start();
  BDict remote;
  remote.setItem("info_hash", BString(kHash));
  remote.setItem("ip", BString("10.5.5.5"));
  remote.setItem("port", BLong(7000));
  remote.setItem("uploaded", BLong(1));
  remote.setItem("downloaded", BLong(2));
  remote.setItem("left", BLong(0));
  remote.setItem("peer_id", BString(kPeer));
  // The variants are built from copy(), so that removing or adding a key leaves remote whole for
  // the valid announce further down.
  BDict missingLeft = BDict(remote.copy());
  missingLeft.delItem("left");
  BDict badEvent = BDict(remote.copy());
  badEvent.setItem("event", BString("paused"));
  tracker().applyRemoteAnnounce(missingLeft);
  tracker().applyRemoteAnnounce(badEvent);
  EXPECT_EQ(tracker().peerTable().getDict(kHash), nullptr);
  tracker().applyRemoteAnnounce(remote);
  // All three are counted, including the two that left no trace in the peer table.
  EXPECT_EQ(tracker().counters().linkAnnouncesReceived, 3u);
  const BDict table = tracker().peerTable();
  const BDict* record = table.getDict(kHash)->getDict(kPeer);
  ASSERT_NE(record, nullptr);
  // A record created from the link carries "hop", here 0, which a record from a direct announce
  // does not have. "connected" is 100, the fixture's clock when a test does not set it.
  EXPECT_EQ(encode(*record),
            "d9:connectedi100e10:downloadedi2e3:hopi0e2:ip8:10.5.5.54:lefti0e4:porti7000e"
            "8:uploadedi1ee");
}

TEST_F(AnnounceTest, ValuesOfAnyKindFromTheLinkAreKeptAsTheyCame) {
  // A port out of range and a counter that is text: the record holds them as they came, through
  // a later announce, the state file, expiry and the figures.
  start();
  BDict remote;
  remote.setItem("info_hash", BString(kHash));
  remote.setItem("ip", BString("10.5.5.5"));
  remote.setItem("port", BLong(70000));
  remote.setItem("uploaded", BString("many"));
  remote.setItem("downloaded", BLong(2));
  remote.setItem("left", BLong(5));
  remote.setItem("peer_id", BString(kPeer));
  tracker().applyRemoteAnnounce(remote);
  const std::string other = hashOf('o');
  get(announce(kHash, other, "&left=0"), "10.0.0.1");
  BDict changed = BDict(remote.copy());
  changed.setItem("peer_id", BString(other));
  changed.setItem("ip", BString("10.0.0.1"));
  changed.setItem("port", BLong(6881));
  tracker().applyRemoteAnnounce(changed);  // a flat record that takes a text counter
  BDict table = tracker().peerTable();
  EXPECT_EQ(encode(*table.getDict(kHash)->getDict(kPeer)),
            "d9:connectedi100e10:downloadedi2e3:hopi0e2:ip8:10.5.5.54:lefti5e4:porti70000e"
            "8:uploaded4:manye");
  // This record was created by a direct announce, so it has no "hop" even after the update from
  // the link; left went from 0 to 5 and uploaded became text.
  EXPECT_EQ(encode(*table.getDict(kHash)->getDict(other)),
            "d9:connectedi100e10:downloadedi2e2:ip8:10.0.0.14:lefti5e4:porti6881e"
            "8:uploaded4:manye");
  const PeerFigures figures = tracker().figures().of(kHash, tracker().swarms().find(kHash));
  EXPECT_EQ(figures.leechers, 2);
  // Both peers now have 5 left, so both are leechers and the sum is 10; the text in uploaded does
  // not disturb these figures.
  EXPECT_EQ(figures.leftSum, 10u);
  tracker().saveState();
  // The state file is one dictionary with the key "peers", which maps the raw 20-byte hash to the
  // swarm exactly as the table encodes it; the two final "e" close both levels.
  EXPECT_EQ(readBytes(file("dstate.vorn")),
            "d5:peersd20:" + kHash + encode(*table.getDict(kHash)) + "ee");
  clock_ = 300;
  tracker().expireDownloaders();
  tracker().expireDownloaders();
  EXPECT_FALSE(tracker().hasTorrent(kHash));
}

// Announce heads of real clients, with their line ends written as the text \r\n.
std::vector<std::pair<std::string, std::string>> realClientRequests() {
  // A file that cannot be opened gives an empty result, which the caller catches by asking for at
  // least five requests.
  std::ifstream in(std::string(OSTREL_TEST_DATA_DIR) + "/net/real-client-announces.txt");
  std::vector<std::pair<std::string, std::string>> requests;
  std::string line;
  while (std::getline(in, line)) {
    // A line starting with "== " opens a new request and the rest of it is the name. Lines before
    // the first such heading, or without the written line end, are skipped.
    if (line.rfind("== ", 0) == 0) {
      requests.emplace_back(line.substr(3), "");
    } else if (!requests.empty() && line.size() >= 4 && line.substr(line.size() - 4) == "\\r\\n") {
      // The four characters of the written line end are cut off and replaced by the two real
      // bytes, so the parser sees a genuine request head.
      requests.back().second += line.substr(0, line.size() - 4) + "\r\n";
    }
  }
  return requests;
}

TEST_F(AnnounceTest, RealClientsAreServed) {
  start();
  auto requests = realClientRequests();
  ASSERT_GE(requests.size(), 5u);
  for (const auto& [name, request] : requests) {
    SCOPED_TRACE(name);
    std::optional<BDict> params = parseQuery(request);
    ASSERT_TRUE(params.has_value());
    HttpResponse response;
    // The request goes directly to serveGet, with path and parameters parsed from the client's own
    // text, so the clients' own parameter order and escaping are exercised. One tracker serves
    // them all in turn.
    tracker().serveGet(response, "127.0.0.1", requestPath(request), &*params, UserRecord{});
    BValue reply = decode(response.body);
    ASSERT_TRUE(reply.isDict());
    EXPECT_EQ(reply.asDict()->getItem("failure reason"), nullptr) << response.body;
    EXPECT_NE(reply.asDict()->getItem("peers"), nullptr);
  }
}

}  // namespace
}  // namespace ostrel::testing
