// The primary's end of the tracker link: a listening socket of its own, one LinkConnection per
// accepted secondary, the handshake that checks each secondary's password proof, and the
// exchange of announces (applied here, relayed to every other secondary). It runs from the
// tracker's update on the main thread and never waits on a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bencode/bvalue.hpp"
#include "link/link_endpoint.hpp"
#include "platform/socket.hpp"
#include "tracker/tracker_link.hpp"

namespace ostrel {

class Config;
class LinkServer;

// What the link gives the tracker: each announce dictionary that arrives.
using LinkAnnounceSink = std::function<void(const BDict& announce)>;

struct LinkServerSettings {
  std::string bindAddress;  // vorn_tlink_bind; empty = every local address
  std::string password;     // vorn_tlink_password; may be empty
  int port = 5204;          // vorn_tlink_port; its low 16 bits are used

  static LinkServerSettings fromConfig(const Config& store);
};

// One accepted secondary.
class LinkConnection final : public LinkEndpoint {
 public:
  enum class State {
    kAwaitVersion,  // version sent, waiting for the secondary's
    kAwaitProof,    // info sent, waiting for the password proof
    kConnected,
    kClosed,  // after any close or failure; kept until removed
  };

  LinkConnection(LinkServer& owner, platform::SocketHandle socket,
                 const platform::Ipv4Endpoint& peer);
  ~LinkConnection() override;

  const platform::Ipv4Endpoint& peer() const { return peer_; }
  State state() const { return state_; }
  bool connected() const { return state_ == State::kConnected; }
  bool closed() const { return state_ == State::kClosed; }
  bool disconnectRequested() const { return disconnectRequested_; }
  // Seconds since 1970 of the successful handshake; 0 before.
  std::int64_t connectTime() const { return connectTime_; }

 private:
  friend class LinkServer;

  void startHandshake();
  void service();
  void handle(const LinkMessage& message);
  void handleVersion(const LinkMessage& message);
  void handleProof(const LinkMessage& message);
  void handleConnected(const LinkMessage& message);
  void failHandshake();
  // Closes a connected (or failed) link, first with a close message when `withClose`.
  void close(bool withClose);
  // Closes a link whose handshake had not finished.
  void drop();

  LinkServer& owner_;
  platform::Ipv4Endpoint peer_;
  State state_ = State::kAwaitVersion;
  bool disconnectRequested_ = false;
  std::int64_t connectTime_ = 0;
  std::int64_t waitStart_ = 0;  // milliseconds: start of the current handshake wait
  std::string nonce_;
};

class LinkServer final : public LinkEndpoint, public TrackerLink {
 public:
  // Sets up the listening socket; a failed set-up leaves the server not ready, with the failure
  // as its status.
  LinkServer(LinkServerSettings settings, LinkAnnounceSink sink, LinkClock clock = {});
  // Closes every connected link with a close message and the listening socket.
  ~LinkServer() override;

  // One pass: accepts at most one secondary, then services every connection in list order.
  void update() override;
  void sendAnnounce(const std::string& encodedAnnounce) override;

  // Queues a copy on every connection, whatever its state.
  void broadcast(const LinkMessage& message);
  // Queues a copy on every connection whose name differs from `sourceName`.
  void relay(const LinkMessage& message, std::string_view sourceName);

  // The admin pages' commands. Indexes are positions in the connection list.
  std::optional<std::size_t> findLink(std::string_view name) const;
  void requestDisconnect(std::size_t index);
  // Closes the connection (with a close message when connected) and removes it; later ones move
  // up by one.
  void removeLink(std::size_t index);

  std::size_t connectionCount() const { return connections_.size(); }
  const LinkConnection& connection(std::size_t index) const { return *connections_[index]; }
  bool ready() const { return ready_; }
  const std::string& bindAddress() const { return settings_.bindAddress; }
  // The configured port, as configured.
  int port() const { return settings_.port; }
  // Where the listening socket is bound (its port is the one in use).
  const platform::Ipv4Endpoint& localAddress() const { return local_; }

 private:
  friend class LinkConnection;

  bool setUp();
  void acceptOne();
  // Keeps at most kMaxClosedLinks closed connections, dropping the oldest.
  void pruneClosed();
  void apply(const BDict& announce) {
    if (sink_) sink_(announce);
  }

  LinkServerSettings settings_;
  LinkAnnounceSink sink_;
  bool ready_ = false;
  platform::Ipv4Endpoint local_;
  std::vector<std::unique_ptr<LinkConnection>> connections_;
};

// Closed connections kept for the admin pages; older ones are dropped, so that peers that
// connect and fail again and again cannot grow the list without bound.
inline constexpr std::size_t kMaxClosedLinks = 64;

}  // namespace ostrel
