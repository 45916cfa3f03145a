// The link server: set-up, accepting secondaries, the primary's handshake, servicing each
// connection, broadcast and relay.
#include "link/link_server.hpp"

#include <algorithm>

#include "bencode/bcodec.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "link/link_handshake.hpp"

namespace ostrel {

namespace {

// Runs the primary's end of the link from repeated calls to update, which accepts at most one
// secondary, services every connection and then prunes closed ones. A connection goes from
// awaiting the version to awaiting the proof to connected, and can become closed from each of
// these. Announces that arrive are applied through the sink and queued for the other connections,
// to be written when those are serviced. Connections refer back to the server for settings and
// totals, so they must be gone before it is.
std::string nameOf(const platform::Ipv4Endpoint& peer) {
  return platform::ipv4Text(peer.address) + ":" + std::to_string(peer.port);
}

}  // namespace

LinkServerSettings LinkServerSettings::fromConfig(const Config& store) {
  LinkServerSettings settings;
  settings.bindAddress = store.getString("vorn_tlink_bind", "");
  settings.password = store.getString("vorn_tlink_password", "");
  settings.port = store.getInt("vorn_tlink_port", 5204);
  return settings;
}

// ---- LinkConnection ----

LinkConnection::LinkConnection(LinkServer& owner, platform::SocketHandle socket,
                               const platform::Ipv4Endpoint& peer)
    : LinkEndpoint(nameOf(peer), owner.clock(), &owner), owner_(owner), peer_(peer) {
  attachSocket(socket);
}

LinkConnection::~LinkConnection() = default;

void LinkConnection::startHandshake() {
  state_ = State::kAwaitVersion;
  waitStart_ = nowMilliseconds();
  // A failed send has already been counted by writePending, so this drops the connection without
  // counting it again.
  if (!sendMessage(versionMessage())) drop();
}

// Ends the connection without a close message. The object stays in the server's list with its last
// status until it is pruned or removed.
void LinkConnection::drop() {
  closeSocket();
  state_ = State::kClosed;
  markFailed();
}

// For failures found by the handshake itself, which the socket code has not counted.
void LinkConnection::failHandshake() {
  countError();
  drop();
}

void LinkConnection::close(bool withClose) {
  if (state_ == State::kClosed) return;
  // A peer still in the handshake gets no close message.
  if (state_ != State::kConnected) return drop();
  // One attempt only: bytes the socket does not accept at once are discarded by closeSocket.
  if (withClose && !failed()) sendMessage({kLinkClose, ""});
  closeSocket();
  state_ = State::kClosed;
  markFailed();
  logMessage("link (%s) - link broken\n", name().c_str());
}

void LinkConnection::service() {
  // A requested disconnect comes before all other work: queued messages get one last write, the
  // close message follows them, and nothing more is read.
  if (disconnectRequested_) {
    if (connected()) {
      if (!failed()) flushQueue();
      close(true);
    } else if (!closed()) {
      drop();
    }
    return;
  }
  if (closed()) return;
  if (connected()) {
    if (!flushQueue()) return close(false);
  } else if (!writePending() && failed()) {
    return drop();
  }

  std::vector<LinkMessage> messages;
  const ReceiveResult result = receiveMessages(messages);
  // Messages read before a failure or a peer's close are still handled, so the result is looked at
  // afterwards.
  for (const LinkMessage& message : messages) {
    // A handler may close the connection, and the rest of the batch is then dropped.
    if (closed()) break;
    countReceived();
    handle(message);
  }
  if (closed()) return;
  if (result == ReceiveResult::kFailed) return close(false);
  if (result == ReceiveResult::kPeerClosed) {
    // Gone without a close message: the same as one, but nothing can be sent back.
    setStatus("Remote Disconnection");
    logMessage("link (%s) - other end closing connection\n", name().c_str());
    return close(false);
  }
  // Checked after reading, so a message that has already arrived still counts. Each step restarts
  // waitStart_; at exactly 2000 ms the wait goes on, at 2001 it ends.
  if (!connected() && nowMilliseconds() - waitStart_ > kLinkHandshakeWaitMs) {
    // The step that waited fails as if an empty message had come.
    setStatus("Connection Timeout");
    // Type 0 is neither a version nor a proof, so the waiting step's own type check counts the
    // error and drops the connection.
    handle({0, ""});
  }
}

void LinkConnection::handle(const LinkMessage& message) {
  switch (state_) {
    case State::kAwaitVersion:
      return handleVersion(message);
    case State::kAwaitProof:
      return handleProof(message);
    case State::kConnected:
      return handleConnected(message);
    case State::kClosed:
      return;
  }
}

void LinkConnection::handleVersion(const LinkMessage& message) {
  if (message.type != kLinkVersion || message.payload != kLinkVersionText) {
    setStatus("incompatible version Message - " + message.payload);
    logMessage("link error (%s) - incompatible version (%s), disconnecting\n", name().c_str(),
               message.payload.c_str());
    return failHandshake();
  }
  std::optional<std::string> nonce = makeLinkNonce();
  if (!nonce) {
    const std::string error = systemErrorText();
    setStatus("Unable to make a nonce - " + error);
    logMessage("link error (%s) - unable to make a nonce (%s), disconnecting\n", name().c_str(),
               error.c_str());
    return failHandshake();
  }
  // Kept because handleProof computes the expected digest from it.
  nonce_ = std::move(*nonce);
  state_ = State::kAwaitProof;
  // The proof gets a full wait of its own, whatever time the version message took.
  waitStart_ = nowMilliseconds();
  if (!sendMessage(infoMessage(nonce_))) drop();
}

void LinkConnection::handleProof(const LinkMessage& message) {
  if (message.type != kLinkProof) {
    setStatus("Unexpected message - " + message.payload);
    logMessage("link error (%s) - unexpected message (%s), disconnecting\n", name().c_str(),
               message.payload.c_str());
    return failHandshake();
  }
  if (!sameProof(linkProof(owner_.settings_.password, nonce_), message.payload)) {
    setStatus("Bad password");
    logMessage("link error (%s) - bad password, disconnecting\n", name().c_str());
    return failHandshake();
  }
  logDebug("link (%s) - password accepted\n", name().c_str());
  setStatus("Ready");
  // The proof alone completes the handshake; from the next service call on, flushQueue sends what
  // was queued meanwhile.
  state_ = State::kConnected;
  connectTime_ = nowSeconds();
  logMessage("link (%s) - client connection established\n", name().c_str());
}

void LinkConnection::handleConnected(const LinkMessage& message) {
  switch (message.type) {
    case kLinkAnnounce: {
      BValue decoded = decode(message.payload);
      // A payload that is not a dictionary is counted as a message but not as an announce, and is
      // not applied.
      if (const BDict* announce = decoded.asDict()) {
        countAnnounceReceived();
        owner_.apply(*announce);
      }
      // Passed on whether it decoded or not: the other secondaries judge it themselves.
      owner_.relay(message, name());
      return;
    }
    // Comes after the proof has already made the connection connected, so it changes no state.
    case kLinkReady:
      setStatus("Ready");
      logDebug("link (%s) - ready\n", name().c_str());
      return;
    case kLinkClose:
      setStatus("Remote Disconnection");
      logMessage("link (%s) - other end closing connection\n", name().c_str());
      // Answers with a close message of its own before closing the socket.
      return close(true);
    default:
      // Once connected, an unknown type is only logged and the link stays up; during the handshake
      // it would end the connection.
      logMessage("link error (%s) - unexpected message %d\n", name().c_str(), message.type);
      return;
  }
}

// ---- LinkServer ----

LinkServer::LinkServer(LinkServerSettings settings, LinkAnnounceSink sink, LinkClock clock)
    : LinkEndpoint("link server", std::move(clock)),
      settings_(std::move(settings)),
      sink_(std::move(sink)) {
  // Failure does not throw: ready_ stays false, update then does nothing, and the status tells the
  // reason.
  ready_ = setUp();
}

LinkServer::~LinkServer() {
  // Each connected secondary hears that the link ends; nothing waits for their answers.
  for (auto& connection : connections_) {
    if (connection->connected()) {
      connection->setStatus("Local Disconnection");
      connection->close(true);
    }
  }
  // Cleared while the server is still whole, since connections hold a reference to it and count
  // into its totals.
  connections_.clear();
  closeSocket();
  logMessage("link server - exit\n");
}

bool LinkServer::setUp() {
  platform::Ipv4Endpoint endpoint;
  if (!settings_.bindAddress.empty()) {
    logDebug("link server - binding to %s\n", settings_.bindAddress.c_str());
    if (!platform::parseIpv4(settings_.bindAddress, endpoint.address)) {
      setStatus("Unable to bind to " + settings_.bindAddress + " - " + systemErrorText());
      logMessage("link server error - unable to bind to %s\n", settings_.bindAddress.c_str());
      return false;
    }
  } else {
    logDebug("link server - binding to all available addresses\n");
  }
  // Only the low 16 bits are kept: 65536 becomes 0 and is rejected below, while 70000 becomes
  // 4464.
  endpoint.port = static_cast<std::uint16_t>(settings_.port & 0xffff);
  if (endpoint.port == 0) {
    setStatus("Invalid Port: " + std::to_string(settings_.port));
    logMessage("link server error - invalid port %d\n", settings_.port);
    return false;
  }
  int protocol = 0;
  if (!platform::tcpProtocolNumber(protocol)) {
    setStatus("Unable to get tcp protocol entry - " + systemErrorText());
    logMessage("link server error - unable to get tcp protocol entry\n");
    return false;
  }
  platform::SocketHandle listener = platform::openStreamSocket(protocol);
  if (listener == platform::kInvalidSocket) {
    const std::string error = systemErrorText();
    setStatus("Unable to allocate socket - " + error);
    logMessage("link server error - unable to allocate socket (%s)\n", error.c_str());
    return false;
  }
  // From here the endpoint owns the listener, so the failure paths below release it through
  // closeSocket.
  attachSocket(listener);
  // Must come before the bind, which is where the option takes effect.
  platform::setReuseAddress(listener);
  if (!platform::bindSocket(listener, endpoint)) {
    const std::string error = systemErrorText();
    setStatus("Unable to bind socket - " + error);
    logMessage("link server error - unable to bind socket (%s)\n", error.c_str());
    closeSocket();
    return false;
  }
  // Accepting must not wait when the waiting connection has gone meanwhile.
  if (!platform::listenSocket(listener, 1) || !platform::setNonBlocking(listener)) {
    const std::string error = systemErrorText();
    setStatus("Unable to listen - " + error);
    logMessage("link server error - unable to listen (%s)\n", error.c_str());
    closeSocket();
    return false;
  }
  platform::localEndpoint(listener, local_);
  setStatus("Ready");
  logMessage("link server - start\n");
  if (settings_.password.empty()) {
    logMessage(
        "link server - vorn_tlink_password is empty: any tracker that speaks the link protocol "
        "is accepted\n");
  }
  return true;
}

void LinkServer::update() {
  // A server whose set-up failed has no socket to watch; its status keeps the failure.
  if (!ready_) return;
  acceptOne();
  // A connection that closes here stays in the list until pruneClosed, so the indexes hold. A
  // relayed announce can leave in this same pass for later connections, but waits for the next
  // update for earlier ones.
  for (std::size_t i = 0; i < connections_.size(); ++i) connections_[i]->service();
  pruneClosed();
}

void LinkServer::acceptOne() {
  platform::SocketHandle client = platform::kInvalidSocket;
  platform::Ipv4Endpoint peer;
  switch (platform::acceptConnection(socket(), client, peer)) {
    case platform::AcceptStatus::kAccepted: {
      auto connection = std::make_unique<LinkConnection>(*this, client, peer);
      logMessage("link (%s) - link established\n", connection->name().c_str());
      connections_.push_back(std::move(connection));
      // Started through the list because the local pointer has been moved from. If the first send
      // fails, the closed connection simply stays listed.
      connections_.back()->startHandshake();
      return;
    }
    case platform::AcceptStatus::kNone:
      return;
    case platform::AcceptStatus::kError:
      logMessage("link server error - accept error (%s)\n", systemErrorText().c_str());
      return;
  }
}

void LinkServer::pruneClosed() {
  std::size_t closedCount = static_cast<std::size_t>(
      std::count_if(connections_.begin(), connections_.end(),
                    [](const auto& connection) { return connection->closed(); }));
  // New connections are appended, so going from the front removes the oldest closed ones first.
  // With two more than the limit, the first two closed entries go and open ones are skipped.
  for (auto it = connections_.begin(); closedCount > kMaxClosedLinks && it != connections_.end();) {
    if ((*it)->closed()) {
      it = connections_.erase(it);
      --closedCount;
    } else {
      ++it;
    }
  }
}

void LinkServer::sendAnnounce(const std::string& encodedAnnounce) {
  broadcast({kLinkAnnounce, encodedAnnounce});
}

void LinkServer::broadcast(const LinkMessage& message) {
  // Connections still in the handshake are included and get the message once connected, unless the
  // queue limit has pushed it out.
  for (auto& connection : connections_) connection->queueMessage(message);
}

void LinkServer::relay(const LinkMessage& message, std::string_view sourceName) {
  for (auto& connection : connections_) {
    // Names are the peer's address and port, so the sender does not get its own announce back.
    if (connection->name() != sourceName) connection->queueMessage(message);
  }
}

std::optional<std::size_t> LinkServer::findLink(std::string_view name) const {
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    // Closed connections still in the list match too. The index holds only until pruning or
    // removal shifts the entries.
    if (connections_[i]->name() == name) return i;
  }
  return std::nullopt;
}

void LinkServer::requestDisconnect(std::size_t index) {
  // Only sets a flag; the next update sends the queue and the close message. An index out of range
  // is ignored.
  if (index < connections_.size()) connections_[index]->disconnectRequested_ = true;
}

void LinkServer::removeLink(std::size_t index) {
  if (index >= connections_.size()) return;
  LinkConnection& connection = *connections_[index];
  if (connection.connected()) {
    connection.setStatus("Local Disconnection");
    connection.close(true);
  }
  // Takes effect at once, unlike requestDisconnect: messages still queued are lost, and later
  // links move down by one index.
  connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(index));
}

}  // namespace ostrel
