#pragma once
// Reading what `agent -test` prints: one JSON sample per line.
#include <set>
#include <string>
#include <vector>

#include "metric/metric_value.h"

namespace vigil::test_support {

struct TestModeOutput {
  std::vector<MetricValue> samples;
  std::set<std::string> names;     // the metric names seen
  std::vector<std::string> wrong;  // lines that are not one JSON sample
};

TestModeOutput ParseTestModeOutput(const std::string& text);

}  // namespace vigil::test_support
