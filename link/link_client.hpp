// The secondary's end of the tracker link: it connects to the primary, proves that it knows
// the shared password, sends the announces made here and applies those the primary sends.
// When it is not connected it tries again after the reconnect interval. It runs from the
// tracker's update on the main thread: the connection and the handshake advance a step per
// update and never wait on the socket.
#pragma once

#include <cstdint>
#include <string>

#include "link/link_endpoint.hpp"
#include "link/link_server.hpp"
#include "platform/socket.hpp"
#include "tracker/tracker_link.hpp"

namespace ostrel {

class Config;

// Seconds between connection attempts.
inline constexpr int kLinkReconnectInterval = 60;
// Time a connection to the primary may take to be established, in milliseconds.
inline constexpr std::int64_t kLinkConnectWaitMs = 10000;

struct LinkClientSettings {
  std::string host;      // vorn_tlink_connect: host name or dotted address of the primary
  int port = 5204;       // vorn_tlink_port; its low 16 bits are used
  std::string password;  // vorn_tlink_password; may be empty

  static LinkClientSettings fromConfig(const Config& store);
};

class LinkClient final : public LinkEndpoint, public TrackerLink {
 public:
  enum class State {
    kIdle,          // not connected, no attempt under way
    kConnecting,    // the connection to the primary is being established
    kAwaitVersion,  // version sent, waiting for the primary's
    kAwaitInfo,     // waiting for the info message with the nonce
    kConnected,
  };

  // Reads nothing from the socket yet: the first update makes the first attempt.
  LinkClient(LinkClientSettings settings, LinkAnnounceSink sink, LinkClock clock = {});
  // Sends the close message when connected and closes the socket.
  ~LinkClient() override;

  // One pass: the disconnect request, the next attempt when due, the handshake, then the
  // exchange of messages.
  void update() override;
  void sendAnnounce(const std::string& encodedAnnounce) override;

  // Starts one connection attempt. False when none was started (connected, an attempt under
  // way, a disconnect request, or a failed step: its status and log line are set); true when
  // the attempt is under way or the link is up. Later updates carry the handshake on.
  bool connectNow();
  // The admin pages' disconnect: carried out by the next update; no attempt is made while it
  // is set.
  void requestDisconnect() { disconnectRequested_ = true; }
  // The admin pages' reconnect: when not connected, clears the request and starts an attempt.
  bool reconnect();

  const std::string& host() const { return settings_.host; }
  int port() const { return settings_.port; }
  State state() const { return state_; }
  bool connected() const { return state_ == State::kConnected; }
  bool disconnectRequested() const { return disconnectRequested_; }
  bool addressResolved() const { return addressResolved_; }
  const platform::Ipv4Endpoint& primaryAddress() const { return primary_; }
  // Seconds since 1970 of the last successful handshake; 0 before.
  std::int64_t connectTime() const { return connectTime_; }
  int reconnectInterval() const { return reconnectInterval_; }
  // Seconds since 1970 of the last attempt, and of every update while connected.
  std::int64_t lastActivity() const { return lastActivity_; }
  std::uint32_t connectionAttempts() const { return connectionAttempts_; }

 private:
  bool resolve();
  void advanceAttempt();
  void onEstablished();
  void handleHandshake(const LinkMessage& message);
  void handleConnected(const LinkMessage& message);
  // Ends an attempt or a link: the socket is closed and the next attempt follows after the
  // reconnect interval.
  void endLink();
  void checkHandshakeTime();

  LinkClientSettings settings_;
  LinkAnnounceSink sink_;
  State state_ = State::kIdle;
  bool disconnectRequested_ = false;
  bool addressResolved_ = false;
  platform::Ipv4Endpoint primary_;
  std::int64_t connectTime_ = 0;
  int reconnectInterval_ = kLinkReconnectInterval;
  std::int64_t lastActivity_ = 0;
  std::uint32_t connectionAttempts_ = 0;
  std::int64_t waitStart_ = 0;  // milliseconds: start of the current wait of the attempt
};

}  // namespace ostrel
