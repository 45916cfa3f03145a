// The state-changing requests of the site and the check of where a request came from.
#include "tracker/cross_site.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "core/log.hpp"
#include "http/request_parser.hpp"
#include "util/text_codec.hpp"

namespace ostrel {

namespace {

// Every request that changes something. A page that asks for a confirmation first acts only on
// the request with ok=1; the question itself changes nothing and is served as always.
constexpr std::array<StateChange, 25> kStateChanges = {{
    // The admin panel's commands; the shutdown once confirmed.
    {"GET", "/admin.html", "ap_kill", "1", true},
    {"GET", "/admin.html", "ap_save_data", "1", false},
    {"GET", "/admin.html", "ap_recount", "1", false},
    {"GET", "/admin.html", "ap_reload_statics", "1", false},
    {"GET", "/admin.html", "ap_reload_config", "1", false},
    {"GET", "/admin.html", "ap_connect", "1", false},
    {"GET", "/admin.html", "ap_disconnect", "", false},
    {"GET", "/admin.html", "ap_link_remove", "", false},
    // The configuration editor's YES link (the submitted form itself only previews).
    {"GET", "/admin.html", "cfg_max_torrents", "", true},
    // Accounts: created from a form (the first one on the admin panel, members on the signup
    // page), edited and deleted once confirmed.
    {"GET", "/admin.html", "us_login", "", false},
    {"GET", "/admin.html", "action", "edit", true},
    {"GET", "/admin.html", "action", "delete", true},
    {"GET", "/users.html", "us_login", "", false},
    {"GET", "/users.html", "action", "edit", true},
    {"GET", "/users.html", "action", "delete", true},
    {"GET", "/signup.html", "us_login", "", false},
    // Torrents: deleted from the index once confirmed or by their uploader on the login page,
    // their display data changed from the statistics page, uploaded.
    {"GET", "/", "del", "", true},
    {"GET", "/index.html", "del", "", true},
    {"GET", "/login.html", "del", "", false},
    {"GET", "/stats.html", "name", "", true},
    {"GET", "/stats.html", "tag", "", true},
    {"POST", "/upload.html", "", "", false},
    // Comments: posted, deleted one at a time or all at once.
    {"GET", "/comments.html", "comment", "", false},
    {"GET", "/comments.html", "del", "", false},
    {"GET", "/comments.html", "delall", "1", false},
}};

// A parameter's text as the pages compare it (the decimal text of an integer).
bool hasParam(const BDict& params, std::string_view key, std::string_view value) {
  const BValue* item = params.getItem(key);
  return item != nullptr && (value.empty() || item->toString() == value);
}

bool isRequest(const StateChange& change, std::string_view method, std::string_view path,
               const BDict& params) {
  if (change.method != method || change.path != path) return false;
  if (!change.parameter.empty() && !hasParam(params, change.parameter, change.value)) {
    return false;
  }
  return !change.confirmed || hasParam(params, "ok", "1");
}

// Host and port of a URL's authority or of a "Host" header. The port is empty when it is
// absent or the default of the URL's scheme, since a browser then leaves it out of "Host".
struct Authority {
  std::string host;  // lower case; an IPv6 address keeps its brackets
  std::string_view port;
  bool operator==(const Authority&) const = default;
};

// "host", "host:port" or "[v6]:port"; none when it is not of that form.
std::optional<Authority> parseAuthority(std::string_view text, std::string_view defaultPort) {
  std::string_view host = text;
  std::string_view port;
  const std::size_t colon = text.rfind(':');
  const std::size_t bracket = text.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty() || (host.front() == '[') != (host.back() == ']')) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (port == defaultPort) port = {};
  return Authority{toLower(host), port};
}

// The authority of an absolute URL ("scheme://[user@]host[:port][/path]"), as an "Origin" or a
// "Referer" carries it.
std::optional<Authority> urlAuthority(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
  const std::string scheme = toLower(url.substr(0, schemeEnd));
  std::string_view rest = url.substr(schemeEnd + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  return parseAuthority(rest, scheme == "https" ? "443" : scheme == "http" ? "80" : "");
}

// The "Origin" of a request, or without one its "Referer"; none when it sends neither.
std::optional<std::string_view> sourceUrl(std::string_view request) {
  for (std::string_view name : {"Origin", "Referer"}) {
    std::optional<std::string_view> value = headerValue(request, name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

bool namesThisHost(std::string_view request, std::string_view url) {
  std::optional<std::string_view> hostHeader = headerValue(request, "Host");
  if (!hostHeader) return false;
  std::optional<Authority> host = parseAuthority(*hostHeader, "");
  std::optional<Authority> source = urlAuthority(url);
  return host && source && *host == *source;
}

}  // namespace

std::span<const StateChange> stateChanges() {
  return kStateChanges;
}

const StateChange* findStateChange(std::string_view method, std::string_view path,
                                   const BDict& params) {
  for (const StateChange& change : kStateChanges) {
    if (isRequest(change, method, path, params)) return &change;
  }
  return nullptr;
}

RequestSource requestSource(std::string_view request) {
  const std::optional<std::string_view> source = sourceUrl(request);
  if (std::optional<std::string_view> fetchSite = headerValue(request, "Sec-Fetch-Site")) {
    const std::string site = toLower(*fetchSite);
    if (site == "cross-site") return RequestSource::kOtherSite;
    // Another origin of the same site: another host of the domain, or another port.
    if (site == "same-site") {
      return source && namesThisHost(request, *source) ? RequestSource::kThisSite
                                                       : RequestSource::kOtherSite;
    }
    if (site == "same-origin" || site == "none") return RequestSource::kThisSite;
  }
  if (!source) return RequestSource::kUnknown;
  return namesThisHost(request, *source) ? RequestSource::kThisSite : RequestSource::kOtherSite;
}

std::optional<BDict> refuseCrossSite(std::string_view method, std::string_view path,
                                     const BDict& params, std::string_view request) {
  if (findStateChange(method, path, params) == nullptr) return std::nullopt;
  if (requestSource(request) != RequestSource::kOtherSite) return std::nullopt;
  const std::string_view from =
      headerValue(request, "Origin")
          .value_or(headerValue(request, "Referer")
                        .value_or(headerValue(request, "Sec-Fetch-Site").value_or("")));
  logMessage(
      "client error - refused a state change started by another site (%.*s %.*s from %.*s)\n",
      static_cast<int>(method.size()), method.data(), static_cast<int>(path.size()), path.data(),
      static_cast<int>(std::min<std::size_t>(from.size(), 200)), from.data());
  BDict kept(params.copy());
  for (const StateChange& change : kStateChanges) {
    if (isRequest(change, method, path, params) && !change.parameter.empty()) {
      kept.delItem(change.parameter);
    }
  }
  return kept;
}

}  // namespace ostrel
