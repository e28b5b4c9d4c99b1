#pragma once
// TCP connections by state, counted from the listing of "ss -tan" as
// "ss -tan|awk 'NR>1{++S[$1]}'" counts them: the lines after the header, by first field.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vigil {

// ESTAB, TIME-WAIT and CLOSE-WAIT, all present (0 when no line has them); other states
// are not kept.
std::map<std::string, double> SocketStateCounts(std::string_view listing);

// The tool, run directly.
inline const std::vector<std::string>& SocketListingArgv() {
  static const std::vector<std::string> argv{"ss", "-tan"};
  return argv;
}

}  // namespace vigil
