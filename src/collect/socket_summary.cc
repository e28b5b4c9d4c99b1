#include "collect/socket_summary.h"

#include <vector>

#include "procfs/text.h"

namespace vigil {

std::map<std::string, double> ParseSocketSummary(std::string_view out) {
  std::map<std::string, double> counts{{"ESTAB", 0}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}};
  LineReader lines(out);
  std::string_view line;
  std::vector<std::string_view> fields;
  for (; lines.Next(line);) {
    const char* state = nullptr;
    if (line.starts_with("ESTAB") && line.size() > 4) {
      state = "ESTAB";
    } else if (line.starts_with("TIME-WAIT") && line.size() > 8) {
      state = "TIME-WAIT";
    } else if (line.starts_with("CLOSE-WAIT") && line.size() > 9) {
      state = "CLOSE-WAIT";
    } else {
      continue;
    }
    SplitFields(line, fields);
    if (fields.size() < 2) continue;
    double v = 0;
    if (!ParseFloat64(fields[1], v)) v = 0;
    counts[state] = v;
  }
  return counts;
}

}  // namespace vigil
