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

// Answers every request with its transaction id and the number of requests before it.
class CountingService final : public UdpService {
 public:
  void serve(const platform::PeerAddress& peer, const Request& request, std::string& out) override {
    EXPECT_EQ(peer.ipv4Address(), 0x7F000001u);
    out = "reply " + std::to_string(request.transactionId);
    ++served;
  }
  int served = 0;
};

// The test's own UDP client, on plain POSIX sockets.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    server_.sin_family = AF_INET;
    server_.sin_port = htons(port);
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Client() { ::close(socket_); }

  void send(const std::string& packet) {
    ::sendto(socket_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&server_),
             sizeof server_);
  }
  // The next datagram within `milliseconds`, or none.
  std::optional<std::string> receive(int milliseconds = 2000) {
    pollfd entry{socket_, POLLIN, 0};
    if (::poll(&entry, 1, milliseconds) <= 0) return std::nullopt;
    char buffer[2048];
    const ssize_t length = ::recv(socket_, buffer, sizeof buffer, 0);
    if (length < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
  }
  std::uint64_t connect() {
    std::string packet;
    writeConnectRequest(5, packet);
    send(packet);
    const std::optional<std::string> reply = receive();
    EXPECT_TRUE(reply && reply->size() == 16);
    return reply && reply->size() == 16 ? readU64(*reply, 8) : 0;
  }

 private:
  int socket_;
  sockaddr_in server_{};
};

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
    options_.endpoint = {0x7F000001, 0};
    options_.threads = 2;
    options_.clock = [this] { return now_.load(); };
  }

  // Serves the main thread's side until `count` requests were answered or 2 seconds passed.
  void serveUntil(UdpServer& server, int count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (service_.served < count && std::chrono::steady_clock::now() < end) {
      bool readable = false;
      const platform::SocketHandle handle = server.readyHandle();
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
  std::atomic<std::int64_t> now_{1000};
};

TEST_F(UdpServerTest, ConnectThenAnnounceIsServedOnTheMainThread) {
  UdpServer server(options_, service_);
  ASSERT_TRUE(server.valid());
  Client client(server.port());
  const std::uint64_t id = client.connect();
  client.send(announcePacket(id, 41));
  serveUntil(server, 1);
  EXPECT_EQ(client.receive(), "reply 41");
  EXPECT_EQ(server.counters().connects, 1u);
  EXPECT_EQ(server.counters().announces, 1u);
}

TEST_F(UdpServerTest, NothingComesBackForWhatIsMalformedOrUnproven) {
  UdpServer server(options_, service_);
  ASSERT_TRUE(server.valid());
  Client client(server.port());
  const std::uint64_t id = client.connect();
  struct Row {
    const char* name;
    std::string packet;
  };
  std::string connectBadMagic;
  writeConnectRequest(1, connectBadMagic);
  connectBadMagic[7] = 0;
  const std::vector<Row> rows = {
      {"short", "0123456789"},
      {"oversized", announcePacket(id, 1) + std::string(2000, 'x')},
      {"bad_protocol_id", connectBadMagic},
      {"wrong_connection_id", announcePacket(id + 1, 2)},
      {"truncated_announce", announcePacket(id, 3).substr(0, 60)},
  };
  for (const Row& row : rows) client.send(row.packet);
  waitReceived(server, 1 + rows.size());
  server.serve();
  EXPECT_EQ(client.receive(200), std::nullopt);
  EXPECT_EQ(service_.served, 0);
  EXPECT_EQ(server.counters().malformed, 4u);
  EXPECT_EQ(server.counters().badConnectionId, 1u);
}

TEST_F(UdpServerTest, ConnectionIdsExpireAfterTheNextWindow) {
  UdpServer server(options_, service_);
  ASSERT_TRUE(server.valid());
  Client client(server.port());
  const std::uint64_t id = client.connect();
  now_ += ConnectionIds::kWindowSeconds;
  client.send(announcePacket(id, 1));
  serveUntil(server, 1);
  EXPECT_EQ(client.receive(), "reply 1");
  now_ += 2 * ConnectionIds::kWindowSeconds;
  client.send(announcePacket(id, 2));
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
  waitReceived(server, 1 + kCount);
  EXPECT_EQ(server.serve(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(service_.served, kCount);
  EXPECT_LE(server.counters().batches, static_cast<std::uint64_t>(kCount));
  std::vector<bool> seen(kCount, false);
  for (int i = 0; i < kCount; ++i) {
    const std::optional<std::string> reply = client.receive();
    ASSERT_TRUE(reply);
    seen[static_cast<std::size_t>(std::stoi(reply->substr(6)))] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kCount);
}

}  // namespace
}  // namespace ostrel::udp
