/*
 * Decodes a directory's files line by line into tags grouped by file name.
 */
#include "support/spool_contents.h"

#include <fstream>

#include "metric/metric_json.h"

namespace vigil::test_support {

std::map<std::string, std::vector<std::string>> SpoolContents(const std::filesystem::path& dir) {
  std::map<std::string, std::vector<std::string>> out;
  // With an error code, a missing directory gives an empty map instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    // A file without a decodable line still gets an entry, with an empty list.
    auto& tags = out[e.path().filename().string()];
    std::ifstream in(e.path());
    for (std::string l; std::getline(in, l);) {
      MetricValue m;
      if (ParseMetricValueJson(l, m).ok()) tags.push_back(m.tags());
    }
  }
  return out;
}

}  // namespace vigil::test_support
