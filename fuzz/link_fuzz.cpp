// Fuzz target of the tracker link's framing: the input's first byte picks a chunk size, the
// rest arrives in chunks of that size the way a receive buffer fills, and messages are taken
// out as they complete. Taking them from the whole input at once must give the same messages
// and the same end; every message keeps the bounds and frames back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "link/link_message.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

struct Outcome {
  std::vector<ostrel::LinkMessage> messages;
  ostrel::TakeResult end = ostrel::TakeResult::kIncomplete;
  std::size_t leftOver = 0;
};

// Takes every complete message out of `buffer`; stops at the first framing error.
bool drain(std::string& buffer, Outcome& outcome) {
  std::size_t offset = 0;
  for (;;) {
    ostrel::LinkMessage message;
    std::size_t consumed = 0;
    const ostrel::TakeResult result =
        ostrel::takeMessage(std::string_view(buffer).substr(offset), message, consumed);
    if (result != ostrel::TakeResult::kTaken) {
      check(consumed == 0);
      buffer.erase(0, offset);
      outcome.end = result;
      return result == ostrel::TakeResult::kIncomplete;
    }
    check(consumed > 0 && consumed <= buffer.size() - offset);
    check(message.payload.size() <= static_cast<std::size_t>(ostrel::kLinkMaxPayload));
    // The canonical frame of a message reads back as that message, whole.
    const std::string frame = ostrel::frameMessage(message);
    ostrel::LinkMessage again;
    std::size_t againConsumed = 0;
    check(ostrel::takeMessage(frame, again, againConsumed) == ostrel::TakeResult::kTaken);
    check(again == message && againConsumed == frame.size());
    offset += consumed;
    outcome.messages.push_back(std::move(message));
  }
}

Outcome feed(std::string_view input, std::size_t chunk) {
  Outcome outcome;
  std::string buffer;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    buffer.append(input.substr(at, chunk));
    if (!drain(buffer, outcome)) break;
    // An incomplete message never holds more than its header and the largest payload.
    check(buffer.size() <=
          2 * ostrel::kLinkMaxFieldDigits + 2 + static_cast<std::size_t>(ostrel::kLinkMaxPayload));
  }
  outcome.leftOver = buffer.size();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  ostrel::setLogConsoleForTesting(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = static_cast<std::size_t>(data[0] % 64) + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = feed(input, input.size() + 1);
  const Outcome pieces = feed(input, chunk);
  check(whole.messages == pieces.messages);
  check(whole.end == pieces.end);
  if (whole.end == ostrel::TakeResult::kIncomplete) check(whole.leftOver == pieces.leftOver);
  return 0;
}
