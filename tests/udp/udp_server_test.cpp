// The UDP front end over loopback: connects answered by the receiving threads, announces handed
// to the main thread in batches, and nothing sent back for what is malformed or unproven.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.hpp"
#include "udp/udp_server.hpp"

namespace ostrel::udp {
namespace {

// Answers every request with its transaction id; keeps the address of the last sender.
class CountingService final : public UdpService {
 public:
  // The answer is plain text and not a valid packet, which shows that the server passes on
  // whatever the service writes. It runs inside UdpServer::serve() on the test's own thread, so
  // the members need no lock.
  void serve(const platform::PeerAddress& peer, const Request& request, std::string& out) override {
    lastSender = platform::addressText(peer);
    out = "reply " + std::to_string(request.transactionId);
    ++served;
  }
  int served = 0;
  std::string lastSender;
};

// The test's own UDP client, on plain POSIX sockets, over 127.0.0.1 or (ipv6) ::1.
class Client {
 public:
  // Prepares the server's loopback address once, for the family chosen here, and leaves the socket
  // unbound. Unless bindTo() is called, the system picks a source port at the first send, and that
  // port must stay the same because connection ids are tied to it.
  explicit Client(std::uint16_t port, bool ipv6 = false)
      : socket_(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0)) {
    if (ipv6) {
      server_.v6.sin6_family = AF_INET6;
      server_.v6.sin6_port = htons(port);
      server_.v6.sin6_addr = in6addr_loopback;
      length_ = sizeof server_.v6;
    } else {
      server_.v4.sin_family = AF_INET;
      server_.v4.sin_port = htons(port);
      server_.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length_ = sizeof server_.v4;
    }
  }
  ~Client() { ::close(socket_); }

  // Binds the client to `port` of its loopback address (0: any); its bound port, 0 on failure.
  std::uint16_t bindTo(std::uint16_t port) {
    // One piece of storage seen as each family's address type, so the same pointer and length work
    // in both calls below.
    union {
      sockaddr base;
      sockaddr_in v4;
      sockaddr_in6 v6;
    } local{};
    local.base.sa_family = server_.base.sa_family;
    if (local.base.sa_family == AF_INET6) {
      // Keeps the socket to IPv6 alone, so that it does not compete with an IPv4 client for the
      // same port number.
      const int on = 1;
      ::setsockopt(socket_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      local.v6.sin6_addr = in6addr_loopback;
      local.v6.sin6_port = htons(port);
    } else {
      local.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      local.v4.sin_port = htons(port);
    }
    // A copy, because getsockname() writes the resulting length back, and length_ is still needed
    // for sending.
    socklen_t length = length_;
    // The address is read back after binding, since with port 0 only the system knows which port
    // was chosen.
    if (::bind(socket_, &local.base, length_) != 0 ||
        ::getsockname(socket_, &local.base, &length) != 0) {
      return 0;
    }
    return ntohs(local.base.sa_family == AF_INET6 ? local.v6.sin6_port : local.v4.sin_port);
  }

  void send(const std::string& packet) {
    ::sendto(socket_, packet.data(), packet.size(), 0, &server_.base, length_);
  }
  // The next datagram within `milliseconds`, or none.
  std::optional<std::string> receive(int milliseconds = 2000) {
    pollfd entry{socket_, POLLIN, 0};
    // A timeout gives 0 and an error gives -1. Both count as no datagram, which is what the tests
    // for silence expect to see.
    if (::poll(&entry, 1, milliseconds) <= 0) return std::nullopt;
    // Larger than the replies used here; anything beyond it would be cut off by recv().
    char buffer[2048];
    const ssize_t length = ::recv(socket_, buffer, sizeof buffer, 0);
    if (length < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
  }
  // Does the first half of the protocol: sends a connect and returns the connection id found at
  // byte 8 of the 16-byte reply. On failure it records a test failure and returns 0, so the caller
  // continues with an id that will not be accepted.
  std::uint64_t connect() {
    std::string packet;
    writeConnectRequest(5, packet);
    send(packet);
    const std::optional<std::string> reply = receive();
    // An ASSERT cannot be used here, because it returns without a value and this method has to
    // return one.
    EXPECT_TRUE(reply && reply->size() == 16);
    return reply && reply->size() == 16 ? readU64(*reply, 8) : 0;
  }

  // Whether this host can send and receive over ::1.
  static bool hasIpv6Loopback() {
    const int probe = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (probe < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return bound;
  }

 private:
  int socket_;
  // Filled by the constructor and then used through base. The family field shared by all three
  // tells bindTo() which member is the valid one.
  union {
    sockaddr base;
    sockaddr_in v4;
    sockaddr_in6 v6;
  } server_{};
  socklen_t length_ = 0;
};

// Builds an announce in which only the connection id and the transaction number matter. The
// service here does not look at the hash or the peer id, so both get the same bytes.
std::string announcePacket(std::uint64_t id, std::uint32_t transaction) {
  const std::string hash(20, 'H');
  AnnounceRequest announce;
  announce.infoHash = hash;
  announce.peerId = hash;
  std::string packet;
  writeAnnounceRequest(id, transaction, announce, packet);
  return packet;
}

class UdpServerTest : public ::testing::Test {
 protected:
  UdpServerTest() {
    // Port 0 lets the system choose a free one, so tests can run side by side. Each test asks
    // server.port() for the result.
    options_.endpoint = platform::PeerAddress::ipv4(0x7F000001, 0);
    options_.threads = 2;
    // Lets a test move the server's time forward without waiting. The lambda holds this, so a
    // server must not outlive the fixture; the tests keep theirs as locals.
    options_.clock = [this] { return now_.load(); };
  }

  // Serves the main thread's side until `count` requests were answered or 2 seconds passed.
  void serveUntil(UdpServer& server, int count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (service_.served < count && std::chrono::steady_clock::now() < end) {
      bool readable = false;
      const platform::SocketHandle handle = server.readyHandle();
      // Wakes after at most 50 milliseconds even with nothing to read, so the deadline is looked
      // at regularly.
      platform::waitReadable(&handle, &readable, 1, 50);
      server.serve();
    }
  }

  // Waits until the server has read `count` datagrams.
  static void waitReceived(const UdpServer& server, std::uint64_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (server.counters().received < count && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  ostrel::testing::LogCapture logs_;
  CountingService service_;
  UdpOptions options_;
  // Atomic because the receiving threads read it through the clock while a test changes it.
  std::atomic<std::int64_t> now_{1000};
};

TEST_F(UdpServerTest, ConnectThenAnnounceIsServedOnTheMainThread) {
  UdpServer server(options_, service_);
  ASSERT_TRUE(server.valid());
  Client client(server.port());
  const std::uint64_t id = client.connect();
  // Uses the id from the handshake, without which the announce would be dropped before it reached
  // the service.
  client.send(announcePacket(id, 41));
  serveUntil(server, 1);
  EXPECT_EQ(client.receive(), "reply 41");
  EXPECT_EQ(server.counters().connects, 1u);
  EXPECT_EQ(server.counters().announces, 1u);
  // A connect request is 16 bytes long. Both packets count with their full length.
  EXPECT_EQ(server.counters().bytesReceived, 16u + announcePacket(id, 41).size());
}

TEST_F(UdpServerTest, NothingComesBackForWhatIsMalformedOrUnproven) {
  UdpServer server(options_, service_);
  ASSERT_TRUE(server.valid());
  Client client(server.port());
  // A real id, so that the malformed rows fail for their shape and not for a wrong id.
  const std::uint64_t id = client.connect();
  struct Row {
    const char* name;
    std::string packet;
  };
  std::string connectBadMagic;
  writeConnectRequest(1, connectBadMagic);
  // Byte 7 is the last byte of the protocol id and is normally 0x80.
  connectBadMagic[7] = 0;
  const std::vector<Row> rows = {
      {"short", "0123456789"},
      {"oversized", announcePacket(id, 1) + std::string(2000, 'x')},
      {"bad_protocol_id", connectBadMagic},
      {"wrong_connection_id", announcePacket(id + 1, 2)},
      {"truncated_announce", announcePacket(id, 3).substr(0, 60)},
  };
  for (const Row& row : rows) client.send(row.packet);
  // The 1 is the connect made above. Once all six are read, the counters below can be compared.
  waitReceived(server, 1 + rows.size());
  // Would hand over anything queued by mistake, so the service's count of 0 really means that
  // nothing was queued.
  server.serve();
  EXPECT_EQ(client.receive(200), std::nullopt);
  EXPECT_EQ(service_.served, 0);
  // The short, oversized, wrong protocol id and truncated packets. The well-formed announce with
  // the changed id is counted separately below.
  EXPECT_EQ(server.counters().malformed, 4u);
  EXPECT_EQ(server.counters().badConnectionId, 1u);
}

TEST_F(UdpServerTest, ConnectionIdsExpireAfterTheNextWindow) {
  UdpServer server(options_, service_);
  ASSERT_TRUE(server.valid());
  Client client(server.port());
  const std::uint64_t id = client.connect();
  // Moves the clock exactly one window on. The id now belongs to the previous window, which is
  // still accepted.
  now_ += ConnectionIds::kWindowSeconds;
  client.send(announcePacket(id, 1));
  serveUntil(server, 1);
  EXPECT_EQ(client.receive(), "reply 1");
  // Three windows after the issue in total, so the id is too old wherever in its window it was
  // issued.
  now_ += 2 * ConnectionIds::kWindowSeconds;
  client.send(announcePacket(id, 2));
  // Waits for the packet to be read and not for an answer, since none should come. The 3 is the
  // connect and two announces.
  waitReceived(server, 3);
  server.serve();
  EXPECT_EQ(client.receive(200), std::nullopt);
  EXPECT_EQ(server.counters().badConnectionId, 1u);
}

TEST_F(UdpServerTest, OneCallOfTheMainThreadServesEveryBatchWaiting) {
  UdpServer server(options_, service_);
  ASSERT_TRUE(server.valid());
  Client client(server.port());
  const std::uint64_t id = client.connect();
  constexpr int kCount = 150;
  for (int i = 0; i < kCount; ++i) client.send(announcePacket(id, static_cast<std::uint32_t>(i)));
  // All packets must have been read before the single serve() call, or its result would depend on
  // how fast the threads are.
  waitReceived(server, 1 + kCount);
  EXPECT_EQ(server.serve(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(service_.served, kCount);
  // How the announces are grouped depends on timing, so only the upper bound of one batch per
  // announce is certain.
  EXPECT_LE(server.counters().batches, static_cast<std::uint64_t>(kCount));
  // With two receiving threads the replies may come in any order, so each one is ticked off by its
  // number.
  std::vector<bool> seen(kCount, false);
  for (int i = 0; i < kCount; ++i) {
    const std::optional<std::string> reply = client.receive();
    ASSERT_TRUE(reply);
    // Skips the six characters of "reply " and uses the transaction id behind them as the index.
    seen[static_cast<std::size_t>(std::stoi(reply->substr(6)))] = true;
  }
  // All entries must be set. A repeated reply would use up one of the 150 reads and leave another
  // number unmarked.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kCount);
}

// The ready event is down once serve() has taken every job, so that the main step's wait
// sleeps, and up again for the next batch; a serve() with nothing queued finds nothing.
TEST_F(UdpServerTest, TheReadyEventIsDownOnceEveryJobIsServedAndUpForTheNext) {
  UdpServer server(options_, service_);
  ASSERT_TRUE(server.valid());
  Client client(server.port());
  const std::uint64_t id = client.connect();
  // Fetched once and used in every round, so the handle must stay the same while the event goes up
  // and down.
  const platform::SocketHandle ready = server.readyHandle();
  for (std::uint32_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    client.send(announcePacket(id, round));
    bool raised = false;
    // A long limit that matters only on failure; normally the wait ends as soon as the announce is
    // queued.
    ASSERT_EQ(platform::waitReadable(&ready, &raised, 1, 5000), 1);
    std::size_t served = 0;
    // Serving is repeated until a job is taken, so the test does not depend on the first call
    // after the wake finding it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (served == 0 && std::chrono::steady_clock::now() < deadline) served += server.serve();
    ASSERT_EQ(served, 1u);
    // A timeout of 0 only looks at the state: the event must be down already, without any further
    // call.
    EXPECT_EQ(platform::waitReadable(&ready, &raised, 1, 0), 0);
    EXPECT_EQ(server.serve(), 0u);
    ASSERT_TRUE(client.receive());
  }
}

// Each family's client is answered over the socket it reached, in its own family, and the
// service sees its address as its family writes it: an IPv4 client of the socket that takes
// both families as plain dotted text.
TEST_F(UdpServerTest, EachFamilyIsAnsweredInItsOwnFamily) {
  if (!Client::hasIpv6Loopback()) GTEST_SKIP() << "this host has no ::1";
  // Only the family is set, which leaves the address at zero, the IPv6 wildcard "::". A socket on
  // it can take IPv4 clients as well when bothFamilies is on.
  platform::PeerAddress any;
  any.family = 6;
  platform::PeerAddress loopback6;
  ASSERT_TRUE(platform::parseAddress("::1", loopback6));
  struct Row {
    const char* name;
    platform::PeerAddress endpoint;
    bool bothFamilies;
    bool ipv6Client;
    const char* sender;
  };
  const Row rows[] = {
      {"ipv4 socket", platform::PeerAddress::ipv4(0x7F000001, 0), false, false, "127.0.0.1"},
      {"ipv6 socket", loopback6, false, true, "::1"},
      {"both families, ipv4 client", any, true, false, "127.0.0.1"},
      {"both families, ipv6 client", any, true, true, "::1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    options_.endpoint = row.endpoint;
    options_.bothFamilies = row.bothFamilies;
    // A new service for each row, so its count starts from 0 and the sender of the row before
    // cannot be mistaken for this one's.
    CountingService service;
    UdpServer server(options_, service);
    ASSERT_TRUE(server.valid());
    Client client(server.port(), row.ipv6Client);
    const std::uint64_t id = client.connect();
    client.send(announcePacket(id, 7));
    // The same loop as serveUntil(), written out because that method watches the fixture's service
    // and not this local one.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (service.served < 1 && std::chrono::steady_clock::now() < end) {
      bool readable = false;
      const platform::SocketHandle handle = server.readyHandle();
      platform::waitReadable(&handle, &readable, 1, 50);
      server.serve();
    }
    // The reply arriving at all shows that it was sent back in the client's family, since the
    // client's socket takes no other.
    EXPECT_EQ(client.receive(), "reply 7");
    EXPECT_EQ(service.lastSender, row.sender);
  }
}

// A connection id proves one address in one family: on the socket that takes both, the id of
// [::1]:P is no id of 127.0.0.1:P, though both are this host and the same port.
TEST_F(UdpServerTest, AnIdOfOneFamilyIsNoIdOfTheOther) {
  if (!Client::hasIpv6Loopback()) GTEST_SKIP() << "this host has no ::1";
  options_.endpoint = platform::PeerAddress();
  options_.endpoint.family = 6;  // ::
  options_.bothFamilies = true;
  UdpServer server(options_, service_);
  ASSERT_TRUE(server.valid());
  Client ipv6(server.port(), true);
  Client ipv4(server.port(), false);
  // The IPv6 client takes any free port and the IPv4 client is then given the same number, so the
  // two senders differ in address and family but not in port.
  const std::uint16_t port = ipv6.bindTo(0);
  ASSERT_NE(port, 0);
  // Another program may hold that port on the IPv4 side. That says nothing about the server, so
  // the test is skipped and does not fail.
  if (ipv4.bindTo(port) != port) GTEST_SKIP() << "port " << port << " is taken on 127.0.0.1";
  const std::uint64_t id = ipv6.connect();
  // The id was sent to the IPv6 client a moment ago, so its age cannot be the reason for the
  // refusal.
  ipv4.send(announcePacket(id, 1));
  // The connect and the announce, sent from two different sockets, add up in the same counter.
  waitReceived(server, 2);
  server.serve();
  EXPECT_EQ(ipv4.receive(200), std::nullopt);
  // Counted as a wrong id and not as malformed, which shows that the packet was read correctly and
  // refused for its sender.
  EXPECT_EQ(server.counters().badConnectionId, 1u);
}

}  // namespace
}  // namespace ostrel::udp
