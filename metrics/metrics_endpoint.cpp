/*
 * Wraps another request handler, counts what passes through it and serves the metrics page.
 * serveGet sorts a request by its path, answers it or passes it on, and then gives the finished
 * response to note, which counts the kind and derives a failure reason from what was answered.
 * page() turns the counts into families, lets the collector append its own and writes them all as
 * text. The figures live only in memory and are updated without a lock, so calls must not overlap
 * on different threads.
 */
#include "metrics/metrics_endpoint.hpp"

#include <chrono>

#include "bencode/bcodec.hpp"
#include "config/config.hpp"
#include "core/log.hpp"

namespace ostrel {

namespace {

// Upper bounds of the announce-time buckets, in seconds: an announce served from memory takes
// microseconds, one that waits on a long scan or a save far longer.
const std::vector<double> kAnnounceBuckets = {0.00005, 0.0001, 0.00025, 0.0005, 0.001,
                                              0.0025,  0.005,  0.01,    0.025,  0.05,
                                              0.1,     0.25,   0.5,     1,      2.5};

// The start of a bencoded dictionary whose first key is the 14-byte "failure reason", as in
// "d14:failure reason6:bannede".
constexpr std::string_view kFailurePrefix = "d14:failure reason";

// Only the difference of two readings means something. A steady clock keeps an announce from
// getting a negative duration when the system time is set back.
double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Changes A to Z only, whatever the locale; other bytes stay as they are.
char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

MetricsSettings MetricsSettings::fromConfig(const Config& store) {
  MetricsSettings settings;
  settings.path = store.getString("metrics_path", "");
  if (!settings.path.empty() && settings.path.front() != '/') {
    logMessage("metrics error - metrics_path must begin with \"/\" (%s), no metrics page\n",
               settings.path.c_str());
    // The empty path is what turns the page off: withMetrics then adds no endpoint at all.
    settings.path.clear();
  }
  std::vector<std::string> rejected;
  // Without the setting, only the loopback addresses are allowed.
  settings.allow = AddressSet::parse(store.getString("metrics_allow", "127.0.0.1 ::1"), &rejected);
  for (const std::string& entry : rejected) {
    logMessage("metrics error - metrics_allow: not an address or range (%s)\n", entry.c_str());
  }
  return settings;
}

const char* requestKindName(RequestKind kind) {
  switch (kind) {
    case RequestKind::kAnnounce:
      return "announce";
    case RequestKind::kScrape:
      return "scrape";
    case RequestKind::kFile:
      return "file";
    case RequestKind::kMetrics:
      return "metrics";
    case RequestKind::kPage:
    // kCount is the size of the request array, not a kind. Naming it here instead of using a
    // default lets a compiler warn when a new kind is left out.
    case RequestKind::kCount:
      break;
  }
  return "page";
}

RequestKind requestKindOf(std::string_view path, std::string_view metricsPath) {
  // Tested first, so a configured metrics path wins over a tracker path of the same name. The
  // check for empty keeps an empty request path from matching a page that is turned off.
  if (!metricsPath.empty() && path == metricsPath) return RequestKind::kMetrics;
  if (path == "/announce") return RequestKind::kAnnounce;
  if (path == "/scrape") return RequestKind::kScrape;
  // The trailing slash counts: "/files/a" is a file, "/files" a page. substr shortens itself for
  // paths under seven characters.
  if (path.substr(0, 7) == "/files/" || path == "/robots.txt") return RequestKind::kFile;
  return RequestKind::kPage;
}

std::string failureReasonOf(RequestKind kind, const HttpResponse& response) {
  const std::string_view status = response.status;
  if (!status.empty() && (status.front() == '4' || status.front() == '5')) {
    // "404 Not Found" gives "not found"; a bare "404" has no text to use and gives "status 404".
    const std::size_t blank = status.find(' ');
    if (blank == std::string_view::npos) return "status " + std::string(status);
    std::string reason(status.substr(blank + 1));
    for (char& c : reason) c = lowerAscii(c);
    return reason;
  }
  // A tracker failure may come without an error status, so the body has to be looked at. Comparing
  // the prefix first spares ordinary replies, which can be long, from being decoded.
  if ((kind == RequestKind::kAnnounce || kind == RequestKind::kScrape) &&
      std::string_view(response.body).substr(0, kFailurePrefix.size()) == kFailurePrefix) {
    // A tracker failure is {"failure reason": text} and nothing else.
    const BValue reply = decode(response.body);
    if (const BDict* dict = reply.asDict()) {
      if (const BString* reason = dict->getString("failure reason")) {
        return std::string(reason->view());
      }
    }
  }
  return {};
}

// `inner` must not be null, as it is called without a check. An empty `clock` selects
// steadySeconds.
MetricsEndpoint::MetricsEndpoint(std::unique_ptr<RequestHandler> inner, MetricsSettings settings,
                                 Collector collect, Clock clock)
    : inner_(std::move(inner)),
      settings_(std::move(settings)),
      collect_(std::move(collect)),
      clock_(clock ? std::move(clock) : Clock(steadySeconds)),
      announceSeconds_(kAnnounceBuckets) {}

UserRecord MetricsEndpoint::checkUser(std::string_view login, std::string_view md5) const {
  return inner_->checkUser(login, md5);
}

bool MetricsEndpoint::isBanned(HttpResponse& response, std::string_view clientAddress) const {
  const bool banned = inner_->isBanned(response, clientAddress);
  // Raises failures_ but not requests_, so the failures can add up to more than the requests.
  if (banned) countFailure("banned");
  return banned;
}

void MetricsEndpoint::serveGet(HttpResponse& response, std::string_view clientAddress,
                               std::string_view path, const BDict* params, const UserRecord& user,
                               std::string_view request) {
  const RequestKind kind = requestKindOf(path, settings_.path);
  if (kind == RequestKind::kMetrics) {
    // A logged-in account: a tracker without accounts gives every visitor every right, and
    // that must not open the page to the world.
    const bool admin = !user.login.empty() && user.has(access::kAdmin);
    if (settings_.allow.contains(clientAddress) || admin) {
      response.status = "200 OK";
      response.headers.setItem("Content-Type", std::string(kExpositionContentType));
      // Built before note runs below, so the page doesn't include the request that fetched it.
      response.body = page();
    } else {
      // Also passes through note, where it counts as a metrics request and as the failure
      // "forbidden".
      response.status = "403 Forbidden";
    }
  } else if (kind == RequestKind::kAnnounce) {
    const double started = clock_();
    inner_->serveGet(response, clientAddress, path, params, user, request);
    // Covers the inner handler's call only, not the sending of the reply.
    announceSeconds_.observe(clock_() - started);
  } else {
    inner_->serveGet(response, clientAddress, path, params, user, request);
  }
  note(kind, response);
}

void MetricsEndpoint::servePost(HttpResponse& response, std::string_view clientAddress,
                                std::string_view path, const BDict* params, const BList* parts,
                                const UserRecord& user, std::string_view request) {
  inner_->servePost(response, clientAddress, path, params, parts, user, request);
  // A POST counts as a page whatever its path, so only a 4xx or 5xx status makes it a failure; the
  // body isn't examined.
  note(RequestKind::kPage, response);
}

void MetricsEndpoint::note(RequestKind kind, const HttpResponse& response) const {
  // The kind is used as an index unchecked; kCount would lie past the end, and requestKindOf never
  // returns it.
  ++requests_[static_cast<std::size_t>(kind)];
  const std::string reason = failureReasonOf(kind, response);
  if (!reason.empty()) countFailure(reason);
}

void MetricsEndpoint::countFailure(const std::string& reason) const {
  auto found = failures_.find(reason);
  if (found == failures_.end()) {
    // Reasons already in the map keep their own count after the limit is reached. "other" is added
    // on top of the 32, so the map holds at most 33 entries, and emplace returns the existing
    // "other" from the second time on.
    found = failures_.size() < kMaxFailureReasons ? failures_.emplace(reason, 0).first
                                                  : failures_.emplace("other", 0).first;
  }
  ++found->second;
}

std::string MetricsEndpoint::page() const {
  std::vector<MetricFamily> families;
  MetricFamily requests{
      "ostrel_requests_total", "Requests served, by kind.", MetricType::kCounter, {}};
  // Kinds not yet requested are written as 0, so each has its series from the first page on.
  for (std::size_t i = 0; i < requests_.size(); ++i) {
    requests.samples.push_back(
        MetricSample{"",
                     {{"kind", requestKindName(static_cast<RequestKind>(i))}},
                     static_cast<double>(requests_[i])});
  }
  families.push_back(std::move(requests));
  MetricFamily failures{"ostrel_request_failures_total",
                        "Requests that failed as the client saw it, by reason: the failure "
                        "reason of a tracker reply, or the status of an HTTP refusal.",
                        MetricType::kCounter,
                        {}};
  // Unlike the kinds, a reason appears only after it has occurred; before that the family has just
  // its HELP and TYPE lines.
  for (const auto& [reason, count] : failures_) {
    failures.samples.push_back(MetricSample{"", {{"reason", reason}}, static_cast<double>(count)});
  }
  families.push_back(std::move(failures));
  families.push_back(announceSeconds_.family("ostrel_announce_duration_seconds",
                                             "Time the tracker took to answer an announce."));
  if (collect_) collect_(families);
  std::string out;
  appendExposition(families, out);
  return out;
}

}  // namespace ostrel
