/*
 * Appends metrics to one growing text_: family() writes the header lines and the sample calls that
 * follow add its values. Nothing here checks that order or that a family comes once, so both are
 * up to the caller.
 */
#include "agent/MetricsText.h"

#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

namespace tavo {

namespace {

std::string number(double v) {
  if (isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (isnan(v)) return "NaN";
  // The shortest form that reads back as the same value.
  char buf[32];
  // 0.1 is done at 15 digits, while 0.1 + 0.2 needs 17 and gives 0.30000000000000004. 17 digits
  // restore any finite double, so the last try always fits.
  for (int digits = 15; digits <= 17; ++digits) {
    snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (strtod(buf, nullptr) == v) break;
  }
  return buf;
}

}  // namespace

void MetricsText::family(const char* name, const char* type, const char* help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  // HELP escapes only the backslash and the line feed.
  for (const char* p = help; *p; ++p) {
    if (*p == '\\')
      text_ += "\\\\";
    else if (*p == '\n')
      text_ += "\\n";
    else
      text_ += *p;
  }
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void MetricsText::labels(const MetricLabels& labels) {
  if (labels.empty()) return;
  text_ += '{';
  bool first = true;
  for (const auto& l : labels) {
    if (!first) text_ += ',';
    first = false;
    text_ += l.first;
    text_ += "=\"";
    // Label values stand in quotes, so the quote is escaped too, unlike in HELP.
    for (char c : l.second) {
      if (c == '\\')
        text_ += "\\\\";
      else if (c == '"')
        text_ += "\\\"";
      else if (c == '\n')
        text_ += "\\n";
      else
        text_ += c;
    }
    text_ += '"';
  }
  text_ += '}';
}

void MetricsText::sample(const char* name, const MetricLabels& l, double value) {
  text_ += name;
  labels(l);
  text_ += ' ';
  text_ += number(value);
  text_ += '\n';
}

// Kept apart from the double overload so that counts above 2^53 keep every digit. The buffer holds
// the longest case: a space, 20 digits, the line feed and the terminator.
void MetricsText::sample(const char* name, const MetricLabels& l, uint64_t value) {
  text_ += name;
  labels(l);
  char buf[24];
  snprintf(buf, sizeof buf, " %" PRIu64 "\n", value);
  text_ += buf;
}

void MetricsText::histogram(const char* name, const MetricLabels& l, const std::vector<double>& bounds,
                            const std::vector<uint64_t>& counts, double sum) {
  const std::string base = name;
  const std::string bucket = base + "_bucket";
  // counts come in per bucket and are summed on the way out: bounds {0.1, 1} with counts {2, 3, 1}
  // give le="0.1" 2, le="1" 5, le="+Inf" 6, and _count 6. Empty counts write only a sum and a zero
  // count.
  uint64_t total = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    total += counts[i];
    MetricLabels withLe = l;
    withLe.emplace_back("le", i < bounds.size() ? number(bounds[i]) : "+Inf");
    sample(bucket.c_str(), withLe, total);
  }
  sample((base + "_sum").c_str(), l, sum);
  sample((base + "_count").c_str(), l, total);
}

}  // namespace tavo
