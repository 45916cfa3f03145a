// The value model: kinds and their sizes, dictionary order and lookup, ownership, copies and
// the shuffle.
#include "bencode/bvalue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bencode/bcodec.hpp"
#include "platform/random.hpp"
#include "tests/support/log_capture.hpp"

namespace ostrel {
namespace {

// These tests build values through the public interface and compare their kind, sizes, contents
// and encoded text. Dictionaries are checked as small, large and packed ones, since lookup and
// storage differ between them while order and results must not; encode() and an ordered map serve
// as the reference. Other tests cover what happens to memory: keys taken from the dictionary
// itself, deep copies and containers taken over from a value. The shuffle is checked for keeping
// its elements and for reaching the whole list. A row of this type describes one value and what
// its getters must return.
struct KindRow {
  const char* name;
  std::function<BValue()> make;
  char kind;  // i(nt), L(ong), s(tring), l(ist), d(ict)
  // This is the size with all framing, while length counts the contents alone. BInt(1000) is
  // written as "i1000e", 6 bytes, and has a length of 4. For the dictionary with "a" and "bc" the
  // numbers are 9, for "d1:a2:bce", and 3, for the bytes of key and value.
  std::size_t encodedLength;
  std::size_t length;
  std::string text;
};

BValue dictOf(std::string_view key, std::string_view value) {
  BDict dict;
  dict.setItem(key, value);
  return dict;
}

TEST(BValueTest, KindsSizesAndTexts) {
  const std::string tenBytes("0123456789");
  // The length prefix counts as well: four bytes of text take 6 encoded, but ten take 13, since
  // "10:" is one byte longer than "4:". Lists and dictionaries have no text of their own and give
  // an empty string.
  const std::vector<KindRow> rows = {
      {"int_1000", [] { return BInt(1000); }, 'i', 6, 4, "1000"},
      {"int_negative", [] { return BInt(-5); }, 'i', 4, 2, "-5"},
      {"int_min", [] { return BInt(INT_MIN); }, 'i', 13, 11, "-2147483648"},
      {"long_minus_42", [] { return BLong(-42); }, 'L', 5, 3, "-42"},
      {"long_zero", [] { return BLong(0); }, 'L', 3, 1, "0"},
      {"long_beyond_inline", [] { return BLong(std::int64_t{1} << 62); }, 'L', 21, 19,
       "4611686018427387904"},
      {"long_max", [] { return BLong(INT64_MAX); }, 'L', 21, 19, "9223372036854775807"},
      {"long_min", [] { return BLong(INT64_MIN); }, 'L', 22, 20, "-9223372036854775808"},
      {"string_empty", [] { return BString(""); }, 's', 2, 0, ""},
      {"string_four", [] { return BString("spam"); }, 's', 6, 4, "spam"},
      {"string_seven_inline", [] { return BString("1234567"); }, 's', 9, 7, "1234567"},
      {"string_eight_on_heap", [] { return BString("12345678"); }, 's', 10, 8, "12345678"},
      {"string_ten", [&] { return BString(tenBytes); }, 's', 13, 10, tenBytes},
      {"string_with_nul", [] { return BString(std::string_view("a\0b", 3)); }, 's', 5, 3,
       std::string("a\0b", 3)},
      {"string_static_key", [] { return BString("failure reason"); }, 's', 17, 14,
       "failure reason"},
      {"list_empty", [] { return BList(); }, 'l', 2, 0, ""},
      {"dict_empty", [] { return BDict(); }, 'd', 2, 0, ""},
      {"dict_a_bc", [] { return dictOf("a", "bc"); }, 'd', 9, 3, ""},
  };
  for (const KindRow& row : rows) {
    SCOPED_TRACE(row.name);
    BValue value = row.make();
    // Exactly one of the five questions may be answered with yes. A BInt is not a BLong, even if
    // both hold the same number.
    EXPECT_EQ(value.isInt(), row.kind == 'i');
    EXPECT_EQ(value.isLong(), row.kind == 'L');
    EXPECT_EQ(value.isString(), row.kind == 's');
    EXPECT_EQ(value.isList(), row.kind == 'l');
    EXPECT_EQ(value.isDict(), row.kind == 'd');
    EXPECT_EQ(value.encodedLength(), row.encodedLength);
    // encodedLength() must agree with what the encoder really writes, zero bytes and signs
    // included.
    EXPECT_EQ(encode(value).size(), row.encodedLength);
    EXPECT_EQ(value.length(), row.length);
    EXPECT_EQ(value.toString(), row.text);
  }
}

TEST(BValueTest, IntegersKeepTheirValueAcrossSetValue) {
  // The numbers lie on both sides of plus and minus 2 to the power of 60 and at the two ends of
  // the 64-bit range.
  const std::vector<std::int64_t> values = {0,
                                            1,
                                            -1,
                                            (std::int64_t{1} << 60) - 1,
                                            std::int64_t{1} << 60,
                                            -(std::int64_t{1} << 60),
                                            -(std::int64_t{1} << 60) - 1,
                                            INT64_MAX,
                                            INT64_MIN};
  for (std::int64_t number : values) {
    SCOPED_TRACE(number);
    BLong value(7);
    value.setValue(number);
    EXPECT_EQ(value.getValue(), number);
    // The first object starts with a small number and this one with the largest, so each value is
    // set over both.
    BLong big(INT64_MAX);
    big.setValue(number);
    EXPECT_EQ(big.getValue(), number);
  }
  BInt small(3);
  small.setValue(-7);
  EXPECT_EQ(small.getValue(), -7);
}

TEST(BDictTest, KeysAreKeptInUnsignedByteOrder) {
  BDict dict;
  // "\xff" must come last. If the bytes were compared as signed characters, it would count as -1
  // and sort before the letters.
  for (const char* key : {"b", "ab", "a", "B", "\xff", "\x7f", "abc", ""}) dict.setItem(key, "x");
  std::vector<std::string_view> expected = {"", "B", "a", "ab", "abc", "b", "\x7f", "\xff"};
  EXPECT_EQ(dict.getKeys(), expected);
  // The expected text is split after each hexadecimal escape, because such an escape takes in all
  // hexadecimal digits that follow: "\x7f" and the next "1" would become one character.
  EXPECT_EQ(encode(dict),
            "d0:1:x1:B1:x1:a1:x2:ab1:x3:abc1:x1:b1:x1:\x7f"
            "1:x1:\xff"
            "1:xe");
  for (std::string_view key : expected) EXPECT_NE(dict.getItem(key), nullptr) << key;
  // The two absent keys belong between stored ones, "aa" after "a" and "c" after "b", so the
  // search has to notice that it stopped at a different key.
  EXPECT_EQ(dict.getItem("aa"), nullptr);
  EXPECT_EQ(dict.getItem("c"), nullptr);
}

TEST(BDictTest, KeysEndingInZeroBytesStayApart) {
  // Keys of up to seven bytes are compared through their word, longer ones through their first
  // eight bytes: keys that differ only in trailing zero bytes, on both sides of that boundary,
  // must keep their order in small dictionaries and in those large enough to keep prefixes.
  using namespace std::string_literals;
  const std::vector<std::string> keys = {""s,           "\0"s,       "a"s,         "a\0"s,
                                         "a\0\0"s,      "abcdefg"s,  "abcdefg\0"s, "abcdefgh"s,
                                         "abcdefgh\0"s, "abcdefgi"s, "abcdefh"s};
  // The filler keys start with "zz" and sort behind all the keys under test, so those keep the
  // indexes 0 to 10 in both rounds.
  for (std::size_t filler : {0, 100}) {
    BDict dict;
    for (std::size_t i = 0; i < filler; ++i) dict.setItem("zz" + std::to_string(i), BInt(0));
    // Adding the keys from last to first means that each new one has to be placed before those
    // already there. Each key is also its own value, so a lookup that lands on a neighbour shows.
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) dict.setItem(*key, *key);
    ASSERT_EQ(dict.size(), keys.size() + filler);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(dict.keyAt(i), keys[i]) << filler << " " << i;
      const BString* value = dict.getString(keys[i]);
      ASSERT_NE(value, nullptr) << filler << " " << i;
      EXPECT_EQ(value->view(), keys[i]);
    }
    // Both absent keys have one zero byte more than a stored key and must not be taken for it.
    EXPECT_EQ(dict.getItem("a\0\0\0"s), nullptr);
    EXPECT_EQ(dict.getItem("abcdefgh\0\0"s), nullptr);
  }
}

// The result is the index of the first key greater than the given one, whether or not that one is
// stored. With the keys "b", "d", "d\0" and "\xff", both "b" and "c" give 1, "d" gives 2, and
// "\xff" gives 4, the size, which ends the walk.
TEST(BDictTest, IndexAfterIsWhereAWalkInKeyOrderGoesOn) {
  BDict dict;
  dict.setItem("b", "1");
  dict.setItem("d", "2");
  dict.setItem(std::string("d\0", 2), "3");
  dict.setItem("\xff", "4");
  const std::pair<std::string, std::size_t> rows[] = {
      {"", 0},      {"a", 0},    {"b", 1},        {"c", 1}, {"d", 2}, {std::string("d\0", 2), 3},
      {"d\x01", 3}, {"\xff", 4}, {"\xff\xff", 4},
  };
  for (const auto& [key, index] : rows) EXPECT_EQ(dict.indexAfter(key), index) << key;
  EXPECT_EQ(BDict().indexAfter("a"), 0u);
}

TEST(BDictTest, SetItemReplacesAndDeleteRemoves) {
  BDict dict;
  EXPECT_EQ(dict.getItem("a"), nullptr);
  dict.delItem("a");  // absent: nothing happens
  EXPECT_TRUE(dict.isEmpty());

  dict.setItem("key", BInt(1));
  // The same key is set again with a value of another kind, so the number must give way to the
  // string without a second entry.
  dict.setItem(BString("key"), BString("a long value on the heap"));
  ASSERT_EQ(dict.size(), 1u);
  EXPECT_EQ(dict.getString("key")->view(), "a long value on the heap");
  // A typed getter answers with null if the key is there but holds another kind.
  EXPECT_EQ(dict.getList("key"), nullptr);

  dict.setItem("other", BList());
  dict.delItem("absent");
  EXPECT_EQ(dict.size(), 2u);
  // takeItem() hands the value out and removes its entry. For an absent key it returns an empty
  // value.
  BValue taken = dict.takeItem("other");
  EXPECT_TRUE(taken.isList());
  EXPECT_EQ(dict.size(), 1u);
  dict.delItem("key");
  EXPECT_TRUE(dict.isEmpty());
  EXPECT_TRUE(dict.takeItem("key").isNone());
}

TEST(BDictTest, KeyTakenFromTheDictionaryItselfSurvivesGrowth) {
  // The key bytes of a short string live inside the dictionary's block, which moves when the
  // dictionary grows past its capacity of four.
  BDict dict;
  dict.setItem("a", "newkey");
  dict.setItem("b", "x");
  dict.setItem("c", "x");
  dict.setItem("d", "x");
  // This is the fifth entry, so the dictionary has to grow while the key it was given still points
  // into its own old block. The key must be saved before that block goes away.
  dict.setItem(dict.getString("a")->view(), BInt(5));
  std::int64_t number = 0;
  ASSERT_TRUE(dict.getInteger("newkey", number));
  EXPECT_EQ(number, 5);
  EXPECT_EQ(dict.size(), 5u);
}

TEST(BDictTest, ManyEntriesInAnyOrderAreFoundAndSorted) {
  BDict dict;
  std::vector<std::string> keys;
  // 7919 has no factor in common with 500, so the remainders run through 0 to 499 once each, in a
  // scattered order: 0, 419, 338 and so on.
  for (int i = 0; i < 500; ++i) keys.push_back("key-" + std::to_string((i * 7919) % 500));
  for (std::size_t i = 0; i < keys.size(); ++i) dict.setItem(keys[i], BInt(static_cast<int>(i)));
  ASSERT_EQ(dict.size(), 500u);
  std::vector<std::string_view> stored = dict.getKeys();
  EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end()));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const BValue* value = dict.getItem(keys[i]);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->asInt()->getValue(), static_cast<int>(i));
  }
  std::vector<BValue*> values = dict.getValues();
  ASSERT_EQ(values.size(), stored.size());
  // getValues() follows the same order as getKeys(), so entries at equal positions belong
  // together.
  EXPECT_EQ(values[0], dict.getItem(stored[0]));
}

TEST(BDictTest, LargeDictionariesAgreeWithAnOrderedMap) {
  // Large dictionaries search a prefix array and interpolate over spread keys; keys that share
  // their first eight bytes, short keys and binary keys must all still be found and ordered.
  std::mt19937 generator(42);
  auto randomKey = [&generator] {
    switch (generator() % 4) {
      case 0: {  // a digest
        std::string key(20, '\0');
        for (char& c : key) c = static_cast<char>(generator());
        return key;
      }
      // "commonpf" is exactly eight bytes long, so these keys differ only in what comes after
      // them.
      case 1:  // same first eight bytes
        return "commonpf" + std::to_string(generator() % 2000);
      // One to three copies of a, b or c make just nine different keys, which are therefore set,
      // replaced and deleted again and again.
      case 2:  // short
        return std::string(1 + generator() % 3, static_cast<char>('a' + generator() % 3));
      default:
        return "key-" + std::to_string(generator() % 3000);
    }
  };
  BDict dict;
  std::map<std::string, int> reference;
  for (int step = 0; step < 20000; ++step) {
    const std::string key = randomKey();
    const unsigned action = generator() % 10;
    // Of ten actions six set a key, two delete one and two look one up. As sets outnumber deletes,
    // the dictionary grows large while entries keep disappearing from it.
    if (action < 6) {
      dict.setItem(key, BInt(step));
      reference[key] = step;
    } else if (action < 8) {
      dict.delItem(key);
      reference.erase(key);
    } else {
      const BValue* found = dict.getItem(key);
      auto expected = reference.find(key);
      ASSERT_EQ(found != nullptr, expected != reference.end()) << step;
      if (found != nullptr) {
        ASSERT_EQ(found->asInt()->getValue(), expected->second);
      }
    }
  }
  ASSERT_EQ(dict.size(), reference.size());
  std::size_t index = 0;
  // std::string compares its characters as unsigned bytes, so the map has the order the dictionary
  // must have, also for the binary keys.
  for (const auto& [key, value] : reference) {
    ASSERT_EQ(dict.keyAt(index), key);
    ASSERT_EQ(dict.valueAt(index).asInt()->getValue(), value);
    ++index;
  }
  // The copy has to find all keys by itself, as its entries are looked up anew.
  BDict copied(dict.copy());
  for (const auto& [key, value] : reference) ASSERT_NE(copied.getItem(key), nullptr);
}

TEST(BDictTest, EnsureDictMakesOrReusesTheNestedDictionary) {
  BDict dict;
  dict.setItem("peers", BInt(3));
  // The number stored under "peers" gives way to a new dictionary. The second call must find that
  // one again: if it made another, "x" would be lost and the size would be 1.
  dict.ensureDict("peers").setItem("x", "y");
  dict.ensureDict("peers").setItem("z", "w");
  ASSERT_NE(dict.getDict("peers"), nullptr);
  EXPECT_EQ(dict.getDict("peers")->size(), 2u);
}

// The keys are set in sorted order. There are six of them, or seven with "hop", which comes third.
BDict peerRecord(bool withHop) {
  BDict record;
  record.setItem("connected", BLong(5));
  record.setItem("downloaded", BLong(1));
  if (withHop) record.setItem("hop", BLong(0));
  record.setItem("ip", BString("10.20.30.40"));
  record.setItem("left", BLong(0));
  record.setItem("port", BLong(6881));
  record.setItem("uploaded", BLong(2));
  return record;
}

TEST(BDictTest, PackedRecordsBehaveLikeAnyDictionary) {
  // A packed record shares its keys with every other record; each operation must act on it as on
  // a general dictionary, and changing its key set must bring its own keys back.
  struct Row {
    const char* name;
    std::function<void(BDict&)> change;
    std::string expected;
  };
  const std::string ip = "2:ip11:10.20.30.40";
  // The changes fall into three groups: those that keep the key set, those that add or remove a
  // key, and those that act on the whole record. In the row that erases by position, 5 is
  // "uploaded", the last of the six.
  const std::vector<Row> rows = {
      {"unchanged", [](BDict&) {},
       "d9:connectedi5e10:downloadedi1e" + ip + "4:lefti0e4:porti6881e8:uploadedi2ee"},
      {"replace_value", [](BDict& d) { d.setItem("left", BLong(99)); },
       "d9:connectedi5e10:downloadedi1e" + ip + "4:lefti99e4:porti6881e8:uploadedi2ee"},
      {"insert_key", [](BDict& d) { d.setItem("zzz", "x"); },
       "d9:connectedi5e10:downloadedi1e" + ip + "4:lefti0e4:porti6881e8:uploadedi2e3:zzz1:xe"},
      {"insert_first", [](BDict& d) { d.setItem(BString("a"), BInt(1)); },
       "d1:ai1e9:connectedi5e10:downloadedi1e" + ip + "4:lefti0e4:porti6881e8:uploadedi2ee"},
      {"delete_key", [](BDict& d) { d.delItem("ip"); },
       "d9:connectedi5e10:downloadedi1e4:lefti0e4:porti6881e8:uploadedi2ee"},
      {"take_key", [](BDict& d) { EXPECT_TRUE(d.takeItem("port").isLong()); },
       "d9:connectedi5e10:downloadedi1e" + ip + "4:lefti0e8:uploadedi2ee"},
      {"erase_last", [](BDict& d) { d.eraseAt(5); },
       "d9:connectedi5e10:downloadedi1e" + ip + "4:lefti0e4:porti6881ee"},
      {"reserve", [](BDict& d) { d.reserve(20); },
       "d9:connectedi5e10:downloadedi1e" + ip + "4:lefti0e4:porti6881e8:uploadedi2ee"},
      {"clear", [](BDict& d) { d.clear(); }, "de"},
      {"copy", [](BDict& d) { d = BDict(d.copy()); },
       "d9:connectedi5e10:downloadedi1e" + ip + "4:lefti0e4:porti6881e8:uploadedi2ee"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BDict record = peerRecord(false);
    record.pack();
    record.pack();  // packing twice changes nothing
    EXPECT_EQ(record.size(), 6u);
    EXPECT_EQ(record.getString("ip")->view(), "10.20.30.40");
    EXPECT_EQ(record.getItem("hop"), nullptr);
    row.change(record);
    EXPECT_EQ(encode(record), row.expected);
    EXPECT_EQ(record.encodedLength(), row.expected.size());
    // By now the record may have other keys than at the start or none at all, and packing it again
    // must not change its contents.
    record.pack();
    EXPECT_EQ(encode(record), row.expected);
  }
  BDict remote = peerRecord(true);
  remote.pack();
  // The packed form is a matter of storage: the encoded text reads back as an ordinary dictionary
  // that encodes the same.
  EXPECT_EQ(encode(BDict(decode(encode(remote)))), encode(remote));
  EXPECT_EQ(remote.getKeys()[2], "hop");
}

TEST(BListTest, AddDeleteAndErase) {
  BList list;
  for (int i = 0; i < 10; ++i) list.addItem(BInt(i));
  // This value equals an element of the list but lies outside it. delItem() goes by address and
  // not by value, so nothing may be removed.
  BInt stranger(3);
  list.delItem(&stranger);  // not an element: nothing happens
  EXPECT_EQ(list.size(), 10u);
  list.delItem(&list[3]);
  ASSERT_EQ(list.size(), 9u);
  EXPECT_EQ(list[3].asInt()->getValue(), 4);
  // After the deletion the list is 0, 1, 2, 4 to 9. The first call drops 0 and 1. The second
  // starts at index 5, the 8, and its 100 is cut back to the end of the list, which leaves 2, 4,
  // 5, 6 and 7.
  list.erase(0, 2);
  list.erase(5, 100);
  EXPECT_EQ(encode(list), "li2ei4ei5ei6ei7ee");
  list.clear();
  EXPECT_TRUE(list.isEmpty());
  EXPECT_EQ(encode(list), "le");
}

TEST(BValueTest, CopyIsDeepAndSkipsNone) {
  testing::LogCapture log;
  BDict original;
  original.setItem("list", BList()).asList()->addItem(BString("a long string value"));
  // An empty value in the list and another in the dictionary let both kinds of container show that
  // they skip it and log a line.
  original.getList("list")->addItem(BValue());
  original.setItem("hole", BValue());
  original.setItem("n", BLong(INT64_MIN));
  BValue copied = original.copy();  // "hole" comes before "list"
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{"error copying dictionary - found invalid atom, ignoring\n",
                                      "error copying list - found invalid atom, ignoring\n"}));
  BDict& copy = *copied.asDict();
  EXPECT_EQ(encode(copy), "d4:listl19:a long string valuee1:ni-9223372036854775808ee");
  // Clearing the list in the copy must not reach the original, which still has both elements, the
  // empty one included.
  copy.getList("list")->clear();
  EXPECT_EQ(original.getList("list")->size(), 2u);
}

TEST(BValueTest, TakingOverAContainerFromAValue) {
  BValue list = decode("li1ee");
  BList taken(std::move(list));
  EXPECT_EQ(taken.size(), 1u);
  BValue notADict = decode("i5e");
  // A value of the wrong kind yields an empty dictionary and is not consumed, as the last check
  // shows.
  BDict empty(std::move(notADict));
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_TRUE(notADict.isLong());
}

TEST(BListTest, ShuffleKeepsEveryElementOnce) {
  platform::seedRandom(12345);
  // The sizes include 0 and 1, where there is nothing to exchange.
  for (int size : {0, 1, 2, 3, 50, 1000}) {
    SCOPED_TRACE(size);
    BList list;
    for (int i = 0; i < size; ++i) list.addItem(BInt(i));
    list.shuffle();
    std::vector<int> seen;
    for (const BValue& item : list) seen.push_back(item.asInt()->getValue());
    // Once sorted, the numbers must be 0 to size - 1 again; an element that was lost or doubled
    // would break the sequence.
    std::sort(seen.begin(), seen.end());
    for (int i = 0; i < size; ++i) EXPECT_EQ(seen[i], i);
  }
}

TEST(BListTest, ShuffleOfLongListsReachesPositionsBeyondOneDraw) {
  // With a single 15-bit draw per step, the last element of a list longer than 32,768 always
  // ended among the first 32,768 positions.
  platform::seedRandom(99);
  // Twice 32,768, so the upper half consists of just those positions that one 15-bit draw cannot
  // reach.
  constexpr int kSize = 65536;
  bool reachedHighHalf = false;
  // An even shuffle puts the last element into the upper half every second time on average. The
  // chance of missing it in all 20 rounds is about one in a million, and the loop ends at the
  // first success.
  for (int round = 0; round < 20 && !reachedHighHalf; ++round) {
    BList list;
    list.reserve(kSize);
    for (int i = 0; i < kSize; ++i) list.addItem(BInt(i));
    list.shuffle();
    for (int i = 32768; i < kSize; ++i) {
      if (list[i].asInt()->getValue() == kSize - 1) reachedHighHalf = true;
    }
  }
  EXPECT_TRUE(reachedHighHalf);
}

}  // namespace
}  // namespace ostrel
