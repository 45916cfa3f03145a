// The client table: paging, sorting, the search filter, escaping; and its host-name lookups on
// the worker thread, applied on the main thread.
#include "admin/client_table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "tests/admin/admin_fixture.hpp"
#include "tracker/host_lookup.hpp"

namespace ostrel::testing {
namespace {

// Polls `condition` until it holds or five seconds pass.
template <typename Condition>
bool eventually(Condition condition) {
  // The steady clock is used so that a change of the system time can neither cut the wait short
  // nor stretch it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class ClientTableTest : public AdminTest {
 protected:
  Tracker& startClients(const Settings& extra = {}) {
    // The clients file is what gives the tracker a client table; the settings of a test are added
    // after it.
    Settings settings = {{"clients_file", file("clients.vorn")}};
    settings.insert(settings.end(), extra.begin(), extra.end());
    return startPages(settings);
  }
  void addClient(const std::string& address, int count, const std::string& host = "") {
    BDict entry;
    entry.setItem("Count", BInt(count));
    // Without a host name the item is left out altogether, not stored as an empty text.
    if (!host.empty()) entry.setItem("Host", host);
    tracker().clients()->setItem(address, std::move(entry));
  }
  // The addresses of the table's rows, in order.
  static std::vector<std::string> rows(const std::string& html) {
    std::vector<std::string> addresses;
    // Captures the first cell of each body row. The heading row has no class, so it does not
    // match.
    const std::regex row("<tr class=\"(?:odd|even)\"><td>([^<]*)</td>");
    for (std::sregex_iterator it(html.begin(), html.end(), row), end; it != end; ++it) {
      addresses.push_back((*it)[1].str());
    }
    return addresses;
  }
  // Calls the table code directly, without a request or a login. Pages count from 0.
  std::string table(int page, int sort, const std::string& search = "") {
    std::string out;
    clientTable(out, tracker(), page, sort, search);
    return out;
  }
};

TEST_F(ClientTableTest, EmptyTableAndNoTable) {
  startClients();
  EXPECT_EQ(table(0, 0), "No Clients<br>/n");
  // The second start has no clients file, so this covers a tracker without a client table, where
  // the first covers one with an empty table.
  startPages();
  EXPECT_EQ(table(0, 0), "No Clients<br>/n");
  EXPECT_FALSE(contains(getAs(addAdmin(), "/admin.html?ap_clients=1").body, "Clients:"));
}

TEST_F(ClientTableTest, SortAndSearch) {
  startClients();
  addClient("10.0.0.1", 9, "b.example");
  addClient("10.0.0.2", 10, "a.example");
  addClient("10.0.0.3", 1, "<script>");
  // An entry of the wrong type must not break the table: it is listed with no host and no count,
  // so it comes first when either is sorted upwards.
  tracker().clients()->setItem("10.0.0.4", BString("not a dictionary"));
  struct Row {
    int sort;
    const char* search;
    std::vector<std::string> addresses;
  };
  // An even number sorts upwards and the odd one after it downwards: 0 and 1 by address, 2 by
  // host, 4 and 5 by count. An unknown number such as 99 sorts like 0. The search ignores case and
  // looks for a part of the host or of the address.
  const std::vector<Row> cases = {
      {0, "", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}},
      {1, "", {"10.0.0.4", "10.0.0.3", "10.0.0.2", "10.0.0.1"}},
      {2, "", {"10.0.0.4", "10.0.0.3", "10.0.0.2", "10.0.0.1"}},
      // Counts compare as text: "10" before "9".
      {4, "", {"10.0.0.4", "10.0.0.3", "10.0.0.2", "10.0.0.1"}},
      {5, "", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}},
      {99, "", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}},
      {0, "EXAMPLE", {"10.0.0.1", "10.0.0.2"}},
      {0, "0.0.3", {"10.0.0.3"}},
  };
  for (const Row& row : cases) {
    SCOPED_TRACE(row.sort);
    SCOPED_TRACE(row.search);
    EXPECT_EQ(rows(table(0, row.sort, row.search)), row.addresses);
  }
  const std::string html = table(0, 0);
  // rfind with position 0 can match at the very start alone, so this checks how the page begins.
  EXPECT_EQ(
      html.rfind("<table summary=\"files\">\n<tr><th>IP<br><a class=\"sort\" "
                 "href=\"admin.html?ap_clients=1&amp;page=0&amp;sort=0\">+</a> <a class=\"sort\" "
                 "href=\"admin.html?ap_clients=1&amp;page=0&amp;sort=1\">-</a></th><th "
                 "width=\"300\">Host<br>",
                 0),
      0u)
      << html;
  EXPECT_TRUE(contains(html,
                       "<tr class=\"odd\"><td>10.0.0.1</td><td>b.example</td><td>9</td>"
                       "<td></td><td></td><td></td></tr>\n"));
  EXPECT_TRUE(contains(html, "<td>&lt;script&gt;</td>"));
  EXPECT_TRUE(contains(table(0, 0, "a b"),
                       "href=\"admin.html?ap_clients=1&amp;page=0&amp;search=a+b&amp;"
                       "sort=0\""));
}

TEST_F(ClientTableTest, Pages) {
  startClients({{"clients_per_page", "50"}});
  // Numbering from 100 keeps the last part at three digits, so the order of the addresses as text
  // is also their order as numbers.
  for (int i = 0; i < 40; ++i) addClient("10.0.1." + std::to_string(100 + i), 1);
  EXPECT_FALSE(contains(table(0, 0), "pagenum"));
  // With 40 clients and 50 to a page there is a single page, and the page number asked for is then
  // ignored.
  EXPECT_EQ(rows(table(3, 0)).size(), 40u);
  for (int i = 40; i < 120; ++i) addClient("10.0.1." + std::to_string(100 + i), 1);
  // 120 clients make pages of 50, 50 and 20. Page 2 starts with the 101st address, 100 + 100 =
  // 200.
  const std::string third = table(2, 0);
  const std::vector<std::string> addresses = rows(third);
  ASSERT_EQ(addresses.size(), 20u);
  EXPECT_EQ(addresses.front(), "10.0.1.200");
  EXPECT_EQ(
      third.rfind("<p class=\"pagenum\">Page:  <a href=\"admin.html?ap_clients=1&amp;sort=0&amp;"
                  "page=0\">1</a> |",
                  0),
      0u)
      << third;
  EXPECT_TRUE(contains(third, "</table>\n<p class=\"pagenum\">Page:   <a href="));
  // Page 3 is one past the last, as pages 0 to 2 exist.
  EXPECT_EQ(table(3, 0), "Error: Invalid Page Number<br>");
  EXPECT_EQ(table(-1, 0), "Error: Invalid Page Number<br>");
}

TEST_F(ClientTableTest, AnnouncesFillTheTableAndTheTab) {
  startClients();
  const UserRecord admin = addAdmin();
  get(announce(hashOf('a'), std::string(20, '1')), "10.0.0.7");
  get(announce(hashOf('b'), std::string(20, '2')), "10.0.0.7");
  // Two peers announced from one address: the table holds one client with a count of 2, while the
  // active number counts both peers.
  const BDict* entry = tracker().clients()->getDict("10.0.0.7");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->getItem("Count")->toString(), "2");
  EXPECT_EQ(entry->getItem("Host"), nullptr);  // no lookups asked for
  EXPECT_TRUE(contains(getAs(admin, "/admin.html?ap_clients=1").body,
                       "<strong>Clients:</strong> 1<br><strong>Active:</strong>  2<br>"));
  // A recount must come to the same number and leave the client's own count alone, not add to it.
  tracker().countUniquePeers();
  EXPECT_EQ(tracker().counters().activeClients, 2u);
  EXPECT_EQ(tracker().clients()->getDict("10.0.0.7")->getItem("Count")->toString(), "2");
}

// The clients file gives 64-bit counts, the table's own entries are 32-bit: an announce from a
// known address counts up either.
TEST_F(ClientTableTest, CountsOfEitherWidthGoUp) {
  struct Row {
    const char* name;
    BValue (*count)(std::int32_t);
  };
  const std::vector<Row> rows = {
      {"32-bit", [](std::int32_t n) -> BValue { return BInt(n); }},
      {"64-bit", [](std::int32_t n) -> BValue { return BLong(n); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    startClients();
    // The count is set to 4 in the width under test; one announce must then bring it to 5.
    tracker().clients()->ensureDict("10.0.0.7").setItem("Count", row.count(4));
    // A new peer in each row: the peer table comes back from the state file of the last one.
    get(announce(hashOf('a'), std::string(20, row.name[0])), "10.0.0.7");
    EXPECT_EQ(tracker().clients()->getDict("10.0.0.7")->getItem("Count")->toString(), "5");
  }
}

TEST_F(ClientTableTest, HostNamesArriveOnTheMainThreadEveryThirtySeconds) {
  startClients({{"resolve_hostnames", "1"}});
  // 127.0.0.1 resolves through the hosts file; "bad" is no address and is not looked up.
  get(announce(hashOf('a'), std::string(20, '1')), "127.0.0.1");
  tracker().noteClient("bad");
  const BDict& clients = *tracker().clients();
  EXPECT_EQ(clients.getDict("127.0.0.1")->getString("Host")->view(), kHostResolving);
  // Both addresses finish, as "bad" also gets a result without being looked up. Waiting for the
  // two of them makes the next steps independent of the worker's speed.
  ASSERT_TRUE(eventually([&] { return tracker().hostLookup().finishedCount() == 2; }));
  EXPECT_EQ(tracker().hostLookup().pendingCount(), 0u);
  // The results wait for the next pass of the tracker's update.
  tracker().update();
  EXPECT_EQ(clients.getDict("127.0.0.1")->getString("Host")->view(), kHostResolving);
  // Moves the test's clock past the thirty-second interval, so the next update applies the
  // results.
  clock_ += 31;
  tracker().update();
  // The name of the local address depends on the machine, so the test asks just for some name in
  // place of the marker.
  EXPECT_NE(clients.getDict("127.0.0.1")->getString("Host")->view(), kHostResolving);
  EXPECT_FALSE(clients.getDict("127.0.0.1")->getString("Host")->view().empty());
  EXPECT_EQ(clients.getDict("bad")->getString("Host")->view(), kHostUnknown);
}

TEST_F(ClientTableTest, APendingLookupIsAskedForAgain) {
  startClients({{"resolve_hostnames", "1"}});
  addClient("10.0.0.8", 1, std::string(kHostResolving));
  addClient("10.0.0.9", 1, "known.example");
  tracker().noteClient("10.0.0.8");
  tracker().noteClient("10.0.0.9");
  // Only the pending one was queued again (one lookup runs or waits).
  EXPECT_TRUE(eventually([&] {
    // A lookup that is running counts as neither pending nor finished, so the sum can be 0 for a
    // moment. That is why it is polled.
    return tracker().hostLookup().pendingCount() + tracker().hostLookup().finishedCount() == 1;
  }));
}

// A resolver the test releases.
struct Gate {
  // Guards the two fields below, which the test and the worker both use.
  std::mutex lock;
  std::condition_variable opened;
  bool open = false;
  int entered = 0;
};

TEST(HostLookupTest, AHangingLookupDoesNotHoldUpTheMainThreadOrTheTeardown) {
  // Shared with the resolver, because the worker may outlive the HostLookup: its copy keeps the
  // gate alive until the worker is done.
  auto gate = std::make_shared<Gate>();
  BDict clients;
  clients.setItem("10.0.0.1", BDict());
  clients.setItem("10.0.0.2", BDict());
  std::chrono::steady_clock::time_point before;
  {
    HostLookup lookup([gate](std::string_view address) {
      std::unique_lock<std::mutex> guard(gate->lock);
      ++gate->entered;
      // The wait gives up the lock while it blocks, so the test can read `entered` and open the
      // gate meanwhile.
      gate->opened.wait(guard, [&] { return gate->open; });
      return "host-" + std::string(address);
    });
    lookup.queue("10.0.0.1", *clients.getDict("10.0.0.1"));
    lookup.queue("10.0.0.2", *clients.getDict("10.0.0.2"));
    // Once the resolver has been entered, the first request has left the queue, and just the
    // second counts as pending.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> guard(gate->lock);
      return gate->entered == 1;
    }));
    // The main thread goes on while the worker hangs.
    EXPECT_EQ(lookup.pendingCount(), 1u);
    lookup.applyResults(&clients);
    EXPECT_EQ(clients.getDict("10.0.0.1")->getString("Host")->view(), kHostResolving);
    before = std::chrono::steady_clock::now();
    // Leaving the scope tears the lookup down: it waits one second, then lets the worker go.
  }
  // The extra second is slack for a slow machine; a teardown that waited for the closed gate would
  // never return.
  EXPECT_LT(std::chrono::steady_clock::now() - before,
            std::chrono::milliseconds(kHostLookupStopWaitMilliseconds + 1000));
  {
    // The flag is changed under the lock, so the worker cannot miss the wake-up between testing it
    // and going to sleep.
    std::lock_guard<std::mutex> guard(gate->lock);
    gate->open = true;
  }
  gate->opened.notify_all();
  // The released worker ends on its own state: it takes no second request after the stop.
  EXPECT_TRUE(eventually([&] { return gate.use_count() == 1; }));
  std::lock_guard<std::mutex> guard(gate->lock);
  EXPECT_EQ(gate->entered, 1);
}

TEST(HostLookupTest, AnIdleWorkerIsJoinedAtOnce) {
  BDict clients;
  clients.setItem("10.0.0.1", BDict());
  const auto start = std::chrono::steady_clock::now();
  {
    HostLookup lookup([](std::string_view) { return std::string("quick.example"); });
    lookup.queue("10.0.0.1", *clients.getDict("10.0.0.1"));
    ASSERT_TRUE(eventually([&] { return lookup.finishedCount() == 1; }));
    lookup.applyResults(&clients);
  }
  // The limit lies below the one second that a teardown grants a hanging worker, so sitting out
  // that wait would fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(clients.getDict("10.0.0.1")->getString("Host")->view(), "quick.example");
}

}  // namespace
}  // namespace ostrel::testing
