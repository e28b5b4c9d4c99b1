#pragma once
// TCP connections by state, from the output of
// "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'": lines "STATE COUNT".
#include <map>
#include <string>
#include <string_view>

namespace vigil {

// ESTAB, TIME-WAIT and CLOSE-WAIT, all present (0 unless a line sets them). A count
// that is not a number reads 0; other states are ignored.
std::map<std::string, double> ParseSocketSummary(std::string_view out);

inline constexpr const char* kSocketSummaryCommand = "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'";

}  // namespace vigil
