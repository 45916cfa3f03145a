// Framing of link messages: the wire examples, every message split at every byte, and the
// bounds on what a peer may declare.
#include "link/link_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel {
namespace {

// Compares whole wire strings, so the length must be plain decimal and count payload bytes only:
// the four-byte binary payload gives "4|3|" plus those four bytes, eight in all. The explicit
// sizes in that row keep the zero byte, where a string built from the bare literal would end. A
// negative type keeps its minus sign.
TEST(LinkMessageTest, FramesAsLengthTypeAndPayload) {
  struct Row {
    const char* name;
    LinkMessage message;
    std::string wire;
  };
  const std::vector<Row> rows = {
      {"version", {kLinkVersion, "ServerLINK Ver. 0.1"}, "19|1|ServerLINK Ver. 0.1"},
      {"close", {kLinkClose, ""}, "0|99|"},
      {"ready", {kLinkReady, ""}, "0|4|"},
      {"binary_payload", {kLinkProof, std::string("\0|9\xff", 4)}, std::string("4|3|\0|9\xff", 8)},
      {"negative_type", {-5, "x"}, "1|-5|x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(frameMessage(row.message), row.wire);
  }
}

// One buffer and the outcome expected of it; rows that take nothing leave the last two fields at
// placeholders, which the test doesn't compare.
struct TakeRow {
  const char* name;
  std::string buffer;
  TakeResult result;
  LinkMessage message;   // when taken
  std::size_t consumed;  // when taken
};

// Separates buffers that more bytes could complete (kIncomplete) from those refused at once. A
// length of 65536 is still waited for and 65537 is refused. A number field may hold ten digits, so
// "0000000002" passes, but eleven digits are too long even when their value is 1. For "5x7yabcde"
// the count is one digit, a separator, one digit, a separator and five payload bytes: nine.
TEST(LinkMessageTest, TakesTheFirstMessageOfTheBuffer) {
  const std::vector<TakeRow> rows = {
      {"version", "19|1|ServerLINK Ver. 0.1", TakeResult::kTaken, {1, "ServerLINK Ver. 0.1"}, 24},
      {"close", "0|99|", TakeResult::kTaken, {99, ""}, 5},
      {"any_non_digit_separates", "5x7yabcde", TakeResult::kTaken, {7, "abcde"}, 9},
      {"empty_type_is_zero", "1||z", TakeResult::kTaken, {0, "z"}, 4},
      {"only_the_first_message", "1|7|a1|7|b", TakeResult::kTaken, {7, "a"}, 5},
      {"leading_zeros", "0000000002|0000000007|ab", TakeResult::kTaken, {7, "ab"}, 24},
      {"largest_payload_declared", "65536|7|", TakeResult::kIncomplete, {}, 0},
      {"empty", "", TakeResult::kIncomplete, {}, 0},
      {"digits_only", "19", TakeResult::kIncomplete, {}, 0},
      {"no_type_end", "19|1", TakeResult::kIncomplete, {}, 0},
      {"payload_short", "19|1|Server", TakeResult::kIncomplete, {}, 0},
      {"starts_with_separator", "|1|x", TakeResult::kUnexpectedCharacter, {}, 0},
      {"starts_with_minus", "-1|7|", TakeResult::kUnexpectedCharacter, {}, 0},
      {"starts_with_text", "GET / HTTP/1.1\r\n", TakeResult::kUnexpectedCharacter, {}, 0},
      {"length_above_bound", "65537|7|", TakeResult::kTooLong, {}, 0},
      {"length_bomb", "4294967296|7|", TakeResult::kTooLong, {}, 0},
      {"endless_length_digits", std::string(11, '9'), TakeResult::kTooLong, {}, 0},
      {"length_field_too_long", "00000000001|7|a", TakeResult::kTooLong, {}, 0},
      {"type_above_32_bits", "0|2147483648|", TakeResult::kBadType, {}, 0},
      {"endless_type_digits", "0|" + std::string(11, '7'), TakeResult::kBadType, {}, 0},
  };
  for (const TakeRow& row : rows) {
    SCOPED_TRACE(row.name);
    LinkMessage message;
    // Starts at a value no row expects, so the zero checked after a failed take must have been
    // written by takeMessage.
    std::size_t consumed = 99;
    EXPECT_EQ(takeMessage(row.buffer, message, consumed), row.result);
    if (row.result == TakeResult::kTaken) {
      EXPECT_EQ(message, row.message);
      EXPECT_EQ(consumed, row.consumed);
    } else {
      EXPECT_EQ(consumed, 0u);
    }
  }
}

// Takes every message out of `buffer` fed in pieces of `chunk` bytes, the way a receive buffer
// fills.
std::vector<LinkMessage> takeInChunks(const std::string& wire, std::size_t chunk) {
  std::vector<LinkMessage> messages;
  std::string buffer;
  for (std::size_t at = 0; at < wire.size(); at += chunk) {
    // The last piece may be shorter than chunk, as append stops at the end of wire.
    buffer.append(wire, at, chunk);
    // One piece can complete several messages, so the buffer is drained before the next piece is
    // added.
    for (;;) {
      LinkMessage message;
      std::size_t consumed = 0;
      const TakeResult result = takeMessage(buffer, message, consumed);
      if (result != TakeResult::kTaken) {
        EXPECT_EQ(result, TakeResult::kIncomplete);
        break;
      }
      // Without this the next take would return the same message again.
      buffer.erase(0, consumed);
      messages.push_back(std::move(message));
    }
  }
  // Bytes left here would belong to a message that never became complete.
  EXPECT_TRUE(buffer.empty());
  return messages;
}

TEST(LinkMessageTest, EveryMessageSplitAtEveryByteGivesTheSameMessages) {
  const std::vector<LinkMessage> messages = {
      {kLinkVersion, "ServerLINK Ver. 0.1"},
      {kLinkInfo, "d5:nonce20:01234567890123456789e"},
      {kLinkProof, std::string("\x01\x02\0\xff|9|0123456789a", 16)},
      {kLinkReady, ""},
      {kLinkAnnounce, "d9:info_hash20:aaaaaaaaaaaaaaaaaaaa2:ip8:10.0.0.14:porti6881ee"},
      {kLinkClose, ""},
  };
  for (const LinkMessage& message : messages) {
    const std::string wire = frameMessage(message);
    // Both halves are non-empty: "0|99|" is five bytes and is split at 1 to 4. Every such first
    // half must be incomplete rather than an error, or a slow sender would be dropped.
    for (std::size_t split = 1; split < wire.size(); ++split) {
      SCOPED_TRACE(wire + " split at " + std::to_string(split));
      std::string buffer = wire.substr(0, split);
      LinkMessage taken;
      std::size_t consumed = 0;
      EXPECT_EQ(takeMessage(buffer, taken, consumed), TakeResult::kIncomplete);
      buffer += wire.substr(split);
      ASSERT_EQ(takeMessage(buffer, taken, consumed), TakeResult::kTaken);
      EXPECT_EQ(taken, message);
      EXPECT_EQ(consumed, wire.size());
    }
  }
  std::string all;
  for (const LinkMessage& message : messages) all += frameMessage(message);
  // Runs from single bytes to the whole stream in one piece, so message borders fall at the edges
  // of pieces as well as inside them.
  for (std::size_t chunk = 1; chunk <= all.size(); ++chunk) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    EXPECT_EQ(takeInChunks(all, chunk), messages);
  }
}

}  // namespace
}  // namespace ostrel
