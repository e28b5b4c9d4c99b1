#pragma once
// The boot time of the host: the "btime" line of /proc/stat, in Unix seconds.
#include <cstdint>
#include <string_view>

namespace vigil {

// False when the text has no "btime" line with a number.
bool ParseBootTime(std::string_view proc_stat_text, int64_t& btime);

}  // namespace vigil
