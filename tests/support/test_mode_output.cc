/*
 * Sorts each printed line into decoded samples or rejected lines.
 */
#include "support/test_mode_output.h"

#include <sstream>

#include "metric/metric_json.h"

namespace vigil::test_support {

TestModeOutput ParseTestModeOutput(const std::string& text) {
  TestModeOutput out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    MetricValue m;
    // Valid JSON without a metric name also counts as wrong, as does an empty line.
    if (!ParseMetricValueJson(line, m).ok() || m.metric().empty()) {
      out.wrong.push_back(line);
      continue;
    }
    out.names.insert(m.metric());
    out.samples.push_back(std::move(m));
  }
  return out;
}

}  // namespace vigil::test_support
