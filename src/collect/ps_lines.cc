/*
 * Narrows a process listing to the lines that mention watched names, then reads the pids out of
 * them. The lines are views, not copies, so the listing's text must stay alive while they are
 * used.
 */
#include "collect/ps_lines.h"

#include <cstdint>
#include <string>

#include "collect/substring_set.h"
#include "log/logger.h"
#include "procfs/text.h"

namespace vigil {

std::vector<std::string_view> getProcessBytes(std::string_view text, std::string_view process) {
  std::vector<std::string_view> out;
  LineReader lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    if (line.find(process) != std::string_view::npos) out.push_back(line);
  }
  return out;
}

std::vector<std::string_view> LinesHoldingAny(std::string_view text, const std::vector<std::string_view>& names) {
  std::vector<std::string_view> out;
  if (names.empty()) return out;
  const SubstringSet set(names);
  LineReader lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    if (set.AnyIn(line)) out.push_back(line);
  }
  return out;
}

std::vector<int32_t> PidsOfPsLines(const std::vector<std::string_view>& lines) {
  std::vector<int32_t> pids;
  std::vector<std::string_view> fields;
  for (std::string_view line : lines) {
    SplitFields(line, fields);
    // Shorter lines are dropped without a log entry; the check also keeps fields[1] within bounds.
    if (fields.size() < 4) continue;
    int64_t pid = 0;
    std::string err;
    // A number can parse as int64 and still not fit a pid: 3000000000 exceeds INT32_MAX, and with
    // err empty the message is made here.
    if (!ParseInt64(fields[1], pid, &err) || pid < INT32_MIN || pid > INT32_MAX) {
      if (err.empty()) err = "strconv.Atoi: parsing \"" + std::string(fields[1]) + "\": value out of range";
      ERROR("[funcs][ProcessMetrics] strconv.Atoi failed:", err);
      continue;
    }
    pids.push_back(static_cast<int32_t>(pid));
  }
  return pids;
}

}  // namespace vigil
