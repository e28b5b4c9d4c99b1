#include "support/test_mode_output.h"

#include <sstream>

#include "metric/metric_json.h"
#include "support/subprocess.h"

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

TestModeOutput RunTestMode(const std::vector<std::string>& args, const std::string& cwd, std::string& out,
                           std::string& err, int& status) {
  TestModeOutput got;
  for (int run = 0; run < 10; ++run) {
    status = RunToEnd(args, &out, &err, cwd);
    got = ParseTestModeOutput(out);
    if (status != 0 || got.names.contains("sys.host.process.count")) break;
  }
  return got;
}

}  // namespace vigil::test_support
