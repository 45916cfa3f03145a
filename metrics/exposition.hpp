// The Prometheus text exposition format (version 0.0.4): metric families of samples, and the
// page they are written to. Writing is a pure function of the families.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { kCounter, kGauge, kHistogram };

struct MetricLabel {
  std::string name;
  std::string value;  // any bytes: escaped when written, bytes above 127 written as "?"
};

struct MetricSample {
  std::string suffix;  // after the family's name: "" or, for a histogram, "_bucket" and so on
  std::vector<MetricLabel> labels;
  double value = 0;
};

struct MetricFamily {
  std::string name;  // "ostrel_" and the rest: [a-z0-9_], counters ending in "_total"
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<MetricSample> samples;
};

// A family of one sample without labels.
MetricFamily singleMetric(std::string name, std::string help, MetricType type, double value);

// The text of a sample value: integers exactly as digits, other numbers in the shortest form
// that reads back the same, "+Inf", "-Inf" and "NaN".
std::string metricValueText(double value);

// Appends each family as its "# HELP" and "# TYPE" lines followed by its samples, one line
// each, every line ended by LF.
void appendExposition(const std::vector<MetricFamily>& families, std::string& out);

}  // namespace ostrel
