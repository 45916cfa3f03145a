// The encoder, the lenient positional decoder with its messages, and whole-file load and save.
#include "bencode/bcodec.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace ostrel {
namespace {

// Most checks come from one table of encoded inputs, each with the text its result encodes back to
// and the messages it logs. The decoding test runs the inputs through decode(), and the round-trip
// test uses the canonical texts of the same rows a second time. The other tests cover the nesting
// limit, the encoder and files in a scratch directory. Taking the captured messages also empties
// the capture, so each check sees just what was logged since the last one. This constant marks a
// row whose input gives no value.
constexpr const char* kNone = "<none>";

// The messages are listed in the order they are logged, and an empty list means that nothing may
// be logged. Decoding starts at the given position.
struct DecodeRow {
  const char* name;
  std::string input;
  std::string canonical;  // encode() of the result, or kNone
  std::vector<std::string> messages;
  std::size_t position = 0;
};

// A container that fails logs its own line after that of the element that made it fail, so the
// messages read from the inside out: "d1:al5" reports the missing colon, then the list, then the
// dictionary.
const char* const kListMessage =
    "error decoding list - error decoding list item, discarding list\n";
const char* const kKeyMessage =
    "error decoding dictionary - error decoding key, discarding dictionary\n";
const char* const kValueMessage =
    "error decoding dictionary - error decoding value, discarding dictionary\n";
const char* const kNoE = "error decoding long - couldn't find \"e\", halting decode\n";
const char* const kNoColon = "error decoding string - couldn't find \":\", halting decode\n";
const char* const kOutOfRange = "error decoding - out of range\n";
const char* const kTooDeep = "error decoding - nesting too deep, halting decode\n";

// nested(2) gives "llee". The text is already canonical, so it serves as both input and expected
// output.
std::string nested(int depth) {
  return std::string(depth, 'l') + std::string(depth, 'e');
}

// In the row where a repeated key shifts what follows, the inner dictionary takes 14 bytes but its
// canonical form just 8. The list therefore goes on at 1 + 8 = 9, where it finds a colon,
// character 58.
const std::vector<DecodeRow>& decodeRows() {
  static const std::vector<DecodeRow> rows = {
      {"integer", "i42e", "i42e", {}},
      {"negative_integer", "i-3e", "i-3e", {}},
      {"integer_with_plus_and_blanks", "i \t+17e", "i17e", {}},
      {"integer_trailing_junk_ignored", "i12abe", "i12e", {}},
      {"integer_leading_zeros", "i007e", "i7e", {}},
      {"integer_without_digits_is_zero", "ie", "i0e", {}},
      {"integer_sign_only_is_zero", "i-e", "i0e", {}},
      {"integer_largest", "i9223372036854775807e", "i9223372036854775807e", {}},
      {"integer_smallest", "i-9223372036854775808e", "i-9223372036854775808e", {}},
      {"integer_above_64_bits_clamps", "i99999999999999999999e", "i9223372036854775807e", {}},
      {"integer_below_64_bits_clamps", "i-99999999999999999999e", "i-9223372036854775808e", {}},
      {"integer_missing_e", "i5", kNone, {kNoE}},
      {"string", "4:spam", "4:spam", {}},
      {"empty_string", "0:", "0:", {}},
      {"string_cut_short", "5:ab", "2:ab", {}},
      {"string_any_separator", "3xabc", "3:abc", {}},
      {"string_huge_length_takes_the_rest", "99999999999999999999999:abc", "3:abc", {}},
      {"string_missing_colon", "12", kNone, {kNoColon}},
      {"list", "l4:spami1ee", "l4:spami1ee", {}},
      {"list_without_end", "li1e", "li1ee", {}},
      {"list_empty", "le", "le", {}},
      {"list_bad_item",
       "li1exe",
       kNone,
       {"error decoding - found unexpected character 120, halting decode\n", kListMessage}},
      {"dict_sorted", "d1:bi1e1:ai2ee", "d1:ai2e1:bi1ee", {}},
      {"dict_repeated_key_last_wins", "d1:ai1e1:ai2ee", "d1:ai2ee", {}},
      {"dict_integer_key", "di1ei2ee", kNone, {kKeyMessage}},
      {"dict_key_without_value_dropped", "d1:ai1e1:b", "d1:ai1ee", {}},
      {"dict_bad_value", "d1:ai5", kNone, {kNoE, kValueMessage}},
      // The list moves past the dictionary by its canonical length, which lost the first
      // entry, and lands inside the dictionary's bytes.
      {"dict_repeated_key_shifts_what_follows",
       "ld1:ai1e1:ai2eei7ee",
       kNone,
       {"error decoding - found unexpected character 58, halting decode\n", kListMessage}},
      {"one_line_per_level", "d1:al5", kNone, {kNoColon, kListMessage, kValueMessage}},
      {"unexpected_character",
       "x",
       kNone,
       {"error decoding - found unexpected character 120, halting decode\n"}},
      {"unexpected_high_byte_is_signed",
       "\xff",
       kNone,
       {"error decoding - found unexpected character -1, halting decode\n"}},
      {"empty_input", "", kNone, {kOutOfRange}},
      {"position_past_end", "i1e", kNone, {kOutOfRange}, 3},
      {"position_inside", "xxi9e", "i9e", {}, 2},
      {"trailing_bytes_ignored", "i1ejunk", "i1e", {}},
      {"nesting_at_limit", nested(kMaxDecodeDepth), nested(kMaxDecodeDepth), {}},
  };
  return rows;
}

TEST(DecodeTest, Table) {
  testing::LogCapture log;
  for (const DecodeRow& row : decodeRows()) {
    SCOPED_TRACE(row.name);
    BValue value = decode(row.input, row.position);
    // A missing value is turned into its mark before encode() is reached, so that one comparison
    // serves both outcomes.
    EXPECT_EQ(value.isNone() ? std::string(kNone) : encode(value), row.canonical);
    EXPECT_EQ(log.take(), row.messages);
  }
}

TEST(DecodeTest, NonCanonicalElementShiftsWhatFollows) {
  // A container moves past each element by its canonical length: "i+1e" counts as "i1e", so
  // the list goes on one byte early, at the "e" of the integer, and ends there.
  BValue value = decode("li+1ei2ee");
  EXPECT_EQ(encode(value), "li1ee");
}

TEST(DecodeTest, NestingBeyondTheLimitFails) {
  testing::LogCapture log;
  BValue value = decode(nested(kMaxDecodeDepth + 1));
  EXPECT_TRUE(value.isNone());
  std::vector<std::string> messages = log.take();
  // The innermost list reports the depth, and each of the kMaxDecodeDepth lists around it adds its
  // own line.
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kMaxDecodeDepth) + 1);
  EXPECT_EQ(messages.front(), kTooDeep);
  EXPECT_EQ(messages.back(), kListMessage);

  // Far deeper input fails the same way and does not exhaust the stack.
  EXPECT_TRUE(decode(std::string(1'000'000, 'l')).isNone());
  // Here each dictionary stands where the key of the one before it belongs, so the limit has to
  // hold for keys as well.
  EXPECT_TRUE(decode(std::string(1'000'000, 'd')).isNone());
}

TEST(DecodeTest, ManyIntegersSharingOneDistantEndStayFast) {
  // Each "i" searches for its "e"; the decoder remembers the last search.
  std::string input = "l";
  for (int i = 0; i < 200'000; ++i) input += "i1";
  input += "e";
  decode(input);
}

TEST(EncodeTest, DictionaryOutputIsInKeyOrder) {
  BDict dict;
  dict.setItem("b", BInt(1));
  dict.setItem("a", BLong(-2));
  // setItem() gives access to the stored value, so the list is filled inside the dictionary.
  BList& list = *dict.setItem("c", BList()).asList();
  // The explicit length keeps the zero byte; a plain literal would end before it.
  list.addItem(BString(std::string_view("\0x", 2)));
  list.addItem(BDict());
  // The 26 counts the zero byte too, at which the expected text would otherwise stop.
  EXPECT_EQ(encode(dict), std::string("d1:ai-2e1:bi1e1:cl2:\0xdeee", 26));
  std::string out = "prefix:";
  encodeTo(dict, out);
  // encodeTo() appends and must leave what the string already holds.
  EXPECT_EQ(out.substr(0, 8), "prefix:d");
}

TEST(EncodeTest, RoundTripsKeepTheEncodedLength) {
  for (const DecodeRow& row : decodeRows()) {
    if (row.canonical == kNone) continue;
    SCOPED_TRACE(row.name);
    BValue value = decode(row.canonical);
    EXPECT_EQ(encode(value), row.canonical);
    // The decoder steps over the elements of a container by this length, so it has to equal the
    // number of bytes written.
    EXPECT_EQ(value.encodedLength(), row.canonical.size());
  }
}

class CodecFileTest : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return scratch_.file(name); }
  void write(const char* name, const std::string& bytes) const {
    testing::writeBytes(path(name), bytes);
  }

  testing::TempDir scratch_;
  // Members are initialized in the order of their declaration, so this has to stay below scratch_,
  // whose path it reads.
  const std::filesystem::path directory_{scratch_.path()};
  testing::LogCapture log_;
};

TEST_F(CodecFileTest, SaveAndLoad) {
  BDict dict;
  dict.setItem("peers", BList()).asList()->addItem(BString("peer"));
  ASSERT_TRUE(encodeToFile(dict, path("state.vorn")));
  EXPECT_EQ(encode(decodeFile(path("state.vorn"))), "d5:peersl4:peeree");
  EXPECT_EQ(loadDictFile(path("state.vorn")).size(), 1u);
  // Replacing leaves no temporary file behind.
  ASSERT_TRUE(encodeToFile(BInt(1), path("state.vorn")));
  // The directory holds one entry, the file itself, even after it was written twice.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory_),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_TRUE(log_.take().empty());
}

TEST_F(CodecFileTest, Failures) {
  std::string missing = path("missing.vorn");
  EXPECT_TRUE(decodeFile(missing).isNone());
  EXPECT_EQ(log_.take(), std::vector<std::string>{"error decoding file - unable to open " +
                                                  missing + " for reading\n"});

  // An empty file can be opened, so the complaint comes from the decoder and not from the file
  // access.
  write("empty.vorn", "");
  EXPECT_TRUE(decodeFile(path("empty.vorn")).isNone());
  EXPECT_EQ(log_.take(), std::vector<std::string>{kOutOfRange});

  // A file that holds a list decodes without error but is no dictionary: the caller gets an empty
  // one and no message. An empty path is treated the same way.
  write("list.vorn", "le");
  EXPECT_TRUE(loadDictFile(path("list.vorn")).isEmpty());
  EXPECT_TRUE(loadDictFile("").isEmpty());
  EXPECT_TRUE(log_.take().empty());

  // The parent directory does not exist, so opening the file for writing has to fail.
  std::string unwritable = path("no-such-dir/state.vorn");
  EXPECT_FALSE(encodeToFile(BInt(1), unwritable));
  EXPECT_EQ(log_.take(), std::vector<std::string>{"tracker error - unable to open " + unwritable +
                                                  " for writing\n"});
}

}  // namespace
}  // namespace ostrel
