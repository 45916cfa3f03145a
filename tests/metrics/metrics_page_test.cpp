// The whole metrics page of a real tracker after a known run of requests: every series with
// the value that run must give it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/globals.hpp"
#include "link/link_factory.hpp"
#include "metrics/metrics_endpoint.hpp"
#include "metrics/tracker_metrics.hpp"
#include "metrics/udp_metrics.hpp"
#include "platform/clock.hpp"
#include "tests/tracker/tracker_fixture.hpp"
#include "tracker/tracker_handler.hpp"

namespace ostrel {
namespace {

using testing::announce;
using testing::escaped;
using testing::hashOf;

// The tracker, its start() and its file paths come from the base fixture. The requests skip the
// network and enter at the endpoint, in the form a server would hand them over.
class MetricsPageTest : public testing::TrackerTest {
 protected:
  // `target` through the endpoint, from `address`.
  HttpResponse request(MetricsEndpoint& endpoint, const std::string& target,
                       const std::string& address = "10.0.0.1") {
    // The path, the query and the raw text are all taken from this one request head, so they
    // cannot disagree.
    const std::string text = "GET " + target + " HTTP/1.1\r\n\r\n";
    // A request without usable parameters passes a null pointer, which the handlers must accept.
    std::optional<BDict> params = parseQuery(text);
    HttpResponse response;
    // The user has no rights, so the metrics page opens only for an allowed address; the tests
    // that read it pass 127.0.0.1.
    endpoint.serveGet(response, address, requestPath(text), params ? &*params : nullptr,
                      UserRecord{}, text);
    return response;
  }

  void TearDown() override {
    // The factory is global and would reach the next test if it stayed. It is taken away before
    // the base fixture tears down.
    setTrackerLinkFactory(nullptr);
    testing::TrackerTest::TearDown();
  }
};

TEST_F(MetricsPageTest, EverySeriesAfterAKnownRun) {
  // The state file cannot be written: its directory does not exist.
  Tracker& tracker = start({{"dfile", file("missing/dstate.vorn")}});
  // Moving the start 1000 seconds back gives the uptime a known lower bound, which the check at
  // the end uses.
  globals().startTime = platform::nowSeconds() - 1000;
  // The endpoint's clock is a lambda that moves this variable on, so the variable must live as
  // long as the endpoint.
  double now = 0;
  // These are received bytes, sent bytes and open connections, in this order, as the page shows
  // them further down.
  const ServerFigures server{100, 200, 3};
  // Each UDP figure a value of its own, so that one shown in another's place is seen.
  const UdpFigures udp{.connects = 1,
                       .announces = 2,
                       .scrapes = 3,
                       .malformed = 4,
                       .badConnectionId = 5,
                       .queueFull = 6,
                       .datagramsReceived = 21,
                       .datagramsSent = 6,
                       .bytesReceived = 1000,
                       .bytesSent = 2000};
  // The endpoint writes its own families first and then those the lambda adds, so the order of the
  // two calls in it is the order on the page. The tracker, the figures and the clock are captured
  // by reference or pointer and must outlive the endpoint.
  MetricsEndpoint endpoint(
      std::make_unique<TrackerHandler>(tracker),
      MetricsSettings{"/metrics", AddressSet::parse("127.0.0.1")},
      [&](std::vector<MetricFamily>& families) {
        appendTrackerMetrics(tracker, &server, families);
        appendUdpMetrics(udp, families);
      },
      [&] { return now += 0.002; });  // every announce takes 2 ms

  // Torrent A: a seeder and a leecher; torrent B: one compact leecher from A's leecher's
  // address.
  request(endpoint, announce(hashOf('A'), hashOf('1'), "", "0"), "10.0.0.1");
  // With nothing said about the bytes left this peer is a leecher, while the "0" above makes the
  // first one a seeder.
  request(endpoint, announce(hashOf('A'), hashOf('2')), "10.0.0.2");
  request(endpoint, announce(hashOf('B'), hashOf('3'), "&compact=1"), "10.0.0.2");
  // The failed announce still counts as a request and is still timed, which makes 4 announces in
  // the total and in the histogram though only three peers joined.
  request(endpoint, "/announce?info_hash=" + escaped(hashOf('A')));  // no port: a failure
  request(endpoint, "/scrape?info_hash=" + escaped(hashOf('A')));
  request(endpoint, "/robots.txt");  // not found: no robots text is set up
  // Together with /robots.txt this makes the 2 under "not found".
  request(endpoint, "/nowhere");
  // The save fails on the missing directory, so it counts both as a save and as a failure, and the
  // last success stays 0.
  tracker.saveState();

  // The page is written before its own request is counted, so it shows 0 for kind "metrics".
  const HttpResponse response = request(endpoint, "/metrics", "127.0.0.1");
  ASSERT_EQ(response.status, "200 OK");
  const std::string& page = response.body;

  struct Series {
    const char* family;  // HELP and TYPE lines name it with this type
    const char* type;
    std::vector<std::string> lines;  // its samples, in order
  };
  // The four announces of 2 ms are past the 0.001 bound and within 0.0025, so the buckets turn
  // from 0 to 4 there and stay at 4, and the sum is 4 times 0.002. The failure reasons are not in
  // order of arrival: "port missing" happened first but is listed second. Kinds without a request
  // are listed with 0, while reasons appear only once they have occurred.
  const Series table[] = {
      {"ostrel_requests_total",
       "counter",
       {R"(ostrel_requests_total{kind="announce"} 4)", R"(ostrel_requests_total{kind="scrape"} 1)",
        R"(ostrel_requests_total{kind="page"} 1)", R"(ostrel_requests_total{kind="file"} 1)",
        R"(ostrel_requests_total{kind="metrics"} 0)"}},
      {"ostrel_request_failures_total",
       "counter",
       {R"(ostrel_request_failures_total{reason="not found"} 2)",
        R"(ostrel_request_failures_total{reason="port missing"} 1)"}},
      {"ostrel_announce_duration_seconds",
       "histogram",
       {R"(ostrel_announce_duration_seconds_bucket{le="5e-05"} 0)",
        R"(ostrel_announce_duration_seconds_bucket{le="1e-04"} 0)",
        R"(ostrel_announce_duration_seconds_bucket{le="0.00025"} 0)",
        R"(ostrel_announce_duration_seconds_bucket{le="5e-04"} 0)",
        R"(ostrel_announce_duration_seconds_bucket{le="0.001"} 0)",
        R"(ostrel_announce_duration_seconds_bucket{le="0.0025"} 4)",
        R"(ostrel_announce_duration_seconds_bucket{le="0.005"} 4)",
        R"(ostrel_announce_duration_seconds_bucket{le="0.01"} 4)",
        R"(ostrel_announce_duration_seconds_bucket{le="0.025"} 4)",
        R"(ostrel_announce_duration_seconds_bucket{le="0.05"} 4)",
        R"(ostrel_announce_duration_seconds_bucket{le="0.1"} 4)",
        R"(ostrel_announce_duration_seconds_bucket{le="0.25"} 4)",
        R"(ostrel_announce_duration_seconds_bucket{le="0.5"} 4)",
        R"(ostrel_announce_duration_seconds_bucket{le="1"} 4)",
        R"(ostrel_announce_duration_seconds_bucket{le="2.5"} 4)",
        R"(ostrel_announce_duration_seconds_bucket{le="+Inf"} 4)",
        "ostrel_announce_duration_seconds_sum 0.008", "ostrel_announce_duration_seconds_count 4"}},
      {"ostrel_torrents", "gauge", {"ostrel_torrents 2"}},
      {"ostrel_peers", "gauge", {"ostrel_peers 3"}},
      {"ostrel_seeders", "gauge", {"ostrel_seeders 1"}},
      {"ostrel_leechers", "gauge", {"ostrel_leechers 2"}},
      {"ostrel_unique_peers", "gauge", {"ostrel_unique_peers 2"}},
      {"ostrel_compact_announces_total", "counter", {"ostrel_compact_announces_total 1"}},
      {"ostrel_index_views_total", "counter", {"ostrel_index_views_total 0"}},
      {"ostrel_link_announces_sent_total", "counter", {"ostrel_link_announces_sent_total 0"}},
      {"ostrel_link_announces_received_total",
       "counter",
       {"ostrel_link_announces_received_total 0"}},
      {"ostrel_link_info", "gauge", {R"(ostrel_link_info{role="none"} 1)"}},
      {"ostrel_link_connected", "gauge", {"ostrel_link_connected 0"}},
      {"ostrel_link_messages_sent_total", "counter", {"ostrel_link_messages_sent_total 0"}},
      {"ostrel_link_messages_received_total", "counter", {"ostrel_link_messages_received_total 0"}},
      {"ostrel_saves_total", "counter", {"ostrel_saves_total 1"}},
      {"ostrel_save_failures_total", "counter", {"ostrel_save_failures_total 1"}},
      {"ostrel_last_save_success", "gauge", {"ostrel_last_save_success 0"}},
      {"ostrel_last_save_duration_seconds", "gauge", {}},  // a time of its own: checked below
      {"ostrel_received_bytes_total", "counter", {"ostrel_received_bytes_total 100"}},
      {"ostrel_sent_bytes_total", "counter", {"ostrel_sent_bytes_total 200"}},
      {"ostrel_open_connections", "gauge", {"ostrel_open_connections 3"}},
      {"ostrel_uptime_seconds", "gauge", {}},  // checked below
      {"ostrel_build_info",
       "gauge",
       {R"(ostrel_build_info{version=")" OSTREL_TEST_VERSION "\"} 1"}},
      {"ostrel_udp_requests_total",
       "counter",
       {R"(ostrel_udp_requests_total{action="connect"} 1)",
        R"(ostrel_udp_requests_total{action="announce"} 2)",
        R"(ostrel_udp_requests_total{action="scrape"} 3)"}},
      {"ostrel_udp_dropped_datagrams_total",
       "counter",
       {R"(ostrel_udp_dropped_datagrams_total{reason="malformed"} 4)",
        R"(ostrel_udp_dropped_datagrams_total{reason="connection_id"} 5)",
        R"(ostrel_udp_dropped_datagrams_total{reason="queue_full"} 6)"}},
      {"ostrel_udp_received_datagrams_total",
       "counter",
       {"ostrel_udp_received_datagrams_total 21"}},
      {"ostrel_udp_sent_datagrams_total", "counter", {"ostrel_udp_sent_datagrams_total 6"}},
      {"ostrel_udp_received_bytes_total", "counter", {"ostrel_udp_received_bytes_total 1000"}},
      {"ostrel_udp_sent_bytes_total", "counter", {"ostrel_udp_sent_bytes_total 2000"}},
  };
  // The page is exactly these families in this order, each with its samples.
  std::string families;
  // Each TYPE line starts with 7 characters before the name, which ends at the next space: "# TYPE
  // ostrel_peers gauge" gives "ostrel_peers". The names are joined into one text to be compared.
  for (std::size_t at = 0; (at = page.find("# TYPE ", at)) != std::string::npos; ++at) {
    families += page.substr(at + 7, page.find(' ', at + 7) - at - 7) + " ";
  }
  std::string expectedFamilies;
  for (const Series& series : table) expectedFamilies += std::string(series.family) + " ";
  // One comparison finds a missing, an added and a misplaced family alike, and a failure prints
  // both lists.
  EXPECT_EQ(families, expectedFamilies);
  for (const Series& series : table) {
    SCOPED_TRACE(series.family);
    // The samples must follow the TYPE line directly and in order, so the whole block is searched
    // as one text. For a family without lines in the table only its TYPE line is checked here.
    std::string block = std::string("# TYPE ") + series.family + " " + series.type + "\n";
    for (const std::string& line : series.lines) block += line + "\n";
    EXPECT_NE(page.find(block), std::string::npos) << page;
  }
  // The line feed in front and the space behind allow only a sample without labels to match, not a
  // HELP or TYPE line or a longer name. Both are skipped by the 2, and stod stops at the end of
  // the line. A missing sample gives -1, which fails the lower bounds below.
  const auto valueOf = [&](const std::string& name) {
    const std::size_t at = page.find("\n" + name + " ");
    return at == std::string::npos ? -1.0 : std::stod(page.substr(at + name.size() + 2));
  };
  EXPECT_GE(valueOf("ostrel_last_save_duration_seconds"), 0.0);
  EXPECT_LT(valueOf("ostrel_last_save_duration_seconds"), 10.0);
  EXPECT_GE(valueOf("ostrel_uptime_seconds"), 1000.0);
  // The 10 seconds above the lower bound leave room for a slow machine.
  EXPECT_LT(valueOf("ostrel_uptime_seconds"), 1010.0);

  // The page's own request is counted for the next one.
  EXPECT_NE(request(endpoint, "/metrics", "127.0.0.1")
                .body.find("ostrel_requests_total{kind=\"metrics\"} 1\n"),
            std::string::npos);
}

TEST_F(MetricsPageTest, APrimaryShowsItsRoleAndConnectedLinks) {
  // The link has to be in place before the tracker starts with its link settings; TearDown clears
  // the factory again.
  installTrackerLink();
  // Port 0 leaves the link server without a listening socket: a primary with no links.
  Tracker& tracker = start({{"vorn_tlink_server", "1"}, {"vorn_tlink_port", "0"}});
  std::vector<MetricFamily> families;
  // The null pointer says that there is no server, which leaves out the families drawn from its
  // figures.
  appendTrackerMetrics(tracker, nullptr, families);
  std::string page;
  appendExposition(families, page);
  EXPECT_NE(page.find("ostrel_link_info{role=\"primary\"} 1\n"), std::string::npos) << page;
  EXPECT_NE(page.find("ostrel_link_connected 0\n"), std::string::npos);
  // Without a server its figures are left out, not shown as zero.
  EXPECT_EQ(page.find("ostrel_open_connections"), std::string::npos);
}

TEST_F(MetricsPageTest, UdpFamiliesOnlyWhileTheUdpSideAnswers) {
  // The path and the allowed address are given as tracker settings here, because withMetrics is
  // handed no MetricsSettings.
  Tracker& tracker = start({{"metrics_path", "/metrics"}, {"metrics_allow", "127.0.0.1"}});
  // The lambda sees changes of this flag, so one endpoint can be asked before and after the UDP
  // side starts.
  bool running = false;
  std::unique_ptr<RequestHandler> handler =
      withMetrics(std::make_unique<TrackerHandler>(tracker), tracker, [&](UdpFigures& figures) {
        // The figure is filled in even while the answer is false. The first page thus shows that
        // the returned value decides, not whether the figures are zero.
        figures.announces = 7;
        return running;
      });
  // withMetrics returns a plain handler; page() can be reached only through the endpoint, and the
  // cast also shows that these settings did put one in front.
  auto* endpoint = dynamic_cast<MetricsEndpoint*>(handler.get());
  ASSERT_NE(endpoint, nullptr);
  // Not yet started (or off): left out, not shown as zero.
  EXPECT_EQ(endpoint->page().find("ostrel_udp_"), std::string::npos);
  // No new endpoint is needed: the figures are asked for anew for each page.
  running = true;
  EXPECT_NE(endpoint->page().find("ostrel_udp_requests_total{action=\"announce\"} 7\n"),
            std::string::npos);
}

}  // namespace
}  // namespace ostrel
