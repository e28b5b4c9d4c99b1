/*
 * Takes one value from each text, the state by its line label and the resident pages by position.
 */
#include "procfs/pid_status.h"

#include "procfs/text.h"

namespace vigil {

std::string_view StateLetter(std::string_view status_text) {
  LineReader lines(status_text);
  std::string_view line;
  while (lines.Next(line)) {
    if (!line.starts_with("State:")) continue;
    std::string_view value = TrimSpace(line.substr(6));
    return value.substr(0, value.empty() ? 0 : 1);
  }
  return {};
}

bool ParseStatmResident(std::string_view statm_text, uint64_t& pages) {
  std::string_view rest;
  // Called only to move `rest` past the first field.
  FirstField(statm_text, &rest);
  return ParseUint64(FirstField(rest), pages);
}

}  // namespace vigil
