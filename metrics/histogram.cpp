/*
 * Counts each observation in one bucket and sums the buckets only when a family is requested.
 */
#include "metrics/histogram.hpp"

#include <algorithm>

namespace ostrel {

// counts_ is sized from bounds_ because upperBounds has been moved from by then; this needs
// bounds_ declared first.
Histogram::Histogram(std::vector<double> upperBounds)
    : bounds_(std::move(upperBounds)), counts_(bounds_.size() + 1, 0) {}

void Histogram::observe(double value) {
  // Finds the first bound not below the value: with bounds 1 and 5, a value of 1 goes to index 0,
  // and 7 to index 2, "+Inf".
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  ++counts_[static_cast<std::size_t>(bucket)];
  sum_ += value;
  ++count_;
}

MetricFamily Histogram::family(std::string name, std::string help) const {
  MetricFamily family{std::move(name), std::move(help), MetricType::kHistogram, {}};
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    // Buckets holding 2, 0 and 3 are written as 2, 2 and 5.
    cumulative += counts_[i];
    const std::string bound = i < bounds_.size() ? metricValueText(bounds_[i]) : "+Inf";
    family.samples.push_back(
        MetricSample{"_bucket", {{"le", bound}}, static_cast<double>(cumulative)});
  }
  family.samples.push_back(MetricSample{"_sum", {}, sum_});
  family.samples.push_back(MetricSample{"_count", {}, static_cast<double>(count_)});
  return family;
}

}  // namespace ostrel
