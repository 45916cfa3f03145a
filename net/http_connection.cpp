/*
 * Carries one client connection through repeated cycles of framing a request, answering it and
 * laying out the response for sending. startReceive resets the cycle, and received feeds bytes to
 * frameHead until the head ends, then to takeBody for a POST. processRequest turns the complete
 * text into a response, which startSend compresses and joins into one buffer that sent works
 * through. Bytes beyond the current request wait in leftover_ and open the next cycle, so
 * pipelined requests are not lost. The members are not locked: the connection state decides which
 * thread may touch them.
 */
#include "net/http_connection.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "bencode/bvalue.hpp"
#include "core/globals.hpp"
#include "core/log.hpp"
#include "http/address_set.hpp"
#include "http/compression.hpp"
#include "http/request_handler.hpp"
#include "http/request_parser.hpp"
#include "net/client_address.hpp"
#include "util/text_codec.hpp"

namespace ostrel {

namespace {

constexpr std::size_t kReservedBytes = 1024;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Widened before multiplying, so that a large number of seconds does not overflow int.
std::int64_t millisecondsOf(int seconds) {
  return std::int64_t{seconds} * 1000;
}

}  // namespace

HttpConnection::HttpConnection(platform::SocketHandle socket, platform::PeerAddress peer,
                               int timeoutSeconds, int compressionLevel)
    : socket_(socket),
      peer_(peer),
      clientAddress_(platform::addressText(peer)),
      configuredTimeout_(timeoutSeconds),
      timeout_(timeoutSeconds),
      compressionLevel_(compressionLevel) {}

HttpConnection::~HttpConnection() {
  platform::closeSocket(socket_);
}

HttpConnection::Progress HttpConnection::startReceive(std::int64_t nowMilliseconds) {
  // What came after the previous request is the start of this one.
  requestText_.clear();
  // The swap after the clear leaves leftover_ empty and moves the pipelined bytes without copying
  // them.
  requestText_.swap(leftover_);
  requestText_.reserve(kReservedBytes);
  response_.status = "200 OK";
  response_.headers.clear();
  response_.body.clear();
  response_.body.reserve(kReservedBytes);
  keepAlive_ = false;
  phase_ = Phase::kHead;
  scanned_ = 0;
  requestEnd_ = 0;
  discarded_ = 0;
  headStarted_ = !requestText_.empty();
  deadline_ = nowMilliseconds + millisecondsOf(timeout_);
  // Pipelined bytes may already hold a whole request, so this can return kComplete without a read
  // from the socket.
  if (requestText_.empty()) return Progress::kNeedMore;
  return frameHead(nowMilliseconds);
}

HttpConnection::Progress HttpConnection::received(std::string_view bytes,
                                                  std::int64_t nowMilliseconds) {
  bytesReceived_ += bytes.size();
  // The deadline is not moved here: frameHead set it once for the whole body, so a client sending
  // slowly cannot extend it.
  if (phase_ == Phase::kBody) return takeBody(bytes);
  if (!headStarted_) {
    // The whole head must arrive within the timeout of its first byte.
    headStarted_ = true;
    deadline_ = nowMilliseconds + millisecondsOf(timeout_);
  }
  requestText_.append(bytes);
  return frameHead(nowMilliseconds);
}

HttpConnection::Progress HttpConnection::frameHead(std::int64_t nowMilliseconds) {
  // The blank line may straddle two reads, so the search backs up three bytes. With 100 bytes
  // scanned and "\r\n\r" at their end, it resumes at 97 and finds the end once "\n" arrives.
  std::size_t headEnd = requestText_.find("\r\n\r\n", scanned_ >= 3 ? scanned_ - 3 : 0);
  if (headEnd == std::string::npos) {
    scanned_ = requestText_.size();
    // At the limit the code goes on with headEnd still npos: a POST then fails below, anything
    // else is passed on.
    if (requestText_.size() < kMaxRequestBytes) return Progress::kNeedMore;
  }
  if (!startsWith(requestText_, "POST")) {
    // A head without an end that reached the limit is handed on as it is.
    if (headEnd != std::string::npos) {
      // Copied before the resize, which would cut these bytes off. A request other than a POST
      // ends with its head, so whatever follows belongs to the next one.
      leftover_.assign(requestText_, headEnd + 4);
      requestText_.resize(headEnd + 4);
    }
    return Progress::kComplete;
  }

  std::optional<std::string_view> lengthText = headerValue(requestText_, "Content-Length");
  if (!lengthText) {
    logMessage("client error - malformed HTTP POST request (no Content-Length)\n");
    return Progress::kFailed;
  }
  std::uint64_t length = 0;
  for (char c : *lengthText) {
    if (c < '0' || c > '9') break;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however many digits come.
    // 2147483647 passes and 2147483648 fails.
    if (length > 0x7fffffffu) {
      logMessage("client error - malformed HTTP POST request (error parsing Content-Length)\n");
      return Progress::kFailed;
    }
  }
  if (headEnd == std::string::npos) {
    logMessage("client error - malformed HTTP POST request\n");
    return Progress::kFailed;
  }

  // The body has twice the timeout, counted from the end of the head.
  timeout_ = 2 * configuredTimeout_;
  deadline_ = nowMilliseconds + millisecondsOf(timeout_);
  phase_ = Phase::kBody;
  // The head's end, its four terminator bytes and the body: a head ending at 196 with a length of
  // 1000 gives 1200.
  requestEnd_ = headEnd + 4 + length;
  if (requestText_.size() > requestEnd_) {
    leftover_.assign(requestText_, static_cast<std::size_t>(requestEnd_));
    requestText_.resize(static_cast<std::size_t>(requestEnd_));
  }
  // Beyond the limit a body only earns the too-large page: it is read but not kept.
  const std::size_t keep = std::max(kMaxRequestBytes, headEnd + 4);
  // The head is kept whole even when it alone exceeds the limit. For a 200-byte head and a
  // 600000-byte body, 524288 bytes are kept and 75912 end up counted in discarded_.
  if (requestText_.size() > keep) {
    discarded_ += requestText_.size() - keep;
    requestText_.resize(keep);
  }
  // Kept and discarded bytes together are what has arrived of this request, so an oversized body
  // is still read to its end and the next request starts at the right byte.
  return requestText_.size() + discarded_ >= requestEnd_ ? Progress::kComplete
                                                         : Progress::kNeedMore;
}

// Splits the bytes three ways: up to requestEnd_ they belong to this body, of which only what fits
// under the limit is stored and the rest counted; bytes past it go to leftover_. With 100 missing
// and 150 given, 50 are left over.
HttpConnection::Progress HttpConnection::takeBody(std::string_view bytes) {
  const std::uint64_t have = requestText_.size() + discarded_;
  // The comparison keeps the unsigned subtraction from wrapping round.
  const std::uint64_t missing = requestEnd_ > have ? requestEnd_ - have : 0;
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(missing, bytes.size()));
  const std::size_t room =
      requestText_.size() < kMaxRequestBytes ? kMaxRequestBytes - requestText_.size() : 0;
  const std::size_t keep = std::min(take, room);
  requestText_.append(bytes.substr(0, keep));
  discarded_ += take - keep;
  if (take < bytes.size()) leftover_.append(bytes.substr(take));
  return requestText_.size() + discarded_ >= requestEnd_ ? Progress::kComplete
                                                         : Progress::kNeedMore;
}

void HttpConnection::processRequest(RequestHandler* handler, bool stopping) {
  setState(ConnectionState::kProcessing);
  const std::string& text = requestText_;
  const std::string path = requestPath(text);
  // Behind a trusted proxy the client is the one it names: that address is banned or not,
  // logged and recorded.
  if (trustedProxies_ == nullptr || trustedProxies_->empty()) {
    requestAddress_ = clientAddress_;
  } else {
    requestAddress_ = clientAddressOf(clientAddress_, text, *trustedProxies_);
  }
  const std::string& clientAddress = requestAddress_;

  std::string login;
  std::string md5;
  readCredentials(text, login, md5);
  const UserRecord user = handler != nullptr ? handler->checkUser(login, md5) : UserRecord{};

  if (std::optional<std::string_view> connection = headerValue(text, "Connection")) {
    if ((connection->find("Keep-Alive") != std::string_view::npos ||
         connection->find("keep-alive") != std::string_view::npos) &&
        !stopping) {
      keepAlive_ = true;
    }
  }

  const bool get = startsWith(text, "GET");
  const bool post = startsWith(text, "POST");
  // The ban comes before any dispatch, so a banned client gets response_ as isBanned leaves it,
  // whatever the method.
  if (handler != nullptr && handler->isBanned(response_, clientAddress)) {
    logMessage("Banned IP: %s\n", clientAddress.c_str());
  } else if ((get || post) && handler == nullptr) {
    response_.status = "500 Server Error";
  } else if (get) {
    std::optional<BDict> params = parseQuery(text);
    handler->serveGet(response_, clientAddress, path, params ? &*params : nullptr, user, text);
  } else if (post) {
    // takeBody stops storing exactly at the limit, so an oversized POST shows up as equal to it;
    // with ">" it would be parsed as a truncated form. The largest POST served has 524287 bytes.
    if (text.size() >= kMaxRequestBytes) {
      buildTooLargePage(user.login);
    } else {
      std::optional<BDict> params = parseQuery(text);
      std::optional<BList> parts = parseMultipart(text);
      handler->servePost(response_, clientAddress, path, params ? &*params : nullptr,
                         parts ? &*parts : nullptr, user, text);
    }
  } else {
    response_.status = "400 Bad Request";
  }
  // A handler may have asked for the stop (the admin panel's shutdown): its own connection
  // closes after the answer instead of holding the stop until it times out.
  if (keepAlive_ && globals().stopRequested.load()) keepAlive_ = false;

  // The loop that sends the response compresses it (startSend): "Connection" and
  // "Content-Length" join the head when it is laid out (appendHead).
  encoding_ =
      response_.body.empty() ? ContentEncoding::kNone : chooseEncoding(text, compressionLevel_);
  login_ = user.login;
  setState(ConnectionState::kResponseReady);
}

// The status stays 200, so only the page text tells the client that the POST was refused.
void HttpConnection::buildTooLargePage(const std::string& login) {
  const Globals& settings = globals();
  response_.status = "200 OK";
  response_.headers.setItem("Content-Type", "text/html; charset=" + settings.charset);
  std::string& body = response_.body;
  body += "<html>\n<head>\n<title>VORN POST Decoder</title>\n";
  if (!settings.styleSheet.empty()) {
    body += "<link rel=stylesheet type=\"text/css\" href=\"";
    body += settings.styleSheet;
    body += "\">\n";
  }
  body += "</head>\n<body>\n";
  if (!login.empty()) {
    body += "<p class=\"login\">You are logged in as ";
    body += htmlEscape(login);
    body += ". Click <a href=\"/login.html?logout=1\">here</a> to logout.</p>\n";
  } else {
    body +=
        "<p class=\"login\">You are not logged in. Click <a href=\"/login.html\">here</a> to "
        "login.</p>\n";
  }
  body += "<h3>POST Failed</h3>\n<p>The POST request is too large.</p>\n</body>\n</html>\n";
}

void HttpConnection::appendHead(std::string& out) const {
  // Room for the 20 digits of the largest 64-bit size and the terminator.
  char length[24];
  const int digits = std::snprintf(length, sizeof length, "%zu", response_.body.size());
  const AddedHeader added[] = {
      {"Connection", keepAlive_ ? "Keep-Alive" : "Close"},
      {"Content-Length", std::string_view(length, static_cast<std::size_t>(digits))},
  };
  appendResponseHead(response_, added, out);
}

void HttpConnection::startSend(std::int64_t nowMilliseconds) {
  // Must come before appendHead, which takes Content-Length from the body as it stands. Resetting
  // encoding_ keeps the body from being compressed twice.
  if (encoding_ != ContentEncoding::kNone) {
    compressBody(response_, encoding_, compressionLevel_);
    encoding_ = ContentEncoding::kNone;
  }
  output_.clear();
  appendHead(output_);
  output_ += response_.body;
  outputSent_ = 0;
  deadline_ = nowMilliseconds + millisecondsOf(timeout_);

  // The request line stays in requestText_ until the next request begins (startReceive).
  std::string_view requestLine;
  const std::size_t lineEnd = requestText_.find('\n');
  // Without a line end, as in a head cut off at the limit, the logged request line stays empty.
  if (lineEnd != std::string::npos) {
    requestLine = std::string_view(requestText_).substr(0, lineEnd);
    if (!requestLine.empty() && requestLine.back() == '\r') requestLine.remove_suffix(1);
  }
  // The status text starts with its code: "404 Not Found" gives 404.
  const int statusCode = std::atoi(response_.status.substr(0, 3).c_str());
  // Logged before the first byte goes out, so a transfer that breaks off still appears with its
  // full body size.
  logAccess(requestAddress_, login_, requestLine, statusCode, response_.body.size());
}

void HttpConnection::sent(std::size_t count, std::int64_t nowMilliseconds) {
  bytesSent_ += count;
  outputSent_ += count;
  // Unlike receiving, each bit of progress renews the deadline, so a large response may take
  // longer than one timeout as long as the client keeps reading.
  deadline_ = nowMilliseconds + millisecondsOf(timeout_);
}

}  // namespace ostrel
