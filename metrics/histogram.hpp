// A histogram of fixed buckets, as Prometheus counts them: how many observations fell at or
// below each upper bound, their sum and their number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "metrics/exposition.hpp"

namespace ostrel {

class Histogram {
 public:
  // `upperBounds` ascending; the bucket "+Inf" is always added.
  explicit Histogram(std::vector<double> upperBounds);

  void observe(double value);

  // The family with its cumulative "_bucket" samples (label "le"), "_sum" and "_count".
  MetricFamily family(std::string name, std::string help) const;
  std::uint64_t count() const { return count_; }

 private:
  std::vector<double> bounds_;
  std::vector<std::uint64_t> counts_;  // per bucket, not cumulative; the last one is "+Inf"
  double sum_ = 0;
  std::uint64_t count_ = 0;
};

}  // namespace ostrel
