#include "http/request_parser.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

#include "core/globals.hpp"
#include "core/log.hpp"
#include "util/password_digest.hpp"
#include "util/text_codec.hpp"

namespace ostrel {
namespace {

constexpr std::size_t npos = std::string_view::npos;

const char kMalformedRequest[] = "error decoding HTTP request - malformed request\n";

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// The white space atoi skips.
bool isSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Overwrites bytes that held a password before they are released.
void wipe(std::string& bytes) {
  volatile char* data = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) data[i] = 0;
  bytes.clear();
}

struct HeaderField {
  std::string_view value;  // without the blanks around it
  bool terminated;         // the line ended in a line end
};

// Looks for the header line "name:" (any case) among `lines`, which run from the first header
// line to the first empty line or the end of the text. A line ends at LF, the CR before it
// dropped.
std::optional<HeaderField> findHeader(std::string_view lines, std::string_view name) {
  std::size_t pos = 0;
  while (pos < lines.size()) {
    std::size_t lineFeed = lines.find('\n', pos);
    bool terminated = lineFeed != npos;
    std::string_view line = lines.substr(pos, terminated ? lineFeed - pos : npos);
    if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the end of the header lines
    if (line.size() > name.size() && line[name.size()] == ':' &&
        equalsNoCase(line.substr(0, name.size()), name)) {
      return HeaderField{trimBlanks(line.substr(name.size() + 1)), terminated};
    }
    if (!terminated) break;
    pos = lineFeed + 1;
  }
  return std::nullopt;
}

// The header lines of a request: everything after the request line.
std::string_view headerLines(std::string_view request) {
  std::size_t lineFeed = request.find('\n');
  return lineFeed == npos ? std::string_view() : request.substr(lineFeed + 1);
}

// The request line without its line end.
std::string_view requestLine(std::string_view request) {
  return request.substr(0, request.find('\n'));
}

// A decimal number read like atoi: leading white space, an optional sign, digits up to the
// first other character; 0 without digits; clamped to [min, max].
std::int64_t readNumber(std::string_view text, std::int64_t min, std::int64_t max) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::uint64_t limit =
      negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (value > (limit - digit) / 10) return negative ? min : max;
    value = value * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(value);
  return value == limit ? min : -static_cast<std::int64_t>(value);
}

// The number of bytes `wanted` in `text`, counted eight bytes at a time.
std::size_t countByte(std::string_view text, char wanted) {
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
  const std::uint64_t pattern = 0x0101010101010101ull * static_cast<unsigned char>(wanted);
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    const std::uint64_t x = word ^ pattern;  // a zero byte where `wanted` was
    // The high bit of exactly the zero bytes of x.
    const std::uint64_t zeros = ~(((x & kLow7) + kLow7) | x | kLow7);
    count += static_cast<std::size_t>(((zeros >> 7) * 0x0101010101010101ull) >> 56);
  }
  for (; i < text.size(); ++i) count += text[i] == wanted;
  return count;
}

enum class ParamKind { kString, kInt, kLong };

ParamKind paramKind(std::string_view key) {
  switch (key.size()) {
    case 4:
      if (key == "sort" || key == "page") return ParamKind::kInt;
      if (key == "port" || key == "left") return ParamKind::kLong;
      break;
    case 7:
      if (key == "numwant") return ParamKind::kInt;
      break;
    case 8:
      if (key == "num_want") return ParamKind::kInt;
      if (key == "uploaded") return ParamKind::kLong;
      break;
    case 10:
      if (key == "downloaded") return ParamKind::kLong;
      break;
    default:
      break;
  }
  return ParamKind::kString;
}

void storeParam(BDict& params, std::string_view key, std::string_view value) {
  switch (paramKind(key)) {
    case ParamKind::kInt: {
      auto number = readNumber(value, std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max());
      params.setItem(key, BInt(static_cast<std::int32_t>(number)));
      break;
    }
    case ParamKind::kLong:
      params.setItem(key, BLong(readNumber(value, std::numeric_limits<std::int64_t>::min(),
                                           std::numeric_limits<std::int64_t>::max())));
      break;
    case ParamKind::kString:
      params.setItem(key, value);
      break;
  }
}

// A quoted value longer than one byte loses its first and last bytes.
std::string_view unquote(std::string_view value) {
  if (value.size() > 1 && value.front() == '"') return value.substr(1, value.size() - 2);
  return value;
}

// The "boundary" parameter of a Content-Type value, unquoted; empty when there is none.
std::string_view boundaryParameter(std::string_view contentType) {
  constexpr std::string_view kName = "boundary=";
  while (!contentType.empty()) {
    std::size_t semicolon = contentType.find(';');
    std::string_view piece = trimBlanks(contentType.substr(0, semicolon));
    if (piece.size() > kName.size() && equalsNoCase(piece.substr(0, kName.size()), kName)) {
      std::string_view boundary = piece.substr(kName.size());
      if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
        boundary = boundary.substr(1, boundary.size() - 2);
      }
      return boundary;
    }
    if (semicolon == npos) break;
    contentType.remove_prefix(semicolon + 1);
  }
  return {};
}

// The attributes of a Content-Disposition value. Pieces are split at the semicolons outside
// double quotes, so a file name may hold one; a piece without "=" (the leading "form-data")
// is skipped.
BDict dispositionAttributes(std::string_view value) {
  BDict attributes;
  while (!value.empty()) {
    std::size_t end = 0;
    bool quoted = false;
    while (end < value.size() && (quoted || value[end] != ';')) {
      if (value[end] == '"') quoted = !quoted;
      ++end;
    }
    std::string_view piece = value.substr(0, end);
    value.remove_prefix(end == value.size() ? end : end + 1);
    std::size_t equals = piece.find('=');
    if (equals == npos) continue;
    std::size_t start = 0;
    while (start < equals && isBlank(piece[start])) ++start;
    attributes.setItem(piece.substr(start, equals - start), unquote(piece.substr(equals + 1)));
  }
  return attributes;
}

}  // namespace

std::optional<std::string_view> headerValue(std::string_view request, std::string_view name) {
  std::optional<HeaderField> field = findHeader(headerLines(request), name);
  if (!field || !field->terminated) return std::nullopt;
  return field->value;
}

std::vector<std::string_view> headerValues(std::string_view request, std::string_view name) {
  std::vector<std::string_view> values;
  std::string_view lines = headerLines(request);
  while (std::optional<HeaderField> field = findHeader(lines, name)) {
    if (!field->terminated) break;
    values.push_back(field->value);
    // The search goes on after the line that held this value.
    const std::size_t lineFeed =
        lines.find('\n', static_cast<std::size_t>(field->value.data() - lines.data()));
    lines.remove_prefix(lineFeed + 1);
  }
  return values;
}

std::string requestPath(std::string_view request) {
  std::string_view line = requestLine(request);
  std::size_t first = line.find(' ');
  if (first == npos) return {};
  std::size_t second = line.find(' ', first + 1);
  if (second == npos) return {};
  std::string_view target = line.substr(first + 1, second - first - 1);
  return std::string(target.substr(0, target.find('?')));
}

std::optional<BDict> parseQuery(std::string_view request) {
  std::string_view line = requestLine(request);
  std::size_t first = line.find(' ');
  if (first == npos) {
    logMessage(kMalformedRequest);
    return std::nullopt;
  }
  line.remove_prefix(first + 1);
  // The request target ends at the next blank; without one the last parameter is not taken.
  std::size_t targetEnd = line.find(' ');
  bool terminated = targetEnd != npos;
  std::string_view target = line.substr(0, targetEnd);
  std::size_t question = target.find('?');
  if (question == npos && !terminated) {
    logMessage(kMalformedRequest);
    return std::nullopt;
  }
  BDict params;
  if (question == npos) return params;

  std::string_view query = target.substr(question + 1);
  params.reserve(1 + countByte(query, '&'));
  // Escaped keys and values are decoded into buffers that keep their room from one request to
  // the next (an escaped info hash is 60 bytes: a new buffer would be an allocation per request).
  thread_local std::string keyBuffer;
  thread_local std::string valueBuffer;
  while (true) {
    std::size_t ampersand = query.find('&');
    bool last = ampersand == npos;
    std::string_view piece = query.substr(0, ampersand);
    std::size_t equals = piece.find('=');
    if (equals == npos) {
      if (last) {
        logMessage("error decoding HTTP request - found parameter key without value\n");
        return params;
      }
      query.remove_prefix(ampersand + 1);  // a key without "=" in the middle is skipped
      continue;
    }
    if (last && !terminated) {
      logMessage("error decoding HTTP request - parameter list is not terminated correctly\n");
      return params;
    }
    std::string_view key = urlDecodeInto(piece.substr(0, equals), keyBuffer);
    std::string_view value = urlDecodeInto(piece.substr(equals + 1), valueBuffer);
    storeParam(params, key, value);
    if (last) return params;
    query.remove_prefix(ampersand + 1);
  }
}

std::optional<BDict> parseCookies(std::string_view request) {
  std::optional<HeaderField> field = findHeader(headerLines(request), "Cookie");
  if (!field) return std::nullopt;
  if (!field->terminated) {
    logMessage(kMalformedRequest);
    return std::nullopt;
  }
  std::string_view text = field->value;
  BDict cookies;
  std::string nameBuffer;
  std::string valueBuffer;
  while (true) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    std::size_t semicolon = text.find(';');
    std::string_view pair = text.substr(0, semicolon);
    std::size_t equals = pair.find('=');
    if (equals == npos) {
      logMessage(kMalformedRequest);
      return std::nullopt;
    }
    std::string_view name = urlDecodeInto(pair.substr(0, equals), nameBuffer);
    std::string_view value = unquote(urlDecodeInto(pair.substr(equals + 1), valueBuffer));
    cookies.setItem(name, value);
    if (semicolon == npos) return cookies;
    text.remove_prefix(semicolon + 1);
  }
}

bool base64Decode(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  std::size_t padding = text.find('=');
  if (padding != npos) {
    if (padding + 3 < text.size()) return false;
    for (std::size_t i = padding; i < text.size(); ++i) {
      if (text[i] != '=') return false;
    }
    text = text.substr(0, padding);
  }
  out.reserve(text.size() / 4 * 3 + 3);  // no reallocation leaves copies of the bytes behind
  std::uint32_t bits = 0;
  int bitCount = 0;
  for (char c : text) {
    int sextet;
    if (c >= 'A' && c <= 'Z') {
      sextet = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      sextet = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      sextet = c - '0' + 52;
    } else if (c == '+') {
      sextet = 62;
    } else if (c == '/') {
      sextet = 63;
    } else {
      wipe(out);
      return false;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(sextet);
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      std::uint32_t byte = (bits >> bitCount) & 0xff;
      if (byte > 127) {
        wipe(out);
        return false;
      }
      out += static_cast<char>(byte);
    }
  }
  std::size_t nul = out.find('\0');
  if (nul != npos) {
    volatile char* tail = out.data();
    for (std::size_t i = nul; i < out.size(); ++i) tail[i] = 0;
    out.resize(nul);
  }
  return true;
}

bool parseBasicAuth(std::string_view request, std::string& login, std::string& md5) {
  login.clear();
  md5.clear();
  std::optional<HeaderField> field = findHeader(headerLines(request), "Authorization");
  if (!field) return false;
  std::string_view value = field->value;
  constexpr std::string_view kScheme = "Basic";
  if (value.size() < kScheme.size() || !equalsNoCase(value.substr(0, kScheme.size()), kScheme) ||
      (value.size() > kScheme.size() && !isBlank(value[kScheme.size()]))) {
    return false;  // another scheme
  }
  if (!field->terminated) {
    logMessage(kMalformedRequest);
    return false;
  }
  std::string decoded;
  if (!base64Decode(trimBlanks(value.substr(kScheme.size())), decoded)) {
    logMessage("error decoding base64\n");
    return false;
  }
  std::size_t colon = decoded.find(':');
  if (colon == npos) {
    logMessage(kMalformedRequest);
    wipe(decoded);
    return false;
  }
  login.assign(decoded, 0, colon);
  md5 = passwordDigest(login, std::string_view(decoded).substr(colon + 1));
  wipe(decoded);
  return true;
}

void readCredentials(std::string_view request, std::string& login, std::string& md5) {
  parseBasicAuth(request, login, md5);
  if (!login.empty() && !md5.empty()) return;
  if (std::optional<BDict> cookies = parseCookies(request)) {
    const BString* cookieLogin = cookies->getString("login");
    const BString* cookieMd5 = cookies->getString("md5");
    if (cookieLogin != nullptr && cookieMd5 != nullptr) {
      login = cookieLogin->getValue();
      md5 = cookieMd5->getValue();
    }
  }
}

std::optional<BList> parseMultipart(std::string_view request) {
  std::optional<HeaderField> contentType = findHeader(headerLines(request), "Content-Type");
  if (!contentType || !contentType->terminated) return std::nullopt;
  std::string_view boundary = boundaryParameter(contentType->value);
  if (boundary.empty()) return std::nullopt;
  std::size_t headEnd = request.find("\r\n\r\n");
  if (headEnd == npos) return std::nullopt;
  std::string_view body = request.substr(headEnd + 4);

  BList parts;
  std::size_t searchFrom = 0;
  while (true) {
    std::size_t found = body.find(boundary, searchFrom);
    if (found == npos) return parts;
    std::size_t after = found + boundary.size();
    if (body.substr(after, 2) == "--") return parts;  // the closing delimiter
    std::size_t partStart = after + 2;                // after the delimiter's CR LF
    std::size_t next = partStart > body.size() ? npos : body.find(boundary, partStart);
    if (next == npos) {
      logMessage("error decoding HTTP POST request - unexpected end of request\n");
      return std::nullopt;
    }
    // The part ends before the CR LF and the "--" that lead the next delimiter.
    std::size_t partEnd = next >= partStart + 4 ? next - 4 : partStart;
    std::string_view part = body.substr(partStart, partEnd - partStart);

    std::optional<HeaderField> disposition = findHeader(part, "Content-Disposition");
    if (!disposition) {
      logMessage("error decoding HTTP POST request - couldn't find Content-Disposition\n");
      return std::nullopt;
    }
    if (!disposition->terminated) {
      logMessage("error decoding HTTP POST request - malformed Content-Disposition\n");
      return std::nullopt;
    }
    std::size_t dataStart = part.find("\r\n\r\n");
    if (dataStart == npos) {
      logMessage("error decoding HTTP POST request - malformed segment\n");
      return std::nullopt;
    }
    BDict entry;
    entry.setItem("disposition", dispositionAttributes(disposition->value));
    entry.setItem("data", part.substr(dataStart + 4));
    parts.addItem(std::move(entry));
    searchFrom = partStart;
  }
}

}  // namespace ostrel
