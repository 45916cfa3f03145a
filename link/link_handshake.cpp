// Nonce, info message and password proof of the link handshake.
#include "link/link_handshake.hpp"

#include <cstdint>

#include "bencode/bcodec.hpp"
#include "bencode/bvalue.hpp"
#include "platform/random.hpp"
#include "util/md5.hpp"

namespace ostrel {

// Computes the handshake values: the primary sends a nonce as digits, the secondary answers with a
// digest over password and nonce, and the primary recomputes it with linkProof and compares with
// sameProof.
std::optional<std::string> makeLinkNonce() {
  std::uint64_t draw = 0;
  if (!platform::systemRandomBytes(&draw, sizeof draw)) return std::nullopt;
  std::string digits(kLinkNonceDigits, '0');
  // Fills from the right, so 42 becomes eighteen zeros and 42; the largest 64-bit value has
  // exactly 20 digits.
  for (std::size_t i = kLinkNonceDigits; i-- > 0 && draw != 0; draw /= 10) {
    digits[i] = static_cast<char>('0' + draw % 10);
  }
  return digits;
}

LinkMessage versionMessage() {
  return {kLinkVersion, std::string(kLinkVersionText)};
}

LinkMessage infoMessage(std::string_view nonce) {
  BDict info;
  info.setItem("nonce", BString(nonce));
  return {kLinkInfo, encode(info)};
}

std::string linkProof(std::string_view password, const std::optional<std::string>& nonce) {
  std::string text(password);
  if (nonce) text.append(":").append(*nonce);
  return md5Of(text);
}

bool sameProof(std::string_view expected, std::string_view received) {
  if (expected.size() != received.size()) return false;
  // Gathers the differing bits of all bytes, with no early exit.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(expected[i] ^ received[i]);
  }
  return difference == 0;
}

}  // namespace ostrel
