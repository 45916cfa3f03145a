// The stream record of an announce: what is written for every key, what a reader refuses, and
// records of later versions read as far as their fields are known.
#include "cluster/cluster_record.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "bencode/bcodec.hpp"

namespace ostrel {
namespace {

// The tests give the raw 20 bytes to an announce and expect the hex text in the record, so each
// constant pair must stay in step: one byte 0xAB becomes "ab", 20 bytes become 40 digits.
const std::string kHash(20, '\xAB');
const std::string kHashHex = "abababababababababababababababababababab";
const std::string kPeer = "-AZ2060-abcdefghijkl";
const std::string kPeerHex = "2d415a323036302d6162636465666768696a6b6c";

// A record as an instance writes it for a completed announce.
StreamFields fullRecord() {
  // The order of these fields matters as much as their values, because the writing test compares
  // the whole sequence with what encodeClusterRecord returns. Every value is text here, the
  // numbers too.
  return {{"v", "1"},
          {"info_hash", kHashHex},
          {"ip", "10.0.0.1"},
          {"port", "6881"},
          {"uploaded", "100"},
          {"downloaded", "2000"},
          {"left", "0"},
          {"peer_id", kPeerHex},
          {"event", "completed"},
          {"instance", "a:6969"},
          {"run", "r1"}};
}

// Works on its own copy, so the caller's record stays whole. Every field of that name goes, and a
// name that does not occur leaves the record as it was.
StreamFields without(StreamFields fields, const std::string& name) {
  std::erase_if(fields, [&name](const auto& field) { return field.first == name; });
  return fields;
}

// Replaces the first field of that name where it stands, so the order is kept, and appends the
// field if there is none. It therefore cannot build a record with a name twice; tests that need
// one append to the record themselves.
StreamFields with(StreamFields fields, const std::string& name, const std::string& value) {
  for (auto& field : fields) {
    if (field.first == name) {
      field.second = value;
      return fields;
    }
  }
  fields.emplace_back(name, value);
  return fields;
}

TEST(ClusterRecordTest, EveryKeyOfAnAcceptedAnnounceIsWrittenAndReadBack) {
  BDict announce;
  announce.setItem("info_hash", BString(kHash));
  announce.setItem("ip", BString("10.0.0.1"));
  announce.setItem("port", BLong(6881));
  announce.setItem("uploaded", BLong(100));
  announce.setItem("downloaded", BLong(2000));
  announce.setItem("left", BLong(0));
  announce.setItem("peer_id", BString(kPeer));
  announce.setItem("event", BString("completed"));

  const StreamFields fields = encodeClusterRecord(announce, "a:6969", "r1");
  EXPECT_EQ(fields, fullRecord());
  const std::optional<ClusterRecord> record = decodeClusterRecord(fields);
  ASSERT_TRUE(record);
  // Comparing the bencoded forms checks the types as well as the values: the number 6881 is
  // written as i6881e, the text as 4:6881, so a port read back as text would fail here.
  EXPECT_EQ(encode(record->announce), encode(announce));
  EXPECT_EQ(record->instance, "a:6969");
  EXPECT_EQ(record->run, "r1");
}

TEST(ClusterRecordTest, KeysAnAnnounceLacksAreLeftOut) {
  // A stop without "left" and an announce without an event, as the tracker accepts them.
  BDict announce;
  announce.setItem("info_hash", BString(kHash));
  announce.setItem("ip", BString("10.0.0.2"));
  announce.setItem("port", BLong(1));
  announce.setItem("uploaded", BLong(0));
  announce.setItem("downloaded", BLong(0));
  announce.setItem("peer_id", BString(kPeer));
  const std::optional<ClusterRecord> record =
      decodeClusterRecord(encodeClusterRecord(announce, "b", "r2"));
  ASSERT_TRUE(record);
  // Equality also proves that the reader invents nothing: a "left" of 0 or an empty "event" filled
  // in for the missing keys would show up as an extra entry.
  EXPECT_EQ(encode(record->announce), encode(announce));
}

TEST(ClusterRecordTest, ValuesThatAreNoNumbersStayTexts) {
  // The tracker accepts a "port" that is no number and hands it on as it came.
  const std::optional<ClusterRecord> record =
      decodeClusterRecord(with(with(fullRecord(), "port", "x1"), "uploaded", "-5"));
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->announce.getItem("port")->isString());
  EXPECT_EQ(record->announce.getItem("port")->toString(), "x1");
  std::int64_t uploaded = 0;
  // A minus sign does not make a value text: "-5" comes back as an integer, while "x1" above keeps
  // its string type.
  ASSERT_TRUE(record->announce.getInteger("uploaded", uploaded));
  EXPECT_EQ(uploaded, -5);
}

// The dictionary counterpart of fullRecord(), with hash and peer left open so that tests can try
// other lengths. Numbers are set as integers and the rest as byte strings.
BDict announceOf(std::string_view hash, std::string_view peer) {
  BDict announce;
  announce.setItem("info_hash", BString(hash));
  announce.setItem("ip", BString("10.0.0.1"));
  announce.setItem("port", BLong(6881));
  announce.setItem("uploaded", BLong(100));
  announce.setItem("downloaded", BLong(2000));
  announce.setItem("left", BLong(0));
  announce.setItem("peer_id", BString(peer));
  announce.setItem("event", BString("completed"));
  return announce;
}

// Changes one key in a copy of the announce. A value of none stands for removal, so edited(a,
// "left", BValue()) yields an announce without "left" rather than one that holds an empty value.
BDict edited(BDict announce, const char* key, BValue value) {
  if (value.isNone()) {
    announce.delItem(key);
  } else {
    announce.setItem(key, std::move(value));
  }
  return announce;
}

// The publisher writes an announce from its fixed fields: the fields must be those the
// dictionary gives, and they must read back as the same announce.
TEST(ClusterRecordTest, FixedFieldsWriteWhatTheDictionaryWrites) {
  const std::vector<BDict> announces = [] {
    std::vector<BDict> all;
    all.push_back(announceOf(kHash, kPeer));
    // Both optional keys are missing here, whereas the next announce has an "event" that is
    // present but empty. The two cases are kept apart because the fixed fields have to reproduce
    // whatever the dictionary writes for each.
    all.push_back(edited(edited(announceOf(kHash, kPeer), "left", BValue()), "event", BValue()));
    all.push_back(edited(announceOf(kHash, kPeer), "event", BString("")));
    all.push_back(edited(announceOf(kHash, kPeer), "port", BString("x1")));
    all.push_back(edited(announceOf(kHash, kPeer), "uploaded", BInt(-5)));
    // The longest hash the fixed fields take; the next announce has the shortest, a single byte,
    // together with an IPv6 address.
    all.push_back(announceOf(std::string(kMaxRecordHashBytes, 'h'), kPeer));
    all.push_back(edited(announceOf("\x01", kPeer), "ip", BString("2001:db8::1")));
    return all;
  }();
  for (const BDict& announce : announces) {
    SCOPED_TRACE(encode(announce));
    // A fresh record for each announce, so that a "left" or "event" of an earlier one cannot
    // linger and hide a field that was not set.
    AnnounceRecord record;
    ASSERT_TRUE(recordOfAnnounce(announce, record));
    StreamFields written;
    forEachRecordField(record, "a:6969", "r1",
                       [&written](std::string_view name, std::string_view value) {
                         // The callback gets views, so name and text are copied into strings
                         // before they are kept beyond the call.
                         written.emplace_back(std::string(name), std::string(value));
                       });
    const StreamFields fields = encodeClusterRecord(announce, "a:6969", "r1");
    EXPECT_EQ(written, fields);
    const std::optional<ClusterRecord> read = decodeClusterRecord(fields);
    ASSERT_TRUE(read);
    // Closes the circle: the fixed fields turned back into a dictionary must equal what a reader
    // makes of the written record, including the type of a port such as "x1".
    EXPECT_EQ(encode(record.toAnnounce()), encode(read->announce));
  }
}

TEST(ClusterRecordTest, AnnouncesThatDoNotFitTheFixedFieldsAreRefusedByThem) {
  // One record serves all the calls, since only the refusal is checked and not what a refused call
  // leaves in it. In turn: no hash, an empty hash, one byte too many, a peer id of 19 bytes
  // instead of 20, and no address.
  AnnounceRecord record;
  EXPECT_FALSE(recordOfAnnounce(edited(announceOf(kHash, kPeer), "info_hash", BValue()), record));
  EXPECT_FALSE(recordOfAnnounce(announceOf("", kPeer), record));
  EXPECT_FALSE(
      recordOfAnnounce(announceOf(std::string(kMaxRecordHashBytes + 1, 'h'), kPeer), record));
  EXPECT_FALSE(recordOfAnnounce(announceOf(kHash, kPeer.substr(1)), record));
  EXPECT_FALSE(recordOfAnnounce(edited(announceOf(kHash, kPeer), "ip", BValue()), record));
}

TEST(ClusterRecordTest, TheFirstOfTwoFieldsOfOneNameCounts) {
  StreamFields twice = fullRecord();
  twice.emplace_back("port", "7000");
  twice.emplace_back("run", "r9");
  const std::optional<ClusterRecord> record = decodeClusterRecord(twice);
  ASSERT_TRUE(record);
  std::int64_t port = 0;
  ASSERT_TRUE(record->announce.getInteger("port", port));
  EXPECT_EQ(port, 6881);
  EXPECT_EQ(record->run, "r1");
  // A bad first value is not mended by a good second one.
  StreamFields bad = with(fullRecord(), "peer_id", "00");
  // "00" is valid hex but only one byte, too short for a peer id. The good value comes second, so
  // the record is refused only if the reader sticks to the first.
  bad.emplace_back("peer_id", kPeerHex);
  EXPECT_FALSE(decodeClusterRecord(bad));
}

// One record and whether it is to be accepted. The name becomes part of the test's name, so it
// must be unique among the rows and made of letters, digits or underscores.
struct ReadRow {
  const char* name;
  StreamFields fields;
  bool read;
};

// GoogleTest finds this overload by the argument's type and shows the row's name in its messages
// instead of a dump of its bytes.
void PrintTo(const ReadRow& row, std::ostream* out) {
  *out << row.name;
}

class ClusterRecordReadTest : public ::testing::TestWithParam<ReadRow> {};

TEST_P(ClusterRecordReadTest, ReadsOrRefuses) {
  EXPECT_EQ(decodeClusterRecord(GetParam().fields).has_value(), GetParam().read);
}

// The rows divide the keys into required ones and those that may be missing: "left", "event",
// "run" and "v". The hash may vary in length, up to 256 digits or 128 bytes, but must be whole
// pairs of hex digits; the peer id must be exactly 20 bytes, so cutting two digits off leaves 19
// and is refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, ClusterRecordReadTest,
    ::testing::Values(
        ReadRow{"Full", fullRecord(), true},
        ReadRow{"NoInfoHash", without(fullRecord(), "info_hash"), false},
        ReadRow{"NoPeerId", without(fullRecord(), "peer_id"), false},
        ReadRow{"NoIp", without(fullRecord(), "ip"), false},
        ReadRow{"NoPort", without(fullRecord(), "port"), false},
        ReadRow{"NoUploaded", without(fullRecord(), "uploaded"), false},
        ReadRow{"NoDownloaded", without(fullRecord(), "downloaded"), false},
        ReadRow{"NoInstance", without(fullRecord(), "instance"), false},
        ReadRow{"NoLeft", without(fullRecord(), "left"), true},
        ReadRow{"NoEvent", without(fullRecord(), "event"), true},
        ReadRow{"NoRun", without(fullRecord(), "run"), true},
        ReadRow{"NoVersion", without(fullRecord(), "v"), true},
        ReadRow{"EmptyInfoHash", with(fullRecord(), "info_hash", ""), false},
        ReadRow{"OddInfoHash", with(fullRecord(), "info_hash", "abc"), false},
        ReadRow{"InfoHashNotHex", with(fullRecord(), "info_hash", std::string(40, 'g')), false},
        ReadRow{"ShortInfoHash", with(fullRecord(), "info_hash", "0102"), true},
        ReadRow{"LongestInfoHash", with(fullRecord(), "info_hash", std::string(256, 'a')), true},
        ReadRow{"OverlongInfoHash", with(fullRecord(), "info_hash", std::string(258, 'a')), false},
        ReadRow{"ShortPeerId", with(fullRecord(), "peer_id", kPeerHex.substr(2)), false},
        ReadRow{"UpperCaseHex",
                with(fullRecord(), "peer_id", "2D415A323036302D6162636465666768696A6B6C"), true},
        // A later version's record: more fields, which are ignored, and a version it names.
        ReadRow{"LaterVersion",
                with(with(with(fullRecord(), "v", "7"), "key", "abc"), "ipv6", "::1"), true},
        ReadRow{"Empty", {}, false}),
    [](const ::testing::TestParamInfo<ReadRow>& info) { return std::string(info.param.name); });

TEST(ClusterRecordTest, LaterVersionKeepsTheKnownFieldsOnly) {
  const StreamFields later = with(with(fullRecord(), "v", "2"), "key", "secret");
  const std::optional<ClusterRecord> record = decodeClusterRecord(later);
  ASSERT_TRUE(record);
  const std::optional<ClusterRecord> current = decodeClusterRecord(fullRecord());
  // The unknown "key" must not slip into the announce, which has to be identical to the one from a
  // record without it.
  EXPECT_EQ(encode(record->announce), encode(current->announce));
}

// A text and the id it stands for; std::nullopt marks a text that must be refused.
struct IdRow {
  const char* name;
  const char* text;
  std::optional<StreamId> id;
};

void PrintTo(const IdRow& row, std::ostream* out) {
  *out << row.name;
}

class StreamIdTest : public ::testing::TestWithParam<IdRow> {};

TEST_P(StreamIdTest, Parses) {
  const std::optional<StreamId> id = parseStreamId(GetParam().text);
  EXPECT_EQ(id, GetParam().id);
  // Only a text with both parts can be expected back unchanged. "42" is read as milliseconds with
  // sequence 0, so its id is written with a "-0" that the input lacked.
  if (id && std::string_view(GetParam().text).find('-') != std::string_view::npos) {
    EXPECT_EQ(id->text(), GetParam().text);
  }
}

// The sequence may be left out together with its dash, but a dash with nothing after it is
// refused, as is anything left over after the digits: "5-1z" is not read as 5-1.
INSTANTIATE_TEST_SUITE_P(
    Rows, StreamIdTest,
    ::testing::Values(IdRow{"Full", "1526919030474-55", StreamId{1526919030474, 55}},
                      IdRow{"Zero", "0-0", StreamId{0, 0}},
                      IdRow{"MillisecondsOnly", "42", StreamId{42, 0}},
                      IdRow{"Empty", "", std::nullopt}, IdRow{"NoSequence", "5-", std::nullopt},
                      IdRow{"Letters", "5-x", std::nullopt},
                      IdRow{"Trailing", "5-1z", std::nullopt},
                      IdRow{"Negative", "-1-0", std::nullopt}),
    [](const ::testing::TestParamInfo<IdRow>& info) { return std::string(info.param.name); });

TEST(StreamIdTest, OrdersLikeTheStream) {
  // Milliseconds decide first and the sequence only breaks ties, so 5-9 comes before 6-0. The
  // extra parentheses keep the macro from splitting its arguments at the commas inside the braces.
  EXPECT_LT((StreamId{5, 9}), (StreamId{6, 0}));
  EXPECT_LT((StreamId{6, 0}), (StreamId{6, 1}));
  EXPECT_FALSE((StreamId{6, 1}) < (StreamId{6, 1}));
}

}  // namespace
}  // namespace ostrel
