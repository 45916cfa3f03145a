// Files under "/files/", content types, Expires, and "/robots.txt".
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/clock.hpp"
#include "tests/tracker/tracker_fixture.hpp"

namespace ostrel::testing {
namespace {

class StaticFilesTest : public TrackerTest {
 protected:
  void SetUp() override {
    TrackerTest::SetUp();
    std::filesystem::create_directories(file("files/img"));
    writeBytes(file("files/style.css"), "body {}");
    writeBytes(file("files/style.CSS"), "BODY {}");
    writeBytes(file("files/README"), "plain");
    writeBytes(file("files/img/bar.png"), std::string("\x89PNG\0", 5));
    writeBytes(file("secret.txt"), "secret");
    std::filesystem::create_symlink(file("secret.txt"), file("files/outside.txt"));
    std::filesystem::create_symlink(file("files/style.css"), file("files/inside.css"));
  }
};

TEST_F(StaticFilesTest, Files) {
  start({{"vorn_file_dir", file("files")}, {"vorn_file_expires", "0"}});
  struct Row {
    const char* name;
    std::string target;
    std::string status;
    const char* contentType;  // null: no Content-Type
    std::string body;
  };
  const std::vector<Row> rows = {
      {"css", "/files/style.css", "200 OK", "text/css", "body {}"},
      {"extension_case_matters", "/files/style.CSS", "200 OK", nullptr, "BODY {}"},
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
      {"link_leading_out", "/files/outside.txt", "403 Forbidden", nullptr, ""},
      {"link_inside", "/files/inside.css", "200 OK", "text/css", "body {}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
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
      EXPECT_TRUE(expires == earliest || expires == latest) << expires;
    } else {
      EXPECT_TRUE(response.headers.isEmpty());
    }
  }
}

TEST_F(StaticFilesTest, WithoutAFileDirectoryEverythingIsForbidden) {
  start();
  EXPECT_EQ(get("/files/style.css").status, "403 Forbidden");
}

TEST_F(StaticFilesTest, Robots) {
  struct Row {
    const char* value;
    const char* status;
  };
  for (const Row& row :
       std::vector<Row>{{"1", "200 OK"}, {"0", "404 Not Found"}, {"2", "404 Not Found"}}) {
    SCOPED_TRACE(row.value);
    start({{"pexa_block_search_robots", row.value}});
    HttpResponse response = get("/robots.txt");
    EXPECT_EQ(response.status, row.status);
    if (std::string_view(row.status) == "200 OK") {
      EXPECT_EQ(response.body, "User-agent: * \nDisallow: / \n");
      ASSERT_NE(response.headers.getString("Content-type"), nullptr);
      EXPECT_EQ(response.headers.getString("Content-type")->view(), "text/plain");
    }
  }
}

}  // namespace
}  // namespace ostrel::testing
