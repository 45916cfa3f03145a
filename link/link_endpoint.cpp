// The shared part of the link's ends: counters, queue, framing on a non-blocking socket.
#include "link/link_endpoint.hpp"

#include <chrono>

#include "core/log.hpp"
#include "platform/clock.hpp"

namespace ostrel {

// Moves messages between a send queue, two byte buffers and a non-blocking socket. Outgoing
// messages are framed onto the end of sendBuffer_, and writePending erases what the socket has
// accepted; incoming bytes gather in receiveBuffer_, from which takeMessages cuts complete
// messages. A socket or framing failure sets failed_, and from then on neither direction touches
// the socket until the flag is cleared. Counters are raised here and in the optional totals
// endpoint alike.
LinkClock systemLinkClock() {
  return {[] { return platform::nowSeconds(); },
          [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
          }};
}

// The totals pointer is kept and written to on every count, so that endpoint must outlive this
// one.
LinkEndpoint::LinkEndpoint(std::string name, LinkClock clock, LinkEndpoint* totals)
    : name_(std::move(name)), clock_(std::move(clock)), totals_(totals) {
  // Calling an empty std::function throws, so each missing clock is replaced on its own; a caller
  // may supply just one of them.
  if (!clock_.seconds || !clock_.milliseconds) {
    LinkClock system = systemLinkClock();
    if (!clock_.seconds) clock_.seconds = system.seconds;
    if (!clock_.milliseconds) clock_.milliseconds = system.milliseconds;
  }
}

LinkEndpoint::~LinkEndpoint() {
  closeSocket();
}

// With 100 messages queued and a limit of 100, one is dropped and the new one makes 100 again.
// Messages already framed into sendBuffer_ have left the queue and are not dropped here.
void LinkEndpoint::queueMessage(LinkMessage message) {
  while (!queue_.empty() && queue_.size() >= queueLimit_) queue_.pop_front();
  queue_.push_back(std::move(message));
}

// The previous socket is closed first, as this object owns its handle. failed_ is left as it was,
// so reusing a failed endpoint also takes clearFailed.
void LinkEndpoint::attachSocket(platform::SocketHandle socket) {
  closeSocket();
  socket_ = socket;
  receiveBuffer_.clear();
  sendBuffer_.clear();
}

void LinkEndpoint::closeSocket() {
  if (socket_ != platform::kInvalidSocket) platform::closeSocket(socket_);
  socket_ = platform::kInvalidSocket;
  receiveBuffer_.clear();
  sendBuffer_.clear();
}

void LinkEndpoint::countSent(bool announce) {
  ++messagesSent_;
  if (announce) ++announcesSent_;
  if (totals_ != nullptr) {
    ++totals_->messagesSent_;
    if (announce) ++totals_->announcesSent_;
  }
}

void LinkEndpoint::countReceived() {
  ++messagesReceived_;
  if (totals_ != nullptr) ++totals_->messagesReceived_;
}

void LinkEndpoint::countAnnounceReceived() {
  ++announcesReceived_;
  if (totals_ != nullptr) ++totals_->announcesReceived_;
}

void LinkEndpoint::countError() {
  ++errorCount_;
  if (totals_ != nullptr) ++totals_->errorCount_;
}

bool LinkEndpoint::sendMessage(const LinkMessage& message) {
  // Counted before the send, also when it fails.
  countSent(false);
  // Appended behind bytes still unsent, so frames never mix; messages waiting in queue_ go out
  // after this one.
  frameMessageTo(message, sendBuffer_);
  return writePending();
}

bool LinkEndpoint::flushQueue() {
  // The limit is tested before framing, so the buffer can pass it by one whole message. A framed
  // message counts as sent and is gone from the queue even if the socket fails later.
  while (!queue_.empty() && sendBuffer_.size() < kLinkSendBufferLimit) {
    countSent(queue_.front().type == kLinkAnnounce);
    frameMessageTo(queue_.front(), sendBuffer_);
    queue_.pop_front();
  }
  return writePending();
}

bool LinkEndpoint::writePending() {
  // Also false without a socket, and in that case no error is counted or logged.
  if (failed_ || !hasSocket()) return false;
  std::size_t written = 0;
  bool sound = true;
  // Partial writes are normal: if 200 of 300 bytes are accepted before the socket would block,
  // those 200 are erased and 100 wait for the next call.
  while (written < sendBuffer_.size()) {
    platform::IoResult result =
        platform::sendSome(socket_, sendBuffer_.data() + written, sendBuffer_.size() - written);
    if (result.status == platform::IoStatus::kTransferred) {
      written += result.count;
    } else if (result.status == platform::IoStatus::kWouldBlock) {
      break;
    } else {
      const std::string error = systemErrorText();
      logMessage("link error (%s) - send error (%s)\n", name_.c_str(), error.c_str());
      status_ = "Socket error - " + error;
      markFailed();
      countError();
      sound = false;
      break;
    }
  }
  sendBuffer_.erase(0, written);
  if (!sound) sendBuffer_.clear();
  return sound;
}

// Walks the buffer with an offset and erases once at the end. From "0|4|0|99|" it takes 4 bytes,
// then 5, then finds nothing complete and stops.
bool LinkEndpoint::takeMessages(std::vector<LinkMessage>& messages) {
  std::size_t offset = 0;
  bool sound = true;
  for (;;) {
    LinkMessage message;
    std::size_t consumed = 0;
    const TakeResult result =
        takeMessage(std::string_view(receiveBuffer_).substr(offset), message, consumed);
    if (result == TakeResult::kTaken) {
      offset += consumed;
      messages.push_back(std::move(message));
      continue;
    }
    if (result == TakeResult::kUnexpectedCharacter) {
      logMessage("link error (%s) - unexpected character, disconnecting\n", name_.c_str());
      status_ = "Unexpected character";
      sound = false;
    } else if (result == TakeResult::kTooLong) {
      logMessage("link error (%s) - message too long, disconnecting\n", name_.c_str());
      status_ = "Message too long";
      sound = false;
    } else if (result == TakeResult::kBadType) {
      logMessage("link error (%s) - bad message type, disconnecting\n", name_.c_str());
      status_ = "Bad message type";
      sound = false;
    }
    break;
  }
  // An incomplete message at the end stays in the buffer for the next read.
  receiveBuffer_.erase(0, offset);
  if (!sound) {
    receiveBuffer_.clear();
    markFailed();
    countError();
  }
  return sound;
}

LinkEndpoint::ReceiveResult LinkEndpoint::receiveMessages(std::vector<LinkMessage>& messages) {
  if (failed_ || !hasSocket()) return ReceiveResult::kFailed;
  char chunk[kLinkReadChunk];
  // At most 16 reads of 16384 bytes, 262144 bytes in a pass; what is left stays in the socket for
  // the next call.
  for (int read = 0; read < kLinkReadsPerPass; ++read) {
    platform::IoResult result = platform::receiveSome(socket_, chunk, sizeof chunk);
    switch (result.status) {
      case platform::IoStatus::kTransferred:
        receiveBuffer_.append(chunk, result.count);
        if (!takeMessages(messages)) return ReceiveResult::kFailed;
        break;
      case platform::IoStatus::kWouldBlock:
        return ReceiveResult::kOpen;
      case platform::IoStatus::kClosed:
        // Neither marked failed nor counted as an error; messages that arrived before the close
        // are already in the caller's vector.
        return ReceiveResult::kPeerClosed;
      case platform::IoStatus::kError:
      case platform::IoStatus::kGarbage: {
        const std::string error = systemErrorText();
        logMessage("link error (%s) - receive error (%s)\n", name_.c_str(), error.c_str());
        status_ = "Socket error - " + error;
      }
        markFailed();
        countError();
        return ReceiveResult::kFailed;
    }
  }
  return ReceiveResult::kOpen;
}

}  // namespace ostrel
