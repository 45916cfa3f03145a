// Links with a query: "?" before the first parameter, "&amp;" before every later one, and the
// values escaped as each add says.
#include "util/query_link.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ostrel {
namespace {

TEST(QueryLinkTest, SeparatorsAndValues) {
  struct Row {
    const char* name;
    const char* base;
    std::function<void(QueryLink&)> add;
    const char* link;
  };
  const std::vector<Row> rows = {
      {"path alone", "/admin.html", [](QueryLink&) {}, "/admin.html"},
      {"first parameter", "/admin.html", [](QueryLink& l) { l.add("ap_users", 1); },
       "/admin.html?ap_users=1"},
      {"later parameters", "/admin.html",
       [](QueryLink& l) { l.add("user", "bob").add("action", "delete").add("ok", "1"); },
       "/admin.html?user=bob&amp;action=delete&amp;ok=1"},
      {"base with a query", "/admin.html?ap_users=1", [](QueryLink& l) { l.add("page", 2); },
       "/admin.html?ap_users=1&amp;page=2"},
      {"base with a bare question mark", "/users.html?",
       [](QueryLink& l) { l.add("sort", 1).add("page", 0); }, "/users.html?sort=1&amp;page=0"},
      {"escaped value", "/index.html",
       [](QueryLink& l) { l.addEscaped("filter", "New & Old").add("sort", -3); },
       "/index.html?filter=New+%26+Old&amp;sort=-3"},
      {"value the caller writes", "/stats.html",
       [](QueryLink& l) { l.add("torrent_edit", "1").key("info_hash") += "0a1b"; },
       "/stats.html?torrent_edit=1&amp;info_hash=0a1b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out = "<a href=\"";
    QueryLink link(out, row.base);
    row.add(link);
    EXPECT_EQ(out, std::string("<a href=\"") + row.link);
  }
}

// A base built by one QueryLink is carried on by another, as list pages hand theirs to the
// sort and page links.
TEST(QueryLinkTest, BaseCarriedOn) {
  std::string base;
  QueryLink(base, "admin.html?ap_clients=1").add("sort", 4).addEscaped("search", "a b");
  std::string out;
  QueryLink(out, base).add("page", 1);
  EXPECT_EQ(out, "admin.html?ap_clients=1&amp;sort=4&amp;search=a+b&amp;page=1");
}

}  // namespace
}  // namespace ostrel
