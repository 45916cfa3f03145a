// The link client: connection attempts, the secondary's handshake and the exchange of
// announces with the primary.
#include "link/link_client.hpp"

#include "bencode/bcodec.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "link/link_handshake.hpp"
#include "platform/tcp_client.hpp"

namespace ostrel {

LinkClientSettings LinkClientSettings::fromConfig(const Config& store) {
  LinkClientSettings settings;
  settings.host = store.getString("vorn_tlink_connect", "");
  settings.port = store.getInt("vorn_tlink_port", 5204);
  settings.password = store.getString("vorn_tlink_password", "");
  return settings;
}

// The base is built before the members, so the link name is made from the settings while they
// still hold their strings; only then are they moved into settings_.
LinkClient::LinkClient(LinkClientSettings settings, LinkAnnounceSink sink, LinkClock clock)
    : LinkEndpoint(settings.host + ":" + std::to_string(settings.port), std::move(clock)),
      settings_(std::move(settings)),
      sink_(std::move(sink)) {
  if (settings_.password.empty()) {
    logMessage(
        "link (%s) - vorn_tlink_password is empty: any tracker that speaks the link protocol "
        "is accepted\n",
        name().c_str());
  }
}

// Without a socket there is nothing to end, so neither the close message nor the log line is
// produced. During an unfinished handshake the socket is closed without a close message.
LinkClient::~LinkClient() {
  if (!hasSocket()) return;
  // A failure to send is only logged, as a send error.
  if (connected()) sendMessage({kLinkClose, ""});
  closeSocket();
  logMessage("link (%s) - link broken\n", name().c_str());
}

// Only queues the announce, whatever the state; update() flushes the queue once the link is
// connected.
void LinkClient::sendAnnounce(const std::string& encodedAnnounce) {
  queueMessage({kLinkAnnounce, encodedAnnounce});
}

// While connected this returns false before touching the flag, so a pending disconnect request
// still stands. During an attempt it withdraws the request and lets that attempt go on.
bool LinkClient::reconnect() {
  if (connected()) return false;
  disconnectRequested_ = false;
  if (state_ != State::kIdle) return true;
  return connectNow();
}

// addressResolved_ is set only after both the lookup and the port check succeed, so a failure here
// is tried afresh at the next attempt.
bool LinkClient::resolve() {
  std::uint32_t address = 0;
  // A dotted address needs no lookup; a host name is looked up once and then kept.
  if (!platform::parseIpv4(settings_.host, address) &&
      !platform::resolveIpv4Host(settings_.host, address)) {
    setStatus("Unable to find hostname: " + settings_.host);
    logMessage("link error (%s) - unable to get host entry\n", name().c_str());
    return false;
  }
  // Only the low 16 bits count: 70740 becomes 5204, while 65536 becomes 0 and is refused below.
  const std::uint16_t port = static_cast<std::uint16_t>(settings_.port & 0xffff);
  if (port == 0) {
    setStatus("Invalid port: " + std::to_string(settings_.port));
    logMessage("link error (%s) - invalid port %d\n", name().c_str(), settings_.port);
    return false;
  }
  primary_ = {address, port};
  addressResolved_ = true;
  return true;
}

bool LinkClient::connectNow() {
  logMessage("link update - attempting a connection\n");
  if (state_ != State::kIdle || disconnectRequested_) return false;
  logMessage("link connect attempt (%s) \n", settings_.host.c_str());
  // Set before the steps that can fail, so a failed attempt also waits the full interval: one made
  // at second 1000 is followed by the next at 1060.
  lastActivity_ = nowSeconds();
  ++connectionAttempts_;
  clearFailed();
  if (!addressResolved_ && !resolve()) return false;
  int protocol = 0;
  if (!platform::tcpProtocolNumber(protocol)) {
    setStatus("Unable to get tcp protocol entry - " + systemErrorText());
    logMessage("link error (%s) - unable to get tcp protocol entry\n", name().c_str());
    return false;
  }
  platform::SocketHandle socket = platform::openStreamSocket(protocol);
  if (socket == platform::kInvalidSocket || !platform::setNonBlocking(socket)) {
    // The error text is read before the socket is closed, because closing may replace the system's
    // last error.
    const std::string error = systemErrorText();
    platform::closeSocket(socket);
    setStatus("Unable to allocate socket - " + error);
    logMessage("link error (%s) - unable to allocate socket (%s)\n", name().c_str(), error.c_str());
    return false;
  }
  // From here on the endpoint holds the socket, so the later failure paths release it through
  // endLink().
  attachSocket(socket);
  switch (platform::startConnect(socket, primary_)) {
    case platform::ConnectStatus::kConnected:
      onEstablished();
      // onEstablished() falls back to idle when the version message cannot be sent, and that
      // counts as a failed attempt.
      return state_ != State::kIdle;
    case platform::ConnectStatus::kInProgress:
      state_ = State::kConnecting;
      waitStart_ = nowMilliseconds();
      return true;
    case platform::ConnectStatus::kError:
      break;
  }
  const std::string error = systemErrorText();
  setStatus("Unable to connect - " + error);
  logMessage("link error (%s) - unable to connect (%s)\n", name().c_str(), error.c_str());
  endLink();
  return false;
}

// Reached from connectNow() when the connection completes at once, otherwise from
// advanceAttempt(). It restarts waitStart_, so time spent connecting is not charged to the
// handshake. Callers must check for kIdle afterwards.
void LinkClient::onEstablished() {
  setStatus("Connection Established");
  logMessage("link (%s) - connection established\n", name().c_str());
  state_ = State::kAwaitVersion;
  waitStart_ = nowMilliseconds();
  if (!sendMessage(versionMessage())) endLink();
}

// Going to kIdle is also the signal by which the message loops and callers notice that a handler
// ended the link. lastActivity_ is left alone, so the reconnect interval runs from its last value.
void LinkClient::endLink() {
  closeSocket();
  state_ = State::kIdle;
}

void LinkClient::update() {
  // The request stays set after it is carried out, which keeps later updates from connecting again
  // until reconnect() clears it.
  if (disconnectRequested_) {
    if (state_ == State::kConnected) {
      // Announces already queued go out ahead of the close message; a failure changes nothing, as
      // the link ends either way.
      flushQueue();
      sendMessage({kLinkClose, ""});
      endLink();
      logMessage("link (%s) - link disconnected\n", name().c_str());
    } else if (state_ != State::kIdle) {
      endLink();
    }
    return;
  }
  const std::int64_t now = nowSeconds();
  if (state_ == State::kIdle) {
    if (now < lastActivity_ + reconnectInterval_) return;
    lastActivity_ = now;
    if (!connectNow()) return;
  }
  if (state_ != State::kConnected) {
    advanceAttempt();
    // A handshake completed in this very pass falls through, so queued announces leave without
    // waiting for another update.
    if (state_ != State::kConnected) return;
  }
  // Refreshed on each connected pass, so after a link is lost the interval counts from the last
  // such pass, not from the original attempt.
  lastActivity_ = now;
  if (!flushQueue()) return endLink();

  std::vector<LinkMessage> messages;
  const ReceiveResult result = receiveMessages(messages);
  // Messages are handled before the receive result is examined, so announces that arrived just
  // ahead of a close or an error are still applied. A close message stops the loop, and those
  // behind it are dropped.
  for (const LinkMessage& message : messages) {
    if (state_ != State::kConnected) break;
    countReceived();
    handleConnected(message);
  }
  // A handler has already closed the link and set its status; going on would report the end twice.
  if (state_ != State::kConnected) return;
  if (result == ReceiveResult::kFailed) return endLink();
  if (result == ReceiveResult::kPeerClosed) {
    setStatus("Server closed connection");
    logMessage("link (%s) - other end closing connection\n", name().c_str());
    endLink();
  }
}

// Moves an attempt on by as much as the socket allows now. A connection that completes here goes
// straight on to the handshake within the same call.
void LinkClient::advanceAttempt() {
  if (state_ == State::kConnecting) {
    switch (platform::checkConnect(socket())) {
      case platform::ConnectStatus::kInProgress:
        // The comparison is strict: at exactly 10000 ms the attempt still waits, at 10001 it is
        // given up.
        if (nowMilliseconds() - waitStart_ > kLinkConnectWaitMs) {
          setStatus("Unable to connect - connection timed out");
          logMessage("link error (%s) - unable to connect (connection timed out)\n",
                     name().c_str());
          endLink();
        }
        return;
      case platform::ConnectStatus::kError: {
        const std::string error = systemErrorText();
        setStatus("Unable to connect - " + error);
        logMessage("link error (%s) - unable to connect (%s)\n", name().c_str(), error.c_str());
        return endLink();
      }
      case platform::ConnectStatus::kConnected:
        onEstablished();
        if (state_ == State::kIdle) return;
        break;
    }
  }
  if (!writePending()) return endLink();

  std::vector<LinkMessage> messages;
  const ReceiveResult result = receiveMessages(messages);
  // One read may bring several stages at once, so the state is tested again for each message: a
  // version moves to kAwaitInfo, an info message to kConnected, and an announce behind them goes
  // to handleConnected().
  for (const LinkMessage& message : messages) {
    if (state_ == State::kIdle) break;
    countReceived();
    if (state_ == State::kConnected) {
      handleConnected(message);
    } else {
      handleHandshake(message);
    }
  }
  if (state_ == State::kIdle) return;
  if (result == ReceiveResult::kFailed) return endLink();
  if (result == ReceiveResult::kPeerClosed) {
    setStatus("Server closed connection");
    logMessage("link (%s) - other end closing connection\n", name().c_str());
    return endLink();
  }
  // waitStart_ is restarted when the version is accepted, so the version and the info message each
  // get their own full wait.
  if (state_ != State::kConnected && nowMilliseconds() - waitStart_ > kLinkHandshakeWaitMs) {
    // The step that waited fails as if an empty message had come.
    setStatus("Connection Timeout");
    handleHandshake({0, ""});
  }
}

// Accepts the version first and the info message second; anything out of that order counts as an
// error and ends the link. The version text must match exactly.
void LinkClient::handleHandshake(const LinkMessage& message) {
  if (state_ == State::kAwaitVersion) {
    if (message.type != kLinkVersion || message.payload != kLinkVersionText) {
      setStatus("Incompatible version - " + message.payload);
      logMessage("link error (%s) - incompatible version, disconnecting\n", name().c_str());
      countError();
      return endLink();
    }
    state_ = State::kAwaitInfo;
    waitStart_ = nowMilliseconds();
    return;
  }
  if (state_ != State::kAwaitInfo) return;
  if (message.type != kLinkInfo) {
    setStatus("Unexpected message - " + message.payload);
    logMessage("link error (%s) - unexpected message, disconnecting\n", name().c_str());
    countError();
    return endLink();
  }
  BValue decoded = decode(message.payload);
  const BDict* info = decoded.asDict();
  if (info == nullptr) {
    setStatus("bad info message - " + message.payload);
    logMessage("link error (%s) - bad info message, disconnecting\n", name().c_str());
    countError();
    return endLink();
  }
  // An info message without a nonce is not refused: the proof is then computed from the password
  // and an empty optional.
  std::optional<std::string> nonce;
  if (const BValue* value = info->getItem("nonce")) nonce = value->toString();
  // The primary's verdict on the proof is not awaited: it closes its end when it refuses.
  if (!sendMessage({kLinkProof, linkProof(settings_.password, nonce)}) ||
      !sendMessage({kLinkReady, ""})) {
    return endLink();
  }
  // Since no answer is awaited, a refusal shows up later as a close seen by update(), after the
  // status has already read "Link Ready".
  state_ = State::kConnected;
  setStatus("Link Ready");
  connectTime_ = nowSeconds();
  logMessage("link (%s) - ready\n", name().c_str());
}

void LinkClient::handleConnected(const LinkMessage& message) {
  switch (message.type) {
    case kLinkAnnounce: {
      BValue decoded = decode(message.payload);
      // A payload that does not decode to a dictionary is dropped without being counted, and the
      // link stays up. A valid announce is counted even when no sink is set.
      if (const BDict* announce = decoded.asDict()) {
        countAnnounceReceived();
        if (sink_) sink_(*announce);
      }
      return;
    }
    case kLinkClose:
      setStatus("Server closed connection");
      logMessage("link (%s) - other end closing connection\n", name().c_str());
      return endLink();
    // An unknown type is logged and skipped, unlike in the handshake, where an unexpected message
    // ends the link.
    default:
      logMessage("link error (%s) - unexpected message %d\n", name().c_str(), message.type);
      return;
  }
}

}  // namespace ostrel
