// The configuration editor of the admin panel: the form of the live settings, the comparison
// of a submitted form with them (a preview first, then, once confirmed, the change), and the
// query tail that carries the submitted values into the confirmation link.
#pragma once

#include <string>
#include <string_view>

#include "bencode/bvalue.hpp"
#include "util/query_link.hpp"

namespace ostrel {

class Tracker;

// The form with the live values filled in; it submits to `baseUrl` by GET.
void configForm(std::string& out, const Tracker& tracker, std::string_view baseUrl);

// Compares every item of a submitted form with its live value and appends the table of the
// differing ones (old and new values in a preview, new ones only when `confirmed`). When
// confirmed, the submitted values become the live ones at once. Returns the number of items
// that differ.
int applyConfigForm(std::string& out, Tracker& tracker, const BDict& params, bool confirmed);

// Adds key=value to `link` for every text parameter, in key order, both URL-escaped.
void echoQuery(QueryLink& link, const BDict& params);

}  // namespace ostrel
