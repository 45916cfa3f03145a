// The pieces of the link handshake that both ends compute: the primary's nonce and info
// message, and the secondary's password proof.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "link/link_message.hpp"

namespace ostrel {

// Digits of a nonce: a 64-bit draw from the operating system's random source, zero-padded.
inline constexpr std::size_t kLinkNonceDigits = 20;

// A fresh unpredictable nonce of kLinkNonceDigits decimal digits, or none when the system's
// random source fails.
std::optional<std::string> makeLinkNonce();

// The version message both ends send first.
LinkMessage versionMessage();
// The info message: the bencoding of {"nonce": nonce}.
LinkMessage infoMessage(std::string_view nonce);
// The 16 raw bytes of MD5 over password ":" nonce, or over the password alone without a nonce.
std::string linkProof(std::string_view password, const std::optional<std::string>& nonce);
// Equal byte strings, compared in a time that does not depend on where they differ.
bool sameProof(std::string_view expected, std::string_view received);

}  // namespace ostrel
