// The Links tab of the admin panel: this tracker's role in the tracker link with the state of
// its link object, and the list of secondaries connected to a primary.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

class LinkClient;
class LinkServer;
class Tracker;

// The tracker's link object of each kind, or null.
LinkServer* linkServerOf(Tracker& tracker);
LinkClient* linkClientOf(Tracker& tracker);
// "Primary", "Secondary" or "None".
std::string_view linkTypeOf(Tracker& tracker);

void linkStatusTable(std::string& out, Tracker& tracker);
void linkListTable(std::string& out, Tracker& tracker);

}  // namespace ostrel
