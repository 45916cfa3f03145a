// A scrape that repeats "info_hash": each named torrent answered in one "files" dictionary, up
// to scrape_max_hashes of them; the hashes read from the request line as clients send them.
#include <gtest/gtest.h>

#include "tests/tracker/tracker_fixture.hpp"
#include "tracker/scrape_query.hpp"

namespace ostrel::testing {
namespace {

// Starts a tracker with a hash limit, fills four torrents by announces and compares scrape replies
// byte for byte with bencoded text put together by hand. getWithText hands serveGet the raw
// request beside the parsed parameters, because a dictionary has one value per key and repeated
// hashes survive only in the text. The second test needs no tracker: it gives request text
// straight to scrapeInfoHashes and checks the hashes and the total.
const std::string kFlags = "5:flagsd20:min_request_intervali18000eee";

class MultiScrapeTest : public TrackerTest {
 protected:
  // Sends the request as the connection code does, with its text.
  HttpResponse getWithText(const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: tracker\r\n\r\n";
    std::optional<BDict> params = parseQuery(request);
    HttpResponse response;
    tracker().serveGet(response, "10.0.0.9", requestPath(request), params ? &*params : nullptr,
                       UserRecord{}, request);
    return response;
  }
};

// The fixed "20:" relies on hashOf giving 20 bytes; the final "ee" closes the incomplete count and
// then the entry's dictionary.
std::string entryOf(char hash, int complete, int incomplete) {
  return "20:" + hashOf(hash) + "d8:completei" + std::to_string(complete) + "e10:incompletei" +
         std::to_string(incomplete) + "ee";
}

std::string scrapeOf(const std::string& hashes) {
  std::string target = "/scrape";
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    target += (i == 0 ? "?" : "&");
    target += "info_hash=" + escaped(hashOf(hashes[i]));
  }
  return target;
}

TEST_F(MultiScrapeTest, EachNamedTorrentUpToTheLimit) {
  start({{"scrape_max_hashes", "3"}});
  get(announce(hashOf('A'), hashOf('a'), "", "0"));
  get(announce(hashOf('B'), hashOf('b')));
  get(announce(hashOf('C'), hashOf('c')));
  get(announce(hashOf('D'), hashOf('d')));
  struct Row {
    const char* name;
    std::string target;
    std::string files;
  };
  // 'A' announced with 0 left and so counts as complete, the others as incomplete. Bencoded keys
  // are sorted and unique, so "BA" is answered as A, B and "AA" as one entry; with a limit of 3,
  // "ABCD" loses D.
  const std::vector<Row> rows = {
      {"two", scrapeOf("AB"), entryOf('A', 1, 0) + entryOf('B', 0, 1)},
      {"order_of_the_reply_is_the_key_order", scrapeOf("BA"),
       entryOf('A', 1, 0) + entryOf('B', 0, 1)},
      {"unknown_left_out", scrapeOf("AZ"), entryOf('A', 1, 0)},
      {"repeated", scrapeOf("AA"), entryOf('A', 1, 0)},
      {"beyond_the_limit_ignored", scrapeOf("ABCD"),
       entryOf('A', 1, 0) + entryOf('B', 0, 1) + entryOf('C', 0, 1)},
      {"one_as_before", scrapeOf("C"), entryOf('C', 0, 1)},
      {"with_other_parameters",
       "/scrape?info_hash=" + escaped(hashOf('A')) + "&peer_id=x&info_hash=" + escaped(hashOf('D')),
       entryOf('A', 1, 0) + entryOf('D', 0, 1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HttpResponse response = getWithText(row.target);
    EXPECT_EQ(response.status, "200 OK");
    // The "e" closes "files"; the end of kFlags closes the reply itself.
    EXPECT_EQ(response.body, "d5:filesd" + row.files + "e" + kFlags);
  }
}

TEST(ScrapeInfoHashesTest, ReadsTheRequestLine) {
  struct Row {
    const char* name;
    std::string request;
    std::size_t limit;
    std::vector<std::string> hashes;
    std::size_t total;
  };
  // The total also counts hashes beyond the limit: three named with a limit of 2 give {"1", "2"}
  // and 3. A key without "=" adds nothing to either.
  const std::vector<Row> rows = {
      {"none", "GET /scrape HTTP/1.1\r\n\r\n", 5, {}, 0},
      {"decoded", "GET /scrape?info_hash=%41b&info_hash=c+d HTTP/1.1\r\n\r\n", 5, {"Ab", "c d"}, 2},
      {"escaped_key", "GET /scrape?info%5Fhash=x&info_hash=y HTTP/1.1\r\n\r\n", 5, {"x", "y"}, 2},
      {"limit",
       "GET /scrape?info_hash=1&info_hash=2&info_hash=3 HTTP/1.1\r\n\r\n",
       2,
       {"1", "2"},
       3},
      {"key_without_value_skipped", "GET /scrape?info_hash&info_hash=2 HTTP/1.1\r\n", 5, {"2"}, 1},
      {"header_lines_not_read",
       "GET /scrape?a=1 HTTP/1.1\r\nX: ?info_hash=1&info_hash=2\r\n\r\n",
       5,
       {},
       0},
      {"no_request_line", "", 5, {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // No row expects 99, so a call that leaves the total unset fails, also where nothing is found.
    std::size_t total = 99;
    EXPECT_EQ(scrapeInfoHashes(row.request, row.limit, total), row.hashes);
    EXPECT_EQ(total, row.total);
  }
}

}  // namespace
}  // namespace ostrel::testing
