// Files under "/files/", content types, Expires, and "/robots.txt".
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/clock.hpp"
#include "tests/tracker/tracker_fixture.hpp"

namespace ostrel::testing {
namespace {

// SetUp lays out a small directory tree with a secret file just outside the served directory, and
// expectServed starts a tracker over that directory and compares the reply to each target with its
// row. The rows separate names that are refused outright (403) from names that merely lead to no
// servable file (404). The links test adds symbolic links to the same tree, and the last two tests
// start the tracker with settings of their own.
class StaticFilesTest : public TrackerTest {
 protected:
  void SetUp() override {
    TrackerTest::SetUp();
    // Creates "files" and "files/img" in one call; the writes below need both to exist.
    std::filesystem::create_directories(file("files/img"));
    writeBytes(file("files/style.css"), "body {}");
    // A name of its own: Windows' file names ignore case, and style.css would be this file.
    writeBytes(file("files/upper.CSS"), "BODY {}");
    writeBytes(file("files/README"), "plain");
    // The length is given because the last of the five bytes is a NUL, at which a string built
    // from the bare literal would end.
    writeBytes(file("files/img/bar.png"), std::string("\x89PNG\0", 5));
    // One level above the served directory, where "../secret.txt" would find it. The file exists,
    // so a path that got out would answer with "secret" and not with a 404.
    writeBytes(file("secret.txt"), "secret");
  }

  struct Row {
    const char* name;
    std::string target;
    std::string status;
    const char* contentType;  // null: no Content-Type
    std::string body;
  };

  // Serves each row's target and compares; the file directory is set, files never expire.
  void expectServed(const std::vector<Row>& rows) {
    start({{"vorn_file_dir", file("files")}, {"vorn_file_expires", "0"}});
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      // Taken before the request, so that the reply's own clock reading cannot be earlier than
      // this.
      const std::int64_t before = platform::nowSeconds();
      HttpResponse response = get(row.target);
      EXPECT_EQ(response.status, row.status);
      EXPECT_EQ(response.body, row.body);
      const BString* type = response.headers.getString("Content-Type");
      EXPECT_EQ(type == nullptr ? "<none>" : type->getValue(),
                row.contentType == nullptr ? "<none>" : row.contentType);
      if (row.status == "200 OK") {
        // Expires is now plus vorn_file_expires minutes (0 here), UTC, asctime form and " GMT".
        const std::string expires = response.headers.getString("Expires")->getValue();
        const std::string earliest = platform::asctimeText(platform::utcTime(before)) + " GMT";
        const std::string latest =
            platform::asctimeText(platform::utcTime(platform::nowSeconds())) + " GMT";
        // The second may turn while the request runs. With 10:00:00 read before it and 10:00:01
        // after it, either text is accepted.
        EXPECT_TRUE(expires == earliest || expires == latest) << expires;
      } else {
        // A refusal carries no headers whatever, neither Content-Type nor Expires, which is why
        // those rows have a null contentType.
        EXPECT_TRUE(response.headers.isEmpty());
      }
    }
  }
};

// Symbolic links in the file directory, one to a file inside it and one leading out.
class StaticFileLinksTest : public StaticFilesTest {
 protected:
  // The links are made here and not in the base fixture because create_symlink throws where the
  // system refuses it, as Windows may for an account without the privilege. Only the links test
  // then fails.
  void SetUp() override {
    StaticFilesTest::SetUp();
    std::filesystem::create_symlink(file("secret.txt"), file("files/outside.txt"));
    std::filesystem::create_symlink(file("files/style.css"), file("files/inside.css"));
  }
};

#ifdef _WIN32
// Decides the one row below whose answer depends on the platform: "img%5Cbar.png" is a file in a
// subdirectory on Windows and a single odd name elsewhere.
constexpr bool kBackslashSeparates = true;
#else
constexpr bool kBackslashSeparates = false;
#endif

// Escapes are decoded before the name is judged: "img%2Fbar.png" serves img/bar.png, and by the
// same decoding "%2E%2E%2Fsecret.txt" is refused as a parent path. The NUL row matters because a C
// file call would stop at that byte and open style.css.
TEST_F(StaticFilesTest, Files) {
  expectServed({
      {"css", "/files/style.css", "200 OK", "text/css", "body {}"},
      {"extension_case_matters", "/files/upper.CSS", "200 OK", nullptr, "BODY {}"},
      {"no_extension", "/files/README", "200 OK", nullptr, "plain"},
      {"subdirectory_binary", "/files/img/bar.png", "200 OK", "image/png",
       std::string("\x89PNG\0", 5)},
      {"escaped_name", "/files/img%2Fbar.png", "200 OK", "image/png", std::string("\x89PNG\0", 5)},
      {"missing", "/files/none.css", "404 Not Found", nullptr, ""},
      {"empty_name", "/files/", "404 Not Found", nullptr, ""},
      {"parent", "/files/../secret.txt", "403 Forbidden", nullptr, ""},
      {"escaped_parent", "/files/%2E%2E%2Fsecret.txt", "403 Forbidden", nullptr, ""},
      {"backslash_parent", "/files/..%5Csecret.txt", "403 Forbidden", nullptr, ""},
      {"absolute", "/files/%2Fetc%2Fpasswd", "403 Forbidden", nullptr, ""},
      {"colon", "/files/c:secret.txt", "403 Forbidden", nullptr, ""},
      {"nul_byte", "/files/style.css%00.txt", "403 Forbidden", nullptr, ""},
      {"directory", "/files/img", "404 Not Found", nullptr, ""},
  });
}

// Names that Windows reads as another directory, another drive, a stream of a file or a device.
// Only the backslash as a separator serves a file there; elsewhere it is part of a file name.
TEST_F(StaticFilesTest, NamesWindowsReadsSpecially) {
  const std::string png("\x89PNG\0", 5);
  // Apart from the first row, every row expects the same answer on each platform. A leading
  // backslash is a 403 even where it is an ordinary character, and "CON" is a 404 whether the
  // system sees a device or no file at all.
  expectServed({
      {"backslash_separator", "/files/img%5Cbar.png",
       kBackslashSeparates ? "200 OK" : "404 Not Found",
       kBackslashSeparates ? "image/png" : nullptr, kBackslashSeparates ? png : ""},
      {"leading_backslash", "/files/%5Csecret.txt", "403 Forbidden", nullptr, ""},
      {"backslash_parent_from_subdirectory", "/files/img%5C..%5C..%5Csecret.txt", "403 Forbidden",
       nullptr, ""},
      {"mixed_parent", "/files/img/..%5C..%5Csecret.txt", "403 Forbidden", nullptr, ""},
      {"drive_absolute", "/files/C:%5Csecret.txt", "403 Forbidden", nullptr, ""},
      {"drive_forward_slash", "/files/C:/secret.txt", "403 Forbidden", nullptr, ""},
      {"unc_share", "/files/%5C%5C127.0.0.1%5Cc$%5Csecret.txt", "403 Forbidden", nullptr, ""},
      {"device_namespace", "/files/%5C%5C.%5CCON", "403 Forbidden", nullptr, ""},
      {"long_path_prefix", "/files/%5C%5C%3F%5CC:%5Csecret.txt", "403 Forbidden", nullptr, ""},
      {"data_stream", "/files/style.css::$DATA", "403 Forbidden", nullptr, ""},
      {"named_stream", "/files/style.css:hidden", "403 Forbidden", nullptr, ""},
      {"dot_dot_space", "/files/..%20/secret.txt", "404 Not Found", nullptr, ""},
      {"device_con", "/files/CON", "404 Not Found", nullptr, ""},
      {"device_with_extension", "/files/nul.txt", "404 Not Found", nullptr, ""},
      {"device_lower_case", "/files/aux", "404 Not Found", nullptr, ""},
      {"device_in_subdirectory", "/files/img/COM1.css", "404 Not Found", nullptr, ""},
      {"device_after_backslash", "/files/img%5Clpt1", "404 Not Found", nullptr, ""},
      {"device_console_input", "/files/CONIN$", "404 Not Found", nullptr, ""},
      {"device_trailing_space", "/files/PRN%20", "404 Not Found", nullptr, ""},
  });
}

TEST_F(StaticFileLinksTest, LinksAreFollowedOnlyInsideTheDirectory) {
  // The target of outside.txt exists, so its 403 comes from where the link leads and not from a
  // broken link.
  expectServed({
      {"link_leading_out", "/files/outside.txt", "403 Forbidden", nullptr, ""},
      {"link_inside", "/files/inside.css", "200 OK", "text/css", "body {}"},
  });
}

TEST_F(StaticFilesTest, WithoutAFileDirectoryEverythingIsForbidden) {
  start();
  // SetUp did write style.css, so the refusal is due to the setting and not to a missing file.
  EXPECT_EQ(get("/files/style.css").status, "403 Forbidden");
}

TEST_F(StaticFilesTest, Robots) {
  struct Row {
    const char* value;
    const char* status;
  };
  // The row with "2" shows that the setting is no plain zero or nonzero switch: only "1" of these
  // values turns the reply on.
  for (const Row& row :
       std::vector<Row>{{"1", "200 OK"}, {"0", "404 Not Found"}, {"2", "404 Not Found"}}) {
    SCOPED_TRACE(row.value);
    start({{"pexa_block_search_robots", row.value}});
    HttpResponse response = get("/robots.txt");
    EXPECT_EQ(response.status, row.status);
    if (std::string_view(row.status) == "200 OK") {
      EXPECT_EQ(response.body, "User-agent: * \nDisallow: / \n");
      // This key has a small "t", unlike the "Content-Type" looked up for served files. The
      // assertion also guards the dereference that follows.
      ASSERT_NE(response.headers.getString("Content-type"), nullptr);
      EXPECT_EQ(response.headers.getString("Content-type")->view(), "text/plain");
    }
  }
}

}  // namespace
}  // namespace ostrel::testing
