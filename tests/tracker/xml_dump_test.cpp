// The XML dump of the peer table.
#include <gtest/gtest.h>

#include "tests/tracker/tracker_fixture.hpp"

namespace ostrel::testing {
namespace {

// Compares the complete XML text for peer tables prepared by hand, so order, spacing and escaping
// all count. Tables are filled partly by real announces and partly by storing raw values, which
// allows shapes an announce would not produce. The same text is expected from three routes: the
// string from xmlDump(), the file written by dumpXml(), and the fixture's backgroundDump().
constexpr const char* kHead = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<torrents>\n";

class XmlDumpTest : public TrackerTest {};

TEST_F(XmlDumpTest, Documents) {
  start({{"vorn_dump_xml_file", file("dump.xml")}});
  EXPECT_EQ(tracker().xmlDump(), std::string(kHead) + "</torrents>\n");

  // The hashes are repeats of the bytes 1, 2 and 3, which makes their hex form easy to read and
  // fixes the expected order of the torrent elements.
  const std::string hash = hashOf('\x01');
  clock_ = 100;
  get(announce(hash, hashOf('a'), "", "5"), "10.0.0.1");
  tracker().setTorrentValue(hashOf('\x02'), BDict());
  tracker().setTorrentValue(hashOf('\x03'), BInt(7));          // not a dictionary: no peers element
  tracker().setPeerValue(hash, std::string(5, 'x'), BDict());  // a short peer id
  tracker().completed()->setItem(hash, BLong(4));
  // Holds the characters that need care: quotes and the ampersand become entities, the newline
  // becomes &#10; and the carriage return &#13;, while the control byte 1 is dropped.
  tracker().accounts().setTagInfo(hash, "Music", "A \"quoted\" & name\n\x01", "bob\r", "", -1,
                                  nullptr);
  // The announce was at 100, so the peer shows connected="60".
  clock_ = 160;
  const std::string expected =
      std::string(kHead) + "<torrent hash=\"0101010101010101010101010101010101010101\"" +
      " completed=\"4\" tag=\"Music\" uploadname=\"A &quot;quoted&quot; &amp; name&#10;\"" +
      " uploader=\"bob&#13;\">\n<peers>\n" +
      "<peer id=\"6161616161616161616161616161616161616161\" ip=\"10.0.0.1\" uploaded=\"0\"" +
      " downloaded=\"0\" left=\"5\" connected=\"60\" />\n" + "<peer id=\"error\" />\n" +
      "</peers>\n</torrent>\n" +
      "<torrent hash=\"0202020202020202020202020202020202020202\">\n<peers />\n</torrent>\n" +
      "<torrent hash=\"0303030303030303030303030303030303030303\">\n</torrent>\n" + "</torrents>\n";
  EXPECT_EQ(tracker().xmlDump(), expected);
  tracker().dumpXml();
  EXPECT_EQ(readBytes(file("dump.xml")), expected);
  EXPECT_EQ(backgroundDump(), expected);
}

TEST_F(XmlDumpTest, TorrentFileAttributesAreEscaped) {
  start({{"allowed_dir", file("torrents")}});
  const std::string hash = hashOf('\x01');
  BList entry;
  for (const char* element : {"a&b.torrent", "Name <1>", "2004-06-09 14:03:59"}) {
    entry.addItem(BString(element));
  }
  entry.addItem(BLong(350));
  entry.addItem(BInt(2));
  // The sixth element is empty and leaves no trace in the expected attributes, which end with
  // files="2" from the element before it.
  entry.addItem(BString(""));
  tracker().allowedTorrents()->setItem(hash, std::move(entry));
  tracker().setTorrentValue(hash, BDict());
  EXPECT_EQ(tracker().xmlDump(),
            std::string(kHead) + "<torrent hash=\"0101010101010101010101010101010101010101\"" +
                " filename=\"a&amp;b.torrent\" name=\"Name &lt;1&gt;\" added=\"2004-06-09 " +
                "14:03:59\" size=\"350\" files=\"2\">\n<peers />\n</torrent>\n</torrents>\n");
  // Checks that the background route knows the torrent file attributes too.
  EXPECT_EQ(backgroundDump(), tracker().xmlDump());
}

TEST_F(XmlDumpTest, UnwritableTargetIsLogged) {
  start({{"vorn_dump_xml_file", file("missing/dump.xml")}});
  // Throws away what start() logged, so the comparison below sees the dump's message alone.
  takeLog();
  tracker().dumpXml();
  EXPECT_EQ(takeLog(), std::vector<std::string>{"tracker error - unable to open " +
                                                file("missing/dump.xml") + " for writing\n"});
}

}  // namespace
}  // namespace ostrel::testing
