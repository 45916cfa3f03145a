/*
 * Converts byte strings between their raw, URL, HTML and hexadecimal forms, byte by byte and
 * without regard to the locale. For form encoding, HTML escaping and hash output the append
 * functions do the work, and the functions that return a string wrap them; urlDecode wraps
 * urlDecodeInto in the same way. Escapes and hexadecimal hashes are decoded through one lookup
 * table. Input of the wrong form is not reported by exception: the result is a marker word, an
 * empty string, a shortened text or the bytes as they were.
 */
#include "util/text_codec.hpp"

#include <array>
#include <cstdint>

#include "core/log.hpp"

namespace ostrel {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

bool isLetterOrDigit(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The value of every hexadecimal digit, -1 for every other byte.
constexpr std::array<std::int8_t, 256> kHexValues = [] {
  // Has an entry for each of the 256 byte values, so a lookup by unsigned char needs no range
  // check.
  std::array<std::int8_t, 256> values{};
  for (int c = 0; c < 256; ++c) {
    values[c] = c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
                : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
                : c >= 'A' && c <= 'F' ? static_cast<std::int8_t>(c - 'A' + 10)
                                       : std::int8_t{-1};
  }
  return values;
}();

// The value of one hexadecimal digit, or -1.
int hexValue(unsigned char c) {
  return kHexValues[c];
}

// Takes an unsigned char so that both indexes stay within 0 to 15; a negative char would index
// before the table. The byte 0x2f becomes "%2F".
void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 15];
}

}  // namespace

std::string urlEncodeForm(std::string_view bytes) {
  std::string out;
  // Enough when nothing needs escaping; the string grows by itself otherwise.
  out.reserve(bytes.size());
  appendUrlEncoded(out, bytes);
  return out;
}

void appendUrlEncoded(std::string& out, std::string_view bytes) {
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (isLetterOrDigit(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      switch (c) {
        case '!':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '-':
        case '.':
        case '_':
        case '~':
          out += ch;
          break;
        default:
          appendEscaped(out, c);
      }
    }
  }
}

std::string urlEncodeStrict(std::string_view bytes) {
  std::string out;
  // The worst case, every byte escaped to three characters, so the loop never reallocates.
  out.reserve(bytes.size() * 3);
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (isLetterOrDigit(c)) {
      out += ch;
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// Scans for the first "%" or "+" and returns `text` itself when there is none, leaving `buffer`
// untouched. Otherwise the result views `buffer` and lasts until that is next changed or
// destroyed. `text` must not lie inside `buffer`, which is resized and written while `text` is
// still being read.
std::string_view urlDecodeInto(std::string_view text, std::string& buffer) {
  std::size_t first = 0;
  while (first < text.size() && text[first] != '%' && text[first] != '+') ++first;
  if (first == text.size()) return text;
  buffer.resize(text.size());  // decoding never lengthens the text
  char* out = buffer.data();
  text.copy(out, first);
  std::size_t length = first;
  const char* in = text.data();
  const std::size_t size = text.size();
  std::size_t i = first;
  // While two bytes follow, every byte decodes without a branch on what it is (escapes and plain
  // bytes come mixed in a digest, which no branch predicts).
  for (; i + 2 < size;) {
    const char c = in[i];
    const int high = hexValue(static_cast<unsigned char>(in[i + 1]));
    const int low = hexValue(static_cast<unsigned char>(in[i + 2]));
    // -1 has all its bits set, so the OR is negative as soon as either digit is invalid.
    const bool escape = c == '%' && (high | low) >= 0;
    const char plain = c == '+' ? ' ' : c;
    out[length++] = escape ? static_cast<char>(high * 16 + low) : plain;
    // An invalid escape advances by one only, so the characters after its "%" are decoded in their
    // own right: "%%41" gives "%A".
    i += escape ? 3 : 1;
  }
  for (; i < size; ++i) {
    const char c = in[i];
    if (c == '%' && size - i >= 3) {
      const int high = hexValue(static_cast<unsigned char>(in[i + 1]));
      const int low = hexValue(static_cast<unsigned char>(in[i + 2]));
      if ((high | low) >= 0) {
        out[length++] = static_cast<char>(high * 16 + low);
        i += 2;
      } else {
        out[length++] = '%';  // not an escape: the following characters are walked as they are
      }
    } else if (c == '%') {
      // For "a%4" the loop above copies the "a"; the "%" then has one character after it, and the
      // result is "a".
      logMessage("error decoding escaped string - possible truncation, halting decode\n");
      break;
    } else {
      out[length++] = c == '+' ? ' ' : c;
    }
  }
  // `buffer` keeps the full size of `text`, so the view has to carry the decoded length.
  return std::string_view(buffer.data(), length);
}

std::string urlDecode(std::string_view bytes) {
  std::string buffer;
  // The copy is needed because the view may point into the local buffer.
  return std::string(urlDecodeInto(bytes, buffer));
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendHtmlEscaped(out, text);
  return out;
}

void appendHtmlEscaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    switch (ch) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\n':
        out += "<br>";
        break;
      case '\r':
        // The pair counts as one line break: skipping the line feed keeps "\r\n" from giving two
        // "<br>".
        if (i + 1 < text.size() && text[i + 1] == '\n') {
          out += "<br>";
          ++i;
        } else {
          out += ch;
        }
        break;
      default:
        out += ch;
    }
  }
}

std::string hashToHex(std::string_view hash) {
  std::string out;
  out.reserve(40);
  appendHashHex(out, hash);
  return out;
}

void appendHashHex(std::string& out, std::string_view hash) {
  // The marker goes into `out` like a hash would, so a caller that must tell the two apart has to
  // check the length itself.
  if (hash.size() != 20) {
    logMessage("error decoding hash - not of length 20\n");
    out += "error";
    return;
  }
  for (char ch : hash) {
    unsigned char c = static_cast<unsigned char>(ch);
    out += kLowerHex[c >> 4];
    out += kLowerHex[c & 15];
  }
}

std::string hexToHash(std::string_view hex) {
  if (hex.size() != 40) {
    logMessage("error encoding hash - not of length 40\n");
    return std::string();
  }
  std::string out;
  out.reserve(20);
  for (std::size_t i = 0; i < 40; i += 2) {
    int high = hexValue(static_cast<unsigned char>(hex[i]));
    int low = hexValue(static_cast<unsigned char>(hex[i + 1]));
    // One bad digit discards the whole result, so callers get 20 bytes or an empty string and can
    // test for failure with empty().
    if (high < 0 || low < 0) {
      logMessage("error encoding hash - not hexadecimal\n");
      return std::string();
    }
    // "4f" gives 4 * 16 + 15 = 79.
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

std::string toLower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace ostrel
