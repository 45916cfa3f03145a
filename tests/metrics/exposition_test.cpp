// The text exposition: value texts, escaping, and the lines of each family.
#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "metrics/histogram.hpp"

namespace ostrel {
namespace {

TEST(MetricValueTextTest, WritesNumbersThePrometheusWay) {
  struct Row {
    double value;
    const char* text;
  };
  const Row rows[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {4294967296.0, "4294967296"},  // past 32 bits, still digits
      {0.25, "0.25"},
      {1e-4, "1e-04"},
      {0.1 + 0.2, "0.30000000000000004"},  // the shortest text that reads back the same
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Row& row : rows) {
    // The row's text names it in a failure message, since the loop runs the same check for every
    // row.
    SCOPED_TRACE(row.text);
    EXPECT_EQ(metricValueText(row.value), row.text);
  }
}

TEST(AppendExpositionTest, WritesHelpTypeAndEscapedSamples) {
  // The help text holds a real backslash and a real line feed; the page must show them as two
  // characters each, or the HELP line would break in two.
  MetricFamily family{"ostrel_x_total", "Back\\slash and\nline feed.", MetricType::kCounter, {}};
  // The label value carries a quote, a backslash, a line feed and the lone byte E9, which is not
  // valid UTF-8; they come out as \", \\, \n and ?. The labels keep the order given here, reason
  // before kind.
  family.samples.push_back({"", {{"reason", "say \"no\"\\\n\xe9"}, {"kind", "a"}}, 3});
  // A sample without labels is written without braces.
  family.samples.push_back({"", {}, 1.5});
  std::string out = "kept\n";
  // The text goes after what the string already holds, so "kept" must survive in front.
  appendExposition({family, singleMetric("ostrel_g", "G.", MetricType::kGauge, 7)}, out);
  EXPECT_EQ(out,
            "kept\n"
            "# HELP ostrel_x_total Back\\\\slash and\\nline feed.\n"
            "# TYPE ostrel_x_total counter\n"
            "ostrel_x_total{reason=\"say \\\"no\\\"\\\\\\n?\",kind=\"a\"} 3\n"
            "ostrel_x_total 1.5\n"
            "# HELP ostrel_g G.\n"
            "# TYPE ostrel_g gauge\n"
            "ostrel_g 7\n");
}

TEST(HistogramTest, CountsCumulativeBucketsWithTheirBoundsIncluded) {
  Histogram histogram({0.25, 1});
  // 0.125 and 0.25 count under le 0.25, which gives 2; 0.5 raises le 1 to 3; 2.0 is past both
  // bounds and shows only in +Inf, which equals the count of 4. The values are binary fractions,
  // so the sum 2.875 is exact.
  for (double value : {0.125, 0.25, 0.5, 2.0}) histogram.observe(value);
  std::string out;
  appendExposition({histogram.family("ostrel_t_seconds", "T.")}, out);
  EXPECT_EQ(out,
            "# HELP ostrel_t_seconds T.\n"
            "# TYPE ostrel_t_seconds histogram\n"
            "ostrel_t_seconds_bucket{le=\"0.25\"} 2\n"
            "ostrel_t_seconds_bucket{le=\"1\"} 3\n"
            "ostrel_t_seconds_bucket{le=\"+Inf\"} 4\n"
            "ostrel_t_seconds_sum 2.875\n"
            "ostrel_t_seconds_count 4\n");
}

}  // namespace
}  // namespace ostrel
