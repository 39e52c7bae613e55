#ifndef METRICS_TEXT_H
#define METRICS_TEXT_H

// Prometheus' text exposition format (version 0.0.4): families of samples,
// each family once, with its HELP and TYPE lines first. Label values are
// escaped here; names are the caller's and must already be valid.

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace tavo {

using MetricLabels = std::vector<std::pair<const char*, std::string>>;

class MetricsText {
 public:
  // type: "counter", "gauge", "histogram" or "untyped".
  void family(const char* name, const char* type, const char* help);
  void sample(const char* name, const MetricLabels& labels, double value);
  void sample(const char* name, const MetricLabels& labels, uint64_t value);
  void sample(const char* name, double value) { sample(name, {}, value); }
  void sample(const char* name, uint64_t value) { sample(name, {}, value); }

  // A histogram's samples: cumulative counts per upper bound (counts has
  // one more entry than bounds, the +Inf bucket), the sum and the count.
  void histogram(const char* name, const MetricLabels& labels, const std::vector<double>& bounds,
                 const std::vector<uint64_t>& counts, double sum);

  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  void labels(const MetricLabels& labels);
  std::string text_;
};

}  // namespace tavo

#endif
