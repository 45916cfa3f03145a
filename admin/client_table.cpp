/*
 * Renders the client dictionary as an HTML table in four steps: filter, check the page, sort,
 * write one page of rows. The filter yields indexes into the dictionary, and the later steps work
 * on those, so the dictionary must not change during the call. Sorting covers all the filtered
 * rows before the page is cut out, which keeps the order continuous from page to page.
 */
#include "admin/client_table.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "tracker/tracker.hpp"
#include "util/query_link.hpp"
#include "util/text_codec.hpp"
#include "web/page_frame.hpp"

namespace ostrel {

namespace {

// The columns: the address (the table's key) and the fields of an entry, in the order shown;
// sort codes 2c and 2c+1 order by column c, ascending and descending.
constexpr std::array<std::string_view, 6> kColumns = {"", "Host", "Count", "Up", "Down", "Ratio"};

// An entry that is not a dictionary, or that lacks the field, gives an empty text, so incomplete
// entries still get a full row of cells.
std::string cellText(const BDict& clients, std::size_t index, std::size_t column) {
  if (column == 0) return std::string(clients.keyAt(index));
  const BDict* entry = clients.valueAt(index).asDict();
  const BValue* value = entry ? entry->getItem(kColumns[column]) : nullptr;
  return value ? value->toString() : std::string();
}

// The needle must already be in lower case, since just the cell texts are converted here.
bool matches(const BDict& clients, std::size_t index, const std::string& needle) {
  return toLower(cellText(clients, index, 0)).find(needle) != std::string::npos ||
         toLower(cellText(clients, index, 1)).find(needle) != std::string::npos;
}

void appendPageRow(std::string& out, std::string_view label, const std::string& base, int page,
                   std::int64_t count, std::int64_t perPage) {
  out += "<p class=\"pagenum\">";
  out += label;
  pageLinks(out, base, page, count, perPage);
  out += "</p>\n";
}

}  // namespace

void clientTable(std::string& out, Tracker& tracker, int page, int sort, std::string_view search) {
  const BDict* clients = tracker.clients();
  if (clients == nullptr || clients->isEmpty()) {
    out += "No Clients<br>/n";
    return;
  }
  std::vector<std::size_t> rows;
  rows.reserve(clients->size());
  const std::string needle = toLower(search);
  for (std::size_t i = 0; i < clients->size(); ++i) {
    if (needle.empty() || matches(*clients, i, needle)) rows.push_back(i);
  }
  const std::int64_t count = static_cast<std::int64_t>(rows.size());
  const std::int64_t perPage = tracker.settings().clientsPerPage;
  // The bases of the sort links and the page links: the tab, the other of the two, the search.
  const auto baseWith = [&search](std::string_view name, int value) {
    std::string base;
    QueryLink link(base, "admin.html?ap_clients=1");
    link.add(name, value);
    if (!search.empty()) link.addEscaped("search", search);
    return base;
  };
  const std::string sortBase = baseWith("page", page);
  const std::string pageBase = baseWith("sort", sort);
  std::int64_t start = 0;
  std::int64_t end = count;
  // A page size of zero or less, or one that holds all the rows, turns paging off, and the page
  // number is then ignored.
  const bool paged = perPage > 0 && count > perPage;
  if (paged) {
    // With 120 rows and 50 per page, page 2 covers rows 100 to 119; page 3 would start at 150 and
    // is refused, as is a negative page. The product is computed in 64 bits because perPage is.
    start = perPage * page;
    if (start >= count || start < 0) {
      out += "Error: Invalid Page Number<br>";
      return;
    }
    end = std::min(start + perPage, count);
    appendPageRow(out, "Page: ", pageBase, page, count, perPage);
  }

  // Code 5 gives column 2, Count, descending; a code outside 1 to 11 falls back to 0, the address
  // ascending.
  const int code = sort >= 1 && sort <= 11 ? sort : 0;
  const std::size_t column = static_cast<std::size_t>(code / 2);
  const bool descending = code % 2 == 1;
  std::vector<std::pair<std::string, std::size_t>> keyed;
  keyed.reserve(rows.size());
  for (std::size_t row : rows) keyed.emplace_back(cellText(*clients, row, column), row);
  // Rows with equal keys keep the order of the dictionary in both directions, so page boundaries
  // stay put between requests while the data is unchanged.
  std::stable_sort(keyed.begin(), keyed.end(), [descending](const auto& a, const auto& b) {
    return descending ? b.first < a.first : a.first < b.first;
  });

  out += "<table summary=\"files\">\n<tr>";
  static constexpr std::array<std::string_view, 6> kHeads = {
      "<th>IP<br>",   "<th width=\"300\">Host<br>", "<th>Count<br>", "<th>Up<br>", "<th>Down<br>",
      "<th>Ratio<br>"};
  for (std::size_t c = 0; c < kHeads.size(); ++c) {
    out += kHeads[c];
    sortLinks(out, sortBase, static_cast<int>(2 * c), static_cast<int>(2 * c + 1));
    out += "</th>";
  }
  out += "</tr>\n";
  for (std::int64_t i = start; i < end; ++i) {
    const std::size_t row = keyed[static_cast<std::size_t>(i)].second;
    out += i % 2 == 0 ? "<tr class=\"odd\">" : "<tr class=\"even\">";
    for (std::size_t c = 0; c < kColumns.size(); ++c) {
      out += "<td>";
      // Addresses can come from announce parameters and hosts from the name service.
      appendHtmlEscaped(out, cellText(*clients, row, c));
      out += "</td>";
    }
    out += "</tr>\n";
  }
  out += "</table>\n";
  if (paged) appendPageRow(out, "Page:  ", pageBase, page, count, perPage);
}

}  // namespace ostrel
