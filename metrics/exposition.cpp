/*
 * Turns metric families into Prometheus text at the end of a string the caller owns.
 * appendExposition walks the families in the order given, sends help texts and label values
 * through appendEscaped and sample values through metricValueText, and keeps no state between
 * calls. Metric names, suffixes and label names are written unescaped, so the caller must supply
 * valid ones.
 */
#include "metrics/exposition.hpp"

#include <charconv>
#include <cmath>

namespace ostrel {

namespace {

const char* typeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kGauge:
      break;
  }
  return "gauge";
}

// Help texts escape backslash and line feed; label values also the double quote.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else if (static_cast<unsigned char>(c) > 127) {
      out += '?';  // the page must be UTF-8, and a byte of another encoding is not
    } else {
      out += c;
    }
  }
}

}  // namespace

MetricFamily singleMetric(std::string name, std::string help, MetricType type, double value) {
  MetricFamily family{std::move(name), std::move(help), type, {}};
  family.samples.push_back(MetricSample{"", {}, value});
  return family;
}

std::string metricValueText(double value) {
  // to_chars would spell these "nan" and "inf"; the format wants the spellings returned here.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  // Integral values below 2^63 as plain digits; everything else in its shortest exact form.
  if (std::trunc(value) == value && std::fabs(value) < 9.2e18) {
    // The range check keeps this cast defined. 1e15 comes out as 1000000000000000 instead of
    // 1e+15.
    auto [end, error] = std::to_chars(text, text + sizeof text, static_cast<long long>(value));
    return std::string(text, end);
  }
  // The shortest form of a double takes at most 24 characters, so 32 are enough and the error can
  // be ignored.
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return std::string(text, end);
}

void appendExposition(const std::vector<MetricFamily>& families, std::string& out) {
  for (const MetricFamily& family : families) {
    out += "# HELP ";
    out += family.name;
    out += ' ';
    appendEscaped(out, family.help, false);
    out += "\n# TYPE ";
    out += family.name;
    out += ' ';
    out += typeName(family.type);
    out += '\n';
    for (const MetricSample& sample : family.samples) {
      out += family.name;
      out += sample.suffix;
      if (!sample.labels.empty()) {
        out += '{';
        for (std::size_t i = 0; i < sample.labels.size(); ++i) {
          if (i > 0) out += ',';
          out += sample.labels[i].name;
          out += "=\"";
          appendEscaped(out, sample.labels[i].value, true);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      out += metricValueText(sample.value);
      out += '\n';
    }
  }
}

}  // namespace ostrel
