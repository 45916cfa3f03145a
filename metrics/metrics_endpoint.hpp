// The metrics page and the request figures behind it. MetricsEndpoint stands between the
// server and the tracker (both speak RequestHandler): it answers the metrics path itself,
// counts every request by kind and every failure by reason as the client got it, times the
// announces, and hands everything else on unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/address_set.hpp"
#include "http/request_handler.hpp"
#include "metrics/exposition.hpp"
#include "metrics/histogram.hpp"

namespace ostrel {

class Config;

struct MetricsSettings {
  std::string path;  // metrics_path: the page's exact path; empty = no page
  AddressSet allow;  // metrics_allow: who may read it without the admin right

  // Reads metrics_path and metrics_allow; entries of metrics_allow that are no address or
  // range are logged and left out, and a path that does not begin with "/" turns the page off
  // (logged).
  static MetricsSettings fromConfig(const Config& store);
};

// What a request was, by its path.
enum class RequestKind : std::size_t { kAnnounce, kScrape, kPage, kFile, kMetrics, kCount };
const char* requestKindName(RequestKind kind);
RequestKind requestKindOf(std::string_view path, std::string_view metricsPath);

// Why a request failed as its client saw it, or "" when it did not: the "failure reason" of a
// tracker reply (announce and scrape), else the reason of a 4xx or 5xx status in lower case
// ("not found").
std::string failureReasonOf(RequestKind kind, const HttpResponse& response);

// Distinct failure reasons kept apart; any further one counts as "other", so that no client
// can grow the page without bound.
inline constexpr std::size_t kMaxFailureReasons = 32;

class MetricsEndpoint final : public RequestHandler {
 public:
  // Appends the families of what lies behind the endpoint (tracker, server, link).
  using Collector = std::function<void(std::vector<MetricFamily>& families)>;
  // Reads the monotonic time in seconds; tests pass their own.
  using Clock = std::function<double()>;

  MetricsEndpoint(std::unique_ptr<RequestHandler> inner, MetricsSettings settings,
                  Collector collect, Clock clock = nullptr);

  UserRecord checkUser(std::string_view login, std::string_view md5) const override;
  // A banned address counts as the failure "banned".
  bool isBanned(HttpResponse& response, std::string_view clientAddress) const override;
  // The metrics path answers the page to an address of metrics_allow or a logged-in user with
  // the admin right, and "403 Forbidden" to anyone else; every other path goes to the tracker.
  void serveGet(HttpResponse& response, std::string_view clientAddress, std::string_view path,
                const BDict* params, const UserRecord& user, std::string_view request) override;
  void servePost(HttpResponse& response, std::string_view clientAddress, std::string_view path,
                 const BDict* params, const BList* parts, const UserRecord& user,
                 std::string_view request) override;
  void update() override { inner_->update(); }

  // The page as it is served: the endpoint's own families, then the collector's.
  std::string page() const;

 private:
  void note(RequestKind kind, const HttpResponse& response) const;
  void countFailure(const std::string& reason) const;

  std::unique_ptr<RequestHandler> inner_;
  MetricsSettings settings_;
  Collector collect_;
  Clock clock_;
  // Counted from const isBanned too: the figures are no part of what the handler answers.
  mutable std::array<std::uint64_t, static_cast<std::size_t>(RequestKind::kCount)> requests_{};
  mutable std::map<std::string, std::uint64_t, std::less<>> failures_;
  Histogram announceSeconds_;
};

}  // namespace ostrel
