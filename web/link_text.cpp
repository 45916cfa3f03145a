#include "web/link_text.hpp"

#include "util/text_codec.hpp"

namespace ostrel {

void appendHashHex(std::string& out, std::string_view hash) {
  if (hash.size() != 20) {
    out += hashToHex(hash);  // logs the length
    return;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char byte : hash) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
}

void appendUrlEncoded(std::string& out, std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain || c == '!' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
}

bool isWebLink(std::string_view url) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (url.size() > scheme.size() && url.substr(0, scheme.size()) == scheme) return true;
  }
  return false;
}

}  // namespace ostrel
