// What every end of the tracker link has in common (the link server, each of its connections,
// the link client): the counters and status shown on the admin pages, the send queue, and the
// non-blocking socket with its receive and send buffers. Nothing here waits: every call does
// what the socket allows at once, so the main thread never blocks on a peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "link/link_message.hpp"
#include "platform/socket.hpp"

namespace ostrel {

// The clocks of the link: wall time in seconds since 1970 (connect and activity times) and a
// steady clock in milliseconds (handshake time limits). Tests pass their own.
struct LinkClock {
  std::function<std::int64_t()> seconds;
  std::function<std::int64_t()> milliseconds;
};

// Most messages a send queue holds; the oldest is dropped to make room.
inline constexpr std::size_t kLinkQueueLimit = 100;
// Bytes read from the socket by one read.
inline constexpr std::size_t kLinkReadChunk = 16384;
// Most reads of one receive pass, so that a busy peer cannot hold the main thread.
inline constexpr int kLinkReadsPerPass = 16;
// Framed bytes handed to the socket and not yet accepted, above which no more queued messages
// are framed: a stalled peer costs at most this plus the queue.
inline constexpr std::size_t kLinkSendBufferLimit = 65536;
// Time a handshake step waits for the other end's message, in milliseconds.
inline constexpr std::int64_t kLinkHandshakeWaitMs = 2000;

class LinkEndpoint {
 public:
  // `totals`, when given, is counted along with this endpoint (a server's connections count in
  // the server's totals).
  LinkEndpoint(std::string name, LinkClock clock, LinkEndpoint* totals = nullptr);
  virtual ~LinkEndpoint();
  LinkEndpoint(const LinkEndpoint&) = delete;
  LinkEndpoint& operator=(const LinkEndpoint&) = delete;

  const std::string& name() const { return name_; }
  const std::string& status() const { return status_; }
  std::uint32_t announcesSent() const { return announcesSent_; }
  std::uint32_t announcesReceived() const { return announcesReceived_; }
  std::uint32_t messagesSent() const { return messagesSent_; }
  std::uint32_t messagesReceived() const { return messagesReceived_; }
  // Send, receive, framing and handshake failures.
  std::uint32_t errorCount() const { return errorCount_; }
  std::size_t queueLimit() const { return queueLimit_; }
  std::size_t queueSize() const { return queue_.size(); }
  const std::deque<LinkMessage>& queue() const { return queue_; }
  // Set by a send, receive or framing failure.
  bool failed() const { return failed_; }

  // Appends to the send queue, dropping the oldest message when it is full. Queued messages are
  // sent by flushQueue while the link is connected.
  void queueMessage(LinkMessage message);

 protected:
  enum class ReceiveResult {
    kOpen,        // the socket is still usable
    kPeerClosed,  // the other end closed its side
    kFailed,      // a receive or framing failure, logged; the endpoint is marked failed
  };

  void setStatus(std::string status) { status_ = std::move(status); }
  std::int64_t nowSeconds() const { return clock_.seconds(); }
  std::int64_t nowMilliseconds() const { return clock_.milliseconds(); }
  const LinkClock& clock() const { return clock_; }

  bool hasSocket() const { return socket_ != platform::kInvalidSocket; }
  platform::SocketHandle socket() const { return socket_; }
  // Takes over a non-blocking socket and starts with empty buffers.
  void attachSocket(platform::SocketHandle socket);
  // Closes the socket; the send queue stays.
  void closeSocket();
  void clearQueue() { queue_.clear(); }

  // Frames the message and writes what the socket accepts now; the rest goes out with later
  // writes. False after a send failure (logged, endpoint failed).
  bool sendMessage(const LinkMessage& message);
  // Frames queued messages, oldest first, while the unsent bytes stay below the limit, and
  // writes them. False after a send failure.
  bool flushQueue();
  // Writes the framed bytes that are still unsent. False after a send failure.
  bool writePending();
  bool hasPendingBytes() const { return !sendBuffer_.empty(); }
  // Reads what has arrived and appends every complete message to `messages`, in order, also
  // those read before a failure.
  ReceiveResult receiveMessages(std::vector<LinkMessage>& messages);

  void markFailed() { failed_ = true; }
  void clearFailed() { failed_ = false; }
  void countReceived();
  void countAnnounceReceived();
  void countError();

 private:
  void countSent(bool announce);
  bool takeMessages(std::vector<LinkMessage>& messages);

  std::string name_;
  LinkClock clock_;
  LinkEndpoint* totals_;
  std::string status_;
  std::uint32_t announcesSent_ = 0;
  std::uint32_t announcesReceived_ = 0;
  std::uint32_t messagesSent_ = 0;
  std::uint32_t messagesReceived_ = 0;
  std::uint32_t errorCount_ = 0;
  std::size_t queueLimit_ = kLinkQueueLimit;
  bool failed_ = false;
  platform::SocketHandle socket_ = platform::kInvalidSocket;
  std::string receiveBuffer_;
  std::string sendBuffer_;
  std::deque<LinkMessage> queue_;
};

// The real clocks.
LinkClock systemLinkClock();

}  // namespace ostrel
