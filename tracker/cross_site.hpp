// Requests that another site makes a browser send. A browser sends its login cookies (a
// SameSite=Lax cookie goes along with a top-level GET navigation) and its cached Basic
// credentials with a navigation that a page elsewhere starts, so a link or redirect to one of the
// site's state-changing links would act with the visitor's rights. The tracker tells such a
// request by the headers the browser adds to it and refuses it when it would change something.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "bencode/bvalue.hpp"

namespace ostrel {

// A request that changes the tracker's state: a request of `method` to exactly `path` that
// carries `parameter`, with exactly the text `value` when that is not empty, and, when
// `confirmed` is set, also ok=1 (without it the page only asks). An empty parameter: every
// request of that method and path acts.
struct StateChange {
  std::string_view method;  // "GET" or "POST"
  std::string_view path;
  std::string_view parameter;
  std::string_view value;
  bool confirmed;
};

// Every state-changing request of the site and the admin panel; the one list of them.
std::span<const StateChange> stateChanges();

// The first entry of stateChanges() that the request is, or null when it changes nothing.
const StateChange* findStateChange(std::string_view method, std::string_view path,
                                   const BDict& params);

// Where a request came from, as its headers tell.
enum class RequestSource {
  kUnknown,    // no header says (a script, an older browser): served as it always was
  kThisSite,   // a page of this site, or the visitor's own address bar or bookmark
  kOtherSite,  // a page of another site (or of another host or port of this one)
};

// Reads the header lines of `request` (the request text as received): "Sec-Fetch-Site" when
// the browser sends it ("cross-site" is another site; "same-site" is one unless the "Origin" or
// "Referer" names this host and port; "same-origin" and "none" are this site); otherwise the
// "Origin", or without one the "Referer", compared by host and port with the "Host" header. An
// origin of "null", a value that is no URL and a request without a "Host" count as another site.
RequestSource requestSource(std::string_view request);

// The parameters a refused request is served with, or none when the request is served as it
// came. A request is refused when it is one of stateChanges() and requestSource() says another
// site started it (logged); the parameters that would make it act are then left out, and the
// caller serves it to a visitor who sent no credentials and has no rights, so that the page
// answers with its own refusal of a missing right.
std::optional<BDict> refuseCrossSite(std::string_view method, std::string_view path,
                                     const BDict& params, std::string_view request);

}  // namespace ostrel
