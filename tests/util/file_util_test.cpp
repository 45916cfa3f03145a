/*
 * Checks reading, writing, deleting, testing for and archiving files inside a scratch directory,
 * together with the log lines each call leaves. Files are set up and inspected through the testing
 * helpers, not through the functions under test, so a fault in one direction cannot cancel a fault
 * in the other. Each takeLog hands over the lines since the previous one, so it has to follow the
 * calls it judges.
 */
#include "util/file_util.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Bytes that a text-mode read or write would change.
const std::string kBinary("line\r\nnext\n\0\x1a\xff end", 17);

// Replaces the first occurrence only, which is enough because no expected log line holds a token
// twice. Text without the token stays as it is.
void replaceToken(std::string& text, const std::string& token, const std::string& value) {
  if (auto at = text.find(token); at != std::string::npos) text.replace(at, token.size(), value);
}

class FileUtilTest : public LogCaptureTest {
 protected:
  std::string path(const std::string& name) const { return scratch_.file(name); }

  static void put(const std::string& path, const std::string& bytes) {
    testing::writeBytes(path, bytes);
  }
  static std::string contents(const std::string& path) { return testing::readBytes(path); }

  testing::TempDir scratch_;
};

TEST_F(FileUtilTest, ReadFile) {
  put(path("data"), kBinary);
  put(path("empty"), "");
  EXPECT_EQ(readFile(path("data")), kBinary);
  // An empty file and a missing one both read as an empty string; only the log line tells them
  // apart.
  EXPECT_EQ(readFile(path("empty")), "");
  EXPECT_EQ(takeLog(), Strings{});

  EXPECT_EQ(readFile(path("missing")), "");
  EXPECT_EQ(takeLog(),
            Strings{"error reading file - unable to open " + path("missing") + " for reading\n"});
}

TEST_F(FileUtilTest, WriteFile) {
  EXPECT_TRUE(writeFile(path("new"), kBinary));
  EXPECT_EQ(contents(path("new")), kBinary);

  // The old content is longer than the new, so bytes left over from it would show.
  put(path("old"), std::string(100, 'x'));
  EXPECT_TRUE(writeFile(path("old"), "short"));
  EXPECT_EQ(contents(path("old")), "short");
  EXPECT_EQ(takeLog(), Strings{});

  // The parent directory does not exist, and writeFile must fail without creating it.
  const std::string unreachable = path("no-such-dir/file");
  EXPECT_FALSE(writeFile(unreachable, "bytes"));
  EXPECT_FALSE(fs::exists(unreachable));
  EXPECT_EQ(takeLog(),
            Strings{"error saving file - unable to open " + unreachable + " for writing\n"});
}

TEST_F(FileUtilTest, DeleteFile) {
  put(path("doomed"), "x");
  EXPECT_TRUE(deleteFile(path("doomed")));
  EXPECT_FALSE(fs::exists(path("doomed")));
  EXPECT_EQ(takeLog(), Strings{"deleted \"" + path("doomed") + "\"\n"});

  // The file is already gone, so the second call reports failure.
  EXPECT_FALSE(deleteFile(path("doomed")));
  EXPECT_EQ(takeLog(), Strings{"error deleting \"" + path("doomed") + "\"\n"});
}

TEST_F(FileUtilTest, FileExists) {
  put(path("here"), "");
  EXPECT_TRUE(fileExists(path("here")));
  EXPECT_FALSE(fileExists(path("absent")));
  EXPECT_EQ(takeLog(), Strings{});
}

TEST_F(FileUtilTest, ArchiveFile) {
  struct Row {
    const char* name;
    bool sourceExists;
    const char* targetName;
    bool targetExists;
    bool moved;
    // Log lines with {S} standing for the source path and {T} for the target path.
    Strings log;
  };
  // Archiving copies the bytes and then deletes the source, hence the "deleted" line on success.
  // An existing target is never overwritten, and after a failed write the source must survive. A
  // missing source must not leave an empty target behind.
  const std::vector<Row> rows = {
      {"fresh target", true, "target", false, true, {"deleted \"{S}\"\n"}},
      {"existing target", true, "target", true, false, {"error archiving \"{T}\"\n"}},
      {"failed write",
       true,
       "no-such-dir/target",
       false,
       false,
       {"error saving file - unable to open {T} for writing\n"}},
      {"missing source",
       false,
       "target",
       false,
       false,
       {"error reading file - unable to open {S} for reading\n"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string source = path("source");
    const std::string target = path(row.targetName);
    // The rows share one scratch directory, so files from the row before must go first. Removing a
    // path that does not exist is no error.
    fs::remove(source);
    fs::remove(target);
    if (row.sourceExists) put(source, kBinary);
    if (row.targetExists) put(target, "older archive");

    EXPECT_EQ(archiveFile(source, target), row.moved);

    Strings expected;
    // The line is taken by value because replaceToken edits it in place and the row is const.
    for (std::string line : row.log) {
      replaceToken(line, "{S}", source);
      replaceToken(line, "{T}", target);
      expected.push_back(line);
    }
    EXPECT_EQ(takeLog(), expected);

    if (row.moved) {
      EXPECT_FALSE(fs::exists(source));
      EXPECT_EQ(contents(target), kBinary);
    } else {
      // After a failure both files must be just as the row set them up.
      EXPECT_EQ(fs::exists(source), row.sourceExists);
      if (row.sourceExists) {
        EXPECT_EQ(contents(source), kBinary);
      }
      if (row.targetExists) {
        EXPECT_EQ(contents(target), "older archive");
      } else {
        EXPECT_FALSE(fs::exists(target));
      }
    }
  }
}

}  // namespace
}  // namespace ostrel
