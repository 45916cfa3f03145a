// The Links tab of the admin panel: this tracker's role in the tracker link with the state of
// its link object, and the list of secondaries connected to a primary.
#pragma once

#include <string>

namespace ostrel {

class Tracker;

void linkStatusTable(std::string& out, Tracker& tracker);
void linkListTable(std::string& out, Tracker& tracker);

}  // namespace ostrel
