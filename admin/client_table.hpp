// The Clients tab of the admin panel: the client table with its host names, sorted, paged and
// filtered by a search text.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

class Tracker;

// The page-number rows and the table. `search` keeps the entries whose address or host holds
// it (any letter case); empty keeps every entry.
void clientTable(std::string& out, Tracker& tracker, int page, int sort, std::string_view search);

}  // namespace ostrel
