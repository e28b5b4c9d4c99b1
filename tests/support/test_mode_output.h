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

// Runs `agent -test` (args[0] the agent, the rest its options) in `cwd` and parses what it
// printed; `out` and `err` get the last run's output, `status` its exit status. The host's
// thread count fails as a whole when a process ends while it is counted, which a busy host
// (the tests running beside this one) makes likely: the run is taken again then, up to ten
// times, until that family is there.
TestModeOutput RunTestMode(const std::vector<std::string>& args, const std::string& cwd, std::string& out,
                           std::string& err, int& status);

}  // namespace vigil::test_support
