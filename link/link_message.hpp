// The unit of exchange of the tracker link and its framing on the wire: the decimal length of
// the payload, a separator, the decimal type, a separator, then the payload bytes
// ("19|1|ServerLINK Ver. 0.1"). Any non-digit byte separates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

// Message types on the wire.
enum LinkMessageType : std::int32_t {
  kLinkVersion = 1,   // both ends, first: kLinkVersionText
  kLinkInfo = 2,      // primary: bencoded {"nonce": decimal digits}
  kLinkProof = 3,     // secondary: 16 raw bytes MD5(password ":" nonce)
  kLinkReady = 4,     // secondary, after the proof: empty
  kLinkAnnounce = 7,  // both ends after the handshake: a bencoded announce dictionary
  kLinkClose = 99,    // both ends, when closing a connected link themselves: empty
};

inline constexpr std::string_view kLinkVersionText = "ServerLINK Ver. 0.1";

// Largest payload a peer may declare, in bytes. A larger declared length is a framing error,
// so no receive buffer grows past this bound while it waits for a payload.
inline constexpr std::int64_t kLinkMaxPayload = 65536;
// Most digits a length or type field may have (leading zeros included): enough for any 32-bit
// value, and a run of digits without end cannot grow the buffer either.
inline constexpr std::size_t kLinkMaxFieldDigits = 10;

struct LinkMessage {
  std::int32_t type = 0;
  std::string payload;

  // The number of payload bytes, as the frame declares it.
  std::int32_t length() const { return static_cast<std::int32_t>(payload.size()); }
  bool operator==(const LinkMessage&) const = default;
};

// The bytes of one message on the wire.
std::string frameMessage(const LinkMessage& message);
void frameMessageTo(const LinkMessage& message, std::string& out);

enum class TakeResult {
  kIncomplete,           // no complete message at the start of the buffer yet
  kTaken,                // `message` holds the first message; `consumed` its bytes
  kUnexpectedCharacter,  // the buffer starts with a non-digit
  kTooLong,              // the declared length exceeds kLinkMaxPayload (or its field is too long)
  kBadType,              // the type field is too long for a 32-bit type
};

// Reads the first complete message of `buffer` (the bytes received and not yet taken). Pure:
// the caller drops the `consumed` bytes itself.
TakeResult takeMessage(std::string_view buffer, LinkMessage& message, std::size_t& consumed);

}  // namespace ostrel
