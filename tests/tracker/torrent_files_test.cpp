// The allowed directory: entries of valid torrent files, invalid files and what happens to them,
// duplicates, and announces against the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/tracker/tracker_fixture.hpp"
#include "util/info_hash.hpp"
#include "util/sha1.hpp"

namespace ostrel::testing {
namespace {

const std::string kFixtures = std::string(OSTREL_TEST_DATA_DIR) + "/tracker/torrents/";

// Computes the hash from the fixture itself, not from the copy in the scratch directory, so it
// still works for a torrent the tracker has renamed, archived or deleted.
std::string hashOfFile(const std::string& name) {
  return infoHashOf(decode(readBytes(kFixtures + name)));
}

// Matches a whole log message, so the path, the wording and the closing newline must all agree
// with what the tracker writes.
bool logged(const std::vector<std::string>& log, const std::string& message) {
  return std::find(log.begin(), log.end(), message) != log.end();
}

class TorrentFilesTest : public TrackerTest {
 protected:
  // An allowed directory holding copies of the named fixtures.
  std::string allowedDir(const std::vector<std::string>& names) {
    // Each call uses the same directory and leaves what is already in it, so a second call adds
    // files. A test that needs an empty directory has to remove it first.
    const std::string dir = file("torrents");
    std::filesystem::create_directories(dir);
    for (const std::string& name : names) {
      // Overwriting matters when a test loops: a file left from the pass before would otherwise
      // make copy_file throw.
      std::filesystem::copy_file(kFixtures + name, dir + "/" + name,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    return dir;
  }

  // The entry of `hash` with its times blanked, as an encoded list.
  std::string entryOf(const std::string& hash) {
    BList* entry = tracker().allowedTorrents()->getList(hash);
    if (entry == nullptr) return "<none>";
    // The time is blanked in a copy, so the entry in the tracker's table keeps its own.
    BValue copy = entry->copy();
    (*copy.asList())[2] = BString("<time>");
    return encode(copy);
  }
};

TEST_F(TorrentFilesTest, EntriesOfValidFiles) {
  start({{"allowed_dir", allowedDir({"single.torrent", "multi.torrent", "noncanonical.torrent"})},
         {"vorn_force_announce_url", "http://forced.example/announce"}});
  EXPECT_EQ(tracker().allowedTorrents()->size(), 3u);
  struct Row {
    const char* name;
    std::string file;
    std::string entry;
  };
  // An entry lists the file name, torrent name, added time, total size, number of files and
  // comment. An announce URL other than the forced one follows as a seventh item, so the first row
  // has seven items and the others stop at the comment, empty in both.
  const std::vector<Row> rows = {
      {"single_file_with_other_announce", "single.torrent",
       "l14:single.torrent10:single.bin6:<time>i4194304ei1e13:A single file"
       "31:http://tracker.example/announcee"},
      {"multi_file_with_forced_announce", "multi.torrent",
       "l13:multi.torrent5:album6:<time>i350ei3e0:e"},
      {"non_canonical_info", "noncanonical.torrent",
       "l20:noncanonical.torrent5:small6:<time>i5ei1e0:0:e"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(entryOf(hashOfFile(row.file)), row.entry);
  }
  // The added time is the file's last write, in the entry's fixed format.
  const std::string added =
      (*tracker().allowedTorrents()->getList(hashOfFile("single.torrent")))[2].toString();
  // The copy's write time differs from run to run, so only the shape is checked: "YYYY-MM-DD
  // hh:mm:ss" has 19 characters, a dash at index 4 and a colon at index 13.
  EXPECT_EQ(added.size(), 19u);
  EXPECT_EQ(added[4], '-');
  EXPECT_EQ(added[13], ':');
}

TEST_F(TorrentFilesTest, InfoHashIsTakenOverTheCanonicalForm) {
  const std::string raw = readBytes(kFixtures + "noncanonical.torrent");
  // Cuts out the info value as stored: "d4:info" takes the first 7 bytes and the outer
  // dictionary's "e" the last, hence 8 fewer in all. This holds only while info is the fixture's
  // sole key.
  const std::string infoBytes = raw.substr(7, raw.size() - 8);
  // Shows that the fixture really is non-canonical. If its bytes were already in canonical form,
  // the next check would pass whichever form was hashed.
  EXPECT_NE(hashOfFile("noncanonical.torrent"), sha1Of(infoBytes));
  EXPECT_EQ(hashOfFile("noncanonical.torrent"), sha1Of(encode(decode(infoBytes))));
}

TEST_F(TorrentFilesTest, DuplicateHashAppendsToTheFirstEntry) {
  start({{"allowed_dir", allowedDir({"single.torrent", "single-copy.torrent"})}});
  const BList* entry = tracker().allowedTorrents()->getList(hashOfFile("single.torrent"));
  ASSERT_NE(entry, nullptr);
  // Two files with one info hash share an entry of 2 x 7 items, the second file's items starting
  // at index 7.
  ASSERT_EQ(entry->size(), 14u);
  // The files are listed in name order, so the copy is found first.
  EXPECT_EQ((*entry)[0].toString(), "single-copy.torrent");
  // '-' sorts before '.', which puts "single-copy.torrent" ahead of "single.torrent".
  EXPECT_EQ((*entry)[7].toString(), "single.torrent");
}

TEST_F(TorrentFilesTest, InvalidFiles) {
  struct Row {
    const char* name;
    std::string file;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"not_bencoded", "not-bencoded.torrent",
       " is not a valid bencoded dictionary or unable to decode, skipping\n"},
      {"no_info", "no-info.torrent",
       " doesn't have an info key or info is not a valid bencoded dictionary, skipping\n"},
      {"info_not_a_dictionary", "info-not-dict.torrent",
       " doesn't have an info key or info is not a valid bencoded dictionary, skipping\n"},
      {"incomplete_info", "incomplete-info.torrent",
       " has an incomplete or invalid info key, skipping\n"},
  };
  // Each row runs the tracker twice over the same file: first with default settings, which must
  // leave it in place, then with deletion and an archive directory, which must move it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The previous row's tracker goes before its directories are removed, so none is running on
    // them meanwhile.
    tracker_.reset();
    std::filesystem::remove_all(file("torrents"));
    std::filesystem::remove_all(file("archive"));
    std::filesystem::create_directories(file("archive"));
    const std::string dir = allowedDir({row.file});
    start({{"allowed_dir", dir}});
    const std::string path = dir + "/" + row.file;
    EXPECT_TRUE(logged(takeLog(), "error parsing torrent - " + path + row.message));
    EXPECT_TRUE(std::filesystem::exists(path));  // kept without vorn_delete_invalid

    start({{"allowed_dir", dir},
           {"vorn_delete_invalid", "1"},
           {"vorn_archive_dir", file("archive")}});
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::exists(file("archive/") + row.file));
    EXPECT_TRUE(tracker().allowedTorrents()->isEmpty());
  }
}

TEST_F(TorrentFilesTest, InvalidFileIsDeletedWithoutAnArchiveAndKeptWhenTheArchiveHasIt) {
  const std::string dir = allowedDir({"no-info.torrent"});
  std::filesystem::create_directories(file("archive"));
  // The archived file has the same name but other contents, so an overwrite would show in the
  // comparison below.
  writeBytes(file("archive/no-info.torrent"), "older");
  start(
      {{"allowed_dir", dir}, {"vorn_delete_invalid", "1"}, {"vorn_archive_dir", file("archive")}});
  EXPECT_TRUE(std::filesystem::exists(dir + "/no-info.torrent"));
  EXPECT_EQ(readBytes(file("archive/no-info.torrent")), "older");
  // start() clears the configuration first, so leaving out the archive directory here really
  // unsets it. With nowhere to move the file, the tracker deletes it.
  start({{"allowed_dir", dir}, {"vorn_delete_invalid", "1"}});
  EXPECT_FALSE(std::filesystem::exists(dir + "/no-info.torrent"));
}

TEST_F(TorrentFilesTest, EmptyDirectoryRefusesEveryAnnounce) {
  // The directory is not empty on disk, but a file that is no torrent does not count as one.
  const std::string dir = allowedDir({"readme.txt"});
  start({{"allowed_dir", dir}});
  EXPECT_TRUE(logged(
      takeLog(), "error parsing torrents - unable to open " + dir + "/ or no torrents found\n"));
  // A table without entries still restricts the tracker: it refuses the hash instead of accepting
  // any torrent.
  EXPECT_NE(get(announce(hashOf('H'), hashOf('p'))).body.find("not authorized"), std::string::npos);
}

TEST_F(TorrentFilesTest, KnownTorrentsAreAnnouncedAndKeptDeadOnesScraped) {
  start({{"allowed_dir", allowedDir({"single.torrent", "multi.torrent"})}, {"keep_dead", "1"}});
  const std::string single = hashOfFile("single.torrent");
  BValue reply = decode(get(announce(single, hashOf('p'))).body);
  EXPECT_EQ(reply.asDict()->getItem("failure reason"), nullptr);
  const std::string scrape = get("/scrape").body;
  EXPECT_NE(scrape.find("4:name10:single.bin"), std::string::npos);
  // Nobody announced the multi-file torrent, so its zero counts and its name can only come from
  // the allowed table through keep_dead.
  EXPECT_NE(scrape.find("d8:completei0e10:incompletei0e4:name5:albume"), std::string::npos);
}

TEST_F(TorrentFilesTest, RemovedTorrentLosesFileEntryPeersAndTagButKeepsItsCount) {
  for (const bool archive : {false, true}) {
    SCOPED_TRACE(archive ? "archived" : "deleted");
    const std::string dir = allowedDir({"single.torrent", "multi.torrent"});
    Settings settings = {{"allowed_dir", dir}, {"vorn_count_unique_peers", "1"}};
    if (archive) settings.push_back({"vorn_archive_dir", file("archive")});
    // Created on both passes, so that a missing archived file on the first means it was deleted,
    // not that there was no directory to receive it.
    std::filesystem::create_directories(file("archive"));
    start(settings);
    const std::string single = hashOfFile("single.torrent");
    get(announce(single, hashOf('p'), "&event=completed"), "10.0.0.7");
    get(announce(hashOfFile("multi.torrent"), hashOf('q')), "10.0.0.8");
    tracker().accounts().tags().ensureDict(single).setItem("uploader", "bob");
    // Saved before the removal, so the check of the tag file below proves that the removal reaches
    // the disk and not just the table in memory.
    ASSERT_TRUE(tracker().accounts().saveTags());
    ASSERT_EQ(tracker().uniquePeers().size(), 2u);

    tracker().removeTorrent(single);
    EXPECT_EQ(tracker().allowedTorrents()->getItem(single), nullptr);
    EXPECT_FALSE(tracker().hasTorrent(single));
    EXPECT_EQ(tracker().accounts().tags().getItem(single), nullptr);
    EXPECT_EQ(loadDictFile(file("tags.vorn")).getItem(single), nullptr);
    // The address had announced only the removed torrent, so it drops out of the unique peers. The
    // other torrent's address must stay.
    EXPECT_EQ(tracker().uniquePeers().count("10.0.0.7"), 0u);
    EXPECT_EQ(tracker().uniquePeers().count("10.0.0.8"), 1u);
    EXPECT_NE(tracker().completed()->getItem(single), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir + "/single.torrent"));
    EXPECT_EQ(std::filesystem::exists(file("archive/single.torrent")), archive);
    EXPECT_TRUE(std::filesystem::exists(dir + "/multi.torrent"));
    // The torrent is no longer tracked.
    EXPECT_NE(get(announce(single, hashOf('p'))).body.find("not authorized"), std::string::npos);
    std::filesystem::remove_all(file("archive"));
  }
}

TEST_F(TorrentFilesTest, BackslashIsPartOfAFileName) {
  const std::string dir = allowedDir({"single.torrent", "multi.torrent"});
  // Were the backslash taken for a separator, the name would shrink to "single.torrent" and the
  // removal below would delete the other torrent's file.
  std::filesystem::rename(dir + "/multi.torrent", dir + "/album\\single.torrent");
  start({{"allowed_dir", dir}});
  const std::string multi = hashOfFile("multi.torrent");
  EXPECT_EQ((*tracker().allowedTorrents()->getList(multi))[0].toString(), "album\\single.torrent");
  tracker().removeTorrent(multi);
  EXPECT_FALSE(std::filesystem::exists(dir + "/album\\single.torrent"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/single.torrent"));
}

TEST_F(TorrentFilesTest, RescanPicksUpNewFilesAndServesBetweenFiles) {
  const std::string dir = allowedDir({"single.torrent"});
  start({{"allowed_dir", dir}, {"parse_allowed_interval", "1"}});
  int passes = 0;
  // Set after start(), so the first scan is not counted. The rescan then gives one pass for each
  // of the two files.
  tracker().setServePass([&passes] { ++passes; });
  allowedDir({"multi.torrent"});
  // Moves the test's clock past the rescan interval of 1, so the next update() rescans without any
  // waiting.
  clock_ += 61;
  tracker().update();
  EXPECT_EQ(tracker().allowedTorrents()->size(), 2u);
  EXPECT_EQ(passes, 2);
}

// A large directory is listed on a thread of its own while clients are served, and the old
// table goes a slice at a time: the rescan still gives the table a fresh scan gives.
TEST_F(TorrentFilesTest, LargeRescanServesWhileListingAndGivesTheSameTable) {
  const std::string dir = file("many");
  std::filesystem::create_directories(dir);
  // The length and name differ for each n, which keeps the info hashes distinct although the
  // pieces byte repeats after 256 files.
  const auto writeTorrent = [&dir](int n) {
    BDict info;
    info.setItem("length", BLong(1000 + n));
    info.setItem("name", BString("file " + std::to_string(n)));
    info.setItem("piece length", BInt(16384));
    info.setItem("pieces", BString(std::string(20, static_cast<char>(n))));
    BDict torrent;
    torrent.setItem("info", std::move(info));
    writeBytes(dir + "/t" + std::to_string(n) + ".torrent", encode(torrent));
  };
  for (int n = 0; n < 1200; ++n) writeTorrent(n);
  start({{"allowed_dir", dir}, {"parse_allowed_interval", "1"}});
  ASSERT_EQ(tracker().allowedTorrents()->size(), 1200u);
  // One file comes and one goes, so the table stays at 1200 entries and its size alone cannot
  // prove the rescan. The comparison of contents at the end does.
  writeTorrent(1200);
  std::filesystem::remove(dir + "/t7.torrent");
  int passes = 0;
  tracker().setServePass([&passes] { ++passes; });
  clock_ += 61;
  tracker().update();
  // At least one pass per file. Listing on the other thread can add more, in a number that varies,
  // so no exact count is expected.
  EXPECT_GE(passes, 1200);
  // Encoded now because restart() destroys this tracker and its table. The new tracker's scan from
  // scratch is the reference.
  const std::string rescanned = encode(*tracker().allowedTorrents());
  restart();
  EXPECT_EQ(tracker().allowedTorrents()->size(), 1200u);
  EXPECT_EQ(rescanned, encode(*tracker().allowedTorrents()));
}

}  // namespace
}  // namespace ostrel::testing
