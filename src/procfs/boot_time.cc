/*
 * Walks the text line by line and parses the second field of the first line whose first field is
 * exactly "btime".
 */
#include "procfs/boot_time.h"

#include "procfs/text.h"

namespace vigil {

bool ParseBootTime(std::string_view proc_stat_text, int64_t& btime) {
  LineReader lines(proc_stat_text);
  std::string_view line;
  while (lines.Next(line)) {
    std::string_view rest;
    if (FirstField(line, &rest) == "btime") return ParseInt64(FirstField(rest), btime);
  }
  return false;
}

}  // namespace vigil
