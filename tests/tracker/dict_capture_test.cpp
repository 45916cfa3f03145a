// The text of a dictionary taken over several slices is the dictionary as it was at the
// beginning, whatever changes ahead of or behind the cursor meanwhile.
#include "tracker/dict_capture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bencode/bcodec.hpp"

namespace ostrel {
namespace {

BDict clientTable(int entries) {
  BDict table;
  for (int i = 0; i < entries; ++i) {
    BDict entry;
    entry.setItem("Count", BInt(i));
    entry.setItem("Host", BString("host" + std::to_string(i)));
    table.setItem("10.0.0." + std::to_string(10 + i), std::move(entry));
  }
  return table;
}

// Changes the table the way the tracker does: noted first, then made.
struct Change {
  const char* name;
  std::function<void(BDict&, DictCapture&)> make;
};

void bump(BDict& table, DictCapture& capture, const std::string& key) {
  capture.noteChange(key);
  table.getDict(key)->setItem("Count", BInt(999));
}

void add(BDict& table, DictCapture& capture, const std::string& key) {
  capture.noteChange(key);
  BDict entry;
  entry.setItem("Count", BInt(1));
  table.setItem(key, std::move(entry));
}

void remove(BDict& table, DictCapture& capture, const std::string& key) {
  capture.noteChange(key);
  table.delItem(key);
}

TEST(DictCaptureTest, GivesTheTableAsItWasAtTheBeginning) {
  // 50 entries, keys 10.0.0.10 .. 10.0.0.59 in order; the capture writes 20 of them first.
  const std::vector<Change> changes = {
      {"nothing", [](BDict&, DictCapture&) {}},
      {"an entry ahead changes", [](BDict& t, DictCapture& c) { bump(t, c, "10.0.0.50"); }},
      {"an entry behind changes", [](BDict& t, DictCapture& c) { bump(t, c, "10.0.0.11"); }},
      {"an entry ahead changes twice",
       [](BDict& t, DictCapture& c) {
         bump(t, c, "10.0.0.40");
         t.getDict("10.0.0.40")->setItem("Host", BString("other"));
         bump(t, c, "10.0.0.40");
       }},
      {"entries are added ahead, behind and last",
       [](BDict& t, DictCapture& c) {
         add(t, c, "10.0.0.45x");
         add(t, c, "10.0.0.1");
         add(t, c, "9");
       }},
      {"entries are removed ahead, last and behind",
       [](BDict& t, DictCapture& c) {
         remove(t, c, "10.0.0.44");
         remove(t, c, "10.0.0.59");
         remove(t, c, "10.0.0.12");
       }},
      {"an entry added ahead is removed again",
       [](BDict& t, DictCapture& c) {
         add(t, c, "10.0.0.47x");
         remove(t, c, "10.0.0.47x");
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    BDict table = clientTable(50);
    const std::string before = encode(table);
    DictCapture capture(table);
    EXPECT_FALSE(capture.advance(20));
    change.make(table, capture);
    while (!capture.advance(7)) {
      // A change ahead of the cursor in every slice as well.
      bump(table, capture, "10.0.0.58");
    }
    EXPECT_EQ(capture.take(), before);
  }
}

TEST(DictCaptureTest, EmptyTableAndTableChangedBeforeTheFirstSlice) {
  BDict empty;
  DictCapture none(empty);
  EXPECT_TRUE(none.advance(1));
  EXPECT_EQ(none.take(), "de");

  BDict table = clientTable(3);
  const std::string before = encode(table);
  DictCapture capture(table);
  add(table, capture, "10.0.0.0");
  bump(table, capture, "10.0.0.10");
  remove(table, capture, "10.0.0.12");
  EXPECT_TRUE(capture.advance(100));
  EXPECT_EQ(capture.take(), before);
}

}  // namespace
}  // namespace ostrel
