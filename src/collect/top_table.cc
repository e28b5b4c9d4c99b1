/*
 * Goes through the text line by line in two states, before and after the header line, and copies
 * fields of the later lines into rows until the limit or the end.
 */
#include "collect/top_table.h"

#include "procfs/text.h"

namespace vigil {

std::vector<TopRow> ParseTopTable(std::string_view out, size_t limit) {
  std::vector<TopRow> rows;
  LineReader lines(out);
  std::string_view line;
  bool table = false;
  std::vector<std::string_view> f;
  while (rows.size() < limit && lines.Next(line)) {
    if (!table) {
      table = line.find("PID USER") != std::string_view::npos;
      continue;
    }
    SplitFields(line, f);
    // The size test comes first, so f[11] exists when it is read.
    if (f.size() < 12 || f[11] == "top") continue;
    rows.push_back(
        TopRow{std::string(f[0]), std::string(f[1]), std::string(f[8]), std::string(f[9]), std::string(f[11])});
  }
  return rows;
}

}  // namespace vigil
