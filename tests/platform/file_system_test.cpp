/*
 * Exercises the file functions on real files, with a fresh TempDir in each test that touches the
 * disk, and checks results through std::filesystem as well as through the functions themselves.
 * Tests that expect an error code first set the last error to 0, so a code left by an earlier call
 * cannot satisfy them. The replacement tests also list the directory, because a leftover temporary
 * file would not show in the target's contents.
 */
#include "platform/file_system.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "platform/system_error.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tz_guard.hpp"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

// The stream closes when the function returns, so the tests can read the bytes back at once.
// Binary mode keeps CR LF as given.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::vector<std::string> entriesOf(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator promises no order; sorting allows comparison with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReplaceFileContents, WritesTheNewBytes) {
  struct Row {
    const char* name;
    const char* previous;  // nullptr: no file before
    // Held with its length because the binary row contains a NUL: as a C string its 7 bytes would
    // shrink to the single "a".
    std::string bytes;
  };
  const std::vector<Row> rows = {
      {"new file", nullptr, "d8:intervali1800ee"},
      {"replaces a longer file", "a much longer previous content", "short"},
      {"empty contents", "old", ""},
      {"binary bytes with NUL and CR LF", nullptr, std::string("a\0b\r\nc\xff", 7)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    const std::string target = dir.file("dstate.vorn");
    if (row.previous) writeFile(target, row.previous);
    ASSERT_TRUE(replaceFileContents(target, row.bytes));
    std::string read;
    ASSERT_TRUE(readWholeFile(target, read));
    EXPECT_EQ(read, row.bytes);
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"dstate.vorn"});
  }
}

TEST(ReplaceFileContents, FailureKeepsTheOldFileAndLeavesNoTemporary) {
  testing::TempDir dir;
  const std::string old = dir.file("users.vorn");
  writeFile(old, "old contents");
  fs::create_directory(dir.file("sub.vorn"));
  // Makes sub.vorn non-empty, and later shows that the failed replacement did not clear it out.
  fs::create_directory(dir.file("sub.vorn/inner"));

  struct Row {
    const char* name;
    std::string target;
    int expectedErrno;
  };
  const std::vector<Row> rows = {
      {"directory missing", dir.file("missing/users.vorn"), ENOENT},
      {"target is a non-empty directory", dir.file("sub.vorn"), EISDIR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setLastErrorCode(0);
    EXPECT_FALSE(replaceFileContents(row.target, "new contents"));
    EXPECT_EQ(lastErrorCode(), row.expectedErrno);
    // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
    // The list also proves that the directory "missing" was not created on the way.
    EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"sub.vorn", "users.vorn"}));
    EXPECT_EQ(entriesOf(dir.file("sub.vorn")), std::vector<std::string>{"inner"});
    std::string read;
    ASSERT_TRUE(readWholeFile(old, read));
    EXPECT_EQ(read, "old contents");
  }
}

TEST(TemporaryPathFor, UniqueAndBesideTheTarget) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string temporary = temporaryPathFor("state/dstate.vorn");
    // A rename cannot cross file systems, so a temporary file has to lie in the target's own
    // directory to be moved over it.
    EXPECT_EQ(fs::path(temporary).parent_path(), fs::path("state"));
    EXPECT_NE(temporary, "state/dstate.vorn");
    // insert reports false for a name already in the set, so one repeat among the 50 fails the
    // test.
    EXPECT_TRUE(seen.insert(temporary).second) << temporary;
  }
}

TEST(ListTorrentFiles, RegularTorrentFilesSortedByName) {
  testing::TempDir dir;
  for (const char* name : {"b.torrent", "a.torrent", "C.TORRENT", "d.torrent.bak", "notes.txt",
                           "with space.torrent"}) {
    writeFile(dir.file(name), "x");
  }
  fs::create_directory(dir.file("folder.torrent"));

  // The stale entry must vanish, since a successful listing replaces the vector's contents. The
  // suffix match respects case, which leaves out C.TORRENT, and folder.torrent is dropped for
  // being a directory.
  std::vector<std::string> names = {"stale"};
  ASSERT_TRUE(listTorrentFiles(dir.path(), names));
  EXPECT_EQ(names, (std::vector<std::string>{"a.torrent", "b.torrent", "with space.torrent"}));

  // A trailing separator must not matter. The vector still holds three names here, so appending
  // would give 6.
  ASSERT_TRUE(listTorrentFiles(dir.path() + "/", names));
  EXPECT_EQ(names.size(), 3u);
}

TEST(ListTorrentFiles, MissingDirectoryFails) {
  testing::TempDir dir;
  std::vector<std::string> names;
  setLastErrorCode(0);
  EXPECT_FALSE(listTorrentFiles(dir.file("missing"), names));
  EXPECT_EQ(lastErrorCode(), ENOENT);
  EXPECT_TRUE(names.empty());
}

TEST(ReadWholeFile, FilesAndNonFiles) {
  testing::TempDir dir;
  const std::string big(200000, 'q');
  writeFile(dir.file("big"), big);
  fs::create_directory(dir.file("folder"));

  std::string read = "unchanged";
  EXPECT_FALSE(readWholeFile(dir.file("missing"), read));
  // POSIX lets a directory be opened for reading and fails only the read itself, so this takes a
  // different path from the missing file. Both must leave the output string untouched.
  EXPECT_FALSE(readWholeFile(dir.file("folder"), read));
  EXPECT_EQ(read, "unchanged");
  ASSERT_TRUE(readWholeFile(dir.file("big"), read));
  EXPECT_EQ(read, big);

  EXPECT_TRUE(fileReadable(dir.file("big")));
  EXPECT_FALSE(fileReadable(dir.file("missing")));
  EXPECT_FALSE(fileReadable(dir.file("folder")));
}

TEST(ReplaceAndRemoveFile, MoveOverAndDelete) {
  testing::TempDir dir;
  writeFile(dir.file("from"), "new");
  writeFile(dir.file("to"), "old");
  ASSERT_TRUE(replaceFile(dir.file("from"), dir.file("to")));
  std::string read;
  ASSERT_TRUE(readWholeFile(dir.file("to"), read));
  EXPECT_EQ(read, "new");
  EXPECT_FALSE(fs::exists(dir.file("from")));
  // The source is gone after the first move, so a repeat fails; the target must survive that, as
  // the removal below still finds it.
  EXPECT_FALSE(replaceFile(dir.file("from"), dir.file("to")));

  EXPECT_TRUE(removeFile(dir.file("to")));
  EXPECT_FALSE(removeFile(dir.file("to")));
}

TEST(CreateDirectories, MakesWhatIsMissingAndRefusesFiles) {
  testing::TempDir dir;
  writeFile(dir.file("file"), "x");
  fs::create_directory(dir.file("existing"));
  struct Row {
    const char* name;
    std::string path;
    bool made;
  };
  const std::vector<Row> rows = {
      {"existing", dir.file("existing"), true},
      {"one level", dir.file("one"), true},
      {"nested with separator", dir.file("a/b/c/"), true},
      {"below an existing one", dir.file("existing/sub"), true},
      {"a file in the way", dir.file("file"), false},
      {"below a file", dir.file("file/sub"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(createDirectories(row.path), row.made);
    // For a path below a file, is_directory answers false instead of throwing, because the
    // standard library treats that case as not found.
    EXPECT_EQ(fs::is_directory(row.path), row.made);
  }
  EXPECT_TRUE(fs::is_regular_file(dir.file("file")));
}

TEST(FileLastWriteTime, LocalTimeOfTheFile) {
  testing::ZoneGuard zone("XST-2");
  testing::TempDir dir;
  writeFile(dir.file("a.torrent"), "x");
  // utimes takes the access time first and the modification time second; both are set alike.
  const timeval times[2] = {{1086789839, 0}, {1086789839, 0}};  // 2004-06-09 14:03:59 UTC
  ASSERT_EQ(utimes(dir.file("a.torrent").c_str(), times), 0);

  std::tm time{};
  ASSERT_TRUE(fileLastWriteTime(dir.file("a.torrent"), time));
  // tm_year counts from 1900 and tm_mon from 0, so 104 and 5 mean June 2004. The hour is 14 UTC
  // plus the two hours of XST-2.
  EXPECT_EQ(time.tm_year, 104);
  EXPECT_EQ(time.tm_mon, 5);
  EXPECT_EQ(time.tm_mday, 9);
  EXPECT_EQ(time.tm_hour, 16);
  EXPECT_EQ(time.tm_min, 3);
  EXPECT_FALSE(fileLastWriteTime(dir.file("missing"), time));
}

TEST(CurrentDirectory, ChangeAndReturn) {
  testing::TempDir dir;
  const std::string start = currentDirectory();
  ASSERT_FALSE(start.empty());
  ASSERT_TRUE(changeDirectory(dir.path()));
  // The temporary path may lead through a symbolic link, while the current directory is reported
  // resolved, hence canonical.
  EXPECT_EQ(fs::path(currentDirectory()), fs::canonical(dir.path()));
  EXPECT_FALSE(changeDirectory(dir.file("missing")));
  // The current directory belongs to the whole process, so it is put back before TempDir goes away
  // and later tests run.
  ASSERT_TRUE(changeDirectory(start));
  EXPECT_EQ(currentDirectory(), start);
}

}  // namespace
}  // namespace ostrel::platform
